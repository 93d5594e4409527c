// The open-file and pick-folder dialogs and the initial folder they may
// create (see core/linux/nativeui.h).
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/linux/nativeui-internal.h"
#include "core/linux/nativeui.h"
#include "core/str.h"

static const char kModule[] = "core/linux/nativeui-dialogs";

namespace {

typedef std::vector<std::pair<std::string, std::string>> FilterList;

// At most this many pairs are read from a call: the filter list of a dialog
// is short, and a wild count must not walk the stack.
constexpr int32_t kMaxFilters = 64;

FilterList ReadFilters(int32_t count, va_list args) {
  FilterList filters;
  if (count > kMaxFilters) count = kMaxFilters;
  for (int32_t i = 0; i < count; ++i) {
    const char *description = va_arg(args, const char *);
    const char *pattern = va_arg(args, const char *);
    filters.emplace_back(description != nullptr ? description : "",
                         pattern != nullptr ? pattern : "");
  }
  return filters;
}

// "*.txt;*.md" gives "txt"; a pattern without a plain extension gives "".
std::string DefaultExtension(const std::string &pattern) {
  std::string first = pattern.substr(0, pattern.find(';'));
  size_t dot = first.rfind('.');
  if (dot == std::string::npos) return std::string();
  std::string ext = first.substr(dot + 1);
  if (ext.find_first_of("*?[") != std::string::npos) return std::string();
  return ext;
}

std::vector<std::string> SplitPatterns(const std::string &pattern) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t end = pattern.find(';', start);
    if (end == std::string::npos) end = pattern.size();
    std::string part = pattern.substr(start, end - start);
    if (!part.empty()) parts.push_back(part == "*.*" ? "*" : part);
    start = end + 1;
  }
  return parts;
}

void AddFilters(GtkFileChooser *chooser, const FilterList &filters, uint32_t flags) {
  FilterList all = filters;
  if ((flags & NATIVEUI_BROWSE_ALLFILES) != 0) all.emplace_back("All Files (*.*)", "*.*");
  for (const auto &[description, pattern] : all) {
    std::vector<std::string> patterns = SplitPatterns(pattern);
    if (patterns.empty()) continue;
    GtkFileFilter *filter = gtk_file_filter_new();
    std::string name = NativeUI_UserText(description.c_str(), 320);
    gtk_file_filter_set_name(filter, name.c_str());
    for (const std::string &one : patterns) gtk_file_filter_add_pattern(filter, one.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

std::string RunChooser(GtkWidget *dialog) {
  std::string result;
  if (NativeUI_RunDialog(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList *names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    if (names != nullptr) {
      result = static_cast<const char *>(names->data);
      // With several files chosen the answer is their folder.
      if (names->next != nullptr) {
        gchar *folder = g_path_get_dirname(result.c_str());
        result = folder;
        g_free(folder);
      }
    }
    g_slist_free_full(names, g_free);
  }
  gtk_widget_destroy(dialog);
  NativeUI_Pump();
  return result;
}

GtkWidget *NewChooser(NativeUIWindow owner, const char *title, GtkFileChooserAction action,
                      const char *accept) {
  std::string shown = NativeUI_UserText(title, 320);
  GtkWidget *dialog = gtk_file_chooser_dialog_new(shown.c_str(), NativeUI_Gtk(owner), action,
                                                  "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  return dialog;
}

bool StartsWith(const std::string &text, const std::string &prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

bool NativeUI_BuildFilter(char *default_ext, char *filter, int32_t capacity, uint32_t flags,
                          int32_t filter_count, ...) {
  KVT_CHECK_POINTER(default_ext);
  KVT_CHECK_POINTER(filter);
  va_list args;
  va_start(args, filter_count);
  FilterList filters = ReadFilters(filter_count, args);
  va_end(args);
  if (capacity < 2) return false;
  if ((flags & NATIVEUI_BROWSE_ALLFILES) != 0) filters.emplace_back("All Files (*.*)", "*.*");
  default_ext[0] = '\0';
  if (!filters.empty()) String_Copy(default_ext, DefaultExtension(filters[0].second).c_str(), capacity);
  // Room is kept for the list's closing NUL; a text that does not fit ends
  // the list where it stands.
  int32_t used = 0;
  bool whole = true;
  for (const auto &[description, pattern] : filters) {
    for (const std::string *text : {&description, &pattern}) {
      int32_t need = static_cast<int32_t>(text->size()) + 1;
      if (used + need > capacity - 1) {
        whole = false;
        break;
      }
      memcpy(filter + used, text->c_str(), static_cast<size_t>(need));
      used += need;
    }
    if (!whole) break;
  }
  filter[used] = '\0';
  return whole;
}

bool NativeUI_BrowseForFile(NativeUIWindow owner, const char *title, const char *initial_dir,
                            const char *initial_file, void *user, NativeUIPathCallback callback,
                            uint32_t flags, int32_t filter_count, ...) {
  KVT_CHECK_POINTER(callback);
  va_list args;
  va_start(args, filter_count);
  FilterList filters = ReadFilters(filter_count, args);
  va_end(args);
  if (!NativeUI_EnsureGtk()) {
    callback(user, "");
    return true;
  }
  GtkWidget *dialog = NewChooser(owner, title, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open");
  GtkFileChooser *chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, (flags & NATIVEUI_BROWSE_MULTISELECT) != 0);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  AddFilters(chooser, filters, flags);
  std::string folder = NativeUI_CutText(initial_dir, 1024);
  std::string file = NativeUI_CutText(initial_file, 1024);
  if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  if (!file.empty()) {
    std::string path = file[0] == '/' || folder.empty() ? file : folder + "/" + file;
    if (File_Exists(path.c_str())) gtk_file_chooser_set_filename(chooser, path.c_str());
  }
  std::string result = RunChooser(dialog);
  callback(user, result.c_str());
  return true;
}

bool NativeUI_BrowseForFolder(NativeUIWindow owner, const char *title, const char *initial,
                              void *user, NativeUIPathCallback callback) {
  KVT_CHECK_POINTER(callback);
  if (!NativeUI_EnsureGtk()) return false;
  char folder[1024] = "";
  char first_created[1024] = "";
  if (initial != nullptr && initial[0] != '\0') {
    if (String_Copy(folder, initial, sizeof folder) >= static_cast<int32_t>(sizeof folder) ||
        !Path_Normalize(folder, sizeof folder, true))
      folder[0] = '\0';
    if (folder[0] != '\0') NativeUI_PrepareInitialFolder(folder, first_created, sizeof first_created);
  }
  GtkWidget *dialog = NewChooser(owner, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select");
  if (folder[0] != '\0') gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder);
  std::string result = RunChooser(dialog);
  if (!result.empty() && result.back() != '/') result += '/';
  callback(user, result.c_str());
  if (folder[0] != '\0') NativeUI_CleanupInitialFolder(folder, first_created, result.c_str());
  return !result.empty();
}

bool NativeUI_PrepareInitialFolder(const char *folder, char *first_created, int32_t size) {
  KVT_CHECK_POINTER(folder);
  KVT_CHECK_POINTER(first_created);
  if (size > 0) first_created[0] = '\0';
  if (size <= 0 || File_IsDirectory(folder)) return false;
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  // The first missing prefix below the root is what a cancelled dialog
  // takes back.
  std::string first;
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (!File_IsDirectory(prefix.c_str())) {
      first = prefix + "/";
      break;
    }
  }
  if (first.empty()) return false;
  if (String_Copy(first_created, first.c_str(), size) >= size ||
      !File_CreateDirectory(path.c_str(), false, nullptr)) {
    first_created[0] = '\0';
    return false;
  }
  return true;
}

bool NativeUI_CleanupInitialFolder(const char *folder, const char *first_created,
                                   const char *chosen) {
  KVT_CHECK_POINTER(folder);
  if (first_created == nullptr || first_created[0] == '\0') return true;
  // Paths here are case-sensitive: a differently cased path is another
  // folder, so a choice inside only counts when it matches exactly.
  if (chosen != nullptr && StartsWith(chosen, folder)) return true;
  // rmdir alone: whatever appeared inside meanwhile keeps the folder, and
  // one that cannot be listed counts as holding something.
  if (!File_IsDirectoryEmpty(first_created, false)) return true;
  return File_RemoveEmptyDirectory(first_created, nullptr);
}

// ---- Running modal dialogs ---------------------------------------------------------------

namespace {
// The dialogs inside NativeUI_RunDialog, innermost last (main thread only).
std::vector<GtkDialog *> g_running_dialogs;
// Set once by NativeUI_EndDialogs, from any thread.
std::atomic<bool> g_dialogs_ended{false};

gboolean EndRunningDialogs(gpointer) {
  std::vector<GtkDialog *> ending = g_running_dialogs;
  for (GtkDialog *dialog : ending) gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
  return G_SOURCE_REMOVE;
}
} // namespace

gint NativeUI_RunDialog(GtkDialog *dialog) {
  g_running_dialogs.push_back(dialog);
  // Checked once the dialog is listed: an end asked for after this check
  // reaches it through the dialog's own loop.
  gint response = g_dialogs_ended.load() ? GTK_RESPONSE_CANCEL : gtk_dialog_run(dialog);
  std::erase(g_running_dialogs, dialog);
  return response;
}

void NativeUI_EndDialogs() {
  g_dialogs_ended.store(true);
  // The default context is the one every dialog's loop runs; adding a
  // source wakes it.
  g_idle_add_full(G_PRIORITY_HIGH, EndRunningDialogs, nullptr, nullptr);
}

void NativeUI_CancelDialogs(NativeUIWindow owner) {
  GtkWindow *parent = NativeUI_Gtk(owner);
  std::vector<GtkDialog *> ending;
  for (GtkDialog *dialog : g_running_dialogs)
    if (gtk_window_get_transient_for(GTK_WINDOW(dialog)) == parent) ending.push_back(dialog);
  for (GtkDialog *dialog : ending) gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
}
