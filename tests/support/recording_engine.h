// A web engine for tests: every entry of its operation table records the
// call and its arguments, and a view exists from Embed to Unembed. Embed may
// be told to finish later, when the test says so, the way a real engine
// creates its view asynchronously. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "skin/webbrowser.h"

// The table, with entry 2 (RunsDialogsOnThread) set to the byte given.
const WebBrowserInterface *RecordingEngine_Table(uint8_t runs_dialogs_on_thread = 0);
// Forgets the recorded calls and the settings; browsers still alive stay
// alive (numbering starts again at 1 for new ones).
void RecordingEngine_Reset();

// The calls in order, each "Entry(arguments)": a browser shows as "browserN",
// flags as 0/1, pointers as RecordingEngine_PointerText writes them.
const std::vector<std::string> &RecordingEngine_Calls();
void RecordingEngine_ClearCalls();
std::string RecordingEngine_PointerText(const void *pointer);
// "browserN" for a browser this engine made.
std::string RecordingEngine_Name(WebBrowserObject *browser);

// What every entry with a bool result answers (true unless set).
void RecordingEngine_SetAnswer(bool answer);
// With later set, Embed answers and records at once but the view appears
// only at RecordingEngine_FinishEmbed.
void RecordingEngine_SetEmbedLater(bool later);
// With keep set, Unembed answers but the view stays: a page the engine
// never lets go of.
void RecordingEngine_SetKeepView(bool keep);
// Creates the view of a pending Embed; false when none is pending.
bool RecordingEngine_FinishEmbed(WebBrowserObject *browser);

// The window and configuration the last Embed of the browser received.
SkinWindow *RecordingEngine_EmbedWindow(WebBrowserObject *browser);
Dictionary *RecordingEngine_EmbedConfig(WebBrowserObject *browser);
// Hands a frame to the browser's paint callback; false when none is set.
bool RecordingEngine_Paint(WebBrowserObject *browser, const uint32_t *pixels, int32_t width,
                           int32_t height);
// Browsers made and not yet deleted.
int RecordingEngine_LiveBrowsers();
