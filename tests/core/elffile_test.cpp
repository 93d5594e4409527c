// The ELF reader on files written by GNU objcopy and llvm-objcopy: 32- and
// 64-bit, little- and big-endian, with sections added by the tools; then
// truncated and corrupted copies.
#include "core/elffile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/memstream.h"
#include "core/stream.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"

namespace {

class Bytes {
public:
  explicit Bytes(const std::string &data) {
    mem_ = MemStream_Create();
    MemStream_SetAutoGrow(mem_, true);
    int32_t written = 0;
    if (!data.empty())
      MemStream_Append(mem_, data.data(), static_cast<int32_t>(data.size()), &written);
  }
  ~Bytes() { MemStream_Release(&mem_); }
  Stream *rewound() {
    Stream_Seek(MemStream_GetStream(mem_), 0, STREAM_SEEK_SET);
    return MemStream_GetStream(mem_);
  }

private:
  MemStream *mem_;
};

struct Format {
  const char *tool;
  const char *bfd;
  int32_t klass;
  bool big;
};

const Format kFormats[] = {
    {"objcopy", "elf32-i386", 1, false},          {"objcopy", "elf64-x86-64", 2, false},
    {"objcopy", "elf32-powerpc", 1, true},        {"objcopy", "elf64-powerpc", 2, true},
    {"llvm-objcopy", "elf32-i386", 1, false},     {"llvm-objcopy", "elf64-x86-64", 2, false},
    {"llvm-objcopy", "elf32-powerpc", 1, true},   {"llvm-objcopy", "elf64-powerpc", 2, true},
};

std::string FormatName(const ::testing::TestParamInfo<Format> &info) {
  std::string name = std::string(info.param.tool) + "_" + info.param.bfd;
  for (char &c : name)
    if (c == '-') c = '_';
  return name;
}

const char kVersionJson[] = R"({"FileVersion": 2.0, "CompanyName": "Elf Company", "CommandLine": "--x"})";
const char kStoreText[] = "KVTDATASTORE{\"key\":\"value\"}";

class ElfFileTest : public ::testing::TestWithParam<Format> {
protected:
  void SetUp() override {
    if (!Tool_Available(GetParam().tool)) GTEST_SKIP() << GetParam().tool << " missing";
    base_ = Elf_MakeObject(GetParam().tool, tree_.root(), "base.o", GetParam().bfd);
    ASSERT_FALSE(base_.empty()) << "the tool could not write " << GetParam().bfd;
  }
  // base_ with the sections added in order.
  std::string With(const std::vector<std::pair<std::string, std::string>> &sections) {
    std::string current = base_;
    int n = 0;
    for (const auto &[name, content] : sections) {
      std::string next = tree_.Path("step" + std::to_string(counter_++) + "_" + std::to_string(n++));
      EXPECT_TRUE(Elf_AddSection(GetParam().tool, current, next, name, content)) << name;
      current = next;
    }
    return current;
  }
  TempTree tree_;
  std::string base_;
  int counter_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Writers, ElfFileTest, ::testing::ValuesIn(kFormats), FormatName);

TEST_P(ElfFileTest, ReadsHeaderAndFindsSections) {
  std::string path = With({{".version.json", kVersionJson}, {".DataStore", kStoreText}});
  std::string image = ReadBinaryFile(path);
  Bytes bytes(image);
  ElfHeader32 h32;
  ElfHeader64 h64;
  ASSERT_EQ(ElfFile_ReadHeader(bytes.rewound(), &h32, &h64), GetParam().klass);
  const uint8_t *ident = GetParam().klass == 1 ? h32.ident : h64.ident;
  EXPECT_EQ(ident[5] == 2, GetParam().big);
  EXPECT_TRUE(ElfFile_IsElf(path.c_str()));
  EXPECT_FALSE(ElfFile_IsElf(tree_.root().c_str()));

  // The section lies where the reader says, holding the bytes put there.
  uint64_t offset = 0;
  uint64_t size = 0;
  ASSERT_TRUE(ElfFile_FindSection(bytes.rewound(), ".version.json", &offset, &size));
  EXPECT_EQ(image.substr(offset, size), kVersionJson);
  // A name that differs only in case is the data store.
  ASSERT_TRUE(ElfFile_FindDataStore(bytes.rewound(), &offset, &size));
  EXPECT_EQ(image.substr(offset, size), kStoreText);
  EXPECT_FALSE(ElfFile_FindSkinStore(bytes.rewound(), &offset, &size));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(ElfFile_FindSection(bytes.rewound(), ".version", &offset, &size));
}

TEST_P(ElfFileTest, NamesMatchWhole) {
  // A further character after the name is another section; so is an empty one.
  std::string path = With({{".datastorex", kStoreText}, {".skinstore", ""}});
  Bytes bytes(ReadBinaryFile(path));
  uint64_t offset = 7;
  uint64_t size = 7;
  EXPECT_FALSE(ElfFile_FindDataStore(bytes.rewound(), &offset, &size));
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(ElfFile_FindSkinStore(bytes.rewound(), &offset, &size));
  EXPECT_TRUE(ElfFile_FindSection(bytes.rewound(), ".DATASTOREX", &offset, &size));
}

TEST_P(ElfFileTest, VersionStringsFromJson) {
  std::string path = With({{".version.json", kVersionJson}});
  Dictionary *dict = Dictionary_Create();
  Dictionary_SetString(dict, "CompanyName", "overwritten");
  ASSERT_TRUE(ElfFile_ReadVersionInfo(path.c_str(), dict));
  struct Lookup {
    const char *key;
    const char *value;
  } lookups[] = {{"FileVersion", "2.0"},
                 {"fileversion", "2.0"},
                 {"COMPANYNAME", "Elf Company"},
                 {"CommandLine", "--x"}};
  for (const Lookup &l : lookups) {
    const char *text = nullptr;
    int32_t length = 0;
    ASSERT_TRUE(Dictionary_GetText(dict, l.key, &text, &length)) << l.key;
    EXPECT_STREQ(text, l.value) << l.key;
  }
  Dictionary_Release(&dict);

  // Text that is not a JSON object gives no version strings.
  const char *bad[] = {"{\"FileVersion\": ", "[1, 2]", "not json"};
  for (const char *content : bad) {
    std::string broken = With({{".version.json", content}});
    dict = Dictionary_Create();
    EXPECT_FALSE(ElfFile_ReadVersionInfo(broken.c_str(), dict)) << content;
    EXPECT_EQ(Dictionary_GetCount(dict), 0) << content;
    Dictionary_Release(&dict);
  }
  dict = Dictionary_Create();
  EXPECT_FALSE(ElfFile_ReadVersionInfo(base_.c_str(), dict));
  Dictionary_Release(&dict);
}

uint16_t Field16(const std::string &b, size_t at, bool big) {
  uint8_t x = static_cast<uint8_t>(b[at]);
  uint8_t y = static_cast<uint8_t>(b[at + 1]);
  return static_cast<uint16_t>(big ? (x << 8) | y : x | (y << 8));
}
void PutBytes(std::string &b, size_t at, uint64_t v, int count, bool big) {
  for (int i = 0; i < count; i++) {
    int shift = big ? 8 * (count - 1 - i) : 8 * i;
    b[at + static_cast<size_t>(i)] = static_cast<char>((v >> shift) & 0xff);
  }
}

// Hostile headers: each patch alone must give a clean false.
TEST_P(ElfFileTest, RefusesCorruptHeaders) {
  std::string path = With({{".datastore", kStoreText}});
  const std::string image = ReadBinaryFile(path);
  const bool big = GetParam().big;
  const bool wide = GetParam().klass == 2;
  const size_t shoff_at = wide ? 40 : 32;
  const int shoff_bytes = wide ? 8 : 4;
  const size_t shentsize_at = wide ? 58 : 46;
  const size_t shnum_at = wide ? 60 : 48;
  const size_t shstrndx_at = wide ? 62 : 50;
  uint16_t shnum = Field16(image, shnum_at, big);

  struct Patch {
    const char *what;
    size_t at;
    uint64_t value;
    int bytes;
  } patches[] = {
      {"section headers past the end", shoff_at, 0x7ffffff0, shoff_bytes},
      {"section headers at a huge offset", shoff_at, wide ? 0xfffffffffffffff0ull : 0xfffffff0u,
       shoff_bytes},
      {"entry size below the class's", shentsize_at, 8, 2},
      {"name table index out of range", shstrndx_at, shnum, 2},
      {"name table index SHN_XINDEX", shstrndx_at, 0xffff, 2},
      {"no sections", shnum_at, 0, 2},
      {"unknown class", 4, 3, 1},
  };
  for (const Patch &p : patches) {
    std::string broken = image;
    PutBytes(broken, p.at, p.value, p.bytes, big);
    Bytes bytes(broken);
    uint64_t offset = 0;
    uint64_t size = 0;
    EXPECT_FALSE(ElfFile_FindDataStore(bytes.rewound(), &offset, &size)) << p.what;
  }

  // Every section header's name offset, and the name table's size, corrupted.
  Bytes good(image);
  ElfHeader32 h32;
  ElfHeader64 h64;
  ASSERT_EQ(ElfFile_ReadHeader(good.rewound(), &h32, &h64), GetParam().klass);
  uint64_t shoff = wide ? h64.shoff : h32.shoff;
  uint16_t entsize = wide ? h64.shentsize : h32.shentsize;
  uint16_t names = wide ? h64.shstrndx : h32.shstrndx;
  for (uint16_t i = 0; i < shnum; i++) {
    std::string broken = image;
    PutBytes(broken, shoff + size_t{i} * entsize, 0xfffffff0u, 4, big);
    Bytes bytes(broken);
    uint64_t offset = 0;
    uint64_t size = 0;
    ElfFile_FindDataStore(bytes.rewound(), &offset, &size);
  }
  size_t size_at = shoff + size_t{names} * entsize + (wide ? 32 : 20);
  for (uint64_t huge : {uint64_t{0x7fffffff}, uint64_t{0xffffffff}, uint64_t{0}}) {
    std::string broken = image;
    PutBytes(broken, size_at, huge, wide ? 8 : 4, big);
    Bytes bytes(broken);
    uint64_t offset = 0;
    uint64_t size = 0;
    EXPECT_FALSE(ElfFile_FindDataStore(bytes.rewound(), &offset, &size)) << huge;
  }

  // Every prefix of the file.
  for (size_t cut = 0; cut < image.size(); cut += 5) {
    Bytes bytes(image.substr(0, cut));
    uint64_t offset = 0;
    uint64_t size = 0;
    bool found = ElfFile_FindDataStore(bytes.rewound(), &offset, &size);
    if (found) {
      EXPECT_LE(offset + size, image.size());
    }
  }
}

TEST(ElfFileFormatTest, NonElfInputs) {
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"magic only", "\x7f" "ELF"},
      {"PE", std::string("MZ") + std::string(100, '\0')},
      {"short 64-bit header", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(50, '\0')},
  };
  for (const Case &c : cases) {
    Bytes bytes(c.bytes);
    EXPECT_FALSE(ElfFile_StreamIsElf(bytes.rewound())) << c.what;
    uint64_t offset = 0;
    uint64_t size = 0;
    EXPECT_FALSE(ElfFile_FindSection(bytes.rewound(), ".datastore", &offset, &size)) << c.what;
  }
  EXPECT_FALSE(ElfFile_IsElf("/nonexistent/file"));
  Dictionary *dict = Dictionary_Create();
  EXPECT_FALSE(ElfFile_ReadVersionInfo("/nonexistent/file", dict));
  Dictionary_Release(&dict);
}

} // namespace
