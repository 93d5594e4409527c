// Skin files extracted to disk and to memory, stepped by hand where the step
// sizes matter and through the interop registry as a page drives it; the
// task type inside a real workflow.
#include "skin/skinfileextract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/apigen.h"
#include "tests/support/file_tree.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/skin_objects.h"
#include "tests/support/temp_home.h"

namespace {

// These asserts run when the file is compiled, so a change to ApiGen_MethodHash that moves one of
// these values stops the build before a test can run.
static_assert(ApiGen_MethodHash("setFilename") == 0x36998CA9u);
static_assert(ApiGen_MethodHash("getFilename") == 0x28B63BE0u);
static_assert(ApiGen_MethodHash("setOutputFilename") == 0x451167A3u);
static_assert(ApiGen_MethodHash("getOutputFilename") == 0x2148D911u);
static_assert(ApiGen_MethodHash("start") == 0x9F79558Fu);
static_assert(ApiGen_MethodHash("getBufferSize") == 0xF1FA5807u);
static_assert(ApiGen_MethodHash("getBuffer") == 0xD913F643u);

// A missing file gives -1 and an empty one gives 0, so a test can tell a target that was never
// created from one that was created or cut to nothing.
int64_t SizeOf(const std::string &path) {
  return PathExists(path) ? static_cast<int64_t>(ReadTextFile(path).size()) : -1;
}

// Each test gets a fresh SkinObjects, which holds the skin tree the sources are written to, the
// disk tree the targets go to, and the notes heard from the extracts.
class SkinFileExtractTest : public ::testing::Test {
protected:
  // Steps by hand until done; the sizes of the output after each step.
  std::vector<int64_t> StepToEnd(SkinFileExtract *extract, const std::string &output) {
    std::vector<int64_t> sizes;
    // The cap of 100 steps keeps an extract that never finishes from hanging the test. The loop
    // then ends with IsDone still false, and the caller's own checks have to catch it.
    for (int i = 0; i < 100 && !SkinFileExtract_IsDone(extract); i++) {
      SkinFileExtract_Extract(extract);
      sizes.push_back(SizeOf(output));
    }
    return sizes;
  }
  // Runs a pass first, so steps still queued after hand stepping get their turn before the notes
  // are read. Names and info are joined with a space after each note, as in "Start
  // Complete{successful:true} ", so an extra or missing Complete changes the string.
  std::string Completions(SkinFileExtract *extract) {
    objects_.Pass();
    std::string out;
    for (const HeardNote &note : objects_.Heard("SkinFileExtract", reinterpret_cast<char *>(extract)))
      out += note.name + (note.info.empty() ? "" : note.info) + " ";
    return out;
  }

  SkinObjects objects_;
};

// The first step overwrites the front of the 50000-byte target, whose size stays 50000. The target
// is therefore not cut when it is opened, and the last 10000 bytes have to go by the time the
// extract is done.
TEST_F(SkinFileExtractTest, FileGoesOutInBoundedStepsAndLeavesNoOldTail) {
  const std::string data = SkinFixture_Pattern(40000);
  objects_.skin.Write("big.bin", data);
  // An older, longer file at the target: nothing of it may remain.
  std::string output = objects_.disk.Write("out.bin", std::string(50000, 'x'));
  SkinFileExtract *extract = SkinFileExtract_Create();
  ASSERT_TRUE(SkinFileExtract_SetFilename(extract, "big.bin"));
  ASSERT_TRUE(SkinFileExtract_SetOutputFilename(extract, output.c_str()));
  SkinFileExtract_Extract(extract);
  EXPECT_EQ(SizeOf(output), 50000) << "nothing happens before a start";
  SkinFileExtract_Start(extract);
  std::vector<int64_t> sizes = StepToEnd(extract, output);
  // This has to be an ASSERT, because sizes[0] is read below and an empty vector would be indexed
  // out of bounds.
  ASSERT_GE(sizes.size(), 3u);
  // The steps write 16384, 16384 and 7232 bytes over the old content.
  EXPECT_EQ(sizes[0], 50000);
  EXPECT_TRUE(SkinFileExtract_IsSuccessful(extract));
  EXPECT_LE(sizes.size(), 4u) << "ends on the step whose read reports no more data";
  EXPECT_EQ(ReadTextFile(output), data);
  EXPECT_EQ(Completions(extract), "Start Complete{successful:true} ");
  SkinFileExtract_Release(&extract);
}

// The target does not exist beforehand, so its size after each step is the sum of the writes so
// far: 16384, then 32768, then 40000 after a last write of 7232 bytes.
TEST_F(SkinFileExtractTest, StepsWriteAtMost16KiBEach) {
  const std::string data = SkinFixture_Pattern(40000);
  objects_.skin.Write("big.bin", data);
  std::string output = objects_.disk.Path("fresh.bin");
  SkinFileExtract *extract = SkinFileExtract_Create();
  SkinFileExtract_SetFilename(extract, "big.bin");
  SkinFileExtract_SetOutputFilename(extract, output.c_str());
  SkinFileExtract_Start(extract);
  std::vector<int64_t> sizes = StepToEnd(extract, output);
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], 16384);
  EXPECT_EQ(sizes[1], 32768);
  EXPECT_EQ(sizes[2], 40000);
  EXPECT_EQ(ReadTextFile(output), data);
  // A start after the end does not rewind: it ends at once, reports again,
  // and leaves the file it wrote alone.
  SkinFileExtract_Start(extract);
  SkinFileExtract_Extract(extract);
  EXPECT_TRUE(SkinFileExtract_IsDone(extract));
  EXPECT_EQ(ReadTextFile(output), data);
  // The second start adds a Complete but no second Start, so a listener can hear more Complete
  // notes than Start notes from one extract.
  EXPECT_EQ(Completions(extract),
            "Start Complete{successful:true} Complete{successful:true} ");
  SkinFileExtract_Release(&extract);
}

TEST_F(SkinFileExtractTest, EmptyFileCompletesOnItsFirstStep) {
  objects_.skin.Write("empty.txt", "");
  // The old text makes the check meaningful: reading back an empty string shows that the target
  // was cut to zero, not just left untouched.
  std::string output = objects_.disk.Write("was-full.txt", "old content");
  SkinFileExtract *extract = SkinFileExtract_Create();
  SkinFileExtract_SetFilename(extract, "empty.txt");
  SkinFileExtract_SetOutputFilename(extract, output.c_str());
  SkinFileExtract_Start(extract);
  SkinFileExtract_Extract(extract);
  EXPECT_TRUE(SkinFileExtract_IsDone(extract));
  EXPECT_TRUE(SkinFileExtract_IsSuccessful(extract));
  EXPECT_EQ(ReadTextFile(output), "");
  SkinFileExtract_Release(&extract);
}

// The source has to be larger than one 16384-byte step, because a file that ended on the first
// step would leave nothing queued for the release to drop. No output name is set, so the data goes
// to memory.
TEST_F(SkinFileExtractTest, ReleaseDropsItsQueuedStep) {
  objects_.skin.Write("big.bin", SkinFixture_Pattern(40000));
  SkinFileExtract *extract = SkinFileExtract_Create();
  SkinFileExtract_SetFilename(extract, "big.bin");
  SkinFileExtract_Start(extract);
  SkinFileExtract_Extract(extract); // queues the next step
  SkinFileExtract_Release(&extract);
  objects_.Pass(); // would run on the freed object
  // Release takes the address of the pointer and clears it, so the caller is not left holding the
  // freed object.
  EXPECT_EQ(extract, nullptr);
}

TEST_F(SkinFileExtractTest, PageReadsTheFileFromMemoryAsBase64Slices) {
  objects_.skin.Write("data/blob.bin", SkinFixture_Pattern(40000));
  std::string id = objects_.Create("KVT.SkinFileExtract");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"setFilename","filename":"data/blob.bin"})"),
            R"({"returnValue":true})");
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"getFilename"})"),
            R"({"returnValue":"data/blob.bin"})");
  // The output name stays empty on purpose: that is what keeps the extracted bytes in memory,
  // where getBufferSize and getBuffer can reach them.
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"getOutputFilename"})"), R"({"returnValue":""})");
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"start"})"), R"({"returnValue":true})");
  // Nothing is stepped by hand here; pumping lets the queued steps run. Waiting for exactly these
  // two names also makes index 1 below the Complete note.
  ASSERT_TRUE(objects_.PumpUntil([&] { return objects_.Names("SkinFileExtract", id) == "Start Complete"; }));
  EXPECT_EQ(objects_.Heard("SkinFileExtract", id)[1].info, "{successful:true}");
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"getBufferSize"})"), R"({"returnValue":40000})");
  // Byte i of the pattern is i % 251, so the first slice is the bytes 0 to 9. An offset or length
  // that selects nothing is answered with null, while a missing argument, a wrong type or an
  // unknown method fails the whole call.
  struct Case {
    const char *call;
    const char *answer;
  } cases[] = {
      {R"({"method":"getBuffer","offset":0,"length":10})", R"({"returnValue":"AAECAwQFBgcICQ=="})"},
      // 39998 % 251 = 89, 39999 % 251 = 90: cut at the end.
      {R"({"method":"getBuffer","offset":39998,"length":100})", R"({"returnValue":"WVo="})"},
      {R"({"method":"getBuffer","offset":40000,"length":10})", R"({"returnValue":null})"},
      {R"({"method":"getBuffer","offset":-1,"length":10})", R"({"returnValue":null})"},
      {R"({"method":"getBuffer","offset":5,"length":0})", R"({"returnValue":null})"},
      {R"({"method":"getBuffer","offset":0})", "(failed)"},
      {R"({"method":"getBuffer","offset":"0","length":1})", "(failed)"},
      {R"({"method":"setFilename"})", "(failed)"},
      {R"({"method":"noSuchMethod"})", "(failed)"},
  };
  for (const Case &c : cases) EXPECT_EQ(objects_.Invoke(id, c.call), c.answer) << c.call;
  EXPECT_TRUE(objects_.Release(id));
}

TEST_F(SkinFileExtractTest, NamesOutsideTheSkinOrMissingFail) {
  objects_.disk.Write("secret.txt", "outside the skin");
  // Only the last part of the disk tree's root is used, so this name reaches secret.txt only while
  // both trees share a parent folder. If they were created apart, the case would shrink to one
  // more missing file.
  std::string rel = "../" + objects_.disk.root().substr(objects_.disk.root().rfind('/') + 1) + "/secret.txt";
  // The third name begins inside the skin, but its two upward steps outnumber its one folder, so
  // it ends one level above the root.
  for (const std::string &name : {rel, std::string("missing.txt"), std::string("a/../../x.txt")}) {
    std::string output = objects_.disk.Path("never.txt");
    SkinFileExtract *extract = SkinFileExtract_Create();
    SkinFileExtract_SetFilename(extract, name.c_str());
    SkinFileExtract_SetOutputFilename(extract, output.c_str());
    SkinFileExtract_Start(extract);
    SkinFileExtract_Extract(extract);
    // A failed extract is also done, so IsDone alone says nothing about the result; IsSuccessful
    // or the info of the Complete note has to be read too.
    EXPECT_TRUE(SkinFileExtract_IsDone(extract)) << name;
    EXPECT_FALSE(SkinFileExtract_IsSuccessful(extract)) << name;
    // The target must not even be created, which means the source has to be opened before the
    // output is touched.
    EXPECT_FALSE(PathExists(output)) << name;
    EXPECT_EQ(Completions(extract), "Start Complete{successful:false} ") << name;
    SkinFileExtract_Release(&extract);
  }
}

TEST_F(SkinFileExtractTest, OutputThatCannotBeWrittenFails) {
  RetryCounter retries; // the open's retries are counted, not slept
  objects_.skin.Write("page.html", "<html></html>");
  // A folder stands in for the unwritable target because opening one for writing fails for every
  // user, whereas permission bits would not stop a test run as root.
  std::string folder = objects_.disk.MakeDir("folder");
  SkinFileExtract *extract = SkinFileExtract_Create();
  SkinFileExtract_SetFilename(extract, "page.html");
  SkinFileExtract_SetOutputFilename(extract, folder.c_str());
  SkinFileExtract_Start(extract);
  SkinFileExtract_Extract(extract);
  EXPECT_TRUE(SkinFileExtract_IsDone(extract));
  EXPECT_FALSE(SkinFileExtract_IsSuccessful(extract));
  SkinFileExtract_Release(&extract);
}

TEST_F(SkinFileExtractTest, OverlongPathsAreRefusedNotCut) {
  SkinFileExtract *extract = SkinFileExtract_Create();
  // As many characters as the buffer has bytes leaves no room for the terminating zero, so this is
  // the shortest length that must be refused. Dropping one character with substr(1) gives the
  // longest that fits.
  std::string longer(SKINFILEEXTRACT_PATH_SIZE, 'a');
  EXPECT_FALSE(SkinFileExtract_SetOutputFilename(extract, longer.c_str()));
  // A refused name leaves the field as it was, here still empty, so no shortened path can end up
  // naming some other file.
  EXPECT_STREQ(SkinFileExtract_GetOutputFilename(extract), "");
  EXPECT_TRUE(SkinFileExtract_SetFilename(extract, longer.substr(1).c_str()));
  SkinFileExtract_Release(&extract);
}

} // namespace
