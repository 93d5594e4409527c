/*
 * Exercises the zip code against real files: path and file-system helpers, the file stream,
 * archive reading and extraction. Archives come from outside writers (Python's zipfile, Info-ZIP
 * and 7z), and several tests then patch header or data bytes by offset to get damaged or
 * contradictory ones. A typical test builds an archive in its own TempTree, opens it, goes through
 * ReadEntry or the extraction calls, and compares contents, result codes and the resulting tree.
 * ReadEntry turns failures into marker strings, which Refused and many expectations rely on.
 * Handles are closed by hand through a pointer to the handle, and the tests that need a time zone
 * or a file-size cap set it for one scope only.
 */
#include "core/zipfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/file.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/file_tree.h"
#include "tests/support/filter_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

// Two lowercase digits per byte, so names and data with colons, line breaks, zero bytes or invalid
// UTF-8 can pass through a command line: "a:" becomes "613a". Walking the string as unsigned char
// keeps the shift within 0 to 15; a signed 0xE9 would index before the digit table. Empty input
// gives an empty field, which the Python side reads back as no bytes.
std::string Hex(const std::string &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : bytes) {
    out += kDigits[ch >> 4];
    out += kDigits[ch & 15];
  }
  return out;
}

// One entry of an archive written by Python's zipfile. kind: "file", "dir",
// "link" (data is the target) or "legacy" (a file whose name is stored as the
// given bytes without the UTF-8 flag). method: 's' stored, 'd' deflated.
struct PyEntry {
  // The writer script compares this text. A value other than "legacy", "link" or "dir" is written
  // as a regular file with mode 0640.
  std::string kind;
  // Only 'd' selects deflate in the script; another letter means stored.
  char method;
  std::string name;
  std::string data;
};

// Every entry dated 2021-06-15 13:45:30 in its DOS fields.
const char kPythonWriter[] = R"PY(
import sys, zipfile
out = sys.argv[1]
patches = []
with zipfile.ZipFile(out, 'w') as z:
    for i, entry in enumerate(sys.argv[2:]):
        kind, method, namehex, datahex = entry.split(':')
        raw = bytes.fromhex(namehex)
        data = bytes.fromhex(datahex)
        if kind == 'legacy':
            name = 'L' + str(i).zfill(len(raw) - 1)
            patches.append((name.encode(), raw))
        else:
            name = raw.decode('utf-8')
        info = zipfile.ZipInfo(name, date_time=(2021, 6, 15, 13, 45, 30))
        info.compress_type = zipfile.ZIP_DEFLATED if method == 'd' else zipfile.ZIP_STORED
        info.create_system = 3
        if kind == 'link':
            info.external_attr = 0o120777 << 16
        elif kind == 'dir':
            info.external_attr = (0o40755 << 16) | 0x10
        else:
            info.external_attr = 0o640 << 16
        z.writestr(info, data)
buf = open(out, 'rb').read()
for placeholder, raw in patches:
    assert buf.count(placeholder) == 2
    buf = buf.replace(placeholder, raw)
open(out, 'wb').write(buf)
)PY";

// Debian's interpreter when it is there (it starts fastest), else the one on PATH.
std::string Python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Runs the script with one "kind:method:name:data" argument per entry. A legacy name first goes in
// as an ASCII placeholder of the same length, so that zipfile leaves the UTF-8 flag unset, and is
// then swapped in both headers without moving an offset: entry 2 named "plain.txt" is written as
// "L00000002". A legacy name therefore needs room for the L and the digits of its index. An
// archive already at path is replaced. A failed assertion leaves only this helper, so callers
// still check that the archive opens.
void MakePythonZip(const std::string &path, const std::vector<PyEntry> &entries) {
  std::vector<std::string> argv = {Python(), "-c", kPythonWriter, path};
  for (const PyEntry &entry : entries)
    argv.push_back(entry.kind + ":" + entry.method + ":" + Hex(entry.name) + ":" + Hex(entry.data));
  FilterResult result = RunFilter(argv, "");
  ASSERT_EQ(result.exit_code, 0) << result.output;
}

// Reads a whole entry in blocks of up to 4096 bytes until a read returns 0. Failures come back as
// the texts "<open failed>" and "<read failed>" instead of assertions, so a test can expect them
// with a plain comparison. No entry in these tests may hold such a text as its content.
std::string ReadEntry(ZipArchive *archive, int64_t index, bool raw = false) {
  ZipEntryReader *reader = ZipEntry_Open(archive, index, raw);
  if (reader == nullptr)
    return "<open failed>";
  std::string out;
  char buffer[4096];
  for (;;) {
    int64_t got = ZipEntry_Read(reader, buffer, sizeof(buffer));
    if (got < 0) {
      // What was read before the failure is dropped, so a partly readable entry never looks like a
      // short but valid one. The break still passes through the close below.
      out = "<read failed>";
      break;
    }
    if (got == 0)
      break;
    out.append(buffer, static_cast<size_t>(got));
  }
  ZipEntry_Close(&reader);
  return out;
}

// Raw deflate data inflated by zlib itself.
std::string Inflate(const std::string &deflated) {
  z_stream stream{};
  // Negative window bits tell zlib to expect bare deflate data without its own header and
  // checksum, which is the form a zip entry holds.
  if (inflateInit2(&stream, -15) != Z_OK)
    return "<init>";
  // Everything must fit into this 1 MiB in one call, because Z_FINISH is given no second round.
  // Larger output would not reach Z_STREAM_END and would come back as "<inflate failed>".
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(deflated.data()));
  stream.avail_in = static_cast<uInt>(deflated.size());
  stream.next_out = reinterpret_cast<Bytef *>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return status == Z_STREAM_END ? out : "<inflate failed>";
}

std::vector<std::string> Names(ZipArchive *archive) {
  std::vector<std::string> names;
  for (int64_t i = 0; i < ZipArchive_GetEntryCount(archive); i++) {
    ZipEntryInfo info;
    // A failed lookup still takes its place in the list, so the positions keep matching the entry
    // indexes.
    names.push_back(ZipArchive_GetEntryInfo(archive, i, &info) ? info.name : "<info failed>");
  }
  return names;
}

// Sets TZ for the life of the object.
class TimeZone {
public:
  // Keeps the old value as a copy, since the pointer from getenv may not survive the setenv that
  // follows. Whether TZ existed is kept apart from its text, because an unset variable and an
  // empty one mean different things to the C library.
  explicit TimeZone(const char *zone) {
    const char *old = getenv("TZ");
    had_ = old != nullptr;
    if (had_)
      old_ = old;
    setenv("TZ", zone, 1);
    // The C library's zone data follows the variable only after this call; the destructor needs it
    // for the same reason.
    tzset();
  }
  ~TimeZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  bool had_ = false;
  std::string old_;
};

// The date is 18793 days after the epoch, and 18793 * 86400 + 13 * 3600 + 45 * 60 + 30 gives this
// number. DOS fields hold no zone and count seconds in steps of two, so the even 30 survives
// exactly, and the tests expect the fields to be taken as UTC.
const int64_t kPythonEntryTime = 1623764730; // 2021-06-15 13:45:30 UTC

} // namespace

// ---- File-system helpers ------------------------------------------------------

TEST(ZipFsHelpers, DirectoryAndExistenceTests) {
  TempTree tree;
  tree.MakeDir("dir");
  tree.Write("file", "x");
  tree.MakeLink(tree.Path("dir"), "link-to-dir");
  // Each row gives the expected code of both calls for one path. A link to a folder exists but
  // does not count as a folder, and a missing path gets a different code from each call.
  struct Case {
    const char *path;
    int32_t is_dir;
    int32_t exists;
  } cases[] = {
      {"dir", MZ_OK, MZ_OK},
      {"file", MZ_EXIST_ERROR, MZ_OK},
      {"link-to-dir", MZ_EXIST_ERROR, MZ_OK},
      {"missing", MZ_EXIST_ERROR, MZ_INTERNAL_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mz_os_is_dir(tree.Path(c.path).c_str()), c.is_dir);
    EXPECT_EQ(mz_os_file_exists(tree.Path(c.path).c_str()), c.exists);
  }
}

TEST(ZipFsHelpers, PathFunctions) {
  char out[64];
  EXPECT_EQ(mz_path_resolve("a/b", out, 0), MZ_PARAM_ERROR);
  // Backslashes become slashes and a "." part disappears.
  EXPECT_EQ(mz_path_resolve("a\\b/./c", out, sizeof(out)), MZ_OK);
  EXPECT_STREQ(out, "a/b/c");
  // A result that does not fit is a failure, not a cut path.
  EXPECT_EQ(mz_path_resolve("/a/very/long/path/that/does/not/fit", out, 8), MZ_INTERNAL_ERROR);

  // The name is cut off in place, so the path has to be a writable array. The slash before the
  // name stays.
  char path[64] = "dir/sub/name.txt";
  EXPECT_EQ(mz_path_remove_filename(path), MZ_OK);
  EXPECT_STREQ(path, "dir/sub/");
  // This is the very result of the first cut: with no name left after the last slash there is
  // nothing to remove, and the call reports that instead of going up a folder.
  char trailing[64] = "dir/sub/";
  EXPECT_EQ(mz_path_remove_filename(trailing), MZ_INTERNAL_ERROR);
  EXPECT_EQ(mz_path_remove_filename(nullptr), MZ_PARAM_ERROR);
  EXPECT_EQ(mz_os_make_dir(nullptr), MZ_PARAM_ERROR);
}

TEST(ZipFsHelpers, LegacyNameConversion) {
  // The input is single-byte text in which 0xE9 is an accented e and 0x80 the euro sign, as in
  // Windows-1252; in Latin-1 0x80 would be a control character. The output is UTF-8, so one byte
  // becomes two and the other becomes three.
  uint8_t *text = mz_os_utf8_string_create("caf\xE9 \x80", MZ_ENCODING_UTF8);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(reinterpret_cast<char *>(text), "caf\xC3\xA9 \xE2\x82\xAC");
  mz_os_utf8_string_delete(&text);
  EXPECT_EQ(text, nullptr);
  // Code page 437 is not converted: the caller gets NULL and has nothing to release.
  EXPECT_EQ(mz_os_utf8_string_create("caf\xE9", 437), nullptr);
  mz_os_utf8_string_delete(&text); // a NULL text is ignored
}

TEST(ZipFsHelpers, MakeDirUnlinkLinkAttributes) {
  TempTree tree;
  // None of the three folders exists yet, so the call has to create the parents too.
  EXPECT_EQ(mz_os_make_dir(tree.Path("a/b/c").c_str()), MZ_OK);
  EXPECT_EQ(mz_os_is_dir(tree.Path("a/b/c").c_str()), MZ_OK);

  tree.Write("a/file", "x");
  // The target is kept as the text given, relative to the link's own folder, and not turned into a
  // full path.
  EXPECT_EQ(mz_os_make_symlink(tree.Path("a/link").c_str(), "b"), MZ_OK);
  EXPECT_EQ(LinkTarget(tree.Path("a/link")), "b");

  EXPECT_EQ(mz_os_set_file_attribs(tree.Path("a/file").c_str(), PLATFORM_ATTRIBUTE_READONLY),
            MZ_OK);
  // 0222 covers the write bits of owner, group and others; the read-only attribute has to clear
  // all three.
  EXPECT_EQ(PermissionsOf(tree.Path("a/file")) & 0222, 0u);

  // The file is read-only by now. On POSIX systems removal depends on the rights of the folder, so
  // it still succeeds.
  EXPECT_EQ(mz_os_unlink(tree.Path("a/file").c_str()), MZ_OK);
  EXPECT_FALSE(PathExists(tree.Path("a/file")));
  EXPECT_EQ(mz_os_unlink(tree.Path("a/file").c_str()), MZ_OK);          // missing counts as erased
  EXPECT_EQ(mz_os_unlink(tree.Path("a/b").c_str()), MZ_INTERNAL_ERROR); // a folder is refused

  uint64_t first = mz_os_ms_time();
  EXPECT_GT(first, 0u);
  // Equal values are allowed, as both calls can fall within the same millisecond.
  EXPECT_GE(mz_os_ms_time(), first);
}

TEST(ZipFsHelpers, SetFileDateIsUtcWhateverTheZone) {
  TempTree tree;
  std::string path = tree.Write("f", "x");
  // The same instant is set under each zone. A conversion through local time would show as a
  // shift, of 14400 seconds for New York in June and 19800 for Kolkata.
  for (const char *zone : {"UTC", "America/New_York", "Asia/Kolkata"}) {
    SCOPED_TRACE(zone);
    TimeZone tz(zone);
    // The access time lies 60 seconds before the modification time, so swapping the two arguments
    // could not go unnoticed.
    ASSERT_EQ(mz_os_set_file_date(path.c_str(), kPythonEntryTime, kPythonEntryTime - 60, 0), MZ_OK);
    EXPECT_EQ(ModifiedSecondsOf(path), kPythonEntryTime);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, kPythonEntryTime - 60);
  }
  // Zero is a real time here, the epoch, and not a request to leave the date alone.
  EXPECT_EQ(mz_os_set_file_date(path.c_str(), 0, 0, 0), MZ_OK);
  EXPECT_EQ(ModifiedSecondsOf(path), 0);
  EXPECT_EQ(mz_os_set_file_date(tree.Path("missing").c_str(), 0, 0, 0), MZ_INTERNAL_ERROR);
}

// ---- File stream ----------------------------------------------------------------

TEST(ZipFsStream, MissingArchiveFailsAfterOneTry) {
  TempTree tree;
  // Has to exist before the open it watches. A missing file cannot appear by waiting, so the open
  // must give up without a single pause.
  RetryCounter retries;
  void *stream = mz_stream_os_create();
  EXPECT_EQ(mz_stream_os_open(stream, tree.Path("missing.zip").c_str(), MZ_OPEN_MODE_READ),
            MZ_OPEN_ERROR);
  EXPECT_EQ(retries.pauses(), 0);
  // 2 is ENOENT, the system's own code, kept by the stream beside the MZ_OPEN_ERROR that the call
  // returned.
  EXPECT_EQ(mz_stream_os_error(stream), 2);
  EXPECT_EQ(mz_stream_os_is_open(stream), MZ_OPEN_ERROR);
  // Append never creates.
  EXPECT_EQ(mz_stream_os_open(stream, tree.Path("missing.zip").c_str(),
                              MZ_OPEN_MODE_READWRITE | MZ_OPEN_MODE_APPEND),
            MZ_OPEN_ERROR);
  EXPECT_FALSE(PathExists(tree.Path("missing.zip")));
  // Write without create or append is no mode at all.
  EXPECT_EQ(mz_stream_os_open(stream, tree.Path("x").c_str(), MZ_OPEN_MODE_WRITE), MZ_PARAM_ERROR);
  EXPECT_EQ(mz_stream_os_open(stream, nullptr, MZ_OPEN_MODE_READ), MZ_PARAM_ERROR);
  char byte;
  // On a stream that is not open, read, write and seek all answer with the open error and not with
  // their own codes.
  EXPECT_EQ(mz_stream_os_read(stream, &byte, 1), MZ_OPEN_ERROR);
  EXPECT_EQ(mz_stream_os_write(stream, &byte, 1), MZ_OPEN_ERROR);
  EXPECT_EQ(mz_stream_os_seek(stream, 0, MZ_SEEK_SET), MZ_OPEN_ERROR);
  mz_stream_os_delete(&stream);
  EXPECT_EQ(stream, nullptr);
  // The first delete cleared the handle, so this call gets a null stream and has to accept it.
  mz_stream_os_delete(&stream);
}

TEST(ZipFsStream, CreateWriteSeekReadAppend) {
  TempTree tree;
  std::string path = tree.Path("new/dirs/archive.bin");
  void *stream = mz_stream_os_create();
  // The folders "new/dirs" do not exist, so creating the file includes creating them. The stream
  // opened this way can also be read, as the steps below rely on.
  ASSERT_EQ(mz_stream_os_open(stream, path.c_str(), MZ_OPEN_MODE_WRITE | MZ_OPEN_MODE_CREATE),
            MZ_OK);
  EXPECT_EQ(mz_stream_os_is_open(stream), MZ_OK);
  EXPECT_EQ(mz_stream_os_write(stream, "hello world", 11), 11);
  EXPECT_EQ(mz_stream_os_tell(stream), 11);
  // Five back from the end of 11 bytes is offset 6, the "w" of "world".
  EXPECT_EQ(mz_stream_os_seek(stream, -5, MZ_SEEK_END), MZ_OK);
  char buffer[16] = {};
  // Asking for 16 bytes with 5 left returns the 5 and is no error. The zeroed buffer supplies the
  // terminator for the string comparison.
  EXPECT_EQ(mz_stream_os_read(stream, buffer, sizeof(buffer)), 5);
  EXPECT_STREQ(buffer, "world");
  EXPECT_EQ(mz_stream_os_read(stream, buffer, sizeof(buffer)), 0); // the end
  // 3 is none of the three origins (set, current, end).
  EXPECT_EQ(mz_stream_os_seek(stream, 0, 3), MZ_SEEK_ERROR);
  EXPECT_EQ(mz_stream_os_tell(stream), 11); // the bad origin touched nothing
  // The origin is valid but the position would be negative, so the system refuses it and leaves an
  // error code behind.
  EXPECT_EQ(mz_stream_os_seek(stream, -100, MZ_SEEK_SET), MZ_SEEK_ERROR);
  EXPECT_NE(mz_stream_os_error(stream), 0);
  EXPECT_EQ(mz_stream_os_close(stream), MZ_OK);
  EXPECT_EQ(mz_stream_os_is_open(stream), MZ_OPEN_ERROR);

  // Append keeps the content and writes at the end; create empties.
  ASSERT_EQ(mz_stream_os_open(stream, path.c_str(), MZ_OPEN_MODE_READWRITE | MZ_OPEN_MODE_APPEND),
            MZ_OK);
  EXPECT_EQ(mz_stream_os_write(stream, "!", 1), 1);
  mz_stream_os_close(stream);
  EXPECT_EQ(ReadTextFile(path), "hello world!");
  // Create on an existing file cuts it to nothing at once, before a single write.
  ASSERT_EQ(mz_stream_os_open(stream, path.c_str(), MZ_OPEN_MODE_WRITE | MZ_OPEN_MODE_CREATE),
            MZ_OK);
  mz_stream_os_delete(&stream); // deleting closes
  EXPECT_EQ(ReadTextFile(path), "");

  // Read-only stream: writing fails with the write code.
  stream = mz_stream_os_create();
  ASSERT_EQ(mz_stream_os_open(stream, path.c_str(), MZ_OPEN_MODE_READ), MZ_OK);
  EXPECT_EQ(mz_stream_os_write(stream, "x", 1), MZ_WRITE_ERROR);
  EXPECT_NE(mz_stream_os_error(stream), 0);
  EXPECT_EQ(mz_stream_os_get_interface()->read, &mz_stream_os_read);
  // The stream and the getter must share one and the same function table, not two equal copies.
  EXPECT_EQ(static_cast<ZipOsStream *>(stream)->vtbl, mz_stream_os_get_interface());
  mz_stream_os_delete(&stream);
}

// ---- Reading archives made by other tools --------------------------------------

TEST(ZipArchiveRead, InfoZipArchivesPlainZip64AndStreamed) {
  TempTree tree;
  // The content is 49 read blocks long, so ReadEntry has to join many reads. It repeats every 9
  // bytes and the letters shift by 0, 1 or 2 with each run of 997 bytes: byte 997 is "h" plus 1,
  // so "i". It compresses well, yet a block lost or read twice would still change it.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); i++)
    big[i] = static_cast<char>("abcdefgh\n"[i % 9] + (i / 997) % 3);
  tree.Write("src/dir/big.txt", big);
  tree.Write("src/small.txt", "small\n");
  ASSERT_TRUE(SetModifiedSeconds(tree.Path("src/small.txt"), 1500000000));
  struct Case {
    const char *name;
    std::vector<std::string> options;
  } cases[] = {{"plain", {"-r", "-X"}}, {"zip64", {"-r", "-fz"}}, {"stored", {"-r", "-0"}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = tree.Path(std::string(c.name) + ".zip");
    // The second "sh" fills $0, the source folder is $1, and after the shift the rest goes to zip.
    // Changing into the folder first makes the entry names relative to it. The archive lies beside
    // the folder and not in it, so zip does not pick up its own output.
    std::vector<std::string> argv = {"sh", "-c", "cd \"$1\" && shift && exec zip -q \"$@\"", "sh",
                                     tree.Path("src")};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(archive);
    argv.push_back(".");
    ASSERT_EQ(RunFilter(argv, "").exit_code, 0);
    // Starts at a non-zero value, so the check for 0 shows that a successful open writes the code
    // as well.
    uint32_t error = 1;
    ZipArchive *zip = ZipArchive_Open(archive.c_str(), &error);
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(error, 0u);
    int64_t index = ZipArchive_Locate(zip, "dir/big.txt");
    ASSERT_GE(index, 0);
    EXPECT_EQ(ReadEntry(zip, index), big);
    ZipEntryInfo info;
    ASSERT_TRUE(ZipArchive_GetEntryInfo(zip, ZipArchive_Locate(zip, "small.txt"), &info));
    EXPECT_EQ(info.kind, ZIP_ENTRY_FILE);
    EXPECT_EQ(info.modified, 1500000000); // the extended time field, exact
    // A folder entry is located by its name with the trailing slash.
    ASSERT_TRUE(ZipArchive_GetEntryInfo(zip, ZipArchive_Locate(zip, "dir/"), &info));
    EXPECT_EQ(info.kind, ZIP_ENTRY_DIRECTORY);
    EXPECT_EQ(ZipArchive_Locate(zip, "nothing"), -1);
    ZipArchive_Close(&zip);
    EXPECT_EQ(zip, nullptr);
  }

  // Written to a pipe: sizes in data descriptors after the data.
  FilterResult piped = RunFilter({"sh", "-c", "printf 'from stdin' | zip -q - -"}, "");
  ASSERT_EQ(piped.exit_code, 0);
  std::string archive = tree.Path("piped.zip");
  ASSERT_TRUE(WriteTextFile(archive, piped.output));
  uint32_t error = 0;
  ZipArchive *zip = ZipArchive_Open(archive.c_str(), &error);
  ASSERT_NE(zip, nullptr) << error;
  ASSERT_EQ(ZipArchive_GetEntryCount(zip), 1);
  EXPECT_EQ(ReadEntry(zip, 0), "from stdin");
  ZipArchive_Close(&zip);
}

TEST(ZipArchiveRead, PythonNamesUtf8AndLegacy) {
  TempTree tree;
  std::string archive = tree.Path("names.zip");
  MakePythonZip(archive, {{"file", 'd', "caf\xC3\xA9/\xE2\x82\xAC.txt", "utf8 flagged"},
                          {"legacy", 's', "caf\xE9 \x80.txt", "legacy"},
                          {"legacy", 's', "plain.txt", "ascii legacy"}});
  ZipArchive *zip = ZipArchive_Open(archive.c_str(), nullptr);
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(Names(zip), (std::vector<std::string>{"caf\xC3\xA9/\xE2\x82\xAC.txt",
                                                  "caf\xC3\xA9 \xE2\x82\xAC.txt", "plain.txt"}));
  // Lookup goes by the converted UTF-8 name, not by the bytes stored in the archive.
  EXPECT_EQ(ReadEntry(zip, ZipArchive_Locate(zip, "caf\xC3\xA9 \xE2\x82\xAC.txt")), "legacy");
  EXPECT_EQ(ReadEntry(zip, ZipArchive_Locate(zip, "caf\xC3\xA9/\xE2\x82\xAC.txt")), "utf8 flagged");
  ZipArchive_Close(&zip);
}

TEST(ZipArchiveRead, RawDataOfADeflatedEntryStaysCompressed) {
  TempTree tree;
  std::string archive = tree.Path("raw.zip");
  std::string text;
  for (int i = 0; i < 2000; i++)
    text += "body { color: red; } /* " + std::to_string(i % 7) + " */\n";
  // One entry of each method: raw reading gives deflate data for the first and the plain content
  // for the second, as stored data has no other form.
  MakePythonZip(archive,
                {{"file", 'd', "skin/style.css", text}, {"file", 's', "stored.txt", "as is"}});
  ZipArchive *zip = ZipArchive_Open(archive.c_str(), nullptr);
  ASSERT_NE(zip, nullptr);
  ZipEntryInfo info;
  ASSERT_TRUE(ZipArchive_GetEntryInfo(zip, 0, &info));
  // 8 is the zip method number for deflate; 0 stands for stored.
  EXPECT_EQ(info.compression, 8);
  EXPECT_EQ(info.size, text.size());
  // The recorded CRC is that of the uncompressed text, so it cannot be compared with raw data
  // directly.
  EXPECT_EQ(info.crc,
            crc32(0, reinterpret_cast<const Bytef *>(text.data()), static_cast<uInt>(text.size())));
  // The raw size has to match the compressed size of the header, and inflating it with zlib alone
  // has to give the text back. Together they show that no byte was added, dropped or already
  // unpacked.
  std::string raw = ReadEntry(zip, 0, true);
  EXPECT_EQ(raw.size(), info.compressed_size);
  EXPECT_LT(raw.size(), text.size());
  EXPECT_EQ(Inflate(raw), text);
  EXPECT_EQ(ReadEntry(zip, 0), text);
  EXPECT_EQ(ReadEntry(zip, 1, true), "as is");
  EXPECT_EQ(info.modified, kPythonEntryTime);
  ZipArchive_Close(&zip);
}

TEST(ZipArchiveRead, DamagedAndForeignFiles) {
  TempTree tree;
  uint32_t error = 0;
  EXPECT_EQ(ZipArchive_Open(tree.Path("missing.zip").c_str(), &error), nullptr);
  EXPECT_EQ(error, 2u);
  std::string text = tree.Write("text.zip", "this is not an archive at all, just some text");
  EXPECT_EQ(ZipArchive_Open(text.c_str(), &error), nullptr);
  // A file that exists but is no archive is told apart from a missing one, which gave 2 above.
  EXPECT_EQ(error, 13u);
  EXPECT_EQ(ZipArchive_Open(tree.Write("empty.zip", "").c_str(), &error), nullptr);
  EXPECT_NE(error, 0u);

  // A flipped byte in stored data: the CRC check catches it.
  std::string archive = tree.Path("crc.zip");
  // The entry has to be stored: only then do its bytes stand in the archive as they are, where the
  // search below can find and change one.
  MakePythonZip(archive, {{"file", 's', "data.txt", "0123456789abcdef"}});
  std::string bytes = ReadTextFile(archive);
  size_t at = bytes.find("0123456789abcdef");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 3] = 'X';
  ASSERT_TRUE(WriteTextFile(archive, bytes));
  ZipArchive *zip = ZipArchive_Open(archive.c_str(), nullptr);
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(ReadEntry(zip, 0), "<read failed>");
  EXPECT_EQ(ZipArchive_ExtractAll(zip, tree.Path("out").c_str(), nullptr), ZIP_EXTRACT_DATA_ERROR);
  EXPECT_EQ(ListTree(tree.Path("out")), std::vector<std::string>{}); // no half file left
  ZipEntryInfo info;
  // The archive has one entry, so index 5 lies past the end, and the -1 below is what a failed
  // lookup returns. Both must be refused and not used as an index.
  EXPECT_FALSE(ZipArchive_GetEntryInfo(zip, 5, &info));
  EXPECT_EQ(ZipEntry_Open(zip, -1, false), nullptr);
  ZipArchive_Close(&zip);

  // A deflated entry that inflates whole but not to its CRC (both headers
  // carry the wrong one): read and extraction fail, and raw data still reads.
  std::string plain(5000, 'q');
  MakePythonZip(archive, {{"file", 'd', "deflated.txt", plain}});
  bytes = ReadTextFile(archive);
  // Finds the central directory by its record signature. The local header, name and data in front
  // of it must not contain these four bytes, which holds for such a small entry.
  size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  // Both copies are changed in the same bit so that they still agree with each other. The mismatch
  // is then only with the data and shows once everything has been inflated.
  bytes[14] ^= 1;           // the local header's CRC
  bytes[central + 16] ^= 1; // the central directory's
  ASSERT_TRUE(WriteTextFile(archive, bytes));
  zip = ZipArchive_Open(archive.c_str(), nullptr);
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(ReadEntry(zip, 0), "<read failed>");
  // Raw reading of a deflated entry does not compare the CRC, as that would require inflating it.
  EXPECT_EQ(Inflate(ReadEntry(zip, 0, true)), plain);
  EXPECT_EQ(ZipArchive_ExtractAll(zip, tree.Path("out-crc").c_str(), nullptr),
            ZIP_EXTRACT_DATA_ERROR);
  EXPECT_EQ(ListTree(tree.Path("out-crc")), std::vector<std::string>{});
  ZipArchive_Close(&zip);

  // Truncated archives of every length fail cleanly: they do not open, or
  // what they hold cannot be read or extracted whole.
  MakePythonZip(archive, {{"file", 'd', "a.txt", "some text some text"}, {"dir", 's', "d/", ""}});
  bytes = ReadTextFile(archive);
  // Starts with an empty file and stops one byte short of the full archive, so every possible cut
  // is tried.
  for (size_t length = 0; length < bytes.size(); length++) {
    SCOPED_TRACE(testing::Message() << length << " of " << bytes.size() << " bytes");
    ASSERT_TRUE(WriteTextFile(archive, bytes.substr(0, length)));
    uint32_t cut_error = 0;
    ZipArchive *cut = ZipArchive_Open(archive.c_str(), &cut_error);
    if (cut == nullptr) {
      // A null archive must come with a reason; an error code of 0 here would tell the caller that
      // all went well.
      EXPECT_NE(cut_error, 0u);
      continue;
    }
    std::string out = tree.Path("cut-" + std::to_string(length));
    // The conditions run from left to right and stop at the first failure, so a cut archive may
    // fail at the count, at the read or at the extraction. Only passing all three would be wrong.
    // Each length has its own output folder, so nothing is left from the cut before.
    bool whole = ZipArchive_GetEntryCount(cut) == 2 && ReadEntry(cut, 0) == "some text some text" &&
                 ZipArchive_ExtractAll(cut, out.c_str(), nullptr) == ZIP_EXTRACT_OK;
    EXPECT_FALSE(whole);
    ZipArchive_Close(&cut);
  }
}

// An entry marked with the strong encryption flag names a method the
// library cannot undo: it is refused, raw or not, and by extraction, while
// its neighbour still reads. (The library's own refusal leaked what it had
// set up for the entry, which the sanitizer build reports at exit.)
TEST(ZipArchiveRead, EntriesOfAnUnknownEncryptionAreRefused) {
  TempTree tree;
  std::string archive = tree.Path("strong.zip");
  MakePythonZip(archive, {{"file", 's', "locked.txt", "secret text"}, {"file", 'd', "open.txt", "plain text"}});
  std::string bytes = ReadTextFile(archive);
  // General purpose flags: bit 0 encrypted, bit 6 strong encryption.
  ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  // The flags are a two-byte little-endian field at offset 6 of the local header and offset 8 of
  // the central record. 0x41 is 1 + 64, bits 0 and 6, both in the low byte. Combining with "or"
  // keeps the bits already set, and both headers are changed so that they agree.
  bytes[6] = static_cast<char>(bytes[6] | 0x41);
  size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  bytes[central + 8] = static_cast<char>(bytes[central + 8] | 0x41);
  ASSERT_TRUE(WriteTextFile(archive, bytes));
  ZipArchive *zip = ZipArchive_Open(archive.c_str(), nullptr);
  ASSERT_NE(zip, nullptr);
  // With a password set, the refusal cannot be put down to a missing one.
  ZipArchive_SetPassword(zip, "password");
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "read");
    EXPECT_EQ(ReadEntry(zip, 0, raw), "<open failed>");
  }
  EXPECT_EQ(ReadEntry(zip, 1), "plain text");
  EXPECT_NE(ZipArchive_ExtractAll(zip, tree.Path("out").c_str(), nullptr), ZIP_EXTRACT_OK);
  ZipArchive_Close(&zip);
}

// ---- WinZip AES entries ---------------------------------------------------------

namespace {

// Goes from the highest byte down, shifting the value up each time: the bytes 01 99 give 0x99
// first, then 0x9901. The width may be at most 4, and the caller makes sure that the bytes exist.
uint32_t LittleEndian(const std::string &bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; i--)
    value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return value;
}

// An entry as its local header places it. An AES entry's data is its salt,
// two bytes of password check, the encrypted bytes and a 10-byte
// authentication code.
struct LocalEntry {
  std::string name;
  size_t data;          // where the entry's data starts in the archive
  size_t size;          // its stored size
  uint32_t aes_version; // of the AES extra field: 1 or 2; 0 without one
};

// Steps from one local header to the next and stops at the first other signature, normally the
// central directory. The fixed part takes 30 bytes, followed by the name and the extra field: with
// an 8-byte name and an 11-byte extra field the data starts 49 bytes after the header. The next
// header is found through the stored size, so this suits only archives that write the size in the
// local header and not behind the data.
std::vector<LocalEntry> LocalEntries(const std::string &zip) {
  std::vector<LocalEntry> entries;
  size_t at = 0;
  while (at + 30 <= zip.size() && zip.compare(at, 4, "PK\x03\x04") == 0) {
    size_t name_length = LittleEndian(zip, at + 26, 2);
    size_t extra = at + 30 + name_length;
    LocalEntry entry{zip.substr(at + 30, name_length), extra + LittleEndian(zip, at + 28, 2),
                     LittleEndian(zip, at + 18, 4), 0};
    // Extra fields follow each other as a two-byte id, a two-byte length and the body. The step is
    // 4 + length, so a body of 7 bytes moves on by 11; the AES version is the first two bytes of
    // its body.
    for (size_t field = extra; field + 4 <= entry.data;) {
      uint32_t length = LittleEndian(zip, field + 2, 2);
      if (LittleEndian(zip, field, 2) == 0x9901 && length >= 2)
        entry.aes_version = LittleEndian(zip, field + 4, 2);
      field += 4 + length;
    }
    entries.push_back(entry);
    at = entry.data + entry.size;
  }
  return entries;
}

// Bytes that do not shrink when deflated.
std::string Noise(size_t size) {
  std::string out(size, '\0');
  // A xorshift generator with a fixed start: every call gives the same sequence, so a failure
  // repeats, and a shorter result is the beginning of a longer one. The state must never start at
  // 0, because it would stay there.
  uint32_t x = 2463534242u;
  for (char &ch : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x >> 24);
  }
  return out;
}

// Text that deflates, but not to nothing.
std::string Words(size_t count) {
  static const char *const kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};
  std::string noise = Noise(count);
  std::string out;
  for (size_t i = 0; i < count; i++) {
    // The cast keeps the index from going negative for bytes of 0x80 and above. A byte of 200
    // gives 200 % 6 = 2, "gamma". The count is of words, so the text is several times longer.
    out += kWords[static_cast<uint8_t>(noise[i]) % 6];
    out += ' ';
  }
  return out;
}

// Matches the marker texts of ReadEntry. Either one counts, since damage may already show when the
// entry is opened or only while it is read.
bool Refused(const std::string &read) {
  return read == "<read failed>" || read == "<open failed>";
}

} // namespace

// 7z writes AES entries of the second kind: a CRC of 0, the data protected
// by the authentication code alone. A damaged entry, stored or deflated,
// small or not, must fail to read, raw or not, and to extract, wherever the
// damage lies; the undamaged entry reads whole.
TEST(ZipArchiveRead, DamagedAesEntriesWithoutACrcAreRefused) {
  if (!Tool_Available("7z"))
    GTEST_SKIP() << "7z missing";
  TempTree tree;
  const std::string noise = Noise(3000);
  const std::string tiny = "tiny!";
  const std::string words = Words(4000);
  std::string in = tree.MakeDir("in");
  tree.Write("in/noise.bin", noise);
  tree.Write("in/tiny.txt", tiny);
  tree.Write("in/words.txt", words);
  std::string stored = tree.Path("stored.zip");
  std::string deflated = tree.Path("deflated.zip");
  // Two archives with the same encryption: -mx0 stores its two files and -mx9 deflates the third.
  // The password follows -p without a space.
  ASSERT_TRUE(Tool_Run({"sh", "-c",
                        "cd '" + in + "' && 7z a -tzip -mem=AES256 -mx0 -ps3cret '" + stored +
                            "' noise.bin tiny.txt >/dev/null && 7z a -tzip -mem=AES256 -mx9 "
                            "-ps3cret '" + deflated + "' words.txt >/dev/null"}));

  struct Source {
    std::string archive;
    const char *name;
    const std::string &content;
    int32_t method;
  } sources[] = {
      {stored, "noise.bin", noise, 0},
      {stored, "tiny.txt", tiny, 0},
      {deflated, "words.txt", words, 8},
  };
  // The stretches of an entry's data that can be damaged: the salt, the encrypted bytes and the
  // authentication code. The two bytes of password check between salt and data are left alone.
  enum Part { kSalt, kData, kCode };
  struct Damage {
    const char *what;
    Part part;
    // SIZE_MAX therefore always means the last byte, whatever the length of the part.
    size_t offset; // into the part (cut to the part's length)
    size_t length;
  } damages[] = {
      {"salt, 1 byte", kSalt, 3, 1},       {"data, first byte", kData, 0, 1},
      {"data, 1 byte", kData, 40, 1},      {"data, 20 bytes", kData, 40, 20},
      {"data, 100 bytes", kData, 40, 100}, {"data, last byte", kData, SIZE_MAX, 1},
      {"code, first byte", kCode, 0, 1},   {"code, last byte", kCode, 9, 1},
      {"code, all 10 bytes", kCode, 0, 10},
  };
  LogCapture log(tree.Path("zip.log"));
  int serial = 0;
  for (const Source &source : sources) {
    SCOPED_TRACE(source.name);
    const std::string bytes = ReadTextFile(source.archive);
    const LocalEntry *entry = nullptr;
    std::vector<LocalEntry> entries = LocalEntries(bytes);
    for (const LocalEntry &candidate : entries)
      if (candidate.name == source.name)
        entry = &candidate;
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->aes_version, 2u);
    // The salt length belongs to the 256-bit key chosen above; other key sizes use shorter salts,
    // and the offsets below would shift.
    const size_t salt = 16;
    const size_t data = entry->data + salt + 2;
    // What is left after 16 bytes of salt, 2 of password check and 10 of code. For tiny.txt the
    // stored size is 33, which leaves its 5 characters.
    const size_t data_length = entry->size - salt - 2 - 10;

    // The undamaged entry: no CRC to check, and it reads whole every way.
    ZipArchive *zip = ZipArchive_OpenMemory(bytes.data(), static_cast<int64_t>(bytes.size()), nullptr);
    ASSERT_NE(zip, nullptr);
    ASSERT_TRUE(ZipArchive_SetPassword(zip, "s3cret"));
    int64_t index = ZipArchive_Locate(zip, source.name);
    ZipEntryInfo info;
    ASSERT_TRUE(ZipArchive_GetEntryInfo(zip, index, &info));
    // With a CRC of 0 in the headers, the checksum cannot reveal damage, so what follows depends
    // on the authentication code.
    EXPECT_EQ(info.crc, 0u);
    EXPECT_EQ(info.compression, source.method);
    // Compared inside EXPECT_TRUE so that a failure does not print thousands of bytes of noise.
    EXPECT_TRUE(ReadEntry(zip, index) == source.content);
    std::string raw = ReadEntry(zip, index, true);
    EXPECT_TRUE((source.method == 0 ? raw : Inflate(raw)) == source.content);
    // A new folder for each extraction, so the later check for a missing file cannot meet one from
    // an earlier round.
    std::string out = tree.Path("out-" + std::to_string(serial++));
    EXPECT_EQ(ZipArchive_ExtractEntry(zip, index, out.c_str(), nullptr), ZIP_EXTRACT_OK);
    EXPECT_TRUE(ReadTextFile(out + "/" + source.name) == source.content);
    ZipArchive_Close(&zip);

    for (const Damage &damage : damages) {
      size_t start = damage.part == kSalt ? entry->data : damage.part == kData ? data : data + data_length;
      size_t part_length = damage.part == kSalt ? salt : damage.part == kData ? data_length : 10;
      // Fits the damage to short parts. The 5 data bytes of tiny.txt turn "100 bytes at 40" into
      // offset 4 and length 1, so every case changes at least one byte and never runs into the
      // next part.
      size_t offset = std::min(damage.offset, part_length - 1);
      size_t length = std::min(damage.length, part_length - offset);
      SCOPED_TRACE(testing::Message() << damage.what << ": " << length << " bytes at " << offset);
      std::string damaged = bytes;
      for (size_t i = 0; i < length; i++)
        damaged[start + offset + i] ^= static_cast<char>(0xA5);
      zip = ZipArchive_OpenMemory(damaged.data(), static_cast<int64_t>(damaged.size()), nullptr);
      ASSERT_NE(zip, nullptr);
      ASSERT_TRUE(ZipArchive_SetPassword(zip, "s3cret"));
      std::string message = std::string("Zip entry [") + source.name + "] fails its authentication code";
      // The log keeps growing over all cases, so only the increase counts.
      int before = log.Count(message);
      EXPECT_TRUE(Refused(ReadEntry(zip, index)));
      EXPECT_TRUE(Refused(ReadEntry(zip, index, true)));
      // A stored entry reads to the end of its data, where the code decides
      // (a damaged salt already fails the password check).
      if (source.method == 0 && damage.part != kSalt) {
        // One line for the plain read and one for the raw read. The count is taken before the
        // extraction below, which may log again.
        EXPECT_EQ(log.Count(message), before + 2);
      }
      out = tree.Path("out-" + std::to_string(serial++));
      // Extraction has to report damaged data and leave no file under the entry's name, not even a
      // partial one.
      EXPECT_EQ(ZipArchive_ExtractEntry(zip, index, out.c_str(), nullptr), ZIP_EXTRACT_DATA_ERROR);
      EXPECT_FALSE(PathExists(out + "/" + source.name));
      ZipArchive_Close(&zip);
    }
  }
}

// Traditional PKWARE encryption puts a 12-byte header before the data: raw
// data comes decrypted and without it, stored or deflated.
TEST(ZipArchiveRead, RawDataOfTraditionallyEncryptedEntries) {
  if (!Tool_Available("zip"))
    GTEST_SKIP() << "zip missing";
  TempTree tree;
  const std::string noise = Noise(3000);
  const std::string words = Words(4000);
  std::string in = tree.MakeDir("in");
  tree.Write("in/noise.bin", noise);
  tree.Write("in/words.txt", words);
  std::string archive = tree.Path("locked.zip");
  // The second zip call adds to the archive that the first one made, so a single file holds a
  // stored and a deflated entry under the same password.
  ASSERT_TRUE(Tool_Run({"sh", "-c",
                        "cd '" + in + "' && zip -q -0 -P s3cret '" + archive +
                            "' noise.bin && zip -q -9 -P s3cret '" + archive + "' words.txt"}));
  ZipArchive *zip = ZipArchive_Open(archive.c_str(), nullptr);
  ASSERT_NE(zip, nullptr);
  ASSERT_TRUE(ZipArchive_SetPassword(zip, "s3cret"));
  int64_t stored = ZipArchive_Locate(zip, "noise.bin");
  int64_t deflated = ZipArchive_Locate(zip, "words.txt");
  EXPECT_TRUE(ReadEntry(zip, stored) == noise);
  // If the encryption header were passed on, this would be 3012 bytes and not 3000.
  EXPECT_TRUE(ReadEntry(zip, stored, true) == noise);
  EXPECT_TRUE(ReadEntry(zip, deflated) == words);
  EXPECT_TRUE(Inflate(ReadEntry(zip, deflated, true)) == words);
  ZipArchive_Close(&zip);
}

// Over 4 GiB, with the big entry's bytes a hole in a sparse file: offsets
// and sizes need the zip64 records.
TEST(ZipArchiveRead, Zip64ArchiveOverFourGigabytes) {
  TempTree tree;
  std::string archive = tree.Path("big.zip");
  // The wrapper replaces each write of a whole MiB of zeros by a seek, which leaves a hole that
  // reads back as zeros. zipfile still counts the bytes and computes the CRC as if they had been
  // written. The entry ends in a short marker that is really written.
  const char *script = R"PY(
import sys, zipfile
ZERO = bytes(1 << 20)
class Sparse:
    def __init__(self, f): self.f = f
    def write(self, b):
        if len(b) == len(ZERO) and b == ZERO:
            self.f.seek(len(b), 1)
            return len(b)
        return self.f.write(b)
    def __getattr__(self, name): return getattr(self.f, name)
with open(sys.argv[1], 'w+b') as raw:
    with zipfile.ZipFile(Sparse(raw), 'w') as z:
        info = zipfile.ZipInfo('big.bin', date_time=(2021, 6, 15, 13, 45, 30))
        with z.open(info, 'w', force_zip64=True) as w:
            for i in range(4097):
                w.write(ZERO)
            w.write(b'TAIL-MARK')
        z.writestr('after.txt', 'after the big one', compress_type=zipfile.ZIP_DEFLATED)
)PY";
  FilterResult made = RunFilter({Python(), "-c", script, archive}, "");
  ASSERT_EQ(made.exit_code, 0) << made.output;
  ZipArchive *zip = ZipArchive_Open(archive.c_str(), nullptr);
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(ZipArchive_GetEntryCount(zip), 2);
  ZipEntryInfo info;
  ASSERT_TRUE(ZipArchive_GetEntryInfo(zip, 0, &info));
  // 4097 MiB is one more than 4 GiB holds, and the marker adds 9 bytes: 4296015881 in all, beyond
  // a 32-bit field. The shift has to be done in 64 bits, as it would overflow an int.
  const uint64_t size = (uint64_t{4097} << 20) + 9;
  EXPECT_EQ(info.size, size);
  ZipEntryReader *reader = ZipEntry_Open(zip, 0, false);
  ASSERT_NE(reader, nullptr);
  // Going straight to the marker avoids reading over 4 GiB. The entry is stored, so a position in
  // the content is also a position in the archive.
  ASSERT_TRUE(ZipEntry_Seek(reader, -9, MZ_SEEK_END));
  char tail[16] = {};
  // The buffer has room for 16 bytes but only the 9 before the end may come back; the zeros behind
  // them end the string.
  EXPECT_EQ(ZipEntry_Read(reader, tail, sizeof(tail)), 9);
  EXPECT_STREQ(tail, "TAIL-MARK");
  ZipEntry_Close(&reader);
  // The second entry starts beyond 4 GiB.
  EXPECT_EQ(ReadEntry(zip, ZipArchive_Locate(zip, "after.txt")), "after the big one");
  ZipArchive_Close(&zip);
}

// ---- Extraction ------------------------------------------------------------------

TEST(ZipExtract, TreeWithTimesModesAndLinks) {
  TempTree tree;
  std::string archive = tree.Path("a.zip");
  // The folder "top/sub/" has no entry of its own and has to be created for the file in it. One
  // link points at the legacy name in its UTF-8 form, so it leads somewhere only if that name was
  // converted on extraction.
  MakePythonZip(archive, {{"dir", 's', "top/", ""},
                          {"file", 'd', "top/sub/file.txt", "content"},
                          {"legacy", 's', "top/caf\xE9.txt", "legacy"},
                          {"link", 's', "top/sub/up", "../caf\xC3\xA9.txt"},
                          {"link", 's', "top/here", "sub/file.txt"}});
  for (const char *zone : {"America/New_York", "Asia/Tokyo"}) {
    SCOPED_TRACE(zone);
    TimeZone tz(zone);
    ZipArchive *zip = ZipArchive_Open(archive.c_str(), nullptr);
    ASSERT_NE(zip, nullptr);
    // Both zone names begin with "A", so the second letter decides: "Am" gives out-ny and "As"
    // gives out-tk.
    std::string out =
        tree.Path(std::string("out-") + (zone[0] == 'A' && zone[1] == 'm' ? "ny" : "tk"));
    uint32_t error = 0;
    ASSERT_EQ(ZipArchive_ExtractAll(zip, out.c_str(), &error), ZIP_EXTRACT_OK) << error;
    EXPECT_EQ(ListTree(out),
              (std::vector<std::string>{"top/", "top/caf\xC3\xA9.txt", "top/here", "top/sub/",
                                        "top/sub/file.txt", "top/sub/up"}));
    EXPECT_EQ(ReadTextFile(out + "/top/sub/file.txt"), "content");
    // Reading through the link proves that its target and the extracted legacy file carry the same
    // name.
    EXPECT_EQ(ReadTextFile(out + "/top/sub/up"), "legacy");
    EXPECT_EQ(LinkTarget(out + "/top/here"), "sub/file.txt");
    // The same value is expected in both zones, so the zone of the machine must not shift the DOS
    // time.
    EXPECT_EQ(ModifiedSecondsOf(out + "/top/sub/file.txt"), kPythonEntryTime);
    EXPECT_EQ(PermissionsOf(out + "/top/sub/file.txt") & 0777, 0640u);
    ZipArchive_Close(&zip);
  }
  // Extracting again replaces the files.
  ZipArchive *zip = ZipArchive_Open(archive.c_str(), nullptr);
  ASSERT_NE(zip, nullptr);
  // The folder left by the New York round. Files from an earlier extraction are replaced; only
  // names that meet within one archive are refused.
  std::string out = tree.Path("out-ny");
  ASSERT_TRUE(WriteTextFile(out + "/top/sub/file.txt", "changed"));
  EXPECT_EQ(ZipArchive_ExtractEntry(zip, ZipArchive_Locate(zip, "top/sub/file.txt"), out.c_str(),
                                    nullptr),
            ZIP_EXTRACT_OK);
  EXPECT_EQ(ReadTextFile(out + "/top/sub/file.txt"), "content");
  ZipArchive_Close(&zip);
}

TEST(ZipExtract, NamesThatLeaveTheRootAreRefused) {
  const char *names[] = {"../escape.txt",
                         "a/../../escape.txt",
                         "/tmp/escape.txt",
                         "C:escape.txt",
                         "c:/escape.txt",
                         "a\\..\\..\\escape.txt",
                         "..",
                         "a/.."};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    // A new tree per name, so a file that got out in one case cannot disturb the listing of the
    // next.
    TempTree tree;
    std::string archive = tree.Path("a.zip");
    MakePythonZip(archive, {{"file", 's', name, "bad"}});
    ZipArchive *zip = ZipArchive_Open(archive.c_str(), nullptr);
    ASSERT_NE(zip, nullptr);
    std::string root = tree.Path("deep/root");
    EXPECT_EQ(ZipArchive_ExtractAll(zip, root.c_str(), nullptr), ZIP_EXTRACT_BAD_NAME);
    // The whole tree is listed and not just the root, so a file that landed one or two levels
    // higher would show up. The root itself is created even though its only entry is refused.
    EXPECT_EQ(ListTree(tree.root()), (std::vector<std::string>{"a.zip", "deep/", "deep/root/"}));
    ZipArchive_Close(&zip);
  }
  char out[64];
  // Empty parts and "." parts are dropped, and the shortened name is handed back for use.
  EXPECT_TRUE(ZipFs_CheckEntryName("./a//b/./c", out, sizeof(out)));
  EXPECT_STREQ(out, "a/b/c");
  // The result takes 5 characters and a terminator, so a size of 4 has to fail and not return a
  // cut name, which could be that of another file.
  EXPECT_FALSE(ZipFs_CheckEntryName("a/b/c", out, 4)); // does not fit
}

TEST(ZipExtract, LinkTargetsOutsideTheRootAreRefused) {
  // The target is judged from the folder of the link. In "d/l" one ".." still reaches the root, so
  // "../f" is allowed, while "../../outside" goes one too far; "d/e/l" lies two folders deep and
  // may climb twice.
  struct Case {
    const char *link;
    const char *target;
    bool allowed;
  } cases[] = {
      {"l", "/etc/passwd", false},  {"l", "../outside", false}, {"d/l", "../../outside", false},
      {"d/l", "x/../../..", false}, {"d/l", "x/../y", false}, // a climb after a name (which may be
                                                              // a link)
      {"d/l", "C:\\x", false},      {"d/l", "\\x", false},      {"d/l", "..\\..\\outside", false},
      {"d/l", "", false},           {"d/l", "../f", true},      {"d/e/l", "../../f", true},
      {"d/l", "./x/y", true},       {"l", ".", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
    EXPECT_EQ(ZipFs_CheckLinkTarget(c.link, c.target), c.allowed);
    // The empty target is tried only on the checking function above, not through an archive.
    if (c.target[0] == '\0')
      continue;
    TempTree tree;
    std::string archive = tree.Path("a.zip");
    MakePythonZip(archive, {{"link", 's', c.link, c.target}});
    ZipArchive *zip = ZipArchive_Open(archive.c_str(), nullptr);
    ASSERT_NE(zip, nullptr);
    std::string root = tree.Path("root");
    int32_t result = ZipArchive_ExtractAll(zip, root.c_str(), nullptr);
    EXPECT_EQ(result, c.allowed ? ZIP_EXTRACT_OK : ZIP_EXTRACT_BAD_LINK);
    // An allowed link must be there afterwards, and a refused one must not exist even as a
    // leftover.
    EXPECT_EQ(IsLink(root + "/" + c.link), c.allowed);
    ZipArchive_Close(&zip);
  }
}

TEST(ZipExtract, NothingIsWrittenThroughAnExistingLink) {
  TempTree tree;
  std::string outside = tree.MakeDir("outside");
  std::string victim = tree.Write("outside/victim.txt", "keep me");
  std::string root = tree.MakeDir("root");
  // These links were there before the extraction and come from no entry, so the refusal is an I/O
  // error with a system code and not a name clash.
  tree.MakeLink(outside, "root/dir");     // a folder link planted in the root
  tree.MakeLink(victim, "root/file.txt"); // a file link planted in the root
  std::string archive = tree.Path("a.zip");

  // Through a folder link: refused, the outside folder untouched.
  MakePythonZip(archive, {{"file", 's', "dir/victim.txt", "overwritten"}});
  ZipArchive *zip = ZipArchive_Open(archive.c_str(), nullptr);
  ASSERT_NE(zip, nullptr);
  uint32_t error = 0;
  EXPECT_EQ(ZipArchive_ExtractAll(zip, root.c_str(), &error), ZIP_EXTRACT_IO_ERROR);
  EXPECT_NE(error, 0u);
  ZipArchive_Close(&zip);
  EXPECT_EQ(ReadTextFile(victim), "keep me");
  // The listing also rules out a new or temporary file beside the untouched one.
  EXPECT_EQ(ListTree(outside), std::vector<std::string>{"victim.txt"});

  // Onto a file link: the link itself is replaced, its target untouched.
  MakePythonZip(archive, {{"file", 's', "file.txt", "new content"}});
  zip = ZipArchive_Open(archive.c_str(), nullptr);
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(ZipArchive_ExtractAll(zip, root.c_str(), nullptr), ZIP_EXTRACT_OK);
  ZipArchive_Close(&zip);
  EXPECT_FALSE(IsLink(root + "/file.txt"));
  EXPECT_EQ(ReadTextFile(root + "/file.txt"), "new content");
  EXPECT_EQ(ReadTextFile(victim), "keep me");

  // A link made by the archive itself, then a file through it.
  // The archive's own link took the name: the file below it is refused.
  MakePythonZip(archive, {{"link", 's', "sub", "."}, {"file", 's', "sub/x.txt", "through"}});
  // The target "." stays within the root and passes the link check, so the refusal has to come
  // from the second entry using the link's name as a folder.
  zip = ZipArchive_Open(archive.c_str(), nullptr);
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(ZipArchive_ExtractAll(zip, root.c_str(), nullptr), ZIP_EXTRACT_NAME_CLASH);
  ZipArchive_Close(&zip);
  // Where "sub/x.txt" would have landed if the link had been followed.
  EXPECT_FALSE(PathExists(root + "/x.txt"));
  EXPECT_EQ(ListTree(outside), std::vector<std::string>{"victim.txt"});
}

// ---- Archives that lie or contradict themselves -----------------------------------

// Sets the uncompressed size of the archive's only entry, in its local header
// and its central-directory record, to declared: the data stays as it was.
std::string WithDeclaredSize(std::string zip, uint32_t declared) {
  // Writes four bytes with the lowest first: 1000 is 0x3E8, stored as E8 03 00 00. It changes the
  // function's own copy, so the caller's archive stays as it was.
  auto put = [&zip](size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++) zip[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
  };
  EXPECT_EQ(zip.compare(0, 4, "PK\x03\x04"), 0);
  // The uncompressed size sits at offset 22 of the local header and 24 of the central record. Both
  // get the same value, so the headers agree and only the data contradicts them.
  put(22, declared);
  size_t central = zip.find("PK\x01\x02");
  EXPECT_NE(central, std::string::npos);
  put(central + 24, declared);
  return zip;
}

// An Info-ZIP archive of one deflated entry of 300000 bytes, as the zip tool
// writes it, then copies whose headers say less or more than the data holds.
// The short claim is extracted under a file-size cap between the claim and
// the data: an extraction that writes the excess runs into the cap and
// reports a write failure instead of damaged data.
TEST(ZipExtract, DataThatInflatesPastItsDeclaredSizeIsRefused) {
  TempTree tree;
  std::string data;
  // The letters step by 7 through the alphabet and shift by one every 1000 bytes, so the data
  // deflates well without being one short repeat.
  for (int i = 0; i < 300000; i++) data += static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  tree.Write("src/data.bin", data);
  FilterResult made = RunFilter(
      {"sh", "-c", "cd '" + tree.Path("src") + "' && zip -q -9 -X ../honest.zip data.bin"}, "");
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const std::string honest = ReadTextFile(tree.Path("honest.zip"));
  struct Case {
    const char *name;
    uint32_t declared;
    int32_t result;
  };
  const Case cases[] = {
      {"honest", 300000, ZIP_EXTRACT_OK},
      {"claims less", 1000, ZIP_EXTRACT_DATA_ERROR},
      {"claims more", 400000, ZIP_EXTRACT_DATA_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = tree.Path(std::string(c.name) + ".zip");
    ASSERT_TRUE(WriteTextFile(archive, WithDeclaredSize(honest, c.declared)));
    ZipArchive *zip = ZipArchive_Open(archive.c_str(), nullptr);
    ASSERT_NE(zip, nullptr);
    ZipEntryInfo info;
    ASSERT_TRUE(ZipArchive_GetEntryInfo(zip, 0, &info));
    EXPECT_EQ(info.size, c.declared);

    // A reader never hands on more than the entry declares, and ends in a
    // failure when the data does not end where the entry says.
    ZipEntryReader *reader = ZipEntry_Open(zip, 0, false);
    ASSERT_NE(reader, nullptr);
    std::string buffer(1 << 16, '\0');
    uint64_t total = 0;
    int64_t got = 0;
    // The loop ends on 0 or on a negative value, and the result is kept outside it, as that last
    // value tells a proper end from a failure.
    while ((got = ZipEntry_Read(reader, buffer.data(), static_cast<int64_t>(buffer.size()))) > 0)
      total += static_cast<uint64_t>(got);
    ZipEntry_Close(&reader);
    EXPECT_EQ(got, c.result == ZIP_EXTRACT_OK ? 0 : -1);
    EXPECT_LE(total, c.declared);

    std::string out = tree.Path(std::string("out-") + c.name);
    uint32_t error = 0;
    int32_t result;
    {
      // The short claim gets a cap of 100000, between its 1000 and the real 300000 bytes. The
      // other two get 1 MiB, which is above both sizes and never reached. The inner block ends the
      // cap before the results are read and reported.
      FileSizeLimit cap(c.declared < 300000 ? 100000 : 1 << 20);
      result = ZipArchive_ExtractAll(zip, out.c_str(), &error);
    }
    EXPECT_EQ(result, c.result) << "error " << error;
    if (c.result == ZIP_EXTRACT_OK) {
      EXPECT_EQ(ReadTextFile(out + "/data.bin"), data);
    } else {
      EXPECT_EQ(ListTree(out), std::vector<std::string>{}); // no file, no leftover
    }
    ZipArchive_Close(&zip);
  }
}

// Entries whose names meet: the first one stands, the later one is refused
// with its own result and a log line, and extraction stops there.
TEST(ZipExtract, EntriesWhoseNamesMeetAreRefused) {
  struct Case {
    const char *name;
    // Written in this order, which decides who is first: swapping two entries changes which one
    // stands.
    std::vector<PyEntry> entries;
    int32_t result;
    // The listing expected after extracting everything, which includes the entries before the
    // refused one.
    std::vector<std::string> tree;
    const char *a_text; // the content of "a" afterwards, when it is a file
  };
  const Case cases[] = {
      {"two files of one name", {{"file", 'd', "a", "first"}, {"file", 's', "a", "second"}},
       ZIP_EXTRACT_NAME_CLASH, {"a"}, "first"},
      {"one name spelled two ways",
       {{"file", 's', "d/a", "first"}, {"file", 's', "./d//a", "second"}},
       ZIP_EXTRACT_NAME_CLASH, {"d/", "d/a"}, nullptr},
      {"a file, then a folder below it", {{"file", 's', "a", "first"}, {"file", 's', "a/b", "b"}},
       ZIP_EXTRACT_NAME_CLASH, {"a"}, "first"},
      {"a file, then a folder of its name", {{"file", 's', "a", "first"}, {"dir", 's', "a/", ""}},
       ZIP_EXTRACT_NAME_CLASH, {"a"}, "first"},
      {"a folder, then a file of its name", {{"dir", 's', "a/", ""}, {"file", 's', "a", "x"}},
       ZIP_EXTRACT_NAME_CLASH, {"a/"}, nullptr},
      {"a link, then a file of its name", {{"link", 's', "a", "b"}, {"file", 's', "a", "x"}},
       ZIP_EXTRACT_NAME_CLASH, {"a"}, nullptr},
      {"a folder twice, then a file in it",
       {{"dir", 's', "a/", ""}, {"dir", 's', "a/", ""}, {"file", 's', "a/f", "f"}},
       ZIP_EXTRACT_OK, {"a/", "a/f"}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    std::string archive = tree.Path("a.zip");
    // For a repeated name zipfile gives only a warning and writes both entries, as the count below
    // confirms.
    MakePythonZip(archive, c.entries);
    ZipArchive *zip = ZipArchive_Open(archive.c_str(), nullptr);
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(ZipArchive_GetEntryCount(zip), static_cast<int64_t>(c.entries.size()));
    std::string out = tree.Path("out");
    EXPECT_EQ(ZipArchive_ExtractAll(zip, out.c_str(), nullptr), c.result);
    EXPECT_EQ(ListTree(out), c.tree);
    if (c.a_text != nullptr) {
      EXPECT_EQ(ReadTextFile(out + "/a"), c.a_text);
    }
    // Extracted alone, the later entry is refused all the same.
    int64_t last = ZipArchive_GetEntryCount(zip) - 1;
    std::string alone = tree.Path("alone");
    EXPECT_EQ(ZipArchive_ExtractEntry(zip, last, alone.c_str(), nullptr), c.result);
    ZipArchive_Close(&zip);
  }
}
