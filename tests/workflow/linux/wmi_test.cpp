// WMI queries answered from the running system. The providers are checked
// against independent tools in the same run (ps, df, dpkg-query, nproc,
// /proc/cpuinfo, os-release, uname); the WQL reader against tables of
// conditions on this test's own process; the task through real workflows.
#include "workflow/linux/wmi.h"
#include "workflow/linux/wmi-internal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/apigen.h"
#include "core/dictionary.h"
#include "tests/support/app_runtime.h"
#include "tests/support/file_tree.h"
#include "tests/support/tasklib_fixture.h"
#include "workflow/workflowinterop.h"

namespace {

// The standard output of a shell command.
std::string Output(const std::string &command) {
  std::string out;
  // A command that can't be started gives the same empty text as one that prints nothing, and the
  // exit status from pclose is dropped. Callers that need real output have to check for it
  // themselves. Standard error is not collected.
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  return out;
}

// Takes off the whole run of line ends at the back, not just one, so that the last line of a
// command's output compares equal to a plain value. Blanks stay.
std::string Chomp(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A final newline adds no empty last line: "a\nb\n" gives two lines, and an empty text gives none.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// An item as text: "null", a List as "[a|b]", any other value its text
// prefixed by its kind's initial (s: String, i: Int64, b: Boolean, f: Float64,
// u: Unknown).
std::string ItemText(Dictionary *dict, DictionaryItem *item) {
  // The kind goes into the text so that a comparison fails on a wrong type as well as on a wrong
  // value: the String 36 reads "s:36" and the Int64 36 reads "i:36".
  int32_t kind = Dictionary_ItemGetKind(dict, item);
  if (kind == DICTIONARY_KIND_NULL) return "null";
  if (kind == DICTIONARY_KIND_LIST) {
    Dictionary *list = nullptr;
    Dictionary_ItemGetChild(dict, item, &list);
    std::string text = "[";
    DictionaryItem *element = nullptr;
    bool more = list != nullptr && Dictionary_GetFirstItem(list, &element);
    while (more && element != nullptr) {
      // No element's text is ever empty (an empty String still reads "s:"), so a length above 1
      // means that an element stands before this one. A List of "en-US" and "" becomes
      // "[s:en-US|s:]".
      if (text.size() > 1) text += "|";
      text += ItemText(list, element);
      DictionaryItem *next = nullptr;
      more = Dictionary_ItemGetNext(list, element, &next);
      element = next;
    }
    return text + "]";
  }
  const char *text = nullptr;
  int32_t length = 0;
  Dictionary_ItemGetText(dict, item, &text, &length);
  // Built from the reported length, so a zero byte inside the value would not cut it short.
  std::string value = text != nullptr ? std::string(text, static_cast<size_t>(length)) : "";
  switch (kind) {
  case DICTIONARY_KIND_STRING: return "s:" + value;
  case DICTIONARY_KIND_INT64: return "i:" + value;
  case DICTIONARY_KIND_BOOLEAN: return "b:" + value;
  case DICTIONARY_KIND_FLOAT64: return "f:" + value;
  case DICTIONARY_KIND_UNKNOWN: return "u:" + value;
  // A kind without a letter of its own still gives a text, so a comparison shows the stray value
  // when it fails.
  default: return "?:" + value;
  }
}

using Row = std::map<std::string, std::string>;

// Flattens a List of objects into maps of property name to ItemText. The rows keep the order of
// the List, while the properties end up sorted by name, so a check of property order has to walk
// the object itself.
std::vector<Row> RowsOf(Dictionary *items) {
  std::vector<Row> rows;
  DictionaryItem *item = nullptr;
  bool more = Dictionary_GetFirstItem(items, &item);
  while (more && item != nullptr) {
    Dictionary *object = nullptr;
    Row row;
    if (Dictionary_ItemGetChild(items, item, &object) && object != nullptr) {
      DictionaryItem *property = nullptr;
      bool next_property = Dictionary_GetFirstItem(object, &property);
      while (next_property && property != nullptr) {
        const char *key = nullptr;
        Dictionary_ItemGetKey(object, property, &key);
        // The value is copied as text, so a row stays valid after the Dictionary it came from is
        // released.
        row[key != nullptr ? key : ""] = ItemText(object, property);
        DictionaryItem *after = nullptr;
        next_property = Dictionary_ItemGetNext(object, property, &after);
        property = after;
      }
    }
    // An item without a child object still adds an empty row, which keeps the number of rows equal
    // to the number of items.
    rows.push_back(row);
    DictionaryItem *next = nullptr;
    more = Dictionary_ItemGetNext(items, item, &next);
    item = next;
  }
  return rows;
}

// "rows" is filled whatever "ok" says, so that a test can also check that a refused query left no
// objects behind.
struct QueryResult {
  bool ok = false;
  std::vector<Row> rows;
};

// Runs one query and returns its answer as plain text. The namespace is empty unless a test passes
// one, and the namespace test expects an empty one to be accepted.
QueryResult Query(const std::string &query, const char *name_space = "") {
  Dictionary *holder = Dictionary_Create();
  Dictionary *items = nullptr;
  // The list is created inside "holder", and releasing the holder at the end is the only cleanup
  // done here. The rows therefore have to be read before that release.
  Dictionary_SetList(holder, "items", nullptr, &items);
  QueryResult result;
  result.ok = Wmi_Query(name_space, query.c_str(), items);
  result.rows = RowsOf(items);
  Dictionary_Release(&holder);
  return result;
}

std::string Me() { return std::to_string(getpid()); }

// The kernel's short name of this process, as ps's "comm" shows it.
std::string MyComm() {
  std::ifstream in("/proc/self/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

// ---- The providers against independent tools -----------------------------------------------

TEST(WmiProviders, ProcessesMatchPs) {
  // Processes come, go and rename themselves meanwhile: only those the same
  // in a query before and after ps are compared.
  const char kQuery[] = "SELECT ProcessId, ParentProcessId, Name, CommandLine FROM Win32_Process";
  QueryResult before = Query(kQuery);
  // Names may hold blanks (a test's program may be called "host-no claims"),
  // so each comes from a ps of its own, as the rest of its line.
  std::string ps = Output("ps -eo pid=,ppid=,args=");
  // The "=" after each column name gives it an empty title, which keeps ps from printing a header,
  // so every line is a process.
  std::string ps_names = Output("ps -eo pid=,comm=");
  QueryResult after = Query(kQuery);
  ASSERT_TRUE(before.ok);
  ASSERT_TRUE(after.ok);
  std::map<std::string, Row> by_pid, later;
  // Both maps are keyed by the prefixed text, "i:123" for process 123. The lookups further down
  // have to add the same prefix to the pids from ps.
  for (const Row &row : after.rows) later[row.at("ProcessId")] = row;
  for (const Row &row : before.rows) {
    auto found = later.find(row.at("ProcessId"));
    // The whole rows must agree, system properties included. A process that changed its name,
    // parent or command line between the two queries drops out, as does one that ended.
    if (found != later.end() && found->second == row) by_pid[row.at("ProcessId")] = row;
  }
  // Returns what is left of a line once the pid columns are read. Only the padding in front is
  // removed, so blanks inside a name or command line are kept.
  auto rest = [](std::istringstream &in) {
    std::string text;
    std::getline(in, text);
    size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start);
  };
  std::map<std::string, std::string> comm_of;
  for (const std::string &line : Lines(ps_names)) {
    std::istringstream in(line);
    std::string pid;
    in >> pid;
    comm_of[pid] = rest(in);
  }
  int compared = 0;
  for (const std::string &line : Lines(ps)) {
    std::istringstream in(line);
    std::string pid, ppid;
    in >> pid >> ppid;
    std::string args = rest(in);
    auto found = by_pid.find("i:" + pid);
    if (found == by_pid.end()) continue; // started after our query (ps itself, its shell)
    const Row &row = found->second;
    // Looked up with count first, because the process may have ended between the two ps runs. An
    // empty name then skips the name check below.
    std::string comm = comm_of.count(pid) != 0 ? comm_of[pid] : "";
    SCOPED_TRACE(line);
    EXPECT_EQ(row.at("ParentProcessId"), "i:" + ppid);
    // ps cuts names to 15 characters (the kernel gives its own threads
    // longer ones). Kernel threads (no command line) rename themselves after
    // each job they run, too fast for two looks to agree.
    // ps shows control characters and non-ASCII text its own way.
    auto plain = [](const std::string &text) {
      return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    };
    std::string name = row.at("Name").substr(2);
    if (row.at("CommandLine") != "null" && !comm.empty() && plain(name)) {
      // A 16-character name such as "systemd-journald" is cut to 15 and meets "systemd-journal"
      // from ps. Should ps print more than 15 characters, that many are compared. A name shorter
      // than the limit is compared whole.
      EXPECT_EQ(name.substr(0, std::max<size_t>(15, comm.size())), comm);
    }
    // A process without arguments (kernel threads) has no command line; ps
    // shows its name in brackets instead.
    if (row.at("CommandLine") == "null") {
      EXPECT_EQ(args.front(), '[');
    } else if (plain(row.at("CommandLine"))) {
      EXPECT_EQ(row.at("CommandLine"), "s:" + args);
    }
    compared++;
  }
  // Guards against passing with nothing checked: if no process survived the filters, the loop
  // above would have tested nothing.
  EXPECT_GT(compared, 0);
  // This process runs throughout and keeps its name, so it must be among the stable rows. That
  // gives one row whose name is known without ps.
  ASSERT_TRUE(by_pid.count("i:" + Me()));
  EXPECT_EQ(by_pid["i:" + Me()].at("Name"), "s:" + MyComm());
}

TEST(WmiProviders, DisksMatchDf) {
  QueryResult ours = Query("SELECT DeviceID, Size, FreeSpace, FileSystem FROM Win32_LogicalDisk");
  ASSERT_TRUE(ours.ok);
  std::map<std::string, Row> by_mount;
  // DeviceID holds the mount point here. The "s:" is dropped so that the key compares directly
  // with the paths df prints.
  for (const Row &row : ours.rows) by_mount[row.at("DeviceID").substr(2)] = row;
  ASSERT_TRUE(by_mount.count("/"));
  // Every file system df shows by default is a disk here, of the same size.
  for (const std::string &line : Lines(Output("df -B1 --output=size,target | tail -n +2"))) {
    std::istringstream in(line);
    std::string size, target;
    in >> size;
    std::getline(in, target);
    // The target is read as the rest of the line and then stripped of its padding, so a mount
    // point with blanks in it stays whole.
    target = target.substr(target.find_first_not_of(' '));
    SCOPED_TRACE(line);
    ASSERT_TRUE(by_mount.count(target));
    // Sizes travel as text: 64-bit numbers do.
    EXPECT_EQ(by_mount[target].at("Size"), "s:" + size);
  }
  // And every disk here is what df reports for its mount point.
  for (const auto &[mount, row] : by_mount) {
    SCOPED_TRACE(mount);
    // One df for each mount point, quoted for the shell because of blanks. "tail" leaves the data
    // line without the header; if df printed nothing, at(0) throws and the test fails.
    std::string line = Lines(Output("df -B1 --output=size,fstype '" + mount + "' | tail -n 1")).at(0);
    std::istringstream in(line);
    std::string size, type;
    in >> size >> type;
    EXPECT_EQ(row.at("Size"), "s:" + size);
    EXPECT_EQ(row.at("FileSystem"), "s:" + type);
  }
}

TEST(WmiProviders, ProductsMatchDpkgQuery) {
  QueryResult ours = Query("SELECT Name, Version FROM Win32_Product");
  // The status comes first on each line so that packages which are known to dpkg but not
  // installed, such as those removed with their configuration kept, can be left out below.
  std::string dpkg = Output("dpkg-query -W -f='${db:Status-Status} ${Package} ${Version}\\n'");
  ASSERT_TRUE(ours.ok);
  // Multisets, because one package can be installed for two architectures in the same version. The
  // architecture is not printed, so both give the same entry, and a set would hide a missing one.
  std::multiset<std::string> expected, seen;
  for (const std::string &line : Lines(dpkg))
    if (line.rfind("installed ", 0) == 0) expected.insert(line.substr(10));
  // Put together in the form left by cutting the 10 characters of "installed " off a dpkg line:
  // "installed foo 1.0" becomes "foo 1.0", which is Name, a blank and Version.
  for (const Row &row : ours.rows) seen.insert(row.at("Name").substr(2) + " " + row.at("Version").substr(2));
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(seen, expected);
  // LIKE and AND/OR against the same list.
  size_t lib = 0, lib_or_dpkg = 0;
  for (const std::string &entry : expected) {
    lib += entry.rfind("lib", 0) == 0;
    // The blank after "dpkg" ends the name, so "dpkg-dev 1.0" is not counted, just as Name =
    // 'dpkg' does not select it.
    lib_or_dpkg += entry.rfind("lib", 0) == 0 || entry.rfind("dpkg ", 0) == 0;
  }
  // The pattern is in capitals while the count was taken with "lib", so this also requires LIKE to
  // ignore case.
  EXPECT_EQ(Query("SELECT Name FROM Win32_Product WHERE Name LIKE 'LIB%'").rows.size(), lib);
  EXPECT_EQ(Query("SELECT Name FROM Win32_Product WHERE Name LIKE 'lib%' OR Name = 'dpkg'").rows.size(),
            lib_or_dpkg);
  // A condition joined with its own negation selects nothing. This holds only if NOT applies to
  // the second LIKE.
  EXPECT_EQ(Query("SELECT Name FROM Win32_Product WHERE Name LIKE 'lib%' AND NOT Name LIKE 'lib%'").rows.size(), 0u);
}

TEST(WmiProviders, ProcessorsMatchCpuinfoAndNproc) {
  QueryResult cpus = Query("SELECT Name, NumberOfLogicalProcessors, NumberOfCores FROM Win32_Processor");
  QueryResult system = Query("SELECT NumberOfLogicalProcessors, NumberOfProcessors FROM Win32_ComputerSystem");
  std::string listed = Chomp(Output("grep -c '^processor' /proc/cpuinfo"));
  std::string packages = Chomp(Output("grep '^physical id' /proc/cpuinfo | sort -u | wc -l"));
  std::string model = Chomp(Output("grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//'"));
  long online = std::atol(Output("nproc --all").c_str());
  ASSERT_TRUE(cpus.ok);
  ASSERT_TRUE(system.ok);
  ASSERT_FALSE(cpus.rows.empty());
  long logical = 0;
  // Win32_Processor has a row for each physical package, so the logical processors are summed over
  // the rows before they are compared with the "processor" entries in cpuinfo.
  for (const Row &row : cpus.rows) logical += std::atol(row.at("NumberOfLogicalProcessors").substr(2).c_str());
  EXPECT_EQ(std::to_string(logical), listed);
  EXPECT_GE(online, logical); // offline processors are missing from cpuinfo only
  EXPECT_GE(static_cast<long>(std::atol(Output("nproc").c_str())), 1);
  // Some architectures print no "physical id" in cpuinfo. The count is then 0 and there is nothing
  // to compare with; the model name below is skipped in the same way.
  if (std::atol(packages.c_str()) > 0) {
    EXPECT_EQ(std::to_string(cpus.rows.size()), packages);
  }
  if (!model.empty()) {
    EXPECT_EQ(cpus.rows[0].at("Name"), "s:" + model);
  }
  ASSERT_EQ(system.rows.size(), 1u);
  EXPECT_EQ(system.rows[0].at("NumberOfLogicalProcessors"), "i:" + listed);
  // Ties the two classes together: the computer system's processor count has to equal the number
  // of Win32_Processor rows, also on machines where cpuinfo gives no package count.
  EXPECT_EQ(system.rows[0].at("NumberOfProcessors"), "i:" + std::to_string(cpus.rows.size()));
}

TEST(WmiProviders, OperatingSystemMatchesOsReleaseAndUname) {
  QueryResult os = Query("SELECT * FROM Win32_OperatingSystem");
  // The shell reads os-release itself, so quotes and escapes in PRETTY_NAME are resolved by its
  // rules. The copy in /usr/lib is used when the one in /etc can't be read.
  std::string pretty = Chomp(Output(". /etc/os-release 2>/dev/null || . /usr/lib/os-release; printf '%s' \"$PRETTY_NAME\""));
  std::string release = Chomp(Output("uname -r"));
  std::string total = Chomp(Output("awk '/^MemTotal:/ {print $2}' /proc/meminfo"));
  ASSERT_TRUE(os.ok);
  ASSERT_EQ(os.rows.size(), 1u);
  const Row &row = os.rows[0];
  EXPECT_EQ(row.at("Caption"), "s:" + pretty);
  EXPECT_EQ(row.at("Version"), "s:" + release);
  EXPECT_EQ(row.at("OSType"), "i:36");
  EXPECT_EQ(row.at("Primary"), "b:true");
  EXPECT_EQ(row.at("TotalVisibleMemorySize"), "s:" + total); // KiB, 64-bit: text
  // The form is fourteen digits down to the second, a point, six digits of microseconds and the
  // offset from UTC in minutes, which is required to be +000.
  EXPECT_TRUE(std::regex_match(row.at("LastBootUpTime"), std::regex(R"(s:\d{14}\.\d{6}\+000)")))
      << row.at("LastBootUpTime");
  // An array of strings becomes a List of Strings.
  EXPECT_TRUE(std::regex_match(row.at("MUILanguages"), std::regex(R"(\[s:[A-Za-z-]+\])")))
      << row.at("MUILanguages");

  QueryResult memory = Query("SELECT Capacity FROM Win32_PhysicalMemory");
  ASSERT_EQ(memory.rows.size(), 1u);
  // MemTotal is in KiB and Capacity in bytes: 8000000 KiB must come back as 8192000000. That is
  // beyond 32 bits, hence atoll, and the property is text as other 64-bit numbers are.
  EXPECT_EQ(memory.rows[0].at("Capacity"), "s:" + std::to_string(std::atoll(total.c_str()) * 1024));
  // Video controllers depend on the machine; the class answers either way.
  EXPECT_TRUE(Query("SELECT Name, DeviceID FROM Win32_VideoController").ok);
}

// Graphics cards and firmware names from a device tree of the test's own:
// the machine may have neither.
TEST(WmiProviders, VideoControllersAndTheMachineComeFromTheDeviceTree) {
  // The tree stands in for /sys and holds just the entries written here, so the expected values
  // below are the same on every machine.
  TempTree sys;
  sys.Write("class/drm/card0/device/uevent", "DRIVER=virtio-gpu\nPCI_SLOT_NAME=0000:00:02.0\n");
  sys.Write("class/drm/card0/device/vendor", "0x1af4\n");
  sys.Write("class/drm/card0/device/device", "0x1050\n");
  // A disconnected output that lists a mode. Its 640x480 must not be reported, although its name
  // sorts before the connected one.
  sys.Write("class/drm/card0-HDMI-A-1/status", "disconnected\n");
  sys.Write("class/drm/card0-HDMI-A-1/modes", "640x480\n");
  sys.Write("class/drm/card0-Virtual-1/status", "connected\n");
  sys.Write("class/drm/card0-Virtual-1/modes", "1280x800\n1024x768\n");
  sys.Write("class/drm/renderD128/dev", "226:128\n"); // a render node is no card
  sys.MakeDir("class/drm/card1");                        // a card without a device
  // The directory is named after the DRIVER given in the card's uevent, which is how the version
  // 1.2 is tied to the card.
  sys.Write("module/virtio-gpu/version", "1.2\n");
  sys.Write("class/dmi/id/sys_vendor", "Example Maker\n");
  sys.Write("class/dmi/id/product_name", "Model 7\n");
  WmiProviders_SetSysRoot(sys.root().c_str());
  QueryResult cards = Query("SELECT * FROM Win32_VideoController");
  QueryResult machine = Query("SELECT Manufacturer, Model FROM Win32_ComputerSystem");
  // Reset before the first ASSERT: a failing one returns from the test at once, and the root would
  // stay on the temporary tree for the tests that follow.
  WmiProviders_SetSysRoot(nullptr);
  ASSERT_TRUE(cards.ok);
  // Two rows for card0 and card1. The connector entries such as card0-Virtual-1 begin with "card"
  // too, but must not be counted as cards.
  ASSERT_EQ(cards.rows.size(), 2u);
  // Rows are read with [] here, not with at(). A missing property then gives an empty text, which
  // fails the comparison without throwing.
  Row card = cards.rows[0];
  // lspci names the slot's device when it is installed; else the driver does.
  std::string lspci = Output("command -v lspci >/dev/null && lspci -mm -s 0000:00:02.0 | cut -d'\"' -f6");
  // lspci looks at the real machine, not at the temporary tree, so its answer depends on what sits
  // in that slot. Cut at the quotes, field 6 of its line is the device name (2 is the class, 4 the
  // vendor). It is empty without lspci or without a device there.
  std::string name = Chomp(lspci).empty() ? "virtio-gpu" : Chomp(lspci);
  EXPECT_EQ(card["DeviceID"], "s:VideoController1");
  EXPECT_EQ(card["Name"], "s:" + name);
  // Made from the two id files: "0x1af4" and "0x1050" lose the "0x" and are written in capitals.
  EXPECT_EQ(card["PNPDeviceID"], "s:PCI\\VEN_1AF4&DEV_1050");
  EXPECT_EQ(card["InstalledDisplayDrivers"], "s:virtio-gpu");
  EXPECT_EQ(card["DriverVersion"], "s:1.2");
  EXPECT_EQ(card["CurrentHorizontalResolution"], "i:1280"); // the connected output's first mode
  EXPECT_EQ(card["CurrentVerticalResolution"], "i:800");
  EXPECT_TRUE(std::regex_match(card["__PATH"], std::regex(R"(s:\\\\[^\\]+\\root\\cimv2:Win32_VideoController\.DeviceID="VideoController1")")))
      << card["__PATH"];
  EXPECT_EQ(cards.rows[1]["DeviceID"], "s:VideoController2");
  // With no driver and no PCI slot to name it, the card goes by its directory name. It still takes
  // the next number in DeviceID.
  EXPECT_EQ(cards.rows[1]["Name"], "s:card1");
  EXPECT_EQ(cards.rows[1]["CurrentHorizontalResolution"], "null");
  ASSERT_EQ(machine.rows.size(), 1u);
  EXPECT_EQ(machine.rows[0]["Manufacturer"], "s:Example Maker");
  EXPECT_EQ(machine.rows[0]["Model"], "s:Model 7");
}

// ---- System properties and value types -----------------------------------------------------

TEST(WmiObjects, CarryTheSystemPropertiesAndThePathOnlyWithTheKeys) {
  std::string host = Chomp(Output("hostname"));
  QueryResult all = Query("SELECT * FROM Win32_Process WHERE ProcessId = " + Me());
  ASSERT_TRUE(all.ok);
  ASSERT_EQ(all.rows.size(), 1u);
  Row row = all.rows[0];
  // The key is Handle, a String, and so it stands in quotes in the path, although it holds the
  // same digits as the Int64 ProcessId.
  std::string relative = "Win32_Process.Handle=\"" + Me() + "\"";
  EXPECT_EQ(row["__CLASS"], "s:Win32_Process");
  EXPECT_EQ(row["__GENUS"], "i:2");
  EXPECT_EQ(row["__RELPATH"], "s:" + relative);
  EXPECT_EQ(row["__SERVER"], "s:" + host);
  EXPECT_EQ(row["__NAMESPACE"], "s:root\\cimv2");
  EXPECT_EQ(row["__PATH"], "s:\\\\" + host + "\\root\\cimv2:" + relative);
  // The seven are the system properties themselves: __GENUS, __CLASS, __RELPATH, __PROPERTY_COUNT,
  // __SERVER, __NAMESPACE and __PATH. The count covers only the properties of the class.
  EXPECT_EQ(row["__PROPERTY_COUNT"], "i:" + std::to_string(row.size() - 7));
  EXPECT_EQ(row["Handle"], "s:" + Me());
  EXPECT_EQ(row["WorkingSetSize"].substr(0, 2), "s:"); // uint64: text
  EXPECT_EQ(row["ThreadCount"].substr(0, 2), "i:");    // uint32: VT_I4
  EXPECT_TRUE(std::regex_match(row["CreationDate"], std::regex(R"(s:\d{14}\.\d{6}\+000)")));
  char exe[4096] = "";
  // readlink adds no terminating zero, so the path is built from the returned length.
  ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(length, 0);
  EXPECT_EQ(row["ExecutablePath"], "s:" + std::string(exe, static_cast<size_t>(length)));

  // Without the key property the object has no path: those stay Null.
  QueryResult some = Query("SELECT Name FROM Win32_Process WHERE ProcessId = " + Me());
  ASSERT_EQ(some.rows.size(), 1u);
  EXPECT_EQ(some.rows[0]["__CLASS"], "s:Win32_Process");
  EXPECT_EQ(some.rows[0]["__RELPATH"], "null");
  EXPECT_EQ(some.rows[0]["__PATH"], "null");
  EXPECT_EQ(some.rows[0]["__PROPERTY_COUNT"], "i:1");
  // The seven system properties and Name. The size shows that __PATH and __RELPATH are present
  // with a Null value and not left out, and that the ProcessId used in WHERE is not added to the
  // answer.
  EXPECT_EQ(some.rows[0].size(), 8u);

  // A class with three keys names them all, in its path's order.
  QueryResult product = Query("SELECT IdentifyingNumber, Name, Version FROM Win32_Product WHERE Name = 'dpkg'");
  ASSERT_EQ(product.rows.size(), 1u);
  EXPECT_TRUE(std::regex_match(product.rows[0]["__RELPATH"],
                               std::regex(R"(s:Win32_Product\.IdentifyingNumber="dpkg:[^"]+",Name="dpkg",Version="[^"]+")")))
      << product.rows[0]["__RELPATH"];
}

TEST(WmiAddValue, ConvertsEachVariantTypeByTheTable) {
  // Fills every value field from the arguments. A case sets the field that belongs to its type and
  // leaves the others zero or empty, so a conversion that read the wrong field would show up as 0
  // or an empty text.
  auto scalar = [](uint16_t vt, int64_t integer, uint64_t natural, double real, const char *text) {
    WmiVariant value;
    value.vt = vt;
    value.integer = integer;
    value.unsigned_integer = natural;
    value.real = real;
    value.text = text;
    return value;
  };
  WmiVariant strings = scalar(WMI_VT_BSTR | WMI_VT_ARRAY, 0, 0, 0, "");
  // The empty text in the middle must remain an element of its own; dropping it would shift the
  // ones after it.
  for (const char *text : {"en-US", "", "de-DE"}) strings.elements.push_back(scalar(WMI_VT_BSTR, 0, 0, 0, text));
  WmiVariant numbers = scalar(WMI_VT_UI1 | WMI_VT_ARRAY, 0, 0, 0, "");
  for (uint64_t n : {0u, 255u}) numbers.elements.push_back(scalar(WMI_VT_UI1, 0, n, 0, ""));
  WmiVariant odd_array = scalar(13 | WMI_VT_ARRAY, 0, 0, 0, ""); // VT_UNKNOWN elements
  odd_array.elements.push_back(scalar(13, 0, 0, 0, ""));
  // Where signs change, the bits are kept and read anew. The I1 -1 is the byte 0xFF and gives 255;
  // the UI2 65535 is 0xFFFF, which is -1 as a signed 16-bit number; the UI4 4294967295 likewise
  // gives -1, while 7 stays 7. The UI8 keeps its full unsigned value.
  const struct {
    const char *name;
    WmiVariant value;
    const char *item; // "" when left out
  } cases[] = {
      {"null", scalar(WMI_VT_NULL, 0, 0, 0, ""), "null"},
      {"i2", scalar(WMI_VT_I2, -5, 0, 0, ""), "i:-5"},
      {"i4", scalar(WMI_VT_I4, -2147483647 - 1, 0, 0, ""), "i:-2147483648"},
      {"i8", scalar(WMI_VT_I8, 9000000000000000000, 0, 0, ""), "i:9000000000000000000"},
      {"i1", scalar(WMI_VT_I1, -1, 0, 0, ""), "i:255"}, // the byte read unsigned
      {"ui1", scalar(WMI_VT_UI1, 0, 200, 0, ""), "i:200"},
      {"ui2", scalar(WMI_VT_UI2, 0, 65535, 0, ""), "u:-1"}, // read signed
      {"ui4", scalar(WMI_VT_UI4, 0, 4294967295u, 0, ""), "u:-1"},
      {"ui4small", scalar(WMI_VT_UI4, 0, 7, 0, ""), "u:7"},
      {"ui8", scalar(WMI_VT_UI8, 0, 18446744073709551615u, 0, ""), "u:18446744073709551615"},
      {"r4", scalar(WMI_VT_R4, 0, 0, 1.5, ""), "f:1.5"},
      {"r8", scalar(WMI_VT_R8, 0, 0, -0.25, ""), "f:-0.25"},
      {"bstr", scalar(WMI_VT_BSTR, 0, 0, 0, "h\xc3\xa9llo"), "s:h\xc3\xa9llo"},
      {"true", scalar(WMI_VT_BOOL, -1, 0, 0, ""), "b:true"},
      {"false", scalar(WMI_VT_BOOL, 0, 0, 0, ""), "b:false"},
      {"strings", strings, "[s:en-US|s:|s:de-DE]"},
      {"bytes", numbers, "[i:0|i:255]"},
      {"empty", scalar(WMI_VT_EMPTY, 0, 0, 0, ""), ""},
      {"unknown", scalar(13, 0, 0, 0, ""), ""},
      {"date", scalar(7, 0, 0, 0, ""), ""}, // VT_DATE is not in the table
      {"oddarray", odd_array, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Dictionary *dict = Dictionary_Create();
    // The return value tells whether an item was added. For a type outside the table it must be
    // false, and the Dictionary must stay empty, without even a Null under that name.
    EXPECT_EQ(Wmi_AddValue(dict, c.name, c.value), c.item[0] != '\0');
    DictionaryItem *item = nullptr;
    if (c.item[0] == '\0') {
      EXPECT_EQ(Dictionary_GetCount(dict), 0);
    } else {
      ASSERT_TRUE(Dictionary_FindItem(dict, c.name, nullptr, &item));
      std::string text = ItemText(dict, item);
      // The number of digits in a float's text is left open, so "1.5" and "1.500000" would both
      // pass.
      if (text.rfind("f:", 0) == 0) // compare floats by value
        EXPECT_DOUBLE_EQ(std::atof(text.c_str() + 2), std::atof(c.item + 2));
      else
        EXPECT_EQ(text, c.item);
    }
    Dictionary_Release(&dict);
  }
}

// ---- The WQL reader --------------------------------------------------------------------------

TEST(WmiQuery, WhereConditionsSelectByNumbersTextsAndLike) {
  // The cases are built from this program's own short name. It must have at least two characters,
  // hold no quote, and begin with a letter, a digit or an underscore for the patterns below to
  // mean what they say.
  std::string me = Me(), comm = MyComm();
  std::string parent = std::to_string(getppid());
  // Selects exactly this process. Joined by AND to another condition it turns the row count into
  // that condition's truth value: 1 for true, 0 for false.
  std::string mine = "ProcessId = " + me;
  std::string spread = "%";
  // For the name "abc" this builds "%a%b%c%", where each % has to match nothing. With "_" added,
  // the pattern needs one character more than the name has, so the matcher must try its ways and
  // then give up.
  for (char c : comm) spread += std::string(1, c) + "%";
  // To trace the precedence cases: no process has id 0 or 1 and is this one too, so "mine OR (0
  // AND 1)" leaves mine and counts 1, while "(mine OR 0) AND 1" asks one process for two ids and
  // counts 0.
  const struct {
    std::string where;
    size_t count;
  } cases[] = {
      {mine, 1},
      {mine + " AND Name = '" + comm + "'", 1},
      {mine + " AND Name = 'no such name'", 0},
      {mine + " AND NAME = \"" + comm + "\"", 1}, // names and either quote
      {"(" + mine + " OR ProcessId = " + parent + ")", me == parent ? 1u : 2u},
      {mine + " OR ProcessId = 0 AND ProcessId = 1", 1}, // AND binds first
      {"(" + mine + " OR ProcessId = 0) AND ProcessId = 1", 0},
      {"NOT (" + mine + ") AND " + mine, 0},
      {"NOT ProcessId <> " + me + " AND " + mine, 1},
      {me + " = ProcessId", 1}, // literal first
      {"ProcessId >= " + me + " AND ProcessId <= " + me, 1},
      {"ProcessId > " + me + " AND " + mine, 0},
      {"ProcessId < " + me + " AND " + mine, 0},
      {"ProcessId != " + me + " AND " + mine, 0},
      {"ProcessId > " + std::to_string(getpid() - 1) + ".5 AND " + mine, 1}, // fractions
      {"ProcessId = '" + me + "'", 1}, // a number in quotes
      {mine + " AND Name LIKE '" + comm.substr(0, 3) + "%'", 1},
      {mine + " AND Name LIKE '_" + comm.substr(1) + "'", 1},
      {mine + " AND Name LIKE '%'", 1},
      {mine + " AND Name LIKE '[" + comm.substr(0, 1) + "]%'", 1},
      {mine + " AND Name LIKE '[^" + comm.substr(0, 1) + "]%'", 0},
      {mine + " AND Name NOT LIKE '%'", 0},
      {mine + " AND Name LIKE '" + comm + "_'", 0},
      {mine + " AND Name LIKE '" + spread + "'", 1}, // a % between every character
      {mine + " AND Name LIKE '" + spread + "_'", 0},
      {mine + " AND Name LIKE '%%" + comm.substr(comm.size() - 2) + "'", 1},
      {mine + " AND Name LIKE '[a-z0-9_]%'", 1},
      {mine + " AND Name LIKE '[" + comm.substr(0, 1) + "'", 0}, // an open set matches nothing
      {mine + " AND ExecutablePath IS NOT NULL", 1},
      {mine + " AND ExecutablePath IS NULL", 0},
      {mine + " AND ExecutablePath = NULL", 0},
      {mine + " AND Handle = '" + me + "'", 1},
      {mine + " AND WorkingSetSize > 0", 1}, // 64-bit, compared as a number
      {mine + " AND WorkingSetSize < 1", 0},
      {mine + " AND CreationDate > '19700101'", 1}, // datetimes compare as text
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.where);
    QueryResult result = Query("SELECT ProcessId FROM Win32_Process WHERE " + c.where);
    // Also required where the count is 0: a condition that selects nothing is a query that
    // succeeded, unlike one that can't be read.
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.rows.size(), c.count);
  }
  // Keywords, class and property names ignore case; answers use the class's spelling.
  QueryResult lower = Query("select processid from win32_process where processid = " + me);
  ASSERT_EQ(lower.rows.size(), 1u);
  EXPECT_EQ(lower.rows[0]["ProcessId"], "i:" + me);
  EXPECT_EQ(lower.rows[0]["__CLASS"], "s:Win32_Process");
  // Booleans against TRUE and FALSE; 16-bit numbers.
  EXPECT_EQ(Query("SELECT Caption FROM Win32_OperatingSystem WHERE Primary = TRUE AND OSType = 36").rows.size(), 1u);
  // The opposite of the query before: both sides are false for the same single object, so OR must
  // leave nothing.
  EXPECT_EQ(Query("SELECT Caption FROM Win32_OperatingSystem WHERE Primary = FALSE OR OSType <> 36").rows.size(), 0u);
  // Numbers beyond 32 bits on a 64-bit property.
  QueryResult root = Query("SELECT DeviceID FROM Win32_LogicalDisk WHERE DeviceID = '/' AND Size > 4 AND Size < 18446744073709551615");
  // The upper bound is the largest unsigned 64-bit number. Read as a signed one it would be -1,
  // and no size would lie below it.
  EXPECT_EQ(root.rows.size(), 1u);
}

TEST(WmiQuery, NamespacesAcceptedAndRefused) {
  // Accepted is root\cimv2 in either slash and any case, alone or after a server part that names
  // this machine as "." or "localhost". Another server, another namespace, a longer path or a
  // missing root is refused.
  const struct {
    const char *name_space;
    bool ok;
  } cases[] = {
      {"", true}, {"root\\cimv2", true}, {"root/cimv2", true}, {"ROOT\\CIMV2", true},
      {"\\\\.\\root\\cimv2", true}, {"\\\\localhost\\root\\cimv2", true}, {"//./root/cimv2", true},
      {"//LOCALHOST/root/cimv2", true},
      {"root\\default", false}, {"\\\\otherhost\\root\\cimv2", false}, {"root\\cimv2\\sub", false},
      {"cimv2", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name_space);
    // The query is valid and has one object to return, so the outcome depends on the namespace
    // alone.
    QueryResult result = Query("SELECT Caption FROM Win32_OperatingSystem", c.name_space);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.rows.size(), c.ok ? 1u : 0u);
  }
}

TEST(WmiQuery, BadQueriesFailWithoutObjects) {
  // Parentheses that open and never close. A reader that calls itself for each one has to stop at
  // its depth limit, or it would use up the stack.
  std::string deep_open(100000, '(');
  // These parentheses are balanced and the condition is valid, so the depth is the one reason left
  // to refuse the query.
  std::string nested = "SELECT Name FROM Win32_Process WHERE " + std::string(WMI_MAX_DEPTH + 2, '(') +
                       "ProcessId = 1" + std::string(WMI_MAX_DEPTH + 2, ')');
  std::string nots = "SELECT Name FROM Win32_Process WHERE ";
  // NOT nests like a parenthesis but needs no closing sign, so it has to count towards the limit
  // as well.
  for (int i = 0; i < 5000; i++) nots += "NOT ";
  nots += "ProcessId = 1";
  // A chain of ORs is as deep as it is long: beyond the limit it is refused.
  std::string chain = "SELECT Name FROM Win32_Process WHERE ProcessId = 1";
  for (int i = 0; i < 100000; i++) chain += " OR ProcessId = 1";
  std::string junk;
  // Repeats 18 characters that matter to the reader (quotes, brackets, wildcards, operators) up to
  // 1024. The text is fixed, not random, so a failure can be repeated.
  for (int i = 0; i < 1024; i++) junk += static_cast<char>("S(E'L\"E*C%T_ =<>\\)"[i % 18]);
  const std::string cases[] = {
      "",
      "SELECT",
      "SELECT * FROM",
      "SELECT * FROM Win32_DiskDrive",           // a class not served
      "SELECT NoSuch FROM Win32_Process",        // unknown property
      "SELECT Name, FROM Win32_Process",
      "SELECT * FROM Win32_Process WHERE",
      "SELECT * FROM Win32_Process WHERE NoSuch = 1",
      "SELECT * FROM Win32_Process WHERE Name = 'unterminated",
      "SELECT * FROM Win32_Process WHERE Name = \"unterminated",
      "SELECT * FROM Win32_Process WHERE Name LIKE 5",
      "SELECT * FROM Win32_Process WHERE Name IS 5",
      "SELECT * FROM Win32_Process WHERE (ProcessId = 1",
      "SELECT * FROM Win32_Process WHERE ProcessId = 1)",
      "SELECT * FROM Win32_Process WHERE ProcessId == 1",
      "SELECT * FROM Win32_Process WHERE ProcessId = 1 AND",
      "SELECT * FROM Win32_Process extra",
      "SELECT * FROM Win32_Process; DROP",
      "SELECT * FROM Win32_OperatingSystem WHERE MUILanguages = 'en-US'", // arrays are not compared
      "SELECT * FROM Win32_Process WHERE 1 = 1",
      "SELECT * FROM Win32_Process WHERE ProcessId = 12abc",
      "SELECT * FROM Win32_Process WHERE " + deep_open,
      nested,
      nots,
      chain,
      junk,
      "SELECT * FROM Win32_Process WHERE Name = '" + std::string(1024, 'x'),
  };
  for (const std::string &query : cases) {
    // Cut to 80 characters, since some of these queries are over 100000 long.
    SCOPED_TRACE(query.substr(0, 80));
    QueryResult result = Query(query);
    EXPECT_FALSE(result.ok);
    // A refused query must not leave part of an answer: the list stays empty even where the error
    // comes at the very end of the text.
    EXPECT_TRUE(result.rows.empty());
  }
  // Nesting within the limit is read.
  std::string fits = "SELECT Name FROM Win32_Process WHERE " + std::string(WMI_MAX_DEPTH - 1, '(') +
                     "ProcessId = " + Me() + std::string(WMI_MAX_DEPTH - 1, ')');
  EXPECT_EQ(Query(fits).rows.size(), 1u);
  std::string long_chain = "SELECT Name FROM Win32_Process WHERE ProcessId = " + Me();
  // Counting starts at 1 because the chain already holds one condition, so it ends with exactly
  // WMI_MAX_CONDITIONS. The added ones match no process, which leaves the one row for this
  // process.
  for (int i = 1; i < WMI_MAX_CONDITIONS; i++) long_chain += " OR ProcessId = 0";
  EXPECT_EQ(Query(long_chain).rows.size(), 1u);
}

// ---- The task ----------------------------------------------------------------------------------

struct WmiTasks : TaskLibFixture {
  // Gives each run a task name of its own, since one test loads several tasks into the same flow.
  int serial = 0;

  struct TaskRun {
    std::string outcome; // "matched", "notMatched" or ""
    std::string errors;
    // In the form of ItemText, such as "i:1". It stays empty when the task's status has no
    // itemCount, so that case differs from "i:0".
    std::string item_count;
    std::vector<Row> items;
  };

  // Runs one WMI task (args: YAML flow-mapping entries).
  TaskRun RunWmi(const std::string &args) {
    std::string name = "wmi" + std::to_string(serial++);
    // The two ways out of the task lead to probes that report their own name. Which one ran is
    // thus read from the probes and not from the task itself.
    std::string yaml = name + ": {type: WMI, " + args +
                       ", matched: matchedProbe, notMatched: notMatchedProbe}\n"
                       "matchedProbe: {type: Probe, report: matched}\n"
                       "notMatchedProbe: {type: Probe, report: notMatched}\n";
    EXPECT_TRUE(flow->Load(yaml)) << yaml;
    // Remembers how many notes there are before the task starts, so that the reports of earlier
    // runs in the same test are not taken for this one's.
    size_t first = harness.notes_.size();
    TaskRun run;
    Task *task = flow->StartTask(name.c_str());
    EXPECT_NE(task, nullptr);
    // EXPECT and a return, because ASSERT can't be used in a function that returns a value. The
    // empty run then fails the caller's checks.
    if (task == nullptr) return run;
    EXPECT_TRUE(flow->FinishTask(task));
    // The reports are joined: if both probes ran, the outcome would be "matchednotMatched" and
    // equal neither expected text.
    for (const std::string &report : ProbeReports(harness, first)) run.outcome += report;
    run.errors = TaskLib_Errors(task);
    Dictionary *status = Task_GetStatus(task);
    DictionaryItem *count = nullptr;
    if (Dictionary_FindItem(status, "itemCount", nullptr, &count)) run.item_count = ItemText(status, count);
    Dictionary *items = nullptr;
    // The rows are copied out as text, so the caller doesn't hold on to the task's status.
    if (Dictionary_GetList(status, "items", &items) && items != nullptr) run.items = RowsOf(items);
    return run;
  }
};

TEST_F(WmiTasks, ReportsItemsFiltersByKeysAndChoosesTheOutcome) {
  std::string pretty = Chomp(Output(". /etc/os-release 2>/dev/null || . /usr/lib/os-release; printf '%s' \"$PRETTY_NAME\""));
  std::string query = "query: 'SELECT Caption FROM Win32_OperatingSystem'";

  TaskRun all = RunWmi(query);
  EXPECT_EQ(all.outcome, "matched");
  EXPECT_EQ(all.errors, "");
  EXPECT_EQ(all.item_count, "i:1");
  ASSERT_EQ(all.items.size(), 1u);
  EXPECT_EQ(all.items[0]["Caption"], "s:" + pretty);
  EXPECT_EQ(all.items[0]["__CLASS"], "s:Win32_OperatingSystem");

  TaskRun key = RunWmi(query + ", key: Caption");
  EXPECT_EQ(key.outcome, "matched");
  ASSERT_EQ(key.items.size(), 1u);
  // The whole row is compared, which shows that the filter removes the system properties too
  // unless they are named.
  EXPECT_EQ(key.items[0], (Row{{"Caption", "s:" + pretty}}));

  // A key given as a macro filters by the name it expands to.
  setenv("KVT_WMI_KEY", "Caption", 1);
  // The macro is in quotes because a bare brace would open a mapping in YAML. RunWmi returns after
  // the task has finished, so the variable can be removed right afterwards.
  TaskRun macro = RunWmi(query + ", key: '{Env:KVT_WMI_KEY}'");
  unsetenv("KVT_WMI_KEY");
  ASSERT_EQ(macro.items.size(), 1u);
  EXPECT_EQ(macro.items[0], (Row{{"Caption", "s:" + pretty}}));

  // "keys" wins over "key"; its texts are expanded too.
  setenv("KVT_WMI_KEY", "__CLASS", 1);
  TaskRun keys = RunWmi(query + ", key: Caption, keys: ['{Env:KVT_WMI_KEY}', __GENUS]");
  unsetenv("KVT_WMI_KEY");
  ASSERT_EQ(keys.items.size(), 1u);
  // Caption is missing from the row, so "key" was not added to the list in "keys". System
  // properties can be picked like the others.
  EXPECT_EQ(keys.items[0], (Row{{"__CLASS", "s:Win32_OperatingSystem"}, {"__GENUS", "i:2"}}));

  // A verbose task logs the results before and after the filter.
  TaskRun verbose = RunWmi(query + ", key: Caption, verbose: true");
  EXPECT_EQ(verbose.outcome, "matched");
  EXPECT_EQ(Logged("Raw query results"), 1);
  EXPECT_EQ(Logged("Query results"), 1);

  // Objects left without properties do not match, but are still counted.
  TaskRun emptied = RunWmi(query + ", key: NoSuchProperty");
  EXPECT_EQ(emptied.outcome, "notMatched");
  EXPECT_EQ(emptied.item_count, "i:1");
}

TEST_F(WmiTasks, NothingFoundOrABadQueryIsNotMatchedWithoutAnError) {
  // An empty answer, a query that can't be read, a refused namespace and an unknown class all look
  // the same to a workflow: notMatched, no error and an itemCount of 0.
  const struct {
    std::string args;
    const char *errors;
  } cases[] = {
      {"query: 'SELECT * FROM Win32_Process WHERE ProcessId = 0'", ""},
      {"query: 'SELECT FROM WHERE'", ""},
      {"query: \"SELECT * FROM Win32_Process WHERE Name = 'open\"", ""},
      {"query: 'SELECT * FROM Win32_Process', server: 'root\\default'", ""},
      {"query: 'SELECT * FROM Win32_NoSuchClass'", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    TaskRun run = RunWmi(c.args);
    EXPECT_EQ(run.outcome, "notMatched");
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_EQ(run.item_count, "i:0");
    EXPECT_TRUE(run.items.empty());
  }
  TaskRun missing = RunWmi("server: 'root\\cimv2'");
  // Without a query the task fails before it chooses a way out, so neither probe runs. This is the
  // case that sets an error.
  EXPECT_EQ(missing.outcome, "");
  EXPECT_EQ(missing.errors, "Task_Error_MissingArg");
  EXPECT_EQ(Logged("\"query\" argument not defined"), 1);
}

TEST_F(WmiTasks, AQueryLongerThanItsBufferFailsInsteadOfBeingCut) {
  // Padded with blanks, 1023 characters fit; one more would be cut, and a cut
  // query asks something else.
  std::string base = "SELECT ProcessId FROM Win32_Process WHERE ProcessId = " + Me();
  // A base of 60 characters, for example, gets 963 blanks. They follow the condition and so don't
  // change what the query asks.
  std::string fits = base + std::string(1023 - base.size(), ' ');
  std::string fits_yaml = "query: '" + fits + "'";
  TaskRun run = RunWmi(fits_yaml);
  EXPECT_EQ(run.outcome, "matched");
  EXPECT_EQ(run.item_count, "i:1");
  // Cut to 1023 characters, this would be exactly the query that matched above. Getting notMatched
  // therefore shows that the cut form was not run.
  TaskRun long_run = RunWmi("query: '" + fits + " OR ProcessId > 0'");
  EXPECT_EQ(long_run.outcome, "notMatched");
  EXPECT_EQ(long_run.errors, "");
  EXPECT_EQ(long_run.item_count, "i:0");
  EXPECT_EQ(Logged("WMI query is too long"), 1);
}

// ---- KVT.Wmi -----------------------------------------------------------------------------------

TEST(WmiScriptClass, AnswersThroughTheQueryRoutineTheApplicationInstalls) {
  // Created before the first call and kept to the end of the test, because the script class
  // answers through a routine that the running application installs.
  AppRuntime runtime;
  std::string release = Chomp(Output("uname -r"));
  // Version is not the key of its class, so __RELPATH and __PATH are Null in the expected answer.
  // "successful" is written only for the failing query; after a good one it is missing, shown as
  // "unset".
  const struct {
    const char *server;
    const char *query;
    std::string answer;
  } cases[] = {
      {"root\\cimv2", "SELECT Version FROM Win32_OperatingSystem",
       "[{__GENUS:i:2,__CLASS:s:Win32_OperatingSystem,__RELPATH:null,__PROPERTY_COUNT:i:1,"
       "__SERVER:null,__NAMESPACE:null,__PATH:null,Version:s:" + release + "}] successful:unset"},
      {"", "SELECT Version FROM", "[] successful:b:false"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.query);
    Dictionary *call = Dictionary_Create();
    Dictionary *answer = Dictionary_Create();
    Dictionary_SetString(call, "method", "query");
    // Narrowed to a signed 32-bit number before it is stored as 64 bits, so a hash with its top
    // bit set is passed as a negative number: 0xFFFFFFFF as -1.
    Dictionary_SetInt64(call, "methodHash", static_cast<int32_t>(ApiGen_MethodHash("query")));
    Dictionary_SetString(call, "server", c.server);
    Dictionary_SetString(call, "query", c.query);
    // True for the bad query as well: the call itself was handled, and the failure is told in the
    // answer.
    ASSERT_TRUE(Wmi_Invoke(nullptr, call, answer));
    Dictionary *list = nullptr;
    ASSERT_TRUE(Dictionary_GetList(answer, "returnValue", &list));
    std::string text = "[";
    // Keep the objects' order of properties: walk the first one directly.
    DictionaryItem *first = nullptr;
    if (Dictionary_GetFirstItem(list, &first) && first != nullptr) {
      Dictionary *object = nullptr;
      Dictionary_ItemGetChild(list, first, &object);
      text += "{";
      DictionaryItem *property = nullptr;
      bool more = Dictionary_GetFirstItem(object, &property);
      while (more && property != nullptr) {
        const char *key = nullptr;
        Dictionary_ItemGetKey(object, property, &key);
        // The text is "[{" until the first property is written, so a length above 2 means that a
        // comma is due.
        if (text.size() > 2) text += ",";
        text += std::string(key) + ":" + ItemText(object, property);
        DictionaryItem *next = nullptr;
        more = Dictionary_ItemGetNext(object, property, &next);
        property = next;
      }
      text += "}";
    }
    text += "] successful:";
    DictionaryItem *successful = nullptr;
    text += Dictionary_FindItem(answer, "successful", nullptr, &successful) ? ItemText(answer, successful) : "unset";
    EXPECT_EQ(text, c.answer);
    Dictionary_Release(&call);
    Dictionary_Release(&answer);
  }
}

} // namespace
