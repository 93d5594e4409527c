// The workflow application's state, shared by its two source files.
#pragma once

#include <cstdint>
#include <string>

#include "core/core-class.h"
#include "workflow/workflowapp.h"

struct AuthenticateAsync;
struct NotificationEndPoint;
struct CertStore;
struct Dictionary;
struct MeterRW;
struct XCacheStats;

constexpr int32_t WORKFLOWAPP_MACRO_SIZE = 4096;

struct WorkflowAppInteropLoad {
  uint32_t class_id; // WORKFLOWAPP_INTEROP_LOAD_CLASS_ID
  bool done;
  char name[120];
  char path[1024];
  AuthenticateAsync *check;
  WorkflowAppInteropLoad *next;
  WorkflowAppInteropLoad *previous;
};

struct WorkflowAppState {
  ClassObject header{};
  MeterRW *local_meter = nullptr;
  MeterRW *remote_meter = nullptr;
  Dictionary *status_scratch = nullptr;
  Dictionary *status = nullptr;
  double next_status_time = 0;
  Dictionary *config = nullptr;
  Dictionary *macros = nullptr;
  Dictionary *pending_shutdown = nullptr;
  Dictionary *running_tasks = nullptr;
  // Which workflow each started task ran in, and each workflow's tasks.
  struct WorkflowAppTaskRegistry *task_registry = nullptr;
  Dictionary *workflow_runners = nullptr;
  double start_time = 0;
  char restart_path[1024] = {};
  char restart_arguments[4096] = {};
  char implode_path[1024] = {};
  WorkflowAppInteropLoad *first_load = nullptr;
  WorkflowAppInteropLoad *last_load = nullptr;
  int32_t load_count = 0;
  CertStore *interop_store = nullptr;
  CertStore *datastore_store = nullptr;
  TaskTypeList *task_types = nullptr;
  NotificationEndPoint *end_point = nullptr; // the channel to the other process
  XCacheStats *xcache = nullptr;
  WorkflowAppSubmitWebRequestFunc submit_hook = nullptr;
  WorkflowAppRemoveWebRequestFunc remove_hook = nullptr;
  std::string command_line;
  bool config_verbose = false;
  bool workflow_verbose = false;
  bool status_changed = false;
  bool endpoint_disconnected = false;
  bool endpoint_peer_added = false; // a worker's link to its user-interface process was started
  bool shutdown_complete = false;
  bool worker = false;
  bool self_update = false;
  bool shutting_down = false;
  bool restart = false;
  bool restart_elevated = false;
  bool prevent_system_shutdown = false;
  bool initialized = false;
  bool allow_unsecure_workflows = false;
  bool forwarder = false;
};

extern WorkflowAppState g_workflow_app;

// Start-up steps 7 to 13 and their undoing at shut-down (the services file).
void WorkflowApp_CreateServices();
void WorkflowApp_DestroyServices();
// An absolute path that is neither "/" nor the home folder nor above it.
bool WorkflowApp_IsErasableDirectory(const char *path);
