// The repository builder of the tests against the real tools: its digests
// are those of sha1sum and sha256sum, its metafile is JSON that jq reads with
// the builder's figures, its encrypted pieces open with "openssl kdf" and
// "openssl enc", its gzip pieces pass "gzip -t", and its deltas decode with
// "xdelta3 -d". The content-storage tests trust it as their oracle.
#include "tests/support/repo_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/openssl_tool.h"

namespace {

// Cuts the text at its first space or newline, which leaves the digest from a line such as "da39a3
// /tmp/x". With no separator find_first_of gives npos and substr returns the whole text, so empty
// output stays empty.
std::string FirstWord(const std::string &text) { return text.substr(0, text.find_first_of(" \n")); }

// A folder with files of several sizes, an empty file, a link and a read-only file.
void MakeFolder(TempTree *tree) {
  // In name order the folder becomes a.bin, b/c.txt, b/empty, b/link, d.bin, e/readonly. The
  // digest test relies on these positions: index 2 is the empty file, 3 the link and 5 the
  // read-only file. A new entry here shifts those indexes and changes the expected count of 6.
  tree->Write("a.bin", Repo_Bytes(5000, 1));
  tree->Write("b/empty", "");
  tree->Write("b/c.txt", "hello\n");
  tree->Write("d.bin", Repo_Bytes(70000, 2));
  tree->MakeLink("a.bin", "b/link");
  std::string ro = tree->Write("e/readonly", Repo_Bytes(300, 3));
  // The mode is cut after the bytes are written, as a read-only file could not be opened for
  // writing by an ordinary user. The test expects it back as attr 1.
  chmod(ro.c_str(), 0444);
}

// Reads count bytes from at as one big-endian number: the bytes 07 d0 give 7 * 256 + 208 = 2000.
// The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the higher bits.
// The result holds four bytes at most, and at + count must lie within the string.
uint32_t Big(const std::string &bytes, size_t at, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

} // namespace

TEST(RepoBuilderTest, DigestsAndFiguresMatchTheTools) {
  if (!Tool_Available("sha1sum") || !Tool_Available("jq")) GTEST_SKIP() << "no coreutils or jq";
  TempTree tree;
  MakeFolder(&tree);
  TempTree out;
  struct Case {
    const char *algorithm;
    const char *tool;
    bool hash_padding;
    RepoPadStyle style;
  };
  const Case cases[] = {
      {"SHA1", "sha1sum", true, RepoPadStyle::kPerFile},
      {"SHA256", "sha256sum", false, RepoPadStyle::kPadList},
      {"SHA1", "sha1sum", false, RepoPadStyle::kNone},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.algorithm);
    RepoOptions options;
    options.piece_size = 16384;
    options.algorithm = c.algorithm;
    options.hash_padding = c.hash_padding;
    options.pad_style = c.style;
    // Without a pad style the alignment is zero as well, so the files follow each other directly
    // in the stream. The two padded styles align to 4096.
    options.pad_align = c.style == RepoPadStyle::kNone ? 0 : 4096;
    RepoContent content;
    ASSERT_TRUE(Repo_Build(tree.root(), options, &content));
    ASSERT_EQ(content.files.size(), 6u);
    // The stream consists of whole pieces, whatever the files' sizes add up to.
    EXPECT_EQ(content.stream.size() % 16384, 0u);
    EXPECT_EQ(content.files[2].name, "b/empty");
    EXPECT_EQ(content.files[3].link, "a.bin");
    EXPECT_EQ(content.files[5].attr, 1);
    for (int32_t k = 0; k < content.PieceCount(); ++k) {
      // The digest covers the piece with its padding bytes when hash_padding is set and otherwise
      // the file bytes alone, so the tool has to be given the matching form.
      std::string piece = c.hash_padding ? content.PaddedPiece(k) : content.CompactPiece(k);
      ASSERT_TRUE(WriteBinaryFile(out.Path("piece"), piece));
      std::string printed;
      ASSERT_TRUE(Tool_Run({c.tool, out.Path("piece")}, &printed));
      EXPECT_EQ(FirstWord(printed), Hex_Encode(content.digests[k])) << k;
      // The recorded length counts file bytes without padding, also in the case whose digest
      // includes the padding.
      EXPECT_EQ(static_cast<int32_t>(content.CompactPiece(k).size()), content.piece_lengths[k]);
    }
    // The compact pieces together are the files' bytes in name order.
    std::string files = Repo_CompactRange(content, 0, content.PieceCount());
    // The empty file and the link add no bytes, so four of the six entries make up the whole
    // content.
    std::string expected = ReadBinaryFile(tree.Path("a.bin")) + "hello\n" +
                           ReadBinaryFile(tree.Path("d.bin")) + ReadBinaryFile(tree.Path("e/readonly"));
    EXPECT_EQ(files, expected);
    ASSERT_TRUE(Repo_Publish(content, out.Path("pub")));
    std::string figures;
    // The filter turns the metafile into one line of six values. A metafile without a pad member
    // falls back to one entry of offset 0 and size 0, whose sum is 0; otherwise the last entry's
    // offset plus size is the end of the padding. That is why the expected figure below is 0 for
    // each style but the pad list.
    ASSERT_TRUE(Tool_Run({"jq", "-r",
                          "[.id, (.files|length), (.pieces.digests|length), .pieces.size, "
                          ".pieces.digests[0], ((.pad // [{offset:0,size:0}])|last|.offset+.size)]"
                          "|map(tostring)|join(\" \")",
                          out.Path("pub/metafile.json")},
                         &figures));
    // A pad list reaches the stream's end.
    std::string want = "content-1 6 " + std::to_string(content.PieceCount()) + " 16384 " +
                       Repo_Base64(content.digests[0]) + " " +
                       std::to_string(c.style == RepoPadStyle::kPadList ? content.stream.size() : 0);
    EXPECT_EQ(figures, want + "\n");
  }
}

TEST(RepoBuilderTest, EncryptedFormOpensWithOpensslKdfAndEnc) {
  if (!Openssl_Available()) GTEST_SKIP() << "no openssl";
  RepoOptions options;
  options.password = "correct horse";
  options.iterations = 2000;
  std::string salt = Repo_Bytes(16, 7), iv = Repo_Bytes(16, 8);
  // The sizes cover a partial block, one full block, many blocks and no data at all. Even the
  // empty input must give a cipher text of at least one block, which the check on length below
  // asserts.
  for (size_t size : {size_t(1), size_t(16), size_t(1000), size_t(0)}) {
    SCOPED_TRACE(size);
    std::string data = Repo_Bytes(size, 9);
    std::string form = Repo_Encrypt(data, options, salt, iv);
    // The fields are walked in order: the iteration count at 0, the salt at 4, the IV at 22, the
    // check length at 38 and the check cipher at 40. After that the positions depend on the
    // lengths read, so at has to be advanced past each field before the next is taken.
    ASSERT_EQ(Big(form, 0, 2), 2000u);
    ASSERT_EQ(form.substr(4, 16), salt);
    ASSERT_EQ(form.substr(22, 16), iv);
    size_t check_length = Big(form, 38, 2);
    size_t at = 40 + check_length;
    std::string check_cipher = form.substr(40, check_length);
    size_t name1 = static_cast<uint8_t>(form[at]);
    std::string check_name = form.substr(at + 1, name1);
    at += 1 + name1;
    std::string check_digest = form.substr(at, 20);
    at += 20;
    size_t pad = static_cast<uint8_t>(form[at]);
    size_t length = Big(form, at + 1, 4);
    at += 5;
    ASSERT_EQ(length % 16, 0u);
    ASSERT_GT(length, 0u);
    // The data is filled up to the AES block of 16 bytes and the filling is counted in one byte:
    // 1000 bytes with a pad of 8 give a length of 1008. Subtracting the pad must give the input's
    // size back.
    EXPECT_EQ(length - pad, size);
    std::string data_cipher = form.substr(at, length);
    // The integrity digest covers everything up to the end of the data.
    size_t name2 = static_cast<uint8_t>(form[at + length]);
    EXPECT_EQ(form.substr(at + length + 1, name2), "SHA256");
    EXPECT_EQ(form.substr(at + length + 1 + name2), Repo_Digest("SHA256", form.substr(0, at + length)));

    std::string key;
    ASSERT_TRUE(Openssl_Run({"kdf", "-keylen", "32", "-kdfopt", "digest:SHA1", "-kdfopt",
                             "pass:correct horse", "-kdfopt", "hexsalt:" + Hex_Encode(salt), "-kdfopt",
                             "iter:2000", "PBKDF2"},
                            "", &key));
    std::string key_hex;
    // The tool prints the key as text with separators between the bytes, while "enc -K" takes bare
    // hex digits, so everything that is no hex digit is dropped.
    for (char ch : key)
      if (std::isxdigit(static_cast<unsigned char>(ch))) key_hex.push_back(static_cast<char>(std::tolower(ch)));
    std::string plain;
    // The check and the data form one CBC chain: the first data block was mixed with the last
    // check block, so both are decrypted in a single call. With -nopad the tool leaves the zero
    // filling in the output, where the last expectation can look at it.
    ASSERT_TRUE(Openssl_Run({"enc", "-d", "-aes-256-cbc", "-nopad", "-K", key_hex, "-iv", Hex_Encode(iv)},
                            check_cipher + data_cipher, &plain));
    ASSERT_EQ(plain.size(), check_length + length);
    EXPECT_EQ(check_name, "SHA1");
    // Opening the check value and comparing its digest tells a right password from a wrong one
    // without touching the data.
    EXPECT_EQ(Repo_Digest("SHA1", plain.substr(0, check_length)), check_digest);
    EXPECT_EQ(plain.substr(check_length, size), data);
    EXPECT_EQ(plain.substr(check_length + size), std::string(pad, '\0'));
  }
}

TEST(RepoBuilderTest, CompressedPiecesPassGzipAndObjectsCarryTheirHeader) {
  if (!Tool_Available("gzip")) GTEST_SKIP() << "no gzip";
  TempTree out;
  std::vector<std::pair<std::string, std::string>> entries = {{"x", Repo_Bytes(40000, 4)},
                                                               {"y", std::string(30000, 'q')}};
  RepoOptions options;
  options.piece_size = 32768;
  options.compression = RepoCompression::kGzip;
  RepoContent content;
  ASSERT_TRUE(Repo_BuildFrom(entries, options, &content));
  // The entries hold 70000 bytes, more than two pieces of 32768 and less than three, so the last
  // piece is partly padding.
  ASSERT_EQ(content.PieceCount(), 3);
  for (int32_t k = 0; k < content.PieceCount(); ++k) {
    std::string object = Repo_PieceObject(content, k);
    // Four fixed characters and a two-byte number, 3 for gzip, come before the compressed bytes.
    // The body therefore starts at offset 6, and gzip would reject the object with the header left
    // on.
    ASSERT_EQ(object.substr(0, 4), "n+;a");
    EXPECT_EQ(Big(object, 4, 2), 3u);
    ASSERT_TRUE(WriteBinaryFile(out.Path("p.gz"), object.substr(6)));
    EXPECT_TRUE(Tool_Run({"gzip", "-t", out.Path("p.gz")}));
    std::string plain;
    ASSERT_TRUE(Tool_Run({"gzip", "-dc", out.Path("p.gz")}, &plain));
    EXPECT_EQ(plain, content.PaddedPiece(k));
  }
  // The zlib wrapper and the bare forms.
  std::string zlib = Repo_Compress("abc", RepoCompression::kZlib);
  EXPECT_EQ(static_cast<uint8_t>(zlib[0]), 0x78);
  options.compression = RepoCompression::kNone;
  options.piece_header = false;
  options.padded = false;
  ASSERT_TRUE(Repo_BuildFrom(entries, options, &content));
  // With compression, header and padding all turned off, the object is nothing but the file bytes
  // of the piece.
  EXPECT_EQ(Repo_PieceObject(content, 1), content.CompactPiece(1));
}

TEST(RepoBuilderTest, DeltasDecodeWithXdelta3) {
  if (!Tool_Available("xdelta3")) GTEST_SKIP() << "no xdelta3";
  TempTree out;
  std::string one = Repo_Bytes(100000, 5);
  std::string two = one;
  two.replace(20000, 300, Repo_Bytes(300, 6)); // piece 1 changes
  two.replace(70000, 10, "0123456789");   // piece 4 changes
  RepoOptions options;
  options.piece_size = 16384;
  options.pad_align = 4096;
  RepoContent base, next;
  ASSERT_TRUE(Repo_BuildFrom({{"f", one}, {"g", "tail"}}, options, &base));
  ASSERT_TRUE(Repo_BuildFrom({{"f", two}, {"g", "tail"}}, options, &next));
  // The pieces are the first, the two changed ones and the last. The ends matter because a
  // neighbour is missing there; piece 0 is also unchanged, and a delta must still be made for it.
  for (int32_t k : {0, 1, 4, base.PieceCount() - 1}) {
    SCOPED_TRACE(k);
    std::string raw;
    std::string object = Repo_DeltaObject(base, next, k, &raw);
    ASSERT_FALSE(object.empty());
    ASSERT_EQ(object.substr(0, 4), "n+;a");
    EXPECT_EQ(Big(object, 4, 2), 4u);
    int32_t first = static_cast<int32_t>(Big(object, 6, 4));
    int32_t count = static_cast<uint8_t>(object[10]);
    // A delta's source is its own piece and the neighbour on either side, cut off at the ends of
    // the set. Piece 4 reads 3 to 5, so first is 3 and count is 3; piece 0 reads 0 and 1, so first
    // is 0 and count is 2.
    EXPECT_EQ(first, k > 0 ? k - 1 : 0);
    EXPECT_EQ(first + count - 1, std::min(k + 1, base.PieceCount() - 1));
    // The object's windows with a plain file header decode with the tool.
    ASSERT_TRUE(WriteBinaryFile(out.Path("d"), std::string("\xd6\xc3\xc4\x00\x00", 5) + object.substr(11)));
    // The source handed to the tool is the neighbouring pieces without their padding, because the
    // copy addresses in the delta count file bytes alone.
    ASSERT_TRUE(WriteBinaryFile(out.Path("s"), Repo_CompactRange(base, first, count)));
    std::string decoded;
    ASSERT_TRUE(Tool_Run({"xdelta3", "-d", "-c", "-s", out.Path("s"), out.Path("d")}, &decoded));
    EXPECT_EQ(decoded, next.CompactPiece(k));
  }
}
