// Shared between the skin application's files: skinapp-state.h holds the
// state block, skinapp-life.cpp the life cycle, skinapp-server.cpp the skin
// web server half.
#pragma once

#include <cstdint>

struct Dictionary;

// The application's states (see SkinApp_Update).
enum SkinAppState : uint8_t {
  SKINAPP_STATE_NONE = 0,
  SKINAPP_STATE_INITIALISED = 1,
  SKINAPP_STATE_SERVER_STARTING = 2,
  SKINAPP_STATE_SERVER_LISTENING = 3,
  SKINAPP_STATE_RUNNING = 4,
  SKINAPP_STATE_QUITTING = 5,
};

// skinapp.cpp
uint8_t SkinApp_GetState();
void SkinApp_SetState(uint8_t state);

// skinapp-server.cpp. Made at initialisation, gone at shut-down.
bool SkinApp_CreateWebServer();
void SkinApp_DestroyWebServer();
// Starts the server (no wait); false when it cannot start.
bool SkinApp_StartWebServerNow();
bool SkinApp_IsWebServerListening();
// The configuration's "webServer" settings: external paths, listen ports
// and the content handler's web-server settings.
bool SkinApp_ConfigureWebServer(Dictionary *config);

// skinapp-config.cpp: reads one of the skin's JSON (or YAML) documents into
// document, refusing one over SKINAPP_MAX_CONFIG_SIZE. *found says whether
// the skin has it; false on a read failure.
bool SkinApp_ReadSkinDocument(const char *name, bool yaml, Dictionary *document, bool *found);

// skinapp-windows.cpp: releases every window of the list.
void SkinApp_ReleaseWindows();
// Steps the windows in list order; the first whose step answers false is
// released and stepping stops for this tick. False when the list is empty.
bool SkinApp_StepWindows();

// skinapp-life.cpp: the start-up wait for the server (0: the normal 30 s).
void SkinApp_SetWebServerTimeoutForTest(int32_t ms);
