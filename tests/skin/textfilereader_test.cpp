// Text files read chunk by chunk as a page receives them.
#include "skin/textfilereader.h"

#include <gtest/gtest.h>

#include <string>

#include "core/apigen.h"
#include "tests/support/skin_objects.h"

namespace {

// The comparison is made while compiling, so a changed hash function or a renamed method stops the
// build before a single test runs.
static_assert(ApiGen_MethodHash("setFileName") == 0x96AB2397u);
static_assert(ApiGen_MethodHash("getFileName") == 0x888494DEu);
static_assert(ApiGen_MethodHash("setBufferSize") == 0x8544944Bu);
static_assert(ApiGen_MethodHash("getFileSize") == 0x2167CEB2u);
static_assert(ApiGen_MethodHash("getBytesLeft") == 0xBF389ACEu);

// The alphabet repeats every 26 characters and 4095 leaves a remainder of 13, so the second chunk
// starts at 'n' where the first starts at 'a'. Swapping or repeating these chunks therefore
// changes the joined text.
std::string Text(size_t count) {
  std::string out(count, ' ');
  for (size_t i = 0; i < count; i++) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

class TextFileReaderTest : public ::testing::Test {
protected:
  // Only names the file; reading waits for "start". The path is pasted into the JSON text
  // unescaped, so it must not hold quotes or backslashes.
  std::string Open(const std::string &path) {
    std::string id = objects_.Create("KVT.TextFileReader");
    EXPECT_EQ(objects_.Invoke(id, R"({"method":"setFileName","fileName":")" + path + R"("})"),
              R"({"returnValue":true})");
    return id;
  }
  // Counts the Complete notes heard so far, earlier runs included. A test that starts the same
  // reader twice must clear the notes in between or ask for a count of 2.
  bool Completed(const std::string &id, size_t count = 1) {
    return objects_.PumpUntil([&] {
      size_t seen = 0;
      for (const HeardNote &note : objects_.Heard("TextFileReader", id)) seen += note.name == "Complete";
      return seen >= count;
    });
  }
  // "Read:<bytes>" per chunk, then the other notes with their info.
  std::string Outcome(const std::string &id) {
    std::string out;
    for (const HeardNote &note : objects_.Heard("TextFileReader", id))
      out += (out.empty() ? "" : " ") +
             (note.name == "Read" ? "Read:" + std::to_string(note.text.size()) : note.name + note.info);
    return out;
  }
  SkinObjects objects_;
};

TEST_F(TextFileReaderTest, ChunksOfBufferSizeLessOne) {
  const std::string data = Text(10000);
  std::string id = Open(objects_.disk.Write("ten.txt", data));
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"getBufferSize"})"), R"({"returnValue":4096})");
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"start"})"), R"({"returnValue":true})");
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"getFileSize"})"), R"({"returnValue":10000})");
  ASSERT_TRUE(Completed(id));
  // A chunk carries one byte less than the buffer size: 4096 gives 4095, and 10000 = 4095 + 4095 +
  // 1810.
  EXPECT_EQ(Outcome(id), "Start Read:4095 Read:4095 Read:1810 Complete{successful:true}");
  std::string joined;
  for (const HeardNote &note : objects_.Heard("TextFileReader", id)) joined += note.text;
  EXPECT_EQ(joined, data);
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"getBytesLeft"})"), R"({"returnValue":0})");
  // A second run reads from the start again; the delivered count goes on.
  objects_.heard.clear();
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"start"})"), R"({"returnValue":true})");
  ASSERT_TRUE(Completed(id));
  // The file size minus everything delivered over both runs: 10000 - 20000 = -10000.
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"getBytesLeft"})"), R"({"returnValue":-10000})");
}

TEST_F(TextFileReaderTest, BufferSizeBelowOneIsRefused) {
  std::string id = Open(objects_.disk.Write("short.txt", "hello world"));
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"setBufferSize","bufferSize":0})"), R"({"returnValue":false})");
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"setBufferSize","bufferSize":-4})"), R"({"returnValue":false})");
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"getBufferSize"})"), R"({"returnValue":4096})");
  // After two refusals the size is still the default 4096. The accepted 5 gives chunks of 4, so
  // the 11 bytes arrive as 4 + 4 + 3.
  EXPECT_EQ(objects_.Invoke(id, R"({"method":"setBufferSize","bufferSize":5})"), R"({"returnValue":true})");
  objects_.Invoke(id, R"({"method":"start"})");
  ASSERT_TRUE(Completed(id));
  EXPECT_EQ(Outcome(id), "Start Read:4 Read:4 Read:3 Complete{successful:true}");
}

TEST_F(TextFileReaderTest, FilesThatCannotBeReadComplete) {
  // Open expects setFileName to accept both paths, so the failure shows only in the run: no Start
  // note, just a Complete that reports no success.
  for (const std::string &path : {std::string(""), objects_.disk.Path("missing.txt")}) {
    std::string id = Open(path);
    objects_.Invoke(id, R"({"method":"start"})");
    ASSERT_TRUE(Completed(id)) << path;
    EXPECT_EQ(Outcome(id), "Complete{successful:false}") << path;
  }
}

TEST_F(TextFileReaderTest, ReleaseStopsTheQueuedReads) {
  std::string id = Open(objects_.disk.Write("ten.txt", Text(10000)));
  objects_.Invoke(id, R"({"method":"start"})");
  EXPECT_TRUE(objects_.Release(id));
  // There is no Complete note to wait for, so a fixed number of passes gives any read still queued
  // its chance to show up.
  for (int i = 0; i < 20; i++) objects_.Pass();
  EXPECT_EQ(Outcome(id), "Start");
}

} // namespace
