// The skin application's web server half (see skin/skinapp-internal.h).
// Placeholder until the skin web server lands: there is no server, so it
// never listens.
#include "skin/skinapp-internal.h"
#include "skin/skinapp.h"

bool SkinApp_CreateWebServer() { return true; }
void SkinApp_DestroyWebServer() {}
bool SkinApp_StartWebServerNow() { return false; }
bool SkinApp_IsWebServerListening() { return false; }
const char *SkinApp_GetWebServerBaseUrl() { return ""; }
bool SkinApp_ConfigureWebServer(Dictionary *) { return true; }
bool SkinApp_ProcessWebServer() { return false; }
