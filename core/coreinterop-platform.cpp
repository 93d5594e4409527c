// The "Platform" and "Path" script classes: stateless views of the platform
// layer and the file layer.
#include <cstdio>
#include <cstring>

#include "core/auth.h"
#include "core/core.h"
#include "core/coreinterop-internal.h"
#include "core/coreinterop.h"
#include "core/date.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/linux/platform-file.h"
#include "core/linux/platform-launch.h"
#include "core/linux/platform-security.h"
#include "core/linux/platform-system.h"
#include "core/linux/platform.h"

namespace {

const char kModule[] = "core/coreinterop-platform";

constexpr int32_t kUserSize = 1024;
constexpr int32_t kSecretSize = PLATFORM_CREDENTIAL_MAX_SECRET + 1;

// A credential answer: the Boolean, with the user name and secret beside it.
// The secret goes only to the page that asked; it is never logged.
bool ReturnCredential(const ScriptCall &c, bool found, const char *user, const char *secret) {
  Dictionary_SetString(c.answer, "username", found ? user : "");
  Dictionary_SetString(c.answer, "password", found ? secret : "");
  return c.ReturnBool(found);
}

// A data store as Base64, or Null when there is none.
bool ReturnDataStore(const ScriptCall &c, const char *path) {
  char *block = nullptr;
  int32_t length = 0;
  if (!Executable_ReadDataStore(path, &block, &length)) return c.ReturnNull();
  bool answered = c.ReturnBase64(block, length);
  Executable_FreeDataStore(path, &block, &length);
  return answered;
}

} // namespace

// ---- Platform -----------------------------------------------------------------------

bool ApiGen_InvokePlatform(void *, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  ScriptCall c{call, answer, "Platform"};
  const char *text = nullptr;
  const char *text2 = nullptr;
  const char *text3 = nullptr;
  int32_t number = 0;
  int32_t number2 = 0;
  bool flag = false;
  char out[SCRIPT_TEXT_SIZE] = "";
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("access"):
    if (!c.Str("path", &text) || !c.Int("permissions", &number) || !c.Bool("recurse", &flag))
      return false;
    return c.ReturnBool(Platform_HasFileAccess(text, static_cast<uint32_t>(number), flag));
  case ApiGen_MethodHash("timeToRFC1123"): {
    double date = 0;
    if (!c.Double("date", &date)) return false;
    Core_FormatDate(date, CORE_DATE_RFC1123, out, sizeof(out));
    return c.ReturnString(out);
  }
  case ApiGen_MethodHash("getUserLanguage"):
    Platform_GetLocaleLanguage(out, sizeof(out));
    return c.ReturnString(out);
  case ApiGen_MethodHash("getCredential"): {
    if (!c.Str("target", &text)) return false;
    char user[kUserSize] = "", secret[kSecretSize] = "";
    bool found = Platform_ReadCredential(text, user, sizeof(user), secret, sizeof(secret));
    bool answered = ReturnCredential(c, found, user, secret);
    explicit_bzero(secret, sizeof(secret));
    return answered;
  }
  case ApiGen_MethodHash("unsetEnvironmentVariable"):
    if (!c.Str("name", &text)) return false;
    return c.ReturnBool(Platform_UnsetEnvironmentVariable(text));
  case ApiGen_MethodHash("getCurrentProcessId"):
    return c.ReturnInt(Platform_GetProcessId());
  case ApiGen_MethodHash("getProcessPath"):
    if (!c.Int("id", &number)) return false;
    Platform_GetProcessImagePath(static_cast<uint32_t>(number), out, sizeof(out));
    return c.ReturnString(out);
  case ApiGen_MethodHash("getDataStore"):
    return ReturnDataStore(c, nullptr);
  case ApiGen_MethodHash("getBitness"):
    Platform_GetSystemBitness(&number);
    return c.ReturnInt(number);
  case ApiGen_MethodHash("findWindow"): {
    if (!c.Str("caption", &text) || !c.Str("className", &text2) ||
        !c.Bool("searchOnlyVisible", &flag))
      return false;
    PlatformWindow window{};
    return c.ReturnBool(Platform_FindWindow(text, text2, flag, &window));
  }
  case ApiGen_MethodHash("removeWebCredential"):
    if (!c.Int("accessType", &number) || !c.Str("host", &text) || !c.Str("realm", &text2))
      return false;
    return c.ReturnBool(
        Platform_SetStoredCredential(static_cast<uint32_t>(number), text, text2, nullptr, nullptr));
  case ApiGen_MethodHash("authenticateX509"):
    if (!c.Str("certStoreName", &text) || !c.Str("path", &text2)) return false;
    return c.ReturnBool(Auth_ValidateCertificateFileWithKeyStore(text, text2));
  case ApiGen_MethodHash("getUserName"):
    Platform_GetUserName(out, sizeof(out));
    return c.ReturnString(out);
  case ApiGen_MethodHash("getName"):
    Platform_GetOSName(out, sizeof(out));
    return c.ReturnString(out);
  case ApiGen_MethodHash("getShortName"):
    Platform_GetOSShortName(out, sizeof(out));
    return c.ReturnString(out);
  case ApiGen_MethodHash("setCredential"):
    if (!c.Str("target", &text) || !c.Str("username", &text2) || !c.Str("password", &text3))
      return false;
    return c.ReturnBool(Platform_WriteCredential(text, text2, text3));
  case ApiGen_MethodHash("getEnvironmentVariable"):
    if (!c.Str("name", &text)) return false;
    // A missing variable leaves the buffer empty: "".
    Platform_GetEnvironmentVariable(text, out, sizeof(out));
    return c.ReturnString(out);
  case ApiGen_MethodHash("terminateProcessForcefully"):
    if (!c.Int("id", &number) || !c.Int("exitCode", &number2)) return false;
    return c.ReturnBool(Platform_TerminateProcessById(static_cast<uint32_t>(number),
                                                      static_cast<uint32_t>(number2)));
  case ApiGen_MethodHash("createShortcut"): {
    const char *location = nullptr, *description = nullptr, *icon_location = nullptr;
    if (!c.Str("executable", &text) || !c.Str("parameter", &text2) ||
        !c.Int("iconId", &number) || !c.Str("location", &location) ||
        !c.Str("description", &description) || !c.Str("iconLocation", &icon_location) ||
        !c.Int("flags", &number2))
      return false;
    return c.ReturnBool(Platform_CreateShortcut(text, text2, number, location, description,
                                                icon_location, static_cast<uint32_t>(number2)));
  }
  case ApiGen_MethodHash("getModuleDistribution"):
    Platform_GetBundleSuffix(out, sizeof(out));
    return c.ReturnString(out);
  case ApiGen_MethodHash("removeCredential"):
    if (!c.Str("target", &text)) return false;
    return c.ReturnBool(Platform_WriteCredential(text, nullptr, nullptr));
  case ApiGen_MethodHash("setEnvironmentVariable"):
    if (!c.Str("name", &text) || !c.Str("value", &text2)) return false;
    return c.ReturnBool(Platform_SetEnvironmentVariable(text, text2));
  case ApiGen_MethodHash("terminateProcess"):
    if (!c.Int("id", &number)) return false;
    return c.ReturnBool(Platform_CloseProcessWindows(static_cast<uint32_t>(number)));
  case ApiGen_MethodHash("reboot"):
    return c.ReturnBool(Platform_RebootSystem());
  case ApiGen_MethodHash("preventSystemSleep"):
    if (!c.Bool("prevent", &flag)) return false;
    return c.ReturnBool(Platform_SetPreventSleep(flag));
  case ApiGen_MethodHash("getWebCredential"): {
    if (!c.Int("accessType", &number) || !c.Str("host", &text) || !c.Str("realm", &text2))
      return false;
    char user[kUserSize] = "", secret[kSecretSize] = "";
    bool found = Platform_GetStoredCredential(static_cast<uint32_t>(number), text, text2, user,
                                              sizeof(user), secret, sizeof(secret));
    bool answered = ReturnCredential(c, found, user, secret);
    explicit_bzero(secret, sizeof(secret));
    return answered;
  }
  case ApiGen_MethodHash("getFileDataStore"):
    if (!c.Str("path", &text)) return false;
    return ReturnDataStore(c, text);
  case ApiGen_MethodHash("getUserCountry"):
    Platform_GetLocaleCountry(out, sizeof(out));
    return c.ReturnString(out);
  case ApiGen_MethodHash("removeShortcut"):
    if (!c.Str("location", &text) || !c.Str("description", &text2)) return false;
    return c.ReturnBool(Platform_RemoveShortcut(text, text2));
  case ApiGen_MethodHash("translateError"):
    if (!c.Int("error", &number)) return false;
    return c.ReturnString(Platform_ErrorName(static_cast<uint32_t>(number)));
  case ApiGen_MethodHash("findProcess"): {
    if (!c.Str("path", &text)) return false;
    int32_t process_id = -1;
    if (!Platform_FindProcessByName(text, &process_id)) process_id = -1;
    return c.ReturnInt(process_id);
  }
  case ApiGen_MethodHash("shellOpen"):
    if (!c.Str("path", &text)) return false;
    c.Str("arguments", &text2, true);
    return c.ReturnBool(Platform_ShellOpen(text, text2));
  case ApiGen_MethodHash("getSystemTheme"):
    Platform_GetTheme(out, sizeof(out));
    return c.ReturnString(out);
  case ApiGen_MethodHash("setWebCredential"): {
    const char *user = nullptr, *secret = nullptr;
    if (!c.Int("accessType", &number) || !c.Str("host", &text) || !c.Str("realm", &text2) ||
        !c.Str("username", &user) || !c.Str("password", &secret))
      return false;
    return c.ReturnBool(
        Platform_SetStoredCredential(static_cast<uint32_t>(number), text, text2, user, secret));
  }
  default:
    return false;
  }
}

// ---- Path ---------------------------------------------------------------------------

bool ApiGen_InvokePath(void *, Dictionary *call, Dictionary *answer) {
  KVT_CHECK_POINTER(call);
  KVT_CHECK_POINTER(answer);
  ScriptCall c{call, answer, "Path"};
  const char *path = nullptr;
  const char *text = nullptr;
  bool flag = false;
  uint32_t error = 0;
  double seconds = 0;
  char out[SCRIPT_TEXT_SIZE] = "";
  switch (ApiGen_GetMethod(call, c.class_name, &c.method)) {
  case ApiGen_MethodHash("pathResolve"):
    if (!c.Str("path", &path)) return false;
    Path_Expand(path, out, sizeof(out));
    return c.ReturnString(out);
  case ApiGen_MethodHash("fileErase"):
    if (!c.Str("path", &path)) return false;
    File_EraseFile(path, 1, &error);
    return c.ReturnInt(error);
  case ApiGen_MethodHash("directoryIsEmpty"):
    if (!c.Str("path", &path)) return false;
    c.Bool("ignoreMetadata", &flag, true);
    return c.ReturnBool(File_IsDirectoryEmpty(path, flag));
  case ApiGen_MethodHash("pathConvertToUrl"):
    if (!c.Str("path", &path)) return false;
    Path_ToFileUrl(path, out, sizeof(out));
    return c.ReturnString(out);
  case ApiGen_MethodHash("pathParseExtension"):
    if (!c.Str("path", &path) || !c.Bool("includeDot", &flag)) return false;
    Path_GetExtension(path, flag, out, sizeof(out));
    return c.ReturnString(out);
  case ApiGen_MethodHash("directoryCreate"):
    if (!c.Str("path", &path)) return false;
    File_CreateDirectory(path, false, &error);
    return c.ReturnInt(error);
  case ApiGen_MethodHash("pathParseNameWithoutExtension"):
    if (!c.Str("path", &path)) return false;
    Path_GetNameWithoutExtension(path, out, sizeof(out));
    return c.ReturnString(out);
  case ApiGen_MethodHash("pathConvertFromUrl"):
    if (!c.Str("url", &text)) return false;
    Path_FromFileUrl(text, out, sizeof(out));
    return c.ReturnString(out);
  case ApiGen_MethodHash("setGroup"):
    if (!c.Str("path", &path) || !c.Str("type", &text)) return false;
    return c.ReturnBool(File_SetSecurity(path, text));
  case ApiGen_MethodHash("directoryExists"):
    if (!c.Str("path", &path)) return false;
    return c.ReturnBool(File_IsDirectory(path));
  case ApiGen_MethodHash("fileGetSize"): {
    if (!c.Str("path", &path)) return false;
    int64_t size = 0;
    File_GetPathSize(path, &size);
    return c.ReturnInt(size);
  }
  case ApiGen_MethodHash("fileCopy"): {
    const char *target = nullptr;
    if (!c.Str("sourceFilename", &path) || !c.Str("targetFilename", &target) ||
        !c.Bool("failIfExists", &flag))
      return false;
    return c.ReturnBool(File_CopyFile(path, target, flag, 1, nullptr, nullptr, nullptr));
  }
  case ApiGen_MethodHash("pathParseDirectory"):
    if (!c.Str("path", &path)) return false;
    Path_GetDirectory(path, out, sizeof(out));
    return c.ReturnString(out);
  case ApiGen_MethodHash("fileExists"):
    if (!c.Str("path", &path)) return false;
    return c.ReturnBool(File_Exists(path));
  case ApiGen_MethodHash("pathParseName"):
    if (!c.Str("path", &path)) return false;
    Path_GetName(path, out, sizeof(out));
    return c.ReturnString(out);
  case ApiGen_MethodHash("getFreeDiskSpace"): {
    if (!c.Str("path", &path)) return false;
    uint64_t free_bytes = 0;
    Platform_GetDiskFreeBytes(path, &free_bytes);
    return c.ReturnInt(static_cast<int64_t>(free_bytes));
  }
  case ApiGen_MethodHash("pathFixSlash"):
    if (!ApiGen_CopyStringParameter(call, c.class_name, c.method, "path", false, out,
                                    sizeof(out)) ||
        !c.Bool("trailingSlash", &flag))
      return false;
    // A path that does not fit, or does not normalise, is no answer at all.
    if (!Path_Normalize(out, sizeof(out), flag)) out[0] = '\0';
    return c.ReturnString(out);
  case ApiGen_MethodHash("directoryErase"):
    if (!c.Str("path", &path)) return false;
    File_ErasePath(path, 1, &error);
    return c.ReturnInt(error);
  case ApiGen_MethodHash("getCreationTime"):
    if (!c.Str("path", &path)) return false;
    File_GetCreationTime(path, &seconds, &error);
    return c.ReturnDouble(seconds);
  case ApiGen_MethodHash("pathCompare"): {
    const char *prefix = nullptr;
    if (!c.Str("path", &path) || !c.Str("comparePath", &prefix) || !c.Bool("ignoreCase", &flag))
      return false;
    return c.ReturnBool(Path_StartsWith(path, prefix, flag));
  }
  case ApiGen_MethodHash("getModifiedTime"):
    if (!c.Str("path", &path)) return false;
    File_GetModifiedTime(path, &seconds, &error);
    return c.ReturnDouble(seconds);
  case ApiGen_MethodHash("fileRename"): {
    const char *target = nullptr;
    if (!c.Str("sourceFilename", &path) || !c.Str("targetFilename", &target)) return false;
    return c.ReturnBool(File_MoveFileReplace(path, target, 1, nullptr));
  }
  default:
    return false;
  }
}
