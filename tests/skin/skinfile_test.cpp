#include "skin/skinfile.h"

// Skins are real: directories in a temporary tree, and zip archives written by
// libzip, enciphered with OpenSSL into skin stores carried by an ELF section
// (made with objcopy) or at the end of a plain file. Gzip output is checked
// with zlib's gzip decoder and with the gzip tool.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/log.h"
#include "core/stream.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/skin_store.h"
#include "tests/support/temp_home.h"

namespace {

constexpr int64_t kModified = 1700000000; // 2023-11-14

// A page that deflates well: repeated markup with a counter in it.
std::string Page(size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; i++)
    text += "<div class=\"row\" data-index=\"" + std::to_string(i) + "\">skin content</div>\n";
  text.resize(bytes);
  return text;
}

// Bytes that do not deflate (a fixed linear congruential sequence).
std::string Noise(size_t bytes) {
  std::string out(bytes, '\0');
  uint32_t state = 12345;
  for (char &ch : out) {
    state = state * 1103515245u + 12345u;
    ch = static_cast<char>(state >> 16);
  }
  return out;
}

// zlib's gzip decoder: the whole input must be one valid gzip member (header,
// deflate data, CRC-32 and length checked). false when it is not.
bool Gunzip(const std::string &gzip, std::string *out) {
  out->clear();
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gzip.data()));
  z.avail_in = static_cast<uInt>(gzip.size());
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef *>(buffer);
    z.avail_out = sizeof(buffer);
    rc = inflate(&z, Z_NO_FLUSH);
    out->append(buffer, sizeof(buffer) - z.avail_out);
  }
  bool ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return ok;
}

uint32_t Le32(const std::string &bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

// Reads the open file to its end in pieces of chunk bytes; the got values of
// every call go to sizes (the final false call included).
std::string ReadAll(SkinFile *file, int32_t chunk, std::vector<int32_t> *sizes = nullptr) {
  std::string out;
  std::vector<char> buffer(static_cast<size_t>(chunk));
  for (int calls = 0; calls < 10000000; calls++) {
    int32_t got = -1;
    bool more = SkinFile_Read(file, buffer.data(), chunk, &got);
    if (sizes != nullptr) sizes->push_back(got);
    EXPECT_EQ(more, got > 0);
    if (!more) break;
    out.append(buffer.data(), static_cast<size_t>(got));
  }
  return out;
}

struct Opened {
  bool ok = false;
  bool gzip = false;
  int64_t size = 0;
  std::string bytes;
};

// Opens, reads all and releases.
Opened Fetch(const char *name, bool accept_gzip, int32_t chunk = 4096) {
  Opened result;
  SkinFile *file = SkinFile_Create();
  SkinFile_SetAcceptGzip(file, accept_gzip);
  result.ok = SkinFile_Open(file, name);
  if (result.ok) {
    result.gzip = SkinFile_IsGzipEncoded(file);
    result.size = SkinFile_GetSize(file);
    result.bytes = ReadAll(file, chunk);
  }
  SkinFile_Release(&file);
  EXPECT_EQ(file, nullptr);
  return result;
}

class SkinFileTest : public ::testing::Test {
protected:
  void TearDown() override { SkinFile_Unload(); }

  // The archive's bytes enciphered into a store at the end of a plain file.
  std::string StoreFile(const std::string &name, const std::string &archive) {
    std::string path = tree_.Path(name);
    EXPECT_TRUE(WriteBinaryFile(path, "leading bytes of the carrier\n" + SkinStore_Build(archive)));
    return path;
  }
  // The same in the ".skinstore" section of an ELF object; "" without objcopy.
  std::string StoreElf(const std::string &name, const std::string &archive) {
    if (!Tool_Available("objcopy")) return "";
    std::string base = Elf_MakeObject("objcopy", tree_.root(), name + ".base", "elf64-x86-64");
    std::string path = tree_.Path(name);
    if (base.empty() ||
        !Elf_AddSection("objcopy", base, path, ".skinstore", SkinStore_Build(archive)))
      return "";
    return path;
  }
  // Selects a zip skin made of entries.
  void UseArchive(const std::vector<SkinZipEntry> &entries) {
    std::string archive = SkinZip_Build(entries);
    ASSERT_FALSE(archive.empty());
    ASSERT_TRUE(SkinFile_SetSkinPath(StoreFile("skin.bin", archive).c_str()));
    ASSERT_FALSE(SkinFile_IsDiskMode());
  }

  TempTree tree_;
};

// ---- Selecting the skin ---------------------------------------------------------

TEST_F(SkinFileTest, SelectsDirectoriesAndStoreCarriersOnce) {
  std::string archive = SkinZip_Build({{"index.html", "<html>zip</html>"}});
  ASSERT_FALSE(archive.empty());
  std::string dir = tree_.MakeDir("skin");
  tree_.Write("skin/index.html", "<html>disk</html>");
  std::string elf = StoreElf("skin.elf", archive);
  std::string carrier = StoreFile("skin.bin", archive);
  struct Case {
    const char *what;
    std::string path;
    bool disk;
    std::string page;
    std::string selected; // links resolved; a directory with its separator
  } cases[] = {
      {"directory", dir, true, "<html>disk</html>", dir + "/"},
      {"directory with separator", dir + "/", true, "<html>disk</html>", dir + "/"},
      {"link to the directory", tree_.MakeLink(dir, "skin-link"), true, "<html>disk</html>",
       dir + "/"},
      {"store at the end of a file", carrier, false, "<html>zip</html>", carrier},
      {"link to a store carrier", tree_.MakeLink(carrier, "bin-link"), false, "<html>zip</html>",
       carrier},
      {"ELF skin-store section", elf, false, "<html>zip</html>", elf},
  };
  for (const Case &c : cases) {
    if (c.path.empty()) {
      ADD_FAILURE() << "objcopy is needed for " << c.what;
      continue;
    }
    ASSERT_TRUE(SkinFile_SetSkinPath(c.path.c_str())) << c.what;
    EXPECT_TRUE(SkinFile_IsSkinLoaded());
    EXPECT_EQ(SkinFile_IsDiskMode(), c.disk) << c.what;
    std::string selected = SkinFile_GetSkinPath();
    EXPECT_EQ(selected, c.selected) << c.what;
    EXPECT_EQ(Fetch("index.html", false).bytes, c.page) << c.what;
    EXPECT_TRUE(SkinFile_Exists("index.html")) << c.what;

    // A second selection fails and changes nothing, even with a usable path.
    EXPECT_FALSE(SkinFile_SetSkinPath(dir.c_str())) << c.what;
    EXPECT_FALSE(SkinFile_SetSkinPath(carrier.c_str())) << c.what;
    EXPECT_EQ(SkinFile_GetSkinPath(), selected) << c.what;

    EXPECT_TRUE(SkinFile_Unload());
    EXPECT_FALSE(SkinFile_IsSkinLoaded());
    EXPECT_STREQ(SkinFile_GetSkinPath(), "");
    EXPECT_FALSE(SkinFile_Exists("index.html"));
  }
}

TEST_F(SkinFileTest, RefusesPathsThatCarryNoUsableSkin) {
  std::string store = SkinStore_Build(SkinZip_Build({{"a.txt", "a"}}));
  std::string damaged = store;
  damaged[damaged.size() - 20] ^= 0x40; // a ciphertext byte: the tag no longer matches
  std::string link_loop = tree_.MakeLink(tree_.Path("loop-b"), "loop-a");
  tree_.MakeLink(tree_.Path("loop-a"), "loop-b");
  struct Case {
    const char *what;
    std::string path;
  } cases[] = {
      {"empty path", ""},
      {"missing path", tree_.Path("missing")},
      {"link to nothing", tree_.MakeLink(tree_.Path("missing"), "dangling")},
      {"link loop", link_loop},
      {"file without a store", tree_.Write("plain.txt", "no store in here")},
      {"store that is no zip", tree_.Write("notzip.bin", SkinStore_Build("just some text"))},
      {"store of an empty block", tree_.Write("empty.bin", SkinStore_Build(""))},
      {"damaged store", tree_.Write("damaged.bin", damaged)},
      {"cut store", tree_.Write("cut.bin", store.substr(0, store.size() / 2))},
  };
  for (const Case &c : cases) {
    EXPECT_FALSE(SkinFile_SetSkinPath(c.path.c_str())) << c.what;
    EXPECT_FALSE(SkinFile_IsSkinLoaded()) << c.what;
    EXPECT_STREQ(SkinFile_GetSkinPath(), "") << c.what;
  }
  // Nothing selected: nothing exists and nothing opens.
  EXPECT_FALSE(SkinFile_Exists("a.txt"));
  EXPECT_FALSE(Fetch("a.txt", false).ok);
  // A refusal leaves the selection free for a usable path.
  EXPECT_TRUE(SkinFile_SetSkinPath(tree_.Write("good.bin", store).c_str()));
}

// ---- Archive entries and gzip ---------------------------------------------------

TEST_F(SkinFileTest, DeflatedEntryIsServedAsAValidGzipFile) {
  std::string page = Page(300000);
  UseArchive({{"index.html", page, true, kModified}});

  SkinFile *file = SkinFile_Create();
  SkinFile_SetAcceptGzip(file, true);
  ASSERT_TRUE(SkinFile_Open(file, "index.html"));
  EXPECT_TRUE(SkinFile_IsGzipEncoded(file));
  int64_t gzip_size = 0;
  int64_t plain_size = 0;
  ASSERT_TRUE(SkinFile_GetGzipSize(file, &gzip_size));
  ASSERT_TRUE(SkinFile_GetUncompressedSize(file, &plain_size));
  EXPECT_EQ(plain_size, static_cast<int64_t>(page.size()));
  EXPECT_EQ(SkinFile_GetSize(file), gzip_size);
  EXPECT_LT(gzip_size, plain_size / 4); // the deflate data as stored, not the page
  EXPECT_EQ(SkinFile_GetModifiedTime(file), static_cast<double>(kModified));
  std::string gzip = ReadAll(file, 4096);
  SkinFile_Release(&file);

  // The deflate data as stored: the compressed size plus 18 framing bytes.
  ASSERT_EQ(static_cast<int64_t>(gzip.size()), gzip_size);
  std::string archive = SkinZip_Build({{"index.html", page, true, kModified}});
  zip_error_t error;
  zip_error_init(&error);
  zip_t *zip = zip_open_from_source(zip_source_buffer_create(archive.data(), archive.size(), 0, &error),
                                    ZIP_RDONLY, &error);
  ASSERT_NE(zip, nullptr);
  zip_stat_t stat;
  ASSERT_EQ(zip_stat(zip, "index.html", 0, &stat), 0);
  EXPECT_EQ(gzip_size, static_cast<int64_t>(stat.comp_size) + 18);
  zip_close(zip);
  zip_error_fini(&error);

  // Header: deflate, no flags, the entry's time, no extra flags, system 0.
  EXPECT_EQ(gzip.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
  EXPECT_EQ(Le32(gzip, 4), static_cast<uint32_t>(kModified));
  EXPECT_EQ(gzip.substr(8, 2), std::string("\0\0", 2));
  // Trailer: CRC-32 and length of the page.
  EXPECT_EQ(Le32(gzip, gzip.size() - 8),
            crc32(0, reinterpret_cast<const Bytef *>(page.data()), static_cast<uInt>(page.size())));
  EXPECT_EQ(Le32(gzip, gzip.size() - 4), static_cast<uint32_t>(page.size()));

  std::string inflated;
  ASSERT_TRUE(Gunzip(gzip, &inflated));
  EXPECT_EQ(inflated, page);
  // The gzip tool agrees: integrity test and decompression.
  ASSERT_TRUE(Tool_Available("gzip"));
  std::string gz = tree_.Path("index.html.gz");
  ASSERT_TRUE(WriteBinaryFile(gz, gzip));
  EXPECT_TRUE(Tool_Run({"gzip", "-t", gz}));
  std::string tool_output;
  EXPECT_TRUE(Tool_Run({"gzip", "-dc", gz}, &tool_output));
  EXPECT_EQ(tool_output, page);
}

TEST_F(SkinFileTest, GzipFramingSurvivesEveryBufferSize) {
  std::string page = Page(70000);
  UseArchive({{"app.js", page, true, kModified}, {"tiny.txt", "x", true, kModified}});
  std::string whole = Fetch("app.js", true, 1 << 20).bytes;
  std::string inflated;
  ASSERT_TRUE(Gunzip(whole, &inflated));
  ASSERT_EQ(inflated, page);
  // Sizes below, at and just above the header and trailer lengths, and odd ones.
  for (int32_t chunk : {1, 2, 3, 4, 7, 8, 9, 10, 11, 17, 18, 19, 4095, 65536}) {
    EXPECT_EQ(Fetch("app.js", true, chunk).bytes, whole) << chunk;
    std::string tiny = Fetch("tiny.txt", true, chunk).bytes;
    EXPECT_TRUE(Gunzip(tiny, &inflated) && inflated == "x") << chunk;
  }
}

TEST_F(SkinFileTest, FourByteBufferTakesHeaderAndTrailerThroughThePendingBytes) {
  std::string page = Page(5000);
  UseArchive({{"page.html", page, true, kModified}});
  SkinFile *file = SkinFile_Create();
  SkinFile_SetAcceptGzip(file, true);
  ASSERT_TRUE(SkinFile_Open(file, "page.html"));
  std::vector<int32_t> sizes;
  std::string gzip = ReadAll(file, 4, &sizes);
  EXPECT_EQ(static_cast<int64_t>(gzip.size()), SkinFile_GetSize(file));
  // Header: 4 + 4 + 2 (the pending bytes end their call); trailer: 4 + 4; then the end.
  ASSERT_GE(sizes.size(), 6u);
  EXPECT_EQ(std::vector<int32_t>(sizes.begin(), sizes.begin() + 3), (std::vector<int32_t>{4, 4, 2}));
  EXPECT_EQ(std::vector<int32_t>(sizes.end() - 3, sizes.end()), (std::vector<int32_t>{4, 4, 0}));
  std::string inflated;
  EXPECT_TRUE(Gunzip(gzip, &inflated));
  EXPECT_EQ(inflated, page);
  // Finished stays finished.
  char byte = 0;
  int32_t got = -1;
  EXPECT_FALSE(SkinFile_Read(file, &byte, 1, &got));
  EXPECT_EQ(got, 0);
  SkinFile_Release(&file);
}

TEST_F(SkinFileTest, EntriesThatAreNotDeflatedOrNotAskedForArePlain) {
  std::string page = Page(20000);
  std::string noise = Noise(30000);
  UseArchive({{"page.html", page, true, kModified}, {"logo.png", noise, false, kModified}});
  struct Case {
    const char *name;
    bool accept_gzip;
    const std::string &content;
    bool stored;
  } cases[] = {
      {"logo.png", true, noise, true},   // stored: plain even with gzip accepted
      {"logo.png", false, noise, true},
      {"page.html", false, page, false}, // deflated, no gzip: inflated
  };
  for (const Case &c : cases) {
    SkinFile *file = SkinFile_Create();
    SkinFile_SetAcceptGzip(file, c.accept_gzip);
    ASSERT_TRUE(SkinFile_Open(file, c.name)) << c.name;
    EXPECT_FALSE(SkinFile_IsGzipEncoded(file)) << c.name;
    EXPECT_EQ(SkinFile_GetSize(file), static_cast<int64_t>(c.content.size())) << c.name;
    int64_t stored_size = 0;
    ASSERT_TRUE(SkinFile_GetGzipSize(file, &stored_size));
    if (c.stored) {
      EXPECT_EQ(stored_size, static_cast<int64_t>(c.content.size())) << c.name;
    } else {
      EXPECT_LT(stored_size, static_cast<int64_t>(c.content.size())) << c.name;
    }
    for (int32_t chunk : {3, 4096}) {
      if (chunk == 4096) {
        ASSERT_TRUE(SkinFile_Seek(file, 0, STREAM_SEEK_SET));
      }
      EXPECT_EQ(ReadAll(file, chunk), c.content) << c.name << " " << chunk;
    }
    SkinFile_Release(&file);
  }
}

TEST_F(SkinFileTest, ArchiveNamesIgnoreCase) {
  UseArchive({{"Pages/", ""}, {"Pages/Index.HTML", "<p>index</p>"}, {"README", "readme"}});
  struct Case {
    const char *name;
    bool found;
    const char *content;
  } cases[] = {
      {"Pages/Index.HTML", true, "<p>index</p>"}, {"pages/index.html", true, "<p>index</p>"},
      {"PAGES/INDEX.html", true, "<p>index</p>"}, {"readme", true, "readme"},
      {"pages/index.htm", false, ""},             {"index.html", false, ""},
      {"", false, ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SkinFile_Exists(c.name), c.found) << c.name;
    Opened opened = Fetch(c.name, false);
    EXPECT_EQ(opened.ok, c.found) << c.name;
    EXPECT_EQ(opened.bytes, c.content) << c.name;
  }
  // A directory entry exists but does not open.
  EXPECT_TRUE(SkinFile_Exists("pages/"));
  EXPECT_FALSE(Fetch("pages/", false).ok);
}

TEST_F(SkinFileTest, ArchivesFromTheZipToolAreRead) {
  ASSERT_TRUE(Tool_Available("zip"));
  std::string page = Page(40000);
  tree_.Write("src/css/Site.css", page);
  tree_.Write("src/raw.bin", "raw bytes");
  std::string out = tree_.Path("tool.zip");
  std::string listing;
  // -X: no extra attributes; raw.bin stored (-n), the rest deflated.
  ASSERT_TRUE(Tool_Run({"sh", "-c", "cd '" + tree_.Path("src") + "' && zip -q -X -r -n .bin '" +
                                        out + "' css raw.bin"}));
  ASSERT_TRUE(SkinFile_SetSkinPath(StoreFile("tool.bin", ReadBinaryFile(out)).c_str()));
  Opened css = Fetch("CSS/site.css", true);
  ASSERT_TRUE(css.ok);
  EXPECT_TRUE(css.gzip);
  std::string inflated;
  EXPECT_TRUE(Gunzip(css.bytes, &inflated));
  EXPECT_EQ(inflated, page);
  Opened raw = Fetch("raw.bin", true);
  EXPECT_FALSE(raw.gzip);
  EXPECT_EQ(raw.bytes, "raw bytes");
  EXPECT_FALSE(Fetch("css", false).ok);
}

// ---- Seeking ----------------------------------------------------------------------

TEST_F(SkinFileTest, ArchiveSeeksOnlyFromTheBeginning) {
  std::string page = Page(50000);
  UseArchive({{"page.html", page, true, kModified}});
  TempHome home;
  std::string log_path = home.Join("skin.log");
  Debug_SetFlags(DEBUG_FLAG_FILE | DEBUG_FLAG_COMMIT);
  Log_Open(Log_Get(), "prog --debug", log_path.c_str(), LOG_DEBUG);

  SkinFile *file = SkinFile_Create();
  ASSERT_TRUE(SkinFile_Open(file, "page.html"));
  Stream *stream = SkinFile_GetStream(file);
  EXPECT_FALSE(Stream_Seek(stream, 5, STREAM_SEEK_CUR));
  EXPECT_FALSE(SkinFile_Seek(file, -7, STREAM_SEEK_END));
  // Forward, forward again, then back (the entry starts over).
  for (int64_t offset : {20000, 30001, 9999, 0, 49999}) {
    ASSERT_TRUE(SkinFile_Seek(file, offset, STREAM_SEEK_SET)) << offset;
    char buffer[100];
    int32_t got = 0;
    ASSERT_TRUE(Stream_Read(stream, buffer, sizeof(buffer), &got)) << offset;
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)),
              page.substr(static_cast<size_t>(offset), static_cast<size_t>(got)))
        << offset;
    EXPECT_EQ(got, std::min<int64_t>(100, 50000 - offset));
  }
  // At or past the end: true, and nothing more to read.
  EXPECT_TRUE(SkinFile_Seek(file, 60000, STREAM_SEEK_SET));
  char byte;
  int32_t got = -1;
  EXPECT_FALSE(SkinFile_Read(file, &byte, 1, &got));
  EXPECT_EQ(got, 0);
  SkinFile_Release(&file);

  Debug_SetFlags(0);
  Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);
  // The error lines are written without the "SkinFile" category.
  std::string log = ReadTextFile(log_path);
  EXPECT_NE(log.find("SkinFile."), std::string::npos) << log;
  EXPECT_NE(log.find("Cannot seek from origin (5:1)"), std::string::npos) << log;
  EXPECT_NE(log.find("Cannot seek from origin (-7:2)"), std::string::npos) << log;
  EXPECT_EQ(log.find("Opening from zip"), std::string::npos) << log;
}

// ---- Disk skins ----------------------------------------------------------------------

TEST_F(SkinFileTest, DiskFilesAreReadPlainWithTheirTimeAndSize) {
  std::string dir = tree_.MakeDir("skin");
  std::string page = Page(12345);
  std::string path = tree_.Write("skin/pages/index.html", page);
  ASSERT_TRUE(SetModifiedSeconds(path, kModified));
  ASSERT_TRUE(SkinFile_SetSkinPath(dir.c_str()));

  SkinFile *file = SkinFile_Create();
  SkinFile_SetAcceptGzip(file, true);
  ASSERT_TRUE(SkinFile_Open(file, "pages/index.html"));
  EXPECT_FALSE(SkinFile_IsGzipEncoded(file));
  EXPECT_EQ(SkinFile_GetSize(file), static_cast<int64_t>(page.size()));
  EXPECT_EQ(SkinFile_GetModifiedTime(file), static_cast<double>(kModified));
  int64_t size = -1;
  EXPECT_FALSE(SkinFile_GetGzipSize(file, &size));
  EXPECT_FALSE(SkinFile_GetUncompressedSize(file, &size));
  EXPECT_TRUE(Stream_IsOpen(SkinFile_GetStream(file)));
  EXPECT_EQ(ReadAll(file, 1000), page);
  // Every origin on disk.
  ASSERT_TRUE(SkinFile_Seek(file, 100, STREAM_SEEK_SET));
  ASSERT_TRUE(SkinFile_Seek(file, 10, STREAM_SEEK_CUR));
  char buffer[5];
  int32_t got = 0;
  ASSERT_TRUE(SkinFile_Read(file, buffer, 5, &got));
  EXPECT_EQ(std::string(buffer, 5), page.substr(110, 5));
  ASSERT_TRUE(SkinFile_Seek(file, -5, STREAM_SEEK_END));
  EXPECT_EQ(ReadAll(file, 64), page.substr(page.size() - 5));
  EXPECT_TRUE(SkinFile_Close(file));
  EXPECT_FALSE(Stream_IsOpen(SkinFile_GetStream(file)));
  EXPECT_TRUE(SkinFile_Close(file)); // closing a closed file is fine
  EXPECT_FALSE(SkinFile_Read(file, buffer, 5, &got));
  // A closed file opens again.
  ASSERT_TRUE(SkinFile_Open(file, "pages\\index.html"));
  EXPECT_EQ(ReadAll(file, 4096), page);
  SkinFile_Release(&file);

  // On disk the file system decides about case.
  tree_.Write("skin/Upper.TXT", "upper");
  EXPECT_TRUE(SkinFile_Exists("Upper.TXT"));
  EXPECT_FALSE(SkinFile_Exists("upper.txt"));
  EXPECT_FALSE(Fetch("upper.txt", false).ok);
}

TEST_F(SkinFileTest, DiskNamesMustStayInsideTheSkinWithoutLinks) {
  std::string dir = tree_.MakeDir("skin");
  tree_.Write("skin/sub/a.txt", "inside");
  std::string secret = tree_.Write("secret.txt", "outside");
  tree_.Write("outside/b.txt", "outside dir");
  tree_.MakeLink(secret, "skin/to-secret.txt");
  tree_.MakeLink(tree_.Path("outside"), "skin/outside-dir");
  tree_.MakeLink(tree_.Path("skin/sub/a.txt"), "skin/inner-link.txt");
  tree_.MakeLink(tree_.Path("skin/sub"), "skin/sub-link");
  ASSERT_TRUE(SkinFile_SetSkinPath(dir.c_str()));
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"sub/a.txt", true},
      {"sub\\a.txt", true},
      {"./sub//a.txt", true},
      {"../secret.txt", false},
      {"sub/../../secret.txt", false},
      {"..\\secret.txt", false},
      {"sub/../sub/a.txt", false}, // no ".." at all, even one that stays inside
      {secret, false},             // rooted
      {"/sub/a.txt", false},
      {"\\sub\\a.txt", false},
      {"to-secret.txt", false},      // a link out
      {"outside-dir/b.txt", false},  // a folder link out
      {"inner-link.txt", false},     // links are never followed
      {"sub-link/a.txt", false},
      {"", false},
      {".", false},
      {"missing.txt", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SkinFile_Exists(c.name.c_str()), c.ok) << c.name;
    Opened opened = Fetch(c.name.c_str(), false);
    EXPECT_EQ(opened.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(opened.bytes, "inside") << c.name;
    }
  }
  // A folder exists but does not open.
  EXPECT_TRUE(SkinFile_Exists("sub"));
  EXPECT_FALSE(Fetch("sub", false).ok);
  // A link swapped in for a checked file is refused when it is opened.
  tree_.Write("skin/swap.txt", "plain");
  SkinFile *file = SkinFile_Create();
  ASSERT_TRUE(SkinFile_Exists("swap.txt"));
  std::remove(tree_.Path("skin/swap.txt").c_str());
  tree_.MakeLink(secret, "skin/swap.txt");
  EXPECT_FALSE(SkinFile_Open(file, "swap.txt"));
  SkinFile_Release(&file);
}

// ---- Damage, threads and logging -------------------------------------------------------

TEST_F(SkinFileTest, DamagedEntryEndsTheStreamWithAnError) {
  std::string noise = Noise(4000);
  std::string page = Page(9000);
  std::string archive = SkinZip_Build(
      {{"data.bin", noise, false, kModified}, {"page.html", page, true, kModified}});
  ASSERT_FALSE(archive.empty());
  // Flip a byte of the stored data: the CRC-32 check at the end fails.
  size_t at = archive.find(noise.substr(100, 32));
  ASSERT_NE(at, std::string::npos);
  archive[at] ^= 0x01;
  ASSERT_TRUE(SkinFile_SetSkinPath(StoreFile("damaged.bin", archive).c_str()));
  SkinFile *file = SkinFile_Create();
  ASSERT_TRUE(SkinFile_Open(file, "data.bin"));
  std::string bytes = ReadAll(file, 512);
  EXPECT_LE(bytes.size(), noise.size());
  EXPECT_EQ(Stream_GetLastError(SkinFile_GetStream(file)), 13);
  SkinFile_Release(&file);
  // The sound entry beside it still reads whole, again and again.
  for (int round = 0; round < 3; round++) {
    Opened sound = Fetch("page.html", false);
    EXPECT_TRUE(sound.ok) << round;
    EXPECT_EQ(sound.bytes, page) << round;
  }
}

// Readers of the archive outlive the files that used them; after an unload
// they never serve the earlier store, and nothing of them is left.
TEST_F(SkinFileTest, KeptArchiveReadersFollowTheSelectedSkin) {
  std::string first = SkinZip_Build({{"index.html", Page(3000), true, kModified},
                                     {"first.txt", "only in the first skin", false, kModified}});
  std::string second = SkinZip_Build({{"index.html", Page(5000), true, kModified}});
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  std::string first_path = StoreFile("first.bin", first);
  std::string second_path = StoreFile("second.bin", second);
  // Several files open at once, so that several readers are kept.
  auto use = [&](const std::string &path, size_t page_size, bool has_first) {
    ASSERT_TRUE(SkinFile_SetSkinPath(path.c_str()));
    std::vector<SkinFile *> files;
    for (int i = 0; i < 12; i++) {
      files.push_back(SkinFile_Create());
      SkinFile_SetAcceptGzip(files.back(), i % 2 == 0);
      ASSERT_TRUE(SkinFile_Open(files.back(), "INDEX.html")) << i;
    }
    for (SkinFile *&file : files) {
      std::string content = ReadAll(file, 700);
      if (SkinFile_IsGzipEncoded(file)) {
        EXPECT_TRUE(Gunzip(std::string(content), &content));
      }
      EXPECT_EQ(content, Page(page_size));
      SkinFile_Release(&file);
    }
    EXPECT_EQ(SkinFile_Exists("first.txt"), has_first);
    EXPECT_EQ(Fetch("first.txt", false).ok, has_first);
    EXPECT_EQ(Fetch("index.html", false).bytes, Page(page_size));
    EXPECT_TRUE(SkinFile_Unload());
  };
  use(first_path, 3000, true); // anything made once per process is made here
  int64_t baseline = Memory_GetBlockCount();
  use(second_path, 5000, false);
  EXPECT_EQ(Memory_GetBlockCount(), baseline);
  use(first_path, 3000, true);
  EXPECT_EQ(Memory_GetBlockCount(), baseline);
  use(second_path, 5000, false);
  EXPECT_EQ(Memory_GetBlockCount(), baseline);
}

// Enciphered bytes are never handed out, as gzip or otherwise.
TEST_F(SkinFileTest, EncipheredEntriesDoNotOpen) {
  std::string page = Page(20000);
  UseArchive({{"secret.html", page, true, kModified, "password"},
              {"open.html", page, true, kModified}});
  EXPECT_TRUE(SkinFile_Exists("secret.html"));
  for (bool gzip : {true, false}) {
    EXPECT_FALSE(Fetch("secret.html", gzip).ok) << gzip;
    EXPECT_TRUE(Fetch("open.html", gzip).ok) << gzip;
  }
}

TEST_F(SkinFileTest, ThreadsReadTheSharedArchiveTogether) {
  std::string page = Page(60000);
  std::string noise = Noise(20000);
  UseArchive({{"page.html", page, true, kModified}, {"logo.png", noise, false, kModified}});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; round++) {
        bool gzip = (round + t) % 2 == 0;
        Opened opened = Fetch((round % 3 == 0) ? "logo.png" : "page.html", gzip, 1000 + t);
        std::string content = opened.bytes;
        if (opened.gzip && !Gunzip(opened.bytes, &content)) failures++;
        if (content != ((round % 3 == 0) ? noise : page)) failures++;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(SkinFileTest, ProgressLinesFollowTheSkinFileCategory) {
  UseArchive({{"page.html", "<p>page</p>", true, kModified}});
  TempHome home;
  std::string log_path = home.Join("skin.log");
  for (bool enabled : {false, true}) {
    Debug_SetFlags(DEBUG_FLAG_FILE | DEBUG_FLAG_COMMIT);
    Log_Open(Log_Get(), enabled ? "prog --debug --verbose=SkinFile" : "prog --debug",
             log_path.c_str(), LOG_DEBUG);
    EXPECT_TRUE(SkinFile_Exists("PAGE.html"));
    EXPECT_EQ(Fetch("page.html", false).bytes, "<p>page</p>");
    EXPECT_FALSE(Fetch("nothing.html", false).ok);
    Debug_SetFlags(0);
    Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);
    std::string log = ReadTextFile(log_path);
    for (const char *line : {"Searching in zip (PAGE.html)", "Opening from zip",
                             "SkinFile.", "Read (11)", "Read complete (0)", "Closed",
                             "Cannot locate (nothing.html -100)"}) {
      EXPECT_EQ(log.find(line) != std::string::npos, enabled) << line << "\n" << log;
    }
    // The stored name is the log name of an open entry.
    EXPECT_EQ(log.find("SkinFile.") != std::string::npos &&
                  log.find(".page.html - Read (11)") != std::string::npos,
              enabled)
        << log;
    std::remove(log_path.c_str());
  }
}

TEST(SkinFileDeathTest, OpeningAnOpenFileAborts) {
  TempTree tree;
  tree.Write("skin/a.txt", "a");
  ASSERT_TRUE(SkinFile_SetSkinPath(tree.Path("skin").c_str()));
  SkinFile *file = SkinFile_Create();
  ASSERT_TRUE(SkinFile_Open(file, "a.txt"));
  EXPECT_DEATH(SkinFile_Open(file, "a.txt"), "Already open");
  SkinFile_Release(&file);
  SkinFile_Unload();
}

} // namespace
