// The host's response bodies: every kind gives exactly its bytes through
// reads of any size, then answers false with nothing, and frees what it took
// over when released. Skin files are real files of a skin folder.
#include "browser/edge/edgestreams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/memstream.h"
#include "core/stream.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/support/file_tree.h"
#include "tests/support/skin_fixtures.h"

namespace {

// Reads the body to its end in pieces of step bytes; the read after the end
// must bring nothing.
std::string ReadAll(EdgeResponseStream *response, int32_t step) {
  Stream *stream = EdgeResponseStream_GetStream(response);
  std::string out;
  // The piece is one step long and reused for each read; only its first got bytes are appended, so
  // a short last read adds no stale bytes.
  std::string piece(static_cast<size_t>(step), '\0');
  int32_t got = 0;
  // The guard ends the loop if a stream never answers false; the check after the loop then fails
  // instead of the test hanging.
  for (int guard = 0; guard < 1000000 && Stream_Read(stream, piece.data(), step, &got); ++guard) {
    EXPECT_GT(got, 0);
    out.append(piece.data(), static_cast<size_t>(got));
  }
  // Starting from -1 shows that the failing read itself sets the count to 0, rather than leaving
  // the old value alone.
  got = -1;
  EXPECT_FALSE(Stream_Read(stream, piece.data(), step, &got));
  EXPECT_EQ(got, 0);
  return out;
}

// Shared by the tests through FreeCounted, so each check sets it to 0 before making its stream.
int g_freed = 0;

// Matches the new char[] of the buffers handed over here.
void FreeCounted(char **buffer) {
  ++g_freed;
  delete[] *buffer;
  *buffer = nullptr;
}

class EdgeStreamsTest : public ::testing::Test {
 protected:
  // The skin path must be set before OpenFile, which names data.bin relative to it.
  void SetUp() override {
    data_ = SkinFixture_Pattern(70000);
    skin_.Write("data.bin", data_);
    ASSERT_TRUE(SkinFile_SetSkinPath(skin_.root().c_str()));
  }
  void TearDown() override { SkinFile_Unload(); }

  // The caller owns the result until a stream takes it over. EXPECT is used because ASSERT cannot
  // return from a function with a result.
  SkinFile *OpenFile() {
    SkinFile *file = SkinFile_Create();
    EXPECT_TRUE(SkinFile_Open(file, "data.bin"));
    return file;
  }

  TempTree skin_;
  std::string data_;
};

TEST_F(EdgeStreamsTest, EveryKindGivesItsBytesAndThenNothing) {
  // Eleven bytes with a zero inside: sizeof minus the terminator keeps them all, where a C string
  // would stop at the zero. The copy case takes 10, leaving out the final d.
  const char bytes[] = "id-\xC3\xBC-\0-end";
  const std::string text(bytes, sizeof(bytes) - 1);
  struct Case {
    const char *name;
    // A function, not a stream, because reading uses a stream up and every step size needs a new
    // one.
    std::function<EdgeResponseStream *()> make;
    std::string expected;
  };
  const Case cases[] = {
      {"copy", [&] { return EdgeBufferStream_Create(text.data(), 10); }, text.substr(0, 10)},
      {"empty copy", [] { return EdgeBufferStream_Create(nullptr, 0); }, ""},
      {"handed-over buffer",
       [&] {
         char *buffer = new char[data_.size()];
         memcpy(buffer, data_.data(), data_.size());
         return EdgeOwnedBufferStream_Create(&buffer, static_cast<int64_t>(data_.size()),
                                             FreeCounted);
       },
       data_},
      {"whole skin file",
       [&] {
         SkinFile *file = OpenFile();
         return SkinFileEdgeStream_Create(&file, static_cast<int64_t>(data_.size()));
       },
       data_},
      {"range of a skin file",
       [&] {
         SkinFile *file = OpenFile();
         // The stream starts at the file's current position, so this one gives bytes 1000 to 5999.
         EXPECT_TRUE(SkinFile_Seek(file, 1000, 0));
         return SkinFileEdgeStream_Create(&file, 5000);
       },
       data_.substr(1000, 5000)},
      {"skin file shorter than announced",
       [&] {
         SkinFile *file = OpenFile();
         // Only 70000 - 69000 = 1000 bytes remain of the 5000 announced; the body must end there
         // without an error or padding.
         EXPECT_TRUE(SkinFile_Seek(file, 69000, 0));
         return SkinFileEdgeStream_Create(&file, 5000);
       },
       data_.substr(69000)},
      {"memory stream from its position",
       [&] {
         MemStream *memory = MemStream_Create();
         MemStream_SetAutoGrow(memory, true);
         int32_t written = 0;
         MemStream_Append(memory, data_.data(), 3000, &written);
         // With 3000 bytes written and the position set to 100, 2900 are left to give.
         Stream_Seek(MemStream_GetStream(memory), 100, STREAM_SEEK_SET);
         return StreamEdgeStream_Create(&memory);
       },
       data_.substr(100, 2900)},
  };
  for (const Case &c : cases) {
    // Steps of 4096 split 70000 bytes into 17 full pieces and one of 368; 1 << 20 asks for more
    // than any body holds.
    for (int32_t step : {1, 7, 4096, 1 << 20}) {
      // Skips the 70000-byte bodies byte by byte; the 5000-byte range still runs.
      if (step == 1 && c.expected.size() > 10000) continue;
      SCOPED_TRACE(std::string(c.name) + " in steps of " + std::to_string(step));
      g_freed = 0;
      EdgeResponseStream *response = c.make();
      ASSERT_NE(response, nullptr);
      EXPECT_EQ(ReadAll(response, step), c.expected);
      EdgeResponseStream_Release(response);
      // Counted after the release, so 1 means freed exactly once over reading and releasing
      // together.
      EXPECT_EQ(g_freed, std::string(c.name) == "handed-over buffer" ? 1 : 0);
    }
  }
}

TEST_F(EdgeStreamsTest, TheStreamsTakeOverWhatTheyAreGiven) {
  char *buffer = new char[4]{'a', 'b', 'c', 'd'};
  g_freed = 0;
  EdgeResponseStream *owned = EdgeOwnedBufferStream_Create(&buffer, 4, FreeCounted);
  // The cleared pointer tells the caller that it no longer owns the buffer.
  EXPECT_EQ(buffer, nullptr);
  // Released unread: the buffer still goes, once.
  EdgeResponseStream_Release(owned);
  EXPECT_EQ(g_freed, 1);

  SkinFile *file = OpenFile();
  EdgeResponseStream *from_file = SkinFileEdgeStream_Create(&file, 10);
  EXPECT_EQ(file, nullptr);
  EdgeResponseStream_Release(from_file);

  MemStream *memory = MemStream_Create();
  EdgeResponseStream *from_memory = StreamEdgeStream_Create(&memory);
  EXPECT_EQ(memory, nullptr);
  EdgeResponseStream_Release(from_memory);

  // A copy does not depend on the caller's bytes staying put.
  std::string text = "instance-1";
  EdgeResponseStream *copy = EdgeBufferStream_Create(text.data(), 10);
  // The new text has the same length, so it overwrites the bytes in place, and a stream that kept
  // the pointer would give X's.
  text.assign("XXXXXXXXXX");
  EXPECT_EQ(ReadAll(copy, 3), "instance-1");
  EdgeResponseStream_Release(copy);
}

} // namespace
