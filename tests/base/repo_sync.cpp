// The sync program of the repository tests: runs one repository the way the
// repository task does (tests/support/repo_driver.h) and prints every line
// of its log at once, flushed, so that a test reading the output can kill
// the process right after a given "Piece Complete (%d)". The last line is
// "Result ..." with the outcome; the exit code is 0 when the
// synchronisation or erase ran to its end without a configuration fault.
//
//   repo_sync --config FILE --app FILE [--erase] [--refresh-only]
//             [--password TEXT] [--stall SECONDS] [--stop-on-stall]
//             [--no-delta] [--fail PATH:KEY:CODE] [--limit SECONDS]
//             [--kill-after-pieces N]
//
// --fail puts one entry on the test-override list (KEY '0' read, '1'
// write); it is taken off again at the first error the repository records,
// so exactly one operation fails. --limit ends a run that has not finished
// after that long (default 600 s), with "inTime=0" and exit code 1.
// --kill-after-pieces sends the process SIGKILL right after it printed the
// line of the Nth distinct piece complete: a kill from outside lands only
// once the reader got that line, by when a loaded machine may have let the
// run finish.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "base/repository.h"
#include "core/auth.h"
#include "core/dictionary.h"
#include "core/testoverride.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/repo_driver.h"

namespace {

bool ReadText(const std::string &path, std::string *text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  *text = out.str();
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: repo_sync --config FILE --app FILE [--erase] [--refresh-only] [--password TEXT] "
                       "[--stall SECONDS] [--stop-on-stall] [--no-delta] [--fail PATH:KEY:CODE] [--limit SECONDS] "
                       "[--kill-after-pieces N]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  std::string config_path, app_path, fail;
  RepoRunOptions options;
  size_t kill_after = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string *out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--config" && value(&config_path)) continue;
    if (arg == "--app" && value(&app_path)) continue;
    if (arg == "--erase") options.erase = true;
    else if (arg == "--refresh-only") options.refresh_only = true;
    else if (arg == "--stop-on-stall") options.stop_on_stall = true;
    else if (arg == "--no-delta") options.use_delta = false;
    else if (arg == "--password" && value(&options.password)) continue;
    else if (arg == "--stall" && value(&text)) options.stall_time = std::atof(text.c_str());
    else if (arg == "--fail" && value(&fail)) continue;
    else if (arg == "--limit" && value(&text)) options.limit_seconds = std::atof(text.c_str());
    else if (arg == "--kill-after-pieces" && value(&text)) kill_after = std::strtoul(text.c_str(), nullptr, 10);
    else return Usage();
  }
  std::string config_text, app_text;
  if (!ReadText(config_path, &config_text) || !ReadText(app_path, &app_text)) return Usage();

  RepoRuntime runtime;
  // The test peers serve plain, unsigned documents.
  Auth_SetEnabled(false);
  if (!fail.empty()) {
    size_t last = fail.rfind(':');
    size_t key = last == std::string::npos ? std::string::npos : fail.rfind(':', last - 1);
    if (key == std::string::npos || last != key + 2) return Usage();
    TestOverride_AddError(fail.substr(0, key).c_str(), fail[key + 1], std::atoi(fail.c_str() + last + 1));
  }
  int exit_code = 1;
  {
    TestRoot config(config_text.c_str());
    TestRoot app(app_text.c_str());
    RepoDriver driver;
    std::mutex complete_lock;
    std::set<int> complete; // the copy and its piece queue both log a finished piece
    driver.on_line = [&](const std::string &line) {
      if (!fail.empty() && line.rfind("Error: Source(", 0) == 0) TestOverride_Clear();
      std::fprintf(stdout, "%s\n", line.c_str());
      std::fflush(stdout);
      static const std::string kComplete = "Piece Complete (";
      if (kill_after == 0 || line.rfind(kComplete, 0) != 0) return;
      std::lock_guard<std::mutex> hold(complete_lock);
      complete.insert(std::atoi(line.c_str() + kComplete.size()));
      if (complete.size() >= kill_after) raise(SIGKILL);
    };
    if (driver.Start(config, app, options)) {
      bool in_time = driver.Run();
      Repository *repository = driver.repository();
      int32_t source = 0, index = 0, type = 0, code = 0, code_ex = 0;
      Repository_GetLastError(repository, &source, &index, &type, &code, &code_ex);
      char local_id[REPOSITORY_ID_SIZE];
      Repository_GetLocalId(repository, local_id, sizeof(local_id));
      std::fprintf(stdout,
                   "Result finished=%d errorCount=%d lastErrorSource=%d lastErrorType=%d lastErrorCode=%d "
                   "lastErrorCodeEx=%d deltaFailures=%d seenStates=%u inTime=%d\n",
                   driver.Finished() ? 1 : 0, Repository_GetErrorCount(repository), source, type, code, code_ex,
                   Repository_GetDeltaFailures(repository), driver.SeenStates(), in_time ? 1 : 0);
      std::fflush(stdout);
      // A phase ended by a configuration fault ran to its end but did nothing.
      exit_code = driver.Finished() && in_time && source != REPOSITORY_SOURCE_CONFIG ? 0 : 1;
    } else {
      std::fprintf(stdout, "Result configure=0\n");
    }
    driver.Stop();
  }
  TestOverride_Clear();
  return exit_code;
}
