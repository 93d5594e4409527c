// Input of an offscreen engine forwarded as simulated events, the script's
// cursor and the power events (see skin/skinwindow.h).
#include <cctype>

#include "core/core.h"
#include "core/linux/nativeui.h"
#include "core/notification.h"
#include "core/str.h"
#include "skin/skinwindow.h"
#include "skin/webbrowser.h"

// Each report enters through SkinWindow_OnInput, which picks the simulated event by message and
// hands moves, button releases and leaves to helpers, as these also touch the window's state.
// Moves and leaves share mouse_tracking and the last mouse position, which decide whether a report
// is news. While the script's move or size mode runs, each new pointer position also drives that
// mode, and a button release ends it.
static const char kModule[] = "skin/skinwindow-input";

namespace {

void CheckWindow(SkinWindow *window) { KVT_CHECK_CLASS(window, SKINWINDOW_CLASS_ID); }

// Ctrl with these keys is an editing command of the engine, not a key.
bool RunEditCommand(WebBrowserObject *browser, int32_t virtual_key) {
  // Letter keys arrive as upper case codes, so 'C' (67) is folded to 'c' (99) before the
  // comparison. The C library defines this only for 0 to 255 and EOF.
  switch (std::tolower(virtual_key)) {
  case 'c': return WebBrowser_SimulateCopy(browser), true;
  case 'x': return WebBrowser_SimulateCut(browser), true;
  case 'v': return WebBrowser_SimulatePaste(browser), true;
  case 'z': return WebBrowser_SimulateUndo(browser), true;
  case 'y': return WebBrowser_SimulateRedo(browser), true;
  case 'a': return WebBrowser_SimulateSelectAll(browser), true;
  default: return false;
  }
}

void ForwardMove(SkinWindow *window, const SkinWindowInput *input) {
  window->mouse_tracking = true;
  // A report at the same position is dropped even if its modifiers changed.
  if (input->x == window->last_mouse_x && input->y == window->last_mouse_y) return;
  window->last_mouse_x = input->x;
  window->last_mouse_y = input->y;
  WebBrowser_SimulateMouseMove(window->browser, input->x, input->y, input->modifiers, false);
  // The browser hears of the move first, then the running mode follows the pointer.
  if (window->is_moving) SkinWindow_Moving(window);
  else if (window->is_sizing) SkinWindow_Sizing(window);
}

void ForwardButtonUp(SkinWindow *window, const SkinWindowInput *input, int32_t button) {
  // The release of the left button gives up the grab, which already ends a running move or size
  // mode. The check after the simulated release therefore mainly serves the other two buttons.
  if (button == SKINWINDOW_MOD_LBUTTON) SkinWindow_CaptureLost(window);
  WebBrowser_SimulateMouseUp(window->browser, input->x, input->y, button);
  if (window->is_moving) SkinWindow_EndMove(window);
  else if (window->is_sizing) SkinWindow_EndSize(window);
}

void ForwardLeave(SkinWindow *window, const SkinWindowInput *input) {
  // The move and size modes hold the pointer, which may leave the window
  // while they run; losing the grab ends them instead.
  if (window->is_moving || window->is_sizing) return;
  if (!window->mouse_tracking) return;
  // Cleared even when the pointer turns out not to be outside, so a further leave counts only
  // after another move.
  window->mouse_tracking = false;
  if (input->message != SKINWINDOW_WM_MOUSELEAVE || !input->outside) return;
  // The next move into the window is news again.
  window->last_mouse_x = window->last_mouse_y = -1;
  WebBrowser_SimulateMouseMove(window->browser, -1, -1, SKINWINDOW_MOD_LBUTTON, true);
  NotificationCenter_Fire(SKINWINDOW_SENDER_TYPE, "MouseLeave", window->header.InstanceId,
                          nullptr);
}

} // namespace

void SkinWindow_OnInput(SkinWindow *window, const SkinWindowInput *input) {
  CheckWindow(window);
  KVT_CHECK_POINTER(input);
  WebBrowserObject *browser = window->browser;
  switch (input->message) {
  case SKINWINDOW_WM_KEYDOWN:
    // A key press used as an editing command stops here, while its release is still forwarded
    // below.
    if ((input->modifiers & SKINWINDOW_MOD_CTRL) != 0 && RunEditCommand(browser, input->virtual_key))
      return;
    WebBrowser_SimulateKeyDown(browser, input->virtual_key, 0, input->extended, input->modifiers);
    return;
  case SKINWINDOW_WM_KEYUP:
    WebBrowser_SimulateKeyUp(browser, input->virtual_key, 0, input->extended, input->modifiers);
    return;
  case SKINWINDOW_WM_CHAR:
    WebBrowser_SimulateCharacter(browser, input->character, 0, input->extended, input->modifiers);
    return;
  case SKINWINDOW_WM_SETFOCUS:
  case SKINWINDOW_WM_KILLFOCUS:
    WebBrowser_SimulateFocus(browser, input->message == SKINWINDOW_WM_SETFOCUS);
    return;
  case SKINWINDOW_WM_MOUSEMOVE:
    ForwardMove(window, input);
    return;
  case SKINWINDOW_WM_LBUTTONDOWN:
  case SKINWINDOW_WM_RBUTTONDOWN:
  case SKINWINDOW_WM_MBUTTONDOWN:
    WebBrowser_SimulateMouseDown(browser, input->x, input->y, input->modifiers);
    return;
  case SKINWINDOW_WM_LBUTTONUP:
    // The button is named by the message, since the released button is what the browser has to be
    // told.
    ForwardButtonUp(window, input, SKINWINDOW_MOD_LBUTTON);
    return;
  case SKINWINDOW_WM_RBUTTONUP:
    ForwardButtonUp(window, input, SKINWINDOW_MOD_RBUTTON);
    return;
  case SKINWINDOW_WM_MBUTTONUP:
    ForwardButtonUp(window, input, SKINWINDOW_MOD_MBUTTON);
    return;
  case SKINWINDOW_WM_MOUSEWHEEL:
    WebBrowser_SimulateMouseWheel(browser, input->x, input->y, input->button_or_delta);
    return;
  case SKINWINDOW_WM_MOUSELEAVE:
    ForwardLeave(window, input);
    return;
  default:
    return;
  }
}

// Returns true in each case, also when the window is hidden or missing and nothing was set.
bool SkinWindow_SetCursor(SkinWindow *window, const char *cursor_name) {
  CheckWindow(window);
  if (window->hwnd == nullptr || !NativeUI_IsWindowVisible(window->hwnd)) return true;
  const char *name = cursor_name != nullptr ? cursor_name : "";
  const int32_t id = NativeUI_CursorFromName(name);
  // Id 0 stands both for the default cursor and for an unknown name, so only a name other than the
  // default's own is logged.
  if (id == 0 && !String_EqualsIgnoreCase(name, NativeUI_CursorName(0)))
    KVT_LOG(LOG_DEBUG, 0, "Unknown cursor (%.64s), using the default", name);
  // The flag is up only while the toolkit call runs, which marks the change as one made from here.
  window->cursor_update = true;
  NativeUI_SetCursor(window->hwnd, id);
  window->cursor_update = false;
  return true;
}

void SkinWindow_OnPowerChange(SkinWindow *window, bool sleeping) {
  CheckWindow(window);
  NotificationCenter_Fire(SKINWINDOW_SENDER_TYPE, sleeping ? "Sleep" : "Wake",
                          window->header.InstanceId, nullptr);
}
