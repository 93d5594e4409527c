// Texts written into real files as a page writes them.
#include "skin/textfilewriter.h"

#include <gtest/gtest.h>

#include <string>

#include "core/apigen.h"
#include "tests/support/file_tree.h"
#include "tests/support/skin_objects.h"
#include "tests/support/temp_home.h"

namespace {

static_assert(ApiGen_MethodHash("open") == 0xA47083A4u);
static_assert(ApiGen_MethodHash("write") == 0x7D6B7A5Fu);
static_assert(ApiGen_MethodHash("close") == 0x130181C4u);

class TextFileWriterTest : public ::testing::Test {
protected:
  std::string Call(const std::string &json) { return objects_.Invoke(id_, json); }
  std::string OpenCall(const std::string &path) {
    return Call(R"({"method":"open","path":")" + path + R"("})");
  }
  SkinObjects objects_;
  // Must stay below objects_: members are initialised in the order they are declared, and Create
  // needs a finished objects_.
  std::string id_ = objects_.Create("KVT.TextFileWriter");
};

TEST_F(TextFileWriterTest, ShorterTextOverALongerFileLeavesOnlyTheText) {
  std::string path = objects_.disk.Write("file.txt", "abcdef");
  EXPECT_EQ(OpenCall(path), R"({"returnValue":true})");
  EXPECT_EQ(Call(R"({"method":"write","value":"abc"})"), R"({"returnValue":3})");
  // Writing "abc" over the start of "abcdef" gives the same text, so this only shows that the tail
  // "def" is still there before close.
  EXPECT_EQ(ReadTextFile(path), "abcdef") << "open never truncates";
  EXPECT_EQ(Call(R"({"method":"close"})"), R"({"returnValue":true})");
  // Close cuts the file at the end of what was written, which removes "def".
  EXPECT_EQ(ReadTextFile(path), "abc");
}

TEST_F(TextFileWriterTest, WritesFollowEachOtherAndCountCharacters) {
  EXPECT_EQ(OpenCall(objects_.disk.Path("made.txt")), R"({"returnValue":true})");
  // Six characters but seven bytes in the file, since the accented letter takes two bytes in
  // UTF-8.
  EXPECT_EQ(Call(R"({"method":"write","value":"h\u00e9llo "})"), R"({"returnValue":6})");
  // The surrogate pair counts as one character, so the answer is 2, not the 3 UTF-16 units or the
  // 7 bytes that reach the file.
  EXPECT_EQ(Call(R"({"method":"write","value":"\u20ac\ud83d\ude00"})"), R"({"returnValue":2})");
  EXPECT_EQ(Call(R"({"method":"write","value":""})"), R"({"returnValue":0})");
  EXPECT_EQ(Call(R"({"method":"close"})"), R"({"returnValue":true})");
  EXPECT_EQ(ReadTextFile(objects_.disk.Path("made.txt")), "h\xc3\xa9llo \xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST_F(TextFileWriterTest, FolderPathIsRefusedAndLosesNothing) {
  RetryCounter retries;
  std::string folder = objects_.disk.MakeDir("folder");
  objects_.disk.Write("folder/keep.txt", "keep");
  EXPECT_EQ(OpenCall(folder), R"({"returnValue":false})");
  // After a refused open the calls are still answered: write reports 0 characters and close
  // reports false.
  EXPECT_EQ(Call(R"({"method":"write","value":"abc"})"), R"({"returnValue":0})");
  EXPECT_EQ(Call(R"({"method":"close"})"), R"({"returnValue":false})");
  EXPECT_EQ(ReadTextFile(objects_.disk.Path("folder/keep.txt")), "keep");
}

TEST_F(TextFileWriterTest, MalformedCalls) {
  // "(failed)" means that the call itself was rejected, unlike a returnValue of false: here for a
  // missing path, a number as text and an unknown method.
  EXPECT_EQ(Call(R"({"method":"open"})"), "(failed)");
  EXPECT_EQ(Call(R"({"method":"write","value":3})"), "(failed)");
  EXPECT_EQ(Call(R"({"method":"truncate"})"), "(failed)");
}

} // namespace
