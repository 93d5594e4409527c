// Starting and ending the Chromium process the CEF engine drives. The child
// gets one end of a stream socket pair as fd 3 and fd 4 (the DevTools pipe)
// and nothing else of ours; its profile folder is a fresh 0700 folder under
// $XDG_RUNTIME_DIR (the temporary folder when that is not set), removed
// when the process is ended, or the given folder, which is never removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ChromiumProcess {
  int32_t pid = -1;
  int fd = -1;              // our end of the DevTools channel; Cdp_Create takes it
  std::string profile;      // the --user-data-dir folder
  bool profile_temporary = false;
};

// The program file for an executable setting: "" or "chromium-headless-shell"
// the headless shell, "chromium" the full browser, a path as it is. Debian's
// launchers in /usr/bin are shell scripts that keep running as the parent:
// the real binaries in /usr/lib/chromium are taken when present, so the pid
// started is Chromium's own.
std::string Chromium_ResolveExecutable(const char *setting);

// Makes the temporary profile folder; false with error set when it cannot.
bool Chromium_MakeProfile(std::string *folder, std::string *error);

// Starts executable with switches (argv[1..]); "--remote-debugging-pipe" and
// "--user-data-dir=" are added here. cache_path empty: a temporary profile.
// stderr_fd (-1: /dev/null) receives the child's stderr.
bool Chromium_Start(const std::string &executable, const std::vector<std::string> &switches,
                    const std::string &cache_path, int stderr_fd, ChromiumProcess *process,
                    std::string *error);

// The loopback port of the debugging endpoint Chromium opened for
// --remote-debugging-port=0 (the first line of DevToolsActivePort in its
// profile folder, written once the port listens; an earlier one is removed at
// start). false while there is none.
bool Chromium_ReadDevToolsPort(const ChromiumProcess *process, int32_t *port);

// Asks the process to end (SIGTERM), waits up to wait_ms, then kills it;
// reaps it and removes a temporary profile. Closes fd when still held.
void Chromium_Stop(ChromiumProcess *process, int32_t wait_ms);

// Whether the effective user is root (Chromium's sandbox refuses it).
bool Chromium_RunsAsRoot();
