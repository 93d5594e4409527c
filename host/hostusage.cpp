/*
 * Builds the help and version texts and hands them back as strings; printing them is left to the
 * caller. The help text is laid out from one constant table, so an option's entry there is all
 * that its line and the column width depend on. The version text comes from the executable's
 * version data, with the host's own constant as fallback. The two functions share nothing and keep
 * no state between calls.
 */
#include "host/hostusage.h"

#include <algorithm>
#include <cstring>

#include "core/executable.h"
#include "host/host.h"

namespace {

struct UsageLine {
  // The spelling shown to the user, value placeholder included; its byte length sets the column,
  // so plain ASCII keeps the texts aligned.
  const char *option;
  const char *text;
};

// The host's options, then those of the core, the skin application and the
// workflow application that a user may give.
constexpr UsageLine kUsage[] = {
    {"--help", "print this list and end"},
    {"--version", "print the program's version and end"},
    {"--skin=PATH", "the skin when the program carries none: a folder, or a program carrying one"},
    {"--cef", "show the skin in Chromium"},
    {"--ie", "show the skin through the skin web server instead of the native engine"},
    {"--devserver=URL", "load the skin's pages from a development server"},
    {"--devtools", "unsigned program only: offer the web engine's developer tools"},
    {"--disablesecurity", "unsigned program only: do not authenticate files and libraries"},
    {"--elevated", "marks a restart with elevated rights; start-up fails without them"},
    {"--wfworker", "run as the elevated workflow worker (started by the program itself)"},
    {"--wfselfupdate", "run as the self-updater: apply the self-update workflow, no window"},
    {"--crashreport", "run as the crash reporter for the report --crashid names"},
    {"--crashid=ID", "crash reporter: the report to send"},
    {"--crashsession=ID", "crash reporter: the analytics session of the crashed process"},
    {"--crashautosend", "send crash reports without asking"},
    {"--skinserver", "recognised and passed to the crash reporter only"},
    {"--proxy=LIST", "proxy for every request, in place of the system's settings"},
    {"--proxy-wpad=URL", "proxy auto-configuration script to use"},
    {"--http1", "make HTTP requests with HTTP/1.1 only"},
    {"--debug[=LEVEL]", "write the developer log; LEVEL error, warning, info or debug limits it"},
    {"--window", "write the log to standard error as well"},
    {"--verbose[=TAGS]", "verbose log lines, of every tag or of the tags named"},
    {"--debugdir=DIR", "the log file's folder"},
    {"--debugfile", "the log file on the desktop"},
    {"--debugfileid=ID", "a text added to the log file's name"},
    {"--debugthread", "the thread on every log line"},
    {"--append", "append to the log file rather than replace it"},
    {"--perday", "one log file per day (appending)"},
    {"--perprocess", "one log file per process (appending)"},
    {"--commit", "write each log line through to the disk"},
    {"--cmdline", "no message box when the program aborts"},
    {"--externalprint", "log lines count as written without a log file"},
    {"--memoryreport", "log every allocation and release"},
    {"--memorytest", "check the whole heap on every allocation"},
    {"--memorytracking", "remember where each allocation was made, for the leak report"},
    {"--maxdays=N", "with --perday, remove log files older than N days"},
    {"--debuginterop", "log every call between the pages and the program"},
};

} // namespace

std::string HostUsage_Text(const char *program) {
  // The program name is appended as it stands, so it must be a non-null, terminated string.
  std::string text = std::string("Usage: ") + program + " [OPTION]...\n";
  text += "Shows the skin's pages and runs its workflows. Options not listed here are left\n"
          "to the skin.\n\n";
  size_t width = 0;
  // The longest option sets the column; at present that is 17 characters, as in
  // "--disablesecurity".
  for (const UsageLine &line : kUsage) width = std::max(width, strlen(line.option));
  for (const UsageLine &line : kUsage) {
    text += "  ";
    text += line.option;
    // Pads to two spaces past the longest option: "--help" gets 17 + 2 - 6 = 13. The unsigned
    // subtraction can't wrap, because width was taken over this same table.
    text.append(width + 2 - strlen(line.option), ' ');
    text += line.text;
    text += '\n';
  }
  // Repeats the values of host/hostexit.h as plain text, so a change to a code there has to be
  // made here too.
  text += "\nExit codes: 0 success, 1 start-up failure, 130 cancelled (a signal, or the\n"
          "window closed before the workflows finished), else the code a workflow set.\n";
  return text;
}

std::string HostUsage_VersionText() {
  // Both buffers start empty, so a lookup that writes nothing reads as "no data" below; the calls'
  // results aren't checked.
  char name[256] = "";
  char version[128] = "";
  Executable_GetProductName(nullptr, name, sizeof(name));
  Executable_GetProductVersion(nullptr, version, sizeof(version));
  // A missing version drops the product name as well, so that the host's own version never appears
  // under another name.
  if (version[0] == '\0') return std::string("kvthost ") + kHostVersion + "\n";
  // Only the name is missing here: version "2.1" alone gives "kvthost 2.1".
  return std::string(name[0] != '\0' ? name : "kvthost") + " " + version + "\n";
}
