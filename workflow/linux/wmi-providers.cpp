// The classes a query can name, answered from the running system: /proc,
// /sys, os-release, uname, statvfs and dpkg's status file. Property names
// are the Windows ones so existing queries keep working; a value Linux does
// not have stays NULL.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "workflow/linux/wmi-internal.h"

namespace {

// The providers' one state: where /sys is.
std::string g_sys_root = "/sys";

// ---- Reading ----------------------------------------------------------------------------------

std::string ReadText(const std::string &path) {
  // Reads to the end of the stream instead of asking for a size, because files under /proc report
  // a size of 0. A file that cannot be opened gives the same empty text as an empty one, so
  // callers test for emptiness only.
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Characters go to isspace as unsigned char, since a negative char, as in UTF-8 text, is outside
// its domain. A text of blanks only gives an empty string.
std::string Trim(const std::string &text) {
  size_t start = 0, end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) start++;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) end--;
  return text.substr(start, end - start);
}

// Suits the one-value files of /sys, whose value ends in a newline. A missing file gives an empty
// string.
std::string ReadLine(const std::string &path) {
  std::string text = ReadText(path);
  size_t end = text.find('\n');
  return Trim(end == std::string::npos ? text : text.substr(0, end));
}

// "key: value" or "KEY=value" lines into a map (the first of a key wins).
std::map<std::string, std::string> ReadPairs(const std::string &text, char separator) {
  std::map<std::string, std::string> pairs;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first separator, so a value may contain it again: "A=b=c" gives key "A" and
    // value "b=c". Lines without one are skipped.
    size_t at = line.find(separator);
    if (at == std::string::npos) continue;
    std::string key = Trim(line.substr(0, at));
    std::string value = Trim(line.substr(at + 1));
    // One pair of matching quotes is taken off; the length test keeps a value that is a single
    // quote character from counting as its own pair. Escapes inside the quotes are left as they
    // are.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // emplace does not replace an existing entry, which is what lets the first line of a key win.
    pairs.emplace(key, value);
  }
  return pairs;
}

std::map<std::string, std::string> OsRelease() {
  std::string text = ReadText("/etc/os-release");
  // The second path is tried when the first is missing or empty. With neither, the map is empty
  // and callers use their defaults.
  if (text.empty()) text = ReadText("/usr/lib/os-release");
  return ReadPairs(text, '=');
}

// /proc/meminfo in bytes.
std::map<std::string, uint64_t> MemInfo() {
  std::map<std::string, uint64_t> info;
  // The values read like "16384 kB": strtoull stops at the blank, and 16384 * 1024 gives 16777216
  // bytes.
  for (const auto &[key, value] : ReadPairs(ReadText("/proc/meminfo"), ':'))
    info[key] = std::strtoull(value.c_str(), nullptr, 10) * 1024;
  return info;
}

// The moment the kernel booted, in seconds since 1970, from the "btime" line; the 6 skips that
// word and its blank. The result is 0 when there is no such line.
int64_t BootTime() {
  std::istringstream in(ReadText("/proc/stat"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("btime ", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::string HostName() {
  // The array starts zeroed and gethostname is given one byte less than its size, so the name is
  // terminated even if it was cut.
  char name[256] = "";
  if (gethostname(name, sizeof(name) - 1) != 0) return "localhost";
  return name;
}

std::string KernelRelease() {
  // The result is copied into a std::string before the local struct goes away; a failed uname
  // gives an empty text.
  struct utsname names {};
  return uname(&names) == 0 ? names.release : "";
}

std::string Machine() {
  struct utsname names {};
  return uname(&names) == 0 ? names.machine : "";
}

// Finds a property's position in the class table, which is also its position in a WmiObject and in
// the wanted list. The comparison is case-sensitive, and an unknown name gives -1.
int32_t Index(const WmiClassDef &cls, const char *name) {
  for (int32_t i = 0; i < cls.property_count; i++)
    if (std::strcmp(cls.properties[i].name, name) == 0) return i;
  return -1;
}

// Sets by property name; a name the class does not have is a mistake here,
// caught by the tests as a NULL value.
struct ObjectBuilder {
  const WmiClassDef &cls;
  WmiObject object;
  // The object starts with one value per property, none of them present, so whatever a provider
  // does not set is reported as NULL.
  explicit ObjectBuilder(const WmiClassDef &c) : cls(c), object(c.property_count) {}
  WmiValue *At(const char *name) {
    int32_t index = Index(cls, name);
    // Writes to an unknown name land in this shared dummy instead of outside the vector. Nothing
    // reads it back.
    static WmiValue scratch;
    return index >= 0 ? &object[index] : &scratch;
  }
  // These setters do not check the property's declared type. The provider has to pick the one that
  // matches its table, because signed and unsigned numbers are stored in different members of
  // WmiValue.
  void Text(const char *name, const std::string &text) { WmiValue_SetText(At(name), text); }
  void Signed(const char *name, int64_t number) { WmiValue_SetSigned(At(name), number); }
  void Unsigned(const char *name, uint64_t number) { WmiValue_SetUnsigned(At(name), number); }
  void Boolean(const char *name, bool on) { WmiValue_SetBoolean(At(name), on); }
  void Time(const char *name, int64_t seconds) { WmiValue_SetTime(At(name), seconds, 0); }
};

// Declared ahead because the providers look up their own class in the table, while the table,
// defined at the end, needs the addresses of the providers. Each provider uses a fixed index into
// it.
extern const WmiClassDef kClasses[];

// ---- Win32_OperatingSystem --------------------------------------------------------------------

const WmiPropertyDef kOperatingSystem[] = {
    {"BuildNumber", WMI_CIM_STRING, false},
    {"CSName", WMI_CIM_STRING, false},
    {"Caption", WMI_CIM_STRING, false},
    {"CurrentTimeZone", WMI_CIM_SINT16, false},
    {"FreePhysicalMemory", WMI_CIM_UINT64, false},
    {"FreeVirtualMemory", WMI_CIM_UINT64, false},
    {"LastBootUpTime", WMI_CIM_DATETIME, false},
    {"LocalDateTime", WMI_CIM_DATETIME, false},
    {"MUILanguages", WMI_CIM_STRING_ARRAY, false},
    {"Manufacturer", WMI_CIM_STRING, false},
    {"Name", WMI_CIM_STRING, true},
    {"NumberOfProcesses", WMI_CIM_UINT32, false},
    {"OSArchitecture", WMI_CIM_STRING, false},
    {"OSType", WMI_CIM_UINT16, false},
    {"Primary", WMI_CIM_BOOLEAN, false},
    {"SystemDirectory", WMI_CIM_STRING, false},
    {"TotalVirtualMemorySize", WMI_CIM_UINT64, false},
    {"TotalVisibleMemorySize", WMI_CIM_UINT64, false},
    {"Version", WMI_CIM_STRING, false},
};

// "en_US.UTF-8" -> "en-US"; NULL-like empty list for "C" and "POSIX".
std::vector<std::string> Languages() {
  // LC_ALL overrides LANG, as in the C library; a variable that is set but empty counts as unset.
  const char *lang = std::getenv("LC_ALL");
  if (lang == nullptr || lang[0] == '\0') lang = std::getenv("LANG");
  std::string text = lang != nullptr ? lang : "";
  // Drops the character set and the modifier: "de_DE.UTF-8@euro" is cut at the dot to "de_DE",
  // which becomes "de-DE" below. Without either mark find_first_of gives npos and the whole text
  // is kept.
  text = text.substr(0, text.find_first_of(".@"));
  // No locale, "C" and "POSIX" all give the single entry "en-US", so the list has one entry in
  // each case.
  if (text.empty() || text == "C" || text == "POSIX") return {"en-US"};
  std::replace(text.begin(), text.end(), '_', '-');
  return {text};
}

// Counts the entries of /proc whose name starts with a digit, since process directories are named
// by their id. The result is 0 if /proc cannot be opened.
int32_t ProcessCount() {
  int32_t count = 0;
  if (DIR *dir = opendir("/proc")) {
    while (dirent *entry = readdir(dir))
      if (std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) count++;
    closedir(dir);
  }
  return count;
}

void EnumOperatingSystem(const std::vector<bool> &, std::vector<WmiObject> *objects) {
  // The index has to be this class's row in kClasses; another row would look the names up in the
  // wrong property table.
  ObjectBuilder o(kClasses[0]);
  std::map<std::string, std::string> release = OsRelease();
  // The count test comes before the lookup because operator[] would insert an empty text for a
  // missing key and hide the default.
  std::string caption = release.count("PRETTY_NAME") ? release["PRETTY_NAME"] : "Linux";
  o.Text("Caption", caption);
  o.Text("Name", caption + "|/|");
  o.Text("Version", KernelRelease());
  // Distributions without a fixed version may leave VERSION_ID out, and the property then stays
  // NULL.
  if (release.count("VERSION_ID")) o.Text("BuildNumber", release["VERSION_ID"]);
  o.Text("Manufacturer", release.count("NAME") ? release["NAME"] : "Linux");
  o.Text("CSName", HostName());
  o.Unsigned("OSType", 36); // LINUX in the CIM list of operating systems
  o.Boolean("Primary", true);
  o.Text("SystemDirectory", "/usr/bin");
  // Judged by the pointer size of this program.
  o.Text("OSArchitecture", sizeof(void *) == 8 ? "64-bit" : "32-bit");
  std::map<std::string, uint64_t> memory = MemInfo();
  // Sizes in KiB, as the service gives them.
  o.Unsigned("TotalVisibleMemorySize", memory["MemTotal"] / 1024);
  o.Unsigned("FreePhysicalMemory", memory["MemAvailable"] / 1024);
  // Virtual memory is physical memory plus swap. The sum is made in bytes and divided once; an
  // entry missing from the map counts as 0.
  o.Unsigned("TotalVirtualMemorySize", (memory["MemTotal"] + memory["SwapTotal"]) / 1024);
  o.Unsigned("FreeVirtualMemory", (memory["MemAvailable"] + memory["SwapFree"]) / 1024);
  o.Time("LastBootUpTime", BootTime());
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // tm_gmtoff is in seconds east of UTC and the property in minutes: 7200 becomes 120, and zones
  // west of UTC are negative, which is why the signed setter is used.
  o.Signed("CurrentTimeZone", local.tm_gmtoff / 60);
  o.Time("LocalDateTime", now);
  o.Unsigned("NumberOfProcesses", static_cast<uint64_t>(ProcessCount()));
  // The builder has no setter for lists, so the present flag has to be raised by hand or the list
  // would be read as NULL.
  o.At("MUILanguages")->present = true;
  o.At("MUILanguages")->text_list = Languages();
  objects->push_back(o.object);
}

// ---- Win32_ComputerSystem and Win32_Processor ---------------------------------------------------

struct Cpu {
  std::string id; // "physical id"
  std::string model, vendor, family, model_number, stepping;
  int32_t logical = 0;
  int32_t cores = 0;
  double mhz = 0;
};

// One entry per package ("physical id"); machines that do not tell the
// package (some ARM kernels) count as one.
std::vector<Cpu> Packages() {
  // Splits /proc/cpuinfo into one block per logical processor, then folds the blocks by package
  // id. Sixteen blocks with ids 0 and 1, eight of each, and "cpu cores" of 4 give two entries with
  // logical 8 and cores 4.
  std::vector<Cpu> packages;
  std::istringstream in(ReadText("/proc/cpuinfo"));
  std::string line;
  std::vector<std::map<std::string, std::string>> blocks(1);
  while (std::getline(in, line)) {
    if (Trim(line).empty()) {
      // A new block is opened only if the current one holds something, so several blank lines in a
      // row do not pile up empty blocks.
      if (!blocks.back().empty()) blocks.emplace_back();
      continue;
    }
    size_t at = line.find(':');
    if (at != std::string::npos) blocks.back().emplace(Trim(line.substr(0, at)), Trim(line.substr(at + 1)));
  }
  for (auto &block : blocks) {
    // Leaves out the empty block after the last blank line and blocks that describe the board
    // instead of a processor, as some ARM kernels append.
    if (!block.count("processor")) continue;
    std::string id = block.count("physical id") ? block["physical id"] : "0";
    // Few packages are expected, so a linear search by id does. The first block of a package
    // supplies its texts and core count; later ones only raise the logical count.
    auto found = std::find_if(packages.begin(), packages.end(), [&](const Cpu &c) { return c.id == id; });
    if (found == packages.end()) {
      Cpu cpu;
      cpu.id = id;
      cpu.model = block.count("model name") ? block["model name"] : (block.count("Processor") ? block["Processor"] : "");
      cpu.vendor = block.count("vendor_id") ? block["vendor_id"] : (block.count("CPU implementer") ? block["CPU implementer"] : "");
      // Here operator[] is used without a test on purpose: a missing key gives the empty text that
      // is wanted anyway.
      cpu.family = block["cpu family"];
      cpu.model_number = block["model"];
      cpu.stepping = block["stepping"];
      cpu.cores = block.count("cpu cores") ? std::atoi(block["cpu cores"].c_str()) : 0;
      cpu.mhz = block.count("cpu MHz") ? std::atof(block["cpu MHz"].c_str()) : 0;
      packages.push_back(cpu);
      // push_back may move the elements and invalidate iterators, so found is taken anew before it
      // is used below.
      found = packages.end() - 1;
    }
    found->logical++;
  }
  // Where the core count is not told, each logical processor counts as a core. This has to wait
  // until the blocks have all been counted.
  for (Cpu &cpu : packages)
    if (cpu.cores == 0) cpu.cores = cpu.logical;
  return packages;
}

const WmiPropertyDef kComputerSystem[] = {
    {"Caption", WMI_CIM_STRING, false},
    {"DNSHostName", WMI_CIM_STRING, false},
    {"Domain", WMI_CIM_STRING, false},
    {"Manufacturer", WMI_CIM_STRING, false},
    {"Model", WMI_CIM_STRING, false},
    {"Name", WMI_CIM_STRING, true},
    {"NumberOfLogicalProcessors", WMI_CIM_UINT32, false},
    {"NumberOfProcessors", WMI_CIM_UINT32, false},
    {"PartOfDomain", WMI_CIM_BOOLEAN, false},
    {"SystemType", WMI_CIM_STRING, false},
    {"TotalPhysicalMemory", WMI_CIM_UINT64, false},
    {"UserName", WMI_CIM_STRING, false},
    {"Workgroup", WMI_CIM_STRING, false},
};

void EnumComputerSystem(const std::vector<bool> &, std::vector<WmiObject> *objects) {
  ObjectBuilder o(kClasses[1]);
  std::string host = HostName();
  o.Text("Name", host);
  o.Text("Caption", host);
  o.Text("DNSHostName", host);
  o.Text("Domain", "WORKGROUP");
  o.Text("Workgroup", "WORKGROUP");
  o.Boolean("PartOfDomain", false);
  // The firmware's names are readable without root but absent on machines without DMI tables, such
  // as many ARM boards; the properties then stay NULL.
  std::string vendor = ReadLine(g_sys_root + "/class/dmi/id/sys_vendor");
  std::string model = ReadLine(g_sys_root + "/class/dmi/id/product_name");
  if (!vendor.empty()) o.Text("Manufacturer", vendor);
  if (!model.empty()) o.Text("Model", model);
  std::vector<Cpu> packages = Packages();
  // Adds up the logical processors of the packages, while NumberOfProcessors below is the number
  // of packages: two packages of 8 threads give 2 and 16.
  uint64_t logical = 0;
  for (const Cpu &cpu : packages) logical += static_cast<uint64_t>(cpu.logical);
  o.Unsigned("NumberOfProcessors", packages.size());
  o.Unsigned("NumberOfLogicalProcessors", logical);
  std::string machine = Machine();
  o.Text("SystemType", machine == "x86_64" ? "x64-based PC" : machine == "aarch64" ? "ARM64-based PC" : machine);
  // In bytes, unlike the memory sizes of Win32_OperatingSystem, which are in KiB.
  o.Unsigned("TotalPhysicalMemory", MemInfo()["MemTotal"]);
  const char *user = std::getenv("USER");
  if (user != nullptr && user[0] != '\0') o.Text("UserName", user);
  objects->push_back(o.object);
}

const WmiPropertyDef kProcessor[] = {
    {"AddressWidth", WMI_CIM_UINT16, false},
    {"Architecture", WMI_CIM_UINT16, false},
    {"Caption", WMI_CIM_STRING, false},
    {"CurrentClockSpeed", WMI_CIM_UINT32, false},
    {"DataWidth", WMI_CIM_UINT16, false},
    {"Description", WMI_CIM_STRING, false},
    {"DeviceID", WMI_CIM_STRING, true},
    {"Manufacturer", WMI_CIM_STRING, false},
    {"MaxClockSpeed", WMI_CIM_UINT32, false},
    {"Name", WMI_CIM_STRING, false},
    {"NumberOfCores", WMI_CIM_UINT32, false},
    {"NumberOfLogicalProcessors", WMI_CIM_UINT32, false},
    {"SocketDesignation", WMI_CIM_STRING, false},
};

void EnumProcessor(const std::vector<bool> &, std::vector<WmiObject> *objects) {
  std::string machine = Machine();
  // The service's architecture numbers: 0 x86, 5 ARM, 9 x64, 12 ARM64.
  uint64_t architecture = machine == "x86_64" ? 9 : machine == "aarch64" ? 12 : machine.rfind("arm", 0) == 0 ? 5 : 0;
  // cpufreq gives kHz and the property is in MHz: 3600000 becomes 3600. The limit is read from
  // cpu0 once and used for each package; without cpufreq the text is empty and the result 0, which
  // selects the fallback below.
  uint64_t max_mhz = std::strtoull(ReadLine(g_sys_root + "/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq").c_str(), nullptr, 10) / 1000;
  int32_t index = 0;
  for (const Cpu &cpu : Packages()) {
    ObjectBuilder o(kClasses[2]);
    // Numbered by position in the list, not by the kernel's package id, so the names run CPU0,
    // CPU1 without gaps.
    o.Text("DeviceID", "CPU" + std::to_string(index));
    o.Text("SocketDesignation", "CPU" + std::to_string(index));
    index++;
    o.Text("Name", cpu.model);
    o.Text("Manufacturer", cpu.vendor);
    std::string caption = machine + " Family " + cpu.family + " Model " + cpu.model_number + " Stepping " + cpu.stepping;
    o.Text("Caption", caption);
    o.Text("Description", caption);
    o.Unsigned("NumberOfCores", static_cast<uint64_t>(cpu.cores));
    o.Unsigned("NumberOfLogicalProcessors", static_cast<uint64_t>(cpu.logical));
    o.Unsigned("AddressWidth", sizeof(void *) * 8);
    o.Unsigned("DataWidth", sizeof(void *) * 8);
    o.Unsigned("Architecture", architecture);
    // Adding 0.5 before the cast rounds to the nearest MHz: 2399.996 becomes 2400 instead of 2399.
    // A speed the kernel does not tell stays NULL.
    if (cpu.mhz > 0) o.Unsigned("CurrentClockSpeed", static_cast<uint64_t>(cpu.mhz + 0.5));
    // Prefers the rated limit; the momentary speed stands in for it when cpufreq is not there.
    if (max_mhz > 0) o.Unsigned("MaxClockSpeed", max_mhz);
    else if (cpu.mhz > 0) o.Unsigned("MaxClockSpeed", static_cast<uint64_t>(cpu.mhz + 0.5));
    objects->push_back(o.object);
  }
}

// ---- Win32_PhysicalMemory ---------------------------------------------------------------------

const WmiPropertyDef kPhysicalMemory[] = {
    {"BankLabel", WMI_CIM_STRING, false},
    {"Capacity", WMI_CIM_UINT64, false},
    {"Caption", WMI_CIM_STRING, false},
    {"DeviceLocator", WMI_CIM_STRING, false},
    {"Manufacturer", WMI_CIM_STRING, false},
    {"Name", WMI_CIM_STRING, false},
    {"Speed", WMI_CIM_UINT32, false},
    {"Tag", WMI_CIM_STRING, true},
};

// One object for all memory: the modules' own records need root to read.
void EnumPhysicalMemory(const std::vector<bool> &, std::vector<WmiObject> *objects) {
  ObjectBuilder o(kClasses[3]);
  o.Text("Tag", "Physical Memory 0");
  o.Text("Name", "Physical Memory");
  o.Text("Caption", "Physical Memory");
  o.Text("DeviceLocator", "System");
  // The memory the kernel manages, in bytes, which is somewhat less than the installed modules
  // hold because part is reserved at boot.
  o.Unsigned("Capacity", MemInfo()["MemTotal"]);
  objects->push_back(o.object);
}

// ---- Win32_LogicalDisk ------------------------------------------------------------------------

const WmiPropertyDef kLogicalDisk[] = {
    {"Caption", WMI_CIM_STRING, false},
    {"Description", WMI_CIM_STRING, false},
    {"DeviceID", WMI_CIM_STRING, true},
    {"DriveType", WMI_CIM_UINT32, false},
    {"FileSystem", WMI_CIM_STRING, false},
    {"FreeSpace", WMI_CIM_UINT64, false},
    {"MediaType", WMI_CIM_UINT32, false},
    {"Name", WMI_CIM_STRING, false},
    {"ProviderName", WMI_CIM_STRING, false},
    {"Size", WMI_CIM_UINT64, false},
    {"VolumeName", WMI_CIM_STRING, false},
};

// Mount table fields escape blanks and backslashes as octal.
std::string Unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    // An escape is a backslash and three digits, and all four characters must lie within the text:
    // "My\040Disk" becomes "My Disk", since octal 040 is 32, the blank. A backslash not followed
    // by a digit is copied as it is.
    if (text[i] == '\\' && i + 3 < text.size() + 0 && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
      // Skips the three digits; the loop's own step skips the backslash.
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// These types hold no files of the user's and would only clutter the list of disks. "tmpfs" is not
// among them because EnumLogicalDisk reports it as a RAM disk.
bool PseudoFileSystem(const std::string &type) {
  static const char *const kPseudo[] = {
      "proc", "sysfs", "devpts", "cgroup", "cgroup2", "securityfs", "debugfs",
      "tracefs", "pstore", "bpf", "mqueue", "hugetlbfs", "configfs", "fusectl", "autofs",
      "binfmt_misc", "rpc_pipefs", "nsfs", "efivarfs", "selinuxfs", "ramfs", "nfsd"};
  for (const char *pseudo : kPseudo)
    if (type == pseudo) return true;
  return false;
}

// Matches the whole type name, so a network file system run through FUSE has to be listed with its
// "fuse." prefix, as sshfs is.
bool NetworkFileSystem(const std::string &type) {
  static const char *const kNetwork[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "fuse.sshfs", "ceph", "glusterfs"};
  for (const char *network : kNetwork)
    if (type == network) return true;
  return false;
}

// Works in two passes: the first reads the mount table and settles which mount is visible at each
// point, the second asks each of those for its sizes. Mount points take the place of drive
// letters.
void EnumLogicalDisk(const std::vector<bool> &, std::vector<WmiObject> *objects) {
  struct Mount {
    std::string point, type, source;
  };
  std::vector<Mount> mounts;
  std::istringstream in(ReadText("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    std::string part;
    while (fields >> part) parts.push_back(part);
    // A mountinfo line has a varying number of optional fields before a lone "-", so type and
    // source can only be found by counting from that mark, while the mount point is always the
    // fifth field.
    auto dash = std::find(parts.begin(), parts.end(), "-");
    // Ensures that parts[4], dash[1] and dash[2] exist before they are read.
    if (parts.size() < 5 || dash == parts.end() || parts.end() - dash < 3) continue;
    // Unescaping comes after the split at blanks; done earlier, a blank inside a path would break
    // it into two fields.
    Mount mount{Unescape(parts[4]), dash[1], Unescape(dash[2])};
    if (PseudoFileSystem(mount.type)) continue;
    // A later mount on the same point hides the earlier one.
    mounts.erase(std::remove_if(mounts.begin(), mounts.end(), [&](const Mount &m) { return m.point == mount.point; }),
                 mounts.end());
    mounts.push_back(mount);
  }
  for (const Mount &mount : mounts) {
    struct statvfs stats {};
    // Mounts that cannot be queried are left out, and so are those that report no blocks, as they
    // have no size to show.
    if (statvfs(mount.point.c_str(), &stats) != 0 || stats.f_blocks == 0) continue;
    ObjectBuilder o(kClasses[4]);
    o.Text("DeviceID", mount.point);
    o.Text("Name", mount.point);
    o.Text("Caption", mount.point);
    o.Text("FileSystem", mount.type);
    o.Text("VolumeName", mount.source);
    // Block counts are in units of f_frsize: 26214400 blocks of 4096 bytes are 107374182400 bytes.
    // The cast makes the product 64 bits wide where the count type is narrower.
    o.Unsigned("Size", static_cast<uint64_t>(stats.f_blocks) * stats.f_frsize);
    // f_bavail is what an ordinary user can still fill; f_bfree would also count the blocks kept
    // for root.
    o.Unsigned("FreeSpace", static_cast<uint64_t>(stats.f_bavail) * stats.f_frsize);
    // The service's drive types: 3 local disk, 4 network, 5 optical, 6 RAM disk.
    uint64_t drive = 3;
    const char *description = "Local Fixed Disk";
    if (NetworkFileSystem(mount.type)) {
      drive = 4;
      description = "Network Connection";
      // Only network mounts have a provider: the server and share given as the mount's source.
      o.Text("ProviderName", mount.source);
    } else if (mount.type == "iso9660" || mount.type == "udf") {
      drive = 5;
      description = "CD-ROM Disc";
    } else if (mount.type == "tmpfs") {
      drive = 6;
      description = "RAM Disk";
    }
    o.Unsigned("DriveType", drive);
    o.Text("Description", description);
    if (drive == 3) o.Unsigned("MediaType", 12); // fixed hard disk
    objects->push_back(o.object);
  }
}

// ---- Win32_VideoController --------------------------------------------------------------------

const WmiPropertyDef kVideoController[] = {
    {"AdapterCompatibility", WMI_CIM_STRING, false},
    {"Caption", WMI_CIM_STRING, false},
    {"CurrentHorizontalResolution", WMI_CIM_UINT32, false},
    {"CurrentVerticalResolution", WMI_CIM_UINT32, false},
    {"Description", WMI_CIM_STRING, false},
    {"DeviceID", WMI_CIM_STRING, true},
    {"DriverVersion", WMI_CIM_STRING, false},
    {"InstalledDisplayDrivers", WMI_CIM_STRING, false},
    {"Name", WMI_CIM_STRING, false},
    {"PNPDeviceID", WMI_CIM_STRING, false},
    {"Status", WMI_CIM_STRING, false},
    {"VideoProcessor", WMI_CIM_STRING, false},
};

// The vendor and device names lspci knows for a PCI slot; empty without it.
void PciNames(const std::string &slot, std::string *vendor, std::string *device) {
  // The slot becomes part of a shell command, so a character other than a hexadecimal digit, ":"
  // or "." ends the call. "0000:01:00.0" passes; an empty slot passes this loop and is stopped by
  // the next test.
  for (char c : slot)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return;
  if (slot.empty() || access("/usr/bin/lspci", X_OK) != 0) return;
  // -mm selects lspci's quoted, machine-readable form and -s limits it to the one slot; error
  // output is dropped.
  std::string command = "/usr/bin/lspci -mm -s " + slot + " 2>/dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return;
  char buffer[1024] = "";
  // One slot gives one line. The array is read only when fgets succeeded, and a longer line is cut
  // at 1023 characters.
  std::string line = fgets(buffer, sizeof(buffer), pipe) != nullptr ? buffer : "";
  pclose(pipe);
  // slot "class" "vendor" "device" ...
  std::vector<std::string> quoted;
  for (size_t at = line.find('"'); at != std::string::npos && quoted.size() < 3;) {
    // Takes the text between each pair of quotes and goes on after the closing one, until three
    // are found. A quote without its partner, as in a cut line, ends the search.
    size_t end = line.find('"', at + 1);
    if (end == std::string::npos) break;
    quoted.push_back(line.substr(at + 1, end - at - 1));
    at = line.find('"', end + 1);
  }
  // Both names are set or neither: with fewer than three quoted fields the caller's strings stay
  // as they were.
  if (quoted.size() == 3) {
    *vendor = quoted[1];
    *device = quoted[2];
  }
}

void EnumVideoController(const std::vector<bool> &, std::vector<WmiObject> *objects) {
  std::vector<std::string> cards;
  std::string drm = g_sys_root + "/class/drm";
  if (DIR *dir = opendir(drm.c_str())) {
    while (dirent *entry = readdir(dir)) {
      std::string name = entry->d_name;
      // Keeps "card0" but not "card0-HDMI-A-1", which is an output of that card. The length test
      // is needed because all_of is true for an empty range, so "card" alone would pass.
      if (name.rfind("card", 0) == 0 && name.size() > 4 &&
          std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        cards.push_back(name);
    }
    closedir(dir);
  }
  // readdir gives no fixed order, and the device numbers below depend on it. The order is by text,
  // so "card10" comes before "card2".
  std::sort(cards.begin(), cards.end());
  int32_t index = 1;
  for (const std::string &card : cards) {
    std::string base = drm + "/" + card;
    // The device's uevent file holds KEY=value lines, among them the driver and the PCI slot.
    // Devices that are not on a PCI bus have no slot, and PciNames then leaves the names empty.
    std::map<std::string, std::string> uevent = ReadPairs(ReadText(base + "/device/uevent"), '=');
    std::string driver = uevent["DRIVER"];
    std::string vendor_id = ReadLine(base + "/device/vendor");
    std::string device_id = ReadLine(base + "/device/device");
    std::string vendor, name;
    PciNames(uevent["PCI_SLOT_NAME"], &vendor, &name);
    // Falls back from the lspci name to the driver and then to the card's own name, so Name is not
    // empty.
    if (name.empty()) name = driver.empty() ? card : driver;
    ObjectBuilder o(kClasses[5]);
    o.Text("DeviceID", "VideoController" + std::to_string(index++));
    o.Text("Name", name);
    o.Text("Caption", name);
    o.Text("Description", name);
    o.Text("VideoProcessor", name);
    if (!vendor.empty()) o.Text("AdapterCompatibility", vendor);
    if (!driver.empty()) o.Text("InstalledDisplayDrivers", driver);
    // Drivers kept in the kernel tree often have no version file; they change with the kernel, so
    // its release is given instead.
    std::string version = driver.empty() ? "" : ReadLine(g_sys_root + "/module/" + driver + "/version");
    o.Text("DriverVersion", version.empty() ? KernelRelease() : version);
    // The ids read like "0x1a2b"; more than two characters means there is something after the
    // "0x". With device "0x3c4d" the result is "PCI\VEN_1A2B&DEV_3C4D" after the change to upper
    // case.
    if (vendor_id.size() > 2 && device_id.size() > 2) {
      std::string pnp = "PCI\\VEN_" + vendor_id.substr(2) + "&DEV_" + device_id.substr(2);
      std::transform(pnp.begin(), pnp.end(), pnp.begin(), [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
      o.Text("PNPDeviceID", pnp);
    }
    o.Text("Status", "OK");
    // The first mode of a connected output is the one in use.
    if (DIR *dir = opendir(drm.c_str())) {
      while (dirent *entry = readdir(dir)) {
        std::string output = entry->d_name;
        // The dash belongs to the prefix: with "card1" alone the outputs of "card10" would match
        // too.
        if (output.rfind(card + "-", 0) != 0) continue;
        if (ReadLine(drm + "/" + output + "/status") != "connected") continue;
        std::string mode = ReadLine(drm + "/" + output + "/modes");
        size_t x = mode.find('x');
        // A connected output may list no modes; the search then goes on to the next output. If
        // none has one, both resolutions stay NULL.
        if (x == std::string::npos) continue;
        // For "1920x1080" strtoull stops at the "x" and gives 1920; the second call starts just
        // behind it and gives 1080.
        o.Unsigned("CurrentHorizontalResolution", std::strtoull(mode.c_str(), nullptr, 10));
        o.Unsigned("CurrentVerticalResolution", std::strtoull(mode.c_str() + x + 1, nullptr, 10));
        break;
      }
      closedir(dir);
    }
    objects->push_back(o.object);
  }
}

// ---- Win32_Process ----------------------------------------------------------------------------

const WmiPropertyDef kProcess[] = {
    {"Caption", WMI_CIM_STRING, false},
    {"CommandLine", WMI_CIM_STRING, false},
    {"CreationDate", WMI_CIM_DATETIME, false},
    {"Description", WMI_CIM_STRING, false},
    {"ExecutablePath", WMI_CIM_STRING, false},
    {"Handle", WMI_CIM_STRING, true},
    {"KernelModeTime", WMI_CIM_UINT64, false},
    {"Name", WMI_CIM_STRING, false},
    {"ParentProcessId", WMI_CIM_UINT32, false},
    {"Priority", WMI_CIM_UINT32, false},
    {"ProcessId", WMI_CIM_UINT32, false},
    {"SessionId", WMI_CIM_UINT32, false},
    {"ThreadCount", WMI_CIM_UINT32, false},
    {"UserModeTime", WMI_CIM_UINT64, false},
    {"VirtualSize", WMI_CIM_UINT64, false},
    {"WorkingSetSize", WMI_CIM_UINT64, false},
};

void EnumProcess(const std::vector<bool> &wanted, std::vector<WmiObject> *objects) {
  const WmiClassDef &cls = kClasses[6];
  // Path and command line each take another system call or file per process, so they are read only
  // when the query asks for them. wanted must have an entry for each property of the class.
  bool want_path = wanted[Index(cls, "ExecutablePath")];
  bool want_command = wanted[Index(cls, "CommandLine")];
  int64_t boot = BootTime();
  // The kernel counts processor and start times in clock ticks, usually 100 a second, which is
  // also used if sysconf cannot tell.
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) ticks = 100;
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  DIR *dir = opendir("/proc");
  if (dir == nullptr) return;
  while (dirent *entry = readdir(dir)) {
    // Entries that do not start with a digit, such as "meminfo", are not processes.
    if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
    std::string base = std::string("/proc/") + entry->d_name;
    std::string stat = ReadText(base + "/stat");
    // The process name stands in parentheses and may itself hold blanks or parentheses, so it ends
    // at the last ")": "7 (a) b) S 1" gives the name "a) b". Splitting the whole line at blanks
    // would shift the fields.
    size_t open = stat.find('('), close = stat.rfind(')');
    // Gone between the listing and the read.
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> f; // f[0] is the state, field 3 of stat
    std::string field;
    while (rest >> field) f.push_back(field);
    // 22 entries reach from field 3 to field 24, the highest one read below, so number() stays
    // inside the vector.
    if (f.size() < 22) continue;
    // Takes the field numbers as the proc manual counts them, from 1. The first two fields are cut
    // off, so field 4, the parent's id, is f[1].
    auto number = [&](size_t stat_field) { return std::strtoull(f[stat_field - 3].c_str(), nullptr, 10); };
    ObjectBuilder o(cls);
    o.Text("Handle", entry->d_name);
    o.Unsigned("ProcessId", std::strtoull(entry->d_name, nullptr, 10));
    o.Unsigned("ParentProcessId", number(4));
    o.Unsigned("SessionId", number(6));
    o.Text("Name", name);
    o.Text("Caption", name);
    o.Text("Description", name);
    // Ticks become units of 100 nanoseconds, of which a second has 10000000: 250 ticks at 100 a
    // second give 25000000, or 2.5 seconds. Multiplying first keeps the fraction that dividing
    // first would drop.
    o.Unsigned("UserModeTime", number(14) * 10000000ull / static_cast<uint64_t>(ticks));
    o.Unsigned("KernelModeTime", number(15) * 10000000ull / static_cast<uint64_t>(ticks));
    o.Unsigned("Priority", number(18));
    o.Unsigned("ThreadCount", number(20));
    // Field 22 is the start in ticks since boot: 12345 ticks at 100 a second are 123 whole
    // seconds, added to the boot time.
    o.Time("CreationDate", boot + static_cast<int64_t>(number(22) / static_cast<uint64_t>(ticks)));
    if (f.size() >= 22) {
      o.Unsigned("VirtualSize", number(23));
      // The resident size is counted in pages, whereas the virtual size above is already in bytes.
      o.Unsigned("WorkingSetSize", number(24) * page);
    }
    if (want_command) {
      std::string command = ReadText(base + "/cmdline");
      while (!command.empty() && command.back() == '\0') command.pop_back();
      // The arguments are separated by NUL bytes, which become blanks. The trailing ones are
      // removed first so that the text does not end in blanks.
      std::replace(command.begin(), command.end(), '\0', ' ');
      // Kernel threads have no command line; theirs stays NULL.
      if (!command.empty()) o.Text("CommandLine", command);
    }
    if (want_path) {
      char path[4096];
      // readlink does not terminate the path, so the length it returns is used. It fails for
      // kernel threads and for processes this user may not inspect, and the property then stays
      // NULL.
      ssize_t length = readlink((base + "/exe").c_str(), path, sizeof(path) - 1);
      if (length > 0) o.Text("ExecutablePath", std::string(path, static_cast<size_t>(length)));
    }
    objects->push_back(std::move(o.object));
  }
  closedir(dir);
}

// ---- Win32_Product ----------------------------------------------------------------------------

const WmiPropertyDef kProduct[] = {
    {"Caption", WMI_CIM_STRING, false},
    {"Description", WMI_CIM_STRING, false},
    {"IdentifyingNumber", WMI_CIM_STRING, true},
    {"InstallDate", WMI_CIM_STRING, false},
    {"InstallState", WMI_CIM_SINT16, false},
    {"Name", WMI_CIM_STRING, true},
    {"PackageName", WMI_CIM_STRING, false},
    {"Vendor", WMI_CIM_STRING, false},
    {"Version", WMI_CIM_STRING, true},
};

// The installed packages of dpkg's status file (status "install ok installed").
void EnumProduct(const std::vector<bool> &wanted, std::vector<WmiObject> *objects) {
  const WmiClassDef &cls = kClasses[7];
  bool want_date = wanted[Index(cls, "InstallDate")];
  // A system without dpkg has no such file: the loop does not run, the last flush finds no package
  // name, and the list stays as it was.
  std::ifstream in("/var/lib/dpkg/status");
  std::string line;
  std::map<std::string, std::string> fields;
  std::string last;
  // Ends one package's paragraph: adds an object if the package is installed, then empties the
  // fields. With no fields gathered it adds nothing, so repeated blank lines do no harm.
  auto flush = [&]() {
    std::string status = fields["Status"];
    // Tests the last word only, so "hold ok installed" counts too. The leading blank in the 10
    // compared characters matters: "install ok not-installed" ends in "-installed" and is left
    // out.
    if (!fields["Package"].empty() && status.size() >= 10 && status.compare(status.size() - 10, 10, " installed") == 0) {
      ObjectBuilder o(cls);
      std::string package = fields["Package"], arch = fields["Architecture"];
      o.Text("Name", package);
      o.Text("Caption", package);
      o.Text("Version", fields["Version"]);
      // The architecture tells apart two builds of one package installed side by side, such as
      // "name:amd64" and "name:i386".
      o.Text("IdentifyingNumber", arch.empty() ? package : package + ":" + arch);
      o.Text("PackageName", package + "_" + fields["Version"] + "_" + arch + ".deb");
      if (!fields["Maintainer"].empty()) o.Text("Vendor", fields["Maintainer"]);
      if (!fields["Description"].empty()) o.Text("Description", fields["Description"]);
      o.Signed("InstallState", 5); // installed
      if (want_date) {
        struct stat info {};
        // The status file has no dates, so the time the package's file list was last written
        // stands in. The list's name carries the architecture for packages that can be installed
        // for several at once, hence the second try.
        if (stat(("/var/lib/dpkg/info/" + package + ".list").c_str(), &info) == 0 ||
            stat(("/var/lib/dpkg/info/" + package + ":" + arch + ".list").c_str(), &info) == 0) {
          char date[16];
          struct tm when {};
          gmtime_r(&info.st_mtime, &when);
          // Eight digits and the terminator, such as "19700102", fit the 16 bytes. The day is
          // taken in UTC.
          strftime(date, sizeof(date), "%Y%m%d", &when);
          o.Text("InstallDate", date);
        }
      }
      objects->push_back(std::move(o.object));
    }
    // Needed also when the package was not reported; otherwise its fields would show up in the
    // next one.
    fields.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    // Only the first line of a long field is kept, so Description is the package's one-line
    // summary.
    if (line[0] == ' ' || line[0] == '\t') continue; // continuation of a long field
    size_t at = line.find(':');
    if (at == std::string::npos) continue;
    // Split at the first colon, so a value may contain more of them, as a version with an epoch
    // does: "Version: 1:2.3" gives "1:2.3".
    fields[line.substr(0, at)] = Trim(line.substr(at + 1));
  }
  // The last paragraph may end with the file instead of a blank line.
  flush();
}

// The order is fixed by the providers, which name their rows by number from 0 to 7. A new class
// belongs before the closing row and after the others, or those numbers have to change with it.
const WmiClassDef kClasses[] = {
    {"Win32_OperatingSystem", kOperatingSystem, static_cast<int32_t>(std::size(kOperatingSystem)), EnumOperatingSystem},
    {"Win32_ComputerSystem", kComputerSystem, static_cast<int32_t>(std::size(kComputerSystem)), EnumComputerSystem},
    {"Win32_Processor", kProcessor, static_cast<int32_t>(std::size(kProcessor)), EnumProcessor},
    {"Win32_PhysicalMemory", kPhysicalMemory, static_cast<int32_t>(std::size(kPhysicalMemory)), EnumPhysicalMemory},
    {"Win32_LogicalDisk", kLogicalDisk, static_cast<int32_t>(std::size(kLogicalDisk)), EnumLogicalDisk},
    {"Win32_VideoController", kVideoController, static_cast<int32_t>(std::size(kVideoController)), EnumVideoController},
    {"Win32_Process", kProcess, static_cast<int32_t>(std::size(kProcess)), EnumProcess},
    {"Win32_Product", kProduct, static_cast<int32_t>(std::size(kProduct)), EnumProduct},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

// The table is static, so the pointer stays valid and the caller does not free it.
const WmiClassDef *WmiProviders_Classes() { return kClasses; }

// Takes effect on the enumerations that follow. Paths are made by appending text that starts with
// "/", so the root needs no slash at its end. The /proc paths do not follow it.
void WmiProviders_SetSysRoot(const char *root) { g_sys_root = root != nullptr ? root : "/sys"; }

std::string WmiProviders_ServerName() { return HostName(); }

void WmiValue_SetText(WmiValue *value, const std::string &text) {
  value->present = true;
  value->text = text;
}

// Stores in the member for signed types and booleans. An unsigned property set through here would
// have its natural member left at 0.
void WmiValue_SetSigned(WmiValue *value, int64_t number) {
  value->present = true;
  value->integer = number;
}

void WmiValue_SetUnsigned(WmiValue *value, uint64_t number) {
  value->present = true;
  value->natural = number;
}

void WmiValue_SetBoolean(WmiValue *value, bool on) {
  value->present = true;
  value->integer = on ? 1 : 0;
}

// Writes the moment as CIM datetime text: 86400 seconds and 5 microseconds give
// "19700102000000.000005+000". The offset is always +000 because the fields come from gmtime_r, so
// the caller passes UTC seconds.
void WmiValue_SetTime(WmiValue *value, int64_t seconds, int64_t microseconds) {
  time_t when = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&when, &utc);
  char text[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The remainder keeps a
  // microsecond count of a million or more from widening the six-digit fraction; the excess is not
  // carried into the seconds.
  snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d.%06lld+000", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           static_cast<long long>(microseconds % 1000000));
  WmiValue_SetText(value, text);
}
