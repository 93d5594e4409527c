/*
 * Shows the list of a page's select element as a popup over the view and turns the page's CSS
 * cursors into window cursors. An injected script reports JSON through a binding;
 * ClientHandler_OnPageUi reads it and, for a select, the list is parsed, laid out, kept in
 * handler->select and painted as popup pixels. While that pointer is set, mouse and key input goes
 * to the list, which moves its highlight, scrolls or closes. Closing sends the chosen option's
 * index back to the script, with the token that ties it to the report. List geometry is in view
 * units; mouse positions and painted pixels are in device pixels.
 */
#include "browser/cef/clienthandler-select.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "browser/cef/browserhost.h"
#include "browser/cef/clienthandler-internal.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/linux/nativeui.h"
#include "core/str.h"
#include "skin/skinwindow.h"

static const char kModule[] = "browser/cef/clienthandler-select";

namespace {

// The page side. The binding is looked up at each call: a document may run
// this before the binding is in its window. Only the top document reports:
// a frame's coordinates are not the view's.
const char kPageUiScript[] = R"JS((function () {
  if (window !== window.top) return;
  var name = )JS" "'" CLIENTHANDLER_PAGE_UI_BINDING "'" R"JS(;
  function report(message) {
    var f = window[name];
    if (typeof f === 'function') f(JSON.stringify(message));
  }
  var lastCursor = '';
  function overText(element, x, y) {
    for (var n = element.firstChild; n; n = n.nextSibling) {
      if (n.nodeType !== 3 || !n.data.trim()) continue;
      var range = document.createRange();
      range.selectNodeContents(n);
      var rects = range.getClientRects();
      for (var i = 0; i < rects.length; i++) {
        var r = rects[i];
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
      }
    }
    return false;
  }
  var textInputs = /^(text|search|url|tel|email|password|number|date|time|datetime-local|month|week)$/;
  function cursorOf(event) {
    var t = event.target;
    if (!(t instanceof Element)) return 'default';
    var style = getComputedStyle(t);
    var c = style.cursor || 'auto';
    // "url(a.cur), pointer": the keyword after the images.
    if (c.indexOf(',') >= 0) c = c.slice(c.lastIndexOf(',') + 1).trim();
    if (c !== 'auto') return c;
    if (t.closest('a[href],area[href]')) return 'pointer';
    if (t.isContentEditable || t.localName === 'textarea' ||
        (t.localName === 'input' && textInputs.test(t.type))) return 'text';
    if (style.userSelect !== 'none' && overText(t, event.clientX, event.clientY)) return 'text';
    return 'default';
  }
  addEventListener('mousemove', function (event) {
    var c = cursorOf(event);
    if (c === lastCursor) return;
    lastCursor = c;
    report({kind: 'cursor', cursor: c});
  }, {capture: true, passive: true});

  var token = 0, open = null;
  function listed(select) {
    return select.localName === 'select' && !select.multiple && !(select.size > 1) &&
           !select.disabled;
  }
  function items(select) {
    var out = [];
    function add(option, grouped) {
      out.push({label: option.label || option.text, disabled: option.disabled, index: option.index,
                grouped: grouped});
    }
    for (var n = select.firstElementChild; n; n = n.nextElementSibling) {
      if (n.localName === 'option') add(n, false);
      if (n.localName !== 'optgroup') continue;
      out.push({label: n.label, group: true, disabled: n.disabled});
      for (var o = n.firstElementChild; o; o = o.nextElementSibling)
        if (o.localName === 'option') add(o, true);
    }
    return out;
  }
  function show(select) {
    var r = select.getBoundingClientRect(), style = getComputedStyle(select);
    open = select;
    token++;
    report({kind: 'select', token: token, x: r.left, y: r.top, width: r.width, height: r.height,
            fontSize: parseFloat(style.fontSize) || 13, fontFamily: style.fontFamily,
            selected: select.selectedIndex, items: items(select)});
  }
  function hide() {
    if (!open) return;
    open = null;
    report({kind: 'close'});
  }
  // The engine's own list would open on these and stay unseen.
  addEventListener('mousedown', function (event) {
    var s = event.button === 0 && event.target instanceof Element ? event.target.closest('select') : null;
    if (!s || !listed(s)) return;
    event.preventDefault();
    s.focus();
    if (open === s) hide(); else show(s);
  }, true);
  addEventListener('keydown', function (event) {
    var s = event.target;
    if (!(s instanceof Element) || !listed(s)) return;
    var opens = event.key === ' ' || event.key === 'F4' ||
                (event.altKey && (event.key === 'ArrowDown' || event.key === 'ArrowUp'));
    if (!opens) return;
    event.preventDefault();
    show(s);
  }, true);
  addEventListener('scroll', hide, true);
  addEventListener('resize', hide);
  addEventListener('blur', hide);
  // The window showed the list's arrow meanwhile: the next move reports
  // the page's cursor again.
  Object.defineProperty(window, '__kvtChooseOption', {value: function (which, index) {
    var s = open;
    lastCursor = '';
    if (which !== token || !s) return false;
    open = null;
    if (index < 0 || index >= s.options.length || s.options[index].disabled ||
        s.selectedIndex === index) return true;
    s.selectedIndex = index;
    s.dispatchEvent(new Event('input', {bubbles: true, composed: true}));
    s.dispatchEvent(new Event('change', {bubbles: true}));
    return true;
  }});
  Object.defineProperty(window, '__kvtCloseOption', {value: function (which) {
    lastCursor = '';
    if (which === token) open = null;
  }});
})();
)JS";

// The CSS cursors the window's table has by another name, or not at all.
struct CursorAlias {
  const char *css;
  const char *name;
};
// Searched before the toolkit is asked, without regard to case. The last two entries map to
// themselves, so those spellings are answered here as well.
const CursorAlias kCursorAliases[] = {
    {"auto", "default"},          {"none", "default"},        {"context-menu", "default"},
    {"alias", "default"},         {"copy", "default"},        {"zoom-in", "default"},
    {"zoom-out", "default"},      {"cell", "crosshair"},      {"vertical-text", "text"},
    {"grab", "move"},             {"grabbing", "move"},       {"all-scroll", "allscroll"},
    {"no-drop", "nodrop"},        {"col-resize", "ew-resize"}, {"row-resize", "ns-resize"},
    {"allscroll", "allscroll"},   {"nodrop", "nodrop"},
};

// The object returned lives inside *root, so the caller releases *root when done with both, also
// after a null result: *root is created before the text is looked at.
Dictionary *ParseObject(const char *text, Dictionary **root) {
  *root = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, *root);
  bool ok = text != nullptr && Json_ReadString(json, text);
  Json_Release(&json);
  Dictionary *object = nullptr;
  // A dictionary at the root's first place is taken as the report; otherwise the root itself is.
  if (ok && Dictionary_GetDictionaryAtIndex(*root, 0, &object) && object != nullptr) return object;
  return ok ? *root : nullptr;
}

// The limit matters as much as the NaN and infinity test: the values are later cast to int32_t,
// and 1e6 stays well inside its range.
bool Finite(double value, double limit) { return std::isfinite(value) && std::fabs(value) <= limit; }

double Scale(ClientHandler *handler) { return handler->device_scale; }

// A label cut inside a character loses the partial one: its lead byte says
// how many bytes the character needs.
void DropCutCharacter(std::string *text) {
  // After the loop, lead is one past the last byte that is not a UTF-8 continuation byte.
  size_t lead = text->size();
  while (lead > 0 && (static_cast<unsigned char>((*text)[lead - 1]) & 0xC0) == 0x80) lead--;
  if (lead == 0) return;
  unsigned char first = static_cast<unsigned char>((*text)[lead - 1]);
  // For a text ending in E2 82, the first two bytes of a three-byte character, lead - 1 is the
  // place of E2 and need is 3. One byte is missing, so the text is cut back to just before E2. A
  // complete last character passes the test below and stays.
  size_t need = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  if (lead - 1 + need > text->size()) text->resize(lead - 1);
}

// Key moves, type-ahead and the final choice use this. The mouse rules out headings alone, so a
// disabled option can be highlighted, but closing on it chooses nothing.
bool Choosable(const ClientSelectItem &item) { return !item.group && !item.disabled; }

// Counts bytes, so text outside ASCII is guessed wider than its characters would suggest. Ten
// bytes at size 13 give 78.
double GuessWidth(const ClientSelect *list, const std::string &text) {
  return static_cast<double>(text.size()) * list->font_size * 0.6;
}

} // namespace

std::string ClientHandler_PageUiScript() { return kPageUiScript; }

// The script is added even when the binding fails, because bound is tested last; true needs both.
bool ClientHandler_InstallPageUi(BrowserHost *host) {
  if (host == nullptr) return false;
  bool bound = host->ops->AddBinding(host, CLIENTHANDLER_PAGE_UI_BINDING);
  return host->ops->AddDocumentScript(host, kPageUiScript) && bound;
}

const char *ClientHandler_CursorForCss(const char *css) {
  const char *name = css != nullptr ? css : "";
  for (const CursorAlias &alias : kCursorAliases)
    if (String_EqualsIgnoreCase(alias.css, name)) return alias.name;
  // The table's own spelling (the toolkit's differs only for the aliased
  // ones); 0 ("auto") is the arrow as well.
  int32_t id = NativeUI_CursorFromName(name);
  return id == 0 ? "default" : NativeUI_CursorName(id);
}

// False also when ClientHandler_OnCursorChange returns true: the window's cursor is then left as
// it is.
bool ClientHandler_SetPageCursor(ClientHandler *handler, const char *css) {
  KVT_CHECK_POINTER(handler);
  if (ClientHandler_OnCursorChange(handler) || handler->window == nullptr) return false;
  return SkinWindow_SetCursor(handler->window, ClientHandler_CursorForCss(css));
}

// ---- The list -----------------------------------------------------------------------

bool ClientSelect_Parse(const char *payload, ClientSelect *list) {
  KVT_CHECK_POINTER(list);
  Dictionary *root = nullptr;
  Dictionary *object = ParseObject(payload, &root);
  Dictionary *entries = nullptr;
  const char *kind = nullptr;
  // Filled apart from *list, so a report that fails halfway leaves the caller's list as it was.
  ClientSelect out;
  // Without these fields there is no list to place or answer for, so one missing field refuses the
  // report. Font, selection and single entries are treated more leniently below.
  bool ok = object != nullptr && Dictionary_GetString(object, "kind", &kind) && kind != nullptr &&
            strcmp(kind, "select") == 0 && Dictionary_GetInt32(object, "token", &out.token) &&
            Dictionary_GetFloat64(object, "x", &out.x) && Dictionary_GetFloat64(object, "y", &out.y) &&
            Dictionary_GetFloat64(object, "width", &out.width) &&
            Dictionary_GetFloat64(object, "height", &out.height) &&
            Dictionary_GetList(object, "items", &entries) && entries != nullptr;
  // Page values are outside input: finite, on a sane scale.
  ok = ok && Finite(out.x, 1e6) && Finite(out.y, 1e6) && Finite(out.width, 1e6) &&
       Finite(out.height, 1e6) && out.width >= 0 && out.height >= 0;
  if (ok) {
    double size = 13;
    // Row height and padding are derived from the size, so extremes are pulled in: 200 becomes 72,
    // and 2 becomes 6.
    if (Dictionary_GetFloat64(object, "fontSize", &size) && Finite(size, 1e6))
      out.font_size = std::clamp(size, 6.0, 72.0);
    const char *family = nullptr;
    if (Dictionary_GetString(object, "fontFamily", &family) && family != nullptr)
      out.font_family.assign(family, strnlen(family, 256));
    // May be absent, or -1 when the page has nothing selected; no option row has a negative index,
    // so -1 highlights nothing.
    Dictionary_GetInt32(object, "selected", &out.selected);
    int32_t count = std::min(Dictionary_GetCount(entries), int32_t{CLIENTSELECT_MAX_ITEMS});
    for (int32_t i = 0; i < count; i++) {
      Dictionary *entry = nullptr;
      // A skipped entry shifts the rows after it. That does no harm, as each option carries the
      // page's own index and rows are not used as one.
      if (!Dictionary_GetDictionaryAtIndex(entries, i, &entry) || entry == nullptr) continue;
      ClientSelectItem item;
      const char *label = nullptr;
      if (Dictionary_GetString(entry, "label", &label) && label != nullptr)
        item.label.assign(label, strnlen(label, CLIENTSELECT_MAX_LABEL));
      // A label of exactly the limit may have been cut by strnlen; a shorter one is whole and
      // needs no look at its last bytes.
      if (item.label.size() == CLIENTSELECT_MAX_LABEL) DropCutCharacter(&item.label);
      // Each label has one row. Replacing single bytes is fine in UTF-8, where these values do not
      // occur inside a longer character.
      for (char &c : item.label)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
      Dictionary_GetBoolean(entry, "group", &item.group);
      Dictionary_GetBoolean(entry, "disabled", &item.disabled);
      Dictionary_GetBoolean(entry, "grouped", &item.grouped);
      // Headings have no index. An option without a usable one could not be reported back to the
      // page, so it is left out.
      if (!item.group && (!Dictionary_GetInt32(entry, "index", &item.index) || item.index < 0))
        continue;
      out.items.push_back(std::move(item));
    }
  }
  // The strings read above point into the root; by now they are copied into out.
  Dictionary_Release(&root);
  if (!ok) return false;
  *list = std::move(out);
  // hover is a row, selected an option index, and headings set them apart: with one heading before
  // the first option, selected 0 gives hover 1.
  list->hover = -1;
  for (size_t row = 0; row < list->items.size(); row++)
    if (!list->items[row].group && list->items[row].index == list->selected)
      list->hover = static_cast<int32_t>(row);
  return true;
}

// Works out row_height, rows, rect and top from the select's box, the font and the items, in view
// units. hover must be set before, as the end of the layout scrolls to it.
void ClientSelect_Layout(ClientSelect *list, int32_t view_width, int32_t view_height,
                         double (*text_width)(const ClientSelect *list, const std::string &text)) {
  KVT_CHECK_POINTER(list);
  if (text_width == nullptr) text_width = GuessWidth;
  // At font size 13, pad is 7 and row_height 19 (18.2 rounded up).
  double pad = std::round(list->font_size * 0.5);
  list->row_height = std::ceil(list->font_size * 1.4);
  // Options are measured with one more pad than headings, whether or not they belong to a group.
  double widest = 0;
  for (const ClientSelectItem &item : list->items)
    widest = std::max(widest, text_width(list, item.label) + (item.group ? 0 : pad));
  int32_t count = static_cast<int32_t>(list->items.size());
  // Room for the scroll bar a long list gets.
  double width = std::max(std::ceil(widest + 2 * pad + 2 + 6), std::round(list->width));
  // The inner max keeps the upper bound at 1 or more: std::clamp needs its bounds in order, even
  // for a view without width.
  width = std::clamp(width, 1.0, std::max(1.0, static_cast<double>(view_width)));
  // Under the select, or above it when more rows fit there.
  double below = view_height - (list->y + list->height);
  double above = list->y;
  // An empty list still asks for one row, so its rectangle has a height.
  int32_t wanted = std::clamp(count, 1, int32_t{CLIENTSELECT_MAX_ROWS});
  // Whole rows that fit in the room once the two border units are off. With rows of 19, a room of
  // 100 gives 98 / 19, so 5; a negative room gives 0.
  auto fit = [&](double room) {
    return std::clamp(static_cast<int32_t>((room - 2) / list->row_height), 0, wanted);
  };
  // With 10 rows wanted, a view 400 high and a select at y 300, 20 high, the 80 units below hold 4
  // rows and the 300 above hold all 10, so the list goes up. Equal room keeps it below.
  bool up = fit(below) < wanted && fit(above) > fit(below);
  // One row is kept even where none fits; the clamp of y further down then moves the list into the
  // view, over the select if need be.
  list->rows = std::max(1, fit(up ? above : below));
  double height = list->rows * list->row_height + 2;
  double x = std::clamp(std::round(list->x), 0.0, std::max(0.0, view_width - width));
  // In the example above the height is 10 * 19 + 2 = 192, so the list starts at 108 and ends at
  // the select's upper edge.
  double y = up ? list->y - height : list->y + list->height;
  y = std::clamp(std::round(y), 0.0, std::max(0.0, view_height - height));
  list->rect = {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(width),
                static_cast<int32_t>(std::ceil(height))};
  // Reveal needs rows, so it comes last; from top 0 it scrolls just far enough to show the
  // selected row.
  list->top = 0;
  ClientSelect_Reveal(list);
}

// Gives the row in the whole list, not among the visible ones, or -1 on the border, on a heading
// or past the last item. Disabled options are returned.
int32_t ClientSelect_RowAt(const ClientSelect *list, double x, double y) {
  const ClientHandlerRect &r = list->rect;
  if (x < r.x || x >= r.x + r.width || y < r.y + 1 || y >= r.y + r.height - 1 ||
      list->row_height <= 0)
    return -1;
  // With the rectangle at y 108, rows of 19 and top 3, a pointer at 150 is 41 units below the
  // border: 41 / 19 gives 2, so row 5.
  int32_t row = list->top + static_cast<int32_t>((y - r.y - 1) / list->row_height);
  if (row < 0 || row >= static_cast<int32_t>(list->items.size()) || row >= list->top + list->rows)
    return -1;
  return list->items[static_cast<size_t>(row)].group ? -1 : row;
}

// Moves by count rows in the direction of step and goes on to the next choosable one if it lands
// on another kind. There is no wrapping: when the end comes first, the last choosable row passed
// is the answer, or the starting row if there was none.
int32_t ClientSelect_Step(const ClientSelect *list, int32_t row, int32_t step, int32_t count) {
  int32_t size = static_cast<int32_t>(list->items.size());
  int32_t found = row;
  int32_t at = row;
  for (int32_t moved = 1;; moved++) {
    at += step;
    if (at < 0 || at >= size) break;
    if (!Choosable(list->items[static_cast<size_t>(at)])) continue;
    found = at;
    // Skipped rows count as moved. For count 1 with a disabled neighbour, the row after it is
    // reached at moved 2 and ends the loop. A count of 0 acts as 1.
    if (moved >= count) break;
  }
  return found;
}

// Scrolls as little as possible: with 7 rows and top 0, hover 9 gives top 3, so rows 3 to 9 show.
// A hover already visible leaves top alone.
void ClientSelect_Reveal(ClientSelect *list) {
  int32_t size = static_cast<int32_t>(list->items.size());
  if (list->hover >= 0) {
    if (list->hover < list->top) list->top = list->hover;
    if (list->hover >= list->top + list->rows) list->top = list->hover - list->rows + 1;
  }
  // Keeps the last page full, and top at 0 when the items are fewer than the rows.
  list->top = std::clamp(list->top, 0, std::max(0, size - list->rows));
}

// ---- The handler's list -------------------------------------------------------------

namespace {

// The popup's rectangle must have been set by ClientHandler_OnPopupSize first: the handler drops
// popup pixels while the requested rectangle is empty. If rendering fails, the last picture stays.
void Paint(ClientHandler *handler) {
  ClientSelect *list = handler->select;
  std::vector<uint8_t> pixels;
  int32_t width = 0, height = 0;
  if (list == nullptr || !ClientSelect_Render(list, Scale(handler), &pixels, &width, &height))
    return;
  ClientHandlerRect whole{0, 0, width, height};
  ClientHandler_OnPaint(handler, CLIENTHANDLER_PAINT_POPUP, &whole, 1, pixels.data(), width, height);
}

void Open(ClientHandler *handler, const char *payload) {
  // Parsed into a local, so an unusable report leaves a list that is already open in place.
  ClientSelect list;
  if (!ClientSelect_Parse(payload, &list)) {
    KVT_LOG(LOG_ERROR, 0, "WebBrowser - a select's report is not usable");
    return;
  }
  // Must come before the new size is set, since closing empties the requested rectangle and the
  // popup pixels. The call it sends carries the old token, which the script, having counted on for
  // the new list, does not match.
  if (handler->select != nullptr) ClientHandler_CloseSelect(handler, -1);
  ClientHandlerRect view{};
  ClientHandler_GetViewRect(handler, &view);
  // The view's rectangle is in device pixels, while the select's box came in the page's units, so
  // both sides are converted before the layout.
  int32_t width = view.width, height = view.height;
  ClientHandler_DeviceToLogical(handler, &width);
  ClientHandler_DeviceToLogical(handler, &height);
  ClientSelect_Layout(&list, width, height, ClientSelect_TextWidth);
  // The handler owns the list from here until ClientHandler_CloseSelect deletes it.
  handler->select = new ClientSelect(std::move(list));
  ClientHandler_OnPopupShow(handler, true);
  ClientHandler_OnPopupSize(handler, handler->select->rect);
  // The pointer is over the list's owner, not the page below it.
  if (handler->window != nullptr && !ClientHandler_IsCursorChangeSuppressed(handler))
    SkinWindow_SetCursor(handler->window, "default");
  Paint(handler);
}

} // namespace

void ClientHandler_OnPageUi(ClientHandler *handler, const char *payload) {
  KVT_CHECK_POINTER(handler);
  Dictionary *root = nullptr;
  Dictionary *object = ParseObject(payload, &root);
  const char *kind = nullptr;
  // A copy, because kind points into the root, which is released before the last comparisons.
  std::string what;
  if (object != nullptr && Dictionary_GetString(object, "kind", &kind) && kind != nullptr) what = kind;
  if (what == "cursor") {
    const char *css = nullptr;
    if (Dictionary_GetString(object, "cursor", &css) && css != nullptr && handler->select == nullptr)
      ClientHandler_SetPageCursor(handler, css);
  } else if (what == "close") {
    // The page scrolled, resized or lost focus under the list.
    if (handler->select != nullptr) ClientHandler_CloseSelect(handler, -1);
  }
  // Open parses the payload again for itself, so nothing of this root is needed there.
  Dictionary_Release(&root);
  if (what == "select") {
    Open(handler, payload);
  } else if (what != "cursor" && what != "close") {
    KVT_LOG(LOG_DEBUG, 0, "WebBrowser - unknown page report (%.40s)", payload != nullptr ? payload : "");
  }
}

bool ClientHandler_IsSelectOpen(ClientHandler *handler) {
  KVT_CHECK_POINTER(handler);
  return handler->select != nullptr;
}

// A row of -1, a heading, a disabled option or a row out of range closes without a choice. A list
// already closed makes this do nothing.
void ClientHandler_CloseSelect(ClientHandler *handler, int32_t row) {
  KVT_CHECK_POINTER(handler);
  ClientSelect *list = handler->select;
  if (list == nullptr) return;
  // Cleared before the calls below, so whatever they lead to finds no open list and cannot close
  // it twice.
  handler->select = nullptr;
  int32_t index = -1;
  if (row >= 0 && row < static_cast<int32_t>(list->items.size()) &&
      Choosable(list->items[static_cast<size_t>(row)]))
    index = list->items[static_cast<size_t>(row)].index;
  // The test for the function makes the call harmless in a document that has not run the script.
  // The script compares the token too, so an answer to an earlier list changes no option.
  std::string call = index >= 0 ? "window.__kvtChooseOption && window.__kvtChooseOption(" +
                                      std::to_string(list->token) + "," + std::to_string(index) + ")"
                                : "window.__kvtCloseOption && window.__kvtCloseOption(" +
                                      std::to_string(list->token) + ")";
  delete list;
  if (handler->browser != nullptr) BrowserHost_Evaluate(handler->browser, call.c_str(), nullptr, nullptr);
  // Drops the popup's pixels and asks for the view again, which removes the list from the picture.
  ClientHandler_OnPopupShow(handler, false);
}

// True means the list took the event and the page must not get it. After a call to
// ClientHandler_CloseSelect, list is deleted and must not be touched.
bool ClientHandler_SelectMouse(ClientHandler *handler, const char *type, int32_t x, int32_t y,
                               double delta_y) {
  KVT_CHECK_POINTER(handler);
  ClientSelect *list = handler->select;
  if (list == nullptr || type == nullptr) return false;
  double scale = Scale(handler);
  // Device pixels to view units: at scale 2, x 300 is 150 in the list's coordinates.
  double vx = x / scale, vy = y / scale;
  const ClientHandlerRect &r = list->rect;
  // Wider than row >= 0: the border and headings are inside too, so a press there does not close
  // the list.
  bool inside = vx >= r.x && vx < r.x + r.width && vy >= r.y && vy < r.y + r.height;
  int32_t row = ClientSelect_RowAt(list, vx, vy);
  if (strcmp(type, "mouseMoved") == 0) {
    // Off the options the last highlight stays, and moves within one row cost no repaint.
    if (row >= 0 && row != list->hover) {
      list->hover = row;
      Paint(handler);
    }
    return true;
  }
  if (strcmp(type, "mouseWheel") == 0) {
    if (inside && delta_y != 0) {
      int32_t size = static_cast<int32_t>(list->items.size());
      // Three rows a turn, down for a positive delta, stopped at both ends. At an end top does not
      // change and nothing is painted, but the page still does not scroll.
      int32_t top = std::clamp(list->top + (delta_y > 0 ? 3 : -3), 0, std::max(0, size - list->rows));
      if (top != list->top) {
        list->top = top;
        // The highlight stays under the pointer.
        int32_t under = ClientSelect_RowAt(list, vx, vy);
        if (under >= 0) list->hover = under;
        Paint(handler);
      }
    }
    return true;
  }
  if (strcmp(type, "mousePressed") == 0) {
    // A press outside closes the list and goes no further.
    if (!inside) {
      ClientHandler_CloseSelect(handler, -1);
      return true;
    }
    // Remembered so that the matching release is kept from the page even when it comes on a
    // heading or outside the list.
    list->pressed = true;
    return true;
  }
  if (strcmp(type, "mouseReleased") == 0) {
    // The release of the press that opened the list is the page's.
    if (row >= 0) {
      // No press inside is needed: dragging from the select to an option and letting go chooses
      // it.
      ClientHandler_CloseSelect(handler, row);
      return true;
    }
    bool ours = list->pressed;
    list->pressed = false;
    return ours;
  }
  return false;
}

namespace {

// A typed letter or digit goes to the next option whose label starts with
// it, after the highlighted one and round again.
bool TypeAhead(ClientHandler *handler, int32_t character) {
  ClientSelect *list = handler->select;
  // Spaces, control codes and characters outside ASCII are swallowed without a search.
  if (character <= 0x20 || character >= 0x7F) return true;
  int32_t size = static_cast<int32_t>(list->items.size());
  for (int32_t step = 1; step <= size; step++) {
    // With 5 items and hover 4, step 1 gives (4 + 1 + 5) % 5 = 0, the first row; with no highlight
    // it gives 0 as well. The last step returns to the highlighted row itself, so a sole match
    // stays put. An empty list does not enter the loop, so there is no division by zero.
    int32_t row = ((list->hover < 0 ? -1 : list->hover) + step + size) % size;
    const ClientSelectItem &item = list->items[static_cast<size_t>(row)];
    size_t first = item.label.find_first_not_of(' ');
    if (!Choosable(item) || first == std::string::npos ||
        tolower(static_cast<unsigned char>(item.label[first])) != tolower(character))
      continue;
    list->hover = row;
    ClientSelect_Reveal(list);
    Paint(handler);
    break;
  }
  return true;
}

} // namespace

// While a list is open, every key is taken from the page, also those that do nothing here.
bool ClientHandler_SelectKey(ClientHandler *handler, int32_t type, int32_t virtual_key) {
  KVT_CHECK_POINTER(handler);
  ClientSelect *list = handler->select;
  if (list == nullptr) return false;
  // For this type virtual_key holds the typed character, not a key code.
  if (type == 2) return TypeAhead(handler, virtual_key);
  if (type != 0) return true; // key-ups of the list's keys
  int32_t size = static_cast<int32_t>(list->items.size());
  int32_t hover = list->hover;
  switch (virtual_key) {
  case 0x1B: // Escape
    ClientHandler_CloseSelect(handler, -1);
    return true;
  case 0x0D: // Enter
  case 0x09: // Tab
    // With no highlight, or one on a disabled option, this closes without a choice.
    ClientHandler_CloseSelect(handler, hover);
    return true;
  case 0x26: hover = ClientSelect_Step(list, hover, -1, 1); break;                 // Up
  case 0x28: hover = ClientSelect_Step(list, hover, +1, 1); break;                 // Down
  // One row less than a page, so a row of the old page stays in sight: 10 rows move by 9.
  case 0x21: hover = ClientSelect_Step(list, hover, -1, list->rows - 1); break;    // Page Up
  case 0x22: hover = ClientSelect_Step(list, hover, +1, list->rows - 1); break;    // Page Down
  // Starts one place before the first row, so that row 0 itself is tried.
  case 0x24: hover = ClientSelect_Step(list, -1, +1, 1); break;                    // Home
  case 0x23: hover = ClientSelect_Step(list, size, -1, 1); break;                  // End
  default: return true;
  }
  // A move stopped at an end gives the same row and needs no repaint; -1 means there was nothing
  // to highlight.
  if (hover != list->hover && hover >= 0) {
    list->hover = hover;
    ClientSelect_Reveal(list);
    Paint(handler);
  }
  return true;
}
