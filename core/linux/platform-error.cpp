// The system's error numbers on Linux. Everything above core/linux works with
// the Windows error numbers, so the Linux layer turns errno into them through
// the one table below and keeps a per-thread "last error" in place of the
// system's own. Also the error classes, their names and the message texts.
#include "core/linux/platform.h"

#include <cerrno>
#include <cstring>

#include "core/core.h"

static const char kModule[] = "core/linux/platform";

// ---- errno to the system's numbers -------------------------------------------

struct ErrnoMapping {
  int errno_value;
  uint32_t code;
};

// One row per errno value; the first match wins where glibc gives two names the
// same number (EAGAIN/EWOULDBLOCK, EOPNOTSUPP/ENOTSUP, EDEADLK/EDEADLOCK).
//
// Choices worth knowing:
// - EEXIST is 183 (already exists), what directory creation and renames report.
//   The file layer reports 80 (file exists) itself where it creates a file with
//   O_EXCL, as the system does for a create-new of a file.
// - EISDIR is 5: opening a directory as a file is "access denied" there.
// - EBUSY and ETXTBSY are 32 (sharing violation): a file or mount in use, which
//   the file operations treat as "Locked" and retry.
// - ESRCH is 87: opening a process id that does not exist is an invalid parameter.
// - EINTR is 995 (operation aborted); ECANCELED is 1223 (cancelled).
// - EAGAIN is 10035 (would block), the code the socket and pipe layers expect.
// - ENOSYS is 120 (call not implemented), EOPNOTSUPP 50 (not supported); both
//   class as "NotSupported".
// - EDQUOT is 112: an exceeded quota is a full disk to the user.
// - Socket errors take the Windows Sockets numbers (10035 to 10065).
static const ErrnoMapping kErrnoTable[] = {
    {0, PLATFORM_ERROR_SUCCESS},
    {EPERM, PLATFORM_ERROR_ACCESS_DENIED},
    {ENOENT, PLATFORM_ERROR_FILE_NOT_FOUND},
    {ESRCH, PLATFORM_ERROR_INVALID_PARAMETER},
    {EINTR, PLATFORM_ERROR_OPERATION_ABORTED},
    {EIO, PLATFORM_ERROR_IO_DEVICE},
    {ENXIO, PLATFORM_ERROR_DEVICE_NOT_CONNECTED},
    {ENOEXEC, PLATFORM_ERROR_BAD_EXE_FORMAT},
    {EBADF, PLATFORM_ERROR_INVALID_HANDLE},
    {ECHILD, PLATFORM_ERROR_WAIT_NO_CHILDREN},
    {EAGAIN, PLATFORM_ERROR_WSAEWOULDBLOCK},
    {ENOMEM, PLATFORM_ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, PLATFORM_ERROR_ACCESS_DENIED},
    {EFAULT, PLATFORM_ERROR_INVALID_ADDRESS},
    {EBUSY, PLATFORM_ERROR_SHARING_VIOLATION},
    {EEXIST, PLATFORM_ERROR_ALREADY_EXISTS},
    {EXDEV, PLATFORM_ERROR_NOT_SAME_DEVICE},
    {ENODEV, PLATFORM_ERROR_BAD_DEVICE},
    {ENOTDIR, PLATFORM_ERROR_PATH_NOT_FOUND},
    {EISDIR, PLATFORM_ERROR_ACCESS_DENIED},
    {EINVAL, PLATFORM_ERROR_INVALID_PARAMETER},
    {ENFILE, PLATFORM_ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, PLATFORM_ERROR_TOO_MANY_OPEN_FILES},
    {ENOTTY, PLATFORM_ERROR_INVALID_FUNCTION},
    {ETXTBSY, PLATFORM_ERROR_SHARING_VIOLATION},
    {EFBIG, PLATFORM_ERROR_FILE_TOO_LARGE},
    {ENOSPC, PLATFORM_ERROR_DISK_FULL},
    {ESPIPE, PLATFORM_ERROR_SEEK_ON_DEVICE},
    {EROFS, PLATFORM_ERROR_WRITE_PROTECT},
    {EMLINK, PLATFORM_ERROR_TOO_MANY_LINKS},
    {EPIPE, PLATFORM_ERROR_BROKEN_PIPE},
    {ERANGE, PLATFORM_ERROR_INSUFFICIENT_BUFFER},
    {EDEADLK, PLATFORM_ERROR_POSSIBLE_DEADLOCK},
    {ENAMETOOLONG, PLATFORM_ERROR_FILENAME_EXCED_RANGE},
    {ENOSYS, PLATFORM_ERROR_CALL_NOT_IMPLEMENTED},
    {ENOTEMPTY, PLATFORM_ERROR_DIR_NOT_EMPTY},
    {ELOOP, PLATFORM_ERROR_CANT_RESOLVE_FILENAME},
    {EILSEQ, PLATFORM_ERROR_NO_UNICODE_TRANSLATION},
    {ECANCELED, PLATFORM_ERROR_CANCELLED},
    {EDQUOT, PLATFORM_ERROR_DISK_FULL},
    {EOPNOTSUPP, PLATFORM_ERROR_NOT_SUPPORTED},
    {ENOTSOCK, PLATFORM_ERROR_WSAENOTSOCK},
    {EDESTADDRREQ, PLATFORM_ERROR_WSAEDESTADDRREQ},
    {EMSGSIZE, PLATFORM_ERROR_WSAEMSGSIZE},
    {EPROTOTYPE, PLATFORM_ERROR_WSAEPROTOTYPE},
    {ENOPROTOOPT, PLATFORM_ERROR_WSAENOPROTOOPT},
    {EPROTONOSUPPORT, PLATFORM_ERROR_WSAEPROTONOSUPPORT},
    {EAFNOSUPPORT, PLATFORM_ERROR_WSAEAFNOSUPPORT},
    {EADDRINUSE, PLATFORM_ERROR_WSAEADDRINUSE},
    {EADDRNOTAVAIL, PLATFORM_ERROR_WSAEADDRNOTAVAIL},
    {ENETDOWN, PLATFORM_ERROR_WSAENETDOWN},
    {ENETUNREACH, PLATFORM_ERROR_WSAENETUNREACH},
    {ENETRESET, PLATFORM_ERROR_WSAENETRESET},
    {ECONNABORTED, PLATFORM_ERROR_WSAECONNABORTED},
    {ECONNRESET, PLATFORM_ERROR_WSAECONNRESET},
    {ENOBUFS, PLATFORM_ERROR_WSAENOBUFS},
    {EISCONN, PLATFORM_ERROR_WSAEISCONN},
    {ENOTCONN, PLATFORM_ERROR_WSAENOTCONN},
    {ESHUTDOWN, PLATFORM_ERROR_WSAESHUTDOWN},
    {ETIMEDOUT, PLATFORM_ERROR_WSAETIMEDOUT},
    {ECONNREFUSED, PLATFORM_ERROR_WSAECONNREFUSED},
    {EHOSTDOWN, PLATFORM_ERROR_WSAEHOSTDOWN},
    {EHOSTUNREACH, PLATFORM_ERROR_WSAEHOSTUNREACH},
    {EALREADY, PLATFORM_ERROR_WSAEALREADY},
    {EINPROGRESS, PLATFORM_ERROR_WSAEINPROGRESS},
};

uint32_t Platform_ErrorFromErrno(int errno_value) {
  for (const ErrnoMapping &row : kErrnoTable) {
    if (row.errno_value == errno_value) return row.code;
  }
  // Out-of-range values (negative, or too large for the application range)
  // cannot be kept faithfully; they are at least an invalid parameter.
  if (errno_value < 0 || static_cast<uint32_t>(errno_value) >= PLATFORM_ERROR_ERRNO_BASE)
    return PLATFORM_ERROR_INVALID_PARAMETER;
  return PLATFORM_ERROR_ERRNO_BASE | static_cast<uint32_t>(errno_value);
}

// ---- The per-thread last error ------------------------------------------------

static thread_local uint32_t t_last_error = 0;

uint32_t Platform_GetLastError() { return t_last_error; }

void Platform_SetLastError(uint32_t code) { t_last_error = code; }

uint32_t Platform_SetLastErrorFromErrno(int errno_value) {
  t_last_error = Platform_ErrorFromErrno(errno_value);
  return t_last_error;
}

// Sockets report through the same per-thread error as everything else.
uint32_t Platform_GetSocketError() { return t_last_error; }

// Native status codes appear only in data that the process queries read (no
// call of this system returns one); the common ones convert as the system
// converts them, every other code to 317 ("message not found").
uint32_t Platform_NtStatusToError(uint32_t status) {
  static const struct {
    uint32_t status;
    uint32_t error;
  } kStatusTable[] = {
      {0x00000000, 0},    {0x00000103, 997},  {0x80000005, 234},  {0xC0000001, 31},
      {0xC0000002, 1},    {0xC0000004, 24},   {0xC0000005, 998},  {0xC0000008, 6},
      {0xC000000B, 87},   {0xC000000D, 87},   {0xC0000017, 8},    {0xC0000022, 5},
      {0xC0000023, 122},  {0xC0000034, 2},    {0xC000003A, 3},    {0xC0000043, 32},
      {0xC000009A, 1450}, {0xC00000BB, 50},   {0xC000010A, 5},    {0xC0000120, 995},
  };
  for (const auto &entry : kStatusTable)
    if (entry.status == status) return entry.error;
  return 317;
}

// ---- Error classes -------------------------------------------------------------

static bool CodeIn(uint32_t code, const uint32_t *codes, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (codes[i] == code) return true;
  }
  return false;
}

#define KVT_CODE_IN(code, ...)                                                     \
  ([&] {                                                                           \
    static const uint32_t kCodes[] = {__VA_ARGS__};                                \
    return CodeIn((code), kCodes, sizeof(kCodes) / sizeof(kCodes[0]));             \
  }())

bool Platform_IsErrorNone(uint32_t code) { return code == 0; }

bool Platform_IsErrorMissing(uint32_t code) { return KVT_CODE_IN(code, 2, 3, 126, 127); }

bool Platform_IsErrorAccessDenied(uint32_t code) { return KVT_CODE_IN(code, 5, 19); }

bool Platform_IsErrorAccessInvalid(uint32_t code) {
  return KVT_CODE_IN(code, 4, 15, 67, 80, 123, 161, 183);
}

bool Platform_IsErrorNotEnoughSpace(uint32_t code) { return KVT_CODE_IN(code, 39, 112); }

bool Platform_IsErrorLocked(uint32_t code) { return KVT_CODE_IN(code, 32, 33, 108); }

bool Platform_IsErrorNotSupported(uint32_t code) { return KVT_CODE_IN(code, 50, 120, 632, 1630); }

bool Platform_IsErrorAlreadyExists(uint32_t code) { return code == 183; }

const char *Platform_ErrorName(uint32_t code) {
  if (Platform_IsErrorNone(code)) return "None";
  if (Platform_IsErrorMissing(code)) return "Missing";
  if (Platform_IsErrorAccessDenied(code)) return "AccessDenied";
  if (Platform_IsErrorAccessInvalid(code)) return "AccessInvalid";
  if (Platform_IsErrorNotEnoughSpace(code)) return "NotEnoughSpace";
  if (Platform_IsErrorLocked(code)) return "Locked";
  if (Platform_IsErrorNotSupported(code)) return "NotSupported";
  return "Unknown";
}

// ---- Message texts -----------------------------------------------------------

struct ErrorMessage {
  uint32_t code;
  const char *text;
};

// The texts of the codes this layer produces (and of the classes' other
// members), worded as the system words them.
static const ErrorMessage kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {15, "The system cannot find the drive specified."},
    {17, "The system cannot move the file to a different disk drive."},
    {19, "The media is write protected."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of "
         "the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {53, "The network path was not found."},
    {67, "The network name cannot be found."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {108, "The disk is in use or locked by another process."},
    {109, "The pipe has been ended."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {128, "There are no child processes to wait for."},
    {132, "The file pointer cannot be set on the specified device or file."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {183, "Cannot create a file when that file already exists."},
    {193, "The file is not a valid executable."},
    {206, "The filename or extension is too long."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {267, "The directory name is invalid."},
    {487, "Attempt to access invalid address."},
    {632, "The requested interface is not supported."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application "
          "request."},
    {997, "Overlapped I/O operation is in progress."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1131, "A potential deadlock condition has been detected."},
    {1142, "An attempt was made to create more links on a file than the file system supports."},
    {1167, "The device is not connected."},
    {1200, "The specified device name is invalid."},
    {1223, "The operation was canceled by the user."},
    {1460, "This operation returned because the timeout period expired."},
    {1630, "Data of this type is not supported."},
    {1921, "The name of the file cannot be resolved by the system."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10037, "An operation was attempted on a non-blocking socket that already had an operation "
            "in progress."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10039, "A required address was omitted from an operation on a socket."},
    {10040, "A message sent on a datagram socket was larger than the internal message buffer or "
            "some other network limit."},
    {10041, "A protocol was specified in the socket function call that does not support the "
            "semantics of the socket type requested."},
    {10042, "An unknown, invalid, or unsupported option or level was specified in a getsockopt "
            "or setsockopt call."},
    {10043, "The requested protocol has not been configured into the system, or no "
            "implementation for it exists."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally "
            "permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10052, "The connection has been broken due to keep-alive activity detecting a failure "
            "while the operation was in progress."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055, "An operation on a socket could not be performed because the system lacked "
            "sufficient buffer space or because a queue was full."},
    {10056, "A connect request was made on an already connected socket."},
    {10057, "A request to send or receive data was disallowed because the socket is not "
            "connected."},
    {10058, "A request to send or receive data was disallowed because the socket had already "
            "been shut down in that direction by a previous shutdown call."},
    {10060, "A connection attempt failed because the connected party did not properly respond "
            "after a period of time."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10064, "A socket operation failed because the destination host was down."},
    {10065, "A socket operation was attempted to an unreachable host."},
};

// Copies text when it fits whole; a cut message is no message.
static bool CopyWhole(char *out, int32_t size, const char *text) {
  size_t length = strlen(text);
  if (size <= 0 || length >= static_cast<size_t>(size)) return false;
  memcpy(out, text, length + 1);
  return true;
}

static void CopyCut(char *out, int32_t size, const char *text) {
  if (size <= 0) return;
  size_t length = strnlen(text, static_cast<size_t>(size) - 1);
  memcpy(out, text, length);
  out[length] = '\0';
}

bool Platform_FormatErrorMessage(uint32_t code, char *out, int32_t size) {
  KVT_CHECK_POINTER(out);
  CopyCut(out, size, "Unknown");
  const char *text = nullptr;
  for (const ErrorMessage &row : kMessages) {
    if (row.code == code) {
      text = row.text;
      break;
    }
  }
  char errno_text[256];
  if (text == nullptr && code > PLATFORM_ERROR_ERRNO_BASE &&
      code < PLATFORM_ERROR_ERRNO_BASE + 4096) {
    // An errno without a counterpart: the C library's own words for it.
    int errno_value = static_cast<int>(code - PLATFORM_ERROR_ERRNO_BASE);
    const char *described = strerror_r(errno_value, errno_text, sizeof(errno_text));
    if (described != nullptr && strncmp(described, "Unknown error", 13) != 0) text = described;
  }
  if (text == nullptr) return false;
  if (!CopyWhole(out, size, text)) {
    CopyCut(out, size, "Unknown");
    return false;
  }
  size_t length = strlen(out);
  while (length > 0 && static_cast<unsigned char>(out[length - 1]) < '!') out[--length] = '\0';
  return true;
}

bool Platform_FormatError(uint32_t code, char *out, int32_t size) {
  return Platform_FormatErrorMessage(code, out, size);
}
