// The authentication module's checks of files against named key stores.
//
// The key stores and the certificate parser behind them are not part of this
// build yet, so no file can be shown to carry an accepted signature: every
// check answers "not verified". A caller that needs a verified file therefore
// refuses it rather than trusting it unchecked.
#pragma once

// True only when the file at path carries a valid signature whose
// certificate the named key store accepts; both names are required. Until key
// stores exist the answer is always false, with one log line per call.
bool Auth_ValidateCertificateFileWithKeyStore(const char *key_store_name, const char *path);
