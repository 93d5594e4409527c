// Self-removal at the end of a run: a running program cannot be sure of
// removing its own files, so the host leaves a small shell script behind that
// waits for the process to go, deletes the listed files (three passes at
// most, a wait between them), removes the emptied folders and then itself.
// The script reads every path from environment variables set here, so no
// file name is ever part of its text.
#pragma once

#include <cstdint>
#include <string>

struct Dictionary;

// Called at the very end of the host's finish when the workflow application
// holds an implode path: a folder lists the entries directly in it that are
// not folders (links are not followed), anything else is the only entry.
// "/", the home folder and their ancestors are refused (false).
bool Host_Implode(const char *path);
// Sets the variables for the files of the list (strings, in order) and the
// folders above the last one, builds the script and starts it. True, unless
// the script could not be written or started.
bool Implode_Run(Dictionary *files, bool remove_directory, bool remove_grandparent);
// Writes the script into a fresh private folder of the temporary directory
// and starts it in its own session with that directory as working directory.
bool Implode_WriteScript(const char *script, int32_t size);
// The wait between passes: the quoted sleep program of the system directory
// and its argument; ": COMMAND NOT FOUND" (the shell's no-op) and false when
// the program is missing.
bool Implode_GetSleepCommand(char *out, int32_t size);

// The script text for a list of count files (also what Implode_Run starts).
std::string Implode_BuildScript(int32_t count, bool keep_self);
// The folder searched for the sleep program; NULL restores the system's.
void Implode_SetSystemDirectory(const char *directory);

// The platform half: a fresh 0700 folder in temp_dir holding the script
// (created exclusively, no link followed, mode 0700); its full path in out.
bool ImplodePlatform_CreateScript(const char *temp_dir, const char *script, int32_t size,
                                  std::string *out);
// Starts "/bin/sh script" in a new session, streams on /dev/null, without
// waiting for it.
bool ImplodePlatform_StartScript(const char *script_path, const char *directory);
// This process's id, handed to the script so it can wait for it to end.
int64_t ImplodePlatform_GetProcessId();
