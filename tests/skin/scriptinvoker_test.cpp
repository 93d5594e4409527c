// The script invoker over the real interop registry on this thread, with a
// tracked object standing in for the window and a built-in script class.
#include "skin/scriptinvoker.h"

#include <gtest/gtest.h>

#include <string>

#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/memstream.h"
#include "core/notification.h"
#include "core/thread.h"
#include "tests/support/script_window.h"

namespace {

// The tests need nothing but this function's address, to compare with the pointer the script class
// was given; the return value plays no part.
bool FakeWindowCallback() { return true; }

class ScriptInvokerTest : public ::testing::Test {
protected:
  // A failed runtime start ends SetUp early and skips the test body, but gtest still runs
  // TearDown, which then finds both pointers null.
  void SetUp() override {
    ASSERT_TRUE(ScriptRuntime_Start());
    invoker_ = ScriptInvoker_Create();
    result_ = MemStream_Create();
    MemStream_SetAutoGrow(result_, true);
  }
  void TearDown() override {
    // The setter takes no invoker, so the callback outlasts the one released next and would carry
    // over into the following test unless cleared here.
    ScriptInvoker_SetHostCallback(nullptr);
    ScriptInvoker_Release(&invoker_);
    MemStream_Release(&result_);
    ScriptRuntime_Stop();
  }
  // The id buffer works both ways: the requested id goes in and the id of the instance is read
  // back from it. The 40 bytes leave room for the 36 passed as the size plus a terminator. An
  // empty result stands for a refused creation.
  std::string Create(const char *window, const char *type, const std::string &requested = "") {
    char id[40];
    snprintf(id, sizeof(id), "%s", requested.c_str());
    if (!ScriptInvoker_CreateInstance(invoker_, window, type, id, 36)) return "";
    return id;
  }
  // Sizes the text from the stream length and reads from offset 0. An empty stream yields an empty
  // string without a read.
  std::string Result() {
    std::string text(static_cast<size_t>(MemStream_GetLength(result_)), '\0');
    int32_t got = 0;
    if (!text.empty())
      MemStream_PeekAt(result_, 0, text.data(), static_cast<int32_t>(text.size()), &got);
    return text;
  }

  ScriptInvoker *invoker_ = nullptr;
  MemStream *result_ = nullptr;
};

TEST_F(ScriptInvokerTest, AnInstanceBelongsToItsWindowAndLivesUntilReleased) {
  ScriptWindow window;
  void *callback = reinterpret_cast<void *>(&FakeWindowCallback);
  ScriptInvoker_SetHostCallback(callback);
  std::string id = Create(window.id(), "Test.Echo");
  ASSERT_FALSE(id.empty());
  // Shows that the window id was resolved to the tracked object itself before the class was asked
  // for an instance.
  EXPECT_EQ(ScriptClass_LastCreate().host_context, window.object());
  EXPECT_EQ(ScriptClass_LastCreate().host_callback, callback);
  EXPECT_TRUE(ScriptInvoker_HasInstance(invoker_, id.c_str()));

  EXPECT_TRUE(ScriptInvoker_Invoke(invoker_, id.c_str(), R"({"method":"echo","text":"hi"})", result_));
  EXPECT_EQ(Result(), R"({"returnValue":"hi"})");
  // An unknown method, malformed JSON and an unknown instance id each make the call fail, yet the
  // instance survives them: its release below still succeeds.
  EXPECT_FALSE(ScriptInvoker_Invoke(invoker_, id.c_str(), R"({"method":"nothing"})", result_));
  EXPECT_FALSE(ScriptInvoker_Invoke(invoker_, id.c_str(), "{not json", result_));
  EXPECT_FALSE(ScriptInvoker_Invoke(invoker_, "0123456789abcdef0123456789abcdef",
                                    R"({"method":"echo","text":"x"})", result_));

  EXPECT_TRUE(ScriptInvoker_ReleaseInstance(invoker_, id.c_str()));
  EXPECT_FALSE(ScriptInvoker_HasInstance(invoker_, id.c_str()));
  EXPECT_FALSE(ScriptInvoker_ReleaseInstance(invoker_, id.c_str()));
  // The id is gone as soon as the release returns, but the live count is checked only after the
  // registry has processed its queue, so destruction may be deferred until then.
  Interop_Process();
  EXPECT_EQ(ScriptClass_LiveCount(), 0);
}

TEST_F(ScriptInvokerTest, ARequestedIdOfALiveInstanceIsReused) {
  ScriptWindow window;
  std::string first = Create(window.id(), "Test.Echo", "page-chosen-id");
  EXPECT_EQ(first, "page-chosen-id");
  EXPECT_EQ(ScriptClass_LastCreate().requested_id, "page-chosen-id");
  EXPECT_EQ(Create(window.id(), "Test.Echo", "page-chosen-id"), "page-chosen-id");
  // The second call returned the same id without building a second object, so the count stays at
  // one.
  EXPECT_EQ(ScriptClass_LiveCount(), 1);
}

TEST_F(ScriptInvokerTest, WithoutAWindowNothingIsCreated) {
  ScriptWindow window;
  // Declared outside the block and held as a copy, so the id text is still valid after its window
  // has been destroyed.
  std::string gone_id;
  {
    ScriptWindow gone;
    gone_id = gone.id();
  }
  struct Case {
    const char *what;
    const char *window; // NULL: the invoker's default window
    const char *type;
  } cases[] = {
      {"no default window set", nullptr, "Test.Echo"},
      {"an id no object has", "0123456789abcdef0123456789abcdef", "Test.Echo"},
      {"a window that was untracked", gone_id.c_str(), "Test.Echo"},
      {"an empty id", "", "Test.Echo"},
      {"a class no library makes", window.id(), "Test.Missing"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Create(c.window, c.type), "") << c.what;
  }
  EXPECT_EQ(ScriptClass_LiveCount(), 0);
  // A refused creation must leave no entry behind in the registry either.
  EXPECT_EQ(Interop_GetInstanceCount(), 0);
}

TEST_F(ScriptInvokerTest, TheDefaultWindowServesCallsThatNameNone) {
  ScriptWindow window;
  // The id has the full 36 characters but belongs to no object. The refusal leaves the default
  // unset, which is why the next creation without a window fails too.
  EXPECT_FALSE(ScriptInvoker_SetWindowInstanceId(invoker_, std::string(36, 'a').c_str()));
  EXPECT_EQ(Create(nullptr, "Test.Echo"), "");
  ASSERT_TRUE(ScriptInvoker_SetWindowInstanceId(invoker_, window.id()));
  std::string id = Create(nullptr, "Test.Echo");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(ScriptClass_LastCreate().host_context, window.object());
}

} // namespace
