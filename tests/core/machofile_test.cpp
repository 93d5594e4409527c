// The Mach-O, package and disk-image readers on real files: Mach-O programs
// compiled with clang, linked and ad-hoc signed by ld64.lld, fat files made by
// llvm-lipo, and XAR packages written by bsdtar. Where no tool writes the form
// (CMS signature blobs, alternate code directories, signed package TOCs, disk
// image trailers) a small writer here builds it, with OpenSSL and zlib as the
// independent digest, signing and compression.
#include "core/machofile.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/executable.h"
#include "core/hash.h"
#include "core/memstream.h"
#include "core/stream.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/pki.h"
#include "tests/support/python_tool.h"

// ---- Allocation watch ------------------------------------------------------------------
// This executable's operator new notes the largest single request while a
// watch is on, so a test can show that no buffer of a size that a file merely
// claims is ever made. Every form that pairs with a plain delete is replaced,
// so new and delete always meet over malloc and free.

namespace {
// Atomic because operator new can be called from any thread. It is initialised at compile time, so
// allocations made while other globals are constructed already find it off.
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest_request{0};

void *WatchedAlloc(size_t size) {
  if (g_watching.load(std::memory_order_relaxed)) {
    size_t seen = g_largest_request.load(std::memory_order_relaxed);
    // A failed exchange loads the current value into seen. The loop therefore ends when this size
    // was stored or when another thread has stored one at least as large, and the recorded maximum
    // does not go down.
    while (size > seen && !g_largest_request.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which the operators below would take for a failure, while new must
  // return a usable pointer even for size 0. One byte is asked for instead.
  return std::malloc(size == 0 ? 1 : size);
}

// The largest request made while the object lives.
class AllocationWatch {
public:
  // The old maximum is cleared before watching starts, so requests made earlier do not count. Both
  // variables are shared by the whole program: a second watch inside the first would clear its
  // maximum and switch it off early.
  AllocationWatch() {
    g_largest_request = 0;
    g_watching = true;
  }
  ~AllocationWatch() { g_watching = false; }
  // A copy would end the watch in its destructor while the first object still counts on it.
  AllocationWatch(const AllocationWatch &) = delete;
  AllocationWatch &operator=(const AllocationWatch &) = delete;
  // The size of the largest single request so far, not the sum of them.
  size_t Largest() const { return g_largest_request; }
};
} // namespace

void *operator new(size_t size) {
  void *block = WatchedAlloc(size);
  // The plain form may not return null, so failure is thrown. The nothrow forms below hand the
  // null from malloc straight to their caller.
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return WatchedAlloc(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return WatchedAlloc(size); }
// The replaced operator new takes its blocks from malloc, so free is their
// matching release; GCC only sees the names.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
// The size that the compiler passes is not needed, since free knows its blocks. These forms must
// still be replaced, or a sized delete could reach the library's version with a block from malloc.
void operator delete(void *block, size_t) noexcept { std::free(block); }
void operator delete[](void *block, size_t) noexcept { std::free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { std::free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { std::free(block); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// ---- Byte helpers -------------------------------------------------------------------

uint32_t GetBe32(const std::string &b, size_t at) {
  uint32_t v = 0;
  // The byte goes through uint8_t first because char may be signed: 0x80 would otherwise widen to
  // 0xffffff80 and overwrite the bytes already gathered. The caller sees to it that at + 4 lies
  // within the string.
  for (size_t i = 0; i < 4; i++) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint32_t GetLe32(const std::string &b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<uint8_t>(b[at + i])) << (8 * i);
  return v;
}
uint64_t GetBe64(const std::string &b, size_t at) {
  return (uint64_t{GetBe32(b, at)} << 32) | GetBe32(b, at + 4);
}
std::string Be32(uint32_t v) {
  std::string out(4, '\0');
  // The highest byte comes first: for i = 0 the shift is 24, for i = 3 it is 0. Le32 below differs
  // just in shifting by 8 * i.
  for (int i = 0; i < 4; i++) out[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * (3 - i))) & 0xff);
  return out;
}
std::string Be64(uint64_t v) { return Be32(static_cast<uint32_t>(v >> 32)) + Be32(static_cast<uint32_t>(v)); }
std::string Le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; i++) out[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}
// Eight bytes replace eight bytes, so everything behind them keeps its offset. The string must
// reach to at + 8 already.
void PutBe64(std::string &b, size_t at, uint64_t v) { b.replace(at, 8, Be64(v)); }

// Gives the raw digest bytes, computed by OpenSSL without the project's own hash code, so that a
// fault there cannot hide by appearing on both sides of a comparison.
std::string Digest(const char *name, const std::string &data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, EVP_get_digestbyname(name), nullptr);
  return std::string(reinterpret_cast<char *>(out), length);
}
std::string Hex(const std::string &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// size must be at least the real inflated length; with less room uncompress fails and the
// expectation reports it. The result is cut to the bytes that were produced.
std::string Inflate(const std::string &in, size_t size) {
  std::string out(size, '\0');
  uLongf length = size;
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef *>(out.data()), &length,
                       reinterpret_cast<const Bytef *>(in.data()), in.size()),
            Z_OK);
  out.resize(length);
  return out;
}
std::string Deflate(const std::string &in) {
  // compressBound gives the largest size the output can have, so compress cannot run out of room.
  // The same input gives the same bytes each time, which the package tests need: they sign the
  // digest of Deflate(toc), and Xar::Build compresses that text again.
  uLongf length = compressBound(in.size());
  std::string out(length, '\0');
  compress(reinterpret_cast<Bytef *>(out.data()), &length, reinterpret_cast<const Bytef *>(in.data()),
           in.size());
  out.resize(length);
  return out;
}

// A stream over bytes in memory.
class Bytes {
public:
  explicit Bytes(const std::string &data) : memory_(MemStream_Create()) {
    // The bytes are appended to a stream that starts empty, so it must be allowed to grow.
    // Appending leaves the position at the end, hence the seek back before a reader gets it.
    MemStream_SetAutoGrow(memory_, true);
    int32_t written = 0;
    if (!data.empty()) MemStream_Append(memory_, data.data(), static_cast<int32_t>(data.size()), &written);
    Stream_Seek(stream(), 0, STREAM_SEEK_SET);
  }
  ~Bytes() { MemStream_Release(&memory_); }
  // The object releases memory_ in its destructor, so a copy would release the same stream twice.
  Bytes(const Bytes &) = delete;
  Bytes &operator=(const Bytes &) = delete;
  Stream *stream() { return MemStream_GetStream(memory_); }

private:
  MemStream *memory_;
};

// The first of the names that is in PATH, or "".
std::string FindTool(std::initializer_list<const char *> names) {
  // The order of the list is the order of preference; the callers put the plain name before the
  // one with a version in it.
  for (const char *name : names)
    if (Tool_Available(name)) return name;
  return "";
}

// ---- Code signatures written here ---------------------------------------------------

// Options of a generated thin 64-bit Mach-O with a code signature.
struct SignedImage {
  // With pages of 4096 bytes this makes two full pages and a last one of 1808 bytes. The signature
  // is placed directly after these bytes.
  uint32_t code_limit = 10000; // three pages, the last one short
  // Directory hashes with SHA-1 for type 1 and with SHA-256 for all others, so a test can set a
  // type that the reader refuses while the slots still hold real digests.
  uint8_t hash_type = 2;
  uint8_t hash_size = 32;
  uint8_t page_shift = 12;
  bool first_directory_bad = false; // the primary directory's page 0 slot wrong
  bool alternate = false;           // a second directory in the alternate slot
  // Raises the slot count in the directory without adding hashes, so a reader that trusted the
  // count would read past the directory's end.
  uint32_t extra_slots = 0;         // slots beyond the directory's end
  std::string cms;                  // a signature blob holding these bytes

  // The code directory for the code bytes.
  std::string Directory(const std::string &code, bool bad) const {
    const char *digest = hash_type == 1 ? "SHA1" : "SHA256";
    uint32_t page = 1u << page_shift;
    // Rounds up so that a short last page gets a slot: (10000 + 4095) / 4096 is 3, while 8192
    // bytes give exactly 2.
    uint32_t slots = (code_limit + page - 1) / page;
    std::string hashes;
    for (uint32_t i = 0; i < slots; i++) {
      // The last page is hashed at its real length and not padded: for i = 2 the remaining 10000 -
      // 8192 = 1808 bytes are taken.
      std::string d = Digest(digest, code.substr(size_t{i} * page, std::min(page, code_limit - i * page)));
      // Cuts the digest to the slot size, or fills it with zeros when the slot is longer. This is
      // how the cases with 20-byte slots of SHA-256 come about.
      d.resize(hash_size, '\0');
      hashes += d;
    }
    // Flips one bit in the first byte of slot 0, so page 0 fails while the other slots stay right.
    if (bad) hashes[0] = static_cast<char>(hashes[0] ^ 1);
    // The body holds seven 32-bit fields, four single bytes and a spare field, 36 in all. After
    // the 8 bytes of magic and length the identifier therefore starts at 44, and the hashes follow
    // its 8 bytes at 52, which are the two offsets written here.
    std::string body = Be32(0x20400) + Be32(0) + Be32(44 + 8) /* hash offset */ + Be32(44) +
                       Be32(0) + Be32(slots + extra_slots) + Be32(code_limit);
    body += static_cast<char>(hash_size);
    body += static_cast<char>(hash_type);
    body += '\0';
    body += static_cast<char>(page_shift);
    body += Be32(0); // spare
    std::string blob = Be32(MACHOFILE_CODEDIRECTORY_MAGIC) + Be32(static_cast<uint32_t>(8 + body.size() + 8 + hashes.size())) + body;
    // The length is given because the text has three zero bytes for padding, at which a plain C
    // string would end.
    blob += std::string("ident\0\0\0", 8); // the identifier, then the hashes at 52
    return blob + hashes;
  }

  // The file, and (in *directories) the directory blobs as stored.
  std::string Build(std::vector<std::string> *directories = nullptr) const {
    // The signature's size is part of the signed header: measure, then build.
    std::string first = BuildWith(0, nullptr);
    return BuildWith(static_cast<uint32_t>(first.size() - code_limit), directories);
  }

  std::string BuildWith(uint32_t signature_size, std::vector<std::string> *directories) const {
    std::string code(code_limit, '\0');
    for (uint32_t i = 0; i < code_limit; i++) code[i] = static_cast<char>((i * 7 + 3) & 0xff);
    // These eight fields make the 32-byte header, announcing one load command of 16 bytes. That
    // command follows with its type at 32, its size at 36, the signature's offset at 40 and the
    // signature's size at 44; the damaged files below are patched at these offsets.
    std::string header = Le32(MACHOFILE_MAGIC64) + Le32(MACHOFILE_CPU_X86_64) + Le32(3) + Le32(2) +
                         Le32(1) + Le32(16) + Le32(0) + Le32(0);
    header += Le32(MACHOFILE_LC_CODE_SIGNATURE) + Le32(16) + Le32(code_limit) + Le32(signature_size);
    // The header is put in before the directory is made, so that the hash of page 0 covers it.
    code.replace(0, header.size(), header);
    std::vector<std::string> blobs = {Directory(code, first_directory_bad)};
    std::vector<uint32_t> types = {MACHOFILE_SLOT_CODEDIRECTORY};
    if (alternate) {
      // The alternate directory is built with correct hashes even when the primary one is spoiled,
      // so the file holds one bad and one good directory.
      blobs.push_back(Directory(code, false));
      types.push_back(MACHOFILE_SLOT_ALTERNATE_CODEDIRECTORY);
    }
    // Handed out before the CMS blob joins the list, so the caller gets code directories alone.
    if (directories != nullptr) *directories = blobs;
    if (!cms.empty()) {
      blobs.push_back(Be32(MACHOFILE_SIGNATURE_BLOB_MAGIC) + Be32(static_cast<uint32_t>(8 + cms.size())) + cms);
      types.push_back(MACHOFILE_SLOT_SIGNATURE);
    }
    // Blob offsets count from the start of the super-blob: 12 bytes of head, then 8 for each index
    // entry. A single blob starts at 20; with two, the first starts at 28.
    uint32_t at = 12 + 8 * static_cast<uint32_t>(blobs.size());
    std::string index;
    std::string payload;
    for (size_t i = 0; i < blobs.size(); i++) {
      index += Be32(types[i]) + Be32(at + static_cast<uint32_t>(payload.size()));
      payload += blobs[i];
    }
    std::string super = Be32(MACHOFILE_SUPERBLOB_MAGIC) + Be32(static_cast<uint32_t>(12 + index.size() + payload.size())) +
                        Be32(static_cast<uint32_t>(blobs.size())) + index + payload;
    return code + super;
  }
};

// Runs the page check on a fresh stream. fed receives the digest of what the check put into the
// Hash, so a test can tell which directories were read. digest chooses that Hash alone; the digest
// for the pages comes from the directory.
bool VerifyPages(const std::string &file, std::string *fed = nullptr, const char *digest = "SHA256") {
  Bytes bytes(file);
  Hash *hash = Hash_Create();
  Hash_SetInterface(hash, Hash_GetInterfaceByName(digest));
  bool ok = MachOFile_VerifyCodeDirectory(bytes.stream(), hash);
  // The digest is taken whether or not the check succeeded, because the tests also compare what a
  // failed check has fed.
  uint8_t out[HASH_MAXSIZE];
  Hash_Final(hash, out, sizeof(out));
  if (fed != nullptr) fed->assign(reinterpret_cast<char *>(out), static_cast<size_t>(Hash_GetDigestSize(hash)));
  Hash_Release(&hash);
  return ok;
}

class MachOFileTest : public ::testing::Test {
protected:
  std::string Write(const std::string &name, const std::string &bytes) {
    std::string path = tree_.Path(name);
    WriteBinaryFile(path, bytes);
    return path;
  }

  // A real signed program: clang for x86-64 macOS, linked and ad-hoc signed
  // by ld64.lld. "" when the tools are missing.
  std::string SignedProgram(const std::string &name) {
    // The linker is found under either of two names, and its result is a file that the tests do
    // not have to trust the project's own writer for. An empty return tells the test to skip.
    std::string ld = FindTool({"ld64.lld", "ld64.lld-14"});
    if (!Tool_Available("clang") || ld.empty()) return "";
    std::string source = tree_.Write(name + ".c", "int value = 7;\nint main(void) { return value; }\n");
    std::string object = tree_.Path(name + ".o");
    std::string out = tree_.Path(name);
    if (!Tool_Run({"clang", "-target", "x86_64-apple-macos11", "-c", source, "-o", object}) ||
        !Tool_Run({ld, "-arch", "x86_64", "-platform_version", "macos", "11.0", "11.0",
                   "-adhoc_codesign", "-o", out, object}))
      return "";
    return out;
  }

  // Compiles without linking, so the result is an object file without a code signature. It is
  // empty when clang is missing or cannot build for the target.
  std::string Object(const std::string &name, const std::string &target) {
    std::string source = tree_.Write(name + ".c", "int f(void) { return 1; }\n");
    std::string object = tree_.Path(name + ".o");
    if (!Tool_Available("clang") || !Tool_Run({"clang", "-target", target, "-c", source, "-o", object}))
      return "";
    return object;
  }

  std::string Lipo(const std::string &name, const std::vector<std::string> &inputs) {
    std::string lipo = FindTool({"llvm-lipo", "llvm-lipo-14"});
    if (lipo.empty()) return "";
    std::vector<std::string> argv = {lipo, "-create"};
    argv.insert(argv.end(), inputs.begin(), inputs.end());
    argv.push_back("-output");
    argv.push_back(tree_.Path(name));
    // The path is returned only when the tool reported success, so a caller can use "" both for a
    // missing tool and for a failed run.
    return Tool_Run(argv) ? tree_.Path(name) : "";
  }

  TempTree tree_;
};

// A macro, because GTEST_SKIP returns from the function it stands in. Inside a helper function it
// would leave the helper and the test would carry on with an empty path.
#define REQUIRE_TOOL(path, what) \
  if ((path).empty()) GTEST_SKIP() << what " is not installed"

// The offset of the slice of CPU type cpu in a fat file (big-endian header).
int64_t FatSlice(const std::string &fat, uint32_t cpu) {
  // The entries follow the 8 bytes of magic and count, 20 bytes each, with the CPU type first and
  // the slice offset 8 bytes in. The second entry is at 28 and its offset at 36. The result is -1
  // when no entry has the type.
  for (uint32_t i = 0; i < GetBe32(fat, 4); i++)
    if (GetBe32(fat, 8 + 20 * i) == cpu) return GetBe32(fat, 8 + 20 * i + 8);
  return -1;
}

// The code-signature command's data offset in a thin file, read by hand.
uint32_t SignatureOffset(const std::string &thin) {
  // The commands of a 64-bit file start after its 32-byte header, and their number stands at 16. A
  // command gives its own size at +4, which leads to the next one, and the data offset of the
  // signature at +8. The result is 0 when there is none.
  size_t at = 32;
  for (uint32_t i = 0; i < GetLe32(thin, 16); i++) {
    if (GetLe32(thin, at) == MACHOFILE_LC_CODE_SIGNATURE) return GetLe32(thin, at + 8);
    at += GetLe32(thin, at + 4);
  }
  return 0;
}

// ---- Mach-O headers and slices ------------------------------------------------------

TEST_F(MachOFileTest, ThinAndFatSlices) {
  std::string program = SignedProgram("prog");
  REQUIRE_TOOL(program, "clang or ld64.lld");
  std::string i386 = Object("i386", "i386-apple-macos10.10");
  std::string arm64 = Object("arm64", "arm64-apple-macos11");
  std::string armv7 = Object("armv7", "armv7-apple-ios9");
  // The expected slice offset is read back from the finished file with FatSlice, so the test does
  // not depend on the order or the alignment that the tool chooses.
  std::string fat = Lipo("fat", {i386, program});
  std::string arm_fat = Lipo("armfat", {armv7, arm64});
  REQUIRE_TOOL(fat, "llvm-lipo");
  ASSERT_FALSE(arm_fat.empty());
  std::string fat_bytes = ReadBinaryFile(fat);
  std::string arm_bytes = ReadBinaryFile(arm_fat);

  struct Case {
    std::string path;
    int32_t kind;
    int64_t slice; // -1: left as set
  } cases[] = {
      {program, MACHOFILE_THIN64, -1},
      {i386, MACHOFILE_THIN32, -1},
      // This is a 64-bit system: the x86-64 slice, wherever it stands.
      {fat, MACHOFILE_THIN64, FatSlice(fat_bytes, MACHOFILE_CPU_X86_64)},
      // Neither x86 type: the first slice listed.
      {arm_fat, (GetBe32(arm_bytes, 8) & 0x1000000) != 0 ? MACHOFILE_THIN64 : MACHOFILE_THIN32,
       GetBe32(arm_bytes, 8 + 8)},
  };
  for (const Case &c : cases) {
    Bytes bytes(ReadBinaryFile(c.path));
    // Starts at -1 so that the thin files show that the reader leaves it alone, while the fat
    // files must replace it with a real offset.
    int64_t slice = -1;
    MachOHeader32 h32{};
    MachOHeader64 h64{};
    EXPECT_EQ(MachOFile_ReadHeader(bytes.stream(), &slice, &h32, &h64), c.kind) << c.path;
    EXPECT_EQ(slice, c.slice) << c.path;
    // The header is checked in the structure that belongs to the kind: h64 for the two files that
    // lead to the x86-64 program, h32 for the i386 object.
    if (c.path == program || c.path == fat) {
      EXPECT_EQ(h64.cputype, MACHOFILE_CPU_X86_64);
    }
    if (c.path == i386) {
      EXPECT_EQ(h32.cputype, MACHOFILE_CPU_X86);
    }
    EXPECT_TRUE(MachOFile_IsMachO(c.path.c_str()));
    EXPECT_TRUE(Executable_IsExecutable(c.path.c_str()));
  }
  // Three inputs without a Mach-O header: a text file, a folder and a path where nothing exists.
  // All of them must give a plain false.
  std::string text = tree_.Write("text", "not a program at all");
  EXPECT_FALSE(MachOFile_IsMachO(text.c_str()));
  EXPECT_FALSE(MachOFile_IsMachO(tree_.root().c_str()));
  EXPECT_FALSE(MachOFile_IsMachO(tree_.Path("missing").c_str()));

  // The code-signature command, from the start of the file, in a thin file
  // and inside the fat file's slice.
  std::string thin = ReadBinaryFile(program);
  for (const std::string *file : {&thin, &fat_bytes}) {
    Bytes bytes(*file);
    int64_t slice = 0;
    int64_t offset = 0;
    uint32_t size = 0;
    ASSERT_TRUE(MachOFile_FindLoadCommand(bytes.stream(), MACHOFILE_LC_CODE_SIGNATURE, &slice, &offset, &size));
    int64_t expected_slice = file == &thin ? 0 : FatSlice(fat_bytes, MACHOFILE_CPU_X86_64);
    EXPECT_EQ(slice, expected_slice);
    // The command stores its offset from the start of the slice, while the function reports it
    // from the start of the file. In the fat file the slice offset is therefore added; in the thin
    // one it is 0.
    EXPECT_EQ(offset, expected_slice + SignatureOffset(thin));
    EXPECT_GT(size, 0u);
  }
  // An object has no such command.
  Bytes object(ReadBinaryFile(i386));
  int64_t slice = 0, offset = 0;
  uint32_t size = 0;
  EXPECT_FALSE(MachOFile_FindLoadCommand(object.stream(), MACHOFILE_LC_CODE_SIGNATURE, &slice, &offset, &size));
}

// ---- Code-directory page hashes ------------------------------------------------------

TEST_F(MachOFileTest, LinkerSignaturePagesHoldAndTamperedPagesFail) {
  std::string program = SignedProgram("pages");
  REQUIRE_TOOL(program, "clang or ld64.lld");
  std::string thin = ReadBinaryFile(program);
  // The signature directly follows the signed code, so its offset is also the code limit. The
  // checks of the last page depend on this.
  uint32_t limit = SignatureOffset(thin);
  ASSERT_NE(limit % 4096, 0u) << "the fixture should end in a short page";

  // The code directory as stored, read by hand: the digest fed to the Hash.
  uint32_t entry_offset = GetBe32(thin, limit + 12 + 4);
  std::string directory = thin.substr(limit + entry_offset, GetBe32(thin, limit + entry_offset + 4));
  std::string fed;
  EXPECT_TRUE(VerifyPages(thin, &fed));
  // The Hash must have been fed the stored directory exactly, from its magic to its last slot.
  // That digest is what a signature over the directory is compared with.
  EXPECT_EQ(Hex(fed), Hex(Digest("SHA256", directory)));

  LogCapture log(tree_.Path("pages.log"));
  struct Case {
    size_t at;
    // The page that the changed byte belongs to: 40 is in page 0, 4196 in page 1, and the last
    // byte of the code in the short page at the end.
    int page;
  } cases[] = {{40, 0}, {4096 + 100, 1}, {limit - 1, static_cast<int>(limit / 4096)}};
  for (const Case &c : cases) {
    std::string tampered = thin;
    tampered[c.at] = static_cast<char>(tampered[c.at] ^ 0x20);
    EXPECT_FALSE(VerifyPages(tampered)) << c.at;
    EXPECT_EQ(log.Count("code page hash does not match " + std::to_string(c.page)), 1) << c.at;
  }
  // Bytes after the code limit (the signature's own padding) are not pages.
  std::string tail = thin + std::string(100, 'x');
  EXPECT_TRUE(VerifyPages(tail));

  // The same slice inside a fat file: pages count from the slice's start.
  std::string i386 = Object("fat-i386", "i386-apple-macos10.10");
  std::string fat = Lipo("pages-fat", {i386, program});
  REQUIRE_TOOL(fat, "llvm-lipo");
  std::string fat_bytes = ReadBinaryFile(fat);
  EXPECT_TRUE(VerifyPages(fat_bytes));
  int64_t slice = FatSlice(fat_bytes, MACHOFILE_CPU_X86_64);
  // Byte 4103 of the slice lies in its second page. A reader that counted pages from the start of
  // the fat file would hash other ranges and would have failed the unchanged file just above.
  fat_bytes[static_cast<size_t>(slice) + 4096 + 7] ^= 1;
  EXPECT_FALSE(VerifyPages(fat_bytes));

  // An ad-hoc signature carries no certificate: nothing to verify.
  EXPECT_FALSE(MachOFile_HasCertificate(program.c_str()));
  EXPECT_FALSE(Executable_HasSignature(program.c_str()));
  EXPECT_EQ(Executable_GetSignatureState(nullptr, program.c_str()), EXECUTABLE_SIGNATURE_NONE);
  EXPECT_FALSE(Executable_VerifySignature(nullptr, program.c_str()));
}

TEST_F(MachOFileTest, GeneratedCodeDirectories) {
  struct Case {
    const char *name;
    SignedImage image;
    bool ok;
    // How many of the stored directories the check has to feed into the Hash, in order. A
    // directory whose pages fail is still fed, so trying the alternate one after a bad primary
    // makes two.
    int directories_fed;
  };
  SignedImage sha1;
  sha1.hash_type = 1;
  sha1.hash_size = 20;
  SignedImage truncated;
  // The slots hold SHA-256 digests cut to 20 bytes, so their contents fit the pages. The refusal
  // expected for this case comes from the type.
  truncated.hash_type = 3;
  truncated.hash_size = 20;
  SignedImage mismatched_size;
  // Type 2 stands for a 32-byte digest, so slots of 20 bytes contradict it, although the bytes in
  // them are right as far as they go.
  mismatched_size.hash_size = 20;
  SignedImage alternate;
  alternate.first_directory_bad = true;
  alternate.alternate = true;
  // Takes the bad primary directory from the case above and leaves out the good alternate, so
  // there is nothing to fall back on.
  SignedImage both_bad = alternate;
  both_bad.alternate = false;
  SignedImage overrun;
  // The directory claims 1003 slots and holds 3.
  overrun.extra_slots = 1000;
  SignedImage exact;
  // Exactly two pages of 4096 bytes, so there is no short page at the end.
  exact.code_limit = 8192;
  SignedImage big_pages;
  // A page of 65536 bytes is larger than the 10000 bytes of code, which leaves a single slot over
  // a page shorter than its nominal size.
  big_pages.page_shift = 16; // one page over the whole code
  const Case cases[] = {
      {"sha256", SignedImage{}, true, 1},
      {"sha1", sha1, true, 1},
      {"hash type 3", truncated, false, 1},
      {"slot size not the digest's", mismatched_size, false, 1},
      {"alternate directory tried", alternate, true, 2},
      {"only directory bad", both_bad, false, 1},
      {"slots past the directory", overrun, false, 1},
      {"whole pages only", exact, true, 1},
      {"one big page", big_pages, true, 1},
  };
  for (const Case &c : cases) {
    std::vector<std::string> directories;
    std::string file = c.image.Build(&directories);
    std::string fed;
    EXPECT_EQ(VerifyPages(file, &fed), c.ok) << c.name;
    std::string all;
    // The Hash runs over the directories one after the other, so the expected value is the digest
    // of their bytes joined in the stored order.
    for (int i = 0; i < c.directories_fed; i++) all += directories[static_cast<size_t>(i)];
    EXPECT_EQ(Hex(fed), Hex(Digest("SHA256", all))) << c.name;
  }

  // Too short a directory, given directly.
  Bytes bytes(SignedImage{}.Build());
  // 35 bytes are fewer than the 44 that the fixed fields take in the directories written above, so
  // the check must refuse before reading them.
  uint8_t small[35] = {};
  EXPECT_FALSE(MachOFile_VerifyCodePages(bytes.stream(), 0, small, sizeof(small)));
}

TEST_F(MachOFileTest, CmsSignatureWithoutAStoreIsNotVerified) {
  // A real CMS SignedData over the program's code directory, made by openssl.
  std::string key = tree_.Path("key.pem");
  std::string cert = tree_.Path("cert.pem");
  SignedImage image;
  std::vector<std::string> directories;
  image.Build(&directories);
  std::string content = Write("cd.bin", directories[0]);
  std::string der = tree_.Path("sig.der");
  if (!Tool_Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=macho test",
                 "-days", "2", "-keyout", key, "-out", cert}) ||
      !Tool_Run({"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in", content, "-signer",
                 cert, "-inkey", key, "-out", der}))
    GTEST_SKIP() << "openssl could not sign";
  image.cms = ReadBinaryFile(der);
  std::string file = image.Build();
  std::string path = Write("signed", file);

  Bytes bytes(file);
  int64_t offset = 0;
  int32_t size = 0;
  ASSERT_TRUE(MachOFile_GetCodeSignature(bytes.stream(), &offset, &size));
  // The range reported for the signature covers the CMS bytes alone, without the 8 bytes of magic
  // and length that the blob puts before them.
  EXPECT_EQ(file.substr(static_cast<size_t>(offset), static_cast<size_t>(size)), image.cms);
  EXPECT_TRUE(MachOFile_StreamHasCertificate(bytes.stream()));
  EXPECT_TRUE(VerifyPages(file));
  // The pages hold, but the CMS signature has not been checked: never
  // "verified".
  EXPECT_FALSE(MachOFile_VerifyStream(nullptr, bytes.stream()));
  EXPECT_EQ(MachOFile_GetSignatureState(nullptr, bytes.stream()), MACHOFILE_SIGNATURE_NOT_VERIFIED);
  EXPECT_TRUE(Executable_HasSignature(path.c_str()));
  EXPECT_FALSE(Executable_VerifySignature(nullptr, path.c_str()));
  EXPECT_FALSE(MachOFile_VerifySignature(nullptr, path.c_str()));
  EXPECT_EQ(Executable_GetSignatureState(nullptr, path.c_str()), EXECUTABLE_SIGNATURE_NOT_VERIFIED);
}

// A CMS blob made by openssl over the code directory verifies against a
// store that trusts its root, with SHA-256 and SHA-1 directories and
// signatures; an untrusted root, a changed page and a CMS over another
// directory do not.
TEST_F(MachOFileTest, CmsSignatureVerifiesAgainstATrustingStore) {
  if (!Python_HasCryptography()) GTEST_SKIP() << "python3-cryptography is not available";
  const std::string dir = tree_.root();
  ASSERT_TRUE(Pki_Generate(dir, {
      {.name = "root", .ca = 1, .key_usage = "key_cert_sign"},
      {.name = "signer", .issuer = "root", .key = "p256", .key_usage = "digital_signature", .eku = "1.3.6.1.5.5.7.3.3"},
  }));
  TrustStore root;
  // This store trusts the root alone; the signer has to be accepted through its issuer. The second
  // store trusts nothing, so the same file must fail against it.
  root.Trust(ReadBinaryFile(dir + "/root.der"));
  TrustStore nothing;
  struct Case {
    uint8_t hash_type;
    const char *md;
  };
  for (const Case &c : {Case{2, "sha256"}, Case{1, "sha1"}}) {
    SCOPED_TRACE(c.md);
    SignedImage image;
    image.hash_type = c.hash_type;
    image.hash_size = c.hash_type == 1 ? 20 : 32;
    // The blob's size is part of the signed header: sign until it stays put.
    std::string file;
    bool settled = false;
    // The header in page 0 holds the signature's size, so a CMS of a new length changes that
    // page's hash and with it the directory that was just signed. The limit on rounds keeps
    // lengths that go on varying from looping forever.
    for (int round = 0; round < 20 && !settled; round++) {
      std::vector<std::string> directories;
      image.Build(&directories);
      std::string content = Write("cd.bin", directories[0]);
      std::string der = tree_.Path("sig.der");
      ASSERT_TRUE(Tool_Run({"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-md", c.md,
                            "-in", content, "-signer", dir + "/signer.pem", "-inkey",
                            dir + "/signer.key", "-certfile", dir + "/root.pem", "-out", der}));
      std::string cms = ReadBinaryFile(der);
      // An unchanged size means that the image built with the new CMS has the very directory that
      // was signed in this round. The bytes may still differ from the round before, so the new CMS
      // is stored either way.
      settled = cms.size() == image.cms.size(); // ECDSA signatures vary in length
      image.cms = cms;
    }
    ASSERT_TRUE(settled);
    std::vector<std::string> directories;
    // Built once more because image.cms was replaced after the last Build in the loop.
    file = image.Build(&directories);
    Bytes bytes(file);
    EXPECT_TRUE(MachOFile_VerifyStream(root.get(), bytes.stream()));
    EXPECT_EQ(MachOFile_GetSignatureState(root.get(), bytes.stream()), MACHOFILE_SIGNATURE_VERIFIED);
    int64_t position = -1;
    EXPECT_TRUE(Stream_Tell(bytes.stream(), &position));
    // The check has moved through the file by now, and the position must be back at the start so
    // that the caller can go on using the stream.
    EXPECT_EQ(position, 0);
    EXPECT_FALSE(MachOFile_VerifyStream(nothing.get(), bytes.stream()));
    std::string path = Write("signed-cms", file);
    EXPECT_TRUE(MachOFile_VerifySignature(root.get(), path.c_str()));

    std::string changed = file;
    // Byte 5000 lies in page 1. The stored directory and the CMS over it stay intact, so the
    // failure has to come from comparing the page with its slot.
    changed[5000] = static_cast<char>(changed[5000] ^ 1);
    Bytes changed_bytes(changed);
    EXPECT_FALSE(MachOFile_VerifyStream(root.get(), changed_bytes.stream()));
    // A valid CMS over another code directory.
    SignedImage other = image;
    // The CMS is kept while the shorter code gives another directory with hashes that fit its own
    // pages. The page check alone would pass; the signature must fail because it covers a
    // different directory.
    other.code_limit = 9000;
    std::string moved = other.Build();
    Bytes moved_bytes(moved);
    EXPECT_FALSE(MachOFile_VerifyStream(root.get(), moved_bytes.stream()));
  }
}

// Files that point outside themselves fail; no prefix of a file crashes.
TEST_F(MachOFileTest, HostileAndTruncatedFiles) {
  std::string good = SignedImage{}.Build();
  // Overwrites bytes in place, so the file keeps its length and each case differs from the good
  // one in a single field.
  auto patched = [&](size_t at, const std::string &bytes) {
    std::string copy = good;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  uint32_t limit = SignedImage{}.code_limit;
  // The slice offset 0 names the fat header itself. A reader that opened slices inside slices
  // without a limit would not come to an end.
  std::string fat_loop = Be32(MACHOFILE_FAT_MAGIC) + Be32(1) + Be32(MACHOFILE_CPU_X86_64) + Be32(3) +
                         Be32(0) /* back at the fat header */ + Be32(100) + Be32(0);
  std::string fat_far = Be32(MACHOFILE_FAT_MAGIC) + Be32(1) + Be32(MACHOFILE_CPU_X86_64) + Be32(3) +
                        Be32(0x7fffff00) + Be32(100) + Be32(0);
  std::string fat_many = Be32(MACHOFILE_FAT_MAGIC) + Be32(0xffffffff) + std::string(40, '\0');
  struct Case {
    // The patched offsets follow the writer above: 16 is the command count, 36 the command size
    // and 40 the signature offset. The super-blob starts at limit, its single index entry at limit
    // + 12, and the directory at limit + 20, with the page shift 39 bytes into it.
    const char *name;
    std::string file;
  } cases[] = {
      {"ncmds huge", patched(16, Le32(0xffffffff))},
      {"command size 0", patched(36, Le32(0))},
      {"command size past the end", patched(36, Le32(0x7ffffff0))},
      {"signature past the end", patched(40, Le32(0x7ffffff0))},
      {"super-blob longer than the command's data", patched(limit + 4, Be32(0xfffffff0))},
      {"index count past the blob", patched(limit + 8, Be32(0x10000000))},
      {"blob offset past the super-blob", patched(limit + 12 + 4, Be32(0xffff0000))},
      {"directory length past the super-blob", patched(limit + 20 + 4, Be32(0x7fffffff))},
      {"page shift huge", patched(limit + 20 + 39, std::string(1, '\x40'))},
      {"fat slice looping back", fat_loop},
      {"fat slice past the end", fat_far},
      {"fat count huge", fat_many},
  };
  for (const Case &c : cases) {
    Bytes bytes(c.file);
    EXPECT_FALSE(VerifyPages(c.file)) << c.name;
    EXPECT_FALSE(MachOFile_StreamHasCertificate(bytes.stream())) << c.name;
    EXPECT_FALSE(MachOFile_VerifyStream(nullptr, bytes.stream())) << c.name;
  }
  // The unpatched file must pass, or the failures above could have a cause that all the cases
  // share.
  EXPECT_TRUE(VerifyPages(good));

  std::string program = SignedProgram("prefix");
  // Without the tools the generated image takes the place of the linked program, so the walk over
  // all prefixes is run in any case.
  std::string full = program.empty() ? good : ReadBinaryFile(program);
  for (size_t length = 0; length < full.size(); length++) {
    std::string prefix = full.substr(0, length);
    Bytes bytes(prefix);
    MachOHeader32 h32;
    MachOHeader64 h64;
    int64_t slice = 0, offset = 0;
    uint32_t size = 0;
    // The results of this call and of the search below it are not checked: a prefix may well hold
    // a complete header. What counts is that both return for any length.
    MachOFile_ReadHeader(bytes.stream(), &slice, &h32, &h64);
    // The reader may have moved the position, and the next function is meant to start from the
    // beginning of the file.
    Stream_Seek(bytes.stream(), 0, STREAM_SEEK_SET);
    MachOFile_FindLoadCommand(bytes.stream(), MACHOFILE_LC_CODE_SIGNATURE, &slice, &offset, &size);
    Stream_Seek(bytes.stream(), 0, STREAM_SEEK_SET);
    // The signature stands at the end: no shorter file verifies.
    ASSERT_FALSE(VerifyPages(prefix)) << length;
    ASSERT_FALSE(MachOFile_StreamHasCertificate(bytes.stream())) << length;
  }
}

// ---- XAR packages -----------------------------------------------------------------------

struct Xar {
  std::string header;
  std::string toc; // the XML text
  std::string heap;

  // Splits a well-formed package into header, inflated TOC and heap. The header's own size is a
  // big-endian 16-bit number at 4, the compressed and inflated TOC lengths stand at 8 and 16, and
  // the heap starts right after the compressed TOC. There are no checks, so it is for files that a
  // tool has written.
  static Xar Parse(const std::string &file) {
    Xar xar;
    uint16_t header_size = static_cast<uint16_t>((static_cast<uint8_t>(file[4]) << 8) | static_cast<uint8_t>(file[5]));
    uint64_t compressed = GetBe64(file, 8);
    xar.header = file.substr(0, header_size);
    xar.toc = Inflate(file.substr(header_size, compressed), GetBe64(file, 16));
    xar.heap = file.substr(header_size + compressed);
    return xar;
  }

  // Writes the package back with the TOC as it now stands and (when
  // checksum is given) its checksum recomputed into the heap.
  std::string Build(const char *checksum = "SHA1") const {
    std::string compressed = Deflate(toc);
    std::string out = header;
    // Both lengths change with an edited TOC and are written again. The other header fields stay,
    // including the checksum algorithm, so editing the style in the TOC alone makes the two
    // disagree.
    PutBe64(out, 8, compressed.size());
    PutBe64(out, 16, toc.size());
    std::string new_heap = heap;
    if (checksum != nullptr) {
      std::string digest = Digest(checksum, compressed);
      // The TOC checksum stands at the start of the heap and is overwritten in place, so file
      // offsets, which count from the heap's start, remain valid. Passing null leaves the old
      // checksum there, which no longer fits an edited TOC.
      new_heap.replace(0, digest.size(), digest);
    }
    return out + compressed + new_heap;
  }

  void Replace(const std::string &from, const std::string &to) {
    // Changes the first occurrence alone, and fails the test when there is none, so that an edit
    // which silently did nothing cannot look like a passing case.
    size_t at = toc.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    toc.replace(at, from.size(), to);
  }
  // Removes the first element <name ...>...</name> (or <name .../>) after
  // the text after.
  void RemoveElement(const std::string &name, const std::string &after = "") {
    // An empty after is found at position 0, so the search then covers the whole TOC. Otherwise it
    // starts at the given text, which picks the element of one particular file.
    size_t from = toc.find(after);
    size_t start = toc.find("<" + name, from);
    ASSERT_NE(start, std::string::npos) << name;
    size_t end = toc.find("</" + name + ">", start);
    size_t self = toc.find("/>", start);
    size_t close = toc.find(">", start);
    // The element closes itself when the first "/>" ends at the first ">" after the name. If not,
    // the removal runs to the end of its closing tag, where the 3 counts the characters "</" and
    // ">".
    if (self != std::string::npos && self + 1 == close)
      end = self + 2;
    else
      end += name.size() + 3;
    toc.erase(start, end - start);
  }
};

class XarTest : public MachOFileTest {
protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the tests below need no check of
    // their own for the tool.
    if (!Tool_Available("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
    tree_.Write("content/a.txt", "hello package\n");
    tree_.MakeDir("content/dir");
    std::string big;
    // A larger file with varied bytes, placed in a subfolder so that the reader has to go down
    // into nested file entries to check it.
    for (int i = 0; i < 30000; i++) big += static_cast<char>((i * 131 + i / 7) & 0xff);
    WriteBinaryFile(tree_.Path("content/dir/b.bin"), big);
  }

  // A package of the content folder written by bsdtar; options go to its
  // xar writer.
  std::string Package(const std::string &name, const std::string &options = "",
                      const std::vector<std::string> &files = {"a.txt", "dir"}) {
    std::vector<std::string> argv = {"bsdtar", "--format", "xar"};
    if (!options.empty()) {
      argv.push_back("--options");
      argv.push_back(options);
    }
    argv.push_back("-cf");
    argv.push_back(tree_.Path(name));
    // The tool changes into the content folder first, so the package holds the names "a.txt" and
    // "dir/b.bin" without the path of the test's tree.
    argv.push_back("-C");
    argv.push_back(tree_.Path("content"));
    argv.insert(argv.end(), files.begin(), files.end());
    EXPECT_TRUE(Tool_Run(argv)) << name;
    return ReadBinaryFile(tree_.Path(name));
  }

  int32_t Check(const std::string &file) {
    Bytes bytes(file);
    // Checks without a trust store, so a signed package can reach "not verified" at best here.
    return MachOFile_CheckPackageStream(nullptr, bytes.stream());
  }
};

TEST_F(XarTest, TocChecksumsOfToolPackages) {
  std::string sha1 = Package("sha1.xar");
  std::string md5 = Package("md5.xar", "xar:toc-checksum=md5,xar:checksum=md5");
  std::string stored = Package("stored.xar", "xar:compression=none");
  for (const std::string *file : {&sha1, &md5, &stored}) {
    EXPECT_EQ(Check(*file), MACHOFILE_PACKAGE_UNSIGNED);
    Bytes bytes(*file);
    EXPECT_TRUE(MachOFile_StreamIsXar(bytes.stream()));
  }
  std::string path = tree_.Path("sha1.xar");
  EXPECT_TRUE(MachOFile_IsXar(path.c_str()));
  EXPECT_TRUE(Executable_IsExecutable(path.c_str()));
  EXPECT_EQ(MachOFile_CheckPackage(nullptr, path.c_str()), MACHOFILE_PACKAGE_UNSIGNED);
  // An unsigned package is intact but not verified.
  EXPECT_FALSE(MachOFile_VerifyPackage(nullptr, path.c_str()));
  EXPECT_FALSE(Executable_VerifySignature(nullptr, path.c_str()));

  // The rewriter below keeps a package intact when it changes nothing.
  EXPECT_EQ(Check(Xar::Parse(sha1).Build()), MACHOFILE_PACKAGE_UNSIGNED);

  LogCapture log(tree_.Path("xar.log"));
  // A TOC changed after its checksum was taken.
  Xar toc = Xar::Parse(sha1);
  toc.Replace("<name>a.txt</name>", "<name>b.txt</name>");
  // The null leaves the old checksum in the heap while the TOC has changed. The counts from the
  // log add up over the whole test, so the same message is expected once here and twice further
  // down.
  EXPECT_EQ(Check(toc.Build(nullptr)), MACHOFILE_PACKAGE_INVALID);
  EXPECT_EQ(log.Count("PKG file checksum verification failed"), 1);
  // The stored checksum changed.
  std::string wrong_sum = sha1;
  // The header of these packages has 28 bytes and the compressed TOC follows it, so this is where
  // the heap starts. Byte 3 of the heap lies inside the TOC checksum.
  size_t heap = 28 + GetBe64(sha1, 8);
  wrong_sum[heap + 3] ^= 1;
  EXPECT_EQ(Check(wrong_sum), MACHOFILE_PACKAGE_INVALID);
  EXPECT_EQ(log.Count("PKG file checksum verification failed"), 2);

  // A file's archived bytes changed, in a nested folder.
  Xar parsed = Xar::Parse(sha1);
  // Finds the first offset after the file's name, which is that of its data. The 8 is the length
  // of "<offset>", and stoll stops at the "<" after the digits.
  size_t data = parsed.toc.find("<offset>", parsed.toc.find("<name>b.bin</name>"));
  int64_t offset = std::stoll(parsed.toc.substr(data + 8));
  std::string damaged = sha1;
  damaged[heap + static_cast<size_t>(offset) + 50] ^= 0x40;
  EXPECT_EQ(Check(damaged), MACHOFILE_PACKAGE_INVALID);
  // The path in the message shows that the reader went into the folder, and that it was this file
  // that failed.
  EXPECT_EQ(log.Count("PKG file does not match expected hash [./dir/b.bin]"), 1);
  // A file cut short.
  EXPECT_EQ(Check(sha1.substr(0, sha1.size() - 100)), MACHOFILE_PACKAGE_INVALID);

  // The header's algorithm must be the TOC checksum's style.
  std::string mismatch = md5;
  // The algorithm is a big-endian number in bytes 24 to 27, so a small value stands in the last of
  // them.
  mismatch[27] = 1; // SHA1 named in the header, "md5" in the TOC
  EXPECT_EQ(Check(mismatch), MACHOFILE_PACKAGE_INVALID);
  EXPECT_EQ(log.Count("PKG file checksum type mismatch"), 1);
  std::string none = sha1;
  none[27] = 0;
  EXPECT_EQ(Check(none), MACHOFILE_PACKAGE_INVALID);
  EXPECT_EQ(log.Count("PKG file checksum type mismatch"), 2);
  Xar sha256 = Xar::Parse(sha1);
  sha256.Replace("<checksum style=\"sha1\">", "<checksum style=\"sha256\">");
  // The checksum itself is a correct SHA-256 of the TOC, but the header still names SHA-1. The
  // mismatch must fail the package before the digest can count.
  EXPECT_EQ(Check(sha256.Build("SHA256")), MACHOFILE_PACKAGE_INVALID);
  EXPECT_EQ(log.Count("PKG file checksum type mismatch"), 3);
}

// A file whose data lacks any of its checksum fields is never passed as
// checked: the package fails.
TEST_F(XarTest, DataWithoutItsFieldsFailsThePackage) {
  std::string sha1 = Package("fields.xar");
  struct Case {
    const char *element;
    const char *after;
  } cases[] = {
      {"archived-checksum", "<name>a.txt</name>"},
      {"archived-checksum", "<name>b.bin</name>"}, // nested in a folder
      {"offset", "<name>a.txt</name>"},
      {"length", "<name>b.bin</name>"},
      {"size", "<name>a.txt</name>"},
  };
  for (const Case &c : cases) {
    Xar xar = Xar::Parse(sha1);
    xar.RemoveElement(c.element, c.after);
    // Build recomputes the TOC checksum after the removal, so the package fails because of the
    // missing field and not because its TOC was changed.
    EXPECT_EQ(Check(xar.Build()), MACHOFILE_PACKAGE_INVALID) << c.element << " " << c.after;
  }
  // An unknown digest name, and a data element with nothing in it.
  Xar unknown = Xar::Parse(sha1);
  unknown.Replace("<archived-checksum style=\"sha1\">", "<archived-checksum style=\"crc64\">");
  EXPECT_EQ(Check(unknown.Build()), MACHOFILE_PACKAGE_INVALID);
  Xar empty = Xar::Parse(sha1);
  size_t start = empty.toc.find("<data>");
  size_t end = empty.toc.find("</data>", start);
  // The 7 is the length of "</data>". The file entry stays and its data element remains, but
  // empty.
  empty.toc.replace(start, end + 7 - start, "<data/>");
  EXPECT_EQ(Check(empty.Build()), MACHOFILE_PACKAGE_INVALID);

  // The tool's checksum in upper case is the same digest.
  Xar upper = Xar::Parse(sha1);
  size_t text = upper.toc.find(">", upper.toc.find("<archived-checksum")) + 1;
  // Only the digits between the tags are changed, up to the next "<". The comparison of checksums
  // must not depend on the case of the hexadecimal letters.
  for (size_t i = text; upper.toc[i] != '<'; i++) upper.toc[i] = static_cast<char>(toupper(upper.toc[i]));
  EXPECT_EQ(Check(upper.Build()), MACHOFILE_PACKAGE_UNSIGNED);

  // The reader's own entry point on a TOC level.
  Bytes bytes(sha1);
  Dictionary *level = Dictionary_Create();
  // The dictionary is empty and names no file, so there is nothing that could fail and the answer
  // is true. The third argument is the heap's start: 28 header bytes and the compressed TOC.
  EXPECT_TRUE(MachOFile_VerifyTocFiles(bytes.stream(), level, 28 + static_cast<int64_t>(GetBe64(sha1, 8)), "."));
  Dictionary_Release(&level);
}

TEST_F(XarTest, SignedPackagesWithoutATrustedSignerAreNotVerified) {
  std::string key = tree_.Path("xkey.pem");
  std::string cert = tree_.Path("xcert.pem");
  if (!Tool_Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=xar test",
                 "-days", "2", "-keyout", key, "-out", cert}))
    GTEST_SKIP() << "openssl could not make a certificate";
  std::string pem = ReadBinaryFile(cert);
  // Drops the first line of the PEM text and everything from the END line on. What stays is the
  // base64 body that an X509Certificate element holds.
  std::string body = pem.substr(pem.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  std::string sha1 = Package("signed.xar");

  for (const char *element : {"signature", "x-signature"}) {
    // The signature goes at the end of the heap, as a signing tool puts a
    // reserved block; its bytes sign the TOC checksum.
    Xar xar = Xar::Parse(sha1);
    // The block announces its place before the signature exists: the offset is the present end of
    // the heap, and 256 bytes is the length of a signature by a 2048-bit RSA key.
    std::string block = "<" + std::string(element) + " style=\"RSA\"><offset>" +
                        std::to_string(xar.heap.size()) + "</offset><size>256</size><KeyInfo " +
                        "xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><X509Data><X509Certificate>" + body +
                        "</X509Certificate></X509Data></KeyInfo></" + element + ">";
    xar.Replace("<file id=\"1\">", block + "<file id=\"1\">");
    // The TOC must be complete before it is signed, since the signature is over the digest of its
    // compressed form and the block is part of it. Build compresses the same text again and stores
    // the same digest.
    std::string digest_file = Write("digest.bin", Digest("SHA1", Deflate(xar.toc)));
    std::string signature = tree_.Path("signature.bin");
    ASSERT_TRUE(Tool_Run({"openssl", "pkeyutl", "-sign", "-inkey", key, "-in", digest_file, "-out", signature}));
    xar.heap += ReadBinaryFile(signature);
    std::string file = xar.Build();
    std::string path = Write(std::string(element) + ".xar", file);
    // Intact and signed by a key the package brings along: not verified.
    EXPECT_EQ(Check(file), MACHOFILE_PACKAGE_NOT_VERIFIED) << element;
    EXPECT_FALSE(MachOFile_VerifyPackage(nullptr, path.c_str())) << element;
    EXPECT_FALSE(Executable_VerifySignature(nullptr, path.c_str())) << element;

    // Damage still fails a signed package.
    std::string damaged = file;
    // 300 bytes from the end is 44 bytes before the 256-byte signature, so the damage is in a
    // file's data and the signature itself stays as it was.
    damaged[damaged.size() - 300] ^= 1;
    EXPECT_EQ(Check(damaged), MACHOFILE_PACKAGE_INVALID) << element;
    // A signature outside the file, or without certificates, fails.
    Xar outside = xar;
    // One byte more than the heap holds after the given offset, which is the smallest way to reach
    // past the file's end.
    outside.Replace("<size>256</size><KeyInfo", "<size>257</size><KeyInfo");
    EXPECT_EQ(Check(outside.Build()), MACHOFILE_PACKAGE_INVALID) << element;
    Xar bare = xar;
    bare.RemoveElement("KeyInfo");
    EXPECT_EQ(Check(bare.Build()), MACHOFILE_PACKAGE_INVALID) << element;
  }
}

// Packages signed by openssl: an "x-signature" CMS over the TOC checksum
// and a plain "signature" (pkeyutl over the SHA-1 checksum as a digest),
// each with its signer and root in KeyInfo. Verified against a store that
// trusts the root; not verified when it trusts nothing, when the signer is
// not the listed certificate, or over an MD5 checksum.
TEST_F(XarTest, SignedPackagesVerifyAgainstATrustingStore) {
  if (!Python_HasCryptography()) GTEST_SKIP() << "python3-cryptography is not available";
  const std::string dir = tree_.root();
  ASSERT_TRUE(Pki_Generate(dir, {
      {.name = "root", .ca = 1, .key_usage = "key_cert_sign"},
      {.name = "signer", .issuer = "root", .key_usage = "digital_signature", .eku = "1.3.6.1.5.5.7.3.3"},
      {.name = "other", .issuer = "root", .key_usage = "digital_signature", .eku = "1.3.6.1.5.5.7.3.3"},
  }));
  auto body = [&](const std::string &name) {
    std::string pem = ReadBinaryFile(dir + "/" + name + ".pem");
    std::string text = pem.substr(pem.find('\n') + 1);
    return text.substr(0, text.find("-----END"));
  };
  TrustStore root;
  root.Trust(ReadBinaryFile(dir + "/root.der"));
  TrustStore nothing;
  struct Case {
    const char *element;
    const char *listed;  // the first certificate in KeyInfo
    const char *checksum; // "SHA1" or "MD5"
    // The result expected from the store that trusts the root. The empty store must answer "not
    // verified" for all of these packages.
    int32_t trusted_state;
  };
  // In the "other" case that certificate is issued by the trusted root, but its key did not make
  // the signature. The chain alone would pass, so the signature has to be checked against the
  // listed key.
  const Case cases[] = {
      {"x-signature", "signer", "SHA1", MACHOFILE_PACKAGE_VERIFIED},
      {"signature", "signer", "SHA1", MACHOFILE_PACKAGE_VERIFIED},
      {"signature", "other", "SHA1", MACHOFILE_PACKAGE_NOT_VERIFIED},
      {"x-signature", "signer", "MD5", MACHOFILE_PACKAGE_NOT_VERIFIED},
      {"signature", "signer", "MD5", MACHOFILE_PACKAGE_NOT_VERIFIED},
      {"x-signature", "signer", "SHA1 with MD5 files", MACHOFILE_PACKAGE_NOT_VERIFIED},
  };
  const std::string sha1 = Package("sha1-signed.xar");
  const std::string md5 = Package("md5-signed.xar", "xar:toc-checksum=md5");
  const std::string md5_files = Package("md5-files.xar", "xar:checksum=md5");
  // Makes sure that the option reached the files' checksums; otherwise the case meant for MD5
  // files would just repeat the first one.
  ASSERT_NE(Xar::Parse(md5_files).toc.find("<archived-checksum style=\"md5\">"), std::string::npos);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.element) + " " + c.listed + " " + c.checksum);
    const bool is_md5 = std::string(c.checksum) == "MD5";
    const bool md5_file_sums = std::string(c.checksum) == "SHA1 with MD5 files";
    const char *toc_checksum = is_md5 ? "MD5" : "SHA1";
    std::string file;
    // The first guess is the length of a signature by a 2048-bit RSA key. A CMS has another
    // length, which is learned from the first round.
    size_t size = 256;
    for (int round = 0; round < 20; round++) {
      // Starts from the untouched package in each round, because the block already inserted names
      // a size that may have been wrong.
      Xar xar = Xar::Parse(is_md5 ? md5 : md5_file_sums ? md5_files : sha1);
      std::string block = "<" + std::string(c.element) + " style=\"RSA\"><offset>" +
                          std::to_string(xar.heap.size()) + "</offset><size>" + std::to_string(size) +
                          "</size><KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><X509Data>" +
                          "<X509Certificate>" + body(c.listed) + "</X509Certificate>" +
                          "<X509Certificate>" + body("root") + "</X509Certificate>" +
                          "</X509Data></KeyInfo></" + c.element + ">";
      xar.Replace("<file id=\"1\">", block + "<file id=\"1\">");
      std::string checksum = Write("checksum.bin", Digest(toc_checksum, Deflate(xar.toc)));
      std::string signature = tree_.Path("signature.bin");
      if (std::string(c.element) == "x-signature")
        ASSERT_TRUE(Tool_Run({"openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in", checksum,
                              "-signer", dir + "/signer.pem", "-inkey", dir + "/signer.key",
                              "-certfile", dir + "/root.pem", "-out", signature}));
      else
        ASSERT_TRUE(Tool_Run({"openssl", "pkeyutl", "-sign", "-inkey", dir + "/signer.key", "-in", checksum,
                              "-pkeyopt", is_md5 ? "digest:md5" : "digest:sha1", "-out", signature}));
      std::string bytes = ReadBinaryFile(signature);
      // The size is part of the signed TOC, so a wrong guess cannot simply be patched afterwards:
      // the loop starts over with the real length and signs the new TOC. The signature is appended
      // only when both agree.
      if (bytes.size() != size) {
        size = bytes.size();
        continue;
      }
      xar.heap += bytes;
      file = xar.Build(toc_checksum);
      break;
    }
    // Stays empty when no round found a matching size, and the checks below would then run on
    // nothing.
    ASSERT_FALSE(file.empty());
    Bytes bytes(file);
    EXPECT_EQ(MachOFile_CheckPackageStream(root.get(), bytes.stream()), c.trusted_state);
    EXPECT_EQ(MachOFile_CheckPackageStream(nothing.get(), bytes.stream()),
              MACHOFILE_PACKAGE_NOT_VERIFIED);
    std::string path = Write("signed-package.xar", file);
    EXPECT_EQ(MachOFile_VerifyPackage(root.get(), path.c_str()),
              c.trusted_state == MACHOFILE_PACKAGE_VERIFIED);
    // A damaged file in a signed package still fails it.
    std::string damaged = file;
    damaged[damaged.size() - size - 300] ^= 1; // inside b.bin's archived data
    Bytes damaged_bytes(damaged);
    EXPECT_EQ(MachOFile_CheckPackageStream(root.get(), damaged_bytes.stream()), MACHOFILE_PACKAGE_INVALID);
  }
}

TEST_F(XarTest, HostileAndTruncatedPackages) {
  std::string small = Package("small.xar", "", {"a.txt"});
  auto patched = [&](size_t at, const std::string &bytes) {
    std::string copy = small;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  // The patched places in the header are the header size at 4, the version at 6, the compressed
  // TOC length at 8 and the inflated length at 16. The texts with zero bytes carry an explicit
  // length, as they would otherwise end at the first zero.
  struct Case {
    const char *name;
    std::string file;
  } cases[] = {
      {"header size below 28", patched(4, std::string("\x00\x10", 2))},
      {"version 0", patched(6, std::string("\x00\x00", 2))},
      {"compressed TOC past the end", patched(8, Be64(0x7fffffffffffffffull))},
      {"compressed TOC of 2^31", patched(8, Be64(0x80000000ull))},
      {"uncompressed TOC huge", patched(16, Be64(0xffffffffffffull))},
      {"uncompressed TOC 0", patched(16, Be64(0))},
      {"uncompressed TOC too short", patched(16, Be64(10))},
  };
  for (const Case &c : cases) EXPECT_EQ(Check(c.file), MACHOFILE_PACKAGE_INVALID) << c.name;
  Xar far = Xar::Parse(small);
  // Offset 20 is where the file's data begins, right after the 20-byte SHA-1 checksum. The new
  // value is 7 below the largest 64-bit number, so adding the heap's start to it would overflow.
  far.Replace("<offset>20</offset>", "<offset>9223372036854775800</offset>");
  EXPECT_EQ(Check(far.Build()), MACHOFILE_PACKAGE_INVALID);
  Xar negative = Xar::Parse(small);
  // The first element with offset 0 is the TOC checksum itself, which now claims to start before
  // the heap.
  negative.Replace("<offset>0</offset>", "<offset>-4</offset>");
  EXPECT_EQ(Check(negative.Build()), MACHOFILE_PACKAGE_INVALID);
  Xar long_data = Xar::Parse(small);
  // Puts five digits in front of the real length, so 20 would become 9999920, far more than the
  // heap holds.
  long_data.Replace("<length>", "<length>99999");
  EXPECT_EQ(Check(long_data.Build()), MACHOFILE_PACKAGE_INVALID);

  // Every prefix that lacks a byte the TOC names fails; bytes after the
  // last file are not part of any.
  Xar parsed = Xar::Parse(small);
  size_t data = parsed.toc.find("<data>");
  // The end of the data: header, compressed TOC, the file's offset in the heap and its length.
  // With a single file in the package this is the last byte that the TOC names.
  size_t used = 28 + GetBe64(small, 8) + std::stoull(parsed.toc.substr(parsed.toc.find("<offset>", data) + 8)) +
                std::stoull(parsed.toc.substr(parsed.toc.find("<length>", data) + 8));
  ASSERT_LE(used, small.size());
  // Runs over the exact boundary from both sides: used - 1 bytes must fail, used bytes must pass,
  // and so must the full file with whatever the tool wrote behind the data.
  for (size_t length = 0; length <= small.size(); length++)
    ASSERT_EQ(Check(small.substr(0, length)),
              length < used ? MACHOFILE_PACKAGE_INVALID : MACHOFILE_PACKAGE_UNSIGNED)
        << length;
}

// A package built here from a TOC text: the header claims claimed bytes of
// inflated TOC, and the heap holds the TOC checksum, so a TOC read whole
// gives an unsigned package without files.
std::string CraftedPackage(const std::string &toc, uint64_t claimed) {
  std::string compressed = Deflate(toc);
  // The header comes to 28 bytes: the magic, two 16-bit fields holding 28 and 1, two 64-bit
  // lengths and the algorithm, where 1 stands for SHA-1. Only the inflated length is taken from
  // the caller; the compressed one is real.
  std::string header = "xar!" + std::string("\x00\x1c\x00\x01", 4) + Be64(compressed.size()) +
                       Be64(claimed) + Be32(1);
  return header + compressed + Digest("SHA1", compressed);
}

TEST(MachOFileXar, TocMustInflateToExactlyItsClaimedLength) {
  const std::string toc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar><toc><checksum style=\"sha1\">"
      "<offset>0</offset><size>20</size></checksum></toc></xar>\n";
  auto check = [](const std::string &file) {
    Bytes bytes(file);
    return MachOFile_CheckPackageStream(nullptr, bytes.stream());
  };
  // The true length must pass, so that the failures below come from the claimed length alone.
  EXPECT_EQ(check(CraftedPackage(toc, toc.size())), MACHOFILE_PACKAGE_UNSIGNED);
  struct Case {
    const char *name;
    uint64_t claimed;
  } cases[] = {
      {"one byte short of what inflates", toc.size() - 1},
      {"one byte more than inflates", toc.size() + 1},
      {"a chunk and a byte more", toc.size() + MACHOFILE_TOC_CHUNK + 1},
      {"48 MiB", 48ull << 20},
      {"the largest TOC read", static_cast<uint64_t>(MACHOFILE_MAX_READ)},
  };
  for (const Case &c : cases) {
    std::string file = CraftedPackage(toc, c.claimed);
    // Starts after the package has been built, so the buffers used for building are not counted.
    // What check allocates for its stream is counted, but the package is small.
    AllocationWatch watch;
    EXPECT_EQ(check(file), MACHOFILE_PACKAGE_INVALID) << c.name;
    // The TOC buffer holds what inflate made, not what the header claims.
    EXPECT_LT(watch.Largest(), size_t{2} * MACHOFILE_TOC_CHUNK) << c.name;
  }
}

TEST(MachOFileXar, NamesAndOffsets) {
  EXPECT_STREQ(MachOFile_XarChecksumName(1), "SHA1");
  EXPECT_STREQ(MachOFile_XarChecksumName(2), "MD5");
  EXPECT_STREQ(MachOFile_XarChecksumName(3), "");
  EXPECT_STREQ(MachOFile_XarChecksumName(0), "");
  Dictionary *element = Dictionary_Create();
  int64_t offset = 1, size = 1;
  // The element is still empty: the call fails, and the offset, which started at 1, has been set
  // to 0. A caller does not see an old value after a failure.
  EXPECT_FALSE(MachOFile_GetOffsetSize(element, &offset, &size));
  EXPECT_EQ(offset, 0);
  Dictionary_SetString(element, "offset", "0x10");
  EXPECT_FALSE(MachOFile_GetOffsetSize(element, &offset, &size));
  // The numbers follow the C prefixes: "0x10" is hexadecimal and gives 16, "010" is octal and
  // gives 8. Both fields must be there before the call succeeds.
  Dictionary_SetString(element, "size", "010");
  EXPECT_TRUE(MachOFile_GetOffsetSize(element, &offset, &size));
  EXPECT_EQ(offset, 16);
  EXPECT_EQ(size, 8);
  EXPECT_FALSE(MachOFile_GetOffsetSize(nullptr, &offset, &size));
  Dictionary_Release(&element);
}

// ---- Disk images -------------------------------------------------------------------------

std::string DiskImage(const std::string &data, uint64_t area, uint64_t length) {
  // The trailer is the last block of the file, so it is added behind the data. Apart from the
  // magic, the number after it and the area's offset and length, it stays zero; the two positions
  // come from the reader's own header.
  std::string trailer(MACHOFILE_DMG_TRAILER_SIZE, '\0');
  trailer.replace(0, 4, "koly");
  trailer.replace(4, 4, Be32(4));
  PutBe64(trailer, MACHOFILE_DMG_AREA_OFFSET, area);
  PutBe64(trailer, MACHOFILE_DMG_AREA_LENGTH, length);
  return data + trailer;
}

TEST_F(MachOFileTest, DiskImageDataArea) {
  // The store ends with a zero byte, and the area named below is 20 bytes longer than the store.
  // The text read back must stop at the zero and not run on into the bytes behind it.
  std::string store = "KVTDATASTORE{\"from\":\"disk image\"}" + std::string(1, '\0');
  std::string data = std::string(1000, 'd') + store + std::string(500, 'e');
  std::string image = DiskImage(data, 1000, store.size() + 20);
  Bytes bytes(image);
  EXPECT_TRUE(MachOFile_StreamIsDmg(bytes.stream()));
  int64_t offset = 0, length = 0;
  ASSERT_TRUE(MachOFile_FindDmgDataArea(bytes.stream(), &offset, &length));
  EXPECT_EQ(offset, 1000);
  EXPECT_EQ(length, static_cast<int64_t>(store.size() + 20));

  // The executable layer reads the store from the area.
  std::string path = Write("image.dmg", image);
  char *text = nullptr;
  int32_t text_length = 0;
  ASSERT_TRUE(Executable_ReadDataStore(path.c_str(), &text, &text_length));
  // The text comes without the marker that stands before it in the file.
  EXPECT_STREQ(text, "{\"from\":\"disk image\"}");
  Executable_FreeDataStore(path.c_str(), &text, &text_length);
  // The store outside the area named is not found.
  std::string elsewhere = Write("elsewhere.dmg", DiskImage(data, 0, 900));
  EXPECT_FALSE(Executable_ReadDataStore(elsewhere.c_str(), &text, &text_length));

  // In the wrapping case 0xffffffffffffff00 + 0x200 is 0x100 in 64 bits, which looks like a place
  // inside the file. A check of the sum alone would accept it.
  struct Case {
    const char *name;
    std::string file;
  } cases[] = {
      {"no trailer", data + std::string(512, '\0')},
      {"too short for a trailer", "koly"},
      {"area past the end", DiskImage(data, 1000, 1u << 20)},
      {"offset past the end", DiskImage(data, 1ull << 40, 10)},
      {"offset wrapping", DiskImage(data, 0xffffffffffffff00ull, 0x200)},
      {"length beyond 32 bits", DiskImage(data, 0, 0x100000000ull)},
  };
  for (const Case &c : cases) {
    Bytes hostile(c.file);
    // Set to 5 so that the checks below can see that a failure resets both to 0.
    offset = 5;
    length = 5;
    EXPECT_FALSE(MachOFile_FindDmgDataArea(hostile.stream(), &offset, &length)) << c.name;
    EXPECT_EQ(offset, 0) << c.name;
    EXPECT_EQ(length, 0) << c.name;
  }
  // Steps of 7 keep the number of prefixes small while still cutting at many different places in
  // the data and the trailer.
  for (size_t cut = 0; cut < image.size(); cut += 7) {
    Bytes prefix(image.substr(0, cut));
    MachOFile_StreamIsDmg(prefix.stream());
    MachOFile_FindDmgDataArea(prefix.stream(), &offset, &length);
    // Whatever the prefix, the area reported must lie inside it. After a failure both numbers are
    // 0 and this holds too.
    ASSERT_LE(offset + length, static_cast<int64_t>(cut)) << cut;
  }
}

// ---- Bundles ----------------------------------------------------------------------------

std::string InfoPlist(const std::vector<std::pair<std::string, std::string>> &entries) {
  // Keys and values are put into the XML as they are, so they must not contain characters such as
  // "&" or "<".
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto &entry : entries)
    out += "  <key>" + entry.first + "</key>\n  <string>" + entry.second + "</string>\n";
  return out + "</dict>\n</plist>\n";
}

TEST_F(MachOFileTest, BundlesAndTheirVersionStrings) {
  std::string app = tree_.MakeDir("Tool.app");
  tree_.Write("Tool.app/Contents/Info.plist",
              InfoPlist({{"CFBundleVersion", "4.5.6"},
                         {"CFBundleShortVersionString", "4.5"},
                         {"CFBundleName", "Tool"},
                         {"NSHumanReadableCopyright", "(c) Tool makers"},
                         {"CFBundleCompanyName", "Tool Company"},
                         {"CFBundleIdentifier", "org.example.tool"}}));
  // The suffix in capitals shows that its case is ignored. This plist is in Resources, while the
  // one of the app is in Contents.
  std::string framework = tree_.MakeDir("Kit.FRAMEWORK");
  tree_.Write("Kit.FRAMEWORK/Resources/Info.plist",
              InfoPlist({{"CFBundleVersion", "1.2"}, {"CFBundleExecutable", "Kit"},
                         {"CFBundleGetInfoString", "Kit info"}}));
  // One folder has the suffix but no plist, and the other has the plist but no bundle suffix.
  // Neither may count as a bundle, so both conditions are needed.
  std::string bare = tree_.MakeDir("Bare.app");
  std::string plain = tree_.MakeDir("Folder");
  tree_.Write("Folder/Contents/Info.plist", InfoPlist({{"CFBundleVersion", "9"}}));

  struct Case {
    std::string path;
    bool bundle;
  } cases[] = {{app, true}, {framework, true}, {bare, false}, {plain, false},
               {tree_.Path("Tool.app/Contents/Info.plist"), false}, {tree_.Path("none.app"), false}};
  for (const Case &c : cases) EXPECT_EQ(MachOFile_IsBundle(c.path.c_str()), c.bundle) << c.path;

  char out[MACHOFILE_PATH_SIZE];
  ASSERT_TRUE(MachOFile_GetBundleInfoPlist(framework.c_str(), out, sizeof(out)));
  EXPECT_EQ(std::string(out), framework + "/Resources/Info.plist");
  // The buffer has room for the folder's path and 5 bytes more, too few for
  // "/Contents/Info.plist". The function must fail instead of returning a shortened path.
  EXPECT_FALSE(MachOFile_GetBundleInfoPlist(app.c_str(), out, static_cast<int32_t>(app.size()) + 5));
  EXPECT_FALSE(MachOFile_GetBundleInfoPlist(plain.c_str(), out, sizeof(out)));

  // The program must be below Contents/MacOS, in any case of letters, and of two nested bundles
  // the outer one is reported. Outer.app is not created here, so the answer comes from the text of
  // the path.
  struct FromExecutable {
    std::string path;
    std::string bundle; // "" none
  } executables[] = {
      {app + "/Contents/MacOS/Tool", app},
      {tree_.Path("Tool.APP/contents/macos/Tool"), tree_.Path("Tool.APP")},
      {tree_.Path("Outer.app/Contents/MacOS/Helper.app/Contents/MacOS/Helper"), tree_.Path("Outer.app")},
      {app + "/Contents/Tool", ""},
      {tree_.Path("Tool.app"), ""},
  };
  for (const FromExecutable &e : executables) {
    bool found = MachOFile_GetBundleFromExecutable(e.path.c_str(), out, sizeof(out));
    EXPECT_EQ(found, !e.bundle.empty()) << e.path;
    if (found) {
      EXPECT_EQ(std::string(out), e.bundle) << e.path;
    }
  }

  Dictionary *info = Dictionary_Create();
  ASSERT_TRUE(MachOFile_ReadVersionInfo(app.c_str(), info));
  struct Expected {
    const char *key;
    const char *value;
  } const expected[] = {{"FileVersion", "4.5.6"},        {"ProductVersion", "4.5"},
                        {"ProductName", "Tool"},         {"LegalCopyright", "(c) Tool makers"},
                        {"CompanyName", "Tool Company"}, {"CFBundleIdentifier", "org.example.tool"}};
  for (const Expected &e : expected) {
    const char *text = nullptr;
    ASSERT_TRUE(Dictionary_GetString(info, e.key, &text)) << e.key;
    EXPECT_STREQ(text, e.value) << e.key;
  }
  // The dictionary is used again, and without clearing it values of the app could pass for values
  // of the framework, such as CompanyName, which the framework does not have.
  Dictionary_Clear(info);
  ASSERT_TRUE(MachOFile_ReadVersionInfo(framework.c_str(), info));
  const char *text = nullptr;
  EXPECT_TRUE(Dictionary_GetString(info, "ProductVersion", &text));
  EXPECT_STREQ(text, "1.2"); // only CFBundleVersion: both versions
  EXPECT_TRUE(Dictionary_GetString(info, "ProductName", &text));
  EXPECT_STREQ(text, "Kit");
  EXPECT_TRUE(Dictionary_GetString(info, "LegalCopyright", &text));
  EXPECT_STREQ(text, "Kit info");
  EXPECT_FALSE(Dictionary_HasKey(info, "CompanyName"));
  Dictionary_Clear(info);
  EXPECT_FALSE(MachOFile_ReadVersionInfo(plain.c_str(), info));
  EXPECT_FALSE(MachOFile_ReadVersionInfo(bare.c_str(), info));

  // Through the executable layer: the bundle, and a program inside it.
  std::string program = SignedProgram("Tool");
  char value[120];
  EXPECT_TRUE(Executable_GetProductVersion(app.c_str(), value, sizeof(value)));
  EXPECT_STREQ(value, "4.5");
  // The part that needs a real program is left out when the tools are missing, so that the bundle
  // checks above still count.
  if (!program.empty()) {
    std::string inside = app + "/Contents/MacOS/Tool";
    tree_.MakeDir("Tool.app/Contents/MacOS");
    WriteBinaryFile(inside, ReadBinaryFile(program));
    // The path names the program, yet the version is the bundle's CFBundleVersion: the plist of
    // the bundle around the program supplies the strings.
    EXPECT_TRUE(Executable_GetFileVersion(inside.c_str(), value, sizeof(value)));
    EXPECT_STREQ(value, "4.5.6");
    // A Mach-O program outside a bundle has no strings.
    EXPECT_FALSE(Executable_LoadInfo(program.c_str(), info));
  }
  Dictionary_Release(&info);
}

} // namespace
