// Self-removal: the file list, the variables the script reads, the script.
#include "host/implode.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "workflow/directoryt.h"

// Turns a path or a list of files into a shell script that deletes them once the process has
// ended. Host_Implode refuses protected folders and builds the list, Implode_Run publishes the
// entries and folders as environment variables and gets the text from Implode_BuildScript, and
// Implode_WriteScript stores and starts it. The variables are what links the process to the
// script, so names and numbering must match the script text, and they must be set before the
// start. The only state kept between calls is the override of the system folder.
static const char kModule[] = "host/implode";

namespace {

struct ImplodeState {
  std::string system_directory; // empty: the platform's
};
ImplodeState g_implode;

bool Verbose() { return Debug_IsVerbose("Implode", 1); }

// A result at or above the buffer size is taken as a cut path, so an overlong path gives an empty
// string, just as a failed normalization does.
std::string Normalized(const char *path, bool trailing) {
  char buffer[4096];
  if (String_Copy(buffer, path, sizeof(buffer)) >= static_cast<int32_t>(sizeof(buffer)))
    return std::string();
  if (!Path_Normalize(buffer, sizeof(buffer), trailing)) return std::string();
  return buffer;
}

// "/", the home folder and every folder above it: removing any of them (or
// what is in them) is never what an uninstall meant, whatever a macro
// expanded to. The directory tasks refuse the same folders.
bool IsProtectedFolder(const char *path) { return DirectoryTask_IsProtectedPath(path); }

// The trailing slash is dropped first, so that the last name is cut off and not just the slash:
// "/opt/app/" becomes "/opt/app" and then "/opt/".
std::string ParentOf(const std::string &folder) {
  char parent[4096];
  std::string trimmed = Normalized(folder.c_str(), false);
  if (trimmed.empty() || !Path_GetDirectory(trimmed.c_str(), parent, sizeof(parent)))
    return std::string();
  return parent[0] == 0 ? std::string() : Normalized(parent, true);
}

void SetVariable(const char *name, const std::string &value) {
  Platform_SetEnvironmentVariable(name, value.c_str());
}

// A folder variable, or empty when the folder must stay whatever it holds.
void SetFolderVariable(const char *name, const char *label, const std::string &folder) {
  // An empty value fails the script's -n test, which is how its rmdir is skipped. The variable is
  // set even then, so that an inherited value cannot name a folder.
  std::string value = folder.empty() || IsProtectedFolder(folder.c_str()) ? "" : folder;
  if (!value.empty()) File_MakeWritable(value.c_str());
  SetVariable(name, value);
  if (Verbose()) KVT_LOG(LOG_DEBUG, 0, "Implode - %s - %s", label, value.c_str());
}

// The folder must end with a slash, because each name is appended directly. Real subfolders are
// not listed, so a folder that has some does not become empty and the script's rmdir leaves it.
bool AddDirectoryEntries(Dictionary *files, const std::string &folder) {
  DirectoryList list;
  DirectoryList_InitInPlace(&list);
  bool listed = DirectoryList_First(&list, false, folder.c_str());
  while (listed) {
    // A link to a folder is an entry of its own and goes; its target stays.
    if (!DirectoryList_IsDotEntry(&list) &&
        (!DirectoryList_IsDirectory(&list) || DirectoryList_IsSymlink(&list)))
      Dictionary_AddString(files, nullptr, (folder + DirectoryList_GetName(&list)).c_str(),
                           nullptr);
    listed = DirectoryList_Next(&list);
  }
  DirectoryList_Close(&list);
  DirectoryList_UninitInPlace(&list);
  return true;
}

} // namespace

void Implode_SetSystemDirectory(const char *directory) {
  g_implode.system_directory = directory != nullptr ? directory : "";
}

// The script runs this text through eval, so the quotes keep a folder name with spaces in one
// word. With the fallback text the passes follow each other without a pause.
bool Implode_GetSleepCommand(char *out, int32_t size) {
  char folder[4096];
  if (!g_implode.system_directory.empty())
    String_Copy(folder, g_implode.system_directory.c_str(), sizeof(folder));
  else if (!Platform_GetDirectory(PLATFORM_DIRECTORY_SYSTEM_DIRECTORY, folder, sizeof(folder)))
    folder[0] = 0;
  std::string program = folder[0] != 0 ? Normalized(folder, true) + "sleep" : std::string();
  if (!program.empty() && File_Exists(program.c_str()) && !File_IsDirectory(program.c_str())) {
    String_Format(out, size, "\"%s\" 5", program.c_str());
    return true;
  }
  String_Copy(out, ": COMMAND NOT FOUND", size);
  return false;
}

// process_alive cuts the stat line after its last ") ", since the program name before it may hold
// spaces or brackets itself, and takes the states Z and X as ended. With a count of 0,
// remove_files only waits for the process.
std::string Implode_BuildScript(int32_t count, bool keep_self) {
  // Every path comes from a variable and is quoted where it is used, so no
  // name can change what the script does.
  std::string script =
      "#!/bin/sh\n"
      "# Removes the files of a finished run, the emptied folders, then itself.\n"
      "process_alive() {\n"
      "  read -r stat < \"/proc/$ImplodeProcessId/stat\" 2>/dev/null || return 1\n"
      "  case \"${stat##*) }\" in Z*|X*) return 1;; esac\n"
      "  return 0\n"
      "}\n"
      "remove_files() {\n"
      "  if process_alive; then return 1; fi\n";
  // A pass stops at the first file that is still there, and the next one starts again at file 0,
  // where rm -f accepts files already gone. The -L test catches a link whose target is missing,
  // which -e reports as absent.
  for (int32_t i = 0; i < count; i++) {
    char line[256];
    String_Format(line, sizeof(line),
                  "  rm -f -- \"$ImplodeFileName%d\"\n"
                  "  if [ -e \"$ImplodeFileName%d\" ] || [ -L \"$ImplodeFileName%d\" ]; then "
                  "return 1; fi\n",
                  i, i, i);
    script += line;
  }
  // The growing string counts the passes: a failure at Z waits and makes it ZZ, the next makes it
  // ZZZ, and a third leaves the loop, so two waits at most. The parent goes before the
  // grandparent, which cannot be empty while it still holds the parent.
  script +=
      "  return 0\n"
      "}\n"
      "attempt=Z\n"
      "until remove_files; do\n"
      "  if [ \"$attempt\" = ZZZ ]; then break; fi\n"
      "  eval \"$ImplodeSleep\"\n"
      "  attempt=\"${attempt}Z\"\n"
      "done\n"
      "if [ -n \"$ImplodeDirectory\" ]; then rmdir -- \"$ImplodeDirectory\" 2>/dev/null; fi\n"
      "if [ -n \"$ImplodeGrandparentDirectory\" ]; then "
      "rmdir -- \"$ImplodeGrandparentDirectory\" 2>/dev/null; fi\n";
  if (!keep_self)
    script +=
        "rm -f -- \"$ImplodeSelfFileName\"\n"
        "rmdir -- \"${ImplodeSelfFileName%/*}\" 2>/dev/null\n";
  script += "exit 0\n";
  return script;
}

bool Implode_WriteScript(const char *script, int32_t size) {
  char temp[4096];
  if (!Platform_GetTempPath(temp, sizeof(temp))) return false;
  std::string temp_dir = Normalized(temp, true);
  char sleep_command[4200];
  Implode_GetSleepCommand(sleep_command, sizeof(sleep_command));
  SetVariable("ImplodeSleep", sleep_command);
  if (Verbose()) KVT_LOG(LOG_DEBUG, 0, "Implode - Sleep Command - %s", sleep_command);
  std::string path;
  if (!ImplodePlatform_CreateScript(temp_dir.c_str(), script, size, &path)) {
    KVT_LOG(LOG_ERROR, 0, "Implode - unable to write the script in %s", temp_dir.c_str());
    return false;
  }
  // The path is known only after creation and the script needs it to remove itself, so it is set
  // between creation and start.
  SetVariable("ImplodeSelfFileName", path);
  if (Verbose()) KVT_LOG(LOG_DEBUG, 0, "Implode - Filename - %s", path.c_str());
  if (!ImplodePlatform_StartScript(path.c_str(), temp_dir.c_str())) {
    KVT_LOG(LOG_ERROR, 0, "Implode - unable to start %s", path.c_str());
    return false;
  }
  return true;
}

bool Implode_Run(Dictionary *files, bool remove_directory, bool remove_grandparent) {
  KVT_CHECK_POINTER(files);
  int32_t count = 0;
  std::string last;
  DictionaryItem *item = nullptr;
  bool more = Dictionary_GetFirstItem(files, &item);
  while (more) {
    const char *path = nullptr;
    // Entries without a string or with an empty one take no number, so the numbers run from 0 to
    // count - 1 without a gap, as the script's loop expects.
    if (Dictionary_ItemGetString(files, item, &path) && path != nullptr && path[0] != 0) {
      char name[64];
      String_Format(name, sizeof(name), "ImplodeFileName%d", count);
      File_MakeWritable(path);
      Platform_SetEnvironmentVariable(name, path);
      if (Verbose()) KVT_LOG(LOG_DEBUG, 0, "Implode - File %d - %s", count, path);
      last = path;
      count++;
    }
    more = Dictionary_ItemGetNext(files, item, &item);
  }
  // With "/opt/app/a" as the last file the folders are "/opt/app/" and "/opt/". An empty list
  // leaves both variables empty.
  std::string directory;
  if (count > 0) {
    char parent[4096];
    if (Path_GetDirectory(last.c_str(), parent, sizeof(parent)) && parent[0] != 0)
      directory = Normalized(parent, true);
  }
  SetFolderVariable("ImplodeDirectory", "Parent Directory", remove_directory ? directory : "");
  SetFolderVariable("ImplodeGrandparentDirectory", "Grandparent Directory",
                    remove_directory && remove_grandparent && !directory.empty()
                        ? ParentOf(directory)
                        : std::string());
  SetVariable("ImplodeProcessId", std::to_string(ImplodePlatform_GetProcessId()));
  // Verbose logging keeps the script on disk after its run.
  std::string script = Implode_BuildScript(count, Verbose());
  return Implode_WriteScript(script.c_str(), static_cast<int32_t>(script.size()));
}

bool Host_Implode(const char *path) {
  KVT_CHECK_POINTER(path);
  if (path[0] == 0 || IsProtectedFolder(path)) {
    KVT_LOG(LOG_ERROR, 0, "Implode - refusing to remove %s", path);
    return false;
  }
  Dictionary *files = Dictionary_Create();
  if (files == nullptr) return false;
  // A link to a folder counts as a single entry here, so the link goes and the content of its
  // target stays.
  if (File_IsDirectoryNoFollow(path))
    AddDirectoryEntries(files, Normalized(path, true));
  else
    Dictionary_AddString(files, nullptr, path, nullptr);
  // True only tells that the script was started; the deletion itself happens after this process
  // has ended.
  bool started = Implode_Run(files, true, true);
  Dictionary_Release(&files);
  return started;
}
