// The enciphering stream with the real RC4 and AES ciphers: known answers,
// round trips over any split of the data, the caller's data left alone, an
// inner stream replaced mid-way, refused bytes never passed on, and the
// pass-through operations.
#include "core/cryptstream.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/aes.h"
#include "core/memstream.h"
#include "core/nullstream.h"
#include "core/rc4.h"
#include "core/str.h"
#include "core/streamview.h"
#include "tests/support/fd_stream.h"
#include "tests/support/temp_home.h"

namespace {

std::string Hex(const std::string &bytes) {
  std::vector<char> out(bytes.size() * 2 + 1);
  String_BytesToHex(bytes.data(), static_cast<int32_t>(bytes.size()), true, out.data(),
                    static_cast<int32_t>(out.size()));
  return out.data();
}

std::string FromHex(const char *hex) {
  std::vector<uint8_t> out(strlen(hex) / 2);
  int32_t count = 0;
  String_HexToBytes(hex, out.data(), static_cast<int32_t>(out.size()), &count);
  return std::string(reinterpret_cast<const char *>(out.data()), static_cast<size_t>(count));
}

std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i++) out[i] = static_cast<char>((i * 37 + 11) & 0xFF);
  return out;
}

const uint8_t *U8(const char *text) { return reinterpret_cast<const uint8_t *>(text); }

// A memory stream with growth, and its contents.
struct Mem {
  MemStream *mem = MemStream_Create();
  Mem() { MemStream_SetAutoGrow(mem, true); }
  ~Mem() { MemStream_Release(&mem); }
  Stream *get() { return MemStream_GetStream(mem); }
  std::string Contents() {
    std::string out(static_cast<size_t>(MemStream_GetLength(mem)), '\0');
    int32_t got = 0;
    if (!out.empty()) MemStream_PeekAt(mem, 0, out.data(), static_cast<int32_t>(out.size()), &got);
    return out;
  }
};

// An enciphering stream bound to a cipher and keyed for both directions.
struct Crypt {
  CryptStream *crypt = CryptStream_Create();
  Crypt(const CryptSymmetricInterface *cipher, const std::string &key, Stream *inner) {
    EXPECT_TRUE(CryptStream_SetInterface(crypt, cipher));
    const uint8_t *k = U8(key.c_str());
    int32_t n = static_cast<int32_t>(key.size());
    EXPECT_TRUE(CryptStream_SetEncryptKey(crypt, k, n, nullptr, 0));
    EXPECT_TRUE(CryptStream_SetDecryptKey(crypt, k, n, nullptr, 0));
    CryptStream_SetInnerStream(crypt, inner);
  }
  ~Crypt() { CryptStream_Release(&crypt); }
  Stream *get() { return CryptStream_GetStream(crypt); }
};

// Writes data through stream in pieces of the given sizes (cycled).
void WriteInPieces(Stream *stream, const std::string &data, const std::vector<int> &sizes) {
  size_t at = 0, i = 0;
  while (at < data.size()) {
    size_t n = std::min(static_cast<size_t>(sizes[i++ % sizes.size()]), data.size() - at);
    int32_t written = 0;
    ASSERT_TRUE(Stream_Write(stream, data.data() + at, static_cast<int32_t>(n), &written));
    ASSERT_EQ(written, static_cast<int32_t>(n));
    at += n;
  }
}

std::string ReadInPieces(Stream *stream, const std::vector<int> &sizes) {
  std::string out;
  std::vector<char> buffer(200000);
  for (size_t i = 0;; i++) {
    int32_t got = 0;
    bool ok = Stream_Read(stream, buffer.data(), sizes[i % sizes.size()], &got);
    out.append(buffer.data(), static_cast<size_t>(got));
    if (!ok) return out;
  }
}

// ---- RC4 --------------------------------------------------------------------

TEST(CryptStreamRc4, MatchesTheKnownKeyStream) {
  struct Case {
    const char *key, *plain, *cipher_hex;
  } cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    Mem sink;
    Crypt crypt(&Rc4_Interface, c.key, sink.get());
    std::string plain = c.plain;
    int32_t written = 0;
    ASSERT_TRUE(Stream_Write(crypt.get(), plain.data(), static_cast<int32_t>(plain.size()),
                             &written));
    EXPECT_EQ(written, static_cast<int32_t>(plain.size()));
    EXPECT_EQ(Hex(sink.Contents()), c.cipher_hex);
    EXPECT_EQ(plain, c.plain); // the caller's data is unchanged
  }
}

TEST(CryptStreamRc4, RoundTripsOverAnySplitOfTheData) {
  std::string data = Pattern(100000);
  const std::vector<std::vector<int>> writes = {{1}, {7, 4096, 13}, {65536}, {100000}};
  const std::vector<std::vector<int>> reads = {{100000}, {1, 3, 5000}, {4096}};
  for (size_t w = 0; w < writes.size(); w++) {
    for (size_t r = 0; r < reads.size(); r++) {
      SCOPED_TRACE(testing::Message() << "write set " << w << " read set " << r);
      Mem channel;
      {
        Crypt writer(&Rc4_Interface, "end point id 1234", channel.get());
        WriteInPieces(writer.get(), data, writes[w]);
      }
      std::string wire = channel.Contents();
      ASSERT_EQ(wire.size(), data.size());
      EXPECT_NE(wire, data);
      Stream_Seek(channel.get(), 0, STREAM_SEEK_SET);
      Crypt reader(&Rc4_Interface, "end point id 1234", channel.get());
      EXPECT_EQ(ReadInPieces(reader.get(), reads[r]), data);
    }
  }
}

TEST(CryptStreamRc4, AnotherKeyDoesNotDecipher) {
  Mem channel;
  {
    Crypt writer(&Rc4_Interface, "right key", channel.get());
    WriteInPieces(writer.get(), "a message of some length", {5});
  }
  Crypt reader(&Rc4_Interface, "wrong key", channel.get());
  EXPECT_NE(ReadInPieces(reader.get(), {100}), "a message of some length");
}

TEST(CryptStreamRc4, CipherStateCarriesOnAcrossReplacedInnerStreams) {
  // Each received chunk arrives in a new view; one reading stream deciphers
  // them all in order.
  std::string data = Pattern(3000);
  Mem channel;
  {
    Crypt writer(&Rc4_Interface, "chunked", channel.get());
    WriteInPieces(writer.get(), data, {1000});
  }
  std::string wire = channel.Contents();
  Crypt reader(&Rc4_Interface, "chunked", nullptr);
  std::string received;
  for (size_t at = 0; at < wire.size(); at += 700) {
    std::string chunk = wire.substr(at, 700);
    StreamView *view = StreamView_Create();
    StreamView_SetBuffer(view, chunk.data(), static_cast<int64_t>(chunk.size()), 0);
    CryptStream_SetInnerStream(reader.crypt, StreamView_GetStream(view));
    received += ReadInPieces(reader.get(), {256});
    StreamView_Release(&view);
  }
  EXPECT_EQ(received, data);
}

TEST(CryptStreamRc4, ThroughARealFile) {
  TempHome home;
  std::string path = home.Join("cipher.bin");
  std::string data = Pattern(20000);
  {
    FdStream file(OpenForTest(path, O_WRONLY | O_CREAT | O_TRUNC));
    Crypt writer(&Rc4_Interface, "file key", file.get());
    WriteInPieces(writer.get(), data, {333});
    EXPECT_TRUE(Stream_Flush(writer.get()));
    EXPECT_TRUE(Stream_Close(writer.get()));
    EXPECT_EQ(file.fd, -1);
  }
  std::string wire = ReadBytesFile(path);
  EXPECT_EQ(wire.size(), data.size());
  EXPECT_NE(wire, data);
  FdStream file(OpenForTest(path, O_RDONLY));
  Crypt reader(&Rc4_Interface, "file key", file.get());
  int64_t size = 0;
  ASSERT_TRUE(Stream_GetSize(reader.get(), &size));
  EXPECT_EQ(size, 20000);
  EXPECT_EQ(ReadInPieces(reader.get(), {4096}), data);
  int64_t position = 0;
  ASSERT_TRUE(Stream_Tell(reader.get(), &position));
  EXPECT_EQ(position, 20000);
  EXPECT_TRUE(Stream_IsOpen(reader.get()));
}

// ---- AES --------------------------------------------------------------------

TEST(CryptStreamAes, EcbMatchesTheStandardVector) {
  std::string key = FromHex("000102030405060708090a0b0c0d0e0f");
  std::string plain = FromHex("00112233445566778899aabbccddeeff");
  Mem sink;
  Crypt crypt(&Aes_Interface, key, sink.get());
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(crypt.get(), plain.data(), 16, &written));
  EXPECT_EQ(Hex(sink.Contents()), "69c4e0d86a7b0430d8cdb78070b4c55a");
  // The other end, with a cipher of its own, reads the plain block back.
  Stream_Seek(sink.get(), 0, STREAM_SEEK_SET);
  Crypt reader(&Aes_Interface, key, sink.get());
  char buffer[16];
  int32_t got = 0;
  ASSERT_TRUE(Stream_Read(reader.get(), buffer, 16, &got));
  EXPECT_EQ(std::string(buffer, 16), plain);
}

TEST(CryptStreamAes, BytesTheCipherRefusesAreNeverPassedOn) {
  // ECB takes whole blocks only: a 10-byte write must not reach the inner
  // stream in plain text, and a 10-byte read must not hand out cipher text.
  std::string key(16, 'k');
  Mem sink;
  Crypt crypt(&Aes_Interface, key, sink.get());
  int32_t written = -1;
  EXPECT_FALSE(Stream_Write(crypt.get(), "plain text", 10, &written));
  EXPECT_EQ(written, 0);
  EXPECT_EQ(MemStream_GetLength(sink.mem), 0);

  int32_t appended = 0;
  MemStream_Append(sink.mem, "0123456789", 10, &appended);
  char buffer[10] = {};
  int32_t got = -1;
  EXPECT_FALSE(Stream_Read(crypt.get(), buffer, 10, &got));
  EXPECT_EQ(got, 0);
}

// ---- Missing slots and pass-through -----------------------------------------

TEST(CryptStream, AnswersFalseWithoutTheInnerSlot) {
  Crypt crypt(&Rc4_Interface, "k", nullptr);
  char c = 'x';
  int32_t count = -1;
  int64_t value = -1;
  EXPECT_FALSE(Stream_Write(crypt.get(), &c, 1, &count));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(Stream_Read(crypt.get(), &c, 1, &count));
  EXPECT_FALSE(Stream_Seek(crypt.get(), 0, STREAM_SEEK_SET));
  EXPECT_FALSE(Stream_Flush(crypt.get()));
  EXPECT_FALSE(Stream_Tell(crypt.get(), &value));
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(Stream_GetSize(crypt.get(), &value));
  EXPECT_FALSE(Stream_IsOpen(crypt.get()));
  EXPECT_FALSE(Stream_Close(crypt.get()));
  EXPECT_FALSE(Stream_SupportsPeek(crypt.get()));

  // A memory stream cannot flush; a view has no flush either.
  Mem sink;
  CryptStream_SetInnerStream(crypt.crypt, sink.get());
  EXPECT_FALSE(Stream_Flush(crypt.get()));
  EXPECT_FALSE(Stream_Write(crypt.get(), &c, 0, &count));
}

TEST(CryptStream, FlushPassesToAWritableInnerStream) {
  NullStream *null = NullStream_Create();
  Crypt crypt(&Rc4_Interface, "k", NullStream_GetStream(null));
  EXPECT_TRUE(Stream_Flush(crypt.get()));
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(crypt.get(), "abc", 3, &written));
  EXPECT_EQ(NullStream_GetLength(null), 3);
  NullStream_Release(&null);
}

TEST(CryptStream, SeekAndTellPassToTheInnerStream) {
  Mem sink;
  Crypt crypt(&Rc4_Interface, "k", sink.get());
  WriteInPieces(crypt.get(), "0123456789", {10});
  int64_t position = 0;
  ASSERT_TRUE(Stream_Tell(crypt.get(), &position));
  EXPECT_EQ(position, 10);
  ASSERT_TRUE(Stream_Seek(crypt.get(), 4, STREAM_SEEK_SET));
  ASSERT_TRUE(Stream_Tell(sink.get(), &position));
  EXPECT_EQ(position, 4);
  EXPECT_FALSE(Stream_Seek(crypt.get(), 11, STREAM_SEEK_SET));
}

} // namespace
