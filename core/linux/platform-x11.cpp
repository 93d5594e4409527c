// Other programs' top-level windows and the keyboard, read from the X server
// over xcb. Windows come from the window manager's list (_NET_CLIENT_LIST)
// and from the root's own children (windows no manager handles: hidden ones,
// or all of them when none runs), with their owner (_NET_WM_PID), class
// (WM_CLASS) and title (_NET_WM_NAME, else WM_NAME).
//
// Every call opens a connection of its own and closes it: the calls are rare,
// and a private connection shares nothing with the toolkit's. xcb hands a
// request's error back with its reply instead of calling a process-wide
// handler, so a window that vanishes while it is read is only a window less.
#include "core/linux/platform.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/core.h"
#include "core/log.h"
#include "core/str.h"

static const char kModule[] = "core/linux/platform-x11";

namespace {

// The longest title and class the queries look at, in characters, as the
// system reads window texts.
constexpr size_t kTextLimit = 319;

// ---- The connection --------------------------------------------------------------

std::atomic<bool> g_no_display_logged{false};

// Logged once, and only once the log is on: the first call comes at
// start-up (the Control key), before logging begins.
void NoteNoDisplay(const char *why, const char *name) {
  if (Log_IsEnabled() && !g_no_display_logged.exchange(true))
    KVT_LOG(LOG_INFO, 0,
            "No X display (%s%s): other programs' windows and the keyboard are not seen", why,
            name);
  Platform_SetLastError(PLATFORM_ERROR_NOT_SUPPORTED);
}

class XConnection {
public:
  XConnection() = default;
  ~XConnection() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  XConnection(const XConnection &) = delete;
  XConnection &operator=(const XConnection &) = delete;

  // Connects to $DISPLAY; false (logged once per process) without one.
  bool Open() {
    const char *name = getenv("DISPLAY");
    if (name == nullptr || name[0] == '\0') {
      NoteNoDisplay("DISPLAY is not set", "");
      return false;
    }
    int screen_number = 0;
    connection_ = xcb_connect(name, &screen_number);
    if (xcb_connection_has_error(connection_) != 0) {
      NoteNoDisplay("cannot connect to ", name);
      return false;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen_number && screens.rem > 0; i++) xcb_screen_next(&screens);
    if (screens.rem <= 0) {
      NoteNoDisplay("no such screen on ", name);
      return false;
    }
    root_ = screens.data->root;
    return true;
  }
  xcb_connection_t *get() const { return connection_; }
  xcb_window_t root() const { return root_; }

private:
  xcb_connection_t *connection_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
};

// ---- Atoms and properties ------------------------------------------------------------

enum AtomId {
  kClientList,
  kSupported,
  kCloseWindow,
  kWmPid,
  kNetWmName,
  kUtf8String,
  kWmProtocols,
  kWmDeleteWindow,
  kWmState,
  kWmClientLeader,
  kAtomCount
};

const char *const kAtomNames[kAtomCount] = {
    "_NET_CLIENT_LIST", "_NET_SUPPORTED", "_NET_CLOSE_WINDOW", "_NET_WM_PID",  "_NET_WM_NAME",
    "UTF8_STRING",      "WM_PROTOCOLS",   "WM_DELETE_WINDOW",  "WM_STATE",     "WM_CLIENT_LEADER",
};

// Atoms that do not exist yet are XCB_ATOM_NONE: no window can carry them.
struct Atoms {
  xcb_atom_t id[kAtomCount] = {};
  xcb_atom_t operator[](AtomId which) const { return id[which]; }
};

Atoms InternAtoms(xcb_connection_t *connection) {
  Atoms atoms;
  xcb_intern_atom_cookie_t cookies[kAtomCount];
  for (int i = 0; i < kAtomCount; i++)
    cookies[i] = xcb_intern_atom(connection, 1, static_cast<uint16_t>(strlen(kAtomNames[i])),
                                 kAtomNames[i]);
  for (int i = 0; i < kAtomCount; i++) {
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookies[i], nullptr);
    if (reply != nullptr) atoms.id[i] = reply->atom;
    free(reply);
  }
  return atoms;
}

struct Property {
  bool present = false;
  xcb_atom_t type = XCB_NONE;
  uint8_t format = 0;
  std::string bytes;

  // The n-th 32-bit item; 0 when there is none.
  uint32_t Item(size_t n) const {
    if (format != 32 || bytes.size() < (n + 1) * 4) return 0;
    uint32_t value;
    memcpy(&value, bytes.data() + n * 4, 4);
    return value;
  }
  size_t Items() const { return format == 32 ? bytes.size() / 4 : 0; }
};

// A property request on its way; nothing is asked for an atom that does not
// exist.
struct PropertyRequest {
  bool sent = false;
  xcb_get_property_cookie_t cookie{};
};

PropertyRequest AskProperty(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t atom,
                            uint32_t max_bytes) {
  PropertyRequest request;
  if (atom == XCB_ATOM_NONE) return request;
  request.cookie = xcb_get_property(connection, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                    (max_bytes + 3) / 4);
  request.sent = true;
  return request;
}

// The answer; an absent property, or a window that is gone, reads as absent.
Property TakeProperty(xcb_connection_t *connection, const PropertyRequest &request) {
  Property property;
  if (!request.sent) return property;
  xcb_generic_error_t *error = nullptr;
  xcb_get_property_reply_t *reply = xcb_get_property_reply(connection, request.cookie, &error);
  free(error);
  if (reply == nullptr) return property;
  if (reply->type != XCB_NONE) {
    property.present = true;
    property.type = reply->type;
    property.format = reply->format;
    int length = xcb_get_property_value_length(reply);
    if (length > 0)
      property.bytes.assign(static_cast<const char *>(xcb_get_property_value(reply)),
                            static_cast<size_t>(length));
  }
  free(reply);
  return property;
}

// ---- Texts -----------------------------------------------------------------------------

// Cuts a UTF-8 text at its first NUL and after kTextLimit characters.
std::string CutText(std::string text) {
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); i++) {
    bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && ++characters > kTextLimit) {
      text.resize(i);
      break;
    }
  }
  return text;
}

std::string Latin1ToUtf8(const std::string &text) {
  std::string out;
  for (unsigned char ch : text) {
    if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else {
      out += static_cast<char>(0xC0 | (ch >> 6));
      out += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return out;
}

// The title from _NET_WM_NAME, else from WM_NAME: UTF-8 as it stands, ISO
// 8859-1 (STRING, and compound text that switches to no other set) converted.
std::string WindowTitle(const Property &net_name, const Property &name, xcb_atom_t utf8) {
  if (net_name.present && net_name.format == 8 && net_name.type == utf8)
    return CutText(net_name.bytes);
  if (!name.present || name.format != 8) return "";
  if (name.type == utf8 && utf8 != XCB_ATOM_NONE) return CutText(name.bytes);
  if (name.type == XCB_ATOM_STRING || name.bytes.find('\x1b') == std::string::npos)
    return CutText(Latin1ToUtf8(name.bytes));
  return "";
}

// ---- Top-level windows -----------------------------------------------------------------

struct TopWindow {
  xcb_window_t id = XCB_NONE;
  bool managed = false; // listed by the window manager
  bool visible = false;
  bool takes_delete = false; // WM_DELETE_WINDOW is among its protocols
  uint32_t process_id = 0;   // 0 when unknown, or of another machine
  std::string instance;      // WM_CLASS: the program's name,
  std::string class_name;    // and its class
  std::string title;
};

// The requests for one candidate, sent for all before any answer is read.
struct Requests {
  xcb_get_window_attributes_cookie_t attributes;
  PropertyRequest wm_class, net_name, name, pid, machine, protocols, state, leader;
};

Requests AskFacts(xcb_connection_t *connection, xcb_window_t window, const Atoms &atoms) {
  Requests r;
  r.attributes = xcb_get_window_attributes(connection, window);
  r.wm_class = AskProperty(connection, window, XCB_ATOM_WM_CLASS, 2 * 4 * (kTextLimit + 1));
  r.net_name = AskProperty(connection, window, atoms[kNetWmName], 4 * (kTextLimit + 1));
  r.name = AskProperty(connection, window, XCB_ATOM_WM_NAME, 4 * (kTextLimit + 1));
  r.pid = AskProperty(connection, window, atoms[kWmPid], 4);
  r.machine = AskProperty(connection, window, XCB_ATOM_WM_CLIENT_MACHINE, 256);
  r.protocols = AskProperty(connection, window, atoms[kWmProtocols], 64 * 4);
  r.state = AskProperty(connection, window, atoms[kWmState], 8);
  r.leader = AskProperty(connection, window, atoms[kWmClientLeader], 4);
  return r;
}

std::string LocalHostName() {
  char name[256] = "";
  if (gethostname(name, sizeof(name) - 1) != 0) name[0] = '\0';
  name[sizeof(name) - 1] = '\0';
  return name;
}

// Reads one candidate; false when it is gone or is no top-level window of a
// program: an override-redirect window (menus, tooltips), or, where the
// manager does not list it, one without a class or a toolkit's unmapped
// leader window (its own WM_CLIENT_LEADER).
bool TakeFacts(xcb_connection_t *connection, const Requests &r, const Atoms &atoms,
               const std::string &host, TopWindow *window) {
  xcb_get_window_attributes_reply_t *attributes =
      xcb_get_window_attributes_reply(connection, r.attributes, nullptr);
  Property wm_class = TakeProperty(connection, r.wm_class);
  Property net_name = TakeProperty(connection, r.net_name);
  Property name = TakeProperty(connection, r.name);
  Property pid = TakeProperty(connection, r.pid);
  Property machine = TakeProperty(connection, r.machine);
  Property protocols = TakeProperty(connection, r.protocols);
  Property state = TakeProperty(connection, r.state);
  Property leader = TakeProperty(connection, r.leader);
  if (attributes == nullptr) return false;
  bool override_redirect = attributes->override_redirect != 0;
  bool mapped = attributes->map_state != XCB_MAP_STATE_UNMAPPED;
  free(attributes);
  if (override_redirect) return false;
  if (!window->managed &&
      (!wm_class.present || (!mapped && leader.Items() > 0 && leader.Item(0) == window->id)))
    return false;

  if (wm_class.present && wm_class.format == 8) {
    const std::string &text = wm_class.bytes;
    size_t split = text.find('\0');
    window->instance = CutText(text.substr(0, split));
    if (split != std::string::npos) window->class_name = CutText(text.substr(split + 1));
  }
  window->title = WindowTitle(net_name, name, atoms[kUtf8String]);
  // A managed window is shown, or minimised, while the manager keeps it in
  // the normal or iconic state (a window on another desktop is unmapped too).
  if (state.Items() > 0)
    window->visible = state.Item(0) == 1 || state.Item(0) == 3;
  else
    window->visible = mapped;
  for (size_t i = 0; i < protocols.Items(); i++)
    if (protocols.Item(i) == atoms[kWmDeleteWindow] && atoms[kWmDeleteWindow] != XCB_ATOM_NONE)
      window->takes_delete = true;
  // A process id means this machine's process only when the window was made
  // here.
  bool local = !machine.present || machine.format != 8 ||
               std::string(machine.bytes.c_str()) == host;
  if (local && pid.Items() > 0) window->process_id = pid.Item(0);
  return true;
}

struct Screen {
  Atoms atoms;
  bool wm_closes = false; // a window manager closes windows on request
  std::vector<TopWindow> windows;
};

// The top-level windows: the manager's clients in its order, then the root's
// other children from the bottom of the stack up.
Screen ReadScreen(const XConnection &x) {
  xcb_connection_t *connection = x.get();
  Screen screen;
  screen.atoms = InternAtoms(connection);
  const Atoms &atoms = screen.atoms;
  PropertyRequest clients_request =
      AskProperty(connection, x.root(), atoms[kClientList], 4 * 65536);
  PropertyRequest supported_request =
      AskProperty(connection, x.root(), atoms[kSupported], 4 * 4096);
  xcb_query_tree_cookie_t tree_cookie = xcb_query_tree(connection, x.root());
  Property clients = TakeProperty(connection, clients_request);
  Property supported = TakeProperty(connection, supported_request);
  xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, tree_cookie, nullptr);

  std::vector<TopWindow> candidates;
  std::unordered_set<xcb_window_t> listed;
  for (size_t i = 0; i < clients.Items(); i++) {
    TopWindow window;
    window.id = clients.Item(i);
    window.managed = true;
    if (window.id != XCB_NONE && listed.insert(window.id).second) candidates.push_back(window);
  }
  for (size_t i = 0; i < supported.Items(); i++)
    if (supported.Item(i) == atoms[kCloseWindow] && atoms[kCloseWindow] != XCB_ATOM_NONE)
      screen.wm_closes = true;
  if (tree != nullptr) {
    const xcb_window_t *children = xcb_query_tree_children(tree);
    int count = xcb_query_tree_children_length(tree);
    for (int i = 0; i < count; i++) {
      TopWindow window;
      window.id = children[i];
      if (listed.count(window.id) == 0) candidates.push_back(window);
    }
    free(tree);
  }

  std::vector<Requests> requests;
  requests.reserve(candidates.size());
  for (const TopWindow &window : candidates)
    requests.push_back(AskFacts(connection, window.id, atoms));
  std::string host = LocalHostName();
  for (size_t i = 0; i < candidates.size(); i++) {
    if (TakeFacts(connection, requests[i], atoms, host, &candidates[i]))
      screen.windows.push_back(std::move(candidates[i]));
  }
  return screen;
}

bool ClassMatches(const TopWindow &window, const char *pattern) {
  return String_MatchWildcard(window.class_name.c_str(), pattern) ||
         String_MatchWildcard(window.instance.c_str(), pattern);
}

// ---- Close requests ----------------------------------------------------------------

bool SendClientMessage(xcb_connection_t *connection, xcb_window_t destination, uint32_t event_mask,
                       xcb_window_t window, xcb_atom_t type, uint32_t data0, uint32_t data1) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = type;
  event.data.data32[0] = data0;
  event.data.data32[1] = data1;
  xcb_void_cookie_t cookie = xcb_send_event_checked(connection, 0, destination, event_mask,
                                                    reinterpret_cast<const char *>(&event));
  xcb_generic_error_t *error = xcb_request_check(connection, cookie);
  free(error);
  return error == nullptr;
}

// Asks the window to close the way its program expects: through the
// manager (_NET_CLOSE_WINDOW to the root, as a pager does) when it manages
// the window and offers that, else with WM_DELETE_WINDOW straight to a
// window that takes it. False when neither applies or the window is gone.
bool RequestClose(const XConnection &x, const Screen &screen, const TopWindow &window) {
  const Atoms &atoms = screen.atoms;
  static const uint32_t kCurrentTime = 0;
  static const uint32_t kSourcePager = 2;
  static const uint32_t kToManager =
      XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
  if (window.managed && screen.wm_closes)
    return SendClientMessage(x.get(), x.root(), kToManager, window.id, atoms[kCloseWindow],
                             kCurrentTime, kSourcePager);
  if (window.takes_delete)
    return SendClientMessage(x.get(), window.id, XCB_EVENT_MASK_NO_EVENT, window.id,
                             atoms[kWmProtocols], atoms[kWmDeleteWindow], kCurrentTime);
  return false;
}

// ---- Keyboard --------------------------------------------------------------------------

constexpr xcb_keysym_t kControlL = 0xFFE3;
constexpr xcb_keysym_t kControlR = 0xFFE4;

bool ControlIsDown(xcb_connection_t *connection) {
  const xcb_setup_t *setup = xcb_get_setup(connection);
  xcb_keycode_t first = setup->min_keycode;
  xcb_keycode_t last = setup->max_keycode;
  if (last < first) return false;
  xcb_get_keyboard_mapping_cookie_t mapping_cookie =
      xcb_get_keyboard_mapping(connection, first, static_cast<uint8_t>(last - first + 1));
  xcb_query_keymap_cookie_t keys_cookie = xcb_query_keymap(connection);
  xcb_get_keyboard_mapping_reply_t *mapping =
      xcb_get_keyboard_mapping_reply(connection, mapping_cookie, nullptr);
  xcb_query_keymap_reply_t *keys = xcb_query_keymap_reply(connection, keys_cookie, nullptr);
  bool down = false;
  if (mapping != nullptr && keys != nullptr && mapping->keysyms_per_keycode > 0) {
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(mapping);
    int length = xcb_get_keyboard_mapping_keysyms_length(mapping);
    int per_code = mapping->keysyms_per_keycode;
    for (int i = 0; i < length && !down; i++) {
      if (syms[i] != kControlL && syms[i] != kControlR) continue;
      unsigned code = first + static_cast<unsigned>(i / per_code);
      down = code <= last && (keys->keys[code / 8] >> (code % 8) & 1) != 0;
    }
  }
  free(mapping);
  free(keys);
  return down;
}

} // namespace

// ---- Interface -------------------------------------------------------------------------

bool Platform_FindWindow(const char *title_pattern, const char *class_pattern, bool visible_only,
                         PlatformWindow *window) {
  if (window != nullptr) *window = 0;
  bool use_class = class_pattern != nullptr && class_pattern[0] != '\0';
  bool use_title = title_pattern != nullptr;
  if (!use_class && !use_title) return false;
  XConnection x;
  if (!x.Open()) return false;
  for (const TopWindow &candidate : ReadScreen(x).windows) {
    if (visible_only && !candidate.visible) continue;
    bool match = use_class && ClassMatches(candidate, class_pattern);
    if (!match && use_title) match = String_MatchWildcard(candidate.title.c_str(), title_pattern);
    if (match) {
      if (window != nullptr) *window = candidate.id;
      return true;
    }
  }
  return false;
}

bool Platform_CloseProcessWindows(uint32_t process_id) {
  if (process_id == 0) return false;
  XConnection x;
  if (!x.Open()) return false;
  Screen screen = ReadScreen(x);
  bool posted = false;
  for (const TopWindow &window : screen.windows) {
    if (window.process_id != process_id) continue;
    if (RequestClose(x, screen, window)) {
      posted = true;
    } else {
      KVT_LOG(LOG_DEBUG, 0, "Unable to ask window 0x%x of process %u to close",
              static_cast<unsigned>(window.id), process_id);
    }
  }
  return posted;
}

bool Platform_GetKeyState(uint32_t *flags) {
  KVT_CHECK_POINTER(flags);
  XConnection x;
  if (!x.Open() || !ControlIsDown(x.get())) return false;
  *flags |= PLATFORM_KEY_STATE_CONTROL;
  return true;
}
