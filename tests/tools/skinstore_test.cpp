// The store-writing tool as a real process: a skin folder comes back whole
// through the host's own store reader, two runs never share their salt, and
// what it cannot write faithfully is refused with a message and no output.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zip.h>

#include <map>
#include <string>
#include <vector>

#include "core/executable.h"
#include "tests/support/file_tree.h"
#include "tests/support/host_process.h"
#include "tests/support/skin_fixtures.h"
#include "tests/support/temp_home.h"

namespace {

// Makes no checks of its own; each test judges the exit state, the code and the error text.
HostProcessResult RunTool(const std::vector<std::string> &arguments) {
  HostProcessRun run;
  run.program = KVT_SKINSTORE_TOOL;
  run.arguments = arguments;
  return HostProcess_Run(run);
}

// The deciphered archive of a store file, entry name -> bytes; empty when
// the host's reader refuses the file.
std::map<std::string, std::string> ReadBack(const std::string &path) {
  std::map<std::string, std::string> entries;
  uint8_t *plain = nullptr;
  int32_t length = 0;
  if (!Executable_ReadSkinStore(path.c_str(), &plain, &length)) return entries;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer's ownership here: libzip reads from plain without freeing it, so plain
  // has to stay until the archive is closed.
  zip_source_t *source = zip_source_buffer_create(plain, static_cast<zip_uint64_t>(length), 0, &error);
  zip_t *zip = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  // libzip takes over the source only when the open succeeds; after a failure it is still ours to
  // free.
  if (zip == nullptr && source != nullptr) zip_source_free(source);
  for (zip_int64_t i = 0; zip != nullptr && i < zip_get_num_entries(zip, 0); i++) {
    zip_stat_t stat;
    zip_file_t *file = zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat) == 0
                           ? zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0)
                           : nullptr;
    // An entry that cannot be opened, or below is read short, is left out of the map, so the
    // caller's comparison shows it as missing.
    if (file == nullptr) continue;
    std::string bytes(stat.size, '\0');
    if (zip_fread(file, bytes.data(), stat.size) == static_cast<zip_int64_t>(stat.size))
      entries[stat.name] = bytes;
    zip_fclose(file);
  }
  if (zip != nullptr) zip_close(zip);
  Executable_FreeSkinStore(path.c_str(), &plain, &length);
  return entries;
}

TEST(SkinStoreTool, AFolderComesBackWholeThroughTheHostsReader) {
  TempTree tree;
  // Covers nested folders, a body of 100000 bytes and an empty file. Whole maps are compared
  // later, so an extra entry fails the test just as a lost one does.
  const std::map<std::string, std::string> files = {
      {"app.json", R"({"name": "Tool"})"},
      {"locale/en-US.yaml", R"({"Key": "Value"})"},
      {"deep/er/pattern.bin", SkinFixture_Pattern(100000)},
      {"empty.txt", ""},
  };
  for (const auto &[name, bytes] : files) tree.Write("skin/" + name, bytes);
  std::string first = tree.Path("first.skinstore");
  std::string second = tree.Path("second.skinstore");
  HostProcessResult result = RunTool({"skin", tree.Path("skin"), first});
  ASSERT_TRUE(result.exited && result.code == 0) << result.err;
  // The last argument sets the iterations, which the first run leaves to the tool. ReadBack gets
  // only a path, so both stores must open without being told the count.
  result = RunTool({"skin", tree.Path("skin"), second, "64"});
  ASSERT_TRUE(result.exited && result.code == 0) << result.err;
  EXPECT_EQ(ReadBack(first), files);
  EXPECT_EQ(ReadBack(second), files);
  // Fresh salt, IV and password material every time.
  std::string a = ReadTextFile(first);
  std::string b = ReadTextFile(second);
  // Checked first because substr throws when its start lies past the end of the string.
  ASSERT_GT(a.size(), 42u);
  EXPECT_EQ(a.substr(0, 6), "KVTSS1");
  // Compares bytes 14 to 29 of the two files, which were made from the same folder.
  EXPECT_NE(a.substr(14, 16), b.substr(14, 16));
}

TEST(SkinStoreTool, DataStoreTextIsWrittenInItsTextForm) {
  TempTree tree;
  std::string input = tree.Write("store.json", R"({"product": "Tool"})");
  std::string output = tree.Path("store.bin");
  HostProcessResult result = RunTool({"datastore", input, output});
  ASSERT_TRUE(result.exited && result.code == 0) << result.err;
  // The file is the prefix, the input text unchanged and one NUL. That NUL is added by hand
  // because a string built from a literal stops before its terminator.
  EXPECT_EQ(ReadTextFile(output), std::string("KVTDATASTORE{\"product\": \"Tool\"}") + '\0');
}

TEST(SkinStoreTool, WhatCannotBeWrittenFaithfullyIsRefusedWithoutOutput) {
  TempTree tree;
  tree.Write("skin/app.json", "{}");
  tree.Write("linked/app.json", "{}");
  // The folder also holds a regular file, so the link alone has to cause the refusal.
  tree.MakeLink("/etc/passwd", "linked/secret.txt");
  tree.MakeDir("empty");
  // The length 9 counts seven characters of JSON, the NUL and the x. Without it the string would
  // end at the NUL and the case would hold plain valid JSON.
  std::string nul = tree.Write("nul.json", std::string("{\"a\":1}\0x", 9));
  // With its two quotes this is 5002 bytes, above the 4095 named in the expected message.
  std::string huge = tree.Write("huge.json", "\"" + std::string(5000, 'x') + "\"");
  // Shared by the cases, so a file left behind by one would fail the later ones too.
  std::string out = tree.Path("out.bin");
  struct Case {
    std::vector<std::string> arguments;
    const char *message;
  } cases[] = {
      {{"skin", tree.Path("missing"), out}, "not a skin folder"},
      {{"skin", tree.Path("linked"), out}, "a link is no skin file"},
      {{"skin", tree.Path("empty"), out}, "holds no files"},
      {{"skin", tree.Path("skin"), out, "31"}, "iterations must be"},
      {{"skin", tree.Path("skin"), out, "12x"}, "iterations must be"},
      {{"datastore", nul, out}, "no NUL bytes"},
      {{"datastore", huge, out}, "1 to 4095 bytes"},
      {{"datastore", tree.Path("missing.json"), out}, "cannot read"},
      {{"skin", tree.Path("skin")}, "usage:"},
      {{"other", tree.Path("skin"), out}, "usage:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    HostProcessResult result = RunTool(c.arguments);
    // The code below means something only after a normal exit. A failure here leaves the test, so
    // the remaining cases do not run.
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(PathExists(out));
    EXPECT_FALSE(PathExists(out + ".partial"));
  }
}

} // namespace
