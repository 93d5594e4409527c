// The registry over its database store: keys and typed values, enumeration,
// tree deletion, refusals of paths that name nothing or do not fit, group
// grants, stores of the old format imported, and several real processes
// sharing one root, writers killed at any point.
#include "core/linux/platform.h"
#include "core/linux/registry-store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/file_tree.h"
#include "tests/support/temp_home.h"

namespace {

// A fresh home (the user root) and a fresh machine folder per test.
class RegistryTest : public ::testing::Test {
protected:
  // The members are built before this runs, so the machine root already exists. From here the
  // "machine" class resolves to it, not to the system's own store.
  void SetUp() override { Registry_SetMachineDirectory(machine_.root().c_str()); }
  // Runs before home_ and machine_ are destroyed, so the stores are let go while their folders
  // still exist. The write hook is cleared here too, because it belongs to the process and would
  // otherwise reach the next test.
  void TearDown() override {
    Registry_SetMachineDirectory(nullptr);
    RegistryStore_SetWriteHook(nullptr);
    Registry_Uninit();
  }
  // The store makes its own "machine" folder below the directory given in SetUp. The tests on
  // permissions check that folder as well as the database in it.
  std::string MachineDatabase() const { return machine_.Path("machine/registry.db"); }
  std::string UserFolder() const { return home_.Join(".config/Kavrel Works/registry/user"); }
  std::string UserDatabase() const { return UserFolder() + "/registry.db"; }
  std::string GetString(const char *cls, const char *key, const char *name) {
    char buffer[256];
    if (!Registry_GetValueAsString("default", cls, key, name, "<none>", buffer, sizeof(buffer)))
      return "<none>";
    return buffer;
  }

  // Needed by each test even where it is not named: the "user" class resolves to a folder under
  // this home.
  TempHome home_;
  TempTree machine_;
};

// Walks the sub-keys by index until a call fails, then checks that it failed for lack of items, so
// a real error is not taken for the end of the list. No name can outgrow the buffer, since whole
// paths are held to that size.
std::vector<std::string> SubKeys(RegistryKey *key) {
  std::vector<std::string> names;
  char name[REGISTRY_KEY_PATH_SIZE];
  for (int32_t i = 0; Registry_EnumKey(key, i, name, sizeof(name)); i++) names.push_back(name);
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_NO_MORE_ITEMS);
  return names;
}

// Writes one value twice under different views, letter cases and separators, then checks that a
// single key resulted and that it kept its first spelling.
TEST_F(RegistryTest, CreatesEveryLevelAndKeepsTheCaseOfNames) {
  ASSERT_TRUE(Registry_SetStringByName("default", "default", "user", "\\Software\\Vendor\\App",
                                       "Name", "first"));
  // Created under a leading separator or not, "/" or "\", any case: one key.
  EXPECT_TRUE(Registry_KeyExistsByName("64", "USER", "software/VENDOR/app"));
  // Differs from the first write in view, separators and case. Since the read below gives
  // "second", this write replaced the value instead of adding a key or value beside it.
  EXPECT_TRUE(Registry_SetStringByName("32", "Default", "user", "SOFTWARE\\vendor\\APP", "NAME",
                                       "second"));
  EXPECT_EQ(GetString("user", "Software\\Vendor\\App", "name"), "second");
  RegistryKey *key = Registry_OpenKeyRead(0, REGISTRY_CLASS_USER, "software");
  ASSERT_NE(key, nullptr);
  // "Vendor" is the spelling of the first write; the later "vendor" found the key and did not
  // rename it.
  EXPECT_EQ(SubKeys(key), std::vector<std::string>{"Vendor"});
  Registry_CloseKey(&key);
  EXPECT_EQ(key, nullptr);
  // The user root lives in the user's configuration folder, closed to others.
  EXPECT_TRUE(PathExists(UserDatabase()));
  EXPECT_EQ(PermissionsOf(UserDatabase()), 0600u);
  // A store is made on the first write to its own root, so writing to the user root leaves the
  // machine root without a database.
  EXPECT_FALSE(PathExists(MachineDatabase()));
}

// Stores one value of each type and reads it back through getters of the same and of other kinds.
// A number may widen (4 bytes read as 8) but not narrow, and text is never handed out as a number.
TEST_F(RegistryTest, TypedValuesFollowTheKindRule) {
  RegistryKey *key = Registry_CreateKey(0, REGISTRY_CLASS_MACHINE, "A\\B\\C");
  ASSERT_NE(key, nullptr);
  const char expand[] = "%HOME%/x";
  ASSERT_TRUE(Registry_SetValue(key, REGISTRY_TYPE_EXPAND_SZ, "expand", expand, sizeof(expand)));
  ASSERT_TRUE(Registry_SetDword(key, "dword", 0xFFFFFFFFu));
  ASSERT_TRUE(Registry_SetQword(key, "qword", 0x1122334455667788ull));
  // The length 9 takes in the literal's own terminator (3 + 1 + 3 + 1 + 1), which supplies the
  // empty string that closes the list.
  ASSERT_TRUE(Registry_SetValue(key, REGISTRY_TYPE_MULTI_SZ, "multi", "one\0two\0", 9));
  // The literals are split because a hex escape takes every hex digit after it: unsplit, the "b"
  // and "e" of "ber" would become part of \xBC.
  ASSERT_TRUE(Registry_SetString(key, "\xC3\xBC" "ber \xE2\x82\xAC", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"));
  const uint8_t blob[3] = {0, 1, 0xFF};
  ASSERT_TRUE(Registry_SetBinary(key, "blob", blob, sizeof(blob)));

  char text[64];
  EXPECT_TRUE(Registry_GetString(key, "expand", text, sizeof(text)));
  // The text comes back with %HOME% still in it: reading does not expand variables.
  EXPECT_STREQ(text, expand);
  uint32_t dword = 0;
  EXPECT_FALSE(Registry_GetDword(key, "expand", &dword));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_UNSUPPORTED_TYPE);
  uint64_t qword = 0;
  EXPECT_TRUE(Registry_GetQword(key, "dword", &qword));
  EXPECT_EQ(qword, 0xFFFFFFFFull);
  EXPECT_FALSE(Registry_GetDword(key, "qword", &dword)); // 8 bytes do not fit 4
  // Only the ASCII letters differ in case from the stored name; the other characters are the same
  // bytes in both spellings.
  EXPECT_TRUE(Registry_GetString(key, "\xC3\xBC" "BER \xE2\x82\xAC", text, sizeof(text)));
  EXPECT_STREQ(text, "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
  // A text is given whole or not at all.
  char small[5];
  // The text needs 9 bytes with its terminator and gets 5. The buffer must come back empty, not
  // holding the first four characters.
  EXPECT_FALSE(Registry_GetString(key, "expand", small, sizeof(small)));
  EXPECT_STREQ(small, "");
  int32_t length = 0;
  // A null buffer of size 0 asks for the length alone. The answer counts bytes of UTF-8 with the
  // terminator, here 9, whereas EnumValue counts the UTF-16 form.
  EXPECT_TRUE(Registry_QueryValue(key, REGISTRY_TYPE_SZ, "expand", nullptr, 0, &length));
  EXPECT_EQ(length, static_cast<int32_t>(sizeof(expand)));
  uint8_t bytes[8] = {};
  EXPECT_TRUE(Registry_GetBinary(key, "blob", bytes, sizeof(bytes), &length));
  EXPECT_EQ(length, 3);
  EXPECT_EQ(std::memcmp(bytes, blob, 3), 0);
  Registry_CloseKey(&key);

  // A multi-string gives its first string. A short blob is read as a little-endian number: 00 01
  // FF is 0x0100 + 0xFF0000 = 256 + 16711680 = 16711936.
  const struct {
    const char *name;
    const char *text;
  } as_text[] = {{"dword", "4294967295"}, {"qword", "1234605616436508552"}, {"multi", "one"},
                 {"blob", "16711936"},    {"missing", "<none>"}};
  for (const auto &c : as_text) EXPECT_EQ(GetString("machine", "A\\B\\C", c.name), c.text) << c.name;
  uint64_t q = 7;
  // The stored dword wins over the default of 5 and is widened with zeros, not sign-extended.
  EXPECT_TRUE(Registry_GetQwordByName("default", "machine", "A\\B\\C", "dword", 5, &q));
  EXPECT_EQ(q, 0xFFFFFFFFull);
  uint32_t d = 7;
  // A failed read still writes the output: d goes from 7 to the default of 5, so callers may use
  // it without looking at the result.
  EXPECT_FALSE(Registry_GetDwordByName("default", "machine", "A\\B\\C", "missing", 5, &d));
  EXPECT_EQ(d, 5u);
  void *data = nullptr;
  int32_t data_length = 0;
  const char fallback[] = "fb";
  // The key exists but the value has the wrong type, so the call returns false and still delivers
  // the two fallback bytes. Compare the missing key below, which delivers nothing.
  EXPECT_FALSE(Registry_GetBinaryByName("default", "machine", "A\\B\\C", "multi", fallback, 2,
                                        &data, &data_length));
  ASSERT_EQ(data_length, 2);
  EXPECT_EQ(std::memcmp(data, "fb", 2), 0);
  // Takes the same arguments as the read, fallback included, and sets the pointer to null.
  Registry_FreeBinary("default", "machine", "A\\B\\C", "multi", fallback, 2, &data, &data_length);
  EXPECT_EQ(data, nullptr);
  // With the key itself missing the fallback is not used: the outputs are null and 0.
  EXPECT_FALSE(Registry_GetBinaryByName("default", "machine", "No\\Such", "blob", fallback, 2,
                                        &data, &data_length));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(data_length, 0);
  // An unknown class name fails without stopping the program.
  EXPECT_FALSE(Registry_SetStringByName("default", "default", "nonsense", "K", "v", "x"));
  // An unknown class gives -1, which is no class, while an unknown view gives 0, the view the
  // other tests pass.
  EXPECT_EQ(Registry_ClassFromString("nonsense"), -1);
  EXPECT_EQ(Registry_ViewFromString("128"), 0);
}

TEST_F(RegistryTest, EnumValueTellsTheSizesItNeeds) {
  RegistryKey *key = Registry_CreateKey(0, REGISTRY_CLASS_USER, "Enum");
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(Registry_SetString(key, "LongValueName", "abc"));
  ASSERT_TRUE(Registry_SetDword(key, "n", 42));
  // "LongValueName" is 13 characters and needs 14 bytes with its terminator; "abc" needs 8 in
  // UTF-16. So 13/64 fails on the name, 64/7 fails on the data, and 14/8 is the smallest pair that
  // succeeds.
  const struct {
    int32_t name_size;
    int32_t data_size;
    bool ok;
  } cases[] = {{64, 64, true}, {13, 64, false}, {64, 7, false}, {14, 8, true}};
  for (const auto &c : cases) {
    // Filled beforehand, so that the check for an empty name after a refusal shows that the call
    // cleared it.
    char name[64] = "junk";
    char16_t data[32] = {};
    int32_t length = -1, needed = -1;
    uint32_t type = 0;
    EXPECT_EQ(Registry_EnumValue(key, 0, name, c.name_size, data, c.data_size, &length, &type,
                                 &needed),
              c.ok)
        << c.name_size << "/" << c.data_size;
    // The sizes and the type are reported on refusal as well as on success, so a caller can
    // allocate and ask again.
    EXPECT_EQ(length, 8); // "abc" as UTF-16 with its terminator
    EXPECT_EQ(needed, 14);
    EXPECT_EQ(type, REGISTRY_TYPE_SZ);
    if (c.ok) {
      EXPECT_STREQ(name, "LongValueName");
      EXPECT_EQ(std::u16string(data), u"abc");
    } else {
      EXPECT_STREQ(name, "");
      EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_MORE_DATA);
    }
  }
  char name[8];
  uint32_t number = 0, type = 0;
  int32_t length = 0;
  // Values are numbered in the order they were made: index 0 is the long name, index 1 is "n", and
  // index 2 is past the end.
  EXPECT_TRUE(Registry_EnumValue(key, 1, name, sizeof(name), &number, 4, &length, &type));
  EXPECT_EQ(number, 42u);
  EXPECT_FALSE(Registry_EnumValue(key, 2, name, sizeof(name), &number, 4, &length, &type));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_NO_MORE_ITEMS);
  Registry_CloseKey(&key);
}

TEST_F(RegistryTest, TreesDeleteAndPathsThatNameNothingAreRefused) {
  for (const char *path : {"T\\A\\X\\Y", "T\\A\\Z", "T\\B", "Keep\\Me"})
    ASSERT_TRUE(Registry_SetDwordByName("default", "default", "machine", path, "v", 1)) << path;
  // An empty path is valid for opening and names the root itself. The deletions and writes below
  // must refuse the same path.
  RegistryKey *root = Registry_OpenKey(0, REGISTRY_CLASS_MACHINE, "");
  ASSERT_NE(root, nullptr);
  RegistryKey *t = Registry_OpenKey(0, REGISTRY_CLASS_MACHINE, "T");
  ASSERT_NE(t, nullptr);
  // Each of these is empty once its separators are taken off. If that were read as "this key", a
  // deletion would take the opened key, or the whole root, with everything below it.
  for (const char *name : {"", "\\", "//", "\\/\\"}) {
    EXPECT_FALSE(Registry_DeleteKey(root, name)) << name;
    EXPECT_FALSE(Registry_DeleteKey(t, name)) << name;
    EXPECT_FALSE(Registry_DeleteKeyPath(0, REGISTRY_CLASS_MACHINE, name)) << name;
    EXPECT_FALSE(Registry_DeleteKeyByName("default", "machine", name)) << name;
    EXPECT_FALSE(Registry_DeleteValueByName("default", "machine", "T\\B", name)) << name;
    EXPECT_FALSE(Registry_SetStringByName("default", "default", "machine", name, "v", "x")) << name;
    EXPECT_FALSE(Registry_SetStringByName("default", "default", "machine", "T", name, "x")) << name;
  }
  // Both trees are still whole. Sub-keys are listed by name, not by age: "Keep" was made last and
  // comes first.
  EXPECT_EQ(SubKeys(root), (std::vector<std::string>{"Keep", "T"}));
  EXPECT_EQ(SubKeys(t), (std::vector<std::string>{"A", "B"}));
  // A whole tree goes, and nothing beside it.
  EXPECT_TRUE(Registry_DeleteKey(t, "A"));
  EXPECT_EQ(SubKeys(t), std::vector<std::string>{"B"});
  EXPECT_FALSE(Registry_KeyExistsByName("default", "machine", "T\\A\\X\\Y"));
  // Separators at both ends and the other case still name T, which goes together with its
  // remaining sub-key B.
  EXPECT_TRUE(Registry_DeleteKeyByName("default", "machine", "/t/"));
  EXPECT_FALSE(Registry_DeleteKeyByName("default", "machine", "T"));
  EXPECT_EQ(SubKeys(root), std::vector<std::string>{"Keep"});
  // The record of a deleted key fails from then on.
  uint32_t v = 0;
  // The key was deleted by path while this record stayed open. A write through the record must
  // fail too, and not bring the key back. The record still has to be closed.
  EXPECT_FALSE(Registry_GetDword(t, "v", &v));
  EXPECT_FALSE(Registry_SetDword(t, "v", 2));
  Registry_CloseKey(&t);
  Registry_CloseKey(&root);
}

TEST_F(RegistryTest, PathsThatDoNotFitAreRefused) {
  // The longest path allowed, one byte being left for the terminator. The separators cut it into
  // levels of at most 100 characters, and one more "k" makes it too long.
  std::string fits(REGISTRY_KEY_PATH_SIZE - 1, 'k');
  for (size_t i = 100; i < fits.size(); i += 100) fits[i] = '\\';
  std::string too_long = fits + "k";
  EXPECT_TRUE(Registry_CreateKeyByName("default", "user", fits.c_str()));
  EXPECT_FALSE(Registry_CreateKeyByName("default", "user", too_long.c_str()));
  EXPECT_EQ(Registry_OpenKeyRead(0, REGISTRY_CLASS_USER, too_long.c_str()), nullptr);
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILENAME_EXCED_RANGE);
  // The cut path would have named an existing key.
  EXPECT_FALSE(Registry_DeleteKeyByName("default", "user", too_long.c_str()));
  EXPECT_TRUE(Registry_KeyExistsByName("default", "user", fits.c_str()));
  // A sub-key name that makes the full path too long is refused as well.
  std::string parent = fits.substr(0, 300);
  // The first 300 characters end just before the separator at index 300, so this is a whole level
  // that was made along with the full path. Adding a separator and 30 characters gives 331, which
  // must exceed the limit for this check to hold.
  RegistryKey *key = Registry_OpenKey(0, REGISTRY_CLASS_USER, parent.c_str());
  ASSERT_NE(key, nullptr);
  EXPECT_FALSE(Registry_DeleteKey(key, std::string(30, 'k').c_str()));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_FILENAME_EXCED_RANGE);
  Registry_CloseKey(&key);
}

// Covers two barriers: a record opened for reading refuses changes even for the owner, and another
// user is held back by the file permissions.
TEST_F(RegistryTest, ReadAccessCannotWrite) {
  ASSERT_TRUE(Registry_SetDwordByName("default", "default", "machine", "K", "v", 1));
  RegistryKey *key = Registry_OpenKeyRead(0, REGISTRY_CLASS_MACHINE, "K");
  ASSERT_NE(key, nullptr);
  EXPECT_FALSE(Registry_SetDword(key, "v", 2));
  EXPECT_FALSE(Registry_DeleteValue(key, "v"));
  EXPECT_FALSE(Registry_DeleteKey(key, "x"));
  Registry_CloseKey(&key);
  // The other user has to be able to pass through the temporary folder to reach the store in it.
  chmod(machine_.root().c_str(), 0755);
  // Another user reads the machine root but may not change it.
  int failures = RunUnprivileged([&] {
    // Counts the wrong outcomes, which the parent expects to be 0. The reads add 1 when they fail;
    // the open for writing and the write add 1 when they succeed.
    int f = 0;
    char text[32];
    f += !Registry_GetValueAsString("default", "machine", "K", "v", "", text, sizeof(text));
    f += std::strcmp(text, "1") != 0;
    f += Registry_OpenKey(0, REGISTRY_CLASS_MACHINE, "K") != nullptr;
    f += Registry_SetDwordByName("default", "default", "machine", "K", "v", 3);
    return f;
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(GetString("machine", "K", "v"), "1");
  // The performance root has no store here.
  EXPECT_FALSE(Registry_CreateKeyByName("default", "performance", "K"));
}

TEST_F(RegistryTest, GroupGrantsOpenTheRootOnlyForNamedGroups) {
  chmod(machine_.root().c_str(), 0755);
  ASSERT_TRUE(Registry_SetStringByName("default", "Default", "machine", "Shared", "a", "1"));
  std::string folder = machine_.Path("machine");
  EXPECT_EQ(PermissionsOf(folder), 0755u);
  EXPECT_EQ(PermissionsOf(MachineDatabase()), 0644u);
  // A name that only begins with a group's word does not open root's tree.
  EXPECT_FALSE(Registry_SetStringByName("default", "Everything", "machine", "Shared", "b", "2"));
  EXPECT_EQ(GetString("machine", "Shared", "b"), "<none>");
  EXPECT_EQ(PermissionsOf(MachineDatabase()), 0644u);
  EXPECT_EQ(PermissionsOf(folder), 0755u);
  // Naming the group opens the root, and the grant outlives later writes.
  ASSERT_TRUE(Registry_SetStringByName("default", "Everyone", "machine", "Shared", "b", "2"));
  // The folder must be writable as well as the database, since SQLite creates its -wal and -shm
  // files there on behalf of whichever user opens it.
  EXPECT_EQ(PermissionsOf(folder), 0777u);
  // This write names no group. It must neither take the grant back nor leave SQLite's side files
  // with narrower modes than the database.
  ASSERT_TRUE(Registry_SetStringByName("default", "default", "machine", "Shared", "c", "3"));
  // The files SQLite keeps beside the database are opened as well.
  for (const char *suffix : {"", "-wal", "-shm"})
    EXPECT_EQ(PermissionsOf(MachineDatabase() + suffix), 0666u) << suffix;
  int failures = RunUnprivileged(
      [] { return Registry_SetDwordByName("default", "default", "machine", "Shared", "d", 4) ? 0 : 1; });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(GetString("machine", "Shared", "d"), "4");
  EXPECT_EQ(GetString("machine", "Shared", "a"), "1");
  // An unknown group leaves the value unwritten.
  EXPECT_FALSE(Registry_SetStringByName("default", "Guests", "machine", "Shared", "e", "5"));
  EXPECT_EQ(GetString("machine", "Shared", "e"), "<none>");
}

// Two children write 10000 values each into the same two keys at the same moment; the parent then
// checks that exactly those 20000 are there.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  const int kWrites = 10000;
  // A starting gate: each child reports on ready and blocks on go, and the parent sends two bytes,
  // one for each child, once both have reported. Without it the first child could be well ahead
  // before the second starts.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int child = 0; child < 2; child++) {
    // The parent has made no registry call that opens a store yet, so each child opens its own
    // connection. An SQLite connection must not be carried across a fork.
    pid_t pid = fork();
    if (pid == 0) {
      char byte = 0;
      if (write(ready[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1) _exit(100);
      int failures = 0;
      for (int i = 0; i < kWrites; i++) {
        std::string name = "p" + std::to_string(child) + "_" + std::to_string(i);
        // Even numbers go to the key and odd ones to its sub-key, so both processes also compete
        // to create the same two keys.
        failures += !Registry_SetDwordByName("default", "default", "user",
                                             i % 2 == 0 ? "Shared" : "Shared\\Deeper",
                                             name.c_str(), static_cast<uint32_t>(i));
      }
      // An exit status keeps only 8 bits, so 256 failures would look like none; hence the cap at
      // 99. Status 100 is kept for a failed start. _exit keeps the child from running the rest of
      // the test program.
      _exit(failures > 99 ? 99 : failures);
    }
    children.push_back(pid);
  }
  char byte = 0;
  for (int i = 0; i < 2; i++) ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  // Every value of both keys, read in one walk each.
  std::map<std::string, uint32_t> found;
  for (const char *path : {"Shared", "Shared\\Deeper"}) {
    RegistryKey *key = Registry_OpenKeyRead(0, REGISTRY_CLASS_USER, path);
    ASSERT_NE(key, nullptr);
    char name[32];
    uint32_t value = 0, type = 0;
    int32_t length = 0;
    for (int32_t i = 0; Registry_EnumValue(key, i, name, sizeof(name), &value, 4, &length, &type); i++)
      found[std::string(path) + "/" + name] = value;
    Registry_CloseKey(&key);
  }
  // The count rules out extra values and the loop below rules out missing or wrong ones, so
  // together they prove the exact set.
  EXPECT_EQ(found.size(), 2u * kWrites);
  for (int child = 0; child < 2; child++)
    for (int i = 0; i < kWrites; i++) {
      std::string name = std::string(i % 2 == 0 ? "Shared" : "Shared\\Deeper") + "/p" +
                         std::to_string(child) + "_" + std::to_string(i);
      auto value = found.find(name);
      // Must stop the test when the name is missing, because the next line reads through the
      // iterator.
      ASSERT_NE(value, found.end()) << name;
      EXPECT_EQ(value->second, static_cast<uint32_t>(i)) << name;
    }
}

// The names EnumValue gives, in order.
std::vector<std::string> ValueNames(RegistryKey *key) {
  std::vector<std::string> names;
  char name[64];
  uint32_t type = 0;
  int32_t length = 0;
  // A null buffer of size 0 means that the data is not wanted, and the call succeeds with the name
  // alone. A real buffer that is too small would fail and end the walk early.
  for (int32_t i = 0; Registry_EnumValue(key, i, name, sizeof(name), nullptr, 0, &length, &type); i++)
    names.push_back(name);
  return names;
}

TEST_F(RegistryTest, AWalkSeesWhatAnotherProcessChangedBetweenSteps) {
  // The other process starts first, so that this one's connection stays
  // open across its writes.
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // If the child kept its copy of the write end, its read would never see the end of the pipe
    // and the parent would wait for it forever.
    close(go[1]);
    close(done[0]);
    char byte = 0;
    for (int step = 0; read(go[0], &byte, 1) == 1; step++) {
      // The first step adds value "b" and sub-key "Sub"; a later one deletes value "a". That gives
      // one change that lengthens the lists and one that shortens them.
      bool ok = step == 0 ? Registry_SetDwordByName("default", "default", "user", "W", "b", 2) &&
                                Registry_CreateKeyByName("default", "user", "W\\Sub")
                          : Registry_DeleteValueByName("default", "user", "W", "a");
      if (write(done[1], ok ? "y" : "n", 1) != 1) _exit(1);
    }
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  close(go[0]);
  close(done[1]);
  ASSERT_TRUE(Registry_SetDwordByName("default", "default", "user", "W", "a", 1));
  RegistryKey *key = Registry_OpenKeyRead(0, REGISTRY_CLASS_USER, "W");
  ASSERT_NE(key, nullptr);
  // Each walk is read once and kept while nothing changes: each step below
  // follows a walk of the same kind.
  EXPECT_EQ(ValueNames(key), std::vector<std::string>{"a"});
  EXPECT_EQ(SubKeys(key), std::vector<std::string>{});
  // Lets the other process make one change and waits for its reply, so the change is complete
  // before the next walk. An ASSERT in here leaves only the lambda, not the test.
  auto step = [&] {
    char reply = 0;
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_EQ(read(done[0], &reply, 1), 1);
    EXPECT_EQ(reply, 'y');
  };
  step();
  // The same open record is walked again without being reopened: it must notice changes made
  // through another connection.
  EXPECT_EQ(SubKeys(key), std::vector<std::string>{"Sub"});
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"a", "b"}));
  step();
  EXPECT_EQ(ValueNames(key), std::vector<std::string>{"b"});
  // This process's own change shows as well.
  ASSERT_TRUE(Registry_SetDwordByName("default", "default", "user", "W", "c", 3));
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"b", "c"}));
  Registry_CloseKey(&key);
  // Closing the last write end makes the child's read return 0, which ends its loop and lets it
  // exit with 0.
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(done[0]);
}

TEST_F(RegistryTest, AWriterKilledBeforeItsCommitLeavesTheStoreAsItWas) {
  ASSERT_TRUE(Registry_SetStringByName("default", "default", "user", "K", "v", "old"));
  // One dies with a changed value, one with three new levels of keys, each
  // made but not committed.
  const std::vector<std::function<bool()>> writes = {
      [] { return Registry_SetStringByName("default", "default", "user", "K", "v", "new"); },
      [] { return Registry_CreateKeyByName("default", "user", "A\\B\\C"); },
  };
  for (const auto &write : writes) {
    ChildResult result = RunInChild([&] {
      // Set in the child only. SIGKILL leaves no chance to clean up, so the transaction is dropped
      // exactly as it stands.
      RegistryStore_SetWriteHook([] { kill(getpid(), SIGKILL); });
      write();
      return 0;
    });
    // Also proves that the hook ran: had the write gone through without it, the child would have
    // exited with 0.
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.signal, SIGKILL);
  }
  EXPECT_EQ(GetString("user", "K", "v"), "old");
  EXPECT_FALSE(Registry_KeyExistsByName("default", "user", "A"));
  // The next write must succeed, which it would not if the dead writers' locks or half-made
  // changes were still in force.
  ASSERT_TRUE(Registry_SetStringByName("default", "default", "user", "K", "w", "next"));
  EXPECT_EQ(GetString("user", "K", "w"), "next");
}

// Reads a value of any size as text; "<none>" when it cannot be read.
std::string ReadText(const char *cls, const std::string &key, const std::string &name) {
  RegistryKey *opened = Registry_OpenKeyRead(0, Registry_ClassFromString(cls), key.c_str());
  if (opened == nullptr) return "<none>";
  std::string text(8192, '\0');
  bool ok = Registry_GetString(opened, name.c_str(), text.data(), static_cast<int32_t>(text.size()));
  Registry_CloseKey(&opened);
  // Goes through c_str() so that the result ends at the terminator. Returning the buffer itself
  // would give a string of 8192 bytes.
  return ok ? text.c_str() : "<none>";
}

TEST_F(RegistryTest, WritersKilledAtRandomPointsKeepEveryWriteThatReturned) {
  // The writer tells each write that returned over a pipe; it is killed at
  // a random moment, in a write, a checkpoint or between writes.
  auto key_of = [](int run, int32_t i) {
    return "Run" + std::to_string(run) + "\\K" + std::to_string(i % 7);
  };
  // Every third text is over 3000 characters long, so short and long writes alternate and the kill
  // can land in either.
  auto text_of = [](int32_t i) {
    return std::to_string(i) + (i % 3 == 0 ? std::string(3000, 'x') : std::string());
  };
  // The same seed repeats the delays, though not the exact point at which a writer is stopped.
  std::mt19937 random(static_cast<uint32_t>(::testing::UnitTest::GetInstance()->random_seed()));
  for (int run = 0; run < 50; run++) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(progress[0]);
      for (int32_t i = 0;; i++) {
        if (!Registry_SetStringByName("default", "default", "user", key_of(run, i).c_str(),
                                      ("v" + std::to_string(i)).c_str(), text_of(i).c_str()))
          _exit(2);
        // Sent only after the write returned. Four bytes go into a pipe in one piece, so a kill
        // cannot leave half a number for the parent.
        if (write(progress[1], &i, sizeof(i)) != sizeof(i)) _exit(1);
      }
    }
    ASSERT_GT(pid, 0);
    close(progress[1]);
    int32_t reported = -1;
    // Waits for the first write to return, so that the kill never comes before there is a store to
    // check.
    ASSERT_EQ(read(progress[0], &reported, sizeof(reported)), static_cast<ssize_t>(sizeof(reported)));
    // Up to 30 milliseconds, long enough for the kill to fall at a different stage of the work in
    // each run.
    usleep(std::uniform_int_distribution<useconds_t>(0, 30000)(random));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A writer that exited by itself met an error: 2 is a refused registry write, 1 a failed
    // report.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed: " << status;
    std::vector<int32_t> returned = {reported};
    // Reports sent before the kill are still in the pipe. The loop ends because the parent closed
    // its own write end above. A write committed but not yet reported may be in the store; it is
    // not checked.
    while (read(progress[0], &reported, sizeof(reported)) == sizeof(reported))
      returned.push_back(reported);
    close(progress[0]);
    // The store opens, holds every write that returned and takes new ones.
    for (int32_t i : returned)
      ASSERT_EQ(ReadText("user", key_of(run, i), "v" + std::to_string(i)), text_of(i))
          << "run " << run << ", write " << i << " of " << returned.size();
    ASSERT_TRUE(Registry_SetDwordByName("default", "default", "user", key_of(run, 0).c_str(),
                                        "after", 1));
  }
}

TEST_F(RegistryTest, AnOldTreeIsImportedOnce) {
  // A root as the old store kept it, in the machine folder that others read.
  chmod(machine_.root().c_str(), 0755);
  machine_.MakeDir("machine");
  // Numbers are hex bytes, lowest first: "2a000000" is 0x2A, or 42. Four backslashes here are two
  // in the JSON and one in the path. "beta" stands before "Alpha" on purpose, to show that
  // sub-keys are listed by name.
  const std::string old_tree =
      "{\"format\":1,\"keys\":[{\"path\":\"\",\"values\":[{\"name\":\"top\",\"type\":4,"
      "\"data\":\"2a000000\"}]},{\"path\":\"Software\"},{\"path\":\"Software\\\\Vendor\","
      "\"values\":[{\"name\":\"Zed\",\"type\":1,\"text\":\"gr\\u00fc\\u00df\"},"
      "{\"name\":\"Blob\",\"type\":3,\"data\":\"00ff10\"},"
      "{\"name\":\"Big\",\"type\":11,\"data\":\"8877665544332211\"}]},"
      "{\"path\":\"Software\\\\Vendor\\\\beta\"},{\"path\":\"Software\\\\Vendor\\\\Alpha\"}]}\n";
  std::string tree = machine_.Write("machine/tree.json", old_tree);
  chmod(tree.c_str(), 0644);
  std::string imported = machine_.Path("machine/tree.json.imported");

  // A reader that may not make the database reads the old tree as it is.
  int failures = RunUnprivileged([] {
    int f = 0;
    uint32_t top = 0;
    f += !Registry_GetDwordByName("default", "machine", "", "top", 0, &top) || top != 42;
    char text[32];
    f += !Registry_GetValueAsString("default", "machine", "software\\VENDOR", "zed", "", text,
                                    sizeof(text));
    f += std::strcmp(text, "gr\xC3\xBC\xC3\x9F") != 0;
    return f;
  });
  EXPECT_EQ(failures, 0);
  // Reading alone must leave everything in place: no database made, and the old tree neither moved
  // nor changed.
  EXPECT_FALSE(PathExists(MachineDatabase()));
  EXPECT_EQ(ReadTextFile(tree), old_tree);

  // The first reader that may imports it: every key and value, in order.
  RegistryKey *key = Registry_OpenKeyRead(0, REGISTRY_CLASS_MACHINE, "Software\\Vendor");
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(PathExists(MachineDatabase()));
  EXPECT_FALSE(PathExists(tree));
  // The old tree is kept under a new name with its bytes unchanged, not deleted.
  EXPECT_EQ(ReadTextFile(imported), old_tree);
  EXPECT_EQ(SubKeys(key), (std::vector<std::string>{"Alpha", "beta"}));
  const struct {
    const char *name;
    uint32_t type;
    // Text is stored as UTF-16 with its terminator: four letters and the terminator make 5 units,
    // or 10 bytes. The lengths are given because the data contains zero bytes, at which a plain
    // literal would end.
    std::string data;
  } values[] = {{"Zed", REGISTRY_TYPE_SZ, std::string("g\0r\0\xFC\0\xDF\0\0\0", 10)},
                {"Blob", REGISTRY_TYPE_BINARY, std::string("\x00\xFF\x10", 3)},
                {"Big", REGISTRY_TYPE_QWORD, "\x88\x77\x66\x55\x44\x33\x22\x11"}};
  for (int32_t i = 0; i < 3; i++) {
    char name[16];
    char data[16];
    int32_t length = 0;
    uint32_t type = 0;
    ASSERT_TRUE(Registry_EnumValue(key, i, name, sizeof(name), data, sizeof(data), &length, &type));
    EXPECT_STREQ(name, values[i].name);
    EXPECT_EQ(type, values[i].type) << name;
    EXPECT_EQ(std::string(data, static_cast<size_t>(length)), values[i].data) << name;
  }
  Registry_CloseKey(&key);

  // Never again: a tree that shows up later is moved aside unread.
  RegistryKey *root = Registry_OpenKey(0, REGISTRY_CLASS_MACHINE, "");
  ASSERT_NE(root, nullptr);
  // Set to 7 so that it can be told from the 42 in the tree written next: a second import would
  // show.
  ASSERT_TRUE(Registry_SetDword(root, "top", 7));
  Registry_CloseKey(&root);
  machine_.Write("machine/tree.json",
                 "{\"format\":1,\"keys\":[{\"path\":\"\",\"values\":[{\"name\":\"top\",\"type\":4,"
                 "\"data\":\"2a000000\"}]}]}");
  // Lets go of the open store, so that the next read opens it afresh and meets the new tree.
  Registry_Uninit();
  uint32_t top = 0;
  EXPECT_TRUE(Registry_GetDwordByName("default", "machine", "", "top", 0, &top));
  EXPECT_EQ(top, 7u);
  EXPECT_FALSE(PathExists(tree));
}

// Writes a database of another program (no table of ours) at path.
void WriteForeignDatabase(const std::string &path) {
  // The file is a valid SQLite database and opens without error; only its tables show that it is
  // not a registry store.
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE other(x); INSERT INTO other VALUES(1);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(RegistryTest, ADamagedStoreIsNeitherReadNorOverwritten) {
  ASSERT_TRUE(Registry_SetStringByName("default", "default", "user", "K", "v", "old"));
  // The store must be closed before its file is replaced, or the open connection would go on using
  // what it already holds.
  Registry_Uninit();
  std::string foreign = home_.Join("foreign.db");
  WriteForeignDatabase(foreign);
  const std::vector<std::string> databases = {
      "",
      "not a database at all",
      std::string("SQLite format 3\0", 16) + std::string(200, '\x7F'),
      ReadTextFile(foreign),
  };
  for (const std::string &bytes : databases) {
    // SQLite's side files belong to the database that was there before and must not be applied to
    // the bytes put in its place.
    for (const char *suffix : {"-wal", "-shm"}) unlink((UserDatabase() + suffix).c_str());
    ASSERT_TRUE(WriteTextFile(UserDatabase(), bytes));
    EXPECT_EQ(GetString("user", "K", "v"), "<none>") << bytes.size();
    EXPECT_FALSE(Registry_SetStringByName("default", "default", "user", "K", "v", "new"));
    EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_BADDB) << bytes.size();
    // Neither the failed read nor the failed write may change a byte, so that what is left of a
    // damaged store can still be recovered.
    EXPECT_EQ(ReadTextFile(UserDatabase()), bytes);
  }

  // An old tree that the old store never wrote is not imported, and stays.
  const std::vector<std::string> damaged = {
      "{\"format\":1,\"keys\":[{\"path\":\"K\",\"values\":[{\"name\":\"v\",\"type\":1",
      "{\"format\":2,\"keys\":[]}",
      "{\"format\":1,\"keys\":[{\"path\":\"K\",\"values\":[{\"name\":\"v\",\"type\":4,\"data\":\"zz\"}]}]}",
      "{\"format\":1,\"keys\":[{\"path\":\"K\",\"values\":[{\"name\":\"v\",\"type\":-1,\"text\":\"x\"}]}]}",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
  };
  std::string tree = UserFolder() + "/tree.json";
  for (const std::string &text : damaged) {
    Registry_Uninit();
    // With a database present the tree would be set aside unread, so the database is removed to
    // make the store turn to the tree.
    for (const char *suffix : {"", "-wal", "-shm"}) unlink((UserDatabase() + suffix).c_str());
    ASSERT_TRUE(WriteTextFile(tree, text));
    EXPECT_EQ(GetString("user", "K", "v"), "<none>") << text;
    EXPECT_FALSE(Registry_SetStringByName("default", "default", "user", "K", "v", "new")) << text;
    EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_BADDB) << text;
    EXPECT_EQ(ReadTextFile(tree), text);
    // A database left behind by a failed import would count as the store from then on, and the old
    // tree would never be read again.
    EXPECT_FALSE(PathExists(UserDatabase()));
  }
  // The folder holds the tree alone, so the failed imports left no temporary or side files either.
  EXPECT_EQ(ListTree(UserFolder()), std::vector<std::string>{"tree.json"});
}

TEST_F(RegistryTest, TheDesktopUserIsTheInvokingUsersStore) {
  // Not elevated, or no invoking user to be found: the current user's root.
  ASSERT_TRUE(Registry_SetStringByName("default", "default", "user", "K", "v", "mine"));
  setenv("PKEXEC_UID", "65534", 1); // nobody: no home folder
  EXPECT_TRUE(Registry_Init());
  EXPECT_EQ(GetString("desktopuser", "K", "v"), "mine");
  char sid[16];
  // The id is given as decimal text. "65534" needs 6 bytes with its terminator, so the size of 3
  // below is refused, as is the call once the variable is gone.
  EXPECT_TRUE(Registry_GetDesktopUserSid(sid, sizeof(sid)));
  EXPECT_STREQ(sid, "65534");
  EXPECT_FALSE(Registry_GetDesktopUserSid(sid, 3));
  unsetenv("PKEXEC_UID");
  EXPECT_FALSE(Registry_GetDesktopUserSid(sid, sizeof(sid)));

  // A store kept for another user stays that user's, folders and file.
  TempTree other_home;
  chown(other_home.root().c_str(), UnprivilegedUid(), UnprivilegedGid());
  RegistryStoreLocation location;
  // The base folder must exist already; the folders below it are made by the store and handed to
  // the owner given here.
  location.base = other_home.root();
  location.folders = {".config", "Kavrel Works", "registry", "user"};
  location.owner_uid = UnprivilegedUid();
  location.owner_gid = UnprivilegedGid();
  RegistryStore *store = RegistryStore_Get(location);
  // The callback works inside a transaction. AddKey gives 0 on failure, which is turned into a
  // failed change so that the update as a whole fails.
  ASSERT_TRUE(RegistryStore_Update(store, [](RegistryStoreTxn *txn) {
    return RegistryStore_AddKey(txn, REGISTRY_STORE_ROOT_KEY, "Theirs", nullptr) != 0
               ? REGISTRY_CHANGE_MADE
               : REGISTRY_CHANGE_FAILED;
  }));
  for (const char *path : {".config", ".config/Kavrel Works/registry/user",
                           ".config/Kavrel Works/registry/user/registry.db",
                           ".config/Kavrel Works/registry/user/registry.db-wal",
                           ".config/Kavrel Works/registry/user/registry.db-shm"}) {
    struct stat st;
    // lstat looks at the entry itself, so a link would be judged by its own owner and not by its
    // target's.
    ASSERT_EQ(lstat(other_home.Path(path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, UnprivilegedUid()) << path;
  }
  // A link planted where a folder belongs is never followed.
  TempTree trap;
  std::string registry = other_home.Path(".config/Kavrel Works/registry");
  RemoveTree(registry);
  // The target has a "user" folder just like the real one, so a store that followed the link would
  // succeed and create its database there.
  trap.MakeDir("user");
  symlink(trap.root().c_str(), registry.c_str());
  // Drops the store opened above, which would otherwise be used again without walking the folders.
  // The old pointer is no longer valid, so the store is fetched anew.
  RegistryStore_ReleaseAll();
  store = RegistryStore_Get(location);
  // The callback does nothing but report success, so a failure can only come from the store
  // refusing to open through the link.
  EXPECT_FALSE(RegistryStore_Update(store, [](RegistryStoreTxn *) { return REGISTRY_CHANGE_MADE; }));
  EXPECT_FALSE(PathExists(trap.Path("user/registry.db")));
}

} // namespace
