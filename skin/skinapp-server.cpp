// The skin application's web server half (see skin/skinapp-internal.h): the
// one skin web server of the process, made at initialisation, configured
// from the application configuration's "webServer" settings, started when
// the host asks and stepped every tick.
#include "skin/skinapp-internal.h"
#include "skin/skinapp.h"

#include "core/core.h"
#include "core/dictionary.h"
#include "skin/skinhandler.h"
#include "skin/skinwebserver.h"

static const char kModule[] = "skin/skinapp-server";

namespace {

struct SkinAppServerState {
  SkinWebServer *server = nullptr;
  // A counted copy of the configuration's "webServer" settings: the content
  // handler keeps it, and the server reads its external path list.
  Dictionary *settings = nullptr;
  // Kept here too, so that a setting made before the server exists (or
  // between two of them) is not lost.
  uint8_t engine_code = SKINWEBSERVER_ENGINE_DEFAULT;
  void *started_context = nullptr;
  SkinWebServerStartedFunc started = nullptr;
};

SkinAppServerState g_skinapp_server;

bool AddListenPort(void *user, int32_t port) {
  SkinWebServer_AddListenPort(static_cast<SkinWebServer *>(user), port);
  return true;
}

} // namespace

bool SkinApp_CreateWebServer() {
  if (g_skinapp_server.server != nullptr) return true;
  g_skinapp_server.server = SkinWebServer_Create();
  SkinWebServer_SetEngineCode(g_skinapp_server.server, g_skinapp_server.engine_code);
  SkinWebServer_SetStartedCallback(g_skinapp_server.server, g_skinapp_server.started_context,
                                   g_skinapp_server.started);
  return true;
}

void SkinApp_DestroyWebServer() {
  if (g_skinapp_server.server != nullptr) SkinWebServer_Destroy(&g_skinapp_server.server);
  if (g_skinapp_server.settings != nullptr) Dictionary_Release(&g_skinapp_server.settings);
  g_skinapp_server.engine_code = SKINWEBSERVER_ENGINE_DEFAULT;
  g_skinapp_server.started_context = nullptr;
  g_skinapp_server.started = nullptr;
}

bool SkinApp_StartWebServerNow() {
  return g_skinapp_server.server != nullptr && SkinWebServer_Start(g_skinapp_server.server);
}

bool SkinApp_IsWebServerListening() {
  return g_skinapp_server.server != nullptr && SkinWebServer_IsListening(g_skinapp_server.server);
}

const char *SkinApp_GetWebServerBaseUrl() {
  if (g_skinapp_server.server == nullptr) return "";
  return SkinWebServer_GetBaseUrl(g_skinapp_server.server);
}

bool SkinApp_ConfigureWebServer(Dictionary *config) {
  SkinWebServer *server = g_skinapp_server.server;
  if (config == nullptr || server == nullptr) return true;
  Dictionary *web_server = nullptr;
  if (!Dictionary_GetDictionary(config, "webServer", &web_server)) return true;
  // Only a root level is counted, so the settings are kept as a copy.
  Dictionary *settings = Dictionary_Create();
  Dictionary_Merge(settings, web_server, DICTIONARY_MERGE_IN_ORDER | DICTIONARY_MERGE_APPEND_LISTS);
  // The list itself is shared: the content handler adds the OAuth page to it.
  // A list made only by the handler opens nothing to outside clients.
  Dictionary *paths = nullptr;
  if (Dictionary_GetList(settings, "externalPaths", &paths))
    SkinWebServer_SetExternalPaths(server, paths);
  SkinWebServer_ClearPorts(server);
  Dictionary_ForEachInt32(settings, "listenPort", server, AddListenPort);
  SkinHandler_SetWebServerConfig(settings);
  if (g_skinapp_server.settings != nullptr) Dictionary_Release(&g_skinapp_server.settings);
  g_skinapp_server.settings = settings;
  return true;
}

bool SkinApp_ProcessWebServer() {
  return g_skinapp_server.server != nullptr && SkinWebServer_Process(g_skinapp_server.server);
}

void SkinApp_SetWebServerEngine(uint8_t code) {
  g_skinapp_server.engine_code = code;
  if (g_skinapp_server.server != nullptr)
    SkinWebServer_SetEngineCode(g_skinapp_server.server, code);
}

void SkinApp_SetWebServerStartedCallback(void *context, void (*function)(void *context)) {
  g_skinapp_server.started_context = context;
  g_skinapp_server.started = function;
  if (g_skinapp_server.server != nullptr)
    SkinWebServer_SetStartedCallback(g_skinapp_server.server, context, function);
}

bool SkinApp_ParseInstanceRequest(MemStream *body, char *type_name, char *window,
                                  char *instance_id) {
  return SkinWebServer_ParseInstanceRequest(g_skinapp_server.server, body, type_name, window,
                                            instance_id);
}
