// What the installer engine's two files share: its log and the apt-get run.
#pragma once

#include <cstdint>

#include "workflow/linux/msinstaller.h"

// A line of the engine's log (class "MSInstaller"), when that class logs.
void MSInstaller_Log(MSInstaller *engine, const char *format, ...);
// Installs or removes the engine's package with apt-get, its messages going
// to MSInstaller_OnMessage; the result (apt-get's exit code, or one of the
// MSINSTALLER_RESULT_* codes).
int32_t MSInstaller_Install(MSInstaller *engine);
