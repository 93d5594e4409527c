// kvtskinstore: writes the stores a host executable carries.
//
//   kvtskinstore skin <skin folder> <output> [iterations]
//     zips the folder (every regular file, names relative to it) and enciphers
//     the archive as a "KVTSS1" skin store: the PBKDF2 round count, a random
//     salt and IV, the password material (read reversed for the key), the
//     AES-256-GCM cipher text and its tag.
//   kvtskinstore datastore <JSON file> <output>
//     writes the text form of a data store ("KVTDATASTORE", the text, a NUL).
//
// Either output goes into the executable with objcopy (".skinstore",
// ".datastore"). Exit code 0 on success, 1 with a message otherwise.
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/aes.h"
#include "core/core.h"
#include "core/executable.h"
#include "core/hmac.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kDefaultIterations = 4096;
constexpr int32_t kSaltSize = 16;
constexpr int32_t kIvSize = 12;
constexpr int32_t kTagSize = 16;
// A data store's text is read whole by the host up to this size.
constexpr size_t kTextStoreMax = EXECUTABLE_TEXT_STORE_MAX;

int Fail(const std::string &message) {
  fprintf(stderr, "kvtskinstore: %s\n", message.c_str());
  return 1;
}

bool ReadFile(const fs::path &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return !in.bad();
}

// Written beside the target and renamed over it, so that a failed run never
// leaves a half store for the build to pick up.
bool WriteFile(const fs::path &path, const std::string &bytes) {
  fs::path partial = path;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::error_code error;
  fs::rename(partial, path, error);
  return !error;
}

void AppendBe32(std::string *out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(value >> shift));
}

// The skin's files, sorted so that the same folder gives the same archive
// layout. Links are refused: a skin ships its own files, not what a link on
// the build machine happens to point at.
bool ListSkin(const fs::path &root, std::vector<fs::path> *files, std::string *error) {
  std::error_code code;
  for (fs::recursive_directory_iterator it(root, code), end; !code && it != end; it.increment(code)) {
    fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      *error = "a link is no skin file: " + it->path().string();
      return false;
    }
    if (fs::is_regular_file(status)) files->push_back(fs::relative(it->path(), root));
  }
  if (code) {
    *error = "cannot read the skin folder: " + code.message();
    return false;
  }
  std::sort(files->begin(), files->end());
  return true;
}

bool ZipSkin(const fs::path &root, std::string *archive, std::string *error) {
  std::vector<fs::path> files;
  if (!ListSkin(root, &files, error)) return false;
  if (files.empty()) {
    *error = "the skin folder holds no files";
    return false;
  }
  std::vector<std::string> contents(files.size());
  zip_error_t zerror;
  zip_error_init(&zerror);
  zip_source_t *target = zip_source_buffer_create(nullptr, 0, 0, &zerror);
  zip_t *zip = target != nullptr ? zip_open_from_source(target, ZIP_TRUNCATE, &zerror) : nullptr;
  zip_error_fini(&zerror);
  if (zip == nullptr) {
    if (target != nullptr) zip_source_free(target);
    *error = "the zip writer did not start";
    return false;
  }
  zip_source_keep(target);
  bool ok = true;
  for (size_t i = 0; ok && i < files.size(); i++) {
    fs::path full = root / files[i];
    if (!ReadFile(full, &contents[i])) {
      *error = "cannot read " + full.string();
      ok = false;
      break;
    }
    std::error_code code;
    fs::file_time_type written = fs::last_write_time(full, code);
    time_t modified =
        code ? 0 : std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
    zip_source_t *data = zip_source_buffer(zip, contents[i].data(), contents[i].size(), 0);
    zip_int64_t index =
        data != nullptr ? zip_file_add(zip, files[i].generic_string().c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (data != nullptr) zip_source_free(data);
      *error = "cannot add " + files[i].generic_string();
      ok = false;
      break;
    }
    ok = zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9) == 0 &&
         zip_file_set_mtime(zip, static_cast<zip_uint64_t>(index), modified, 0) == 0;
    if (!ok) *error = "cannot set up " + files[i].generic_string();
  }
  if (!ok || zip_close(zip) != 0) {
    if (ok) {
      zip_discard(zip);
      *error = "the zip writer failed";
    }
    zip_source_free(target);
    return false;
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  ok = zip_source_stat(target, &stat) == 0 && zip_source_open(target) == 0;
  if (ok) {
    archive->resize(stat.size);
    ok = zip_source_read(target, archive->data(), stat.size) == static_cast<zip_int64_t>(stat.size);
    zip_source_close(target);
  }
  zip_source_free(target);
  if (!ok) *error = "cannot read the archive back";
  return ok;
}

// The enciphered store around plain, from its magic on.
bool Encipher(const std::string &plain, uint32_t iterations, std::string *store,
              std::string *error) {
  if (plain.size() > static_cast<size_t>(EXECUTABLE_MAX_SKIN_AREA) - 4096) {
    *error = "the skin is larger than a host reads";
    return false;
  }
  uint8_t salt[kSaltSize];
  uint8_t iv[kIvSize];
  std::vector<uint8_t> material(iterations / 32);
  Core_FillRandom(salt, sizeof(salt));
  Core_FillRandom(iv, sizeof(iv));
  Core_FillRandom(material.data(), static_cast<int64_t>(material.size()));
  std::vector<uint8_t> reordered = material;
  Executable_ReorderPassword(reordered.data(), static_cast<int32_t>(reordered.size()));
  uint8_t key[32];
  bool ok = Hmac_Pbkdf2(reordered.data(), static_cast<int32_t>(reordered.size()), salt, kSaltSize,
                        static_cast<int32_t>(iterations), key, sizeof(key));
  std::string cipher = plain;
  uint8_t tag[kTagSize];
  Aes *aes = Aes_Create();
  ok = ok && Aes_SetMode(aes, 2) && Aes_SetEncryptKey(aes, key, sizeof(key), iv, kIvSize) &&
       Aes_EncryptFinal(aes, reinterpret_cast<uint8_t *>(cipher.data()),
                        static_cast<int32_t>(cipher.size()), tag, kTagSize);
  Aes_Delete(&aes);
  memset(key, 0, sizeof(key));
  if (!ok) {
    *error = "the cipher failed";
    return false;
  }
  *store = "KVTSS1";
  AppendBe32(store, iterations);
  AppendBe32(store, kSaltSize);
  store->append(reinterpret_cast<const char *>(salt), kSaltSize);
  AppendBe32(store, kIvSize);
  store->append(reinterpret_cast<const char *>(iv), kIvSize);
  AppendBe32(store, static_cast<uint32_t>(cipher.size()));
  store->append(reinterpret_cast<const char *>(material.data()), material.size());
  store->append(cipher);
  store->append(reinterpret_cast<const char *>(tag), kTagSize);
  return true;
}

int WriteSkinStore(const char *folder, const char *output, const char *rounds) {
  uint32_t iterations = kDefaultIterations;
  if (rounds != nullptr) {
    char *end = nullptr;
    unsigned long value = strtoul(rounds, &end, 10);
    // At least one byte of password material; no more rounds than a host takes.
    if (end == rounds || *end != '\0' || value < 32 ||
        value > static_cast<unsigned long>(EXECUTABLE_MAX_SKIN_ITERATIONS))
      return Fail(std::string("iterations must be 32 to ") +
                  std::to_string(EXECUTABLE_MAX_SKIN_ITERATIONS) + ": " + rounds);
    iterations = static_cast<uint32_t>(value);
  }
  std::error_code code;
  if (!fs::is_directory(folder, code)) return Fail(std::string("not a skin folder: ") + folder);
  std::string archive;
  std::string store;
  std::string error;
  if (!ZipSkin(folder, &archive, &error) || !Encipher(archive, iterations, &store, &error))
    return Fail(error);
  if (!WriteFile(output, store)) return Fail(std::string("cannot write ") + output);
  return 0;
}

int WriteDataStore(const char *input, const char *output) {
  std::string text;
  if (!ReadFile(input, &text)) return Fail(std::string("cannot read ") + input);
  // The host reads the text up to its first NUL and at most this many bytes.
  if (text.find('\0') != std::string::npos) return Fail("a data store text holds no NUL bytes");
  if (text.empty() || text.size() >= kTextStoreMax)
    return Fail("a data store text is 1 to " + std::to_string(kTextStoreMax - 1) + " bytes");
  if (!WriteFile(output, "KVTDATASTORE" + text + std::string(1, '\0')))
    return Fail(std::string("cannot write ") + output);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 4 && argc <= 5 && strcmp(argv[1], "skin") == 0)
    return WriteSkinStore(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  if (argc == 4 && strcmp(argv[1], "datastore") == 0) return WriteDataStore(argv[2], argv[3]);
  fprintf(stderr,
          "usage: kvtskinstore skin <skin folder> <output> [iterations]\n"
          "       kvtskinstore datastore <JSON file> <output>\n");
  return 1;
}
