// The page's own widgets that a headless view cannot show: a <select>'s
// drop-down list and the mouse cursor. A script in every document of the
// window's page reports, through one binding, the CSS cursor under the
// pointer and each select the user opens (its place, font, options and
// choice); the handler sets the window's cursor and draws the list as the
// view's popup widget (clienthandler-render.cpp composes it over the page).
// While the list is open the window's pointer and key input goes to it; a
// choice is set back in the page, which fires input and change as a native
// list would.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "browser/cef/clienthandler.h"

struct BrowserHost;

// The page function the document script calls with one JSON text.
#define CLIENTHANDLER_PAGE_UI_BINDING "kvtPageUi"

// One row of an open list: an option, or a group's label (not choosable).
struct ClientSelectItem {
  std::string label;
  bool group = false;
  bool disabled = false;
  bool grouped = false; // an option of a group: drawn one step in
  int32_t index = -1; // the option's index in the select; -1 for a group
};

// An open list. Geometry in view units unless named otherwise.
struct ClientSelect {
  int32_t token = 0; // which opening of the page's select this answers
  double x = 0, y = 0, width = 0, height = 0; // the select's box
  double font_size = 13;
  std::string font_family;
  std::vector<ClientSelectItem> items;
  int32_t selected = -1; // the option chosen when it opened
  int32_t hover = -1;    // the highlighted row
  int32_t top = 0;       // the first row shown
  int32_t rows = 0;      // rows shown at once
  double row_height = 0;
  ClientHandlerRect rect{0, 0, 0, 0}; // the list, in view units
  bool pressed = false;               // a press went to the list: its release is ours too
};

enum : int32_t {
  CLIENTSELECT_MAX_ITEMS = 4096,
  CLIENTSELECT_MAX_LABEL = 256, // bytes kept of a label
  CLIENTSELECT_MAX_ROWS = 20,   // rows shown before the list scrolls
};

// The document script of every page of the window.
std::string ClientHandler_PageUiScript();
// The binding and the script on a page host; false when either was refused.
bool ClientHandler_InstallPageUi(BrowserHost *host);
// A call of the binding: a cursor, an opened select or a closed one.
// Anything else, or text that does not parse, is ignored (logged).
void ClientHandler_OnPageUi(ClientHandler *handler, const char *payload);

// A page's CSS cursor keyword as a name of the window's cursor table;
// unknown and custom cursors give "default".
const char *ClientHandler_CursorForCss(const char *css);
// The page's cursor for the window unless cursor changes are suppressed;
// true when the window was asked.
bool ClientHandler_SetPageCursor(ClientHandler *handler, const char *css);

// Reads an opened select's report; false for a text that is not one.
bool ClientSelect_Parse(const char *payload, ClientSelect *list);
// Rows, row height and the list's place: under the select, or above it
// when there is more room there, inside a view of that size (view units).
// text_width gives a label's width at the list's font (NULL: a guess).
void ClientSelect_Layout(ClientSelect *list, int32_t view_width, int32_t view_height,
                         double (*text_width)(const ClientSelect *list, const std::string &text));
// The row under a view point, -1 outside the list or over a group label.
int32_t ClientSelect_RowAt(const ClientSelect *list, double x, double y);
// From row going by step (+1, -1): the first choosable row at least count
// rows away, else the last one before the end; row itself when none is.
int32_t ClientSelect_Step(const ClientSelect *list, int32_t row, int32_t step, int32_t count);
// Keeps the highlighted row in sight.
void ClientSelect_Reveal(ClientSelect *list);

// The list drawn: premultiplied BGRA rows of its rectangle at the scale
// (browser/linux/clienthandler-select-cairo.cpp).
bool ClientSelect_Render(const ClientSelect *list, double scale, std::vector<uint8_t> *bgra,
                         int32_t *width, int32_t *height);
// A label's width in view units at the list's font.
double ClientSelect_TextWidth(const ClientSelect *list, const std::string &text);

// ---- Input while a list is open (device pixels, as the window gives them) ----

bool ClientHandler_IsSelectOpen(ClientHandler *handler);
// A pointer event: type "mousePressed", "mouseReleased", "mouseMoved" or
// "mouseWheel" (delta_y > 0 scrolls down). True when the list took it.
bool ClientHandler_SelectMouse(ClientHandler *handler, const char *type, int32_t x, int32_t y,
                               double delta_y);
// A key event (type as CefWebBrowser's: 0 down, 1 up, 2 character) with its
// virtual key code (a character event's character): every key is the
// list's while it is open. Arrows, Page Up and Down, Home and End move the
// highlight, a letter goes to the next option starting with it, Enter and
// Tab choose, Escape closes.
bool ClientHandler_SelectKey(ClientHandler *handler, int32_t type, int32_t virtual_key);
// Closes the list; with a row the page takes that option.
void ClientHandler_CloseSelect(ClientHandler *handler, int32_t row);
