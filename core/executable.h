// Executable information: the version strings of the program's own
// executable (cached) and of any other executable, format and signature
// tests, the embedded data store (configuration text in the certificate
// table of a PE, the ".datastore" section of an ELF file, the area a disk
// image's trailer names) and the appended, enciphered skin store, and the
// executable-information macro names.
//
// The formats themselves are read by core/pefile, core/elffile and
// core/machofile (Mach-O files, bundles, packages, disk images); this
// module decides which file, which area and which key. The own path and the
// information Dictionaries change only on the main thread during start-up
// and shut-down; afterwards look-ups only read them.
#pragma once

#include <cstdint>

struct Dictionary;
struct CertStore;

enum : int32_t {
  EXECUTABLE_PATH_SIZE = 1024,
  EXECUTABLE_TEXT_STORE_MAX = 4096, // the longest text-form data store
  // The largest store body, inflated store or skin area taken into memory.
  EXECUTABLE_MAX_STORE = 64 * 1024 * 1024,
  EXECUTABLE_MAX_SKIN_AREA = 512 * 1024 * 1024,
  // The most PBKDF2 rounds a skin store may ask for; a store asking more is
  // refused instead of tying up the process.
  EXECUTABLE_MAX_SKIN_ITERATIONS = 10 * 1000 * 1000,
  EXECUTABLE_MACRO_VALUE_SIZE = 8140,
};

// What Executable_GetSignatureState answers.
enum ExecutableSignature : int32_t {
  EXECUTABLE_SIGNATURE_NONE = 0,         // no signature in the file
  EXECUTABLE_SIGNATURE_NOT_VERIFIED = 1, // present, not (or not yet) verified
  EXECUTABLE_SIGNATURE_VERIFIED = 2,     // checked against the store
};

bool Executable_Init();
bool Executable_Uninit();
// Makes path the own path (false when it does not fit) and reloads the
// current information; the first information stays intact.
bool Executable_SetPath(const char *path);
// The first information becomes current again; the own path stays.
bool Executable_Reset();
// The own path; empty before Executable_Init.
const char *Executable_GetPath();

// Fills dict with the file's version strings (a PE, an ELF file, a Mach-O
// bundle or an executable inside one); false for other directories and files.
bool Executable_LoadInfo(const char *path, Dictionary *dict);
// path NULL or empty: the own executable (answered from the cache). out is
// always terminated, empty when the key is missing; true when found.
bool Executable_GetVersionString(const char *path, const char *key, char *out, int32_t size);
bool Executable_GetFileVersion(const char *path, char *out, int32_t size);
bool Executable_GetProductVersion(const char *path, char *out, int32_t size);
bool Executable_GetCompanyName(const char *path, char *out, int32_t size);
bool Executable_GetProductName(const char *path, char *out, int32_t size);
bool Executable_GetLegalCopyright(const char *path, char *out, int32_t size);
bool Executable_GetCommandLine(const char *path, char *out, int32_t size);
// The key's value as text, cut to size - 1 bytes; false when absent.
bool Executable_GetInfoValue(Dictionary *dict, const char *key, char *out, int32_t size);

// The path exists and is a PE, Mach-O, XAR package or ELF file.
bool Executable_IsExecutable(const char *path);
// A PE whose first certificate-table entry has a non-zero length, a Mach-O
// file whose code signature carries a certificate blob, or any other file
// that ends with an appended signature's marker.
bool Executable_HasSignature(const char *path);
// True only when a real check of the file's signature succeeded: a PE through
// the Authenticode verifier, a Mach-O file or a package through their
// verifiers, an ELF file (and any other file) through its appended signature.
bool Executable_VerifySignature(CertStore *store, const char *path);
// NONE, NOT_VERIFIED or VERIFIED for PE, Mach-O and appended signatures.
int32_t Executable_GetSignatureState(CertStore *store, const char *path);

// The embedded data store of path (NULL: the own executable): a new
// NUL-terminated block owned by the caller and its length without the NUL;
// NULL and 0 on failure.
bool Executable_ReadDataStore(const char *path, char **buffer, int32_t *length);
bool Executable_FreeDataStore(const char *path, char **buffer, int32_t *length);
// Decodes the block form, given the bytes from the "KVTDS" magic on.
bool Executable_ParseDataStore(const uint8_t *block, int64_t available, char **buffer,
                               int32_t *length);

// The deciphered skin store of path (NULL: the own executable).
bool Executable_ReadSkinStore(const char *path, uint8_t **buffer, int32_t *length);
bool Executable_FreeSkinStore(const char *path, uint8_t **buffer, int32_t *length);
// Deciphers one store, given the bytes after the "KVTSS1" magic.
bool Executable_DecryptSkinStore(const uint8_t *data, int64_t available, uint8_t **buffer,
                                 int32_t *length);
// The fixed reordering of the password material (in place), shared with the
// tool that writes stores: the bytes in reverse order.
void Executable_ReorderPassword(uint8_t *material, int32_t length);

// The executable-information macro names: "FileVersion", "ProductVersion",
// "CompanyName", "ProductName", any name beginning with "Copyright",
// "DataStore" and "FileDataStore" (ignoring case). argument: another
// executable's path, or NULL for the own one. True for these names (with an
// empty value when missing); false for any other name.
bool Executable_MacroValue(const char *name, const char *argument, char *out, int32_t size);
