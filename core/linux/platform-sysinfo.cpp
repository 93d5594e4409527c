// What the system is: distribution, processor, memory, theme, user, machine id
// and display adapters, from /etc/os-release, /proc/cpuinfo, sysconf,
// /etc/machine-id and /sys. DirectX has no meaning here: it answers "not
// available" and logs that once. The OpenGL probe is platform-opengl.cpp.
#include "core/linux/platform.h"
#include "core/linux/platform-internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/str.h"

// Answers questions about the machine by parsing small text files and links under /etc, /proc and
// /sys, with a few library calls beside them. Text results are typically built in a std::string
// and handed to Platform_CopyWhole, while failures go through Empty, which clears the caller's
// buffer and sets the last error. For display adapters, CardNumbers yields a sorted list,
// Platform_EnumDisplayDevice turns a position in it into a device record, and the card type and
// memory queries walk that enumeration with counts of their own. Nothing read is cached, so the
// queries need no order of calls; the one state kept between calls is the flag that limits a log
// message to once.
static const char kModule[] = "core/linux/platform-sysinfo";

// ---- Helpers ---------------------------------------------------------------------

static bool Empty(char *out, int32_t size, uint32_t error) {
  KVT_CHECK_POINTER(out);
  // With a size of zero or less there is no room even for the terminator, so the buffer is left
  // untouched.
  if (size > 0) out[0] = '\0';
  // Callers may pass Platform_GetLastError() as the error: it is evaluated before this function
  // runs, so the earlier failure is reported again unchanged.
  Platform_SetLastError(error);
  return false;
}


static std::string Trim(std::string text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  // Blank text must be caught here, because substr would throw when given npos as its start.
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// The value of "key : value" on the first processor's lines of /proc/cpuinfo.
static bool CpuInfoValue(const char *key, std::string *value) {
  std::string text;
  if (!Platform_ReadSmallFile("/proc/cpuinfo", &text, 1 << 20)) return false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then lies past the end and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) break; // the first processor's block ends at a blank line
    // The first colon separates key and value, so a value may contain colons itself.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The whole trimmed key must match: "model name\t: X" answers to "model name", while the
    // separate "model" line does not.
    if (Trim(line.substr(0, colon)) != key) continue;
    *value = Trim(line.substr(colon + 1));
    return !value->empty();
  }
  Platform_SetLastError(PLATFORM_ERROR_FILE_NOT_FOUND);
  return false;
}

// The exchange lets exactly one thread see false, so concurrent first calls still log once. The
// flag belongs to the caller, which gives each message its own limit.
static void LogOnce(std::atomic<bool> *logged, const char *text) {
  if (!logged->exchange(true)) KVT_LOG(LOG_DEBUG, 0, "%s", text);
}

// ---- Folders and identity ------------------------------------------------------------

bool Platform_GetWindowsDirectory(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  return Platform_CopyWhole(out, size, "/usr/");
}

// One value of os-release: unquoted, or in single or double quotes with
// backslash escapes, as the file's shell-like syntax allows.
static std::string OsReleaseValue(const std::string &raw) {
  std::string value = Trim(raw);
  // The length check keeps a lone quote character from serving as both the opening and the closing
  // quote.
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
    char quote = value[0];
    std::string text;
    for (size_t i = 1; i + 1 < value.size(); i++) {
      // Only double quotes give the backslash a meaning; in single quotes it stays as text. The
      // value "a\"b" with its quotes is 6 characters: at i = 2 the backslash is skipped and the
      // quote after it is taken, giving a"b. The bound keeps the skip from reaching the closing
      // quote, so a backslash right before that quote is kept.
      if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) i++;
      text += value[i];
    }
    return text;
  }
  return value;
}

bool Platform_GetOSDistribution(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  std::string text;
  if (!Platform_ReadSmallFile("/etc/os-release", &text) &&
      !Platform_ReadSmallFile("/usr/lib/os-release", &text))
    return Platform_CopyWhole(out, size, "Linux");
  std::string pretty, name;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Keys must start the line, so NAME= does not match inside PRETTY_NAME= or other longer keys.
    // When a key is repeated, the last line wins.
    if (line.compare(0, 12, "PRETTY_NAME=") == 0) pretty = OsReleaseValue(line.substr(12));
    else if (line.compare(0, 5, "NAME=") == 0) name = OsReleaseValue(line.substr(5));
  }
  // An empty PRETTY_NAME counts as missing and falls through to NAME, then to "Linux".
  if (!pretty.empty()) return Platform_CopyWhole(out, size, pretty);
  return Platform_CopyWhole(out, size, name.empty() ? "Linux" : name);
}

bool Platform_GetCPUDescription(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  std::string value;
  // Arm kernels name the processor elsewhere than x86 ones.
  if (!CpuInfoValue("model name", &value) && !CpuInfoValue("Hardware", &value))
    return Empty(out, size, Platform_GetLastError());
  return Platform_CopyWhole(out, size, value);
}

bool Platform_GetCPUVendor(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  std::string value;
  // The fallback line holds a numeric code on Arm kernels, so the caller may get text such as
  // "0x41" rather than a vendor's name.
  if (!CpuInfoValue("vendor_id", &value) && !CpuInfoValue("CPU implementer", &value))
    return Empty(out, size, Platform_GetLastError());
  return Platform_CopyWhole(out, size, value);
}

bool Platform_GetCPUSpeed(int32_t *megahertz) {
  KVT_CHECK_POINTER(megahertz);
  *megahertz = 0;
  std::string text;
  if (Platform_ReadSmallFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", &text)) {
    // The file is in kHz: 3600000 becomes 3600 MHz. Text without a number parses as 0, which fails
    // the range check below and leads on to /proc/cpuinfo.
    long long khz = strtoll(text.c_str(), nullptr, 10);
    if (khz > 0 && khz / 1000 <= INT32_MAX) {
      *megahertz = static_cast<int32_t>(khz / 1000);
      return true;
    }
  }
  // Virtual machines often have no cpufreq: the current speed is the best there is.
  if (!CpuInfoValue("cpu MHz", &text)) return false;
  double mhz = strtod(text.c_str(), nullptr);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The bound also keeps the rounding cast within int32_t: 2399.996 becomes 2400.
  if (!(mhz > 0 && mhz < INT32_MAX)) {
    Platform_SetLastError(PLATFORM_ERROR_INVALID_PARAMETER);
    return false;
  }
  *megahertz = static_cast<int32_t>(mhz + 0.5);
  return true;
}

bool Platform_GetMemorySize(int64_t *bytes) {
  KVT_CHECK_POINTER(bytes);
  // Memory is pages times page size: 4194304 pages of 4096 bytes are 17179869184 bytes. The
  // product is formed in 64 bits because long may have only 32.
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) {
    *bytes = 0;
    // sysconf can return -1 without setting errno, so EINVAL stands in when errno is zero.
    Platform_SetLastErrorFromErrno(errno != 0 ? errno : EINVAL);
    return false;
  }
  *bytes = static_cast<int64_t>(pages) * page_size;
  return true;
}

// The user's GTK 3 settings ask for the dark variant with a true value of
// gtk-application-prefer-dark-theme.
static bool GtkPrefersDark() {
  char config[1024];
  if (!Platform_GetSpecialFolder(PLATFORM_DIRECTORY_USER_APP_DATA_ROAMING, config, sizeof(config)))
    return false;
  std::string text;
  // The folder is used as a plain prefix, so it has to end with a slash.
  if (!Platform_ReadSmallFile((std::string(config) + "gtk-3.0/settings.ini").c_str(), &text)) return false;
  bool dark = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    size_t equals = line.find('=');
    // Section headers and blank lines drop out here; sections are not tracked, so the key counts
    // wherever it stands.
    if (equals == std::string::npos) continue;
    if (Trim(line.substr(0, equals)) != "gtk-application-prefer-dark-theme") continue;
    std::string value = Trim(line.substr(equals + 1));
    // Assigned rather than returned, so a later line for the same key overrides an earlier one.
    // Any other spelling, such as "yes", means not dark.
    dark = value == "1" || value == "true" || value == "TRUE" || value == "True";
  }
  return dark;
}

bool Platform_GetTheme(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  char theme[256];
  bool dark = false;
  // The variable takes precedence: once it can be read, the settings file is not consulted, even
  // if the variable names no dark variant.
  if (Platform_GetEnvironmentVariable("GTK_THEME", theme, sizeof(theme))) {
    // Only the part from the last colon on decides: "Name:dark" is dark, "Name-dark" has no colon
    // and is light.
    const char *variant = strrchr(theme, ':');
    dark = variant != nullptr && strcmp(variant, ":dark") == 0;
  } else {
    dark = GtkPrefersDark();
  }
  Platform_CopyWhole(out, size, dark ? "dark" : "light");
  return true;
}

bool Platform_GetUserName(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  struct passwd entry;
  struct passwd *found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r returns its error number instead of setting errno, and returns 0 with found null
  // when the user has no entry. The name it finds points into buffer, which must therefore outlive
  // the copy below.
  int result = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
  if (result != 0 || found == nullptr || found->pw_name == nullptr)
    return Empty(out, size, result != 0 ? Platform_ErrorFromErrno(result) : PLATFORM_ERROR_FILE_NOT_FOUND);
  return Platform_CopyWhole(out, size, found->pw_name);
}

// The machine id: 32 hex digits on one line. An empty or malformed file (as in
// an image that has not booted yet) is no id.
static bool ReadMachineId(const char *path, std::string *id) {
  std::string text;
  if (!Platform_ReadSmallFile(path, &text, 256)) return false;
  text = Trim(text);
  if (text.size() != 32) return false;
  for (char &c : text) {
    // Lower-casing comes before the check, so the check needs only the lower-case range and both
    // spellings of an id give the same text. The caller's string is written only after all 32
    // characters pass.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c + ('a' - 'A'));
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  *id = text;
  return true;
}

bool Platform_GetMachineGuid(char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  std::string id;
  // The second path is tried when the first file is malformed as well as when it is missing.
  if (!ReadMachineId("/etc/machine-id", &id) && !ReadMachineId("/var/lib/dbus/machine-id", &id))
    return Empty(out, size, PLATFORM_ERROR_FILE_NOT_FOUND);
  return Platform_CopyWhole(out, size, id);
}

// The type of the key's value of that name (names compare ignoring case, as
// the store finds them); false when the key has no such value.
static bool RegistryValueType(RegistryKey *key, const char *value_name, uint32_t *type) {
  char name[REGISTRY_KEY_PATH_SIZE];
  // The loop has no upper bound of its own: it ends at a match or when the enumeration fails for a
  // reason other than a name that is too long.
  for (int32_t index = 0;; index++) {
    int32_t length = 0;
    if (!Registry_EnumValue(key, index, name, sizeof(name), nullptr, 0, &length, type)) {
      // A name too long for the buffer is not the name asked for.
      if (Platform_GetLastError() == PLATFORM_ERROR_MORE_DATA) continue;
      return false;
    }
    if (String_EqualsIgnoreCase(name, value_name)) return true;
  }
}

bool Platform_ReadRegistryString(int32_t view, int32_t registry_class, const char *key,
                                 const char *value_name, char *out, int32_t size) {
  KVT_CHECK_POINTER(key);
  KVT_CHECK_POINTER(value_name);
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  RegistryKey *opened = Registry_OpenKeyRead(view, registry_class, key);
  if (opened == nullptr) return Empty(out, size, PLATFORM_ERROR_FILE_NOT_FOUND);
  // Only a plain string counts: an expandable or multi-string value is not
  // the text the caller asked for.
  uint32_t type = REGISTRY_TYPE_NONE;
  // The order matters: the type is looked up and checked first, so a value of another type is
  // never read into the caller's buffer.
  bool read = RegistryValueType(opened, value_name, &type) && type == REGISTRY_TYPE_SZ &&
              Registry_GetString(opened, value_name, out, size);
  // Saved before the key is closed, since closing may change the last error.
  uint32_t error = Platform_GetLastError();
  Registry_CloseKey(&opened);
  if (!read) return Empty(out, size, type != REGISTRY_TYPE_SZ ? PLATFORM_ERROR_FILE_NOT_FOUND : error);
  // A value that exists but is empty is reported like a missing one, so success always means there
  // is text.
  if (out[0] == '\0') return Empty(out, size, PLATFORM_ERROR_FILE_NOT_FOUND);
  return true;
}

// ---- Graphics ---------------------------------------------------------------------

bool Platform_GetDirectXVersion(char *out, int32_t size) {
  static std::atomic<bool> logged{false};
  LogOnce(&logged, "DirectX is not available on this system");
  return Empty(out, size, PLATFORM_ERROR_NOT_SUPPORTED);
}

// ---- Display adapters ---------------------------------------------------------------
//
// The adapters are the DRM cards of /sys/class/drm ("card0", "card1"; their
// connectors, "card0-HDMI-A-1", are not adapters), in the order of their
// numbers. Every card counts; a card whose facts cannot be read is passed over.

static const char kDrmFolder[] = "/sys/class/drm/";

static std::vector<int> CardNumbers() {
  std::vector<int> numbers;
  DIR *folder = opendir(kDrmFolder);
  // Without the folder the list is empty, and every adapter query then ends as not found.
  if (folder == nullptr) return numbers;
  while (struct dirent *entry = readdir(folder)) {
    const char *name = entry->d_name;
    if (strncmp(name, "card", 4) != 0 || name[4] == '\0') continue;
    bool digits = true;
    for (const char *p = name + 4; *p != '\0'; p++) digits = digits && *p >= '0' && *p <= '9';
    // At most five digits are accepted, so atoi stays at or below 99999 and cannot overflow.
    if (digits && strlen(name + 4) < 6) numbers.push_back(atoi(name + 4));
  }
  closedir(folder);
  // readdir gives no useful order. Sorting the numbers rather than the names puts card2 before
  // card10 and keeps an index on the same card while the set of cards is unchanged.
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// An unreadable file and a blank one both give empty text, which the callers treat as a missing
// fact.
static std::string SysValue(const std::string &path) {
  std::string text;
  if (!Platform_ReadSmallFile(path.c_str(), &text, 4096)) return std::string();
  return Trim(text);
}

// "0x8086" -> "8086".
static std::string HexId(const std::string &text) {
  return text.compare(0, 2, "0x") == 0 ? text.substr(2) : text;
}

static bool CopyField(char *field, size_t size, const std::string &text) {
  // Copies all or nothing: a 32-byte field takes at most 31 characters plus the terminator, and
  // longer text leaves the field as it was.
  if (text.size() >= size) return false;
  memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

bool Platform_EnumDisplayDevice(int32_t index, PlatformDisplayDevice *device) {
  KVT_CHECK_POINTER(device);
  *device = PlatformDisplayDevice{};
  // The folder is scanned again on each call, so indexes can shift if a card appears or goes
  // between two calls.
  std::vector<int> cards = CardNumbers();
  if (index < 0 || static_cast<size_t>(index) >= cards.size()) {
    Platform_SetLastError(PLATFORM_ERROR_FILE_NOT_FOUND);
    return false;
  }
  // The index is a position in the sorted list, not the card's number: with only card1 and card2
  // present, index 0 is card1.
  std::string name = "card" + std::to_string(cards[static_cast<size_t>(index)]);
  std::string key = std::string(kDrmFolder) + name + "/device";
  char resolved[PATH_MAX];
  // The class entry's "device" is a link; resolving it gives the adapter's real folder. If that
  // fails, the unresolved path is kept, which still serves for reading the files below.
  if (realpath(key.c_str(), resolved) != nullptr) key = resolved;
  std::string driver;
  char link[PATH_MAX];
  // readlink does not terminate its result, so one byte is held back for the terminator. The
  // driver's name is the last part of the link's target: ".../drivers/i915" gives "i915".
  ssize_t length = readlink((std::string(kDrmFolder) + name + "/device/driver").c_str(), link,
                            sizeof(link) - 1);
  if (length > 0) {
    link[length] = '\0';
    const char *slash = strrchr(link, '/');
    driver = slash != nullptr ? slash + 1 : link;
  }
  std::string vendor = HexId(SysValue(key + "/vendor"));
  std::string product = HexId(SysValue(key + "/device"));
  std::string id;
  // Both ids are needed, else DeviceID stays empty. "0x8086" and "0x3e92" give
  // "PCI\VEN_8086&DEV_3e92", with the digits in the case the files use.
  if (!vendor.empty() && !product.empty()) id = "PCI\\VEN_" + vendor + "&DEV_" + product;
  // These results can be ignored because the record was zeroed above: text that does not fit
  // leaves its field empty, and the card still counts.
  CopyField(device->DeviceName, sizeof(device->DeviceName), name);
  CopyField(device->DeviceString, sizeof(device->DeviceString), driver);
  CopyField(device->DeviceID, sizeof(device->DeviceID), id);
  // A path that does not fit is dropped whole, as a cut one would name a different folder.
  // Platform_GetVideoDriverKey fails for such a device, and the two queries after it pass over the
  // card.
  if (!CopyField(device->DeviceKey, sizeof(device->DeviceKey), key)) device->DeviceKey[0] = '\0';
  return true;
}

bool Platform_GetVideoDriverKey(const PlatformDisplayDevice *device, char *out, int32_t size) {
  KVT_CHECK_POINTER(device);
  KVT_CHECK_POINTER(out);
  if (device->DeviceKey[0] == '\0') return Empty(out, size, PLATFORM_ERROR_FILE_NOT_FOUND);
  return Platform_CopyWhole(out, size, device->DeviceKey);
}

bool Platform_GetVideoCardType(int32_t index, char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  // Counts only the cards that yield a description, so the index can differ from that of
  // Platform_EnumDisplayDevice. If card0 has neither driver nor vendor and card1 has both, index 0
  // describes card1.
  int32_t counted = 0;
  PlatformDisplayDevice device;
  for (int32_t i = 0; Platform_EnumDisplayDevice(i, &device); i++) {
    char key[256];
    if (!Platform_GetVideoDriverKey(&device, key, sizeof(key))) continue;
    std::string vendor = HexId(SysValue(std::string(key) + "/vendor"));
    std::string product = HexId(SysValue(std::string(key) + "/device"));
    if (device.DeviceString[0] == '\0' && vendor.empty()) continue;
    std::string text = device.DeviceString[0] != '\0' ? device.DeviceString : "display";
    if (!vendor.empty()) text += " (" + vendor + ":" + product + ")";
    // The count goes up for each described card, matching or not. A negative index never matches
    // and ends as not found.
    if (counted++ == index) return Platform_CopyWhole(out, size, text);
  }
  return Empty(out, size, PLATFORM_ERROR_FILE_NOT_FOUND);
}

bool Platform_GetVideoCardMemory(int32_t index, int64_t *bytes) {
  KVT_CHECK_POINTER(bytes);
  *bytes = 0;
  // Counts only the cards that report a positive memory size, so the same index may mean another
  // card here than in Platform_GetVideoCardType.
  int32_t counted = 0;
  PlatformDisplayDevice device;
  for (int32_t i = 0; Platform_EnumDisplayDevice(i, &device); i++) {
    char key[256];
    if (!Platform_GetVideoDriverKey(&device, key, sizeof(key))) continue;
    std::string text = SysValue(std::string(key) + "/mem_info_vram_total");
    if (text.empty()) continue;
    long long value = strtoll(text.c_str(), nullptr, 10);
    // Zero or unparsable text is skipped before counting, so it does not use up an index.
    if (value <= 0) continue;
    if (counted++ == index) {
      *bytes = value;
      return true;
    }
  }
  Platform_SetLastError(PLATFORM_ERROR_FILE_NOT_FOUND);
  return false;
}
