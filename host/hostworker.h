// The headless workflow worker: "kvthost --wfworker --wfendpoint=URL" runs no
// window and no skin, only the workflow application and manager, joined to
// the user-interface process that started it by the notification end point,
// until that link is gone and no workflow run is left.
#pragma once

#include <cstdint>

// The stored command line asks for the worker role.
bool Host_IsWorker();
// Before the log opens: the elevation command cleared the environment, so an
// elevated worker takes the raising user's home (and with it the XDG
// defaults) as its user folders.
void Host_UseRaisingUserFolders();
// Brings the workflow application and manager up over the started core,
// runs the loop and takes them down again.
void Host_RunWorker();
// The loop alone, for callers that brought the application up themselves:
// application step, manager step and wait, until the application's shutdown
// is complete.
void Host_RunWorkerLoop();
