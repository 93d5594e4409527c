// The macro expander: tables of expansions per namespace, the limits and their
// log lines, the caller's resolver, the Dictionary walk, and the rule that
// values read from outside stay literal text.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/linux/platform.h"
#include "core/linux/registry.h"
#include "core/str.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"
#include "tests/support/wall_clock.h"

namespace {

// ---- Helpers ------------------------------------------------------------------

// The resolver of these tests: names from a map, with "Echo" giving its
// arguments back and "Args" telling whether it got any.
struct Resolver {
  std::map<std::string, std::string> values;
  std::vector<std::string> calls;
  static bool Resolve(void *context, const char *name, const char *arguments, char *out,
                      int32_t size) {
    Resolver *self = static_cast<Resolver *>(context);
    self->calls.push_back(name);
    if (std::strcmp(name, "Echo") == 0 && arguments != nullptr)
      return String_Copy(out, arguments, size) < size;
    if (std::strcmp(name, "Args") == 0)
      return String_Copy(out, arguments == nullptr ? "none" : "some", size) < size;
    auto it = self->values.find(name);
    if (it == self->values.end()) return false;
    return String_Copy(out, it->second.c_str(), size) < size;
  }
};

struct Expanded {
  int32_t result;
  std::string text;
};

Expanded Expand(const std::string &text, Resolver *resolver = nullptr, int32_t size = 16384,
                int32_t depth = STRING_EXPAND_DEPTH) {
  std::vector<char> buffer(static_cast<size_t>(size) > text.size() + 1
                               ? static_cast<size_t>(size)
                               : text.size() + 1);
  std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
  int32_t result = String_ExpandMacros(buffer.data(), size, resolver,
                                       resolver != nullptr ? Resolver::Resolve : nullptr, depth);
  return {result, std::string(buffer.data())};
}

std::string X(const std::string &text, Resolver *resolver = nullptr) {
  Expanded e = Expand(text, resolver);
  EXPECT_EQ(e.result, STRING_EXPAND_OK) << text;
  return e.text;
}

// An environment variable for the life of the object.
class ScopedEnv {
public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// A stored command line for the life of the object.
struct StoredLine {
  explicit StoredLine(const char *text) { CommandLine_Init(text); }
  ~StoredLine() { CommandLine_Uninit(); }
};

std::string Hex(const std::string &bytes) {
  std::string out;
  char pair[3];
  for (unsigned char b : bytes) {
    std::snprintf(pair, sizeof(pair), "%02X", b);
    out += pair;
  }
  return out;
}

struct Case {
  const char *text;
  const char *expected;
};

void ExpectTable(const std::vector<Case> &cases, Resolver *resolver = nullptr) {
  for (const Case &c : cases) {
    Expanded e = Expand(c.text, resolver);
    EXPECT_EQ(e.result, STRING_EXPAND_OK) << c.text;
    EXPECT_EQ(e.text, c.expected) << c.text;
  }
}

// ---- The scanner ------------------------------------------------------------------

TEST(StringExpand, BracesNestingAndUnknownNames) {
  ExpectTable({
      {"", ""},
      {"plain text", "plain text"},
      {"a{Upper:b{Lower:CD}e}f", "aBCDEf"},
      {"{NoSuchMacro:x}", "{NoSuchMacro:x}"},
      {"{NoSuchMacro}", "{NoSuchMacro}"},
      {"}", "}"},
      {"{", "{"},
      {"{}", "{}"},
      {"{:x}", "{:x}"},
      {"}{Upper:a}{", "}A{"},
      {"{\"json\": {\"a\": 1}}", "{\"json\": {\"a\": 1}}"},
      {"{upper:MiXed}", "MIXED"},
      {"{UPPER:a:b,c}", "A:B,C"},         // args run to the closing brace, colons and all
      {"{Upper:{No:x}}", "{NO:X}"},        // an unknown inner macro stays and is the argument
      {"{Copy:}", ""},                      // an empty argument is an argument
      {"{Upper:{Lower:{Upper:{Lower:X}}}}", "X"},
      {"x{Copy:{}y", "x{Copy:{}y"},         // an unclosed outer brace stays as written
  });
}

TEST(StringExpand, ThisIsTheTextBeforeTheOutermostBrace) {
  ExpectTable({
      {"abc{This}", "abcabc"},
      {"{This}", ""},
      {"ab{Upper:{This}}", "abAB"},
      {"x{Upper:y{This}}", "xYX"},
      {"{Copy:q}-{this}", "q-q-"},
  });
}

TEST(StringExpand, ResolverGetsNameAndArgumentsAndComesLast) {
  Resolver r;
  r.values = {{"Greeting", "hello"}, {"Upper", "shadowed"}, {"Nested", "<{Upper:{Greeting}}>"}};
  ExpectTable({
                  {"{Greeting} world", "hello world"},
                  {"{Args}|{Args:}|{Args:x}", "none|some|some"},
                  {"{Echo:a:b,c}", "a:b,c"},
                  {"{Upper:x}", "X"},           // the built-in namespaces come first
                  {"{Nested}", "<HELLO>"},      // a resolver value is expanded in turn
                  {"{Unknown:1}", "{Unknown:1}"},
              },
              &r);
  // Without a resolver its names stay.
  EXPECT_EQ(X("{Greeting}"), "{Greeting}");
}

TEST(StringExpand, ValueMayOpenAMacroThatTheTextCloses) {
  Resolver r;
  r.values = {{"Open", "{Upper:"}, {"Brace", "{"}};
  ExpectTable({
                  {"x{Open}abc}y", "xABCy"},
                  {"{Brace}Lower:Q}", "q"},
                  {"{Open}", "{Upper:"},
              },
              &r);
}

TEST(StringExpand, SixteenOpenBracesAndNoMore) {
  std::string sixteen = std::string(16, '{') + "Upper:a" + std::string(16, '}');
  EXPECT_EQ(X(sixteen), std::string(15, '{') + "A" + std::string(15, '}'));

  TempHome home;
  LogCapture log(home.Join("log.txt"));
  std::string seventeen = std::string(17, '{') + "Upper:a" + std::string(17, '}');
  std::vector<char> buffer(seventeen.begin(), seventeen.end());
  buffer.push_back('\0');
  EXPECT_EQ(String_ExpandMacros(buffer.data(), static_cast<int32_t>(buffer.size()), nullptr,
                                nullptr, STRING_EXPAND_DEPTH),
            STRING_EXPAND_FAILED);
  EXPECT_EQ(std::string(buffer.data()), seventeen);
  EXPECT_EQ(log.Count("String expansion failed, too many nested braces [" + seventeen + "]"), 1);
}

TEST(StringExpand, RecursionStopsAtTheDepthLimit) {
  TempHome home;
  LogCapture log(home.Join("log.txt"));
  Resolver r;
  r.values = {{"Loop", "a{Loop}"}, {"Twice", "{Once}"}, {"Once", "done"}};
  Expanded e = Expand("<{Loop}>", &r);
  EXPECT_EQ(e.result, STRING_EXPAND_FAILED);
  EXPECT_EQ(e.text, "<{Loop}>");
  EXPECT_EQ(log.Count("String expansion failed, too deep macro in macro expansion"), 1);
  // The text and 31 values below it are expanded; the 32nd value is too deep.
  int32_t levels = 0;
  for (const std::string &call : r.calls) levels += call == "Loop";
  EXPECT_EQ(levels, STRING_EXPAND_DEPTH);

  EXPECT_EQ(Expand("{Twice}", &r).text, "done");
  EXPECT_EQ(Expand("{Twice}", &r, 100, 2).result, STRING_EXPAND_OK);
  EXPECT_EQ(Expand("{Twice}", &r, 100, 1).result, STRING_EXPAND_FAILED);
  EXPECT_EQ(Expand("x", &r, 100, 0).result, STRING_EXPAND_FAILED);
}

TEST(StringExpand, OutputLimits) {
  TempHome home;
  LogCapture log(home.Join("log.txt"));
  // The whole text must fit the 8140-byte output.
  std::string big(STRING_EXPAND_BUFFER_SIZE, 'x');
  EXPECT_EQ(Expand(big).result, STRING_EXPAND_FAILED);
  EXPECT_EQ(Expand(big.substr(1)).result, STRING_EXPAND_OK);
  EXPECT_EQ(log.Count("String expansion failed, string too large"), 1);

  // A 100-byte value for a macro that opens at byte 8100.
  Resolver r;
  r.values = {{"Hundred", std::string(100, 'v')}};
  std::string text = std::string(8100, 'p') + "{Hundred}";
  Expanded e = Expand(text, &r);
  EXPECT_EQ(e.result, STRING_EXPAND_FAILED);
  EXPECT_EQ(e.text, text);
  EXPECT_EQ(log.Count("String expansion failed for Hundred:(null) [100 >= 40]"), 1);
  EXPECT_EQ(Expand(std::string(8000, 'p') + "{Hundred}", &r).result, STRING_EXPAND_OK);
}

TEST(StringExpand, CutToTheCallersBuffer) {
  Resolver r;
  r.values = {{"Long", "0123456789"}};
  char buffer[8] = "{Long}";
  EXPECT_EQ(String_ExpandMacros(buffer, sizeof(buffer), &r, Resolver::Resolve, 32),
            STRING_EXPAND_CUT);
  EXPECT_STREQ(buffer, "0123456");
  std::strcpy(buffer, "{Long}");
  EXPECT_FALSE(String_Expand(buffer, sizeof(buffer), &r, Resolver::Resolve));
  char fits[16] = "{Long}";
  EXPECT_TRUE(String_Expand(fits, sizeof(fits), &r, Resolver::Resolve));
  EXPECT_STREQ(fits, "0123456789");
}

// ---- String functions ----------------------------------------------------------------

TEST(StringMacroString, Table) {
  ExpectTable({
      {"{Copy:a,b:c}", "a,b:c"},
      {"{SubCopy:1,3,abcdef}", "bc"},
      {"{SubCopy:2,-1,abcdef}", "cdef"},
      {"{Substring:0,2,a,b,c}", "a,"},
      {"{SubCopy:6,-1,abcdef}", ""},
      {"{SubCopy:-1,3,abcdef}", ""},
      {"{SubCopy:3,2,abcdef}", ""},
      {"{SubCopy:0x1,010,abcdefghij}", "bcdefgh"},   // numbers read with base 0
      {"{SubCopy:1,3}", ""},                          // too few arguments
      {"{Replace:a,xy,banana}", "bxynxynxy"},
      {"{Replace:,x,abc}", "abc"},
      {"{Replace:na,,banana}", "ba"},
      {"{FromHex:414243}", "ABC"},
      {"{ToHex:AB\x01}", "414201"},
      {"{Int32ToHex:1}", "01000000"},
      {"{Int32ToHex:255}", "FF000000"},
      {"{Int32ToHex:-1}", "FFFFFFFF"},
      {"{UInt32ToHex:0x12345678}", "78563412"},
      {"{Int64ToHex:-2}", "FEFFFFFFFFFFFFFF"},
      {"{UInt64ToHex:256}", "0001000000000000"},
      {"{Int64Compare:5,<=,5}", "1"},
      {"{Int64Compare:-1,>,1}", "0"},
      {"{UInt64Compare:-1,>,1}", "1"},
      {"{Int64Compare:3,==,3}", "1"},
      {"{Int64Compare:3,=,4}", "0"},
      {"{Int64Compare:3,!=,4}", "0"},                 // unknown operator
      {"{Int64Compare:2,>=,0x2}", "1"},
      {"{Limit:3,abcdef}", "abc"},
      {"{Limit:10,abc}", "abc"},
      {"{Limit:0,abc}", ""},
      {"{Trim:  a b \t}", "a b"},
      {"{Trim:xy,xxayx}", "a"},
      {"{Upper:abc1}", "ABC1"},
      {"{Lower:ABC1}", "abc1"},
      {"{Capitalize:hello World}", "Hello World"},
      {"{Uncapitalize:Hello}", "hello"},
      {"{IndexOf:an,banana}", "1"},
      {"{LastIndexOf:an,banana}", "3"},
      {"{IndexOf:x,banana}", "-1"},
      {"{If:yes,A,B}", "A"},
      {"{If:0,A}", ""},
      {"{If:no,A,B,C}", "B,C"},
      {"{If:maybe,A,B}", "B"},
      {"{Equals:a,a}", "1"},
      {"{Equals:a,A}", "0"},
      {"{VersionCompare:1.10,>,1.9}", "1"},
      {"{VersionCompare:1.2,=,1.2.0.0}", "1"},
      {"{VersionCompare:2,<,1}", "0"},
      {"{Upper}", "{Upper}"},                         // needs arguments
  });
}

TEST(StringMacroString, RandomAndGuid) {
  std::string random = X("{Random}");
  ASSERT_EQ(random.size(), 120u);
  for (char c : random) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << random;
  std::string guid = X("{Guid}");
  ASSERT_EQ(guid.size(), 32u);
  EXPECT_EQ(guid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(X("{Guid}"), guid);
}

// An end past the text, a negative length and reversed bounds must neither read
// outside the text nor wrap into a huge copy.
TEST(StringMacroString, BoundsAreClampedToTheText) {
  ExpectTable({
      {"{SubCopy:2,100,abcdef}", "cdef"},
      {"{SubCopy:0,9223372036854775807,abc}", "abc"},
      {"{SubCopy:1,-5,abc}", ""},
      {"{Limit:-1,abc}", ""},
      {"{Limit:-9223372036854775808,abc}", ""},
      {"{Limit:99999999999999999999,abc}", "abc"},
      {"{Int32ToHex:99999999999999999999}", "FFFFFFFF"},
  });
}

// ---- Arithmetic -------------------------------------------------------------------------

TEST(StringMacroMath, Table) {
  ExpectTable({
      {"{Add:2,3}", "5"},
      {"{Sub:2,3}", "-1"},
      {"{Mod:7,3}", "1"},
      {"{Div:7,2}", "3"},
      {"{Div:-7,2}", "-3"},
      {"{Math:div,7,0}", "0"},
      {"{Math:mod,7,0}", "0"},
      {"{Math:mul,2,3}", "6"},
      {"{Math:MULTIPLY,4,5}", "20"},
      {"{Math:addition,0x10,010}", "24"},
      {"{Mul:2,3}", "{Mul:2,3}"},                     // only "Math:mul" multiplies
      {"{Addition:1,1}", "2"},                        // the name is read by prefix
      {"{Add:5}", "{Add:5}"},                         // no second operand
      {"{Math:pow,2,3}", "{Math:pow,2,3}"},
      {"{Math:add}", "{Math:add}"},
      {"{Add}", "{Add}"},
      {"{Add:{Math:mul,3,4},{Sub:10,4}}", "18"},
  });
}

// The extremes of 64-bit arithmetic give defined results (the test build traps
// on any signed overflow).
TEST(StringMacroMath, ExtremesWrapAndNeverTrap) {
  ExpectTable({
      {"{Math:div,-9223372036854775808,-1}", "-9223372036854775808"},
      {"{Math:mod,-9223372036854775808,-1}", "0"},
      {"{Math:mod,7,-1}", "0"},
      {"{Math:div,7,-1}", "-7"},
      {"{Math:add,9223372036854775807,1}", "-9223372036854775808"},
      {"{Math:sub,-9223372036854775808,1}", "9223372036854775807"},
      {"{Math:mul,9223372036854775807,2}", "-2"},
      {"{Math:mul,-9223372036854775808,-1}", "-9223372036854775808"},
      {"{Math:add,99999999999999999999,0}", "9223372036854775807"},  // strtoll saturates
  });
}

// ---- System values ----------------------------------------------------------------------

TEST(StringMacroSystem, DirectoriesAndValues) {
  TempHome home;
  ScopedEnv env("KVT_MACRO_TEST", "value,with,commas");
  ScopedEnv missing("KVT_MACRO_MISSING", nullptr);
  char expected[4096];
  ASSERT_TRUE(Platform_GetDirectory(PLATFORM_DIRECTORY_USER_APP_DATA, expected, sizeof(expected)));
  ExpectTable({
      {"{UserHome}", (home.path() + "/").c_str()},
      {"{userhome}", (home.path() + "/").c_str()},
      {"{UserAppData}", expected},
      {"{UserHome:x}", "{UserHome:x}"},               // the directory table takes no arguments
      {"{Env:KVT_MACRO_TEST}", "value,with,commas"},
      {"{Env:KVT_MACRO_MISSING,fallback,too}", "fallback,too"},
      {"{Env:KVT_MACRO_MISSING}", "{Env:KVT_MACRO_MISSING}"},
      {"{Env:KVT_MACRO_TEST,fallback}", "value,with,commas"},
      {"{Env}", "{Env}"},
      {"{SystemShortName}", "linux"},
      {"{SystemName}", "Linux"},
      {"{BundleSuffix}", ""},
      {"{ModuleBitness}", "64"},
      {"{ModuleArchitecture}", "x86"},
      {"{ModuleDistribution}", "linux64"},
      {"{ToolSuffix}", ""},
      {"{LibraryPrefix}{LibraryExtension}", "libso"},
      {"{DiskImage:/}", "{DiskImage:/}"},
      {"{DiskSpace}", "{DiskSpace}"},
      {"{ModuleElevated}", geteuid() == 0 ? "1" : "0"},
  });
  EXPECT_EQ(X("{ProcessId}"), std::to_string(getpid()));
  EXPECT_EQ(X("{CPUCount}"), std::to_string(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(X("{SystemBitness}"), "64");

  // The test program itself is the module.
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  std::string file = std::strrchr(self, '/') + 1;
  EXPECT_EQ(X("{ModuleFileName}"), file);
  EXPECT_EQ(X("{ModuleFileTitle}"), file.substr(0, file.rfind('.')));
  EXPECT_EQ(X("{ModulePath}"), self);

  // A variable too long for a value is neither cut nor replaced by the default.
  ScopedEnv big("KVT_MACRO_BIG", std::string(STRING_EXPAND_BUFFER_SIZE, 'b').c_str());
  EXPECT_EQ(X("{Env:KVT_MACRO_BIG,default}"), "{Env:KVT_MACRO_BIG,default}");

  long long free_bytes = std::strtoll(X("{DiskSpace:" + home.path() + "}").c_str(), nullptr, 10);
  EXPECT_GT(free_bytes, 0);
}

// The first value of a /proc/cpuinfo field; "" when there is none.
std::string CpuInfoField(const std::string &field) {
  std::istringstream lines(ReadTextFile("/proc/cpuinfo"));
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(name.find_last_not_of(" \t") + 1);
    if (name != field) continue;
    size_t begin = line.find_first_not_of(" \t", colon + 1);
    return begin == std::string::npos ? "" : line.substr(begin);
  }
  return "";
}

std::string Trimmed(std::string text) {
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  return text;
}

// The adapters' video memory as sysfs lists it: DRM cards in number order,
// each that reports a positive mem_info_vram_total.
std::vector<long long> SysfsVideoMemory() {
  std::vector<int> cards;
  if (DIR *folder = opendir("/sys/class/drm")) {
    while (struct dirent *entry = readdir(folder)) {
      std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(0, 4, "card") == 0 &&
          name.find_first_not_of("0123456789", 4) == std::string::npos)
        cards.push_back(std::atoi(name.c_str() + 4));
    }
    closedir(folder);
  }
  std::sort(cards.begin(), cards.end());
  std::vector<long long> sizes;
  for (int card : cards) {
    std::string text = ReadTextFile("/sys/class/drm/card" + std::to_string(card) +
                                    "/device/mem_info_vram_total");
    long long bytes = std::strtoll(text.c_str(), nullptr, 10);
    if (bytes > 0) sizes.push_back(bytes);
  }
  return sizes;
}

// The values that need system information, against the system's own tools
// and files.
TEST(StringMacroSystem, SystemInformation) {
  std::string user;
  ASSERT_TRUE(Tool_Run({"id", "-un"}, &user));
  std::string vendor = CpuInfoField("vendor_id");
  if (vendor.empty()) vendor = CpuInfoField("CPU implementer");
  std::string model = CpuInfoField("model name");
  if (model.empty()) model = CpuInfoField("Hardware");
  ASSERT_FALSE(vendor.empty());
  ASSERT_FALSE(model.empty());

  std::vector<long long> memory = SysfsVideoMemory();
  std::string list;
  for (long long bytes : memory) list += (list.empty() ? "" : ",") + std::to_string(bytes);
  std::string first_memory = memory.empty() ? "{VideoCardMemory:0}" : std::to_string(memory[0]);
  char version[256];
  std::string opengl =
      Platform_GetOpenGLVersion(version, sizeof(version)) ? version : "{OpenGLVersion}";

  ExpectTable({
      {"{UserName}", Trimmed(user).c_str()},
      {"{username}", Trimmed(user).c_str()},
      {"{UserName:x}", "{UserName:x}"},               // the value table takes no arguments
      {"{CPUVendor}", vendor.c_str()},
      {"{CPUDescription}", model.c_str()},
      // No meaning on this system: not available, so the macro stays.
      {"{DirectXVersion}", "{DirectXVersion}"},
      // The display's version where there is one, else the macro stays.
      {"{OpenGLVersion}", opengl.c_str()},
      {"{VideoCardType}", list.c_str()},
      {"{VideoCardTypeList}", list.c_str()},
      {"{VideoCardMemory}", list.c_str()},
      {"{VideoCardMemoryList}", list.c_str()},
      {"{VideoCardMemory:0}", first_memory.c_str()},
      {"{VideoCardMemory:99}", "{VideoCardMemory:99}"},
      {"{VideoCardMemory:-1}", "{VideoCardMemory:-1}"},
      {"{VideoCardMemory:4294967296}", "{VideoCardMemory:4294967296}"},
      {"{VideoCardType:first}", "{VideoCardType:first}"},
      {"{VideoCardType:99}", "{VideoCardType:99}"},
  });

  // Total memory as free(1) reports it.
  std::string free_output;
  ASSERT_TRUE(Tool_Run({"free", "-b"}, &free_output));
  std::istringstream free_lines(free_output);
  long long total = 0;
  for (std::string line; std::getline(free_lines, line);) {
    std::istringstream words(line);
    std::string label;
    if (words >> label && label == "Mem:") words >> total;
  }
  ASSERT_GT(total, 0);
  EXPECT_EQ(X("{SystemMemory}"), std::to_string(total));
  EXPECT_EQ(X("{systemmemory:ignored}"), std::to_string(total));

  // The nominal speed from cpufreq, else the "cpu MHz" line; a current speed
  // read twice may differ a little.
  long long speed = std::strtoll(X("{CPUSpeed}").c_str(), nullptr, 10);
  std::string khz = ReadTextFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
  if (!khz.empty()) {
    EXPECT_EQ(speed, std::strtoll(khz.c_str(), nullptr, 10) / 1000);
  } else {
    double mhz = std::strtod(CpuInfoField("cpu MHz").c_str(), nullptr);
    ASSERT_GT(mhz, 0);
    EXPECT_NEAR(static_cast<double>(speed), mhz, mhz / 10);
  }
  EXPECT_EQ(X("{CPUSpeed:x}"), std::to_string(speed));  // letter-table names ignore arguments

  // The list itself, and one too long for its buffer.
  char out[256];
  ASSERT_TRUE(String_VideoMemoryList(out, sizeof(out)));
  EXPECT_EQ(std::string(out), list);
  char tiny[1];
  EXPECT_EQ(String_VideoMemoryList(tiny, sizeof(tiny)), list.empty());
}

// ---- Command line and time ---------------------------------------------------------------

TEST(StringMacroCommandLineTime, Table) {
  StoredLine line("prog --skin=blue \"two words\" --flag");
  ExpectTable({
      {"{CommandLine:skin}", "blue"},
      {"{COMMANDLINE:SKIN}", "blue"},
      {"{CommandLine:absent}", ""},
      {"{CommandLine}", "--skin=blue \"two words\" --flag"},
      {"{TimeStamp:0}", "19700101000000"},
      {"{TimeStamp:1700000000}", "20231114221320"},
      {"{TimeStamp:951782400}", "20000229000000"},
  });
  long long before = static_cast<long long>(WallClock_Seconds());
  long long now = std::strtoll(X("{Time}").c_str(), nullptr, 10);
  long long minute = std::strtoll(X("{Time60}").c_str(), nullptr, 10);
  long long after = static_cast<long long>(WallClock_Seconds());
  EXPECT_GE(now, before);
  EXPECT_LE(now, after + 1);
  EXPECT_EQ(minute % 60, 0);
  EXPECT_GE(minute, before - before % 60);
  EXPECT_LE(minute, after);
}

// ---- The namespaces of other modules are reached ------------------------------------------

// A fresh home and machine folder holding registry values written through the
// registry's own calls, and the executable module brought up for this test
// program (which carries no version strings and no data store).
class RegisteredNamespaces : public ::testing::Test {
protected:
  void SetUp() override {
    Registry_SetMachineDirectory(machine_.root().c_str());
    ASSERT_TRUE(Executable_Init());
  }
  void TearDown() override {
    Executable_Uninit();
    Registry_SetMachineDirectory(nullptr);
    Registry_Uninit();
  }
  TempHome home_;
  TempTree machine_;
};

TEST_F(RegisteredNamespaces, Table) {
  const char *key = "Software\\Kavrel\\Macro";
  ASSERT_TRUE(Registry_SetStringByName("default", "default", "user", key, "Name", "reg, value"));
  ASSERT_TRUE(Registry_SetDwordByName("default", "default", "user", key, "Dword", 0xFFFFFFFFu));
  ASSERT_TRUE(Registry_SetQwordByName("default", "default", "user", key, "Qword", 1234567890123ull));
  ASSERT_TRUE(Registry_SetStringByName("default", "default", "user", "Software\\A,B", "V", "comma key"));
  ASSERT_TRUE(Registry_SetStringByName("64", "default", "machine", "SOFTWARE\\Vendor", "Product",
                                       "machine product"));
  RegistryKey *opened = Registry_OpenOrCreateKey(0, REGISTRY_CLASS_USER, key);
  ASSERT_NE(opened, nullptr);
  const char multi[] = "first\0second\0";
  ASSERT_TRUE(Registry_SetValue(opened, REGISTRY_TYPE_MULTI_SZ, "Multi", multi, sizeof(multi)));
  Registry_CloseKey(&opened);
  opened = Registry_OpenKey(0, REGISTRY_CLASS_USER, "\\");
  ASSERT_NE(opened, nullptr);
  ASSERT_TRUE(Registry_SetString(opened, "Top", "at the root"));
  Registry_CloseKey(&opened);

  ExpectTable({
      {"{PathSlash}", "/"},
      {"{ToBase64:abc}", "YWJj"},
      {"{FromBase64:YWJj}", "abc"},
      {"{SHA1:abc}", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"{MD5:}", "d41d8cd98f00b204e9800998ecf8427e"},
      {"{HMAC:SHA256,key,The quick brown fox jumps over the lazy dog}",
       "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
      {"{UrlEncode:a b}", "a%20b"},
      {"{UrlDecode:a%20b}", "a b"},
      // Registry: view,class,key\value; "\" or "/" in the key; names in any case.
      {"{Registry:default,user,Software\\Kavrel\\Macro\\Name}", "reg, value"},
      {"{REGISTRY:64,USER,software/kavrel/macro/NAME}", "reg, value"},
      {"{Registry:32,machine,SOFTWARE/Vendor/Product}", "machine product"},
      {"{Registry:default,machine,SOFTWARE/Vendor\\Product}", "machine product"},
      {"{Registry:nosuchview,user,Software\\Kavrel\\Macro\\Name}", "reg, value"},
      {"{Registry:default,user,Software\\Kavrel\\Macro\\Dword}", "4294967295"},
      {"{Registry:default,user,Software\\Kavrel\\Macro\\Qword}", "1234567890123"},
      {"{Registry:default,user,Software\\Kavrel\\Macro\\Multi}", "first"},
      {"{Registry:default,user,Software\\A,B\\V}", "comma key"},   // the key path keeps its commas
      {"{Registry:default,user,Top}", "at the root"},              // no separator: the root key
      {"{Registry:default,user,{Copy:Software}\\Kavrel\\Macro\\Name}", "reg, value"},
      {"{Upper:{Registry:default,user,Software\\Kavrel\\Macro\\Name}}", "REG, VALUE"},
      // Whatever is missing or malformed reads as nothing, and is still answered.
      {"{Registry:default,user,Software\\Kavrel\\Macro\\Missing}", ""},
      {"{Registry:default,user,Software\\Nowhere\\Name}", ""},
      {"{Registry:default,machine,Software\\Kavrel\\Macro\\Name}", ""},
      {"{Registry:default,nosuchclass,Software\\Kavrel\\Macro\\Name}", ""},
      {"{Registry:default,performance,Software\\Kavrel\\Macro\\Name}", ""},
      {"<{Registry:default,user}>", "<>"},
      {"<{Registry:default}>", "<>"},
      {"<{Registry}>", "<>"},
      // This program carries no version strings or data store: empty answers.
      {"<{FileVersion}{productversion}{CompanyName}{ProductName}{Copyright}>", "<>"},
      {"<{DataStore}{FileDataStore}>", "<>"},
      {"{LegalCopyright}", "{LegalCopyright}"},
  });
  char host[256];
  ASSERT_EQ(gethostname(host, sizeof(host)), 0);
  EXPECT_EQ(X("{MachineName}"), host);
  EXPECT_EQ(X("{SHA1:{Lower:{MACAddress}-{MachineName}}}").size(), 40u);
  // A value too long for the macro's buffer is not read at all.
  std::string long_value(STRING_EXPAND_BUFFER_SIZE, 'L');
  ASSERT_TRUE(Registry_SetStringByName("default", "default", "user", key, "Long", long_value.c_str()));
  EXPECT_EQ(X("<{Registry:default,user,Software\\Kavrel\\Macro\\Long}>"), "<>");
}

// Registry values are read as they stand: macro text in them is never
// expanded, nor does a brace in them open a macro.
TEST_F(RegisteredNamespaces, RegistryValuesStayLiteral) {
  ScopedEnv secret("KVT_SECRET", "s3cret");
  const char *key = "Software\\Kavrel\\Macro";
  ASSERT_TRUE(Registry_SetStringByName("default", "default", "user", key, "Braces", "{Env:KVT_SECRET}"));
  ASSERT_TRUE(Registry_SetStringByName("default", "default", "user", key, "Open", "{Upper:"));
  ASSERT_TRUE(Registry_SetStringByName("default", "default", "user", key, "Name", "Env:KVT_SECRET"));
  ExpectTable({
      {"{Registry:default,user,Software\\Kavrel\\Macro\\Braces}", "{Env:KVT_SECRET}"},
      {"{Lower:{Registry:default,user,Software\\Kavrel\\Macro\\Braces}}", "{env:kvt_secret}"},
      {"{Registry:default,user,Software\\Kavrel\\Macro\\Open}abc}", "{Upper:abc}"},
      {"{{Registry:default,user,Software\\Kavrel\\Macro\\Name}}", "{Env:KVT_SECRET}"},
      {"{Registry:default,user,Software\\Kavrel\\Macro\\Braces}{This}",
       "{Env:KVT_SECRET}{Env:KVT_SECRET}"},
  });
  TestRoot root("{a:\"{Registry:default,user,Software\\\\Kavrel\\\\Macro\\\\Braces}\"}");
  EXPECT_TRUE(String_ExpandDictionary(root.dict, nullptr, nullptr));
  EXPECT_EQ(TestDict_Describe(root.dict), "{a:\"{Env:KVT_SECRET}\"}");
}

// Another executable's version strings and data store, named by its path: an
// ELF file made by objcopy. The store's macro text stays literal.
TEST_F(RegisteredNamespaces, ExecutableNamesOfAnotherFile) {
  if (!Tool_Available("objcopy")) GTEST_SKIP() << "objcopy missing";
  ScopedEnv secret("KVT_SECRET", "s3cret");
  std::string base = Elf_MakeObject("objcopy", machine_.root(), "info", "elf64-x86-64");
  ASSERT_FALSE(base.empty());
  std::string versioned = machine_.Path("info.versioned");
  std::string path = machine_.Path("info.elf");
  ASSERT_TRUE(Elf_AddSection("objcopy", base, versioned, ".version.json",
                             R"({"FileVersion": "9.8.7.6", "ProductVersion": "5.4",)"
                             R"( "CompanyName": "ELF, Company", "ProductName": "{Env:KVT_SECRET}",)"
                             R"( "LegalCopyright": "(c) ELF"})"));
  ASSERT_TRUE(Elf_AddSection("objcopy", versioned, path, ".datastore",
                             "KVTDATASTORE{\"url\":\"{Env:KVT_SECRET}\"}" + std::string(1, '\0')));
  std::vector<std::string> texts = {
      "{FileVersion:" + path + "}",  "{PRODUCTVERSION:" + path + "}",
      "{CompanyName:" + path + "}",  "{ProductName:" + path + "}",
      "{CopyrightText:" + path + "}", "{DataStore:" + path + "}",
      "{FileDataStore:" + path + "}", "{Upper:{FileVersion:" + path + "}-x}",
      "<{FileVersion:" + machine_.Path("missing") + "}>",
  };
  std::vector<Case> cases = {
      {texts[0].c_str(), "9.8.7.6"},
      {texts[1].c_str(), "5.4"},
      {texts[2].c_str(), "ELF, Company"},
      {texts[3].c_str(), "{Env:KVT_SECRET}"},
      {texts[4].c_str(), "(c) ELF"},
      {texts[5].c_str(), "{\"url\":\"{Env:KVT_SECRET}\"}"},
      {texts[6].c_str(), "{\"url\":\"{Env:KVT_SECRET}\"}"},
      {texts[7].c_str(), "9.8.7.6-X"},
      {texts[8].c_str(), "<>"},
  };
  ExpectTable(cases);
}

// A copy of this program that carries version strings and a data store runs
// this test again as its own process; there the names without a path answer
// for the copy.
TEST(StringExpandOwnExecutable, NamesAnswerForTheProgramItself) {
  const char *expected = getenv("KVT_MACRO_OWN_STORE");
  if (expected != nullptr) {
    ScopedEnv secret("KVT_SECRET", "s3cret");
    ASSERT_TRUE(Executable_Init());
    ExpectTable({
        {"{FileVersion}", "1.2.3.4"},
        {"{CompanyName}", "Own Company"},
        {"{copyright}", "(c) own"},
        {"<{ProductName}>", "<>"},
        {"{DataStore}", expected},
        {"{FileDataStore}", expected},
    });
    Executable_Uninit();
    return;
  }
  if (!Tool_Available("objcopy")) GTEST_SKIP() << "objcopy missing";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  TempTree tree;
  std::string step = tree.Path("self-step");
  std::string copy = tree.Path("self-copy");
  std::string store = "{\"own\":\"{Env:KVT_SECRET}\"}";
  ASSERT_TRUE(Elf_AddSection(
      "objcopy", self, step, ".version.json",
      R"({"FileVersion": "1.2.3.4", "CompanyName": "Own Company", "LegalCopyright": "(c) own"})"));
  ASSERT_TRUE(Elf_AddSection("objcopy", step, copy, ".datastore",
                             "KVTDATASTORE" + store + std::string(1, '\0')));
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  ScopedEnv pass("KVT_MACRO_OWN_STORE", store.c_str());
  EXPECT_TRUE(Tool_Run({copy, "--gtest_filter=StringExpandOwnExecutable.*"}))
      << "the copy's own checks failed";
}

// ---- Values from outside stay literal ------------------------------------------------------

// Texts that a hostile environment, command line or URL could carry; none of
// them may reach the macro language.
TEST(StringExpand, DataIsNeverExpandedAgain) {
  StoredLine line("prog --evil={Env:KVT_SECRET} --open={Upper:");
  ScopedEnv secret("KVT_SECRET", "s3cret");
  ScopedEnv macro("KVT_VALUE", "{Env:KVT_SECRET}");
  ScopedEnv open("KVT_OPEN", "{Env:KVT_SECRET");
  ScopedEnv name("KVT_NAME", "Env:KVT_SECRET");
  ScopedEnv colon("KVT_COLON", ":KVT_SECRET");
  Resolver r;
  // Configuration is trusted: its values are expanded.
  r.values = {{"Config", "{Env:KVT_OPEN}"}, {"Plain", "{Env:KVT_SECRET}"}};
  std::string hex = Hex("{Env:KVT_SECRET}");
  ExpectTable({
                  {"{Env:KVT_VALUE}", "{Env:KVT_SECRET}"},
                  {"{Upper:{Env:KVT_VALUE}}", "{ENV:KVT_SECRET}"},
                  {"{Copy:{Env:KVT_VALUE}}", "{Env:KVT_SECRET}"},
                  {"{Env:KVT_OPEN}}", "{Env:KVT_SECRET}"},
                  {"{{Env:KVT_NAME}}", "{Env:KVT_SECRET}"},
                  {"{Env{Env:KVT_COLON}}", "{Env:KVT_SECRET}"},
                  {"{CommandLine:evil}", "{Env:KVT_SECRET}"},
                  {"{CommandLine:open}abc}", "{Upper:abc}"},
                  {"{CommandLine}", "--evil={Env:KVT_SECRET} --open={Upper:"},
                  {("{FromHex:" + hex + "}").c_str(), "{Env:KVT_SECRET}"},
                  {"{UrlDecode:%7BEnv:KVT_SECRET%7D}", "{Env:KVT_SECRET}"},
                  {"{FromBase64:e0VudjpLVlRfU0VDUkVUfQ==}", "{Env:KVT_SECRET}"},
                  {"{PathFromUrl:file:///%7BEnv:KVT_SECRET%7D}", "/{Env:KVT_SECRET}"},
                  {"{Config}}", "{Env:KVT_SECRET}"},
                  {"{Echo:{Env:KVT_VALUE}}", "{Env:KVT_SECRET}"},
                  {"{Env:KVT_VALUE}{This}", "{Env:KVT_SECRET}{Env:KVT_SECRET}"},
                  {"{Plain}", "s3cret"},
                  {"{Lower:{Plain}}", "s3cret"},
              },
              &r);
  // A file name built from data stays one literal path.
  EXPECT_EQ(X("{PathJoin:/tmp,{Env:KVT_VALUE}}"), "/tmp/{Env:KVT_SECRET}");
}

// A resolver that says how its answers are taken, as the workflow's does for
// values found in arguments (expanded in their own context) and in a status
// (data).
struct AnsweringResolver {
  Resolver own;            // the answers
  Resolver *home;          // the context in which "expand" answers are expanded
  std::set<std::string> data, expand;
  static bool Resolve(void *context, const char *name, const char *arguments, char *out,
                      int32_t size) {
    AnsweringResolver *self = static_cast<AnsweringResolver *>(context);
    if (!Resolver::Resolve(&self->own, name, arguments, out, size)) return false;
    if (self->data.count(name) != 0) String_AnswerIsData();
    if (self->expand.count(name) != 0)
      return String_ExpandAnswer(out, size, self->home, Resolver::Resolve) == STRING_EXPAND_OK;
    return true;
  }
};

TEST(StringExpand, ResolverAnswersTakenAsDataOrAsExpandedElsewhere) {
  ScopedEnv secret("KVT_SECRET", "s3cret");
  ScopedEnv macro("KVT_VALUE", "{Env:KVT_SECRET}");
  ScopedEnv name("KVT_NAME", "Env:KVT_SECRET");
  Resolver home;
  home.values = {{"Where", "home"}};
  AnsweringResolver r;
  r.home = &home;
  r.own.values = {
      {"Status", "{Env:KVT_SECRET}"}, {"StatusName", "Env:KVT_SECRET"},
      {"StatusOpen", "{Env:KVT_SECRET"}, {"Arg", "at {Where}"},
      {"ArgOfData", "{Env:KVT_VALUE}"}, {"ArgOfName", "{Env:KVT_NAME}"},
      {"ArgName", "Env:KVT_SECRET"}, {"ArgUnknown", "{Caller}"},
      {"Caller", "caller"}, {"Where", "caller"},
  };
  r.data = {"Status", "StatusName", "StatusOpen"};
  r.expand = {"Arg", "ArgOfData", "ArgOfName", "ArgName", "ArgUnknown"};
  struct {
    const char *text;
    const char *expected;
  } cases[] = {
      // Data: inserted literally, never a macro nor a part of one.
      {"{Status}", "{Env:KVT_SECRET}"},
      {"{{StatusName}}", "{Env:KVT_SECRET}"},
      {"{StatusOpen}}", "{Env:KVT_SECRET}"},
      {"{Upper:{Status}}", "{ENV:KVT_SECRET}"},
      // Expanded in their own context, once: the data they hold stays data,
      // and what that context does not know is not asked of the caller.
      {"{Arg}", "at home"},
      {"{ArgOfData}", "{Env:KVT_SECRET}"},
      {"{{ArgOfName}}", "{Env:KVT_SECRET}"},
      {"{ArgUnknown}", "{Caller}"},
      // The author's own text still forms macros with the caller's.
      {"{{ArgName}}", "s3cret"},
  };
  for (const auto &c : cases) {
    std::string buffer(c.text);
    buffer.resize(STRING_EXPAND_BUFFER_SIZE);
    EXPECT_TRUE(String_Expand(buffer.data(), STRING_EXPAND_BUFFER_SIZE, &r, AnsweringResolver::Resolve))
        << c.text;
    EXPECT_STREQ(buffer.c_str(), c.expected) << c.text;
  }
  // Outside a resolver an answer is a plain expansion and data says nothing.
  String_AnswerIsData();
  char plain[64] = "{Where}-{Env:KVT_VALUE}";
  EXPECT_EQ(String_ExpandAnswer(plain, sizeof(plain), &home, Resolver::Resolve), STRING_EXPAND_OK);
  EXPECT_STREQ(plain, "home-{Env:KVT_SECRET}");
}

// ---- Dictionary trees -------------------------------------------------------------------------

TEST(StringExpandDictionary, EveryStringBelowTheRoot) {
  Resolver r;
  r.values = {{"Name", "kvt"}, {"Long", std::string(500, 'L')}};
  TestRoot root(
      "{a:\"{Upper:x}\", n:5, b:true, list:[\"{Name}\", 7, {deep:\"{Lower:Q}{Name}\"}],"
      " keep:\"{NoSuch}\", long:\"<{Long}>\", plain:\"text\"}");
  EXPECT_TRUE(String_ExpandDictionary(root.dict, &r, Resolver::Resolve));
  EXPECT_EQ(TestDict_Describe(root.dict),
            "{a:\"X\",n:5,b:true,list:[\"kvt\",7,{deep:\"qkvt\"}],keep:\"{NoSuch}\",long:\"<" +
                std::string(500, 'L') + ">\",plain:\"text\"}");
}

TEST(StringExpandDictionary, ExcludedPathsKeepTheirMacros) {
  TestRoot root("{a:\"{Upper:x}\", raw:{b:\"{Upper:y}\", c:\"{Upper:z}\"}, list:[\"{Upper:w}\"]}");
  // The filter matches full paths, ignoring case.
  EXPECT_TRUE(String_ExpandDictionaryExcept(root.dict, "nothing;RAW.B;list[9]", nullptr, nullptr));
  std::string described = TestDict_Describe(root.dict);
  EXPECT_NE(described.find("b:\"{Upper:y}\""), std::string::npos) << described;
  EXPECT_NE(described.find("c:\"Z\""), std::string::npos) << described;
  EXPECT_NE(described.find("a:\"X\""), std::string::npos) << described;
  EXPECT_NE(described.find("[\"W\"]"), std::string::npos) << described;

  TestRoot all("{a:\"{Upper:x}\", raw:{b:\"{Upper:y}\"}}");
  EXPECT_TRUE(String_ExpandDictionaryExcept(all.dict, "*", nullptr, nullptr));
  EXPECT_EQ(TestDict_Describe(all.dict), "{a:\"{Upper:x}\",raw:{b:\"{Upper:y}\"}}");
}

TEST(StringExpandDictionary, FailedItemsStayUnchanged) {
  TempHome home;
  LogCapture log(home.Join("log.txt"));
  std::string deep = std::string(17, '{') + "x" + std::string(17, '}');
  TestRoot root("{}");
  DictionaryItem *item = nullptr;
  ASSERT_TRUE(Dictionary_AppendItem(root.dict, "deep", &item));
  ASSERT_TRUE(Dictionary_ItemSetKind(root.dict, item, DICTIONARY_KIND_STRING));
  ASSERT_TRUE(Dictionary_ItemSetString(root.dict, item, deep.c_str()));
  ASSERT_TRUE(Dictionary_AppendItem(root.dict, "ok", &item));
  ASSERT_TRUE(Dictionary_ItemSetKind(root.dict, item, DICTIONARY_KIND_STRING));
  ASSERT_TRUE(Dictionary_ItemSetString(root.dict, item, "{Upper:ok}"));
  EXPECT_TRUE(String_ExpandDictionary(root.dict, nullptr, nullptr));
  EXPECT_EQ(TestDict_Describe(root.dict), "{deep:\"" + deep + "\",ok:\"OK\"}");
  EXPECT_EQ(log.Count("too many nested braces"), 1);
}

} // namespace
