// Signatures appended to a file the way kernel modules carry them: used for
// ELF files and every file that is neither PE, Mach-O nor XAR. The file
// holds, in order, its signed bytes; a detached DER CMS SignedData with the
// signer's certificates; a 12-byte descriptor (all zero except the id type 2
// and the big-endian signature length); and the 28-byte marker
// "~Module signature appended~\n". The signature covers every byte before it.
//
// Like the other executable readers it works on a Stream placed at the start
// of the file (the base) and leaves it there.
#pragma once

#include <cstdint>

struct CertStore;
struct Stream;

enum : int32_t {
  APPENDEDSIGNATURE_DESCRIPTOR_SIZE = 12,
  APPENDEDSIGNATURE_MARKER_SIZE = 28,
  APPENDEDSIGNATURE_ID_PKCS7 = 2,
  // The largest CMS read whole into memory.
  APPENDEDSIGNATURE_MAX_CMS = 16 * 1024 * 1024,
};

// Where a file's appended signature stands.
enum AppendedSignatureState : int32_t {
  APPENDEDSIGNATURE_NONE = 0,         // no marker at the end
  APPENDEDSIGNATURE_NOT_VERIFIED = 1, // a marker, but no signature that checks
  APPENDEDSIGNATURE_VERIFIED = 2,
};

// Where the parts lie, counted from the base.
struct AppendedSignatureInfo {
  int64_t content_length; // signed bytes: the CMS starts here
  int32_t cms_length;
};

// True when the file ends with the marker.
bool AppendedSignature_HasMarker(Stream *stream);
// Reads the trailer: false without the marker, for non-zero descriptor
// bytes, another id type, a length of 0 or one reaching past the start.
bool AppendedSignature_Read(Stream *stream, AppendedSignatureInfo *info);
// The CMS checks with the store over the bytes before it, hashed as a
// stream with the signer's digest.
bool AppendedSignature_VerifyStream(CertStore *store, Stream *stream);
bool AppendedSignature_VerifyFile(CertStore *store, const char *path);
// NONE without the marker, VERIFIED when AppendedSignature_VerifyStream says
// so, NOT_VERIFIED otherwise.
int32_t AppendedSignature_GetState(CertStore *store, Stream *stream);
