// Answers for the engine-table slots an engine has nothing to do for: the
// tables of the engines share them instead of each keeping its own set.
#pragma once

#include <cstdint>

struct WebBrowserObject;

inline void WebBrowserSlot_NoNotice(WebBrowserObject *) {}
inline void WebBrowserSlot_NoHidden(WebBrowserObject *, bool) {}
inline void WebBrowserSlot_NoCursor(WebBrowserObject *, bool) {}
inline bool WebBrowserSlot_NoCursorQuery(WebBrowserObject *, bool *) { return true; }
inline void WebBrowserSlot_NoReserved() {}
inline bool WebBrowserSlot_NoFocus(WebBrowserObject *, bool) { return true; }
inline bool WebBrowserSlot_NoKey(WebBrowserObject *, int32_t, int32_t, bool, int32_t) { return true; }
inline bool WebBrowserSlot_NoMove(WebBrowserObject *, int32_t, int32_t, int32_t, bool) { return true; }
inline bool WebBrowserSlot_NoButton(WebBrowserObject *, int32_t, int32_t, int32_t) { return true; }
