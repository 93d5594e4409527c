/*
 * Exercises reference-counted class objects through a small Widget class: the checks on arguments,
 * the counting, the registry that maps instance ids to objects, and the prefix and splitting of
 * log lines. Widget_Create makes an object with one reference, tests share or track it, and the
 * last Widget_Release reaches Widget_Delete, which bumps a counter the test can read. Log tests
 * hand CaptureLine to a ClassInfo and read the result from the shared g_lines, which has to be
 * cleared before a new print. EXPECT_DEATH runs its statement in a child process, so objects
 * touched there still exist in the parent and are put right and released afterwards.
 */
#include "core/core-class.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/str.h"

// Shows up in abort messages in front of a number: NullObjectAborts matches it as tests/widget/
// and digits, so the two change together.
static const char kModule[] = "tests/widget";

namespace {

// A minimal class written the way every class module is written.
const uint32_t kWidgetClass = 0x1d6e7a01;
// No class stands behind this id; it is written into a Widget's header to provoke a mismatch.
const uint32_t kGadgetClass = 0x1d6e7a02;

// The Class_ functions are handed the Widget pointer itself and work on the counts in header, so
// header has to stay the first member.
struct Widget {
  ClassObject header;
  // Borrowed and optional: the widget writes through it when it is deleted, so the int must
  // outlive the widget.
  int *destroyed;
};

// Receives the address of the pointer, not the object, so that it can null the holder's variable
// after freeing.
void Widget_Delete(void *object_address) {
  Widget **address = static_cast<Widget **>(object_address);
  // The counter is reached through the object, so it has to be bumped before the memory is freed.
  if ((*address)->destroyed != nullptr) (*(*address)->destroyed)++;
  KVT_FREE(*address);
  *address = nullptr;
}

// The caller owns the first reference, which is why a single Class_AddRef later shows a count of
// 2.
Widget *Widget_Create(int *destroyed = nullptr) {
  Widget *self = KVT_CLASS_CREATE(Widget, kWidgetClass, Widget_Delete);
  self->destroyed = destroyed;
  return self;
}

// Does nothing beyond the class check, so a death seen by a test can come from that check alone.
int Widget_Poke(Widget *self) {
  KVT_CHECK_CLASS(self, kWidgetClass);
  return 1;
}

// True means this call dropped the last reference and destroyed the object; false means others
// still hold it.
bool Widget_Release(Widget **address) { return KVT_RELEASE_CLASS(address, kWidgetClass); }

} // namespace

TEST(ClassArgumentChecks, NullObjectAborts) {
  EXPECT_DEATH(Widget_Poke(nullptr), "ABORT - Pointer is NULL \\(tests/widget/[0-9]+\\)");
}

TEST(ClassArgumentChecks, ClassMismatchAborts) {
  Widget *widget = Widget_Create();
  widget->header.ClassId = kGadgetClass;
  EXPECT_DEATH(Widget_Poke(widget),
               "Class mismatch pointer \\(0x[0-9A-F]{16}: expected 0x1d6e7a01 but was 0x1d6e7a02\\)");
  // Widget_Release checks the class too, so the real id must be back before the cleanup.
  widget->header.ClassId = kWidgetClass;
  Widget_Release(&widget);
}

TEST(ClassArgumentChecks, ReleaseOfNullAddressAborts) {
  EXPECT_DEATH(Class_Release(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Widget_Release(nullptr), "Pointer is NULL");
  // One level further down: the address is valid but the pointer stored there is null, and that
  // aborts as well.
  Widget *none = nullptr;
  EXPECT_DEATH(Widget_Release(&none), "Pointer is NULL");
}

TEST(ClassReferences, ReleaseAlwaysClearsTheCallersPointer) {
  int destroyed = 0;
  Widget *widget = Widget_Create(&destroyed);
  Widget *second = static_cast<Widget *>(Class_AddRef(widget));
  EXPECT_EQ(second, widget);
  EXPECT_EQ(widget->header.RefCount, 2);

  EXPECT_FALSE(Widget_Release(&second)); // a reference remains
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(destroyed, 0);

  EXPECT_TRUE(Widget_Release(&widget)); // this one destroys it
  EXPECT_EQ(widget, nullptr);
  EXPECT_EQ(destroyed, 1);
}

TEST(ClassReferences, ReleaseObjectLeavesTheVariableAlone) {
  int destroyed = 0;
  Widget *widget = Widget_Create(&destroyed);
  // The second reference keeps the object alive through Class_ReleaseObject, so that reading its
  // header below is valid.
  Class_AddRef(widget);
  // Takes the object and not the variable's address, so it has no means of clearing the caller's
  // pointer.
  Class_ReleaseObject(widget);
  EXPECT_NE(widget, nullptr);
  EXPECT_EQ(widget->header.RefCount, 1);
  Widget_Release(&widget);
  EXPECT_EQ(destroyed, 1);
}

TEST(ClassReferences, AddRefOfNullPasses) { EXPECT_EQ(Class_AddRef(nullptr), nullptr); }

// The assertion looks at the count after the increment: from 0 it becomes 1, which is not above 1,
// so taking a reference to a dying object fails.
TEST(ClassReferences, AddRefWhileBeingDestroyedAborts) {
  Widget *widget = Widget_Create();
  widget->header.RefCount = 0; // as inside its delete function
  EXPECT_DEATH(Class_AddRef(widget),
               "Assertion failed \\(Platform_Increment\\(&self->RefCount\\) > 1\\) AddRef\\(\\) "
               "while the object is being destroyed");
  // With the count back at 1 the release reaches 0 and frees the widget.
  widget->header.RefCount = 1;
  Widget_Release(&widget);
}

TEST(ClassReferences, MissingDeleteFunctionAborts) {
  Widget *widget = Widget_Create();
  widget->header.Delete = nullptr;
  Widget *copy = widget;
  EXPECT_DEATH(Class_Release(&copy), "Class delete function pointer is null");
  // Without a delete function the normal release cannot run, so the memory is returned directly.
  KVT_FREE(widget);
}

TEST(ClassRegistry, UnknownAndNullIdsFindNothing) {
  EXPECT_EQ(Class_ConvertFromInstanceId(nullptr), nullptr);
  EXPECT_EQ(Class_ConvertFromInstanceId("00000000000000000000000000000000"), nullptr);
  EXPECT_EQ(Class_ConvertToInstanceId(nullptr), nullptr);
}

TEST(ClassRegistry, TrackFindUntrack) {
  Widget *widget = Widget_Create();
  // The id must be in the header before tracking, because the registry files the object under it.
  Class_GenerateInstanceId(widget->header.InstanceId);
  ASSERT_EQ(std::string(widget->header.InstanceId).size(), 32u);
  EXPECT_TRUE(Class_TrackInstance(widget));
  EXPECT_EQ(Class_ConvertFromInstanceId(widget->header.InstanceId), widget);
  EXPECT_STREQ(Class_ConvertToInstanceId(widget), widget->header.InstanceId);
  EXPECT_TRUE(Class_UntrackInstance(widget));
  EXPECT_EQ(Class_ConvertFromInstanceId(widget->header.InstanceId), nullptr);
  Widget_Release(&widget);
}

TEST(ClassRegistry, RetrackedIdReplacesTheOldObjectAndSecondUntrackAborts) {
  Widget *first = Widget_Create();
  Widget *second = Widget_Create();
  Class_GenerateInstanceId(first->header.InstanceId);
  // Gives both objects the same key, so tracking the second collides with the first.
  memcpy(second->header.InstanceId, first->header.InstanceId, CLASS_INSTANCE_ID_SIZE);

  Class_TrackInstance(first);
  Class_TrackInstance(second);
  EXPECT_EQ(Class_ConvertFromInstanceId(first->header.InstanceId), second);

  Class_UntrackInstance(first); // removes the mapping, whichever object holds it
  EXPECT_EQ(Class_ConvertFromInstanceId(first->header.InstanceId), nullptr);
  // The entry went with the first untrack, so this one removes 0 entries and trips the count
  // assertion.
  EXPECT_DEATH(Class_UntrackInstance(second),
               "Assertion failed \\(count != 0\\) Unable to remove instance from class instance "
               "hash table");
  Widget_Release(&first);
  Widget_Release(&second);
}

TEST(ClassRegistry, ManyObjectsStayFoundWhileOthersLeaveInAnyOrder) {
  // Enough objects that the map grows several times and its slots form long
  // runs: every removal must leave the rest of a run reachable.
  constexpr int kCount = 6000;
  std::vector<Widget *> widgets;
  for (int i = 0; i < kCount; i++) {
    Widget *widget = Widget_Create();
    Class_GenerateInstanceId(widget->header.InstanceId);
    ASSERT_TRUE(Class_TrackInstance(widget));
    widgets.push_back(widget);
  }
  // Removes indexes 0, 3, 6 up to 5997, in the order they were added.
  for (int i = 0; i < kCount; i += 3) ASSERT_TRUE(Class_UntrackInstance(widgets[i]));
  // Removes 5998, 5995 down to 1 in reverse order; the 2000 objects whose index leaves remainder 2
  // stay tracked.
  for (int i = kCount - 2; i > 0; i -= 3) ASSERT_TRUE(Class_UntrackInstance(widgets[i]));
  for (int i = 0; i < kCount; i++) {
    void *expected = i % 3 == 2 ? widgets[i] : nullptr;
    ASSERT_EQ(Class_ConvertFromInstanceId(widgets[i]->header.InstanceId), expected) << i;
  }
  for (int i = 2; i < kCount; i += 3) {
    ASSERT_TRUE(Class_UntrackInstance(widgets[i]));
    ASSERT_EQ(Class_ConvertFromInstanceId(widgets[i]->header.InstanceId), nullptr);
  }
  // Taken by reference because Widget_Release nulls the variable it is given.
  for (Widget *&widget : widgets) Widget_Release(&widget);
}

TEST(ClassRegistry, GeneratedIdsDifferAndAreLowerCaseHex) {
  char a[CLASS_INSTANCE_ID_SIZE], b[CLASS_INSTANCE_ID_SIZE];
  Class_GenerateInstanceId(a);
  Class_GenerateInstanceId(b);
  EXPECT_STRNE(a, b);
  EXPECT_EQ(std::string(a).find_first_not_of("0123456789abcdef"), std::string::npos);
}

namespace {

// The find slot is a plain function pointer and can carry no state, so the answer travels through
// this global.
void *g_replacement_object = nullptr;
void *FindReplacement(const char *) { return g_replacement_object; }
const char *ConvertReplacement(void *) { return "converted"; }

} // namespace

TEST(ClassRegistry, SlotsCanBeReplacedAndUninitRestoresThem) {
  int marker = 0;
  g_replacement_object = &marker;
  // Keeps the standard add and remove and swaps just the lookup.
  ClassTracker tracker = {Class_TrackerAdd, Class_TrackerRemove, FindReplacement};
  Class_SetTracker(&tracker);
  Class_SetIdConverter(ConvertReplacement);
  EXPECT_EQ(Class_ConvertFromInstanceId("anything"), &marker);
  int object = 0;
  EXPECT_STREQ(Class_ConvertToInstanceId(&object), "converted");

  // After this pair the standard lookup and converter are in place again, so later tests do not
  // meet the replacements.
  Class_Init();
  Class_Uninit();
  EXPECT_EQ(Class_ConvertFromInstanceId("anything"), nullptr);
  EXPECT_NE(Class_ConvertToInstanceId(&object), std::string("converted"));
}

TEST(ClassRegistry, SecondInitAborts) {
  Class_Init();
  EXPECT_DEATH(Class_Init(), "Assertion failed \\(g_tracker == nullptr\\) Class already initialized");
  // Balances the first Class_Init; the second one ran in the death test's child.
  Class_Uninit();
}

// ---- Object log prefix and line splitting -------------------------------------

namespace {

std::vector<std::string> g_lines;

// Fits the print slot of ClassInfo. It formats at once because the arguments are valid only during
// the call.
void CaptureLine(void *, const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  String_FormatV(line, sizeof(line), format, args);
  va_end(args);
  g_lines.push_back(line);
}

void PrintInfo(ClassInfo *info, int indent, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(info, indent, format, args);
  va_end(args);
}

} // namespace

TEST(ClassLogging, LinesAreSplitAtRunsOfLineBreaks) {
  struct Case {
    const char *message;
    std::vector<std::string> texts;
  };
  // A run of breaks counts as one, and breaks at either end add no line: "a\r\n\r\nb\n" gives a
  // and b. An empty message still prints one line, while a message of breaks alone prints none.
  const Case cases[] = {
      {"a\r\n\r\nb\n", {"a", "b"}},
      {"", {""}},
      {"one", {"one"}},
      {"\n\nx", {"x"}},
      {"x\ry\nz", {"x", "y", "z"}},
      {"\r\n", {}},
  };
  Widget *widget = Widget_Create();
  ClassInfo info = {widget, "Widget", nullptr, -1, nullptr, CaptureLine};
  char expected_prefix[64];
  // An object without an instance id is shown by its address; the cast keeps the low 32 bits,
  // which fill the eight hex digits.
  String_Format(expected_prefix, sizeof(expected_prefix), "Widget.%08x - ",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(widget)));
  for (const Case &c : cases) {
    g_lines.clear();
    PrintInfo(&info, 0, "%s", c.message);
    ASSERT_EQ(g_lines.size(), c.texts.size()) << "message: " << c.message;
    for (size_t i = 0; i < c.texts.size(); i++)
      EXPECT_EQ(g_lines[i], expected_prefix + c.texts[i]);
  }
  Widget_Release(&widget);
}

TEST(ClassLogging, RegisteredObjectsShowTheirIdAndSubName) {
  Widget *widget = Widget_Create();
  // A known id makes the prefix predictable: its first eight characters, 01234567, are what the
  // line shows.
  String_Copy(widget->header.InstanceId, "0123456789abcdef0123456789abcdef", 36);
  ClassInfo info = {widget, "Widget", "Part", -1, nullptr, CaptureLine};
  g_lines.clear();
  PrintInfo(&info, 2, "hello %d", 7);
  ASSERT_EQ(g_lines.size(), 1u);
  // Indent 2 adds eight spaces, four a level, after the one that ends the prefix.
  EXPECT_EQ(g_lines[0], "Widget.01234567.Part -         hello 7");
  Widget_Release(&widget);
}

TEST(ClassLogging, UnconfiguredClassIsNotEnabledAndTheAnswerIsCached) {
  ClassInfo info = {nullptr, "NoSuchTagAnywhere", nullptr, -1, nullptr, CaptureLine};
  EXPECT_FALSE(Class_InfoIsLogEnabled(&info, 0));
  // The level starts at -1, not looked up yet; -2 records that the lookup found no setting.
  EXPECT_EQ(info.log_level, -2);
  ClassLogHeader header;
  Class_InitLogHeader(&header, "NoSuchTagAnywhere", nullptr);
  EXPECT_EQ(header.log_level, -1);
  EXPECT_EQ(Class_GetLogLevel(&header), -2);
  EXPECT_EQ(header.log_level, -2);
  EXPECT_EQ(std::string(header.instance_id).size(), 32u);
}

TEST(ClassLogging, OperatorNewAndDeleteGoThroughTheMemoryLayer) {
  void *block = Class_OperatorNew(24);
  ASSERT_NE(block, nullptr);
  // Writes the full 24 bytes, so a block smaller than asked would be overrun here.
  memset(block, 0xAB, 24);
  Class_OperatorDelete(block);
}
