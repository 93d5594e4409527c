// The skin application's state block, shared by its files: skinapp.cpp
// (identity, URLs, data store), skinapp-config.cpp (the application
// configuration), skinapp-life.cpp (ticks, shut-down, local storage) and
// skinapp-instance.cpp (the single instance).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/callback.h"
#include "skin/skinapp.h"

class AppTrack;
class SkinAppInstanceHandler;

struct SkinAppBlock {
  char instance_id[SKINAPP_INSTANCE_ID_SIZE];
  uint8_t state;
  Dictionary *config;
  char local_storage[SKINAPP_LOCAL_STORAGE_SIZE];

  // Content URL and development server are read from engine threads, so
  // their first computation happens under the lock.
  std::mutex url_lock;
  char content_scheme[SKINAPP_CONTENT_SCHEME_SIZE];
  char content_url[SKINAPP_CONTENT_URL_SIZE];
  bool dev_server_read;
  char dev_server_url[SKINAPP_DEV_SERVER_URL_SIZE];

  bool cef_enabled;
  bool cef_native_fallback;
  bool edge_enabled;
  bool ie_enabled;
  bool update_in_progress;
  bool single_instance_check;
  bool remove_local_storage;
  // Set by the console's control hook, which may run on another thread.
  std::atomic<bool> close_all_requested;
  bool observing_shutdown;

  // (context, SkinAppConfigLoadedFunc)
  CallbackSlot config_loaded;
  AppTrack *tracker;
  SkinAppInstanceHandler *instance_handler;
};

extern SkinAppBlock g_skinapp;

// Start values of every field but the lock; a fresh instance id. The config
// reference and the tracker are dropped by the caller first.
void SkinApp_ResetBlock();
// Gives up the single instance and frees the tracker (skinapp-instance.cpp).
void SkinApp_ReleaseInstanceTracker();
