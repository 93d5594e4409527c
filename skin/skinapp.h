// The skin application: the process-wide owner of the user interface. It
// reads the skin's application configuration and the embedded data store,
// keeps one instance per application name, starts the skin web server, ticks
// through its states, knows the instance id that sends every "SkinApp"
// notification, the content URL under which the skin is served, the
// development server and the skin macros, and carries out restart and
// local-storage requests when the application shuts down.
#pragma once

#include <cstdint>

struct Dictionary;
struct JSON;
struct L10nTable;
struct MemStream;
struct SkinWindow;

enum : int32_t {
  SKINAPP_INSTANCE_ID_SIZE = 36,
  // "kvtskin://" + 32 letters + ".skin/" needs 49 bytes.
  SKINAPP_CONTENT_URL_SIZE = 64,
  SKINAPP_CONTENT_SCHEME_SIZE = 16,
  SKINAPP_DEV_SERVER_URL_SIZE = 8192,
  SKINAPP_LOCAL_STORAGE_SIZE = 1024,
  SKINAPP_NAME_SIZE = 320,
  // A bigger app.json or app.yaml is refused unread.
  SKINAPP_MAX_CONFIG_SIZE = 16 * 1024 * 1024,
  SKINAPP_WEB_SERVER_TIMEOUT_MS = 30000,
};

// The notification sender of the skin application.
#define SKINAPP_SENDER_TYPE "SkinApp"

// 32 lower-case hexadecimal digits, made when the program starts and again at
// each shut-down.
const char *SkinApp_GetInstanceId();

// ---- Life cycle ---------------------------------------------------------------------

// Called with the parsed application configuration (the root object of
// app.json or app.yaml); the host merges it into the configuration.
typedef void (*SkinAppConfigLoadedFunc)(void *context, Dictionary *app_config);
// The callback of a second start that found the application running: hands
// its arguments over (SkinApp_SendToOtherInstance); false when it could not.
typedef bool (*SkinAppSendArgsFunc)();

// State 1: the web server made, the localisation loader installed, the
// workflow application's shut-down requests observed.
bool SkinApp_Init();
// The state is not 0.
bool SkinApp_IsInitialized();
// Keeps config, reads the skin's app.json (else app.yaml), hands it to the
// configuration-loaded callback, reads the engine flags, and checks
// elevation and the required data store. False ends the start-up (a message
// was shown, or an elevated restart was arranged).
bool SkinApp_LoadConfig(Dictionary *config);
void SkinApp_SetConfigLoadedCallback(void *context, SkinAppConfigLoadedFunc function);
// State 4 (running) and the network log's creator version; false while
// quitting.
bool SkinApp_Start(const char *version);
// One tick on the main thread; false: quit.
bool SkinApp_Update();
// Asks, from any context (the console's control hook), that all windows
// close at the next tick.
void SkinApp_SetCloseAllWindows(bool on);
// Gives up the single instance, the web server, the observer and the queued
// events, and resets the state block to its start values: a fresh instance
// id, no configuration, the content URL to be computed again.
bool SkinApp_Shutdown();

// ---- Engines and web server --------------------------------------------------------

bool SkinApp_IsCefEnabled();
bool SkinApp_IsCefNativeFallback();
bool SkinApp_IsEdgeEnabled();
bool SkinApp_IsIEEnabled();
// State 2 and the server started; with wait, SkinApp_ServiceStartup.
bool SkinApp_StartWebServer(bool wait);
// Ticks until the server listens (true), the application quits or 30 seconds
// passed; a server that never listens shows "Host_WebServerTimeout".
bool SkinApp_ServiceStartup();

// ---- Single instance ----------------------------------------------------------------

// True when this process may run: the check is off, the configuration allows
// several instances, or the name "<name>-EXCLUSIVE" was taken (after killing
// the other instances with "killOtherInstances"). Otherwise send_args hands
// the arguments to the running instance and the answer is false.
bool SkinApp_CheckSingleInstance(SkinAppSendArgsFunc send_args);
// Worker processes switch the check off.
void SkinApp_SetSingleInstanceCheck(bool on);
// Asks the holder of the name to restore and present its windows when it is
// the application of that hash; true when it had windows. False without a
// tracker.
bool SkinApp_SendFindToOtherInstance(uint32_t app_hash);
// Hands text to the holder of the name; false without a tracker.
bool SkinApp_SendToOtherInstance(const char *text, int32_t length);
// SIGKILLs every other process of this user whose image is exactly this
// executable.
bool SkinApp_KillOtherInstances();

// ---- Windows ------------------------------------------------------------------------

// Opens the skin's window document at path (JSON or YAML by its type, any
// other type as an empty configuration) and adds a window for it; its
// instance id goes to id. False when the document cannot be read.
bool SkinApp_OpenWindow(const char *path, char *id, int32_t size);
// Creates a window, appends it to the list and configures it; true.
bool SkinApp_AddWindow(Dictionary *config, char *id, int32_t size);
// The first window of the list has that instance id.
bool SkinApp_IsMainWindow(const char *id);
// Calls function for each window in order until it answers false.
void SkinApp_ForEachWindow(void *context, bool (*function)(void *context, SkinWindow *window));
int32_t SkinApp_CountWindows();
// Queues SkinApp_CloseAllWindowsNow on the main thread's queue.
bool SkinApp_PostCloseAllWindows();
// Asks every window to close, as a script would.
void SkinApp_CloseAllWindowsNow();

// ---- Local storage ------------------------------------------------------------------

// Expands "{localStorage}" and creates the folder with its parents.
bool SkinApp_CreateLocalStorage();
const char *SkinApp_GetLocalStoragePath();
void SkinApp_SetRemoveLocalStorage(bool on);
bool SkinApp_GetRemoveLocalStorage();
// When removal was requested: moves a log file kept under the local storage
// to the temporary folder, then erases the local storage. Refused (false)
// for "/", the home folder and its ancestors.
bool SkinApp_RemoveLocalStorage();

// ---- Web server ------------------------------------------------------------------

// One service step of the skin web server (every tick); false without one.
bool SkinApp_ProcessWebServer();
// Which engine's processes the web server admits besides this one (2: the
// Edge engine, whose renderers are grandchildren; 0: none); set before the
// server starts.
void SkinApp_SetWebServerEngine(uint8_t code);
// Called each time the web server starts listening (the host publishes the
// content URL then).
void SkinApp_SetWebServerStartedCallback(void *context, void (*function)(void *context));
// Reads an "instances/" create body ({"typename", "window", "instanceId"?})
// into type_name (320 bytes), window and instance_id (36 bytes each); false,
// all empty, when the body does not hold them.
bool SkinApp_ParseInstanceRequest(MemStream *body, char *type_name, char *window,
                                  char *instance_id);

// ---- Configuration -------------------------------------------------------------

// The application configuration (a reference is kept; NULL drops it).
bool SkinApp_SetConfig(Dictionary *config);
// The configuration, or NULL; no reference is added.
Dictionary *SkinApp_GetConfig();

// ---- URLs and text ---------------------------------------------------------------

// The origin the skin is served under, with a trailing "/". Computed once:
// the skin web server's base URL when it has one then, else a private
// random origin "<scheme>://<32 base32 letters>.skin/". Any thread.
const char *SkinApp_GetContentUrl();
// The scheme of the private origin ("https" by default): letters, digits,
// "+", "-" and "."; taken only before the content URL is first computed.
bool SkinApp_SetContentScheme(const char *scheme);
// The window's page URL: the configuration's "url" expanded, with
// "window=<window_id>", and while authentication is off also
// "skinserver=<the content URL>" so that a page from a development server
// learns the real one.
bool SkinApp_BuildWindowUrl(const char *window_id, Dictionary *configuration, char *out,
                            int32_t size);
// The value of option "devserver" without one trailing "/", read once; empty
// while file and library authentication is on. Any thread.
const char *SkinApp_GetDevServerUrl();
// The skin web server's "http://127.0.0.1:<port>/" while it listens, else "".
const char *SkinApp_GetWebServerBaseUrl();
// Host and port equal (ignoring case) to those of the content URL, or of the
// development server (never for an empty one).
bool SkinApp_IsContentUrl(const char *url);
bool SkinApp_IsDevServerUrl(const char *url);
// Copies source into out and expands its macros: "contentUrl" is the
// development server (with a trailing "/") when there is one; every other
// name goes to the workflow application. False when the text was cut or the
// expansion failed.
bool SkinApp_ExpandString(const char *source, char *out, int32_t size);

// Copies source into out (cut to size - 1 bytes) and localises it; false,
// the copy unchanged, when no locale table has it as a key.
bool SkinApp_Localize(const char *source, char *out, int32_t size);
// The localisation's language and country in force, and their overrides
// ("pt-BR" sets both).
bool SkinApp_GetLanguage(char *out, int32_t size);
bool SkinApp_GetCountry(char *out, int32_t size);
void SkinApp_SetLanguage(const char *text);
void SkinApp_SetCountry(const char *text);
// The localisation loader over the skin: reads the named locale file from
// the skin (a folder or its archive) into table.
bool SkinApp_LoadSkinJson(const char *file_name, L10nTable *table);

// ---- Data store ------------------------------------------------------------------

// A data-store key source is configured: "dataStorePublicKey" or
// "certificateStores.datastore" is present in the configuration.
bool SkinApp_HasDataStoreKey();
// Checks a data store (a compact JWS) against the configured key source:
// "dataStorePublicKey" names a store of the authentication module's table;
// "certificateStores.datastore" selects the workflow application's data-store
// store (failing while it has none). Without a key source it is accepted as it
// is. The signature is checked while authentication is on; "exp" and "nbf"
// must allow now. reader (or a scratch one when NULL) receives the payload.
bool SkinApp_VerifyDataStore(JSON *reader, const char *data, int32_t length);
// The embedded data store for the page: a new zero-terminated buffer (length
// without the terminator). False (both outputs cleared) when there is none or
// it could not be authenticated. With a key source only the JSON of the
// payload's "data" list or object (else the whole payload) is handed out.
bool SkinApp_ReadDataStore(char **buffer, int32_t *length);
// Frees a data-store buffer and clears both outputs; context is unused (the
// signature of a release callback).
void SkinApp_FreeDataStore(void *context, char **buffer, int32_t *length);
// Frees a buffer that a skin route was handed (a data-store buffer) and
// clears the pointer; NULL is allowed.
void SkinApp_FreeBuffer(char **buffer);

// The command-line options the skin application reads ("cef", "devserver").
bool SkinApp_IsSkinOption(const char *name);
