#include "skin/l10n.h"

// Locale tables come from real skins: folders on disk and zip archives
// enciphered into skin stores, read through the skin application's loader.
// The loader is wrapped only to record which files were asked for. The
// user's locale comes from LANG in child processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/linux/nativeui.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/support/child.h"
#include "tests/support/file_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/stderr_file.h"
#include "tests/support/skin_store.h"
#include "tests/support/temp_home.h"

namespace {

// The boxes here are the headless ones, whatever the developer's session.
const bool kHeadless = (unsetenv("DISPLAY"), true);

using Files = std::map<std::string, std::string>; // skin name -> contents

std::mutex g_asked_lock;
std::vector<std::string> g_asked;

bool RecordingSkinLoader(const char *file_name, L10nTable *table) {
  {
    std::lock_guard<std::mutex> guard(g_asked_lock);
    g_asked.push_back(file_name);
  }
  return SkinApp_LoadSkinJson(file_name, table);
}

std::vector<std::string> Asked() {
  std::lock_guard<std::mutex> guard(g_asked_lock);
  return g_asked;
}

std::string Localized(const char *key, int32_t size = 4096, bool *hit = nullptr) {
  std::vector<char> text(static_cast<size_t>(size));
  std::strncpy(text.data(), key, text.size() - 1);
  text.back() = '\0';
  bool found = L10n_Localize(text.data(), size);
  if (hit != nullptr) *hit = found;
  return text.data();
}

enum class SkinKind { Folder, Zip };

// Each case runs against a skin folder and a zip skin.
class L10nTest : public ::testing::TestWithParam<SkinKind> {
protected:
  void SetUp() override {
    L10n_Reset();
    L10n_SetLanguage("");
    std::lock_guard<std::mutex> guard(g_asked_lock);
    g_asked.clear();
  }
  void TearDown() override {
    L10n_Reset();
    L10n_SetLanguage("");
    SkinFile_Unload();
  }

  // Selects a skin holding files and installs the recording skin loader.
  void UseSkin(const Files &files) {
    if (GetParam() == SkinKind::Folder) {
      std::string dir = tree_.MakeDir("skin" + std::to_string(skins_++));
      std::string relative = dir.substr(tree_.root().size() + 1);
      for (const auto &[name, text] : files) tree_.Write(relative + "/" + name, text);
      ASSERT_TRUE(SkinFile_SetSkinPath(dir.c_str()));
    } else {
      std::vector<SkinZipEntry> entries;
      for (const auto &[name, text] : files) entries.push_back({name, text});
      std::string archive = SkinZip_Build(entries);
      ASSERT_FALSE(archive.empty());
      std::string path = tree_.Write("skin" + std::to_string(skins_++) + ".bin",
                                     "carrier\n" + SkinStore_Build(archive));
      ASSERT_TRUE(SkinFile_SetSkinPath(path.c_str()));
    }
    L10n_SetLoader(RecordingSkinLoader);
  }

  TempTree tree_;
  int skins_ = 0;
};

const Files &AustrianSkin() {
  static const Files files = {
      {"locale/de.json", R"({"Host": "Installationsprogramm", "Greeting": "Hallo"})"},
      {"locale/en.yaml",
       R"({"Host": "Installer", "Greeting": "Hello", "OnlyEnglish": "Only in en"})"},
  };
  return files;
}

// The fallback chain with the user's locale de-AT (LANG, read in a child so
// that the test process keeps its own environment). Exit code: the number of
// the first failed step.
int AustrianChild() {
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "de_AT.UTF-8", 1);
  char language[8] = "", country[8] = "";
  if (!L10n_GetLanguage(language, sizeof(language)) || std::strcmp(language, "de") != 0) return 1;
  if (!L10n_GetCountry(country, sizeof(country)) || std::strcmp(country, "AT") != 0) return 2;
  bool hit = false;
  if (Localized("OnlyEnglish", 4096, &hit) != "Only in en" || !hit) return 3;
  const std::vector<std::string> chain = {"locale/de-AT.yaml", "locale/de-AT.json",
                                          "locale/de.yaml",    "locale/de.json",
                                          "locale/en-US.yaml", "locale/en-US.json",
                                          "locale/en.yaml"};
  if (Asked() != chain) return 4;
  // The nearest table wins; nothing is loaded twice.
  if (Localized("Greeting") != "Hallo" || Localized("Host") != "Installationsprogramm") return 5;
  if (Asked() != chain) return 6;
  // The system's locale is kept for a while: a change shows after a reset.
  setenv("LANG", "fr_CA.UTF-8", 1);
  if (!L10n_GetLanguage(language, sizeof(language)) || std::strcmp(language, "de") != 0) return 7;
  L10n_Reset();
  if (!L10n_GetLanguage(language, sizeof(language)) || std::strcmp(language, "fr") != 0) return 8;
  if (!L10n_GetCountry(country, sizeof(country)) || std::strcmp(country, "CA") != 0) return 9;
  // A locale without a country skips the "<language>-<COUNTRY>" table.
  setenv("LANG", "de.UTF-8", 1);
  L10n_Reset();
  L10n_SetLoader(RecordingSkinLoader);
  g_asked.clear();
  if (Localized("OnlyEnglish") != "Only in en") return 10;
  if (Asked() != std::vector<std::string>{"locale/de.yaml", "locale/de.json", "locale/en-US.yaml",
                                          "locale/en-US.json", "locale/en.yaml"})
    return 11;
  return 0;
}

TEST_P(L10nTest, TheUsersLocaleFallsBackThroughLanguageAndEnglish) {
  UseSkin(AustrianSkin());
  ChildResult result = RunInChild(AustrianChild);
  ASSERT_TRUE(result.exited) << "signal " << result.signal;
  EXPECT_EQ(result.code, 0) << "failed step";
}

TEST_P(L10nTest, ALocaleWithoutFilesIsAskedForOnce) {
  UseSkin(AustrianSkin());
  L10n_SetLanguage("xx-YY");
  EXPECT_EQ(Localized("Greeting"), "Hello");
  EXPECT_EQ(Localized("Greeting"), "Hello");
  bool hit = true;
  EXPECT_EQ(Localized("Nowhere", 4096, &hit), "Nowhere");
  EXPECT_FALSE(hit);
  std::vector<std::string> asked = Asked();
  EXPECT_EQ(asked, (std::vector<std::string>{"locale/xx-YY.yaml", "locale/xx-YY.json",
                                             "locale/xx.yaml", "locale/xx.json",
                                             "locale/en-US.yaml", "locale/en-US.json",
                                             "locale/en.yaml"}));
  char out[32] = "untouched";
  EXPECT_FALSE(L10n_LoadLocale("xx", "Greeting", out, sizeof(out)));
  EXPECT_STREQ(out, "untouched");
  EXPECT_TRUE(L10n_LoadLocale("en", "Greeting", out, sizeof(out)));
  EXPECT_STREQ(out, "Hello");
  EXPECT_EQ(Asked().size(), asked.size());
}

TEST_P(L10nTest, ValuesAreDecodedAndFilteredAsTheTablesAreFilled) {
  UseSkin({{"locale/en.json",
            "{\"Umlaut\": \"K&#228;se\", \"Break\": \"line one\\nline\\r two\","
            " \"Named\": \"5 &euro; &lt;net&gt;\", \"Twice\": \"&#38;amp;\","
            " \"_comment_\": \"UNUSED\", \"_note_\": \"kept\", \"Plain\": \"UNUSED\","
            " \"_half\": \"UNUSED\", \"\": \"empty key\", \"Number\": 5, \"Flag\": true,"
            " \"List\": [\"a\"], \"Menu\": {\"File\": \"File menu\"},"
            " \"Again\": \"first\", \"Again\": \"second\"}"}});
  struct Case {
    const char *key;
    bool hit;
    const char *text;
  } cases[] = {
      {"Umlaut", true, "K\xC3\xA4se"},
      {"Break", true, "line oneline two"},
      {"Named", true, "5 \xE2\x82\xAC <net>"},
      {"Twice", true, "&"},
      {"_comment_", false, "_comment_"},
      {"_note_", true, "kept"},
      {"Plain", true, "UNUSED"},
      {"_half", true, "UNUSED"},
      {"", false, ""},
      {"Number", false, "Number"},
      {"Flag", false, "Flag"},
      {"List", false, "List"},
      {"List\\0", true, "a"}, // array elements by index
      {"Menu", false, "Menu"},
      {"Menu\\File", true, "File menu"},
      {"Again", true, "second"},
  };
  for (const Case &c : cases) {
    bool hit = !c.hit;
    EXPECT_EQ(Localized(c.key, 4096, &hit), c.text) << c.key;
    EXPECT_EQ(hit, c.hit) << c.key;
  }
  // A value that does not fit is cut to the caller's size; a miss is logged.
  LogCapture log(tree_.Path("miss.log"));
  EXPECT_EQ(Localized("Break", 6), "line ");
  EXPECT_EQ(Localized("Missing_Key"), "Missing_Key");
  EXPECT_EQ(log.Count("Failed to localize (Missing_Key)"), 1);
}

TEST_P(L10nTest, YamlNamesAreReadFirstAndAsJson) {
  UseSkin({{"locale/en.yaml", R"({"Which": "yaml"})"},
           {"locale/en.json", R"({"Which": "json", "JsonOnly": "json"})"},
           {"locale/fr.yaml", "Which: pas du JSON\n"},
           {"locale/fr.json", R"({"Which": "json fr"})"}});
  L10n_SetLanguage("en");
  EXPECT_EQ(Localized("Which"), "yaml");
  EXPECT_EQ(Localized("JsonOnly"), "JsonOnly"); // the .json beside a good .yaml is never read
  LogCapture log(tree_.Path("yaml.log"));
  L10n_SetLanguage("fr");
  EXPECT_EQ(Localized("Which"), "json fr");
  EXPECT_EQ(log.Count("Failed to read locale file (locale/fr.yaml)"), 1);
}

TEST_P(L10nTest, LanguageAndCountryOverrides) {
  // The user's locale, for the step that clears the country override.
  const char *saved = getenv("LC_ALL");
  std::string saved_value = saved != nullptr ? saved : "";
  setenv("LC_ALL", "en_US.UTF-8", 1);
  L10n_Reset();
  UseSkin({{"locale/pt-BR.json", R"j({"Color": "cor (BR)"})j"},
           {"locale/pt-CH.json", R"j({"Color": "cor (CH)"})j"},
           {"locale/pt.json", R"({"Color": "cor"})"}});
  char language[8], country[8];
  struct Step {
    void (*set)(const char *);
    const char *text;
    const char *language;
    const char *country;
    const char *color;
  } steps[] = {
      {L10n_SetLanguage, "pt-BR", "pt", "BR", "cor (BR)"},
      {L10n_SetCountry, "CH", "pt", "CH", "cor (CH)"},
      {L10n_SetCountry, "PT-br", "pt", "BR", "cor (BR)"},
      {L10n_SetLanguage, "pt", "pt", "US", "cor"},
      {L10n_SetLanguage, "Portuguese-Brazil", "por", "BRA", "Color"},
      {L10n_SetCountry, "ch", "por", "CH", "Color"},
  };
  for (const Step &s : steps) {
    s.set(s.text);
    ASSERT_TRUE(L10n_GetLanguage(language, sizeof(language))) << s.text;
    ASSERT_TRUE(L10n_GetCountry(country, sizeof(country))) << s.text;
    EXPECT_STREQ(language, s.language) << s.text;
    EXPECT_STREQ(country, s.country) << s.text;
    EXPECT_EQ(Localized("Color"), s.color) << s.text;
  }
  // The skin application's wrappers are the same calls.
  SkinApp_SetLanguage("pt-CH");
  ASSERT_TRUE(SkinApp_GetLanguage(language, sizeof(language)));
  ASSERT_TRUE(SkinApp_GetCountry(country, sizeof(country)));
  EXPECT_STREQ(language, "pt");
  EXPECT_STREQ(country, "CH");
  char out[16];
  EXPECT_TRUE(SkinApp_Localize("Color", out, sizeof(out)));
  EXPECT_STREQ(out, "cor (CH)");
  EXPECT_FALSE(SkinApp_Localize("Colour", out, sizeof(out)));
  EXPECT_STREQ(out, "Colour");
  EXPECT_TRUE(SkinApp_Localize("Color", out, 6));
  EXPECT_STREQ(out, "cor (");
  char small[2];
  EXPECT_FALSE(L10n_GetLanguage(small, sizeof(small)));
  if (saved != nullptr) {
    setenv("LC_ALL", saved_value.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
}

TEST_P(L10nTest, MessageBoxesAreLocalisedOnTheirWayOut) {
  UseSkin({{"locale/en.json",
            R"({"Host": "Installer",
                "Host_ElevationFail": "Could not get administrator rights"})"}});
  L10n_Get();
  std::string long_key(5000, 'k');
  StderrToFile err(tree_.Path("stderr.txt"));
  EXPECT_EQ(NativeUI_MessageBox(nullptr, "Host_ElevationFail", "Host", NATIVEUI_MB_ICONERROR), 0);
  EXPECT_EQ(NativeUI_MessageBox(nullptr, "Plain text", "Host", 0), 0);
  EXPECT_EQ(NativeUI_MessageBox(nullptr, nullptr, "Host", 0), 0);
  EXPECT_EQ(NativeUI_MessageBox(nullptr, long_key.c_str(), std::string(2000, 'c').c_str(), 0), 0);
  std::vector<std::string> lines = err.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Installer: Could not get administrator rights");
  EXPECT_EQ(lines[1], "Installer: Plain text");
  EXPECT_EQ(lines[2], "Installer: ");
  // Caption and text are copied into their fixed buffers first.
  EXPECT_EQ(lines[3], std::string(1023, 'c') + ": " + std::string(4095, 'k'));
}

// The program's own keys show English words in a skin that ships none, and
// a skin's table replaces them; other keys stay keys.
TEST_P(L10nTest, TheProgramsOwnKeysHaveEnglishTextsThatASkinMayReplace) {
  const char kReason[] = "Tasks are still running. Shutting down now may leave them unfinished.";
  struct Case {
    Files files;
    const char *key;
    std::string shown;
    bool hit;
  } cases[] = {
      {{{"app.json", "{}"}}, "Host_ShutdownReason", kReason, true},
      {{{"app.json", "{}"}}, "Host", "Kavrel Works Host", true},
      {{{"app.json", "{}"}}, "Host_NoSuchText", "Host_NoSuchText", false},
      {{{"app.json", "{}"}}, "Sample_Title", "Sample_Title", false},
      {{{"locale/en.json", R"({"Host_ShutdownReason": "Wait"})"}}, "Host_ShutdownReason", "Wait",
       true},
      // The user's own language first, then English tables, then the program's words.
      {{{"locale/de.json", R"({"Greeting": "Hallo"})"}}, "Host_ShutdownReason", kReason, true},
  };
  L10n_SetLanguage("de");
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    UseSkin(c.files);
    LogCapture log(tree_.Path("builtin" + std::to_string(++n) + ".log"));
    bool hit = false;
    EXPECT_EQ(Localized(c.key, 4096, &hit), c.shown);
    EXPECT_EQ(hit, c.hit);
    EXPECT_EQ(log.Count("Failed to localize"), c.hit ? 0 : 1);
    L10n_Reset();
    SkinFile_Unload();
  }
  UseSkin({{"app.json", "{}"}});
  StderrToFile err(tree_.Path("stderr.txt"));
  EXPECT_EQ(NativeUI_MessageBox(nullptr, "Host_SingleInstance", "Host", 0), 0);
  EXPECT_EQ(err.Lines(), std::vector<std::string>{
                             "Kavrel Works Host: This program is already running. Please close "
                             "it and try again."});
}

// Four threads show boxes through the hook while the main thread switches
// languages, loads their tables and now and then drops them all.
TEST_P(L10nTest, ThreadsLocaliseThroughTheHookWhileLocalesLoad) {
  constexpr int kLocales = 24;
  Files files;
  // Between a reset and the next load a caption falls back to the host's
  // own default, a text with none to its key.
  std::set<std::string> captions = {"Host", "Kavrel Works Host"}, texts = {"Greeting"};
  auto name = [](int i) { return "q" + std::to_string(10 + i); };
  for (int i = 0; i < kLocales; i++) {
    files["locale/" + name(i) + ".json"] =
        "{\"Host\": \"Host " + name(i) + "\", \"Greeting\": \"Hello from " + name(i) + "\"}";
    captions.insert("Host " + name(i));
    texts.insert("Hello from " + name(i));
  }
  UseSkin(files);
  L10n_Get();
  StderrToFile err(tree_.Path("threads.txt"));
  constexpr int kBoxes = 200;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&go] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kBoxes; i++) NativeUI_MessageBox(nullptr, "Greeting", "Host", 0);
    });
  }
  go = true;
  char out[64];
  for (int round = 0; round < 400; round++) {
    L10n_SetLanguage(name(round % kLocales).c_str());
    // A thread that loads between the reset and the loader's return reads
    // from the working folder and leaves that locale empty until the next
    // reset: a miss is allowed, a wrong value is not.
    std::string loaded = name((round * 7) % kLocales);
    if (L10n_LoadLocale(loaded.c_str(), "Host", out, sizeof(out))) {
      EXPECT_EQ(out, "Host " + loaded);
    }
    if (round % 50 == 49) {
      L10n_Reset();
      L10n_SetLoader(RecordingSkinLoader);
    }
  }
  for (std::thread &thread : threads) thread.join();
  std::vector<std::string> lines = err.Lines();
  ASSERT_EQ(lines.size(), 4u * kBoxes);
  for (const std::string &line : lines) {
    size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    EXPECT_TRUE(captions.count(line.substr(0, colon))) << line;
    EXPECT_TRUE(texts.count(line.substr(colon + 2))) << line;
  }
}

// Locale files that are no JSON, nest too deep, carry over-long names or are
// too big: the read fails with a log line, what was read before stays, and
// the next file of the chain is still asked.
TEST_P(L10nTest, BadLocaleFilesFailCleanly) {
  std::string deep = "{\"Before\": \"kept\", \"Deep\": ";
  for (int i = 0; i < 40; i++) deep += "{\"n\": ";
  deep += "\"x\"" + std::string(40, '}') + "}";
  std::string long_name = "{\"Before\": \"kept\", \"" + std::string(320, 'n') + "\": \"v\"}";
  std::string fits_name = "{\"Before\": \"kept\", \"" + std::string(318, 'n') + "\": \"v\"}";
  std::string huge = "{\"Before\": \"kept\", \"Big\": \"" +
                     std::string(L10N_MAX_FILE_SIZE, ' ') + "\"}";
  std::string big = "{\"Before\": \"kept\", \"Big\": \"" + std::string(1 << 20, 'b') + "\"}";
  struct Case {
    const char *what;
    std::string yaml;
    const char *log_line; // after the file name; nullptr: read without complaint
    bool before_kept;
  } cases[] = {
      {"not JSON", "<html>not json</html>", "): FieldType", false},
      {"empty", "", "): ZeroLength", false},
      {"cut short", "{\"Before\": \"kept\", \"Cut\": \"no e", "): UnknownLength", true},
      {"top-level list", "[\"Before\", \"kept\"]", nullptr, false},
      {"deep", deep, "): FieldType", true},
      {"name over 319 bytes", long_name, "): String", true},
      {"name of 318 bytes", fits_name, nullptr, true},
      {"huge", huge, " bytes)", false},
      {"big value", big, nullptr, true},
  };
  // One skin; each case is a locale of its own, whose ".json" is good.
  Files files;
  for (size_t i = 0; i < std::size(cases); i++) {
    files["locale/b" + std::to_string(i) + ".yaml"] = cases[i].yaml;
    files["locale/b" + std::to_string(i) + ".json"] = R"({"Next": "from json"})";
  }
  UseSkin(files);
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case &c = cases[i];
    std::string locale = "b" + std::to_string(i);
    LogCapture log(tree_.Path("bad-" + locale + ".log"));
    L10n_SetLanguage(locale.c_str());
    bool hit = false;
    EXPECT_EQ(Localized("Before", 4096, &hit), c.before_kept ? "kept" : "Before") << c.what;
    std::string file = "locale/" + locale + ".yaml";
    if (c.log_line != nullptr) {
      std::string line = c.yaml.size() > L10N_MAX_FILE_SIZE
                             ? "Locale file too large (" + file + ", " +
                                   std::to_string(c.yaml.size())
                             : "Failed to read locale file (" + file;
      EXPECT_EQ(log.Count(line + c.log_line), 1) << c.what;
      EXPECT_EQ(Localized("Next"), "from json") << c.what;
    } else {
      // The miss logs a line, so the capture has its file before it is read.
      EXPECT_EQ(Localized("Next"), "Next") << c.what;
      EXPECT_EQ(log.Count("locale file"), 0) << c.what;
    }
    if (std::string(c.what) == "big value") {
      EXPECT_EQ(Localized("Big", 100), std::string(99, 'b'));
    }
  }
}

// Texts and locale names from outside: over-long keys find nothing, and
// names that are no locale names never reach the loader.
TEST_P(L10nTest, OutsideTextsNeverBecomeOtherFileNames) {
  UseSkin({{"locale/en.json", R"({"Key": "value"})"}, {"x.json", R"({"Key": "escaped"})"}});
  std::string long_key(400, 'k');
  bool hit = true;
  EXPECT_EQ(Localized(long_key.c_str(), 4096, &hit), long_key);
  EXPECT_FALSE(hit);
  char out[16] = "untouched";
  for (const char *locale : {"../x", "locale/../x", "", "a b", "en/..", "..", "\\x"}) {
    EXPECT_FALSE(L10n_LoadLocale(locale, "Key", out, sizeof(out))) << locale;
    EXPECT_STREQ(out, "untouched") << locale;
  }
  L10n_SetLanguage("../");
  EXPECT_EQ(Localized("Key"), "value"); // through "en-US" and "en" only
  std::vector<std::string> asked = Asked();
  EXPECT_FALSE(asked.empty());
  for (const std::string &name : asked)
    EXPECT_TRUE(std::regex_match(name, std::regex("locale/[A-Za-z0-9_-]+\\.(yaml|json)"))) << name;
}

INSTANTIATE_TEST_SUITE_P(Skins, L10nTest, ::testing::Values(SkinKind::Folder, SkinKind::Zip),
                         [](const ::testing::TestParamInfo<SkinKind> &info) {
                           return info.param == SkinKind::Folder ? "Folder" : "Zip";
                         });

// The default loader reads "locale/" under the working folder, in a child so
// that the test process keeps its own.
TEST(L10nDefaultLoaderTest, ReadsLocaleFilesFromTheWorkingFolder) {
  TempTree tree;
  tree.Write("locale/de.json", R"({"Greeting": "Servus"})");
  tree.Write("locale/en.yaml", R"({"Greeting": "Hello", "OnlyEnglish": "Only in en"})");
  ChildResult result = RunInChild([&tree] {
    if (chdir(tree.root().c_str()) != 0) return 1;
    L10n_Reset();
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "de_AT.UTF-8", 1);
    L10n_SetLanguage("");
    if (Localized("Greeting") != "Servus") return 2;
    if (Localized("OnlyEnglish") != "Only in en") return 3;
    return 0;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
}

} // namespace
