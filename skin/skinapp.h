// The skin application: the process-wide owner of the user interface. This
// part of it knows the skin's identity and its URLs: the instance id that
// sends every "SkinApp" notification, the content URL under which the skin is
// served, the development server, the skin macros, the application
// configuration and the embedded data store that pages may read.
#pragma once

#include <cstdint>

struct Dictionary;
struct JSON;
struct L10nTable;
struct MemStream;

enum : int32_t {
  SKINAPP_INSTANCE_ID_SIZE = 36,
  SKINAPP_CONTENT_URL_SIZE = 48,
  SKINAPP_DEV_SERVER_URL_SIZE = 8192,
};

// The notification sender of the skin application.
#define SKINAPP_SENDER_TYPE "SkinApp"

// 32 lower-case hexadecimal digits, made when the program starts and again at
// each shut-down.
const char *SkinApp_GetInstanceId();

// Resets the state block to its start values: a fresh instance id, no
// configuration, the content URL to be computed again.
bool SkinApp_Shutdown();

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
// CEF is the engine in use: its pages reach script objects through its own
// bridge, never through the web server's "instances/" routes.
bool SkinApp_IsCefEnabled();

// ---- Configuration -------------------------------------------------------------

// The application configuration (a reference is kept; NULL drops it).
bool SkinApp_SetConfig(Dictionary *config);
// The configuration, or NULL; no reference is added.
Dictionary *SkinApp_GetConfig();

// ---- URLs and text ---------------------------------------------------------------

// The origin the skin is served under, with a trailing "/". Computed once:
// without a skin web server it is a private random origin,
// "https://<32 base32 letters>.skin/". Any thread.
const char *SkinApp_GetContentUrl();
// The value of option "devserver" without one trailing "/", read once; empty
// while file and library authentication is on. Any thread.
const char *SkinApp_GetDevServerUrl();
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
