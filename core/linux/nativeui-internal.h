// Helpers shared by the native user interface's source files; GTK types are
// allowed here because only core/linux/*.cpp include this header.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

// GTK opened on an X display (once; a missing display is logged once and
// asked for again later). False off the thread that opened it.
bool NativeUI_EnsureGtk();
// The window behind a handle, or NULL (also when GTK is not running).
GtkWindow *NativeUI_Gtk(void *window);
// A text a user reads: entity-decoded, line breaks dropped, made valid
// UTF-8 and cut to at most max_chars characters.
std::string NativeUI_UserText(const char *text, int32_t max_chars);
// The text made valid UTF-8 and cut to at most max_chars characters.
std::string NativeUI_CutText(const char *text, int32_t max_chars);
// Logs the message once per process for each flag word.
void NativeUI_LogOnce(int *flag, const char *message);
// gtk_dialog_run, with the dialog known to NativeUI_CancelDialogs while it
// runs.
gint NativeUI_RunDialog(GtkDialog *dialog);
