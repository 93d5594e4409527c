// Authentication: the named stores, the switch and the checks of libraries
// and certificate files.
#include "core/auth.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/certstorei.h"
#include "core/certstorelist.h"
#include "core/certstorenull.h"
#include "core/certstoreplatform.h"
#include "core/certstoretable.h"
#include "core/core.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/interop.h"
#include "core/webget.h"
#include "core/x509.h"
#include "core/x509chain.h"

// Keeps one process-wide Auth object with its store tables and answers trust questions from them.
// Look-ups and registrations take g_auth_mutex and go through GetLocked, which creates the object
// and rebuilds missing tables, so a look-up after a shutdown brings the built-in stores back. The
// library and certificate-file checks read the enabled flag first and pass when it is off;
// otherwise they hand the caller's store to the signature or chain verifier. The mutex is not
// recursive, so the functions ending in Locked must not call the public look-ups.
static const char kModule[] = "core/auth";

namespace {

// Guards creating and emptying the tables; look-ups inside them lock
// themselves.
std::mutex g_auth_mutex;
// Written under the mutex but read without it by Authenticate_Enabled, hence atomic. Once set it
// is never put back to null: a shutdown empties only the tables.
std::atomic<Auth *> g_auth{nullptr};

CertStore *WebGetAddRef(CertStore *store) { return CertStore_AddRef(store); }
void WebGetRelease(CertStore **store) { CertStore_Release(store); }
// Takes g_auth_mutex through Auth_GetCertStore, so it must not run while that mutex is held. The
// caller owns the returned reference.
CertStore *WebGetAppStore() {
  CertStore *store = nullptr;
  Auth_GetCertStore(&store, "app");
  return store;
}

const WebGetCertStoreFunctions kWebGetStoreFunctions = {&WebGetAddRef, &WebGetRelease,
                                                        &WebGetAppStore};

// Registers a store kind's record under name; the table keeps the reference.
void RegisterStore(CertStoreTable *table, const char *name, CertStore *store) {
  CertStoreTable_Add(table, name, false, store);
  // The table holds its own reference, so the one passed in is given up here; a caller must not
  // use store afterwards unless something else still holds it.
  CertStore_Release(&store);
}

// Fills only null fields, so it can run on every access. A non-null stores table means the
// built-in stores are registered and ends the work early. The app list has to exist by then
// because "app" is registered from it.
void SetupLocked(Auth *auth) {
  if (auth->app_list == nullptr) auth->app_list = CertStoreList_Create();
  if (auth->key_stores == nullptr) auth->key_stores = CertStoreTable_Create();
  if (auth->stores != nullptr) return;
  auth->stores = CertStoreTable_Create();
  RegisterStore(auth->stores, "app", CertStoreList_GetCertStore(auth->app_list));
  CertStorePlatform *platform = CertStorePlatform_Create();
  CertStore *platform_store = CertStorePlatform_GetCertStore(platform);
  CertStorePlatform_Release(&platform);
  // Must come before the registration below, which gives up the local reference to platform_store.
  CertStoreList_Add(auth->app_list, platform_store);
  RegisterStore(auth->stores, "platform", platform_store);
  CertStoreNull *null_kind = CertStoreNull_Create();
  RegisterStore(auth->stores, "null", CertStoreNull_GetCertStore(null_kind));
  CertStoreNull_Release(&null_kind);
}

// A null field counts as already gone, so a second shutdown is harmless, and SetupLocked later
// recreates whatever is null. Stores added by callers are not recreated.
void ShutdownLocked(Auth *auth) {
  if (auth->stores != nullptr) CertStoreTable_Delete(&auth->stores);
  if (auth->key_stores != nullptr) CertStoreTable_Delete(&auth->key_stores);
  if (auth->app_list != nullptr) CertStoreList_Release(&auth->app_list);
}

// The singleton with its tables set up; the caller holds the mutex.
Auth *GetLocked() {
  Auth *auth = g_auth.load();
  if (auth == nullptr) {
    auth = new Auth();
    // Set before the pointer is published: Authenticate_Enabled reads without the mutex and would
    // otherwise see the zeroed flag, which means off.
    auth->enabled.store(true);
    g_auth.store(auth);
    // Registered once per process, since g_auth stays set after this branch.
    std::atexit(&Auth_Destroy);
  }
  SetupLocked(auth);
  return auth;
}

CertStore *NewNullStore() {
  CertStoreNull *null_kind = CertStoreNull_Create();
  CertStore *store = CertStoreNull_GetCertStore(null_kind);
  CertStoreNull_Release(&null_kind);
  return store;
}

// The whole file when it holds 1 byte to 2 GiB - 1.
bool ReadWholeFile(const char *path, std::vector<uint8_t> *bytes) {
  // A missing file or a folder fails at once rather than through the open's
  // retries, which wait for briefly locked files.
  if (!File_Exists(path) || File_IsDirectory(path)) return false;
  File *file = File_Create();
  bool read_all = false;
  if (File_Open(file, path, FILE_MODE_SHARED_READ | FILE_MODE_READ)) {
    int64_t size = 0;
    // The upper limit keeps the narrowing casts to int32_t valid, here and in the caller:
    // 2147483647 bytes pass, 2147483648 are refused, and so is an empty file.
    if (!File_GetSize(file, &size) || size < 1 || size > 0x7fffffff) {
      KVT_LOG(LOG_ERROR, 0, "Invalid size for file [%s] (%lli)", path,
              static_cast<long long>(size));
    } else {
      bytes->resize(static_cast<size_t>(size));
      int64_t done = 0;
      int32_t count = 0;
      // A read may deliver less than asked. For 10 bytes arriving as 4 and 6, done goes 4, then
      // 10, and the loop ends; a failed or empty read stops it early, leaving done below size and
      // the result false.
      while (done < size &&
             File_Read(file, bytes->data() + done, static_cast<int32_t>(size - done), &count) &&
             count > 0)
        done += count;
      read_all = done == size;
    }
  }
  File_Delete(&file);
  return read_all;
}

} // namespace

// ---- The singleton ---------------------------------------------------------------------

Auth *Auth_Get() {
  std::lock_guard<std::mutex> guard(g_auth_mutex);
  return GetLocked();
}

void Auth_Setup(Auth *auth) {
  KVT_CHECK_POINTER(auth);
  std::lock_guard<std::mutex> guard(g_auth_mutex);
  SetupLocked(auth);
}

void Auth_Shutdown(Auth *auth) {
  KVT_CHECK_POINTER(auth);
  std::lock_guard<std::mutex> guard(g_auth_mutex);
  ShutdownLocked(auth);
}

// Loads the pointer directly instead of calling GetLocked, which would build the tables only to
// delete them. The object itself stays allocated, so the switch keeps its value and can still be
// read.
void Auth_Destroy() {
  std::lock_guard<std::mutex> guard(g_auth_mutex);
  if (Auth *auth = g_auth.load()) ShutdownLocked(auth);
}

bool Auth_Initialize() {
  Auth_Get();
  Interop_SetAuthenticateEnabledFunction(&Authenticate_Enabled);
  WebGet_SetCertStoreFunctions(&kWebGetStoreFunctions);
  return true;
}

bool Auth_Uninitialize() {
  // Withdrawn before the tables are emptied, because a later WebGetAppStore call would go through
  // GetLocked and set them up again.
  WebGet_SetCertStoreFunctions(nullptr);
  Auth_Destroy();
  return true;
}

// Read without the lock and without setting anything up: plug-ins and stores
// ask it on every check, also after shut-down.
bool Authenticate_Enabled() {
  Auth *auth = g_auth.load();
  // Before the singleton exists the checks count as switched on.
  return auth == nullptr || auth->enabled.load();
}

// Creates the singleton if needed, so a switch set before Auth_Initialize is kept.
void Auth_SetEnabled(bool enabled) { Auth_Get()->enabled.store(enabled); }

// ---- Named stores -----------------------------------------------------------------------

void Auth_GetCertStore(CertStore **store, const char *name) {
  KVT_CHECK_POINTER(store);
  KVT_CHECK_POINTER(name);
  // One lock covers both searches, so a shutdown cannot empty the table between the miss and the
  // fallback to "null".
  std::lock_guard<std::mutex> guard(g_auth_mutex);
  Auth *auth = GetLocked();
  *store = CertStoreTable_Find(auth->stores, name);
  if (*store != nullptr) return;
  KVT_LOG(LOG_ERROR, 0, "Unable to find certificate store (%s)", name);
  *store = CertStoreTable_Find(auth->stores, "null");
}

CertStore *Auth_FindCertStore(const char *name) {
  KVT_CHECK_POINTER(name);
  std::lock_guard<std::mutex> guard(g_auth_mutex);
  return CertStoreTable_Find(GetLocked()->stores, name);
}

// The fallback store is made outside the lock and not added to the table, so a key store
// registered later under the same name is found by the next call.
void Auth_GetKeyStore(CertStore **store, const char *name) {
  KVT_CHECK_POINTER(store);
  KVT_CHECK_POINTER(name);
  {
    std::lock_guard<std::mutex> guard(g_auth_mutex);
    *store = CertStoreTable_Find(GetLocked()->key_stores, name);
  }
  if (*store != nullptr) return;
  KVT_LOG(LOG_DEBUG, 0, "Unable to find key store (%s)", name);
  *store = NewNullStore();
}

bool Auth_AddCertStore(const char *name, bool replaceable, CertStore *store) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(store);
  std::lock_guard<std::mutex> guard(g_auth_mutex);
  return CertStoreTable_Add(GetLocked()->stores, name, replaceable, store);
}

bool Auth_AddKeyStore(const char *name, bool replaceable, CertStore *store) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(store);
  std::lock_guard<std::mutex> guard(g_auth_mutex);
  return CertStoreTable_Add(GetLocked()->key_stores, name, replaceable, store);
}

CertStoreList *Auth_GetAppList() {
  std::lock_guard<std::mutex> guard(g_auth_mutex);
  // Auth_Shutdown drops the singleton's reference, so a caller must not keep this pointer across a
  // shutdown.
  return GetLocked()->app_list;
}

// Works on a copy of the pointer, so the caller's variable is not cleared and must not be used
// again without another reference.
void CertStore_ReleaseValue(CertStore *store) {
  if (store != nullptr) CertStore_Release(&store);
}

// ---- Checks ----------------------------------------------------------------------------------

bool Auth_ValidateLibraryMember(Auth *auth, CertStore *store, const char *path) {
  KVT_CHECK_POINTER(auth);
  KVT_CHECK_POINTER(path);
  if (!auth->enabled.load()) {
    KVT_LOG(LOG_DEBUG, 0, "Skipping library authentication (%s)", path);
    return true;
  }
  if (Executable_VerifySignature(store, path)) return true;
  KVT_LOG(LOG_DEBUG, 0, "Library validation failed (%s)", path);
  return false;
}

bool Auth_ValidateLibrary(CertStore *store, const char *path) {
  return Auth_ValidateLibraryMember(Auth_Get(), store, path);
}

bool Auth_ValidateCertificateData(CertStore *store, const uint8_t *der, int32_t length) {
  // This function does not look at the switch; only the file variant does, so data passed in
  // directly is verified even when checks are off.
  if (der == nullptr || length <= 0) return false;
  X509 *cert = X509_Create();
  if (!X509_SetDer(cert, der, length)) {
    X509_Release(&cert);
    return false;
  }
  // Keeps the certificate's address for the verify call, since the chain is given the address of
  // cert itself. The chain is released only after verifying.
  X509 *first = cert;
  X509Chain *chain = X509Chain_Create();
  X509Chain_Add(chain, &cert);
  bool trusted = X509Chain_Verify(chain, first, store);
  X509Chain_Release(&chain);
  return trusted;
}

bool Auth_ValidateCertificateFile(CertStore *store, const char *path) {
  KVT_CHECK_POINTER(path);
  // Tested before the file is touched, so with checks off even a missing file passes.
  if (!Authenticate_Enabled()) {
    KVT_LOG(LOG_DEBUG, 0, "Skipping certificate authentication (%s)", path);
    return true;
  }
  std::vector<uint8_t> bytes;
  if (ReadWholeFile(path, &bytes) &&
      Auth_ValidateCertificateData(store, bytes.data(), static_cast<int32_t>(bytes.size())))
    return true;
  KVT_LOG(LOG_DEBUG, 0, "Ceritificate file validation (%s) failed", path);
  return false;
}

bool Auth_ValidateCertificateFileWithKeyStore(const char *key_store_name, const char *path) {
  // Comes before the switch is read, so a missing or empty text fails even with checks off.
  if (key_store_name == nullptr || key_store_name[0] == '\0' || path == nullptr ||
      path[0] == '\0') {
    KVT_LOG(LOG_ERROR, 0, "Certificate check needs a key store and a path");
    return false;
  }
  CertStore *key_store = nullptr;
  // An unknown name still yields a store, a null one, so the check goes on and the list is never
  // given a null pointer.
  Auth_GetKeyStore(&key_store, key_store_name);
  CertStoreList *list = CertStoreList_Create();
  CertStoreList_Add(list, key_store);
  CertStore_Release(&key_store);
  CertStore *store = CertStoreList_GetCertStore(list);
  CertStoreList_Release(&list);
  bool valid = Auth_ValidateCertificateFile(store, path);
  CertStore_Release(&store);
  return valid;
}
