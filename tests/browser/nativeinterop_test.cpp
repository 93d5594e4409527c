// NativeInterop over the real interop registry on this thread, with a
// tracked window and the built-in "Test.Echo" script class.
#include "browser/nativeinterop.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/memstream.h"
#include "core/notification.h"
#include "core/thread.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/script_window.h"

namespace {

// Arguments in call order, stored last-first the way callers hand them.
class Args {
 public:
  // Every adder returns the object itself, so calls chain in reading order. The chain yields an
  // lvalue reference, which lets a temporary such as Args().Str("x") be passed where Args & is
  // wanted; it lives until the end of the whole call expression.
  Args &Str(std::string text) { return Add(NativeInteropValue_String(std::move(text))); }
  Args &Num(double number) { return Add(NativeInteropValue_Number(number)); }
  Args &Bool(bool flag) { return Add(NativeInteropValue_Bool(flag)); }
  Args &Null() { return Add(NativeInteropValue_Null()); }
  // Points the view at the vector's present storage on each call. The pointer is good only while
  // this object lives, and another argument added afterwards can move the storage, so take it once
  // the list is complete.
  const NativeInteropParams *params() {
    params_ = {values_.data(), static_cast<int32_t>(values_.size())};
    return &params_;
  }

 private:
  Args &Add(NativeInteropValue value) {
    // Inserting at the front gives the reversed layout: Str("id").Num(2) ends up as {2, "id"}, so
    // call argument 0 is the last element.
    values_.insert(values_.begin(), std::move(value));
    return *this;
  }
  std::vector<NativeInteropValue> values_;
  // A member rather than a local, because params() hands out its address.
  NativeInteropParams params_{};
};

// Each test gets its own started runtime and an object bound to window_. As members, the window
// and the temporary tree exist before SetUp and outlast TearDown, so the object is gone before its
// window.
class NativeInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body but TearDown still runs, possibly with object_
    // still null.
    ASSERT_TRUE(ScriptRuntime_Start());
    object_ = NativeInterop_Create();
    ASSERT_NE(object_, nullptr);
    ASSERT_TRUE(NativeInterop_SetWindowInstanceId(object_, window_.id()));
  }
  void TearDown() override {
    // Null when SetUp failed early or when a test gave the object up itself. The object goes
    // before the runtime is stopped.
    if (object_) NativeInterop_Destroy(&object_);
    ScriptRuntime_Stop();
  }
  // Fixes the null interface id and the method flag, leaving the operation and its arguments to
  // the test. The result pointer may be null, which one test uses on purpose.
  int32_t Call(int32_t dispid, Args &args, NativeInteropValue *result) {
    return NativeInterop_DispatchInvoke(object_, dispid, NATIVEINTEROP_IID_NULL,
                                        NATIVEINTEROP_DISPATCH_METHOD, args.params(), result);
  }
  // Expects success for every creation, refused ones included: a refusal shows in the type of the
  // result, not in the return code.
  std::string Create(Args &args) {
    NativeInteropValue result;
    EXPECT_EQ(Call(NATIVEINTEROP_DISPID_CREATE_INSTANCE, args, &result),
              NATIVEINTEROP_S_OK);
    // Any result that is not text becomes "<null>", so callers can compare both outcomes as
    // strings.
    return result.type == NATIVEINTEROP_TYPE_STRING ? result.text : "<null>";
  }

  ScriptWindow window_;
  NativeInterop *object_ = nullptr;
  TempTree tree_;
};

TEST_F(NativeInteropTest, TheFourOperationsRunOnTheBoundWindow) {
  std::string id = Create(Args().Str("Test.Echo"));
  ASSERT_NE(id, "<null>");
  // SetUp handed over only the window's id; the new instance receiving the window's own object
  // shows that the id was resolved.
  EXPECT_EQ(ScriptClass_LastCreate().host_context, window_.object());

  NativeInteropValue result;
  // The same result variable serves the whole sequence, so each type check also shows that the
  // call replaced what the one before had left.
  EXPECT_EQ(Call(NATIVEINTEROP_DISPID_HAS_INSTANCE, Args().Str(id), &result), NATIVEINTEROP_S_OK);
  EXPECT_EQ(result.type, NATIVEINTEROP_TYPE_BOOL);
  EXPECT_TRUE(result.flag);

  // Non-ASCII text comes back as exactly its characters (the registry writes
  // them escaped), nothing after them.
  EXPECT_EQ(Call(NATIVEINTEROP_DISPID_INVOKE,
                 Args().Str(id).Str(R"({"method":"echo","text":"Grüße ✓ \u2028"})"), &result),
            NATIVEINTEROP_S_OK);
  ASSERT_EQ(result.type, NATIVEINTEROP_TYPE_STRING);
  EXPECT_EQ(result.text, R"({"returnValue":"Gr\u00FC\u00DFe \u2713 \u2028"})");

  // A method the class does not answer is no dispatch failure: the code is still success and the
  // result is null, replacing the earlier text.
  EXPECT_EQ(Call(NATIVEINTEROP_DISPID_INVOKE, Args().Str(id).Str(R"({"method":"nothing"})"),
                 &result),
            NATIVEINTEROP_S_OK);
  EXPECT_EQ(result.type, NATIVEINTEROP_TYPE_NULL);

  EXPECT_EQ(Call(NATIVEINTEROP_DISPID_RELEASE_INSTANCE, Args().Str(id), &result),
            NATIVEINTEROP_S_OK);
  EXPECT_EQ(result.type, NATIVEINTEROP_TYPE_NULL);
  // Pending registry work is run before counting, so the zero does not depend on whether a release
  // destroys the instance at once.
  Interop_Process();
  EXPECT_EQ(ScriptClass_LiveCount(), 0);
  EXPECT_EQ(Call(NATIVEINTEROP_DISPID_HAS_INSTANCE, Args().Str(id), &result), NATIVEINTEROP_S_OK);
  EXPECT_FALSE(result.flag);
}

TEST_F(NativeInteropTest, CreateInstanceReadsTheWantedIdOnlyFromText) {
  std::string wanted = "my-instance";
  EXPECT_EQ(Create(Args().Str("Test.Echo").Str(wanted)), wanted);
  // The live instance with that id is given back.
  EXPECT_EQ(Create(Args().Str("Test.Echo").Str(wanted)), wanted);
  // Two creations with the same wanted id left one instance, so the second call made nothing new.
  EXPECT_EQ(ScriptClass_LiveCount(), 1);
  // A number in its place is ignored: a new instance with a new id.
  std::string fresh = Create(Args().Str("Test.Echo").Num(42));
  EXPECT_NE(fresh, "<null>");
  EXPECT_NE(fresh, wanted);
  // One instance under the wanted id and one under the id made up for the numeric argument.
  EXPECT_EQ(ScriptClass_LiveCount(), 2);
  EXPECT_EQ(Create(Args().Str("No.Such.Class")), "<null>");
  EXPECT_EQ(Create(Args().Num(1)), "<null>");
  // Needs a name because a bare Args() is a temporary and cannot bind to the Args & parameter;
  // only a chained call returns an lvalue.
  Args none;
  EXPECT_EQ(Create(none), "<null>");
}

TEST_F(NativeInteropTest, TypeNameLimitIsThreeHundredTwentyBytesWithTerminator) {
  // "Test.Echo" is not what the library would make of these names; what
  // counts is whether the name reaches the registry at all.
  LogCapture log(tree_.Path("limits.log"));
  // With its terminator this name takes 319 bytes, one below the limit of 320; the next one takes
  // exactly 320 and is refused, since the limit itself is already too much.
  std::string accepted(318, 'a');
  std::string refused(319, 'a');
  EXPECT_EQ(Create(Args().Str(accepted)), "<null>");
  // Both names give "<null>", the short one for want of such a class, so only the log tells a
  // length refusal from a failed lookup.
  EXPECT_EQ(log.Count("Parameter exceeds maximum string length"), 0);
  EXPECT_EQ(Create(Args().Str(refused)), "<null>");
  EXPECT_EQ(log.Count("Parameter exceeds maximum string length (320 >= 320)"), 1);
  // Multi-byte characters count in bytes: 159 two-byte letters are 318.
  std::string wide;
  // 159 letters of two bytes make 318 bytes, the accepted length again. The log count therefore
  // stays at the one refusal from before.
  for (int i = 0; i < 159; i++) wide += "é";
  EXPECT_EQ(Create(Args().Str(wide)), "<null>");
  EXPECT_EQ(log.Count("Parameter exceeds maximum string length"), 1);
}

TEST_F(NativeInteropTest, UnusableIdsAreRefusedByEveryIdOperation) {
  std::string id = Create(Args().Str("Test.Echo"));
  ASSERT_NE(id, "<null>");
  // The function adds the bad id, or nothing, to a list it is given, so that one case can fill a
  // fresh list for each of the three operations.
  struct Case {
    const char *what;
    std::function<void(Args &)> argument;
  };
  const Case cases[] = {
      {"35 bytes", [](Args &a) { a.Str(std::string(35, 'x')); }},
      {"64 KiB", [](Args &a) { a.Str(std::string(65536, 'x')); }},
      {"a number", [](Args &a) { a.Num(7); }},
      {"a Boolean", [](Args &a) { a.Bool(true); }},
      {"null", [](Args &a) { a.Null(); }},
      {"missing", [](Args &) {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each case, so the empty type after the refused lookup shows that the call stored
    // no answer.
    NativeInteropValue result;
    Args has;
    c.argument(has);
    EXPECT_EQ(Call(NATIVEINTEROP_DISPID_HAS_INSTANCE, has, &result),
              NATIVEINTEROP_E_INVALIDARG);
    EXPECT_EQ(result.type, NATIVEINTEROP_TYPE_EMPTY);
    Args release;
    c.argument(release);
    EXPECT_EQ(Call(NATIVEINTEROP_DISPID_RELEASE_INSTANCE, release, &result),
              NATIVEINTEROP_E_INVALIDARG);
    // Invoke reports an unusable id differently from the other two: success with a null result. In
    // the "missing" case the JSON text itself moves into the id's place and no second argument
    // follows.
    Args invoke;
    c.argument(invoke);
    invoke.Str(R"({"method":"count"})");
    EXPECT_EQ(Call(NATIVEINTEROP_DISPID_INVOKE, invoke, &result), NATIVEINTEROP_S_OK);
    EXPECT_EQ(result.type, NATIVEINTEROP_TYPE_NULL);
  }
  // The instance created at the start is still there, so none of the refused releases or calls
  // touched it.
  EXPECT_EQ(ScriptClass_LiveCount(), 1);
}

TEST_F(NativeInteropTest, TextsThatCannotBeHandedOnWholeCountAsEmpty) {
  // An id holding a NUL must not reach the registry as its first part.
  std::string id = Create(Args().Str("Test.Echo").Str("abc"));
  ASSERT_EQ(id, "abc");
  NativeInteropValue result;
  // The explicit length keeps the NUL and what follows it inside the string; without it the text
  // would end at "abc". The byte 0xFF in the other text can never occur in UTF-8.
  for (std::string text : {std::string("abc\0def", 7), std::string("ab\xff")}) {
    EXPECT_EQ(Call(NATIVEINTEROP_DISPID_HAS_INSTANCE, Args().Str(text), &result),
              NATIVEINTEROP_S_OK);
    // Cut at its NUL, the first text would have become "abc" and found the live instance.
    EXPECT_FALSE(result.flag);
    EXPECT_EQ(Call(NATIVEINTEROP_DISPID_RELEASE_INSTANCE, Args().Str(text), &result),
              NATIVEINTEROP_S_FALSE);
  }
  EXPECT_EQ(ScriptClass_LiveCount(), 1);
}

TEST_F(NativeInteropTest, ReleaseOfAnUnknownIdLeavesTheResultUntouched) {
  // Starts as a number because a successful release stores null; a value that is still a number
  // proves nothing was written.
  NativeInteropValue result = NativeInteropValue_Number(5);
  EXPECT_EQ(Call(NATIVEINTEROP_DISPID_RELEASE_INSTANCE, Args().Str("unknown"), &result),
            NATIVEINTEROP_S_FALSE);
  EXPECT_EQ(result.type, NATIVEINTEROP_TYPE_NUMBER);
}

TEST_F(NativeInteropTest, CallsWithoutAResultStillRunButHasNeedsOne) {
  NativeInteropValue created;
  Args args;
  // With no result to read, a made-up id would be unknown to the test, so it asks for one by name.
  args.Str("Test.Echo").Str("kept");
  EXPECT_EQ(Call(NATIVEINTEROP_DISPID_CREATE_INSTANCE, args, nullptr),
            NATIVEINTEROP_S_OK);
  EXPECT_EQ(ScriptClass_LiveCount(), 1);
  EXPECT_EQ(Call(NATIVEINTEROP_DISPID_INVOKE, Args().Str("kept").Str(R"({"method":"count"})"),
                 nullptr),
            NATIVEINTEROP_S_OK);
  // The answer is all this operation produces, so without a place for it the call is an error. The
  // others have an effect of their own and run.
  EXPECT_EQ(Call(NATIVEINTEROP_DISPID_HAS_INSTANCE, Args().Str("kept"), nullptr),
            NATIVEINTEROP_E_INVALIDARG);
  EXPECT_EQ(Call(NATIVEINTEROP_DISPID_RELEASE_INSTANCE, Args().Str("kept"), nullptr),
            NATIVEINTEROP_S_OK);
  Interop_Process();
  EXPECT_EQ(ScriptClass_LiveCount(), 0);
}

TEST_F(NativeInteropTest, NamesMatchWithCase) {
  const char *names[] = {"invoke", "createInstance", "hasInstance", "releaseInstance"};
  int32_t ids[4];
  EXPECT_EQ(NativeInterop_GetIDsOfNames(object_, names, 4, ids), NATIVEINTEROP_S_OK);
  // Literal numbers instead of the named constants, so that changing a constant's value fails
  // here.
  EXPECT_EQ(ids[0], 66345);
  EXPECT_EQ(ids[1], 66346);
  EXPECT_EQ(ids[2], 66347);
  EXPECT_EQ(ids[3], 66348);
  // One unknown name fails the whole lookup, yet the known one still gets its id and the unknown
  // one is marked. The first slot held 66345 from the earlier lookup, so it was really rewritten.
  const char *mixed[] = {"hasInstance", "Invoke"};
  EXPECT_EQ(NativeInterop_GetIDsOfNames(object_, mixed, 2, ids), NATIVEINTEROP_DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], NATIVEINTEROP_DISPID_HAS_INSTANCE);
  EXPECT_EQ(ids[1], NATIVEINTEROP_DISPID_UNKNOWN);
  EXPECT_EQ(std::u16string(NativeInterop_GetName()), u"NativeInterop");
}

TEST_F(NativeInteropTest, FlagsDecideBetweenReadingAndCalling) {
  struct Case {
    int32_t dispid;
    int32_t iid;
    uint16_t flags;
    int32_t code;
    NativeInteropType type;
  };
  // With the read flag alone a known operation comes back as an object; as soon as the method flag
  // is set too, the operation runs and gives its Boolean. A write, or no flag at all, is not
  // implemented, and neither is an unknown id under either flag. A foreign interface id is refused
  // even for a valid call.
  const Case cases[] = {
      {NATIVEINTEROP_DISPID_HAS_INSTANCE, 1, NATIVEINTEROP_DISPATCH_METHOD,
       NATIVEINTEROP_DISP_E_UNKNOWNINTERFACE, NATIVEINTEROP_TYPE_EMPTY},
      {NATIVEINTEROP_DISPID_HAS_INSTANCE, 0, NATIVEINTEROP_DISPATCH_PROPERTYGET,
       NATIVEINTEROP_S_OK, NATIVEINTEROP_TYPE_DISPATCH},
      {12345, 0, NATIVEINTEROP_DISPATCH_PROPERTYGET, NATIVEINTEROP_E_NOTIMPL,
       NATIVEINTEROP_TYPE_EMPTY},
      {NATIVEINTEROP_DISPID_HAS_INSTANCE, 0,
       NATIVEINTEROP_DISPATCH_METHOD | NATIVEINTEROP_DISPATCH_PROPERTYGET, NATIVEINTEROP_S_OK,
       NATIVEINTEROP_TYPE_BOOL},
      {12345, 0, NATIVEINTEROP_DISPATCH_METHOD, NATIVEINTEROP_E_NOTIMPL, NATIVEINTEROP_TYPE_EMPTY},
      {NATIVEINTEROP_DISPID_HAS_INSTANCE, 0, NATIVEINTEROP_DISPATCH_PROPERTYPUT,
       NATIVEINTEROP_E_NOTIMPL, NATIVEINTEROP_TYPE_EMPTY},
      {NATIVEINTEROP_DISPID_HAS_INSTANCE, 0, 0, NATIVEINTEROP_E_NOTIMPL,
       NATIVEINTEROP_TYPE_EMPTY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dispid << " flags " << c.flags << " iid " << c.iid);
    Args args;
    // An id that no instance has; the lookup still succeeds and answers with a Boolean, which is
    // the type the table expects.
    args.Str("none");
    // Declared inside the loop so that the object value read in one case is dropped before the
    // next. The reference count after the loop relies on this.
    NativeInteropValue result;
    EXPECT_EQ(NativeInterop_DispatchInvoke(object_, c.dispid, c.iid, c.flags, args.params(),
                                           &result),
              c.code);
    EXPECT_EQ(result.type, c.type);
  }
  // The read held a reference only while its value lived.
  EXPECT_EQ(object_->references, 1);
}

TEST_F(NativeInteropTest, AnOperationReadAsAValueRunsItsOperationAndKeepsTheObject) {
  NativeInteropValue invoke;
  ASSERT_EQ(NativeInterop_DispatchInvoke(object_, NATIVEINTEROP_DISPID_INVOKE,
                                         NATIVEINTEROP_IID_NULL,
                                         NATIVEINTEROP_DISPATCH_PROPERTYGET, nullptr, &invoke),
            NATIVEINTEROP_S_OK);
  ASSERT_EQ(invoke.type, NATIVEINTEROP_TYPE_DISPATCH);
  // One reference belongs to the fixture, the other to the value just read.
  EXPECT_EQ(object_->references, 2);
  std::string id = Create(Args().Str("Test.Echo"));

  // The engine lets go of the object; the page's value keeps it alive.
  NativeInterop *engine_reference = object_;
  // Cleared so that TearDown does not destroy an object this test has already released.
  object_ = nullptr;
  EXPECT_EQ(NativeInterop_Release(engine_reference), 1);

  NativeInteropValue result;
  Args args;
  args.Str(id).Str(R"({"method":"echo","text":"later"})");
  // Whatever dispatch id the call names, the value runs invoke.
  EXPECT_EQ(NativeInteropOperation_Invoke(invoke.dispatch, args.params(), &result),
            NATIVEINTEROP_S_OK);
  EXPECT_EQ(result.text, R"({"returnValue":"later"})");
  // Dropping the last value frees the object (the sanitizer sees a leak or
  // a double free otherwise).
  NativeInteropValue_Clear(&invoke);
  // The cleared value no longer names an object, so nothing is left to release when it goes out of
  // scope.
  EXPECT_EQ(invoke.type, NATIVEINTEROP_TYPE_EMPTY);
}

TEST_F(NativeInteropTest, ArgumentReadersCountInCallOrderAndLogTheirRefusals) {
  LogCapture log(tree_.Path("readers.log"));
  Args args;
  args.Str("first").Num(2).Str("");
  const NativeInteropParams *params = args.params();
  // Index 0 is the first argument of the call although it is stored last.
  EXPECT_EQ(NativeInterop_GetArgument(params, 0)->text, "first");
  EXPECT_EQ(NativeInterop_GetArgumentType(params, 1), NATIVEINTEROP_TYPE_NUMBER);
  EXPECT_EQ(NativeInterop_GetArgumentType(params, 3), NATIVEINTEROP_TYPE_EMPTY);
  EXPECT_EQ(NativeInterop_GetArgument(params, -1), nullptr);

  // Filled beforehand so that the empty string below can only come from the refused read. "first"
  // needs 6 bytes with its terminator, and 6 >= 6 is too long, so a buffer of n bytes takes at
  // most n - 2 characters of text.
  char out[6] = "xxxxx";
  EXPECT_FALSE(NativeInterop_GetStringArgument(params, 0, out, 6));
  EXPECT_STREQ(out, "");
  // An empty text is the exception to that rule: it fits a buffer of one byte.
  EXPECT_TRUE(NativeInterop_GetStringArgument(params, 2, out, 1));
  EXPECT_FALSE(NativeInterop_GetStringArgument(params, 1, out, sizeof(out)));
  EXPECT_FALSE(NativeInterop_GetStringArgument(params, 3, out, sizeof(out)));
  EXPECT_EQ(log.Count("Parameter exceeds maximum string length (6 >= 6)"), 1);
  EXPECT_EQ(log.Count("argument not a BSTR"), 1);
  // Three reads above went out of range, but only the string reader logs it; fetching an argument
  // or its type there is silent.
  EXPECT_EQ(log.Count("Param outside of range"), 1);

  MemStream *stream = MemStream_Create();
  MemStream_SetAutoGrow(stream, true);
  Args big;
  big.Str(std::string(100000, 'b'));
  ASSERT_TRUE(NativeInterop_GetStreamArgument(big.params(), 0, stream));
  // The 100000 characters and their terminator.
  EXPECT_EQ(MemStream_GetLength(stream), 100001);
  EXPECT_FALSE(NativeInterop_GetStreamArgument(params, 1, stream));
  // A refused read empties the stream, so the text of the earlier read cannot be taken for this
  // argument.
  EXPECT_EQ(MemStream_GetLength(stream), 0);
  MemStream_Release(&stream);
}

} // namespace
