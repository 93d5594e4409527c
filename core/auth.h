// Authentication: the process-wide owner of trust. It keeps the named
// certificate stores ("app", "platform", "null" and those the workflow adds),
// the named key stores and the switch of every signature and integrity check,
// and offers the checks of libraries and certificate files against a store.
//
// The singleton is created on first use and lives until process exit; its
// tables and lists lock themselves, so any thread may ask. The switch is a
// plain flag read without a lock.
#pragma once

#include <atomic>
#include <cstdint>

struct CertStore;
struct CertStoreList;
struct CertStoreTable;

struct Auth {
  CertStoreTable *stores;     // name -> store: "app", "platform", "null", ...
  CertStoreList *app_list;    // the store registered as "app"
  CertStoreTable *key_stores; // named key stores of the workflow
  std::atomic<bool> enabled;  // true at creation
};

// The singleton, set up on first use.
Auth *Auth_Get();
// Host start-up: sets the tables up and installs the switch in the interop
// host functions and the store functions of WebGet. True.
bool Auth_Initialize();
// Host shut-down: empties the singleton (Auth_Shutdown). True.
bool Auth_Uninitialize();
// Creates what is missing: the app list, the key-store table, then (once)
// the store table with "app", "platform" (also the app list's member) and
// "null".
void Auth_Setup(Auth *auth);
// Deletes the store table, the key-store table and the app list.
void Auth_Shutdown(Auth *auth);
// The at-exit destructor: the same as Auth_Shutdown.
void Auth_Destroy();

// The switch of all checks (the interop host function of that name).
bool Authenticate_Enabled();
void Auth_SetEnabled(bool enabled);

// The named store with an added reference; an unknown name logs an ERROR and
// gives the "null" store, so *store is never left empty.
void Auth_GetCertStore(CertStore **store, const char *name);
// The named store with an added reference, or null when the table does not
// hold the name (nothing logged).
CertStore *Auth_FindCertStore(const char *name);
// The named key store with an added reference; an unknown name gives a new
// null store (logged at DEBUG).
void Auth_GetKeyStore(CertStore **store, const char *name);
// Registers store under name in the store table (false when the name is
// present and not replaceable); the table takes its own reference.
bool Auth_AddCertStore(const char *name, bool replaceable, CertStore *store);
bool Auth_AddKeyStore(const char *name, bool replaceable, CertStore *store);
// The "app" list, to replace its members (no reference added).
CertStoreList *Auth_GetAppList();
// Releases one reference of a store held by value.
void CertStore_ReleaseValue(CertStore *store);

// The code signature of an executable or library (PE, Mach-O, XAR, or the
// appended signature of an ELF or any other file) against store. Switched
// off: true without a look.
bool Auth_ValidateLibrary(CertStore *store, const char *path);
bool Auth_ValidateLibraryMember(Auth *auth, CertStore *store, const char *path);
// A file holding one DER certificate (no PEM), 1 byte to 2 GiB, whose chain
// (the certificate alone) the store trusts.
bool Auth_ValidateCertificateFile(CertStore *store, const char *path);
bool Auth_ValidateCertificateData(CertStore *store, const uint8_t *der, int32_t length);
// Auth_ValidateCertificateFile with a list holding the named key store; both
// texts are required.
bool Auth_ValidateCertificateFileWithKeyStore(const char *key_store_name, const char *path);
