// The platform's certificate trust: OpenSSL's default paths (the system
// bundle, or SSL_CERT_FILE/SSL_CERT_DIR) plus folders of certificate files.
//
// Each of the user base ($XDG_DATA_HOME/) and the machine base (/var/lib/)
// holds "Kavrel Works/certs/" with the store folders:
//   ROOT/        trusted roots (anchors) and CRLs;
//   CA/          intermediates that help build chains, and CRLs;
//   Disallowed/  certificates that are never trusted (treated as revoked).
// A file is one DER certificate or CRL, or PEM text holding any number of
// them; a file over 1 MiB, or one that holds neither, is skipped.
//
// Only folders and files that nobody but their owner can write are read; the
// machine's must belong to root. An elevated process (euid 0) reads only
// root-owned folders and files, so a root worker never trusts what the desktop
// user could have written.
//
// The anchors are read once and cached; the folders and the bundle are looked
// at again at most once a second and the cache rebuilt when anything changed
// (immediately when an environment variable or the machine base changed).
// Every function here may be called from any thread.
#pragma once

#include <cstdint>

// True when the DER certificate chains to a trusted root. Expired and
// not-yet-valid certificates are accepted, and so is an unknown revocation
// status; revocation is checked only against CRLs the store already holds.
// When not trusted, *revoked tells whether the end certificate itself was
// revoked or disallowed. allow_root_update has no meaning here: trusted roots
// are never fetched on demand.
bool Platform_VerifyCertificateChain(const uint8_t *certificate, int32_t length,
                                     bool allow_root_update, bool *revoked);
// The machine base holding "Kavrel Works/certs/" (default "/var/lib/"); tests
// point it at a folder of their own. NULL or empty restores the default.
void Platform_SetCertificateMachineDirectory(const char *path);
// Drops the cached anchors: the next check reads everything again (after a
// caller installed a certificate file and wants it seen at once).
void Platform_FlushCertificateCache();
