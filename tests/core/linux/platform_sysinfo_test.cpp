// System information checked against the system's own tools: the shell reading
// os-release, lscpu, free, id.
#include "core/linux/platform.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/file_tree.h"
#include "tests/support/filter_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : text.substr(start);
}

std::string ToolOutput(const std::vector<std::string> &argv) {
  FilterResult result = RunFilter(argv, "");
  if (!result.started || result.exit_code != 0) return std::string();
  return Trimmed(result.output);
}

TEST(SysInfoTest, DistributionIsWhatTheShellReadsFromOsRelease) {
  std::string expected = ToolOutput(
      {"sh", "-c", ". /etc/os-release 2>/dev/null || . /usr/lib/os-release; "
                   "printf '%s\\n' \"${PRETTY_NAME:-${NAME:-Linux}}\""});
  ASSERT_FALSE(expected.empty());
  char text[320];
  ASSERT_TRUE(Platform_GetOSDistribution(text, sizeof(text)));
  EXPECT_EQ(text, expected);
  char tiny[4];
  EXPECT_FALSE(Platform_GetOSDistribution(tiny, sizeof(tiny)));
  EXPECT_STREQ(tiny, "");
}

TEST(SysInfoTest, ProcessorFactsMatchLscpu) {
  std::string model = ToolOutput({"sh", "-c", "LC_ALL=C lscpu | sed -n 's/^Model name: *//p'"});
  std::string vendor = ToolOutput({"sh", "-c", "LC_ALL=C lscpu | sed -n 's/^Vendor ID: *//p'"});
  char text[320];
  if (!model.empty()) {
    ASSERT_TRUE(Platform_GetCPUDescription(text, sizeof(text)));
    EXPECT_EQ(Trimmed(text), model);
  }
  if (!vendor.empty()) {
    ASSERT_TRUE(Platform_GetCPUVendor(text, sizeof(text)));
    EXPECT_EQ(text, vendor);
  }
  int32_t megahertz = 0;
  ASSERT_TRUE(Platform_GetCPUSpeed(&megahertz));
  EXPECT_GT(megahertz, 0);
}

TEST(SysInfoTest, MemoryIsWhatFreeReports) {
  std::string total = ToolOutput({"sh", "-c", "LC_ALL=C free -b | awk '/^Mem:/ {print $2}'"});
  ASSERT_FALSE(total.empty());
  int64_t bytes = 0;
  ASSERT_TRUE(Platform_GetMemorySize(&bytes));
  EXPECT_EQ(bytes, std::stoll(total));
}

TEST(SysInfoTest, UserNameIsTheEffectiveUsers) {
  char name[120];
  ASSERT_TRUE(Platform_GetUserName(name, sizeof(name)));
  EXPECT_EQ(name, ToolOutput({"id", "-un"}));
}

TEST(SysInfoTest, MachineIdIsThirtyTwoHexDigitsFromTheSystem) {
  std::string expected = Trimmed(ReadTextFile("/etc/machine-id"));
  if (expected.size() != 32) GTEST_SKIP() << "no machine id on this system";
  char id[64];
  ASSERT_TRUE(Platform_GetMachineGuid(id, sizeof(id)));
  EXPECT_EQ(id, expected);
  char cut[32]; // one short of the terminator
  EXPECT_FALSE(Platform_GetMachineGuid(cut, sizeof(cut)));
  EXPECT_STREQ(cut, "");
}

TEST(SysInfoTest, ThemeIsDarkOnlyWhenTheDesktopAsksForIt) {
  struct Case {
    const char *gtk_theme; // NULL: unset
    const char *settings;  // NULL: no settings file
    const char *expected;
  } cases[] = {
      {nullptr, nullptr, "light"},
      {nullptr, "[Settings]\ngtk-application-prefer-dark-theme=1\n", "dark"},
      {nullptr, "[Settings]\ngtk-application-prefer-dark-theme = true\n", "dark"},
      {nullptr, "[Settings]\ngtk-application-prefer-dark-theme=0\n", "light"},
      {nullptr, "[Settings]\ngtk-theme-name=Adwaita-dark\n", "light"},
      {"Adwaita:dark", nullptr, "dark"},
      {"Adwaita", "[Settings]\ngtk-application-prefer-dark-theme=1\n", "light"},
      {"Adwaita:darker", nullptr, "light"},
  };
  const char *saved = getenv("GTK_THEME");
  std::string saved_value = saved != nullptr ? saved : "";
  for (const Case &c : cases) {
    TempHome home;
    if (c.gtk_theme != nullptr) setenv("GTK_THEME", c.gtk_theme, 1);
    else unsetenv("GTK_THEME");
    if (c.settings != nullptr) {
      mkdir(home.Join(".config").c_str(), 0700);
      mkdir(home.Join(".config/gtk-3.0").c_str(), 0700);
      ASSERT_TRUE(WriteTextFile(home.Join(".config/gtk-3.0/settings.ini"), c.settings));
    }
    char theme[16] = "x";
    EXPECT_TRUE(Platform_GetTheme(theme, sizeof(theme)));
    EXPECT_STREQ(theme, c.expected) << (c.gtk_theme ? c.gtk_theme : "-") << " / "
                                    << (c.settings ? c.settings : "-");
  }
  if (saved != nullptr) setenv("GTK_THEME", saved_value.c_str(), 1);
  else unsetenv("GTK_THEME");
}

TEST(SysInfoTest, DirectXAnswersNotAvailableAndLogsOnce) {
  TempHome home;
  LogCapture log(home.Join("log.txt"));
  char text[64] = "stale";
  EXPECT_FALSE(Platform_GetDirectXVersion(text, sizeof(text)));
  EXPECT_STREQ(text, "");
  strcpy(text, "stale");
  EXPECT_FALSE(Platform_GetDirectXVersion(text, sizeof(text)));
  EXPECT_STREQ(text, "");
  EXPECT_LE(log.Count("DirectX is not available"), 1);
}

TEST(SysInfoTest, DisplayAdaptersFollowTheDrmCards) {
  std::string cards = ToolOutput(
      {"sh", "-c", "ls /sys/class/drm 2>/dev/null | grep -c '^card[0-9][0-9]*$' || true"});
  int count = cards.empty() ? 0 : std::stoi(cards);
  PlatformDisplayDevice device;
  for (int i = 0; i < count; i++) {
    ASSERT_TRUE(Platform_EnumDisplayDevice(i, &device));
    EXPECT_EQ(strncmp(device.DeviceName, "card", 4), 0);
  }
  EXPECT_FALSE(Platform_EnumDisplayDevice(count, &device));
  EXPECT_FALSE(Platform_EnumDisplayDevice(-1, &device));
  char type[320];
  EXPECT_FALSE(Platform_GetVideoCardType(count, type, sizeof(type)));
  int64_t bytes = -1;
  EXPECT_FALSE(Platform_GetVideoCardMemory(count, &bytes));
  EXPECT_EQ(bytes, 0);
  PlatformDisplayDevice empty{};
  EXPECT_FALSE(Platform_GetVideoDriverKey(&empty, type, sizeof(type)));
}

TEST(SysInfoTest, FixedFolders) {
  char text[64];
  ASSERT_TRUE(Platform_GetWindowsDirectory(text, sizeof(text)));
  EXPECT_STREQ(text, "/usr/");
  char tiny[5];
  EXPECT_FALSE(Platform_GetWindowsDirectory(tiny, sizeof(tiny)));
}

// Registry strings are read from the program's own registry store: a fresh
// home for the user root and a fresh machine folder.
TEST(SysInfoTest, RegistryStringsAreReadFromTheRegistry) {
  TempHome home;
  TempTree machine;
  Registry_SetMachineDirectory(machine.root().c_str());
  RegistryKey *key = Registry_CreateKey(0, REGISTRY_CLASS_MACHINE, "SOFTWARE\\Test\\Sub");
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(Registry_SetString(key, "Plain", "machine text"));
  ASSERT_TRUE(Registry_SetString(key, "Empty", ""));
  ASSERT_TRUE(Registry_SetValue(key, REGISTRY_TYPE_EXPAND_SZ, "Expand", "%HOME%", 7));
  ASSERT_TRUE(Registry_SetDword(key, "Number", 7));
  ASSERT_TRUE(Registry_SetString(key, std::string(400, 'n').c_str(), "long name"));
  ASSERT_TRUE(Registry_SetString(key, "Exact", "12345"));
  Registry_CloseKey(&key);
  key = Registry_CreateKey(0, REGISTRY_CLASS_USER, "SOFTWARE\\Test\\Sub");
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(Registry_SetString(key, "Plain", "user text"));
  Registry_CloseKey(&key);

  struct Case {
    int32_t view;
    int32_t registry_class;
    const char *key;
    const char *value;
    int32_t size;
    const char *expected; // NULL: the read fails with the buffer empty
  };
  const Case cases[] = {
      {0, REGISTRY_CLASS_MACHINE, "SOFTWARE\\Test\\Sub", "Plain", 64, "machine text"},
      // Both views name the same keys; names and separators as the registry takes them.
      {2, REGISTRY_CLASS_MACHINE, "software/test/sub", "PLAIN", 64, "machine text"},
      {1, REGISTRY_CLASS_MACHINE, "SOFTWARE\\Test\\Sub", "plain", 64, "machine text"},
      {0, REGISTRY_CLASS_USER, "SOFTWARE\\Test\\Sub", "Plain", 64, "user text"},
      {0, REGISTRY_CLASS_MACHINE, "SOFTWARE\\Test\\Sub", "Exact", 6, "12345"},
      // A text that does not fit is not read cut.
      {0, REGISTRY_CLASS_MACHINE, "SOFTWARE\\Test\\Sub", "Exact", 5, nullptr},
      {0, REGISTRY_CLASS_MACHINE, "SOFTWARE\\Test\\Sub", "Empty", 64, nullptr},
      {0, REGISTRY_CLASS_MACHINE, "SOFTWARE\\Test\\Sub", "Expand", 64, nullptr},
      {0, REGISTRY_CLASS_MACHINE, "SOFTWARE\\Test\\Sub", "Number", 64, nullptr},
      {0, REGISTRY_CLASS_MACHINE, "SOFTWARE\\Test\\Sub", "Missing", 64, nullptr},
      {0, REGISTRY_CLASS_MACHINE, "SOFTWARE\\Test\\Missing", "Plain", 64, nullptr},
      {0, REGISTRY_CLASS_PERFORMANCE, "SOFTWARE\\Test\\Sub", "Plain", 64, nullptr},
  };
  for (const Case &c : cases) {
    char text[64];
    strcpy(text, "stale");
    bool read = Platform_ReadRegistryString(c.view, c.registry_class, c.key, c.value, text, c.size);
    EXPECT_EQ(read, c.expected != nullptr) << c.key << " " << c.value << " " << c.size;
    EXPECT_STREQ(text, c.expected != nullptr ? c.expected : "") << c.key << " " << c.value;
  }
  Registry_SetMachineDirectory(nullptr);
  Registry_Uninit();
}

} // namespace
