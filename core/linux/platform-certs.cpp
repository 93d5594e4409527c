#include "core/linux/platform-certs.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"

static const char kModule[] = "core/linux/platform-certs";

namespace {

const char *const kVendorPath[] = {"Kavrel Works", "certs"};
const char kRootStore[] = "ROOT";
const char kCaStore[] = "CA";
const char kDisallowedStore[] = "Disallowed";
const char kDefaultMachineBase[] = "/var/lib/";
// A certificate file is small; anything larger is not read at all.
const int64_t kMaxCertificateFile = 1024 * 1024;
const double kRecheckSeconds = 1.0;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

struct SslFree {
  void operator()(X509 *x) const { X509_free(x); }
  void operator()(X509_STORE *s) const { X509_STORE_free(s); }
  void operator()(X509_STORE_CTX *c) const { X509_STORE_CTX_free(c); }
  void operator()(BIO *b) const { BIO_free(b); }
  void operator()(STACK_OF(X509_INFO) *s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
  void operator()(X509_CRL *c) const { X509_CRL_free(c); }
};

// What one rebuild of the cache read: the anchors (with the CRLs), the
// helping intermediates and the digests of the disallowed certificates.
// Shared read-only between the threads that verify while it is current.
struct TrustSnapshot {
  X509_STORE *store = nullptr;
  STACK_OF(X509) *intermediates = nullptr;
  std::set<std::string> disallowed; // SHA-256 of the DER bytes
  ~TrustSnapshot() {
    X509_STORE_free(store);
    sk_X509_pop_free(intermediates, X509_free);
  }
};

struct PlatformCertState {
  std::mutex mutex;
  std::shared_ptr<const TrustSnapshot> snapshot;
  std::string machine_base = kDefaultMachineBase;
  std::string inputs;     // environment, bases and euid the snapshot was read with
  std::string fingerprint; // what the folders and the bundle looked like then
  double checked_at = 0;
};

PlatformCertState g_platform_certs;

// ---- Folder rules --------------------------------------------------------------------

// Nobody but the owner may write it; an elevated reader (or a machine folder)
// also needs root as the owner. Logs why a folder or file is skipped.
bool IsSafelyOwned(const struct stat &info, bool require_root, const char *what,
                   const std::string &shown) {
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    KVT_LOG(LOG_WARNING, 0, "Skipping certificate %s writable by others (%s)", what, shown.c_str());
    return false;
  }
  if (require_root && info.st_uid != 0) {
    KVT_LOG(LOG_WARNING, 0, "Skipping certificate %s not owned by root (%s)", what, shown.c_str());
    return false;
  }
  return true;
}

// Opens one folder below parent without following a link, only when it obeys
// the rules; -1 otherwise (a missing folder is the normal case).
int OpenSafeFolder(int parent, const char *name, bool require_root, const std::string &shown) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) != 0 || !IsSafelyOwned(info, require_root, "folder", shown)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The store folder base + "Kavrel Works/certs/" + store, each step checked;
// -1 when it is missing or not safe.
int OpenStoreFolder(const std::string &base, const char *store, bool require_root) {
  FdCloser base_fd{open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (base_fd.fd < 0) return -1;
  std::string shown = base;
  int current = dup(base_fd.fd);
  for (const char *step : {kVendorPath[0], kVendorPath[1], store}) {
    shown += step;
    shown += "/";
    int next = OpenSafeFolder(current, step, require_root, shown);
    close(current);
    if (next < 0) return -1;
    current = next;
  }
  return current;
}

// The regular files of a folder, sorted so that reading is repeatable.
std::vector<std::string> ListFiles(int folder) {
  std::vector<std::string> names;
  int listing = dup(folder);
  if (listing < 0) return names;
  DIR *dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return names;
  }
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The whole file when it is a safe regular file of at most 1 MiB.
bool ReadCertificateFile(int folder, const std::string &name, bool require_root,
                         std::string *bytes) {
  FdCloser fd{openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat info;
  if (fd.fd < 0 || fstat(fd.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (!IsSafelyOwned(info, require_root, "file", name)) return false;
  if (info.st_size <= 0 || info.st_size > kMaxCertificateFile) {
    KVT_LOG(LOG_DEBUG, 0, "Skipping certificate file of %lld bytes (%s)",
            static_cast<long long>(info.st_size), name.c_str());
    return false;
  }
  bytes->resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t got = read(fd.fd, &(*bytes)[done], bytes->size() - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// ---- Reading certificates and CRLs ---------------------------------------------------

struct FileContents {
  std::vector<X509 *> certificates; // owned until handed on
  std::vector<X509_CRL *> crls;
  ~FileContents() {
    for (X509 *cert : certificates) X509_free(cert);
    for (X509_CRL *crl : crls) X509_CRL_free(crl);
  }
};

void ReadPem(const std::string &bytes, FileContents *contents) {
  std::unique_ptr<BIO, SslFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return;
  std::unique_ptr<STACK_OF(X509_INFO), SslFree> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) return;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); i++) {
    X509_INFO *info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509 != nullptr) {
      contents->certificates.push_back(info->x509);
      info->x509 = nullptr;
    }
    if (info->crl != nullptr) {
      contents->crls.push_back(info->crl);
      info->crl = nullptr;
    }
  }
}

// DER (one certificate or one CRL) or PEM text; junk gives nothing.
void ParseCertificateFile(const std::string &bytes, FileContents *contents) {
  if (bytes.find("-----BEGIN ") != std::string::npos) {
    ReadPem(bytes, contents);
  } else {
    const unsigned char *cursor = reinterpret_cast<const unsigned char *>(bytes.data());
    long length = static_cast<long>(bytes.size());
    if (X509 *cert = d2i_X509(nullptr, &cursor, length)) {
      contents->certificates.push_back(cert);
    } else {
      cursor = reinterpret_cast<const unsigned char *>(bytes.data());
      if (X509_CRL *crl = d2i_X509_CRL(nullptr, &cursor, length)) contents->crls.push_back(crl);
    }
  }
  ERR_clear_error();
}

std::string Sha256Of(X509 *cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return std::string();
  return std::string(reinterpret_cast<char *>(digest), length);
}

// ---- The folders of one rebuild ------------------------------------------------------

struct StoreFolder {
  std::string base;
  bool require_root;
};

// The bases in the order they are read: the machine's first, then the user's
// (which an elevated process reads only where root owns it).
std::vector<StoreFolder> StoreBases(const std::string &machine_base) {
  std::vector<StoreFolder> bases{{machine_base, true}};
  char user[1024];
  if (Platform_GetSpecialFolder(PLATFORM_DIRECTORY_USER_APP_DATA, user, sizeof(user)))
    bases.push_back({user, Platform_IsElevated()});
  return bases;
}

void AddFolderContents(TrustSnapshot *snapshot, const StoreFolder &base, const char *store) {
  FdCloser folder{OpenStoreFolder(base.base, store, base.require_root)};
  if (folder.fd < 0) return;
  for (const std::string &name : ListFiles(folder.fd)) {
    std::string bytes;
    if (!ReadCertificateFile(folder.fd, name, base.require_root, &bytes)) continue;
    FileContents contents;
    ParseCertificateFile(bytes, &contents);
    if (contents.certificates.empty() && contents.crls.empty()) {
      KVT_LOG(LOG_DEBUG, 0, "Skipping file without certificates (%s%s/%s)", base.base.c_str(),
              store, name.c_str());
      continue;
    }
    for (X509 *&cert : contents.certificates) {
      if (std::strcmp(store, kRootStore) == 0) {
        X509_STORE_add_cert(snapshot->store, cert);
      } else if (std::strcmp(store, kCaStore) == 0) {
        if (sk_X509_push(snapshot->intermediates, cert) > 0) cert = nullptr;
      } else {
        snapshot->disallowed.insert(Sha256Of(cert));
      }
    }
    if (std::strcmp(store, kDisallowedStore) != 0)
      for (X509_CRL *crl : contents.crls) X509_STORE_add_crl(snapshot->store, crl);
    ERR_clear_error();
  }
}

std::shared_ptr<const TrustSnapshot> ReadSnapshot(const std::string &machine_base) {
  auto snapshot = std::make_shared<TrustSnapshot>();
  snapshot->store = X509_STORE_new();
  snapshot->intermediates = sk_X509_new_null();
  if (snapshot->store == nullptr || snapshot->intermediates == nullptr) return nullptr;
  // The system bundle (SSL_CERT_FILE and SSL_CERT_DIR when set).
  if (X509_STORE_set_default_paths(snapshot->store) != 1)
    KVT_LOG(LOG_WARNING, 0, "Unable to load the system certificate bundle");
  ERR_clear_error();
  for (const StoreFolder &base : StoreBases(machine_base))
    for (const char *store : {kRootStore, kCaStore, kDisallowedStore})
      AddFolderContents(snapshot.get(), base, store);
  return snapshot;
}

// ---- Noticing changes ----------------------------------------------------------------

const char *CertFilePath() {
  const char *file = getenv(X509_get_default_cert_file_env());
  return file != nullptr ? file : X509_get_default_cert_file();
}

const char *CertDirPath() {
  const char *dir = getenv(X509_get_default_cert_dir_env());
  return dir != nullptr ? dir : X509_get_default_cert_dir();
}

// What a rebuild depends on without touching the disk: a difference here
// rebuilds at once.
std::string ReadInputs(const std::string &machine_base) {
  std::string inputs = std::string(CertFilePath()) + '\n' + CertDirPath() + '\n';
  for (const StoreFolder &base : StoreBases(machine_base))
    inputs += base.base + (base.require_root ? "#root\n" : "\n");
  return inputs;
}

void AppendStat(std::string *out, const struct stat &info) {
  char line[160];
  snprintf(line, sizeof(line), "%llu:%llu:%o:%u:%lld:%lld.%ld:%lld.%ld;",
           static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino),
           static_cast<unsigned>(info.st_mode), static_cast<unsigned>(info.st_uid),
           static_cast<long long>(info.st_size), static_cast<long long>(info.st_mtim.tv_sec),
           info.st_mtim.tv_nsec, static_cast<long long>(info.st_ctim.tv_sec),
           info.st_ctim.tv_nsec);
  *out += line;
}

void AppendPathStat(std::string *out, const std::string &path) {
  struct stat info;
  *out += path + '=';
  if (stat(path.c_str(), &info) == 0) AppendStat(out, info);
  *out += '\n';
}

// The state of everything a rebuild reads: the bundle, the vendor folders and
// every entry of the store folders (names, sizes, times, owners and modes).
std::string ReadFingerprint(const std::string &machine_base) {
  std::string print;
  AppendPathStat(&print, CertFilePath());
  AppendPathStat(&print, CertDirPath());
  for (const StoreFolder &base : StoreBases(machine_base)) {
    std::string path = base.base;
    for (const char *step : kVendorPath) {
      path += step;
      path += "/";
      AppendPathStat(&print, path);
    }
    for (const char *store : {kRootStore, kCaStore, kDisallowedStore}) {
      std::string folder_path = path + store;
      AppendPathStat(&print, folder_path);
      FdCloser folder{open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
      if (folder.fd < 0) continue;
      for (const std::string &name : ListFiles(folder.fd)) {
        struct stat info;
        print += name + '=';
        if (fstatat(folder.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
          AppendStat(&print, info);
        print += '\n';
      }
    }
  }
  return print;
}

// The current snapshot, rebuilt when its inputs or (looked at no more than
// once a second) its files changed.
std::shared_ptr<const TrustSnapshot> CurrentSnapshot() {
  PlatformCertState &state = g_platform_certs;
  std::lock_guard<std::mutex> guard(state.mutex);
  double now = Time_GetMonotonicSeconds();
  std::string inputs = ReadInputs(state.machine_base);
  bool stale = !state.snapshot || inputs != state.inputs;
  if (!stale && now - state.checked_at < kRecheckSeconds) return state.snapshot;
  std::string fingerprint = ReadFingerprint(state.machine_base);
  state.checked_at = now;
  if (!stale && fingerprint == state.fingerprint) return state.snapshot;
  std::shared_ptr<const TrustSnapshot> fresh = ReadSnapshot(state.machine_base);
  if (!fresh) return state.snapshot;
  KVT_LOG(LOG_DEBUG, 0, "Certificate stores loaded (%d intermediates, %d disallowed)",
          sk_X509_num(fresh->intermediates), static_cast<int>(fresh->disallowed.size()));
  state.snapshot = fresh;
  state.inputs = inputs;
  state.fingerprint = fingerprint;
  return state.snapshot;
}

// ---- Verification --------------------------------------------------------------------

// A chain is trusted when its only faults are time validity and an unknown
// revocation status.
int AcceptTimeAndUnknownRevocation(int ok, X509_STORE_CTX *context) {
  if (ok) return ok;
  switch (X509_STORE_CTX_get_error(context)) {
  case X509_V_ERR_CERT_HAS_EXPIRED:
  case X509_V_ERR_CERT_NOT_YET_VALID:
  case X509_V_ERR_CRL_HAS_EXPIRED:
  case X509_V_ERR_CRL_NOT_YET_VALID:
  case X509_V_ERR_UNABLE_TO_GET_CRL:
    return 1;
  default:
    return 0;
  }
}

bool ChainHasDisallowed(X509_STORE_CTX *context, const TrustSnapshot &snapshot) {
  STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(context);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); i++)
    if (snapshot.disallowed.count(Sha256Of(sk_X509_value(chain, i))) != 0) return true;
  return false;
}

} // namespace

void Platform_SetCertificateMachineDirectory(const char *path) {
  std::lock_guard<std::mutex> guard(g_platform_certs.mutex);
  g_platform_certs.machine_base = path != nullptr && path[0] != '\0' ? path : kDefaultMachineBase;
  if (g_platform_certs.machine_base.back() != '/') g_platform_certs.machine_base += '/';
}

void Platform_FlushCertificateCache() {
  std::lock_guard<std::mutex> guard(g_platform_certs.mutex);
  g_platform_certs.snapshot.reset();
}

bool Platform_VerifyCertificateChain(const uint8_t *certificate, int32_t length,
                                     bool /*allow_root_update*/, bool *revoked) {
  KVT_CHECK_POINTER(revoked);
  *revoked = false;
  if (certificate == nullptr || length <= 0) return false;
  const unsigned char *cursor = certificate;
  std::unique_ptr<X509, SslFree> end(d2i_X509(nullptr, &cursor, length));
  if (!end) {
    KVT_LOG(LOG_ERROR, 0, "Unable to create certificate context (0x%08lx)", ERR_get_error());
    ERR_clear_error();
    return false;
  }
  std::shared_ptr<const TrustSnapshot> snapshot = CurrentSnapshot();
  if (snapshot && snapshot->disallowed.count(Sha256Of(end.get())) != 0) {
    KVT_LOG(LOG_DEBUG, 0, "Certificate is in a disallowed store");
    *revoked = true;
    return false;
  }
  std::unique_ptr<X509_STORE_CTX, SslFree> context(X509_STORE_CTX_new());
  if (!snapshot || !context ||
      X509_STORE_CTX_init(context.get(), snapshot->store, end.get(), snapshot->intermediates) != 1) {
    KVT_LOG(LOG_ERROR, 0, "Unable to get certificate chain (0x%08lx)", ERR_get_error());
    ERR_clear_error();
    return false;
  }
  // Revocation from what the store already holds; a missing CRL is an
  // unknown status, which the callback accepts.
  X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_CRL_CHECK);
  X509_STORE_CTX_set_verify_cb(context.get(), AcceptTimeAndUnknownRevocation);
  bool trusted = X509_verify_cert(context.get()) == 1;
  if (trusted && ChainHasDisallowed(context.get(), *snapshot)) {
    KVT_LOG(LOG_DEBUG, 0, "Certificate chains through a disallowed certificate");
    trusted = false;
  } else if (!trusted) {
    *revoked = X509_STORE_CTX_get_error(context.get()) == X509_V_ERR_CERT_REVOKED &&
               X509_STORE_CTX_get_error_depth(context.get()) == 0;
  }
  ERR_clear_error();
  return trusted;
}
