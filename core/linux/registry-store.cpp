// The registry's store over SQLite: see registry-store.h for the layout and
// the rules. A process keeps one connection per root, made when the root is
// first used and closed before the process forks (a connection must never be
// used on both sides of a fork).
#include "core/linux/registry-store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/linux/platform.h"
#include "core/str.h"

static const char kModule[] = "core/linux/registry";

namespace {

const char kDatabaseName[] = "registry.db";
const char kOldTreeName[] = "tree.json";
const char kOldTreeImportedName[] = "tree.json.imported";
const int64_t kMaxOldTreeBytes = 256ll * 1024 * 1024;
const int64_t kOldTreeFormat = 1;
// Identifies our databases beside any other SQLite file ("KVRG").
const int32_t kApplicationId = 0x4B565247;
const int32_t kSchemaVersion = 1;
// How long a writer waits for another process's write before it gives up.
const int kBusyMilliseconds = 10000;

const char kSchema[] =
    "PRAGMA application_id=1263948359;"
    "PRAGMA user_version=1;"
    "BEGIN;"
    "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE, UNIQUE(parent, name));"
    // Values are kept by key in the order written, so that a new value
    // changes one row and one index entry.
    "CREATE TABLE vals(key INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE, type INTEGER NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY(key, seq)) WITHOUT ROWID;"
    "CREATE UNIQUE INDEX vals_by_name ON vals(key, name);"
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value);"
    "INSERT INTO keys(id, parent, name) VALUES(1, 0, '');"
    "COMMIT;";
static_assert(kApplicationId == 1263948359, "the schema names the same id");

// Every statement the store runs; values only ever reach them as bound
// parameters.
enum Statement {
  ST_BEGIN,
  ST_BEGIN_IMMEDIATE,
  ST_COMMIT,
  ST_ROLLBACK,
  ST_FIND_KEY,
  ST_ADD_KEY,
  ST_REMOVE_TREE_VALUES,
  ST_REMOVE_TREE_KEYS,
  ST_FIND_VALUE,
  ST_INSERT_VALUE,
  ST_UPDATE_VALUE,
  ST_REMOVE_VALUE,
  ST_IMPORTED,
  ST_MARK_IMPORTED,
  ST_DATA_VERSION,
  ST_SUB_KEYS,
  ST_VALUES,
  ST_COUNT
};

const char *const kStatements[ST_COUNT] = {
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT id FROM keys WHERE parent=?1 AND name=?2",
    "INSERT INTO keys(parent, name) VALUES(?1, ?2)",
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
    " SELECT keys.id FROM keys JOIN tree ON keys.parent=tree.id)"
    " DELETE FROM vals WHERE key IN tree",
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
    " SELECT keys.id FROM keys JOIN tree ON keys.parent=tree.id)"
    " DELETE FROM keys WHERE id IN tree",
    "SELECT seq, name, type, data FROM vals WHERE key=?1 AND name=?2",
    "INSERT INTO vals(key, seq, name, type, data)"
    " SELECT ?1, coalesce(max(seq), 0) + 1, ?2, ?3, ?4 FROM vals WHERE key=?1",
    "UPDATE vals SET type=?3, data=?4 WHERE key=?1 AND seq=?2",
    "DELETE FROM vals WHERE key=?1 AND name=?2",
    "SELECT 1 FROM meta WHERE name='json-imported'",
    "INSERT OR REPLACE INTO meta(name, value) VALUES('json-imported', 1)",
    "PRAGMA data_version",
    "SELECT name FROM keys WHERE parent=?1 ORDER BY name",
    "SELECT seq, name, type, data FROM vals WHERE key=?1 ORDER BY seq",
};

std::atomic<RegistryStoreWriteHook> g_write_hook{nullptr};

class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(-1); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

private:
  int fd_;
};

bool Fail(int errno_value) {
  Platform_SetLastErrorFromErrno(errno_value);
  return false;
}

// The system's error for a failed SQLite call.
uint32_t ErrorOfSqlite(sqlite3 *db, int rc) {
  int system_errno = db != nullptr ? sqlite3_system_errno(db) : 0;
  switch (rc & 0xFF) {
  case SQLITE_BUSY:
  case SQLITE_LOCKED:
    return PLATFORM_ERROR_LOCK_VIOLATION;
  case SQLITE_READONLY:
  case SQLITE_PERM:
  case SQLITE_AUTH:
    return PLATFORM_ERROR_ACCESS_DENIED;
  case SQLITE_FULL:
    return PLATFORM_ERROR_DISK_FULL;
  case SQLITE_NOMEM:
    return PLATFORM_ERROR_NOT_ENOUGH_MEMORY;
  case SQLITE_TOOBIG:
    return PLATFORM_ERROR_INVALID_PARAMETER;
  case SQLITE_CANTOPEN:
    return system_errno != 0 ? Platform_ErrorFromErrno(system_errno) : PLATFORM_ERROR_ACCESS_DENIED;
  case SQLITE_IOERR:
    return system_errno != 0 ? Platform_ErrorFromErrno(system_errno) : PLATFORM_ERROR_IO_DEVICE;
  default:
    // Corrupt, not a database, or not ours: nothing to do but report it.
    return PLATFORM_ERROR_BADDB;
  }
}

// The sub-keys or values of one key as last read, so that a walk by index
// reads the key once: valid while no connection, this one or another
// process's, has committed a change since.
struct EnumCache {
  int64_t key = 0;
  bool values = false;
  int64_t data_version = -1; // changes with every other connection's commit
  int64_t own_changes = -1;  // this connection's changed rows
  std::vector<RegistryStoreValue> items; // sub-keys: their names only
};

// One SQLite connection with its prepared statements.
struct Connection {
  sqlite3 *db = nullptr;
  sqlite3_stmt *statements[ST_COUNT] = {};
  dev_t device = 0; // of the database file it opened
  ino_t inode = 0;
  EnumCache enum_cache;

  Connection() = default;
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection() {
    for (sqlite3_stmt *&statement : statements) {
      sqlite3_finalize(statement);
      statement = nullptr;
    }
    sqlite3_close(db);
  }
};

// Fails with SQLite's error and logs what SQLite said.
bool FailSqlite(sqlite3 *db, int rc, const char *where) {
  uint32_t error = ErrorOfSqlite(db, rc);
  KVT_LOG(error == PLATFORM_ERROR_BADDB ? LOG_WARNING : LOG_DEBUG, 0,
          "Registry store failed to %s (%d: %s)", where, rc,
          db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  Platform_SetLastError(error);
  return false;
}

bool ExecStatic(sqlite3 *db, const char *sql, const char *where) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK || FailSqlite(db, rc, where);
}

bool PragmaInt(sqlite3 *db, const char *sql, int64_t *value) {
  sqlite3_stmt *statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
      *value = sqlite3_column_int64(statement, 0);
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(statement);
  return rc == SQLITE_OK || FailSqlite(db, rc, "read the store's format");
}

} // namespace

struct RegistryStoreTxn {
  Connection *connection; // NULL: a root with no database yet, which is empty
  bool failed = false;
  uint32_t error = 0;
};

namespace {

void TxnFail(RegistryStoreTxn *txn, int rc) {
  if (txn->failed) return;
  FailSqlite(txn->connection->db, rc, "run a statement");
  txn->failed = true;
  txn->error = Platform_GetLastError();
}

// One run of a prepared statement; it is reset for the next user when the
// object goes. Does nothing once its transaction failed.
class Query {
public:
  Query(RegistryStoreTxn *txn, Statement which) : txn_(txn) {
    if (txn->failed || txn->connection == nullptr) return;
    sqlite3_stmt *&cached = txn->connection->statements[which];
    if (cached == nullptr) {
      int rc = sqlite3_prepare_v3(txn->connection->db, kStatements[which], -1,
                                  SQLITE_PREPARE_PERSISTENT, &cached, nullptr);
      if (rc != SQLITE_OK) {
        TxnFail(txn, rc);
        return;
      }
    }
    statement_ = cached;
  }
  ~Query() {
    if (statement_ == nullptr) return;
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Query(const Query &) = delete;
  Query &operator=(const Query &) = delete;

  Query &Int(int index, int64_t value) {
    if (statement_ != nullptr) Check(sqlite3_bind_int64(statement_, index, value));
    return *this;
  }
  Query &Text(int index, const std::string &text) {
    if (statement_ != nullptr)
      Check(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC,
                                SQLITE_UTF8));
    return *this;
  }
  Query &Blob(int index, const std::string &bytes) {
    // A zero-length blob still needs an address, or SQLite stores NULL.
    if (statement_ != nullptr)
      Check(sqlite3_bind_blob64(statement_, index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                                SQLITE_STATIC));
    return *this;
  }
  // True with a row; false when done or failed (the transaction then fails).
  bool Step() {
    if (statement_ == nullptr) return false;
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) Fail(rc);
    return false;
  }
  bool Run() {
    Step();
    return statement_ != nullptr;
  }
  int64_t ColumnInt(int column) const { return sqlite3_column_int64(statement_, column); }
  std::string ColumnBytes(int column) const {
    const void *data = sqlite3_column_blob(statement_, column);
    int size = sqlite3_column_bytes(statement_, column);
    return data != nullptr ? std::string(static_cast<const char *>(data), static_cast<size_t>(size))
                           : std::string();
  }

private:
  void Check(int rc) {
    if (rc != SQLITE_OK) Fail(rc);
  }
  void Fail(int rc) {
    TxnFail(txn_, rc);
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    statement_ = nullptr;
  }

  RegistryStoreTxn *txn_;
  sqlite3_stmt *statement_ = nullptr;
};

// Ends a transaction whatever happened in it.
void EndTxn(Connection *connection, Statement which) {
  RegistryStoreTxn end{connection};
  Query(&end, which).Run();
}

// ---- Folders ----------------------------------------------------------------------

// Opens the root's folder, walking from the base without following links;
// with create, missing folders are made. ENOENT when a folder is missing.
int OpenFolder(const RegistryStoreLocation &location, bool create) {
  Fd current(open(location.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return -1;
  for (const std::string &name : location.folders) {
    int next = openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (mkdirat(current.get(), name.c_str(), location.folder_mode) != 0 && errno != EEXIST)
        return -1;
      next = openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0 && location.owner_uid >= 0) {
        struct stat st;
        // Only a folder made just now for another user is handed over.
        if (fstat(next, &st) == 0 && st.st_uid == geteuid() &&
            fchown(next, static_cast<uid_t>(location.owner_uid),
                   static_cast<gid_t>(location.owner_gid)) != 0) {
          int saved = errno;
          close(next);
          errno = saved;
          return -1;
        }
      }
    }
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) errno = EACCES; // a link where a folder belongs
      return -1;
    }
    current.Reset(next);
  }
  return current.Release();
}

// ---- The old tree ---------------------------------------------------------------------

enum OldTree { OLD_TREE_MISSING, OLD_TREE_READ, OLD_TREE_FAILED };

OldTree ReadOldTree(int folder_fd, std::string *text) {
  Fd file(openat(folder_fd, kOldTreeName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return OLD_TREE_MISSING;
    Fail(errno);
    return OLD_TREE_FAILED;
  }
  struct stat st;
  if (fstat(file.get(), &st) != 0) {
    Fail(errno);
    return OLD_TREE_FAILED;
  }
  if (!S_ISREG(st.st_mode)) {
    Fail(EACCES);
    return OLD_TREE_FAILED;
  }
  if (st.st_size > kMaxOldTreeBytes) {
    Platform_SetLastError(PLATFORM_ERROR_FILE_TOO_LARGE);
    return OLD_TREE_FAILED;
  }
  text->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < text->size()) {
    ssize_t got = pread(file.get(), text->data() + done, text->size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Fail(errno);
      return OLD_TREE_FAILED;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  text->resize(done);
  return OLD_TREE_READ;
}

// One value of the old tree: string kinds keep their text, others their
// bytes in hexadecimal.
bool DecodeOldValue(Dictionary *entry, RegistryStoreValue *value) {
  const char *text = nullptr;
  int32_t length = 0;
  int64_t type = 0;
  if (!Dictionary_GetText(entry, "name", &text, &length)) return false;
  value->name.assign(text, static_cast<size_t>(length));
  if (!Dictionary_GetInt64(entry, "type", &type) || type < 0 || type > 0xFFFFFFFFll) return false;
  value->type = static_cast<uint32_t>(type);
  if (Dictionary_GetText(entry, "text", &text, &length)) {
    value->data.assign(text, static_cast<size_t>(length));
    return true;
  }
  if (!Dictionary_GetText(entry, "data", &text, &length) || length % 2 != 0) return false;
  value->data.resize(static_cast<size_t>(length / 2));
  int32_t count = 0;
  return String_HexToBytesN(text, length, reinterpret_cast<uint8_t *>(value->data.data()),
                            static_cast<int32_t>(value->data.size()) + 1, &count) &&
         count == length / 2;
}

// Writes the old tree's keys and values through txn; false when the tree is
// not one the old store wrote (or the database failed).
bool ImportOldTree(Dictionary *document, RegistryStoreTxn *txn) {
  Dictionary *top = Dictionary_Unwrap(document);
  int64_t format = 0;
  Dictionary *keys = nullptr;
  if (top == nullptr || !Dictionary_GetInt64(top, "format", &format) || format != kOldTreeFormat ||
      !Dictionary_GetList(top, "keys", &keys))
    return false;
  DictionaryItem *item = nullptr;
  for (bool more = Dictionary_GetFirstItem(keys, &item); more;
       more = Dictionary_ItemGetNext(keys, item, &item)) {
    Dictionary *entry = nullptr;
    const char *path = nullptr;
    if (!Dictionary_ItemIsKind(keys, item, DICTIONARY_KIND_DICTIONARY) ||
        !Dictionary_ItemGetChild(keys, item, &entry) || !Dictionary_GetString(entry, "path", &path))
      return false;
    int64_t key = REGISTRY_STORE_ROOT_KEY;
    for (const std::string &name : RegistryStore_SplitPath(path)) {
      key = RegistryStore_AddKey(txn, key, name, nullptr);
      if (key == 0) return false;
    }
    Dictionary *values = nullptr;
    if (!Dictionary_GetList(entry, "values", &values)) continue;
    DictionaryItem *value_item = nullptr;
    for (bool next = Dictionary_GetFirstItem(values, &value_item); next;
         next = Dictionary_ItemGetNext(values, value_item, &value_item)) {
      Dictionary *value_entry = nullptr;
      RegistryStoreValue value;
      if (!Dictionary_ItemGetChild(values, value_item, &value_entry) ||
          !DecodeOldValue(value_entry, &value) ||
          RegistryStore_SetValue(txn, key, value.name, value.type, value.data) ==
              REGISTRY_CHANGE_FAILED)
        return false;
    }
  }
  return Query(txn, ST_MARK_IMPORTED).Run();
}

// Imports the old tree's text into the connection in one transaction.
bool ImportOldText(Connection *connection, const std::string &text, const std::string &folder) {
  JSON *json = Json_Create();
  Dictionary *document = Dictionary_Create();
  Json_SetDictionary(json, document);
  RegistryStoreTxn txn{connection};
  bool parsed = Json_ReadBuffer(json, text.data(), static_cast<int32_t>(text.size()));
  bool ok = parsed && Query(&txn, ST_BEGIN_IMMEDIATE).Run() && ImportOldTree(document, &txn) &&
            Query(&txn, ST_COMMIT).Run();
  Json_Release(&json);
  Dictionary_Release(&document);
  if (ok) return true;
  EndTxn(connection, ST_ROLLBACK);
  if (txn.failed) {
    Platform_SetLastError(txn.error);
    return false;
  }
  // Never written that way by the old store: the file was damaged or edited
  // by hand. It is left as it is, so that it can still be repaired.
  KVT_LOG(LOG_WARNING, 0, "Registry tree is not readable (%s)", folder.c_str());
  Platform_SetLastError(PLATFORM_ERROR_BADDB);
  return false;
}

} // namespace

struct RegistryStore {
  RegistryStoreLocation location;
  std::string folder; // base + folders, for logs and grants
  std::mutex mutex;   // the connection, between this process's threads
  std::unique_ptr<Connection> connection;
  bool old_tree_copy = false; // the connection holds the old tree in memory only
};

namespace {

std::mutex g_stores_mutex;
std::map<std::string, std::unique_ptr<RegistryStore>> g_stores;
std::once_flag g_fork_handlers;

// A connection open while the process forks would be shared by parent and
// child; every store's connection is closed first and opened again on use.
void Store_BeforeFork() {
  g_stores_mutex.lock();
  for (auto &entry : g_stores) {
    entry.second->mutex.lock();
    // The WAL stays as it is: a checkpoint here would make every fork wait
    // for the disk.
    if (entry.second->connection != nullptr)
      sqlite3_db_config(entry.second->connection->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    entry.second->connection.reset();
    entry.second->old_tree_copy = false;
  }
}

void Store_AfterFork() {
  for (auto &entry : g_stores) entry.second->mutex.unlock();
  g_stores_mutex.unlock();
}

std::string DatabasePath(const RegistryStore *store) {
  return store->folder + "/" + kDatabaseName;
}

// SQLite opens by path: the path must reach the folder walked without links.
bool FolderIsPath(const RegistryStore *store, int folder_fd) {
  struct stat by_fd, by_path;
  if (fstat(folder_fd, &by_fd) != 0 || stat(store->folder.c_str(), &by_path) != 0) return Fail(errno);
  if (by_fd.st_dev != by_path.st_dev || by_fd.st_ino != by_path.st_ino) return Fail(EACCES);
  return true;
}

// Called by SQLite while another connection holds the lock it needs. A write
// holds it for well under a millisecond, so the wait starts with short naps
// (SQLite's own handler naps a millisecond and more from the start) and gives
// up after the busy time-out.
int Store_WaitWhileBusy(void *, int count) {
  thread_local int64_t started_ns = 0;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  if (count == 0) started_ns = now_ns;
  if (now_ns - started_ns >= static_cast<int64_t>(kBusyMilliseconds) * 1000000) return 0;
  usleep(count < 50 ? 100 : count < 200 ? 1000 : 5000);
  return 1;
}

// Opens a database file with the store's settings.
std::unique_ptr<Connection> OpenConnection(const std::string &path, bool persist_wal) {
  auto connection = std::make_unique<Connection>();
  int rc = sqlite3_open_v2(path.c_str(), &connection->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    FailSqlite(connection->db, rc, "open its database");
    return nullptr;
  }
  sqlite3_busy_handler(connection->db, Store_WaitWhileBusy, nullptr);
  // The WAL and its index stay when the last connection closes, so that
  // users who may only read the root can still open it.
  int persist = persist_wal ? 1 : 0;
  sqlite3_file_control(connection->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // A kept WAL is cut back to a few MiB after a burst of writes.
  if (!ExecStatic(connection->db, "PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=4194304",
                  "set its sync level"))
    return nullptr;
  return connection;
}

bool CheckFormat(Connection *connection, const std::string &folder) {
  int64_t application_id = 0, version = 0;
  if (!PragmaInt(connection->db, "PRAGMA application_id", &application_id) ||
      !PragmaInt(connection->db, "PRAGMA user_version", &version))
    return false;
  if (application_id == kApplicationId && version == kSchemaVersion) return true;
  KVT_LOG(LOG_WARNING, 0, "Registry database is not one this program reads (%s)", folder.c_str());
  Platform_SetLastError(PLATFORM_ERROR_BADDB);
  return false;
}

// Removes a database file and the files SQLite keeps beside it.
void RemoveDatabaseFiles(int folder_fd, const std::string &name) {
  for (const char *suffix : {"", "-wal", "-shm", "-journal"})
    unlinkat(folder_fd, (name + suffix).c_str(), 0);
}

// Gives the file its final name unless that name is taken (EEXIST); a file
// system without such a rename gets a new link instead.
bool MoveIntoPlace(int folder_fd, const char *from, const char *to) {
  if (renameat2(folder_fd, from, folder_fd, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  return linkat(folder_fd, from, folder_fd, to, 0) == 0;
}

// Makes the root's database: built whole under a name of this process's own
// (the old tree imported into it) and then moved into place, so that no
// process ever opens a half-made store. Another process may win the race;
// its database is as good.
bool CreateDatabase(RegistryStore *store, int folder_fd) {
  const RegistryStoreLocation &location = store->location;
  std::string temp_name = std::string(kDatabaseName) + "." + std::to_string(getpid()) + ".new";
  RemoveDatabaseFiles(folder_fd, temp_name); // left by a process of the same number that died
  Fd file(openat(folder_fd, temp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 location.file_mode));
  if (file.get() < 0) return Fail(errno);
  bool ok = true;
  if (geteuid() == 0 && location.owner_uid >= 0 &&
      fchown(file.get(), static_cast<uid_t>(location.owner_uid),
             static_cast<gid_t>(location.owner_gid)) != 0)
    ok = Fail(errno);
  if (ok && fchmod(file.get(), location.file_mode) != 0) ok = Fail(errno);
  std::string old_text;
  OldTree old_tree = OLD_TREE_MISSING;
  if (ok) {
    old_tree = ReadOldTree(folder_fd, &old_text);
    ok = old_tree != OLD_TREE_FAILED;
  }
  if (ok) {
    // No process knows the file yet and a failure discards it: it is built
    // without a journal or syncs, synced once, and only then turned to WAL.
    std::unique_ptr<Connection> connection = OpenConnection(store->folder + "/" + temp_name, false);
    ok = connection != nullptr &&
         ExecStatic(connection->db, "PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF",
                    "build its database") &&
         ExecStatic(connection->db, kSchema, "make its tables") &&
         (old_tree == OLD_TREE_MISSING || ImportOldText(connection.get(), old_text, store->folder)) &&
         ExecStatic(connection->db, "PRAGMA journal_mode=WAL", "enter WAL mode");
    uint32_t error = Platform_GetLastError();
    connection.reset();
    Platform_SetLastError(error);
  }
  if (ok && fdatasync(file.get()) != 0) ok = Fail(errno);
  if (ok && !MoveIntoPlace(folder_fd, temp_name.c_str(), kDatabaseName)) {
    if (errno == EEXIST) old_tree = OLD_TREE_MISSING; // another process made it first
    else ok = Fail(errno);
  }
  if (ok) fsync(folder_fd);
  uint32_t error = Platform_GetLastError();
  RemoveDatabaseFiles(folder_fd, temp_name);
  Platform_SetLastError(error);
  if (ok && old_tree == OLD_TREE_READ)
    renameat(folder_fd, kOldTreeName, folder_fd, kOldTreeImportedName);
  return ok;
}

// An old tree whose import was committed but not yet renamed is renamed now.
void FinishImport(RegistryStore *store, int folder_fd) {
  if (faccessat(folder_fd, kOldTreeName, F_OK, AT_SYMLINK_NOFOLLOW) != 0) return;
  RegistryStoreTxn txn{store->connection.get()};
  if (Query(&txn, ST_IMPORTED).Step())
    renameat(folder_fd, kOldTreeName, folder_fd, kOldTreeImportedName);
}

// A reader that may not make the database reads the old tree as it stands,
// from a copy in memory.
bool OpenOldTreeCopy(RegistryStore *store, int folder_fd) {
  if (store->old_tree_copy && store->connection != nullptr) return true;
  store->connection.reset();
  store->old_tree_copy = false;
  std::string text;
  OldTree old_tree = ReadOldTree(folder_fd, &text);
  if (old_tree != OLD_TREE_READ) return old_tree == OLD_TREE_MISSING;
  std::unique_ptr<Connection> connection = OpenConnection(":memory:", false);
  if (connection == nullptr || !ExecStatic(connection->db, kSchema, "make its tables") ||
      !ImportOldText(connection.get(), text, store->folder))
    return false;
  store->connection = std::move(connection);
  store->old_tree_copy = true;
  return true;
}

// True when the connection still has the file the path names: a root
// removed or replaced is opened again before the next write goes into a
// file no one reads. Readers skip the look (a write a second syscall per
// operation would cost them) and see such a change at the next write.
bool ConnectionIsCurrent(RegistryStore *store, bool writing) {
  if (store->connection == nullptr || store->old_tree_copy) return false;
  if (!writing) return true;
  struct stat st;
  return stat(DatabasePath(store).c_str(), &st) == 0 && st.st_dev == store->connection->device &&
         st.st_ino == store->connection->inode;
}

// Opens the root's database (store->mutex held). With create, a missing
// database is made; without, a missing one leaves no connection (an empty
// root), unless there is an old tree to import: a reader that may not make
// the database then reads a copy of it.
bool OpenLocked(RegistryStore *store, bool create) {
  if (ConnectionIsCurrent(store, create)) return true;
  Fd folder(OpenFolder(store->location, create));
  if (folder.get() < 0) {
    if (errno != ENOENT || create) return Fail(errno);
    store->connection.reset();
    store->old_tree_copy = false;
    return true;
  }
  struct stat st;
  if (fstatat(folder.get(), kDatabaseName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Fail(errno);
    bool old_tree = faccessat(folder.get(), kOldTreeName, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
    if (!create && !old_tree) {
      store->connection.reset();
      store->old_tree_copy = false;
      return true;
    }
    // The first reader imports an old tree already, where it may.
    if (!CreateDatabase(store, folder.get())) {
      if (create || Platform_GetLastError() == PLATFORM_ERROR_BADDB) return false;
      return OpenOldTreeCopy(store, folder.get());
    }
  } else if (!S_ISREG(st.st_mode)) {
    return Fail(EACCES);
  }
  store->connection.reset();
  store->old_tree_copy = false;
  if (!FolderIsPath(store, folder.get())) return false;
  std::unique_ptr<Connection> connection = OpenConnection(DatabasePath(store), true);
  if (connection == nullptr || !CheckFormat(connection.get(), store->folder)) return false;
  if (stat(DatabasePath(store).c_str(), &st) != 0) return Fail(errno);
  connection->device = st.st_dev;
  connection->inode = st.st_ino;
  store->connection = std::move(connection);
  FinishImport(store, folder.get());
  return true;
}

// The outcome of a transaction: the store's own failure wins.
bool TxnResult(const RegistryStoreTxn &txn, bool ok) {
  if (!txn.failed) return ok;
  Platform_SetLastError(txn.error);
  return false;
}

} // namespace

// ---- Store objects -------------------------------------------------------------------

RegistryStore *RegistryStore_Get(const RegistryStoreLocation &location) {
  std::call_once(g_fork_handlers,
                 [] { pthread_atfork(Store_BeforeFork, Store_AfterFork, Store_AfterFork); });
  std::string folder = location.base;
  for (const std::string &name : location.folders) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    folder += name;
  }
  std::lock_guard<std::mutex> guard(g_stores_mutex);
  auto found = g_stores.find(folder);
  if (found != g_stores.end()) return found->second.get();
  auto store = std::make_unique<RegistryStore>();
  store->location = location;
  store->folder = folder;
  RegistryStore *result = store.get();
  g_stores.emplace(folder, std::move(store));
  return result;
}

void RegistryStore_ReleaseAll() {
  std::lock_guard<std::mutex> guard(g_stores_mutex);
  g_stores.clear();
}

std::string RegistryStore_GetFolder(RegistryStore *store) {
  KVT_CHECK_POINTER(store);
  return store->folder;
}

std::string RegistryStore_GetDatabasePath(RegistryStore *store) {
  KVT_CHECK_POINTER(store);
  return DatabasePath(store);
}

std::vector<std::string> RegistryStore_GetFiles(RegistryStore *store) {
  std::vector<std::string> files;
  for (const char *suffix : {"", "-wal", "-shm"}) {
    std::string path = RegistryStore_GetDatabasePath(store) + suffix;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) files.push_back(path);
  }
  return files;
}

void RegistryStore_SetWriteHook(RegistryStoreWriteHook hook) { g_write_hook.store(hook); }

bool RegistryStore_Read(RegistryStore *store, const std::function<bool(RegistryStoreTxn *)> &reader) {
  KVT_CHECK_POINTER(store);
  std::lock_guard<std::mutex> guard(store->mutex);
  if (!OpenLocked(store, false)) return false;
  RegistryStoreTxn txn{store->connection.get()};
  if (txn.connection == nullptr) return reader(&txn);
  if (!Query(&txn, ST_BEGIN).Run()) return TxnResult(txn, false);
  bool ok = reader(&txn);
  EndTxn(txn.connection, txn.failed ? ST_ROLLBACK : ST_COMMIT);
  return TxnResult(txn, ok);
}

bool RegistryStore_Update(RegistryStore *store,
                          const std::function<RegistryChange(RegistryStoreTxn *)> &change) {
  KVT_CHECK_POINTER(store);
  std::lock_guard<std::mutex> guard(store->mutex);
  if (!OpenLocked(store, true)) return false;
  RegistryStoreTxn txn{store->connection.get()};
  // The write lock is taken first, so that the transaction never has to
  // turn from a reader into a writer while another process writes.
  if (!Query(&txn, ST_BEGIN_IMMEDIATE).Run()) return TxnResult(txn, false);
  RegistryChange result = change(&txn);
  if (result == REGISTRY_CHANGE_MADE && !txn.failed) {
    RegistryStoreWriteHook hook = g_write_hook.load();
    if (hook != nullptr) hook();
  }
  if (result == REGISTRY_CHANGE_FAILED || txn.failed || !Query(&txn, ST_COMMIT).Run()) {
    uint32_t error = Platform_GetLastError();
    EndTxn(txn.connection, ST_ROLLBACK);
    Platform_SetLastError(error);
    return TxnResult(txn, false);
  }
  return true;
}

// ---- Inside a transaction ----------------------------------------------------------------

int64_t RegistryStore_FindKey(RegistryStoreTxn *txn, const std::vector<std::string> &names) {
  KVT_CHECK_POINTER(txn);
  if (txn->connection == nullptr) return names.empty() ? REGISTRY_STORE_ROOT_KEY : 0;
  int64_t key = REGISTRY_STORE_ROOT_KEY;
  for (const std::string &name : names) {
    Query query(txn, ST_FIND_KEY);
    if (!query.Int(1, key).Text(2, name).Step()) return 0;
    key = query.ColumnInt(0);
  }
  return key;
}

int64_t RegistryStore_AddKey(RegistryStoreTxn *txn, int64_t parent, const std::string &name,
                             bool *created) {
  KVT_CHECK_POINTER(txn);
  if (created != nullptr) *created = false;
  {
    Query query(txn, ST_FIND_KEY);
    if (query.Int(1, parent).Text(2, name).Step()) return query.ColumnInt(0);
  }
  if (txn->failed || txn->connection == nullptr) return 0;
  if (!Query(txn, ST_ADD_KEY).Int(1, parent).Text(2, name).Run()) return 0;
  if (created != nullptr) *created = true;
  return sqlite3_last_insert_rowid(txn->connection->db);
}

bool RegistryStore_RemoveKey(RegistryStoreTxn *txn, int64_t parent, const std::string &name) {
  KVT_CHECK_POINTER(txn);
  int64_t key = 0;
  {
    Query query(txn, ST_FIND_KEY);
    if (!query.Int(1, parent).Text(2, name).Step()) return false;
    key = query.ColumnInt(0);
  }
  return Query(txn, ST_REMOVE_TREE_VALUES).Int(1, key).Run() &&
         Query(txn, ST_REMOVE_TREE_KEYS).Int(1, key).Run();
}

namespace {

bool ReadValue(Query &query, RegistryStoreValue *value) {
  value->name = query.ColumnBytes(1);
  int64_t type = query.ColumnInt(2);
  value->type = static_cast<uint32_t>(type);
  value->data = query.ColumnBytes(3);
  return true;
}

// The key's sub-keys or values in their order, read again only when the
// store changed since the last walk; NULL when the store failed.
const std::vector<RegistryStoreValue> *EnumItems(RegistryStoreTxn *txn, int64_t key, bool values) {
  static const std::vector<RegistryStoreValue> kNone;
  if (txn->connection == nullptr) return &kNone;
  EnumCache &cache = txn->connection->enum_cache;
  int64_t data_version = -1;
  {
    Query query(txn, ST_DATA_VERSION);
    if (!query.Step()) return nullptr;
    data_version = query.ColumnInt(0);
  }
  int64_t own_changes = sqlite3_total_changes64(txn->connection->db);
  if (cache.key == key && cache.values == values && cache.data_version == data_version &&
      cache.own_changes == own_changes)
    return &cache.items;
  cache = EnumCache();
  Query query(txn, values ? ST_VALUES : ST_SUB_KEYS);
  query.Int(1, key);
  while (query.Step()) {
    cache.items.emplace_back();
    if (values) ReadValue(query, &cache.items.back());
    else cache.items.back().name = query.ColumnBytes(0);
  }
  if (txn->failed) {
    cache = EnumCache();
    return nullptr;
  }
  cache.key = key;
  cache.values = values;
  cache.data_version = data_version;
  cache.own_changes = own_changes;
  return &cache.items;
}

} // namespace

bool RegistryStore_GetSubKey(RegistryStoreTxn *txn, int64_t key, int32_t index, std::string *name) {
  KVT_CHECK_POINTER(txn);
  KVT_CHECK_POINTER(name);
  if (index < 0) return false;
  const std::vector<RegistryStoreValue> *items = EnumItems(txn, key, false);
  if (items == nullptr || static_cast<size_t>(index) >= items->size()) return false;
  *name = (*items)[static_cast<size_t>(index)].name;
  return true;
}

bool RegistryStore_GetValue(RegistryStoreTxn *txn, int64_t key, const std::string &name,
                            RegistryStoreValue *value) {
  KVT_CHECK_POINTER(txn);
  KVT_CHECK_POINTER(value);
  Query query(txn, ST_FIND_VALUE);
  return query.Int(1, key).Text(2, name).Step() && ReadValue(query, value);
}

bool RegistryStore_GetValueAt(RegistryStoreTxn *txn, int64_t key, int32_t index,
                              RegistryStoreValue *value) {
  KVT_CHECK_POINTER(txn);
  KVT_CHECK_POINTER(value);
  if (index < 0) return false;
  const std::vector<RegistryStoreValue> *items = EnumItems(txn, key, true);
  if (items == nullptr || static_cast<size_t>(index) >= items->size()) return false;
  *value = (*items)[static_cast<size_t>(index)];
  return true;
}

RegistryChange RegistryStore_SetValue(RegistryStoreTxn *txn, int64_t key, const std::string &name,
                                      uint32_t type, const std::string &data) {
  KVT_CHECK_POINTER(txn);
  int64_t seq = 0;
  {
    Query query(txn, ST_FIND_VALUE);
    if (query.Int(1, key).Text(2, name).Step()) {
      // The same value again leaves the store alone.
      if (static_cast<uint32_t>(query.ColumnInt(2)) == type && query.ColumnBytes(3) == data)
        return REGISTRY_CHANGE_NONE;
      seq = query.ColumnInt(0);
    }
  }
  if (txn->failed || txn->connection == nullptr) return REGISTRY_CHANGE_FAILED;
  bool ok = seq != 0
                ? Query(txn, ST_UPDATE_VALUE).Int(1, key).Int(2, seq).Int(3, type).Blob(4, data).Run()
                : Query(txn, ST_INSERT_VALUE).Int(1, key).Text(2, name).Int(3, type).Blob(4, data).Run();
  return ok ? REGISTRY_CHANGE_MADE : REGISTRY_CHANGE_FAILED;
}

bool RegistryStore_RemoveValue(RegistryStoreTxn *txn, int64_t key, const std::string &name) {
  KVT_CHECK_POINTER(txn);
  if (!Query(txn, ST_REMOVE_VALUE).Int(1, key).Text(2, name).Run()) return false;
  return sqlite3_changes(txn->connection->db) > 0;
}

// ---- Paths ---------------------------------------------------------------------------------

std::vector<std::string> RegistryStore_SplitPath(const char *path) {
  std::vector<std::string> names;
  std::string current;
  for (const char *p = path; p != nullptr && *p != '\0'; p++) {
    if (*p == '\\' || *p == '/') {
      if (!current.empty()) names.push_back(std::move(current));
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) names.push_back(std::move(current));
  return names;
}
