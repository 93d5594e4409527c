// The macro namespaces of the string module: system and directory values,
// string functions, integer arithmetic, and the command line and time.
//
// Numbers in arguments are read as strtol reads them with base 0. Arithmetic
// is done on unsigned 64-bit words and converted back, so that every result
// is defined: sums, differences and products wrap, INT64_MIN / -1 gives
// INT64_MIN and INT64_MIN % -1 gives 0.

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/date.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "core/strhash.h"

static const char kModule[] = "core/str";

// The system's error for a missing environment variable.
static const uint32_t kEnvironmentVariableNotFound = 203;

namespace {

// ---- Arguments ---------------------------------------------------------------

// Splits a copy of arguments at its first count-1 commas, so that the last
// part keeps any further commas. Returns the number of parts found.
struct Arguments {
  char buffer[STRING_EXPAND_BUFFER_SIZE];
  const char *part[4];
  int32_t count;

  Arguments(const char *arguments, int32_t wanted) : count(0) {
    buffer[0] = '\0';
    if (arguments == nullptr) return;
    if (String_Copy(buffer, arguments, sizeof(buffer)) >= static_cast<int32_t>(sizeof(buffer)))
      return;
    char *p = buffer;
    part[count++] = p;
    while (count < wanted) {
      char *comma = std::strchr(p, ',');
      if (comma == nullptr) break;
      *comma = '\0';
      p = comma + 1;
      part[count++] = p;
    }
  }
};

int64_t ReadInt64(const char *text) { return std::strtoll(text, nullptr, 0); }
uint64_t ReadUInt64(const char *text) { return std::strtoull(text, nullptr, 0); }

bool Put(char *out, int32_t size, const char *text) {
  return String_Copy(out, text, size) < size;
}

bool PutN(char *out, int32_t size, const char *text, size_t length) {
  if (length >= static_cast<size_t>(size)) return false;
  std::memcpy(out, text, length);
  out[length] = '\0';
  return true;
}

// ---- Comparison operators ------------------------------------------------------

enum CompareOp { OP_NONE, OP_GT, OP_LT, OP_GE, OP_LE, OP_EQ };

CompareOp ReadOp(const char *op) {
  if (std::strcmp(op, ">") == 0) return OP_GT;
  if (std::strcmp(op, "<") == 0) return OP_LT;
  if (std::strcmp(op, ">=") == 0) return OP_GE;
  if (std::strcmp(op, "<=") == 0) return OP_LE;
  if (std::strcmp(op, "=") == 0 || std::strcmp(op, "==") == 0) return OP_EQ;
  return OP_NONE;
}

template <typename T> bool Compare(T a, CompareOp op, T b) {
  switch (op) {
  case OP_GT:
    return a > b;
  case OP_LT:
    return a < b;
  case OP_GE:
    return a >= b;
  case OP_LE:
    return a <= b;
  case OP_EQ:
    return a == b;
  case OP_NONE:
    break;
  }
  return false;
}

// ---- System values -------------------------------------------------------------

typedef bool (*ValueFunction)(char *out, int32_t size);
using NoCaseMap = std::unordered_map<std::string_view, int32_t, StringHashNoCase,
                                     StringEqualNoCase>;
using ValueMap = std::unordered_map<std::string_view, ValueFunction, StringHashNoCase,
                                    StringEqualNoCase>;

const NoCaseMap &DirectoryTable() {
  static const NoCaseMap table = {
      {"UserStartMenu", 1},       {"CommonStartMenu", 2},     {"ProgramFiles", 3},
      {"ProgramFiles32", 4},      {"ProgramFiles64", 5},      {"UserHome", 6},
      {"UserDocuments", 7},       {"UserDesktop", 8},         {"CommonDesktop", 9},
      {"UserAppData", 10},        {"UserAppDataRoaming", 11}, {"CommonAppData", 12},
      {"Temp", 13},               {"AdminTemp", 14},          {"SystemDirectory", 15},
      {"SystemDrive", 16},        {"ModulePath", 17},         {"ModuleDirectory", 18},
      {"ModuleAppPath", 19},      {"ModuleAppDirectory", 20}, {"ModuleDllPath", 21},
      {"ModuleDllDirectory", 22}, {"PipePath", 23},           {"WorkingDirectory", 24},
      {"UserDownloads", 25},      {"UserAppDataLow", 26},
  };
  return table;
}

const ValueMap &ValueTable() {
  static const ValueMap table = {
      {"SystemShortName", Platform_GetOSShortName},
      {"SystemName", Platform_GetOSName},
      {"SystemVersion", Platform_GetOSVersion},
      {"UserName", Platform_GetUserName},
      {"UserISO639LangName", Platform_GetLocaleLanguage},
      {"UserISO3166CountryName", Platform_GetLocaleCountry},
      {"DirectXVersion", Platform_GetDirectXVersion},
      {"OpenGLVersion", Platform_GetOpenGLVersion},
      {"CPUVendor", Platform_GetCPUVendor},
      {"CPUDescription", Platform_GetCPUDescription},
      // Without an index all four names give the memory of every adapter.
      {"VideoCardType", String_VideoMemoryList},
      {"VideoCardTypeList", String_VideoMemoryList},
      {"VideoCardMemory", String_VideoMemoryList},
      {"VideoCardMemoryList", String_VideoMemoryList},
  };
  return table;
}

// The architecture family of this build, as tool and package names use it.
const char *ModuleArchitecture() {
#if defined(__x86_64__) || defined(__i386__)
  return "x86";
#elif defined(__aarch64__)
  return "arm64";
#else
  return Platform_GetArchitectureName();
#endif
}

bool ModuleFileName(char *out, int32_t size) {
  char path[4096];
  if (!Platform_GetDirectory(PLATFORM_DIRECTORY_MODULE_PATH, path, sizeof(path))) return false;
  const char *file = path;
  const char *slash = nullptr;
  if (String_FindLastChar(file, '\\', &slash)) file = slash + 1;
  if (String_FindLastChar(file, '/', &slash)) file = slash + 1;
  return Put(out, size, file);
}

bool ModuleFileTitle(char *out, int32_t size) {
  if (!ModuleFileName(out, size)) return false;
  char *dot = nullptr;
  // A dot that ends the name is kept: it separates no extension.
  if (String_FindLastChar(out, '.', &dot) && dot[1] != '\0') *dot = '\0';
  return true;
}

// The names of the letter table that need no arguments.
bool SystemPlainValue(const char *name, char *out, int32_t size) {
  int32_t number = 0;
  switch (name[0] & ~0x20) {
  case 'B':
    if (String_EqualsIgnoreCase(name, "BundleSuffix")) return Put(out, size, "");
    break;
  case 'C':
    if (String_EqualsIgnoreCase(name, "CPUCount"))
      return Platform_GetProcessorCount(&number) && String_Format(out, size, "%d", number) > 0;
    if (String_EqualsIgnoreCase(name, "CPUSpeed"))
      return Platform_GetCPUSpeed(&number) && String_Format(out, size, "%d", number) > 0;
    break;
  case 'L':
    if (String_EqualsIgnoreCase(name, "LibraryPrefix")) return Put(out, size, "lib");
    if (String_EqualsIgnoreCase(name, "LibraryExtension")) return Put(out, size, "so");
    break;
  case 'M':
    if (String_EqualsIgnoreCase(name, "ModuleLogDirectory"))
      return Platform_GetDefaultDataDirectory(nullptr, out, size);
    if (String_EqualsIgnoreCase(name, "ModuleFileName")) return ModuleFileName(out, size);
    if (String_EqualsIgnoreCase(name, "ModuleFileTitle")) return ModuleFileTitle(out, size);
    if (String_EqualsIgnoreCase(name, "ModuleBitness"))
      return String_Format(out, size, "%d", static_cast<int>(sizeof(void *) * 8)) > 0;
    if (String_StartsWithIgnoreCase(name, "ModuleArch")) return Put(out, size, ModuleArchitecture());
    if (String_StartsWithIgnoreCase(name, "ModuleDist")) return Platform_GetBundleSuffix(out, size);
    if (String_EqualsIgnoreCase(name, "ModuleElevated"))
      return Put(out, size, Platform_IsElevated() ? "1" : "0");
    break;
  case 'P':
    if (String_EqualsIgnoreCase(name, "ProcessId"))
      return String_Format(out, size, "%d", static_cast<int>(Platform_GetProcessId())) > 0;
    break;
  case 'S':
    if (String_EqualsIgnoreCase(name, "SystemBitness"))
      return Platform_GetSystemBitness(&number) && String_Format(out, size, "%d", number) > 0;
    if (String_EqualsIgnoreCase(name, "SystemMemory")) {
      int64_t bytes = 0;
      return Platform_GetMemorySize(&bytes) &&
             String_Format(out, size, "%lli", static_cast<long long>(bytes)) > 0;
    }
    break;
  case 'T':
    if (String_EqualsIgnoreCase(name, "ToolSuffix")) return Put(out, size, "");
    break;
  default:
    break;
  }
  return false;
}

// An adapter index; false for text that is no number or out of range, so
// that such a macro stays as written.
bool ReadAdapterIndex(const char *text, int32_t *index) {
  char *end = nullptr;
  long long value = std::strtoll(text, &end, 0);
  if (end == text || *end != '\0' || value < 0 || value > INT32_MAX) return false;
  *index = static_cast<int32_t>(value);
  return true;
}

// The names of the letter table that read their argument.
bool SystemArgumentValue(const char *name, const char *arguments, char *out, int32_t size) {
  int32_t index = 0;
  if (String_EqualsIgnoreCase(name, "VideoCardType"))
    return ReadAdapterIndex(arguments, &index) && Platform_GetVideoCardType(index, out, size);
  if (String_EqualsIgnoreCase(name, "VideoCardMemory")) {
    int64_t bytes = 0;
    return ReadAdapterIndex(arguments, &index) && Platform_GetVideoCardMemory(index, &bytes) &&
           String_Format(out, size, "%lli", static_cast<long long>(bytes)) > 0;
  }
  if (String_EqualsIgnoreCase(name, "DiskSpace")) {
    uint64_t free_bytes = 0;
    if (!Platform_GetDiskFreeBytes(arguments, &free_bytes)) return false;
    return String_Format(out, size, "%lli", static_cast<long long>(free_bytes)) > 0;
  }
  if (String_EqualsIgnoreCase(name, "DiskImage")) return Platform_GetDiskImage(arguments, out, size);
  if (String_EqualsIgnoreCase(name, "Env")) {
    Arguments parts(arguments, 2);
    if (parts.count == 0) return false;
    if (Platform_GetEnvironmentVariable(parts.part[0], out, size)) return true;
    // A variable that is present but too long for out is not replaced by
    // the default: that would hide the real value.
    if (Platform_GetLastError() != kEnvironmentVariableNotFound || parts.count < 2) {
      out[0] = '\0';
      return false;
    }
    return Put(out, size, parts.part[1]);
  }
  return false;
}

// ---- String functions ------------------------------------------------------------

bool SubCopy(const Arguments &a, char *out, int32_t size) {
  if (a.count < 3) return Put(out, size, "");
  const char *text = a.part[2];
  long long length = static_cast<long long>(std::strlen(text));
  long long start = ReadInt64(a.part[0]);
  long long end = ReadInt64(a.part[1]);
  // An end past the text means the end of the text.
  if (end == -1 || end > length) end = length;
  if (start < 0 || start >= length || end < start) return Put(out, size, "");
  return PutN(out, size, text + start, static_cast<size_t>(end - start));
}

bool ToHexOfNumber(const char *name, const char *number, char *out, int32_t size) {
  uint8_t bytes[8];
  int32_t count = 8;
  if (String_EqualsIgnoreCase(name, "Int32ToHex")) {
    uint32_t v = static_cast<uint32_t>(ReadInt64(number));
    for (int i = 0; i < 4; i++) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    count = 4;
  } else if (String_EqualsIgnoreCase(name, "UInt32ToHex")) {
    uint32_t v = static_cast<uint32_t>(ReadUInt64(number));
    for (int i = 0; i < 4; i++) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    count = 4;
  } else {
    uint64_t v = String_EqualsIgnoreCase(name, "Int64ToHex")
                     ? static_cast<uint64_t>(ReadInt64(number))
                     : ReadUInt64(number);
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  return String_BytesToHex(bytes, count, false, out, size);
}

bool Trim(const char *arguments, char *out, int32_t size) {
  Arguments a(arguments, 2);
  if (a.count == 0) return Put(out, size, "");
  const char *chars = a.count == 2 ? a.part[0] : "\t\r\n ";
  const char *text = a.count == 2 ? a.part[1] : a.part[0];
  size_t begin = std::strspn(text, chars);
  size_t end = std::strlen(text);
  while (end > begin && std::strchr(chars, text[end - 1]) != nullptr) end--;
  return PutN(out, size, text + begin, end - begin);
}

bool IndexOf(const Arguments &a, bool last, char *out, int32_t size) {
  if (a.count < 2) return Put(out, size, "");
  const char *found = nullptr;
  bool hit = last ? String_FindLast(a.part[1], a.part[0], &found)
                  : String_Find(a.part[1], a.part[0], &found);
  long long position = hit ? static_cast<long long>(found - a.part[1]) : -1;
  return String_Format(out, size, "%lli", position) > 0;
}

bool ChangeFirst(const char *text, bool upper, char *out, int32_t size) {
  if (!Put(out, size, text)) return false;
  if (out[0] >= 'a' && out[0] <= 'z' && upper) out[0] = static_cast<char>(out[0] - 32);
  else if (out[0] >= 'A' && out[0] <= 'Z' && !upper) out[0] = static_cast<char>(out[0] + 32);
  return true;
}

// ---- Arithmetic ------------------------------------------------------------------

enum MathOp { MATH_NONE, MATH_ADD, MATH_SUB, MATH_MOD, MATH_MUL, MATH_DIV };

MathOp ReadMathOp(const char *text, bool with_mul) {
  if (String_StartsWithIgnoreCase(text, "add")) return MATH_ADD;
  if (String_StartsWithIgnoreCase(text, "sub")) return MATH_SUB;
  if (String_StartsWithIgnoreCase(text, "mod")) return MATH_MOD;
  if (String_StartsWithIgnoreCase(text, "div")) return MATH_DIV;
  if (with_mul && String_StartsWithIgnoreCase(text, "mul")) return MATH_MUL;
  return MATH_NONE;
}

int64_t Calculate(MathOp op, int64_t a, int64_t b) {
  uint64_t ua = static_cast<uint64_t>(a);
  uint64_t ub = static_cast<uint64_t>(b);
  switch (op) {
  case MATH_ADD:
    return static_cast<int64_t>(ua + ub);
  case MATH_SUB:
    return static_cast<int64_t>(ua - ub);
  case MATH_MUL:
    return static_cast<int64_t>(ua * ub);
  case MATH_DIV:
    if (b == 0) return 0;
    if (b == -1) return static_cast<int64_t>(0 - ua); // INT64_MIN stays INT64_MIN
    return a / b;
  case MATH_MOD:
    if (b == 0 || b == -1) return 0;
    return a % b;
  case MATH_NONE:
    break;
  }
  return 0;
}

} // namespace

// ---- The namespaces ----------------------------------------------------------------

bool String_VideoMemoryList(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  if (size < 1) return false;
  out[0] = '\0';
  size_t length = 0;
  int64_t bytes = 0;
  for (int32_t index = 0; Platform_GetVideoCardMemory(index, &bytes); index++) {
    char piece[32];
    int32_t written = String_Format(piece, sizeof(piece), index == 0 ? "%lli" : ",%lli",
                                    static_cast<long long>(bytes));
    // A list that does not fit is no list.
    if (length + static_cast<size_t>(written) >= static_cast<size_t>(size)) {
      out[0] = '\0';
      return false;
    }
    std::memcpy(out + length, piece, static_cast<size_t>(written) + 1);
    length += static_cast<size_t>(written);
  }
  return true;
}

bool String_MacroSystem(const char *name, const char *arguments, char *out, int32_t size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  if (size < 1) return false;
  bool handled = false;
  if (arguments == nullptr) {
    auto directory = DirectoryTable().find(std::string_view(name));
    if (directory != DirectoryTable().end()) {
      handled = Platform_GetDirectory(directory->second, out, size);
    } else {
      auto value = ValueTable().find(std::string_view(name));
      if (value != ValueTable().end()) handled = value->second(out, size);
      else handled = SystemPlainValue(name, out, size);
    }
  } else {
    handled = SystemArgumentValue(name, arguments, out, size) ||
              SystemPlainValue(name, out, size);
  }
  if (!handled) out[0] = '\0';
  return handled;
}

bool String_MacroString(const char *name, const char *arguments, char *out, int32_t size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  if (size < 1) return false;
  out[0] = '\0';
  if (String_EqualsIgnoreCase(name, "Random")) {
    if (size < 121) return false;
    return String_Random(out, 121);
  }
  if (String_EqualsIgnoreCase(name, "Guid")) return String_GenerateId(out, size, false);
  if (arguments == nullptr) return false;

  bool ok = true;
  if (String_EqualsIgnoreCase(name, "Copy")) {
    ok = Put(out, size, arguments);
  } else if (String_EqualsIgnoreCase(name, "SubCopy") || String_EqualsIgnoreCase(name, "Substring")) {
    ok = SubCopy(Arguments(arguments, 3), out, size);
  } else if (String_EqualsIgnoreCase(name, "Replace")) {
    Arguments a(arguments, 3);
    if (a.count < 3) return Put(out, size, "");
    ok = Put(out, size, a.part[2]) &&
         (a.part[0][0] == '\0' || String_Replace(a.part[0], a.part[1], out, size));
  } else if (String_EqualsIgnoreCase(name, "FromHex")) {
    int32_t count = 0;
    ok = String_HexToBytes(arguments, reinterpret_cast<uint8_t *>(out), size - 1, &count);
    out[ok ? count : 0] = '\0';
  } else if (String_EqualsIgnoreCase(name, "ToHex")) {
    ok = String_BytesToHex(arguments, static_cast<int32_t>(std::strlen(arguments)), false, out,
                           size);
  } else if (String_EqualsIgnoreCase(name, "Int32ToHex") ||
             String_EqualsIgnoreCase(name, "Int64ToHex") ||
             String_EqualsIgnoreCase(name, "UInt32ToHex") ||
             String_EqualsIgnoreCase(name, "UInt64ToHex")) {
    ok = ToHexOfNumber(name, arguments, out, size);
  } else if (String_EqualsIgnoreCase(name, "Int64Compare") ||
             String_EqualsIgnoreCase(name, "UInt64Compare")) {
    Arguments a(arguments, 3);
    if (a.count < 3) return Put(out, size, "");
    CompareOp op = ReadOp(a.part[1]);
    bool result = name[0] == 'U' || name[0] == 'u'
                      ? Compare(ReadUInt64(a.part[0]), op, ReadUInt64(a.part[2]))
                      : Compare(ReadInt64(a.part[0]), op, ReadInt64(a.part[2]));
    ok = Put(out, size, result ? "1" : "0");
  } else if (String_EqualsIgnoreCase(name, "Limit")) {
    Arguments a(arguments, 2);
    if (a.count < 2) return Put(out, size, "");
    long long limit = ReadInt64(a.part[0]);
    size_t length = std::strlen(a.part[1]);
    // A negative length keeps nothing.
    if (limit < 0) limit = 0;
    ok = PutN(out, size, a.part[1],
              static_cast<size_t>(limit) < length ? static_cast<size_t>(limit) : length);
  } else if (String_EqualsIgnoreCase(name, "Trim")) {
    ok = Trim(arguments, out, size);
  } else if (String_EqualsIgnoreCase(name, "Upper")) {
    ok = Put(out, size, arguments);
    if (ok) String_ToUpper(out);
  } else if (String_EqualsIgnoreCase(name, "Lower")) {
    ok = Put(out, size, arguments);
    if (ok) String_ToLower(out);
  } else if (String_EqualsIgnoreCase(name, "Capitalize")) {
    ok = ChangeFirst(arguments, true, out, size);
  } else if (String_EqualsIgnoreCase(name, "Uncapitalize")) {
    ok = ChangeFirst(arguments, false, out, size);
  } else if (String_EqualsIgnoreCase(name, "IndexOf")) {
    ok = IndexOf(Arguments(arguments, 2), false, out, size);
  } else if (String_EqualsIgnoreCase(name, "LastIndexOf")) {
    ok = IndexOf(Arguments(arguments, 2), true, out, size);
  } else if (String_EqualsIgnoreCase(name, "If")) {
    Arguments a(arguments, 3);
    if (a.count < 2) return Put(out, size, "");
    bool condition = false;
    String_ToBoolean(a.part[0], &condition, false);
    ok = Put(out, size, condition ? a.part[1] : a.count == 3 ? a.part[2] : "");
  } else if (String_EqualsIgnoreCase(name, "Equals")) {
    Arguments a(arguments, 2);
    if (a.count < 2) return Put(out, size, "");
    ok = Put(out, size, std::strcmp(a.part[0], a.part[1]) == 0 ? "1" : "0");
  } else if (String_EqualsIgnoreCase(name, "VersionCompare")) {
    Arguments a(arguments, 3);
    if (a.count < 3) return Put(out, size, "");
    int32_t order = 0;
    if (!String_CompareVersions(a.part[0], a.part[2], &order)) return Put(out, size, "");
    ok = Put(out, size, Compare(order, ReadOp(a.part[1]), 0) ? "1" : "0");
  } else {
    return false;
  }
  // A value that does not fit is not used: the macro stays as written.
  if (!ok) out[0] = '\0';
  return ok;
}

bool String_MacroMath(const char *name, const char *arguments, char *out, int32_t size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  if (arguments == nullptr || size < 1) return false;
  MathOp op = MATH_NONE;
  const char *operands = arguments;
  char buffer[STRING_EXPAND_BUFFER_SIZE];
  if (String_EqualsIgnoreCase(name, "Math")) {
    const char *comma = nullptr;
    if (!String_FindChar(arguments, ',', &comma)) return false;
    String_CopyN(buffer, sizeof(buffer), arguments, static_cast<int32_t>(comma - arguments));
    op = ReadMathOp(buffer, true);
    operands = comma + 1;
  } else {
    // Only the "Math" form multiplies.
    op = ReadMathOp(name, false);
  }
  if (op == MATH_NONE) return false;
  const char *comma = nullptr;
  if (!String_FindChar(operands, ',', &comma)) return false;
  String_CopyN(buffer, sizeof(buffer), operands, static_cast<int32_t>(comma - operands));
  int64_t value = Calculate(op, ReadInt64(buffer), ReadInt64(comma + 1));
  return String_Format(out, size, "%lli", static_cast<long long>(value)) > 0;
}

bool String_MacroCommandLineTime(const char *name, const char *arguments, char *out,
                                 int32_t size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  if (size < 1) return false;
  out[0] = '\0';
  if (String_EqualsIgnoreCase(name, "CommandLine")) {
    if (arguments != nullptr) {
      if (!CommandLine_GetOption(nullptr, arguments, out, size)) out[0] = '\0';
      return true;
    }
    // Everything after the program name, as typed.
    const char *line = CommandLine_Get();
    const char *first = nullptr;
    if (line == nullptr || !CommandLine_GetArgumentPosition(line, 1, &first)) return true;
    return Put(out, size, first);
  }
  if (String_EqualsIgnoreCase(name, "Time"))
    return String_Format(out, size, "%.0f", Time_GetUnixSeconds()) > 0;
  if (String_EqualsIgnoreCase(name, "Time60")) {
    long long seconds = static_cast<long long>(Time_GetUnixSeconds());
    return String_Format(out, size, "%lli", seconds - seconds % 60) > 0;
  }
  if (String_EqualsIgnoreCase(name, "TimeStamp") && arguments != nullptr) {
    CoreDate date = Core_SecondsToDate(static_cast<double>(ReadInt64(arguments)), nullptr);
    return String_Format(out, size, "%04d%02d%02d%02d%02d%02d", date.Year + 1900, date.Month + 1, date.Day,
                         date.Hour, date.Minute, date.Second) > 0;
  }
  return false;
}
