// The web engine's and the script runtime's tables, loaded at first use:
// each case runs in a fresh child process (a load happens once per process),
// which reads its own memory map before and after, so the library is seen
// mapped only once asked for; the test-build hook names a missing library,
// or one without the entries, and the load fails with the loader's reason.
#include "core/linux/platform-jsc.h"
#include "core/linux/platform-webkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/temp_home.h"

namespace {

bool Mapped(const char *library) {
  return ReadTextFile("/proc/self/maps").find(std::string("/") + library) != std::string::npos;
}

// What a child saw, one field a line, for the parent to check.
struct Outcome {
  bool mapped_before = false;
  bool table_before = false;
  std::string error_before;
  bool loaded = false;
  bool same_from_every_thread = false;
  bool loaded_again = false;
  bool mapped_after = false;
  std::string error;
  std::string works; // what a call through the table answered
};

std::string Serialize(const Outcome &o) {
  return std::to_string(o.mapped_before) + "\n" + std::to_string(o.table_before) + "\n" +
         o.error_before + "\n" + std::to_string(o.loaded) + "\n" +
         std::to_string(o.same_from_every_thread) + "\n" + std::to_string(o.loaded_again) + "\n" +
         std::to_string(o.mapped_after) + "\n" + o.error + "\n" + o.works + "\n";
}

Outcome Parse(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  Outcome o;
  if (lines.size() != 9) {
    o.error = "<no report: " + text + ">";
    return o;
  }
  o.mapped_before = lines[0] == "1";
  o.table_before = lines[1] == "1";
  o.error_before = lines[2];
  o.loaded = lines[3] == "1";
  o.same_from_every_thread = lines[4] == "1";
  o.loaded_again = lines[5] == "1";
  o.mapped_after = lines[6] == "1";
  o.error = lines[7];
  o.works = lines[8];
  return o;
}

// One of the two tables, seen the same way.
struct Layer {
  const char *name;
  const char *variable; // the test-build hook
  const char *library;
  bool (*load)();
  const void *(*get)();
  const char *(*error)();
  std::string (*call)(); // a call through the loaded table
};

std::string CallWebKit() {
  const PlatformWebKit &webkit = *PlatformWebKit_Get();
  return std::to_string(webkit.webkit_get_major_version()) + "." +
         std::to_string(webkit.webkit_get_minor_version()) + "." +
         std::to_string(webkit.webkit_get_micro_version());
}

std::string CallJsc() {
  const PlatformJsc &jsc = *PlatformJsc_Get();
  JSCContext *context = jsc.jsc_context_new();
  JSCValue *value = jsc.jsc_context_evaluate(context, "[6 * 7, 'runs'].join(' ')", -1);
  char *text = jsc.jsc_value_to_string(value);
  std::string answer = text;
  g_free(text);
  g_object_unref(value);
  g_object_unref(context);
  return answer;
}

const Layer kWebKit = {"engine",
                       "KVT_TEST_WEBKIT_LIBRARY",
                       "libwebkit2gtk-4.1.so",
                       PlatformWebKit_Load,
                       [] { return static_cast<const void *>(PlatformWebKit_Get()); },
                       PlatformWebKit_GetError,
                       CallWebKit};
const Layer kJsc = {"script runtime",
                    "KVT_TEST_JSC_LIBRARY",
                    "libjavascriptcoregtk-4.1.so",
                    PlatformJsc_Load,
                    [] { return static_cast<const void *>(PlatformJsc_Get()); },
                    PlatformJsc_GetError,
                    CallJsc};

// Loads the layer in a fresh child, with the hook naming replacement (NULL:
// the system's library), from several threads at once.
Outcome LoadInChild(const Layer &layer, const char *replacement) {
  TempHome home;
  std::string report = home.Join("report.txt");
  ChildResult result = RunInChild([&] {
    if (replacement != nullptr) setenv(layer.variable, replacement, 1);
    else unsetenv(layer.variable);
    Outcome o;
    o.mapped_before = Mapped(layer.library);
    o.table_before = layer.get() != nullptr;
    o.error_before = layer.error();
    std::vector<std::thread> threads;
    std::vector<const void *> tables(8, &o);
    std::vector<char> answers(8, 0);
    for (size_t i = 0; i < tables.size(); i++)
      threads.emplace_back([&, i] {
        answers[i] = layer.load();
        tables[i] = layer.get();
      });
    for (std::thread &thread : threads) thread.join();
    o.loaded = answers[0] != 0;
    o.same_from_every_thread = true;
    for (size_t i = 0; i < tables.size(); i++)
      o.same_from_every_thread = o.same_from_every_thread && answers[i] == answers[0] &&
                                 tables[i] == layer.get();
    o.loaded_again = layer.load();
    o.mapped_after = Mapped(layer.library);
    o.error = layer.error();
    if (o.loaded) o.works = layer.call();
    return WriteTextFile(report, Serialize(o)) ? 0 : 3;
  });
  EXPECT_TRUE(result.exited && result.code == 0) << "signal " << result.signal;
  return Parse(ReadTextFile(report));
}

} // namespace

TEST(PlatformWebEngine, TheSystemsLibrariesLoadAtTheFirstAskOnlyAndOnceForAllThreads) {
  struct Case {
    const Layer &layer;
    std::string works;
  } cases[] = {
      {kWebKit, std::to_string(WEBKIT_MAJOR_VERSION) + "." + std::to_string(WEBKIT_MINOR_VERSION) +
                    "." + std::to_string(WEBKIT_MICRO_VERSION)},
      {kJsc, "42 runs"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.layer.name);
    Outcome o = LoadInChild(c.layer, nullptr);
    // Nothing of the program maps the library before it is asked for.
    EXPECT_FALSE(o.mapped_before);
    EXPECT_FALSE(o.table_before);
    EXPECT_EQ(o.error_before, "");
    EXPECT_TRUE(o.loaded) << o.error;
    EXPECT_TRUE(o.same_from_every_thread);
    EXPECT_TRUE(o.loaded_again);
    EXPECT_TRUE(o.mapped_after);
    EXPECT_EQ(o.error, "");
    // The entries are the library's own: the version the headers were made
    // for, a script's answer.
    EXPECT_EQ(o.works, c.works);
  }
}

TEST(PlatformWebEngine, AMissingOrForeignLibraryFailsWithTheLoadersReasonEveryTime) {
  struct Case {
    const Layer &layer;
    const char *replacement;
    std::string reason;
  } cases[] = {
      {kWebKit, "libkvt-no-such-engine.so.0",
       "libkvt-no-such-engine.so.0: cannot open shared object file"},
      // A library that loads but is not the engine: its first entry is missing.
      {kWebKit, "libz.so.1", "libz.so.1: undefined symbol: webkit_get_major_version"},
      {kJsc, "libkvt-no-such-runtime.so.0",
       "libkvt-no-such-runtime.so.0: cannot open shared object file"},
      {kJsc, "libz.so.1", "libz.so.1: undefined symbol: jsc_context_new"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.layer.name) + " as " + c.replacement);
    Outcome o = LoadInChild(c.layer, c.replacement);
    EXPECT_FALSE(o.loaded);
    EXPECT_TRUE(o.same_from_every_thread);
    EXPECT_FALSE(o.loaded_again);
    EXPECT_FALSE(o.mapped_after);
    EXPECT_NE(o.error.find(c.reason), std::string::npos) << o.error;
    EXPECT_EQ(o.works, "");
  }
}
