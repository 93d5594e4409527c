// Popup menus built from dictionaries (see core/linux/nativeui.h).
#include <cinttypes>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/linux/nativeui-internal.h"
#include "core/linux/nativeui.h"
#include "core/str.h"

// Builds GTK menus from dictionaries and reports which entry was chosen. A description goes down
// through FillLevel and AddEntry, which call each other once per submenu level, and each widget
// made there carries its entry's id as object data. A choice comes back through OnActivate, which
// climbs to the top menu, where the callback and its user pointer are kept, so one registration
// serves the whole tree. Later calls find an entry by searching the live widgets for its id; there
// is no separate index to keep in step.
static const char kModule[] = "core/linux/nativeui-menu";

namespace {

const char kIdKey[] = "kvt-id";
const char kCallbackKey[] = "kvt-menu-callback";
const char kUserKey[] = "kvt-menu-user";

// Menus come from pages: a nesting or a length no one can use is refused
// before it costs memory or the toolkit's stack.
constexpr int32_t kMaxDepth = 16;
// Counts one level, not the whole tree.
constexpr int32_t kMaxEntries = 1000;
int g_too_big_logged = 0;

// Boxed on the heap, so an id of 0 can be told from a widget that has no id, and 64 bits fit
// whatever the pointer size.
struct EntryId {
  int64_t id;
};

void FreeEntryId(gpointer data) { delete static_cast<EntryId *>(data); }

bool EntryIdOf(GtkWidget *item, int64_t *id) {
  auto *stored = static_cast<EntryId *>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (stored == nullptr) return false;
  *id = stored->id;
  return true;
}

// The menu at the top of a chain of submenus.
GtkWidget *TopMenu(GtkWidget *menu) {
  // Each round goes from a submenu to the item it hangs on, then to the menu holding that item. A
  // menu attached to nothing, or to something other than a menu item, is the top. The guard bounds
  // the climb.
  for (int guard = 0; guard <= kMaxDepth && GTK_IS_MENU(menu); ++guard) {
    GtkWidget *attached = gtk_menu_get_attach_widget(GTK_MENU(menu));
    if (attached == nullptr || !GTK_IS_MENU_ITEM(attached)) return menu;
    GtkWidget *parent = gtk_widget_get_parent(attached);
    if (parent == nullptr) return menu;
    menu = parent;
  }
  return menu;
}

void OnActivate(GtkMenuItem *item, gpointer);

// Choosing an entry does not change its mark: the page sets marks itself
// (NativeUI_SetMenuItemChecked). The toolkit has already flipped it here.
void UndoToggle(GtkMenuItem *item) {
  if (!GTK_IS_CHECK_MENU_ITEM(item)) return;
  GtkCheckMenuItem *check = GTK_CHECK_MENU_ITEM(item);
  // gtk_check_menu_item_set_active emits "activate" itself, so without the block OnActivate would
  // call itself again. The null data must match the data given when AddEntry connected the
  // handler.
  g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(OnActivate), nullptr);
  gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
  g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(OnActivate), nullptr);
}

void OnActivate(GtkMenuItem *item, gpointer) {
  int64_t id = 0;
  if (!EntryIdOf(GTK_WIDGET(item), &id)) return;
  // An item that opens a submenu is no choice.
  if (gtk_menu_item_get_submenu(item) != nullptr) return;
  UndoToggle(item);
  GtkWidget *top = TopMenu(gtk_widget_get_parent(GTK_WIDGET(item)));
  auto callback = reinterpret_cast<NativeUIMenuCallback>(
      g_object_get_data(G_OBJECT(top), kCallbackKey));
  // The mark is put back before this call, so marks the callback sets are kept. Nothing of the
  // item or menu is read afterwards.
  if (callback != nullptr) callback(g_object_get_data(G_OBJECT(top), kUserKey), id);
}

// The position of the entry with the id, or -1 (then it goes at the end).
int32_t PositionOf(GtkMenuShell *menu, int64_t id) {
  // The list is a copy that must be freed; the widgets in it are not ours. With ids 5 and 7
  // present, a new 7 gets position 1 and the order becomes 5, new 7, old 7: the old entry stays.
  GList *children = gtk_container_get_children(GTK_CONTAINER(menu));
  int32_t position = -1, index = 0;
  for (GList *node = children; node != nullptr; node = node->next, ++index) {
    int64_t found = 0;
    if (EntryIdOf(GTK_WIDGET(node->data), &found) && found == id) {
      position = index;
      break;
    }
  }
  g_list_free(children);
  return position;
}

// Searches depth first, entering a submenu before looking at later siblings; the first match wins.
// Separators never match, while an entry with a submenu can, so callers check for that.
GtkWidget *FindEntry(GtkWidget *menu, int64_t id, int32_t depth) {
  if (depth > kMaxDepth || !GTK_IS_MENU_SHELL(menu)) return nullptr;
  GList *children = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget *hit = nullptr;
  for (GList *node = children; node != nullptr && hit == nullptr; node = node->next) {
    GtkWidget *item = GTK_WIDGET(node->data);
    int64_t found = 0;
    if (EntryIdOf(item, &found) && found == id && !GTK_IS_SEPARATOR_MENU_ITEM(item))
      hit = item;
    else if (GTK_IS_MENU_ITEM(item) && gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) != nullptr)
      hit = FindEntry(gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)), id, depth + 1);
  }
  g_list_free(children);
  return hit;
}

bool FillLevel(GtkWidget *menu, Dictionary *level, int32_t depth);

// One entry of a description; false when it was skipped.
bool AddEntry(GtkWidget *menu, Dictionary *entry, int32_t depth) {
  int64_t id = 0;
  const char *text = nullptr;
  // Both are required, for separators and submenus too.
  if (!Dictionary_GetInt64(entry, "id", &id) || !Dictionary_GetString(entry, "text", &text))
    return false;
  std::string label = NativeUI_UserText(text, 320);
  GtkWidget *item = nullptr;
  Dictionary *sub = nullptr;
  if (Dictionary_GetList(entry, "subMenu", &sub)) {
    GtkWidget *submenu = gtk_menu_new();
    // A new menu's reference is floating. Taking it gives us one to drop on both paths below; on
    // success the item holds its own.
    g_object_ref_sink(submenu);
    // The top level is depth 0, so a submenu of an entry at depth 16 is refused. A false from
    // FillLevel drops this entry with its whole submenu.
    if (depth + 1 > kMaxDepth || !FillLevel(submenu, sub, depth + 1)) {
      gtk_widget_destroy(submenu);
      g_object_unref(submenu);
      return false;
    }
    item = gtk_menu_item_new_with_label(label.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    g_object_unref(submenu);
  } else if (text[0] == '-') {
    item = gtk_separator_menu_item_new();
  } else {
    bool checked = false;
    Dictionary_GetBoolean(entry, "checked", &checked);
    item = gtk_check_menu_item_new_with_label(label.c_str());
    // Set before the handler is connected, so the initial mark is not reported as a choice.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
    g_signal_connect(item, "activate", G_CALLBACK(OnActivate), nullptr);
  }
  // The item owns the box and frees it through FreeEntryId.
  g_object_set_data_full(G_OBJECT(item), kIdKey, new EntryId{id}, FreeEntryId);
  gtk_menu_shell_insert(GTK_MENU_SHELL(menu), item, PositionOf(GTK_MENU_SHELL(menu), id));
  gtk_widget_show(item);
  return true;
}

// Returns the result of the last entry alone: an empty list gives false, and an earlier skipped
// entry does not show. With 1200 entries the first 1000 are tried.
bool FillLevel(GtkWidget *menu, Dictionary *level, int32_t depth) {
  Dictionary *list = Dictionary_UnwrapContainer(level);
  if (list == nullptr) return false;
  int32_t count = Dictionary_GetCount(list);
  if (count > kMaxEntries) {
    NativeUI_LogOnce(&g_too_big_logged, "A menu with too many entries was cut");
    count = kMaxEntries;
  }
  bool last = false;
  for (int32_t i = 0; i < count; ++i) {
    Dictionary *entry = nullptr;
    last = Dictionary_GetDictionaryAtIndex(list, i, &entry) && AddEntry(menu, entry, depth);
  }
  return last;
}

// Writes one line per entry, indented two spaces per level: a marked entry "Wrap" in a first
// submenu becomes "  [x] Wrap".
void Describe(GtkWidget *menu, int32_t depth, std::string *out) {
  if (depth > kMaxDepth) return;
  GList *children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList *node = children; node != nullptr; node = node->next) {
    GtkWidget *item = GTK_WIDGET(node->data);
    out->append(static_cast<size_t>(depth) * 2, ' ');
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out->append("-\n");
      continue;
    }
    if (GTK_IS_CHECK_MENU_ITEM(item) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)))
      out->append("[x] ");
    const char *label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    out->append(label != nullptr ? label : "").append("\n");
    GtkWidget *submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
    if (submenu != nullptr) Describe(submenu, depth + 1, out);
  }
  g_list_free(children);
}

// Turns a handle into a widget, or NULL without a display or off GTK's thread.
GtkWidget *MenuOf(NativeUIMenu menu) {
  if (menu == nullptr || !NativeUI_EnsureGtk() || !GTK_IS_MENU(menu)) return nullptr;
  return GTK_WIDGET(menu);
}

} // namespace

// The handle is set before filling, so a false result can still leave a menu that the caller must
// destroy.
bool NativeUI_CreatePopupMenu(Dictionary *description, NativeUIMenu *menu) {
  KVT_CHECK_POINTER(menu);
  *menu = nullptr;
  if (!NativeUI_EnsureGtk()) return false;
  GtkWidget *created = gtk_menu_new();
  // The caller owns the menu until NativeUI_DestroyMenu.
  g_object_ref_sink(created);
  *menu = created;
  return NativeUI_FillMenu(created, description);
}

// Adds to what the menu already holds; nothing is cleared first.
bool NativeUI_FillMenu(NativeUIMenu menu, Dictionary *description) {
  GtkWidget *shell = MenuOf(menu);
  if (shell == nullptr || description == nullptr) return false;
  return FillLevel(shell, description, 0);
}

// The caller's handle is cleared in every case, and a handle with no menu behind it counts as
// success.
bool NativeUI_DestroyMenu(NativeUIMenu *menu) {
  KVT_CHECK_POINTER(menu);
  GtkWidget *shell = MenuOf(*menu);
  *menu = nullptr;
  if (shell == nullptr) return true;
  // Destroying takes the entries down; the unref then drops the reference taken at creation.
  gtk_widget_destroy(shell);
  g_object_unref(shell);
  return true;
}

bool NativeUI_SetMenuItemChecked(NativeUIMenu menu, int64_t id, bool checked) {
  GtkWidget *shell = MenuOf(menu);
  if (shell == nullptr) return false;
  GtkWidget *item = FindEntry(shell, id, 0);
  if (item == nullptr || !GTK_IS_CHECK_MENU_ITEM(item)) return false;
  // Setting the mark must not count as a choice.
  g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(OnActivate), nullptr);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
  g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(OnActivate), nullptr);
  return true;
}

// The user pointer is only stored, so it must outlive its use by the callback. A null callback
// turns reports off.
bool NativeUI_SetMenuCallback(NativeUIMenu menu, void *user, NativeUIMenuCallback callback) {
  GtkWidget *shell = MenuOf(menu);
  if (shell == nullptr) return false;
  g_object_set_data(G_OBJECT(shell), kCallbackKey, reinterpret_cast<gpointer>(callback));
  g_object_set_data(G_OBJECT(shell), kUserKey, user);
  return true;
}

// Takes the same path as a click, so the callback runs before this returns. True means the entry
// was activated, even if no callback is set.
bool NativeUI_ActivateMenuItem(NativeUIMenu menu, int64_t id) {
  GtkWidget *shell = MenuOf(menu);
  if (shell == nullptr) return false;
  GtkWidget *item = FindEntry(shell, id, 0);
  if (item == nullptr || gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) != nullptr) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  return true;
}

bool NativeUI_DescribeMenu(NativeUIMenu menu, char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  GtkWidget *shell = MenuOf(menu);
  if (shell == nullptr || size <= 0) return false;
  std::string text;
  Describe(shell, 0, &text);
  return String_Copy(out, text.c_str(), size) < size;
}
