// The interop registry with a real main thread and a real plug-in library.
// The test thread runs Thread_Init, the "Global" event queue, the notification
// center and the registry. Built-in libraries are small script classes of this
// file; the plug-in is the shared object built beside this test, loaded by its
// absolute path and checked in and out of the process through /proc/self/maps.
#include "core/interop.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/apigen.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/memstream.h"
#include "core/notification.h"
#include "core/stream.h"
#include "core/thread.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

// ---- Built-in test libraries -----------------------------------------------------------

// The native object behind a test instance. Objects are owned by the test, so
// that a library without a release function leaks nothing.
struct Object {
  int library;
  std::string id;          // the id the library saw (empty when the host made one)
  int processed = 0;
  int released = 0;
  int32_t hash_kind = -1;  // kind of "methodHash" in the last call
  int64_t hash = -1;       // its value
  std::function<void(Object *)> on_process;
};

std::vector<std::unique_ptr<Object>> g_objects;

// What one built-in library does and what happened to it.
struct Library {
  std::set<std::string> classes; // class names it accepts
  std::string supply_id;         // written into an empty id buffer when set
  bool no_release = false;
  bool no_invoke = false;
  int asked = 0;   // create calls of any class
  int created = 0; // accepted ones
  int releases = 0;
  std::vector<std::string> released;
  std::atomic<int> unloads{0};
  std::function<void()> on_unload; // runs inside the unload function
};

Library g_lib[3];

void ResetLibraries() {
  for (Library &lib : g_lib) {
    lib.classes.clear();
    lib.supply_id.clear();
    lib.no_release = lib.no_invoke = false;
    lib.asked = lib.created = lib.releases = 0;
    lib.released.clear();
    lib.unloads = 0;
    lib.on_unload = nullptr;
  }
}

bool TestInvoke(void *user_context, Dictionary *call, Dictionary *answer) {
  Object *object = static_cast<Object *>(user_context);
  object->hash_kind = -1;
  if (Dictionary_GetKind(call, "methodHash", &object->hash_kind))
    Dictionary_GetInt64(call, "methodHash", &object->hash);
  const char *method = nullptr;
  switch (ApiGen_GetMethod(call, "Test", &method)) {
  case ApiGen_MethodHash("add"): {
    double a = 0, b = 0;
    if (!ApiGen_GetDoubleParameter(call, "Test", method, "a", false, &a) ||
        !ApiGen_GetDoubleParameter(call, "Test", method, "b", false, &b))
      return false;
    return Dictionary_SetFloat64(answer, "returnValue", a + b);
  }
  case ApiGen_MethodHash("echo"): {
    const char *text = nullptr;
    if (!ApiGen_GetStringParameter(call, "Test", method, "text", false, &text)) return false;
    return Dictionary_SetString(answer, "returnValue", text);
  }
  case ApiGen_MethodHash("abc"):
    return Dictionary_SetBoolean(answer, "returnValue", true);
  case ApiGen_MethodHash("library"):
    return Dictionary_SetInt64(answer, "returnValue", object->library);
  default:
    return false;
  }
}

template <int N> void TestRelease(void **user_context) {
  Object *object = static_cast<Object *>(*user_context);
  object->released++;
  g_lib[N].releases++;
  g_lib[N].released.push_back(object->id);
  *user_context = nullptr;
}

void TestProcess(void *user_context, void *, void *) {
  Object *object = static_cast<Object *>(user_context);
  object->processed++;
  if (object->on_process) object->on_process(object);
}

template <int N>
bool TestCreate(const char *class_name, char *id_buffer, int32_t id_size, void *, void *,
                InteropInvokeFunc *invoke, InteropReleaseFunc *release,
                InteropProcessFunc *process, void **user_context) {
  Library &lib = g_lib[N];
  lib.asked++;
  if (lib.classes.count(class_name) == 0) return false;
  if (id_buffer[0] == '\0' && !lib.supply_id.empty())
    std::snprintf(id_buffer, static_cast<size_t>(id_size), "%s", lib.supply_id.c_str());
  g_objects.push_back(std::make_unique<Object>());
  Object *object = g_objects.back().get();
  object->library = N;
  object->id = id_buffer;
  *invoke = lib.no_invoke ? nullptr : TestInvoke;
  *release = lib.no_release ? nullptr : TestRelease<N>;
  *process = TestProcess;
  *user_context = object;
  lib.created++;
  return true;
}

template <int N> bool TestUnload(InteropLibrary *, Thread **) {
  g_lib[N].unloads++;
  if (g_lib[N].on_unload) g_lib[N].on_unload();
  return true;
}

template <int N> InteropLibrary *RegisterTestLibrary(std::initializer_list<const char *> classes) {
  for (const char *name : classes) g_lib[N].classes.insert(name);
  std::string path = "/opt/test/lib" + std::to_string(N);
  return Interop_RegisterBuiltin(path.c_str(), nullptr, TestUnload<N>, TestCreate<N>, nullptr,
                                 nullptr);
}

Object *LastObject() { return g_objects.empty() ? nullptr : g_objects.back().get(); }

// ---- Listeners -------------------------------------------------------------------------

struct Batches {
  std::vector<std::string> texts;
  std::function<void(InteropListener *)> on_batch;
};

void CollectBatch(void *user, InteropListener *listener, const char *json_text) {
  Batches *batches = static_cast<Batches *>(user);
  batches->texts.push_back(json_text);
  if (batches->on_batch) batches->on_batch(listener);
}

Dictionary *Message(const char *key, const char *value) {
  Dictionary *dict = Dictionary_Create();
  Dictionary_SetString(dict, key, value);
  return dict;
}

// ---- Process inspection ----------------------------------------------------------------

std::string Resolved(const std::string &path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

// Whether a file is mapped into this process, from the kernel's own list.
bool IsMapped(const std::string &path) {
  return ReadTextFile("/proc/self/maps").find(Resolved(path)) != std::string::npos;
}

// Whether the dynamic loader still holds the object (without loading it).
bool LoaderHolds(const std::string &path) {
  void *module = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (module == nullptr) return false;
  dlclose(module);
  return true;
}

int ThreadCount() {
  int count = 0;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.') count++;
  closedir(dir);
  return count;
}

// Polls a condition (a state change of another thread) with a generous limit.
bool WaitFor(const std::function<bool()> &done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the pump until a removal started on its thread has completed.
bool PumpUntilLibraries(int32_t count) {
  return WaitFor([&] {
    Interop_Process();
    return Interop_GetLibraryCount() == count;
  });
}

bool IsHexId(const std::string &id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A log capture whose file exists from the start, so that a capture in which
// nothing is logged reads its own empty file.
class Capture : public LogCapture {
public:
  explicit Capture(const std::string &path) : LogCapture(path) { Debug_Print("capture"); }
};

class InteropTest : public ::testing::Test {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Thread_Init();
    EventQueue_InitGlobal();
    ASSERT_TRUE(NotificationCenter_Init());
    ASSERT_TRUE(Interop_Init());
    ResetLibraries();
    stream_ = MemStream_Create();
    MemStream_SetAutoGrow(stream_, true);
  }
  void TearDown() override {
    Interop_RemoveInstances(nullptr);
    Interop_Uninit();
    Interop_SetTimeBudget(-1);
    Interop_SetShutdownTimeout(-1);
    NotificationCenter_Uninit();
    EventQueue_Flush(nullptr);
    EventQueue_UninitGlobal();
    Thread_Uninit();
    MemStream_Release(&stream_);
    g_objects.clear();
  }

  // Creates an instance; the id used, or "" when the create failed.
  std::string Create(const char *class_name, const char *id = "", void *owner = nullptr) {
    char buffer[INTEROP_INSTANCE_ID_SIZE + 16];
    std::snprintf(buffer, sizeof(buffer), "%s", id);
    if (!Interop_CreateObject(class_name, buffer, sizeof(buffer), owner, nullptr, nullptr))
      return "";
    return buffer;
  }

  // Invokes and gives the answer text ("" for none); *ok the invoke result.
  std::string Invoke(const std::string &id, const std::string &json, bool *ok = nullptr) {
    bool result = Interop_Invoke(id.c_str(), json.c_str(), stream_);
    if (ok != nullptr) *ok = result;
    std::string text(static_cast<size_t>(MemStream_GetLength(stream_)), '\0');
    int32_t got = 0;
    if (!text.empty())
      MemStream_PeekAt(stream_, 0, text.data(), static_cast<int32_t>(text.size()), &got);
    text.resize(static_cast<size_t>(got));
    return text;
  }

  std::string NextLog() { return home_.Join("log" + std::to_string(++logs_) + ".log"); }

  TempHome home_;
  MemStream *stream_ = nullptr;
  int logs_ = 0;
};

// ---- Script calls ------------------------------------------------------------------------

TEST_F(InteropTest, CallsAreDispatchedAndAnswered) {
  ASSERT_NE(RegisterTestLibrary<0>({"Test.Calc"}), nullptr);
  std::string id = Create("Test.Calc");
  ASSERT_TRUE(IsHexId(id)) << id;
  EXPECT_TRUE(Interop_HasInstance(id.c_str()));
  // Ids compare without regard to case.
  std::string upper = id;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(Interop_HasInstance(upper.c_str()));

  struct Case {
    const char *call;
    bool ok;
    const char *answer;
  };
  const Case cases[] = {
      {R"({"method": "add", "a": 2, "b": 3.5})", true, R"({"returnValue":5.5})"},
      {R"({"method": "echo", "text": "h\u00e9 \"q\""})", true,
       R"({"returnValue":"h\u00E9 \"q\""})"},
      // The invoker's own failures: no answer is written.
      {R"({"method": "add", "a": 2})", false, ""},
      {R"({"method": "nothing"})", false, ""},
  };
  for (const Case &c : cases) {
    bool ok = false;
    EXPECT_EQ(Invoke(id, c.call, &ok), c.answer) << c.call;
    EXPECT_EQ(ok, c.ok) << c.call;
  }
  EXPECT_TRUE(Interop_HasInstance(id.c_str()));

  // Released by id: no longer live at once, gone with the next pump pass.
  EXPECT_TRUE(Interop_ReleaseInstance(id.c_str()));
  EXPECT_FALSE(Interop_HasInstance(id.c_str()));
  EXPECT_EQ(Interop_FindInstance(id.c_str(), false), nullptr);
  EXPECT_EQ(g_lib[0].releases, 0);
  EXPECT_TRUE(Interop_Process());
  EXPECT_EQ(g_lib[0].releases, 1);
  EXPECT_EQ(Interop_GetInstanceCount(), 0);
}

TEST_F(InteropTest, BadCallsFailWithTheirLogLines) {
  RegisterTestLibrary<0>({"Test.Calc"});
  g_lib[1].no_invoke = true;
  RegisterTestLibrary<1>({"Test.Mute"});
  std::string id = Create("Test.Calc");
  std::string mute = Create("Test.Mute");
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(mute.empty());
  struct Case {
    std::string id;
    std::string call;
    std::string line;
  };
  const std::vector<Case> cases = {
      {id, "{\"method\": ", "DEBUG - Invoker unable to parse method string as json ({\"method\": )"},
      {id, "", "DEBUG - Invoker unable to parse method string as json ()"},
      {id, R"({"a": 1})", "DEBUG - Unable to dispatch invoke. (missing method)"},
      {id, R"({"method": 7})", "DEBUG - Unable to dispatch invoke. (missing method)"},
      {id, R"([1, 2])", "DEBUG - Unable to dispatch invoke. (missing method)"},
      {id, R"("add")", "DEBUG - Unable to dispatch invoke. (missing method)"},
      {"nobody", R"({"method": "add"})", "DEBUG - Unable to dispatch invoke. (nobody not found) (add)"},
      {mute, R"({"method": "add"})", "DEBUG - " + mute + " does not contain invoke callback. (add)"},
  };
  for (const Case &c : cases) {
    Capture log(NextLog());
    bool ok = true;
    EXPECT_EQ(Invoke(c.id, c.call, &ok), "") << c.call;
    EXPECT_FALSE(ok) << c.call;
    EXPECT_EQ(log.Count(c.line), 1) << c.line;
  }
  // A failed dispatch drops the reference it took: one release ends the instance.
  EXPECT_TRUE(Interop_ReleaseInstance(mute.c_str()));
  EXPECT_FALSE(Interop_HasInstance(mute.c_str()));
}

TEST_F(InteropTest, MethodHashIsTheCrcOfTheNameBytes) {
  RegisterTestLibrary<0>({"Test.Calc"});
  std::string id = Create("Test.Calc");
  Object *object = LastObject();
  ASSERT_NE(object, nullptr);
  // zlib's CRC-32 as the oracle, over exactly the three bytes.
  const uint32_t expected = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef *>("abc"), 3));
  ASSERT_EQ(expected, 0x352441c2u);
  // A page cannot choose the hash: its own "methodHash" is replaced.
  for (const char *call : {R"({"method": "abc"})", R"({"method": "abc", "methodHash": 12})"}) {
    bool ok = false;
    EXPECT_EQ(Invoke(id, call, &ok), R"({"returnValue":true})") << call;
    EXPECT_TRUE(ok);
    EXPECT_EQ(object->hash_kind, DICTIONARY_KIND_INT64) << call;
    EXPECT_EQ(object->hash, static_cast<int64_t>(expected)) << call;
  }
  // A name that is only a prefix of a known one is another method.
  bool ok = true;
  Invoke(id, R"({"method": "ab"})", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(object->hash, static_cast<int64_t>(crc32(0L, reinterpret_cast<const Bytef *>("ab"), 2)));
}

// ---- Creating and releasing ------------------------------------------------------------------

TEST_F(InteropTest, EmptyAndUndefinedIdsAreSuppliedOrGenerated) {
  RegisterTestLibrary<0>({"Test.Plain"});
  g_lib[1].supply_id = "lib-made";
  RegisterTestLibrary<1>({"Test.Named"});
  struct Case {
    const char *class_name;
    const char *requested;
    bool generated; // else "lib-made"
  };
  const Case cases[] = {
      {"Test.Plain", "", true},          {"Test.Plain", "undefined", true},
      {"Test.Plain", "UnDeFiNeD", true}, {"Test.Named", "undefined", false},
  };
  std::set<std::string> seen;
  for (const Case &c : cases) {
    std::string id = Create(c.class_name, c.requested);
    if (c.generated) {
      EXPECT_TRUE(IsHexId(id)) << c.requested << " -> " << id;
    } else {
      EXPECT_EQ(id, "lib-made");
    }
    EXPECT_TRUE(seen.insert(id).second) << id;
    EXPECT_TRUE(Interop_HasInstance(id.c_str()));
    // The library saw an empty buffer, never the text "undefined".
    EXPECT_EQ(LastObject()->id, c.generated ? "" : "lib-made");
  }
  // An id of the page's choosing is used as given.
  EXPECT_EQ(Create("Test.Plain", "page-7"), "page-7");
  EXPECT_EQ(LastObject()->id, "page-7");
}

TEST_F(InteropTest, CreatingALiveIdNeitherCallsALibraryNorAddsAReference) {
  RegisterTestLibrary<0>({"Test.Plain"});
  EXPECT_EQ(Create("Test.Plain", "shared"), "shared");
  EXPECT_EQ(g_lib[0].asked, 1);
  // Also a class the library does not know: the live id answers first.
  EXPECT_EQ(Create("Test.Plain", "SHARED"), "SHARED");
  EXPECT_EQ(Create("Test.Unknown", "shared"), "shared");
  EXPECT_EQ(g_lib[0].asked, 1);
  EXPECT_EQ(Interop_GetInstanceCount(), 1);

  Capture log(NextLog());
  // One release ends it; a second finds nothing live.
  EXPECT_TRUE(Interop_ReleaseInstance("shared"));
  EXPECT_FALSE(Interop_HasInstance("shared"));
  EXPECT_FALSE(Interop_ReleaseInstance("shared"));
  EXPECT_FALSE(Interop_ReleaseInstance("never-made"));
  EXPECT_EQ(log.Count("DEBUG - Unable to release instance. (shared not found)"), 1);
  EXPECT_EQ(log.Count("DEBUG - Unable to release instance. (never-made not found)"), 1);
  EXPECT_EQ(g_lib[0].releases, 0);
  Interop_Process();
  EXPECT_EQ(g_lib[0].released, std::vector<std::string>{"shared"});
  EXPECT_EQ(Interop_GetInstanceCount(), 0);
  // The id is free again: the library is asked for a new object.
  EXPECT_EQ(Create("Test.Plain", "shared"), "shared");
  EXPECT_EQ(g_lib[0].asked, 2);
}

TEST_F(InteropTest, FirstRegisteredLibraryWins) {
  RegisterTestLibrary<0>({"Test.Other"});
  RegisterTestLibrary<1>({"Test.Dup"});
  RegisterTestLibrary<2>({"Test.Dup"});
  std::string id = Create("Test.Dup");
  ASSERT_FALSE(id.empty());
  // Asked in order: the first declined, the second accepted, the third was never asked.
  EXPECT_EQ(g_lib[0].asked, 1);
  EXPECT_EQ(g_lib[1].created, 1);
  EXPECT_EQ(g_lib[2].asked, 0);
  EXPECT_EQ(Invoke(id, R"({"method": "library"})"), R"({"returnValue":1})");

  Capture log(NextLog());
  EXPECT_EQ(Create("Test.Nobody", "wanted"), "");
  EXPECT_EQ(log.Count("Unhandled create instance (Test.Nobody:wanted)"), 1);
  EXPECT_FALSE(Interop_HasInstance("wanted"));
}

TEST_F(InteropTest, OwnersAreRecordedOnlyForReleasableNamedInstances) {
  RegisterTestLibrary<0>({"Test.Plain"});
  g_lib[1].no_release = true;
  RegisterTestLibrary<1>({"Test.Kept"});
  int window = 0, other = 0;
  std::string named = Create("Test.Plain", "w-1", &window);
  std::string generated = Create("Test.Plain", "", &window);
  std::string kept = Create("Test.Kept", "w-2", &window);
  std::string foreign = Create("Test.Plain", "o-1", &other);
  EXPECT_EQ(Interop_CountContextInstances(&window), 1);
  EXPECT_EQ(Interop_CountContextInstances(&other), 1);
  // Records without an owner: the generated id and the one without a release.
  EXPECT_EQ(Interop_CountContextInstances(nullptr), 2);

  Capture log(NextLog());
  EXPECT_TRUE(Interop_RemoveInstances(&window));
  EXPECT_EQ(g_lib[0].released, std::vector<std::string>{"w-1"});
  EXPECT_EQ(log.Count("DEBUG - w-1 forcibly removed"), 1);
  EXPECT_FALSE(Interop_HasInstance("w-1"));
  EXPECT_TRUE(Interop_HasInstance(generated.c_str()));
  EXPECT_TRUE(Interop_HasInstance(kept.c_str()));
  EXPECT_TRUE(Interop_HasInstance(foreign.c_str()));
  EXPECT_EQ(Interop_GetInstanceCount(), 3);
  // Everything at once; only owned records are logged.
  EXPECT_TRUE(Interop_RemoveInstances(nullptr));
  EXPECT_EQ(Interop_GetInstanceCount(), 0);
  EXPECT_EQ(log.Count("forcibly removed"), 2);
}

TEST_F(InteropTest, AddingAnExistingIdKeepsTheStoredValues) {
  InteropLibrary *first = RegisterTestLibrary<0>({"Test.Plain"});
  InteropLibrary *second = RegisterTestLibrary<1>({"Test.Plain"});
  ASSERT_EQ(Create("Test.Plain", "dup"), "dup");
  Object *stored = LastObject();
  g_objects.push_back(std::make_unique<Object>());
  Object &fresh = *g_objects.back();
  fresh.library = 1;
  fresh.id = "dup";
  int owner = 0;

  Capture log(NextLog());
  EXPECT_FALSE(Interop_AddInstance("dup", second, &fresh, &owner, nullptr, TestRelease<1>, nullptr));
  const char *lines[] = {
      "Library member doesn't match last instance (dup)",
      "User context pointer doesn't match last instance (dup)",
      "Request context pointer doesn't match last instance (dup)",
      "Invoke pointer doesn't match last instance (dup)",
      "Release pointer doesn't match last instance (dup)",
      "Process pointer doesn't match last instance (dup)",
  };
  for (const char *line : lines) EXPECT_EQ(log.Count(line), 1) << line;
  // The second object had no owner but the call: it is released, the stored one is not.
  EXPECT_EQ(fresh.released, 1);
  EXPECT_EQ(stored->released, 0);
  EXPECT_EQ(Invoke("dup", R"({"method": "library"})"), R"({"returnValue":0})");

  // The same values again: nothing to log, nothing released.
  Capture quiet(NextLog());
  EXPECT_FALSE(
      Interop_AddInstance("dup", first, stored, nullptr, TestInvoke, TestRelease<0>, TestProcess));
  EXPECT_EQ(quiet.Count("match last instance"), 0);
  EXPECT_EQ(stored->released, 0);

  // A released record still waiting for the pump is replaced, its object released.
  ASSERT_TRUE(Interop_ReleaseInstance("dup"));
  EXPECT_TRUE(Interop_AddInstance("dup", second, &fresh, nullptr, TestInvoke, TestRelease<1>,
                                  nullptr));
  EXPECT_EQ(stored->released, 1);
  EXPECT_TRUE(Interop_HasInstance("dup"));
  EXPECT_EQ(Invoke("dup", R"({"method": "library"})"), R"({"returnValue":1})");
  Interop_Process();
  EXPECT_TRUE(Interop_HasInstance("dup"));
  EXPECT_EQ(fresh.released, 1);
}

// ---- The pump --------------------------------------------------------------------------------

TEST_F(InteropTest, PumpProcessesEveryInstanceAndResumesWhereItStopped) {
  RegisterTestLibrary<0>({"Test.Plain"});
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; i++)
    ASSERT_EQ(Create("Test.Plain", ("p" + std::to_string(i)).c_str()), "p" + std::to_string(i));
  Interop_Process();
  for (auto &object : g_objects) EXPECT_EQ(object->processed, 1);

  // With no time to spend, a pass visits one instance and the next goes on
  // from there: kCount passes visit each exactly once more.
  Interop_SetTimeBudget(0);
  for (int i = 0; i < kCount; i++) Interop_Process();
  for (auto &object : g_objects) EXPECT_EQ(object->processed, 2) << object->id;
  Interop_SetTimeBudget(-1);

  // Process functions that change the map under the pump: one releases itself
  // and another instance, one creates enough instances to make the map grow.
  for (auto &object : g_objects) {
    if (object->id == "p0")
      object->on_process = [](Object *) {
        Interop_ReleaseInstance("p0");
        Interop_ReleaseInstance("p1");
      };
    if (object->id == "p2")
      object->on_process = [this](Object *self) {
        if (self->processed != 3) return;
        for (int i = 0; i < 200; i++) Create("Test.Plain", ("late" + std::to_string(i)).c_str());
      };
  }
  Interop_Process();
  Interop_Process();
  EXPECT_EQ(Interop_GetInstanceCount(), kCount - 2 + 200);
  std::multiset<std::string> released(g_lib[0].released.begin(), g_lib[0].released.end());
  EXPECT_EQ(released, (std::multiset<std::string>{"p0", "p1"}));
  // A settled map: one pass visits every live instance exactly once.
  std::vector<int> before;
  for (auto &object : g_objects) before.push_back(object->processed);
  Interop_Process();
  for (size_t i = 0; i < g_objects.size(); i++) {
    bool live = g_objects[i]->released == 0;
    EXPECT_EQ(g_objects[i]->processed - before[i], live ? 1 : 0) << g_objects[i]->id;
  }
}

TEST_F(InteropTest, RemovalLogsAndNegativeCounts) {
  RegisterTestLibrary<0>({"Test.Plain"});
  Interop_SetVerbose(true);
  Capture log(NextLog());
  ASSERT_EQ(Create("Test.Plain", "v1"), "v1");
  EXPECT_EQ(log.Count("DEBUG - Interop create instance (v1:Test.Plain)"), 1);
  // A record released more often than referenced is an error, and removed.
  InteropInstance *record = Interop_FindInstance("v1", true);
  ASSERT_NE(record, nullptr);
  Interop_ReleaseInstanceRecord(&record);
  EXPECT_EQ(record, nullptr);
  record = Interop_FindInstance("v1", false);
  ASSERT_TRUE(Interop_ReleaseInstance("v1"));
  Interop_ReleaseInstanceRecord(&record);
  Interop_Process();
  EXPECT_EQ(log.Count("ERROR - Invalid reference count -1 on v1"), 1);
  EXPECT_EQ(log.Count("DEBUG - Interop remove instance (v1) after "), 1);
  EXPECT_EQ(g_lib[0].releases, 1);
  Interop_SetVerbose(false);
}

// ---- Listeners and callbacks ----------------------------------------------------------------

TEST_F(InteropTest, ListenersReceiveOneArrayPerFlush) {
  Batches first, second;
  InteropListener *a = Interop_AddListener(&first, CollectBatch);
  InteropListener *b = nullptr;
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(Interop_CreateListener(&b, &second, CollectBatch));
  // The same user and function once only.
  EXPECT_EQ(Interop_AddListener(&first, CollectBatch), nullptr);
  EXPECT_EQ(Interop_GetListenerCount(), 2);
  EXPECT_TRUE(IsHexId(Interop_GetListenerId(a)));
  EXPECT_STRNE(Interop_GetListenerId(a), Interop_GetListenerId(b));

  // Nothing queued: nothing sent.
  Interop_Process();
  EXPECT_TRUE(first.texts.empty());

  for (const char *value : {"one", "two", "three"}) {
    Dictionary *message = Message("n", value);
    ASSERT_TRUE(Interop_QueueListenerMessage(message));
    Dictionary_Release(&message); // the queue holds its own reference
  }
  // Queuing schedules the pump on the "Global" queue.
  EventQueue_Flush(nullptr);
  const std::string all = R"([{"n":"one"},{"n":"two"},{"n":"three"}])";
  EXPECT_EQ(first.texts, std::vector<std::string>{all});
  EXPECT_EQ(second.texts, std::vector<std::string>{all});

  // A listener that removes itself while being called gets this batch only.
  first.texts.clear();
  second.texts.clear();
  second.on_batch = [](InteropListener *self) { Interop_RemoveListener(&self); };
  Dictionary *message = Message("n", "four");
  Interop_QueueListenerMessage(message);
  Dictionary_Release(&message);
  Interop_Process();
  message = Message("n", "five");
  Interop_QueueListenerMessage(message);
  Dictionary_Release(&message);
  Interop_Process();
  EXPECT_EQ(first.texts, (std::vector<std::string>{R"([{"n":"four"}])", R"([{"n":"five"}])"}));
  EXPECT_EQ(second.texts, std::vector<std::string>{R"([{"n":"four"}])"});
  EXPECT_EQ(Interop_GetListenerCount(), 1);
  EXPECT_TRUE(Interop_RemoveListener(&a));
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(Interop_GetListenerCount(), 0);
}

TEST_F(InteropTest, FlushOutOfTimeSendsTheRestLaterInOrder) {
  Batches batches;
  ASSERT_NE(Interop_AddListener(&batches, CollectBatch), nullptr);
  for (const char *value : {"a", "b", "c"}) {
    Dictionary *message = Message("n", value);
    Interop_QueueListenerMessage(message);
    Dictionary_Release(&message);
  }
  // No time to spend: each flush sends what it wrote before the budget ran out
  // (one message) and schedules the next pass for the rest.
  Interop_SetTimeBudget(0);
  for (int i = 0; i < 3; i++) Interop_FlushListeners();
  EXPECT_EQ(batches.texts,
            (std::vector<std::string>{R"([{"n":"a"}])", R"([{"n":"b"}])", R"([{"n":"c"}])"}));
  Interop_FlushListeners();
  EXPECT_EQ(batches.texts.size(), 3u);
  // The rest was scheduled, not dropped: messages queued later join the next
  // batch behind nothing older.
  Interop_SetTimeBudget(-1);
  Dictionary *message = Message("n", "d");
  Interop_QueueListenerMessage(message);
  Dictionary_Release(&message);
  EventQueue_Flush(nullptr);
  EXPECT_EQ(batches.texts.back(), R"([{"n":"d"}])");
}

TEST_F(InteropTest, CallbacksAreFoundByIdUntilReleased) {
  struct Sink {
    std::vector<std::string> got;
  } sink;
  auto record = [](void *user, Dictionary *dict) {
    const char *text = nullptr;
    Dictionary_GetString(dict, "v", &text);
    static_cast<Sink *>(user)->got.push_back(text != nullptr ? text : "?");
    return true;
  };
  InteropCallback *named = nullptr, *generated = nullptr, *found = nullptr;
  ASSERT_TRUE(Interop_CreateCallback("Cb-One", &sink, record, &named));
  ASSERT_TRUE(Interop_CreateCallback(nullptr, &sink, record, &generated));
  EXPECT_STREQ(Interop_GetCallbackId(named), "Cb-One");
  EXPECT_EQ(std::strlen(Interop_GetCallbackId(generated)), 32u);
  ASSERT_TRUE(Interop_FindCallback("cb-one", &found));
  EXPECT_EQ(found, named);
  void *user = nullptr;
  ASSERT_TRUE(Interop_GetCallbackUser(found, &user));
  EXPECT_EQ(user, &sink);
  Dictionary *message = Message("v", "hello");
  EXPECT_TRUE(Interop_CallCallback(found, message));
  Dictionary_Release(&message);
  EXPECT_EQ(sink.got, std::vector<std::string>{"hello"});

  // Ids of at most 35 bytes; a longer one could never be found again.
  InteropCallback *too_long = nullptr;
  EXPECT_TRUE(Interop_CreateCallback(std::string(35, 'x').c_str(), &sink, record, &too_long));
  InteropCallback *refused = nullptr;
  EXPECT_FALSE(Interop_CreateCallback(std::string(36, 'x').c_str(), &sink, record, &refused));
  EXPECT_EQ(refused, nullptr);

  EXPECT_EQ(Interop_ReleaseCallback(&named), 0);
  EXPECT_EQ(named, nullptr);
  EXPECT_FALSE(Interop_FindCallback("Cb-One", &found));
  Interop_Process(); // frees the released record
  EXPECT_EQ(Interop_ReleaseCallback(&too_long), 0);

  // Records still counted at shut-down are named in the log.
  Capture log(NextLog());
  std::string id = Interop_GetCallbackId(generated);
  Interop_Uninit();
  EXPECT_EQ(log.Count("DEBUG - Interop - Callback not removed - Id " + id), 1);
  EXPECT_EQ(log.Count("Callback not removed"), 1);
  Interop_Init();
}

// ---- Notifications for page scripts --------------------------------------------------------

bool CountRetain(void *user, const char *, const char *, const char *, Dictionary *info) {
  bool add_ref = false;
  if (info != nullptr && Dictionary_GetBoolean(info, "addRef", &add_ref))
    static_cast<std::vector<bool> *>(user)->push_back(add_ref);
  return true;
}

TEST_F(InteropTest, InteropObserversQueueNotificationsForTheListeners) {
  Batches batches;
  ASSERT_NE(Interop_AddListener(&batches, CollectBatch), nullptr);
  ASSERT_TRUE(NotificationCenter_AddGlobalInteropObserver("Task", "Start", "cb-all"));
  ASSERT_TRUE(NotificationCenter_AddInteropObserver("Task", "Start", "t2", "cb-t2"));

  Dictionary *info = Dictionary_Create();
  Dictionary_SetInt64(info, "progress", 5);
  ASSERT_TRUE(NotificationCenter_Fire("Task", "Start", "t1", info));
  Dictionary_Release(&info);
  ASSERT_TRUE(NotificationCenter_Fire("Task", "Start", "t2", nullptr));
  ASSERT_TRUE(NotificationCenter_Fire("Task", "Stop", "t2", nullptr)); // nobody's
  // Queued until the pump: then one array with all three payloads.
  EXPECT_TRUE(batches.texts.empty());
  Interop_Process();
  ASSERT_EQ(batches.texts.size(), 1u);
  EXPECT_EQ(batches.texts[0],
            R"([{"type":"Task","notification":"Start","sender":"t1","callbackId":"cb-all",)"
            R"("info":{"progress":5}},)"
            R"({"type":"Task","notification":"Start","sender":"t2","callbackId":"cb-all","info":{}},)"
            R"({"type":"Task","notification":"Start","sender":"t2","callbackId":"cb-t2","info":{}}])");

  // Removing: the observer goes, its callback record with it; an unknown id is refused.
  EXPECT_TRUE(NotificationCenter_RemoveInteropObserver("Task", "Start", "t2", "cb-t2"));
  EXPECT_FALSE(NotificationCenter_RemoveInteropObserver("Task", "Start", "t2", "cb-t2"));
  EXPECT_FALSE(NotificationCenter_RemoveGlobalInteropObserver("Task", "Start", "cb-none"));
  NotificationCenter_Process(); // purges the removed observer
  batches.texts.clear();
  NotificationCenter_Fire("Task", "Start", "t2", nullptr);
  Interop_Process();
  ASSERT_EQ(batches.texts.size(), 1u);
  EXPECT_EQ(batches.texts[0].find("cb-t2"), std::string::npos) << batches.texts[0];
  InteropCallback *gone = nullptr;
  EXPECT_FALSE(Interop_FindCallback("cb-t2", &gone));
  EXPECT_TRUE(NotificationCenter_RemoveGlobalInteropObserver("Task", "Start", "cb-all"));
}

TEST_F(InteropTest, RetainedSendersAreMarkedAndRetainedPerListener) {
  Batches one, two;
  ASSERT_NE(Interop_AddListener(&one, CollectBatch), nullptr);
  ASSERT_NE(Interop_AddListener(&two, CollectBatch), nullptr);
  // An every-event observer: the center's own retain messages still stay out.
  ASSERT_TRUE(NotificationCenter_AddInteropObserver(nullptr, nullptr, nullptr, "cb-every"));
  std::vector<bool> retain_messages;
  ASSERT_TRUE(NotificationCenter_AddRetainObserver("task-1", &retain_messages, CountRetain));

  NotificationCenter_Fire("Task", "Progress", "task-1", nullptr);
  int32_t count = 0;
  ASSERT_TRUE(NotificationCenter_GetRetainCount("task-1", &count));
  EXPECT_EQ(count, 2); // one per listener
  // Deliver the retain message and the batch.
  for (int i = 0; i < 3; i++) EventQueue_Flush(nullptr);
  EXPECT_EQ(retain_messages, std::vector<bool>{true});
  ASSERT_EQ(one.texts.size(), 1u);
  EXPECT_EQ(one.texts[0],
            R"([{"type":"Task","notification":"Progress","sender":"task-1",)"
            R"("callbackId":"cb-every","retained":true,"info":{}}])");
  EXPECT_EQ(two.texts, one.texts);

  // Each page balances its retain; the last release fires {"addRef": false}.
  EXPECT_TRUE(NotificationCenter_ReleaseInstance("task-1"));
  EXPECT_TRUE(NotificationCenter_ReleaseInstance("task-1"));
  for (int i = 0; i < 3; i++) EventQueue_Flush(nullptr);
  EXPECT_EQ(retain_messages, (std::vector<bool>{true, false}));
  // The retain messages never reached the page.
  for (const std::string &text : one.texts)
    EXPECT_EQ(text.find("NotificationCenter"), std::string::npos) << text;
  NotificationCenter_RemoveRetainObserver("task-1", &retain_messages, CountRetain);
  NotificationCenter_RemoveInteropObserver(nullptr, nullptr, nullptr, "cb-every");
}

TEST_F(InteropTest, APageThatIsGoneHasItsObserversAndRetainsReleased) {
  // Two pages, each hearing batches through its own listener and observing
  // with its own callback; "task-1" keeps a retain count.
  Batches one, two;
  ASSERT_NE(Interop_AddListener(&one, CollectBatch), nullptr);
  ASSERT_NE(Interop_AddListener(&two, CollectBatch), nullptr);
  ASSERT_TRUE(NotificationCenter_AddPageInteropObserver(&one, "Task", "Progress", nullptr, "cb-one"));
  ASSERT_TRUE(NotificationCenter_AddPageInteropObserver(&two, "Task", "Progress", "task-1", "cb-two"));
  std::vector<bool> retain_messages;
  ASSERT_TRUE(NotificationCenter_AddRetainObserver("task-1", &retain_messages, CountRetain));
  auto count = [] {
    int32_t value = -1;
    NotificationCenter_GetRetainCount("task-1", &value);
    return value;
  };
  auto pump = [] {
    for (int i = 0; i < 3; i++) EventQueue_Flush(nullptr);
  };

  // Two observers: each page gets both payloads, each one retained for it.
  NotificationCenter_Fire("Task", "Progress", "task-1", nullptr);
  EXPECT_EQ(count(), 4);
  // The second page takes one more of its own.
  EXPECT_TRUE(NotificationCenter_RetainPageInstance(&two, "task-1"));
  EXPECT_EQ(count(), 5);
  pump();
  ASSERT_EQ(two.texts.size(), 1u);

  // A page lets go only of what it holds.
  EXPECT_TRUE(NotificationCenter_ReleasePageInstance(&one, "task-1"));
  EXPECT_TRUE(NotificationCenter_ReleasePageInstance(&one, "task-1"));
  EXPECT_FALSE(NotificationCenter_ReleasePageInstance(&one, "task-1"));
  EXPECT_FALSE(NotificationCenter_ReleasePageInstance(&one, "task-unknown"));
  EXPECT_EQ(count(), 3);

  // The second page dies holding three: they go, its observer with them, and
  // its listener hears nothing more.
  Interop_DetachListeners(&two);
  EXPECT_TRUE(NotificationCenter_ReleasePage(&two));
  EXPECT_EQ(count(), 0);
  InteropCallback *found = nullptr;
  EXPECT_FALSE(Interop_FindCallback("cb-two", &found));
  EXPECT_TRUE(Interop_FindCallback("cb-one", &found));
  EXPECT_FALSE(NotificationCenter_ReleasePageInstance(&two, "task-1"));
  pump();
  EXPECT_EQ(retain_messages, (std::vector<bool>{true, false}));

  // What follows reaches the living page alone and is retained for it alone.
  one.texts.clear();
  NotificationCenter_Fire("Task", "Progress", "task-1", nullptr);
  EXPECT_EQ(count(), 1);
  pump();
  ASSERT_EQ(one.texts.size(), 1u);
  EXPECT_EQ(one.texts[0],
            R"([{"type":"Task","notification":"Progress","sender":"task-1",)"
            R"("callbackId":"cb-one","retained":true,"info":{}}])");
  EXPECT_EQ(two.texts.size(), 1u);

  // The first page goes too, with nothing released twice; a second release
  // of a page finds nothing.
  EXPECT_TRUE(NotificationCenter_ReleasePage(&one));
  EXPECT_TRUE(NotificationCenter_ReleasePage(&one));
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(Interop_FindCallback("cb-one", &found));
  NotificationCenter_RemoveRetainObserver("task-1", &retain_messages, CountRetain);
}

// ---- Plug-in libraries -----------------------------------------------------------------------

const std::string kPlugin = KVT_SAMPLE_PLUGIN;

TEST_F(InteropTest, PluginIsLoadedCalledAndUnloaded) {
  ASSERT_FALSE(IsMapped(kPlugin));
  std::string marker = home_.Join("unloaded.txt");
  Dictionary *options = Dictionary_Create();
  Dictionary *sample = nullptr;
  Dictionary_SetDictionary(options, "sample", nullptr, &sample);
  Dictionary_SetString(sample, "unloadMarker", marker.c_str());
  Dictionary_SetInt64(sample, "level", 3);
  Dictionary_SetString(options, "top", "x");
  ASSERT_TRUE(Interop_SetOptions(options));
  Dictionary_Release(&options);

  InteropLibrary *library = Interop_LoadLibrary(kPlugin.c_str());
  ASSERT_NE(library, nullptr);
  EXPECT_TRUE(IsMapped(kPlugin));
  EXPECT_TRUE(LoaderHolds(kPlugin));
  EXPECT_EQ(Interop_GetLibraryCount(), 1);

  std::string id = Create("Sample.Echo");
  ASSERT_TRUE(IsHexId(id)) << id;
  EXPECT_EQ(Create("Sample.Named"), "sample-1");
  EXPECT_EQ(Invoke(id, R"({"method": "add", "a": 20, "b": 22})"), R"({"returnValue":42})");
  // The option leaves arrived with their dotted paths.
  EXPECT_EQ(Invoke(id, R"({"method": "getOption", "key": "sample.level"})"),
            R"({"returnValue":"3"})");
  EXPECT_EQ(Invoke(id, R"({"method": "getOption", "key": "top"})"), R"({"returnValue":"x"})");
  EXPECT_EQ(Invoke(id, R"({"method": "getOption", "key": "missing"})"),
            R"({"returnValue":null})");
  // The twenty host functions arrived by name, in table order.
  std::string names;
  for (int32_t i = 0; i < INTEROP_HOST_FUNCTION_COUNT; i++)
    names += std::string(i > 0 ? "," : "") + Interop_GetHostFunctions()[i].name;
  EXPECT_EQ(Invoke(id, R"({"method": "hostNames"})"), "{\"returnValue\":\"" + names + "\"}");
  // Host functions called from the plug-in's side.
  std::string fresh = Invoke(id, R"({"method": "newId"})");
  EXPECT_TRUE(IsHexId(fresh.substr(16, 32))) << fresh;
  EXPECT_EQ(Invoke(id, R"({"method": "describe"})"),
            R"({"returnValue":{"id":"","calls":7,"processed":0,"loadCalls":1,"live":2,)"
            R"("authenticate":true}})");
  Interop_Process();
  EXPECT_NE(Invoke(id, R"({"method": "describe"})").find(R"("processed":1)"), std::string::npos);

  // A notification fired by the plug-in reaches the page's listener.
  Batches batches;
  Interop_AddListener(&batches, CollectBatch);
  ASSERT_TRUE(NotificationCenter_AddGlobalInteropObserver("Sample", "Fired", "cb-sample"));
  EXPECT_EQ(Invoke("sample-1", R"({"method": "fire", "value": 9})"), R"({"returnValue":true})");
  Interop_Process();
  ASSERT_EQ(batches.texts.size(), 1u);
  EXPECT_EQ(batches.texts[0], R"([{"type":"Sample","notification":"Fired","sender":"sample-1",)"
                              R"("callbackId":"cb-sample","info":{"value":9}}])");
  NotificationCenter_RemoveGlobalInteropObserver("Sample", "Fired", "cb-sample");

  // Loaded again and found by module: the same record, a reference each.
  EXPECT_EQ(Interop_LoadLibrary(kPlugin.c_str()), library);
  void *module = dlopen(kPlugin.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  InteropLibrary *by_module = nullptr;
  EXPECT_TRUE(Interop_FindLibraryByModule(module, &by_module));
  dlclose(module);
  EXPECT_EQ(by_module, library);
  EXPECT_EQ(Interop_GetLibraryCount(), 1);
  EXPECT_NE(Invoke(id, R"({"method": "describe"})").find(R"("loadCalls":1)"), std::string::npos);

  // Removal waits for the instances, then needs one request per reference.
  EXPECT_EQ(Interop_CountLibraryInstances(library), 2);
  EXPECT_TRUE(Interop_RemoveLibrary(kPlugin.c_str()));
  Interop_Process();
  EXPECT_TRUE(IsMapped(kPlugin));
  EXPECT_TRUE(Interop_ReleaseInstance(id.c_str()));
  EXPECT_TRUE(Interop_ReleaseInstance("sample-1"));
  Interop_Process(); // instances go, then the pending request is taken
  EXPECT_EQ(Interop_CountLibraryInstances(library), 0);
  EXPECT_TRUE(Interop_RequestLibraryRemoval(library));
  Interop_Process();
  EXPECT_EQ(Interop_GetLibraryCount(), 1);
  EXPECT_TRUE(IsMapped(kPlugin));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(Interop_RemoveLibrary(kPlugin.c_str()));
  ASSERT_TRUE(PumpUntilLibraries(0));
  // Its unload ran with nothing of it alive, and the module left the process.
  EXPECT_EQ(ReadTextFile(marker), "unloaded live=0\n");
  EXPECT_FALSE(IsMapped(kPlugin));
  EXPECT_FALSE(LoaderHolds(kPlugin));
  Capture log(NextLog());
  Interop_SetVerbose(true);
  EXPECT_FALSE(Interop_RemoveLibrary(kPlugin.c_str()));
  EXPECT_EQ(log.Count("DEBUG - Unable to find library for removal (" + kPlugin + ")"), 1);
  Interop_SetVerbose(false);
}

TEST_F(InteropTest, ShutDownUnloadsPlugins) {
  std::string marker = home_.Join("shutdown.txt");
  Dictionary *options = Dictionary_Create();
  Dictionary *sample = nullptr;
  Dictionary_SetDictionary(options, "sample", nullptr, &sample);
  Dictionary_SetString(sample, "unloadMarker", marker.c_str());
  Interop_SetOptions(options);
  Dictionary_Release(&options);
  ASSERT_NE(Interop_LoadLibrary(kPlugin.c_str()), nullptr);
  ASSERT_FALSE(Create("Sample.Echo").empty());
  // The host removes the instances, then the registry unloads every library.
  Interop_RemoveInstances(nullptr);
  Interop_Uninit();
  EXPECT_EQ(ReadTextFile(marker), "unloaded live=0\n");
  EXPECT_FALSE(IsMapped(kPlugin));
  Interop_Init();
}

TEST_F(InteropTest, LibrariesThatCannotBeUsedAreRefused) {
  const std::string bare = KVT_BARE_PLUGIN;
  struct Case {
    std::string path;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {home_.Join("missing.so"), {"ERROR - Failed to load interop (" + home_.Join("missing.so") + ")"}},
      // Never through the loader's search path.
      {"libkvt_sample_plugin.so", {"ERROR - Failed to load interop (libkvt_sample_plugin.so)"}},
      {bare,
       {"ERROR - Failed to load interop: Interop_CreateInstance not found.",
        "ERROR - Failed to load interop (" + bare + ")"}},
  };
  for (const Case &c : cases) {
    Capture log(NextLog());
    EXPECT_EQ(Interop_LoadLibrary(c.path.c_str()), nullptr) << c.path;
    for (const std::string &line : c.lines) EXPECT_EQ(log.Count(line), 1) << line;
    EXPECT_FALSE(IsMapped(c.path)) << c.path;
  }
  EXPECT_EQ(Interop_GetLibraryCount(), 0);
  EXPECT_EQ(Interop_RegisterBuiltin("/opt/x", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
}

// A removal that never ends in time: shut-down gives up waiting and leaves the
// module mapped, because its unload function is still running.
TEST_F(InteropTest, ShutDownTimeOutLeavesTheLibraryLoaded) {
  // A copy of its own, so that the module left behind is no other test's.
  std::string copy = home_.Join("stuck_plugin.so");
  std::filesystem::copy_file(kPlugin, copy);
  std::string marker = home_.Join("stuck.txt");
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  Dictionary *options = Dictionary_Create();
  Dictionary *sample = nullptr;
  Dictionary_SetDictionary(options, "sample", nullptr, &sample);
  Dictionary_SetString(sample, "unloadMarker", marker.c_str());
  Dictionary_SetString(sample, "unloadWaitFd", std::to_string(pipe_fds[0]).c_str());
  Interop_SetOptions(options);
  Dictionary_Release(&options);

  int threads = ThreadCount();
  ASSERT_NE(Interop_LoadLibrary(copy.c_str()), nullptr);
  ASSERT_TRUE(Interop_RemoveLibrary(copy.c_str()));
  Interop_Process(); // starts the removal thread, which blocks in the unload
  {
    Capture log(NextLog());
    EXPECT_EQ(Create("Sample.Echo", "late"), "");
    EXPECT_EQ(log.Count("DEBUG - Trying to create an instance while shutting down (Sample.Echo:late)"), 1);
    EXPECT_EQ(log.Count("Unhandled create instance (Sample.Echo:late)"), 1);
  }
  Interop_Process();
  EXPECT_EQ(Interop_GetLibraryCount(), 1); // not finished, not waited for

  Interop_SetShutdownTimeout(50);
  {
    Capture log(NextLog());
    Interop_Uninit();
    EXPECT_EQ(log.Count("ERROR - Timeout waiting on interop shutdown thread"), 1);
  }
  EXPECT_TRUE(IsMapped(copy));
  // The unload ends late; its thread ends, and the module stays.
  ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(marker); }));
  ASSERT_TRUE(WaitFor([&] { return ThreadCount() == threads; }));
  EXPECT_TRUE(IsMapped(copy));
  EXPECT_TRUE(LoaderHolds(copy));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  Interop_Init();
}

// A built-in library's removal: its unload runs on a thread of its own, and
// the registry only checks, without waiting, whether that thread has ended.
TEST_F(InteropTest, BuiltinRemovalRunsOnItsOwnThread) {
  RegisterTestLibrary<0>({"Test.Plain"});
  RegisterTestLibrary<1>({"Test.Plain"});
  std::promise<void> go;
  std::shared_future<void> may_end = go.get_future().share();
  uint32_t unload_thread = 0;
  g_lib[0].on_unload = [&] {
    unload_thread = Thread_GetCurrentId();
    may_end.wait();
  };
  ASSERT_TRUE(Interop_RemoveLibrary("/OPT/TEST/LIB0")); // ignoring case
  Interop_Process();
  ASSERT_TRUE(WaitFor([] { return g_lib[0].unloads == 1; }));
  EXPECT_NE(unload_thread, Thread_GetCurrentId());
  // Meanwhile the next library serves the class.
  ASSERT_FALSE(Create("Test.Plain").empty());
  EXPECT_EQ(g_lib[0].asked, 0);
  EXPECT_EQ(g_lib[1].created, 1);
  EXPECT_EQ(Interop_GetLibraryCount(), 2);
  go.set_value();
  ASSERT_TRUE(PumpUntilLibraries(1));
  EXPECT_EQ(g_lib[0].unloads, 1);
}

TEST_F(InteropTest, OptionsReachLibrariesThatTakeThem) {
  ASSERT_NE(Interop_LoadLibrary(kPlugin.c_str()), nullptr);
  RegisterTestLibrary<0>({"Test.Plain"}); // takes no options
  EXPECT_TRUE(Interop_BroadcastOption("late.key", "v1"));
  std::string id = Create("Sample.Echo");
  EXPECT_EQ(Invoke(id, R"({"method": "getOption", "key": "late.key"})"), R"({"returnValue":"v1"})");
  InteropLibrary *library = nullptr;
  void *module = dlopen(kPlugin.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_TRUE(Interop_FindLibraryByModule(module, &library));
  dlclose(module);
  EXPECT_TRUE(Interop_SetLibraryOption(library, "late.key", "v2"));
  EXPECT_EQ(Invoke(id, R"({"method": "getOption", "key": "late.key"})"), R"({"returnValue":"v2"})");
  EXPECT_EQ(Interop_FindLibraryByModule(nullptr, &library), false);
}

TEST_F(InteropTest, MainThreadFunctionsRefuseOtherThreads) {
  RegisterTestLibrary<0>({"Test.Plain"});
  std::string id = Create("Test.Plain");
  // Look-ups are for any thread.
  bool found = false;
  std::thread([&] { found = Interop_HasInstance(id.c_str()); }).join();
  EXPECT_TRUE(found);
  EXPECT_DEATH(
      {
        std::thread other([] {
          char buffer[40] = "";
          Interop_CreateObject("Test.Plain", buffer, sizeof(buffer), nullptr, nullptr, nullptr);
        });
        other.join();
      },
      "Assertion failed \\(Thread_GetMainId\\(\\) == Thread_GetCurrentId\\(\\)\\) Function not "
      "on main thread");
  EXPECT_DEATH(
      {
        std::thread other([&] { Interop_ReleaseInstance(id.c_str()); });
        other.join();
      },
      "Function not on main thread");
}

TEST(InteropHostTable, HasTwentyNamedFunctions) {
  const InteropHostFunction *table = Interop_GetHostFunctions();
  std::set<std::string> names;
  for (int32_t i = 0; i < INTEROP_HOST_FUNCTION_COUNT; i++) {
    ASSERT_NE(table[i].name, nullptr);
    EXPECT_NE(table[i].function, nullptr) << table[i].name;
    names.insert(table[i].name);
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(INTEROP_HOST_FUNCTION_COUNT));
  EXPECT_STREQ(table[0].name, "Debug_Print");
  EXPECT_STREQ(table[19].name, "Interop_GenerateInstanceId");
  // Delete and Release are the same function.
  EXPECT_EQ(table[8].function, table[9].function);
}

} // namespace
