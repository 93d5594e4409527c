// Core start-up and shut-down, debug flags, the abort routine and the byte
// utilities.
#include "core/core.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/cpu.h"
#include "core/executable.h"
#include "core/str.h"
#include "tests/support/child.h"
#include "tests/support/exe_tools.h"
#include "tests/support/temp_home.h"

// Part of the abort text: the CoreAbort tests look for tests/core/core/ followed by a number.
static const char kModule[] = "tests/core/core";

TEST(DebugFlags, ParseTable) {
  struct Case {
    const char *line;
    uint32_t flags;
  };
  // Some options bring further bits with them: --perprocess gives 0x200 together with 0x8 and 0x2,
  // --perday gives 0x80 with the same two, and both at once give their union, 0x28a. The memory
  // options exclude each other instead: beside --memorytracking the 0x80000 of --memorycrt is
  // dropped.
  const Case cases[] = {
      {"", 0},
      {"kvthost --skin=x", 0},
      {"--debug", 0x2},
      {"--DEBUG=info", 0x2},
      {"--window", 0x1},
      {"--window --debug", 0x3},
      {"--perprocess", 0x20a},
      {"--perday", 0x8a},
      {"--debugfile", 0x40002},
      {"--debugthread", 0x102},
      {"--cmdline --commit --append", 0x10018},
      {"--externalprint", 0x800},
      {"--memorytracking", 0x20000},
      {"--memorycrt", 0x80000},
      {"--memorycrt --memorytracking", 0x20000},
      {"--memorytest --memoryreport", 0x4400},
      {"--perday --perprocess", 0x28a},
      {"--debugfileid=7", 0}, // an option of its own, not "debug"
  };
  for (const Case &c : cases)
    EXPECT_EQ(Debug_ParseFlags(c.line), c.flags) << "line: " << c.line;
}

TEST(DebugFlags, ProcessLoggingWithoutAppendAborts) {
  // This pair lacks the append bit. The value 0x20a accepted below is what the parser yields for
  // --perprocess, which includes it.
  EXPECT_DEATH(Debug_SetFlags(DEBUG_FLAG_PERPROCESS | DEBUG_FLAG_FILE),
               "ABORT - Process logging requires append to be on");
  EXPECT_TRUE(Debug_SetFlags(0x20a));
  EXPECT_EQ(Debug_Flags(), 0x20au);
  // The flags belong to the whole process, so they are cleared for the tests that follow.
  Debug_SetFlags(0);
}

TEST(DebugFlags, LevelNames) {
  struct Case {
    const char *name;
    int level;
  };
  // Names match in either case, and an unknown or empty name falls back to 0, the same as ERROR.
  const Case cases[] = {{"ERROR", 0}, {"warning", 1}, {"Info", 2}, {"DEBUG", 3}, {"verbose", 0},
                        {"", 0}};
  for (const Case &c : cases) EXPECT_EQ(Debug_LevelFromName(c.name), c.level) << c.name;
  EXPECT_STREQ(Debug_LevelName(1), "WARNING");
  // Numbers outside the known levels, above or below, are named ERROR and not used as an index.
  EXPECT_STREQ(Debug_LevelName(7), "ERROR");
  EXPECT_STREQ(Debug_LevelName(-1), "ERROR");
  EXPECT_DEATH(Debug_LevelFromName(nullptr), "Pointer is NULL");
}

// Both assertions look at main_thread_id, where 0 means not started. The first death needs a
// process in which the core is not running, so a test that starts it here must also shut it down.
TEST(CoreLifecycle, InitTwiceAndUninitBeforeInitAbort) {
  EXPECT_DEATH(Core_Uninit(),
               "Assertion failed \\(g_core.main_thread_id != 0\\) Debug already uninitialized");
  TempHome home;
  Core_Init(home.Join("twice.log").c_str(), "1.0", 0);
  EXPECT_TRUE(Core_IsInitialized());
  EXPECT_NE(Core_GetProcessId(), 0u);
  EXPECT_DEATH(Core_Init("x.log", "1.0", 0),
               "Assertion failed \\(g_core.main_thread_id == 0\\) Core already initialized");
  EXPECT_EQ(Core_Uninit(), 0);
  EXPECT_FALSE(Core_IsInitialized());
}

TEST(CoreLifecycle, ExitCodeIsKept) {
  // Start-up changes state of the whole process, so it runs in a child. Core_Uninit returns the
  // code kept by Core_SetExitCode, and the lambda's result becomes the child's exit code.
  ChildResult result = RunInChild([] {
    TempHome home;
    Core_Init(home.Join("exit.log").c_str(), "1.0", 0);
    Core_SetExitCode(42);
    EXPECT_EQ(Core_GetExitCode(), 42);
    return Core_Uninit();
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 42);
}

// A relative log name without debugdir or debugfile lands in the default data
// folder, and the header lines open the file.
TEST(CoreLifecycle, RelativeLogNameLandsInTheDefaultDataFolder) {
  // Made in the parent, so the log the child writes is still there to be read after the child has
  // ended.
  TempHome home;
  ChildResult result = RunInChild([] {
    Core_Init("host.developer.log", "7.2.76", Debug_ParseFlags("--debug"));
    KVT_LOG(LOG_INFO, 1, "hello %s", "there");
    return Core_Uninit();
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
  std::string text = ReadTextFile(home.Join(".local/share/Kavrel Works/host.developer.log"));
  EXPECT_NE(text.find("Log Level: DEBUG\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Log Filename: "), std::string::npos) << text;
  EXPECT_NE(text.find("Version: 7.2.76\n"), std::string::npos) << text;
  // Level 1 of KVT_LOG indents the text by four spaces, on top of the one after the dash.
  EXPECT_NE(text.find("INFO -     hello there\n"), std::string::npos) << text;
}

TEST(CoreLifecycle, DebugDirOptionChoosesTheFolder) {
  TempHome home;
  std::string folder = home.Join("logs here");
  ChildResult result = RunInChild([&] {
    // The folder name contains a space, so the option is wrapped in quotes to stay one argument.
    std::string line = "kvthost --debug \"--debugdir=" + folder + "\"";
    // Must come first: with a null argument Debug_ParseFlags reads the stored command line, and
    // Core_Init finds debugdir there too.
    CommandLine_Init(line.c_str());
    Core_Init("named.log", "1.0", Debug_ParseFlags(nullptr));
    // The code is kept in a variable because the command line may go only after the core has shut
    // down.
    int code = Core_Uninit();
    CommandLine_Uninit();
    return code;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
  std::string text = ReadTextFile(folder + "/named.log");
  EXPECT_NE(text.find("Command Line: kvthost --debug"), std::string::npos) << text;
}

// Macros in the log name and in the debugdir value are expanded before the
// folder is chosen: an expanded absolute name picks its own folder.
TEST(CoreLifecycle, LogNameAndDebugDirAreMacroExpanded) {
  TempHome home;
  const std::string folder = home.Join("macro logs");
  const std::string data = home.Join(".local/share/Kavrel Works");
  struct Case {
    const char *name;
    const char *debugdir; // NULL: no option
    // Full path after expansion. In the second row KVT_LOG_TAG turns the name into run-tag7.log,
    // and the debugdir value becomes the sub folder of "macro logs".
    std::string expected;
  } cases[] = {
      {"{Env:KVT_LOG_FOLDER}/macro.log", nullptr, folder + "/macro.log"},
      {"run-{Env:KVT_LOG_TAG}.log", "{Env:KVT_LOG_FOLDER}/sub", folder + "/sub/run-tag7.log"},
      {"plain-{Env:KVT_LOG_TAG}.log", nullptr, data + "/plain-tag7.log"},
      // A name that is only a folder gets the default file name.
      {"{Env:KVT_LOG_FOLDER}/", nullptr, folder + "/debug.log"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult result = RunInChild([&] {
      // Set inside the child, so the variables do not leak into the test process or the next row.
      setenv("KVT_LOG_FOLDER", folder.c_str(), 1);
      setenv("KVT_LOG_TAG", "tag7", 1);
      std::string line = "kvthost --debug";
      if (c.debugdir != nullptr) line += " \"--debugdir=" + std::string(c.debugdir) + "\"";
      CommandLine_Init(line.c_str());
      Core_Init(c.name, "1.0", Debug_ParseFlags(nullptr));
      KVT_LOG(LOG_INFO, 0, "expanded");
      int code = Core_Uninit();
      CommandLine_Uninit();
      return code;
    });
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.code, 0);
    std::string text = ReadTextFile(c.expected);
    EXPECT_NE(text.find("INFO - expanded\n"), std::string::npos) << c.expected;
    // The header has to show the expanded path too, not the name as it was passed.
    EXPECT_NE(text.find("Log Filename: " + c.expected), std::string::npos) << text;
  }
}

// Information read for another executable after start-up (a skin packed into
// one) is allocated by the memory layer: shut-down hands it back before the
// layer ends, and the program's own information is current again.
TEST(CoreLifecycle, UninitReleasesAnotherExecutablesInformation) {
  TempHome home;
  std::string other = home.Join("packed");
  // Copies /bin/true and adds a version section, which gives an executable whose file version,
  // 5.6.7, is known in advance.
  ASSERT_TRUE(Elf_AddSection("objcopy", "/bin/true", other, ".version.json",
                             R"({"FileVersion": "5.6.7", "ProductName": "Packed"})"));
  std::string log = home.Join("reset.log");
  ChildResult result = RunInChild([&] {
    Executable_Init();
    // With memory tracking on, shut-down writes a line to the log about blocks that were not
    // freed; the test passes when that line is absent.
    Core_Init(log.c_str(), "1.0", DEBUG_FLAG_FILE | DEBUG_FLAG_MEMORYTRACKING);
    char version[64];
    Executable_SetPath(other.c_str());
    // Reading the version here, after Core_Init, makes the information come from the running
    // memory layer, which is the situation under test.
    bool loaded = Executable_GetFileVersion(nullptr, version, sizeof(version)) &&
                  strcmp(version, "5.6.7") == 0;
    int code = Core_Uninit();
    // After shut-down the version read before must be gone, while the path that was set stays as
    // it was.
    bool reset = !Executable_GetFileVersion(nullptr, version, sizeof(version)) &&
                 other == Executable_GetPath();
    Executable_Uninit();
    // 99 stands apart from the expected 0, so a failed check inside the child shows in the exit
    // code.
    return loaded && reset ? code : 99;
  });
  ASSERT_TRUE(result.exited) << result.signal;
  EXPECT_EQ(result.code, 0);
  std::string text = ReadTextFile(log);
  EXPECT_EQ(text.find("Not all memory was free'd"), std::string::npos) << text;
}

TEST(CoreLifecycle, WindowOnlyReportsInfoLevel) {
  TempHome home;
  std::string log = home.Join("window.log");
  ChildResult result = RunInChild([&] {
    Core_Init(log.c_str(), "1.0", DEBUG_FLAG_WINDOW);
    return Core_Uninit();
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(ReadTextFile(log), ""); // console only: no file
}

TEST(CoreLifecycle, IncompatibleMemoryOptionsAreLoggedOnce) {
  TempHome home;
  std::string log = home.Join("flags.log");
  ChildResult result = RunInChild([&] {
    // The log has to be open before the options are parsed, or the error line would have no file
    // to go to.
    Core_Init(log.c_str(), "1.0", DEBUG_FLAG_FILE);
    uint32_t flags = Debug_ParseFlags("--memorycrt --memorytracking");
    int code = Core_Uninit();
    return flags == DEBUG_FLAG_MEMORYTRACKING ? code : 99;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
  std::string text = ReadTextFile(log);
  const std::string line = "ERROR - memorycrt is not compatible with memorytracking";
  size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  // Searching again from one character past the first hit proves that there is no second line.
  EXPECT_EQ(text.find(line, first + 1), std::string::npos);
}

TEST(CoreAbort, AbortLineGoesToTheLogAndTheProcessTraps) {
  TempHome home;
  std::string log = home.Join("abort.log");
  // The return type is spelled out because KVT_ABORT does not come back and the body has no return
  // statement to deduce it from.
  ChildResult result = RunInChild([&]() -> int {
    Core_Init(log.c_str(), "1.0", DEBUG_FLAG_FILE);
    KVT_ABORT("Something broke (%d)", 17);
  });
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.signal, SIGTRAP);
  std::string text = ReadTextFile(log);
  EXPECT_NE(text.find("Z ABORT - Something broke (17) (tests/core/core/"), std::string::npos)
      << text;
  EXPECT_NE(text.find(")\n\n"), std::string::npos) << text; // the text's own line break stays
}

namespace {

// Gets the finished line, with ABORT, the text and the place, and writes it to stderr, which is
// the stream EXPECT_DEATH matches against.
void RecordAbort(const char *, int, const char *message) {
  // Runs in the dying process: write where the parent can see it.
  ssize_t ignored = write(STDERR_FILENO, "callback:", 9);
  ignored = write(STDERR_FILENO, message, strlen(message));
  (void)ignored;
}

} // namespace

TEST(CoreAbort, CallbackSeesTheWholeLine) {
  // The callback is set in the parent and is in force in the death test's child; it is
  // process-wide, so it is taken out again below.
  Debug_SetAbortCallback(RecordAbort);
  EXPECT_DEATH(KVT_ABORT("boom"), "callback:ABORT - boom \\(tests/core/core/[0-9]+\\)");
  Debug_SetAbortCallback(nullptr);
}

TEST(CoreAbort, LongMessagesAreCutNotOverrun) {
  // Far longer than a log line needs to be; the pattern checks just the start, since where the cut
  // falls is not part of the promise.
  std::string long_text(5000, 'x');
  EXPECT_DEATH(KVT_ABORT("%s", long_text.c_str()), "ABORT - xxxxxxxx");
}

// ---- Byte utilities -------------------------------------------------------------

namespace {

// Collects the rows of a dump. It is shared by the tests below, so each clears it before dumping.
std::vector<std::string> g_dump;

bool CaptureDump(void *, const char *format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  String_FormatV(line, sizeof(line), format, args);
  va_end(args);
  g_dump.push_back(line);
  return true;
}

} // namespace

TEST(CoreHexDump, UnalignedBaseOffsetStartsOnAMultipleOfSixteen) {
  uint8_t data[20];
  // Distinct values from 0x41 to 0x54 make a byte in the wrong column visible.
  for (int i = 0; i < 20; i++) data[i] = static_cast<uint8_t>(0x41 + i);
  g_dump.clear();
  EXPECT_TRUE(Core_HexDump(nullptr, CaptureDump, false, 8, data, sizeof(data)));
  ASSERT_EQ(g_dump.size(), 2u);
  // Base offset 8 is rounded down to row 0. The eight positions before the data are filled with
  // three blanks apiece, 24 in total, and then the first eight bytes follow.
  EXPECT_EQ(g_dump[0], "00000000: " + std::string(24, ' ') + "41 42 43 44 45 46 47 48 ");
  // The other 12 bytes start row 0x10, and the four unused positions add 12 blanks so that rows
  // keep the same width.
  EXPECT_EQ(g_dump[1],
            "00000010: 49 4A 4B 4C 4D 4E 4F 50 51 52 53 54 " + std::string(12, ' '));
}

TEST(CoreHexDump, AsciiColumnShowsPrintableBytesOnly) {
  const uint8_t data[] = {'a', '%', 0x00, 0x7F, 'Z', ' '};
  g_dump.clear();
  EXPECT_TRUE(Core_HexDump(nullptr, CaptureDump, true, 0x100, data, sizeof(data)));
  ASSERT_EQ(g_dump.size(), 1u);
  // Six bytes leave ten positions empty: 30 blanks in the hex part and ten in the text part. The
  // text shows a, three dots, Z and a blank, so '%' becomes a dot just as 0x00 and 0x7F do.
  EXPECT_EQ(g_dump[0], "00000100: 61 25 00 7F 5A 20 " + std::string(30, ' ') + "[ a...Z " +
                           std::string(10, ' ') + " ]");
}

TEST(CoreHexDump, EdgeCases) {
  uint8_t byte = 1;
  // Without an output function there is nowhere to print, which is reported as failure and not as
  // an abort.
  EXPECT_FALSE(Core_HexDump(nullptr, nullptr, false, 0, &byte, 1));
  g_dump.clear();
  // No bytes is a success that prints no row.
  EXPECT_TRUE(Core_HexDump(nullptr, CaptureDump, false, 0, &byte, 0));
  EXPECT_TRUE(g_dump.empty());
  g_dump.clear();
  uint8_t full[32] = {};
  Core_HexDump(nullptr, CaptureDump, false, 0, full, sizeof(full));
  // Exactly two full rows: a length that is a multiple of 16 must not add an empty third one.
  EXPECT_EQ(g_dump.size(), 2u);
}

TEST(CoreBytes, FindTable) {
  const char data[] = "abcabcXYZ";
  // Leaves out the terminating zero, so the match may not run into it.
  const int64_t n = 9;
  struct Case {
    const char *pattern;
    int64_t expected; // -1 when absent
  };
  // "YZ!" begins to match at index 7 but runs past the end, and the last pattern is one byte
  // longer than the data; both must come back as absent.
  const Case cases[] = {{"abc", 0}, {"cab", 2}, {"XYZ", 6}, {"YZ!", -1}, {"Z", 8},
                        {"abcabcXYZ", 0}, {"abcabcXYZa", -1}};
  for (const Case &c : cases) {
    // Starts as a non-null dummy, so the null expected after a miss proves that the function wrote
    // it.
    const uint8_t *position = reinterpret_cast<const uint8_t *>(1);
    bool found = Core_FindBytes(data, n, c.pattern, static_cast<int64_t>(strlen(c.pattern)),
                                &position);
    EXPECT_EQ(found, c.expected >= 0) << c.pattern;
    if (c.expected >= 0)
      EXPECT_EQ(position, reinterpret_cast<const uint8_t *>(data) + c.expected) << c.pattern;
    else
      EXPECT_EQ(position, nullptr) << c.pattern;
  }
}

TEST(CoreBytes, FindByteBothWays) {
  const char data[] = "a.b.c";
  const uint8_t *position = nullptr;
  // The dots sit at indexes 1 and 3: the forward search stops at the first, the reverse search at
  // the second.
  ASSERT_TRUE(Core_FindByte(data, 5, '.', &position));
  EXPECT_EQ(position, reinterpret_cast<const uint8_t *>(data) + 1);
  ASSERT_TRUE(Core_FindByteReverse(data, 5, '.', &position));
  EXPECT_EQ(position, reinterpret_cast<const uint8_t *>(data) + 3);
  EXPECT_FALSE(Core_FindByte(data, 5, 'z', &position));
  EXPECT_EQ(position, nullptr);
  // A length of zero is a plain miss, whereas a null buffer with a length aborts.
  EXPECT_FALSE(Core_FindByteReverse(data, 0, 'a', &position));
  EXPECT_DEATH(Core_FindByte(nullptr, 5, 'a', &position), "Pointer is NULL");
  EXPECT_DEATH(Core_FindBytes(data, 5, nullptr, 1, &position), "Pointer is NULL");
}

TEST(CoreBytes, FillRandom) {
  // Both buffers start as zeros, so a fill that claimed success without writing would leave them
  // equal and fail the comparison.
  uint8_t a[64] = {}, b[64] = {};
  EXPECT_TRUE(Core_FillRandom(a, sizeof(a)));
  EXPECT_TRUE(Core_FillRandom(b, sizeof(b)));
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
  EXPECT_TRUE(Core_FillRandom(nullptr, 0)); // nothing asked, nothing done
}

// The processor features the arithmetic and memory modules choose their code
// by, against the kernel's own list of the first processor's flags.
TEST(CpuFeatures, MatchTheKernelsFlags) {
  std::FILE *info = std::fopen("/proc/cpuinfo", "r");
  if (info == nullptr) GTEST_SKIP() << "no /proc/cpuinfo";
  std::string flags;
  // The flags line is long; a buffer shorter than the line would make fgets return it in pieces
  // and lose the flags at the end.
  char line[8192];
  while (std::fgets(line, sizeof(line), info) != nullptr)
    if (std::strncmp(line, "flags", 5) == 0) {
      // Keeps the text after the colon and puts a blank in front, so that the first flag is also
      // preceded by one.
      flags = std::string(" ") + (std::strchr(line, ':') + 1);
      break;
    }
  std::fclose(info);
  // Also protects the next statement: back() on an empty string is undefined.
  ASSERT_FALSE(flags.empty());
  // Replaces the line break, so the last flag ends in a blank like the others. The lookup can then
  // search for a name with a blank on both sides, and "adx" cannot match inside a longer name.
  flags.back() = ' ';
  auto has = [&](const char *flag) { return flags.find(std::string(" ") + flag + " ") != std::string::npos; };
  EXPECT_EQ(Cpu_HasPairExchange(), has("cx16")) << flags;
  // One answer covers two processor flags, so it must be false when either is missing.
  EXPECT_EQ(Cpu_HasMulxAdx(), has("bmi2") && has("adx")) << flags;
  // The kernel lists AVX-512 only when it saves that state.
  EXPECT_EQ(Cpu_HasMultishift(), has("avx512vbmi") && has("avx512vl")) << flags;
}
