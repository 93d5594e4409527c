// Placeholder until the configuration loader lands: CEF is never enabled.
#include "skin/skinapp.h"

struct Dictionary;
bool SkinApp_LoadConfig(Dictionary *config);

bool SkinApp_IsCefEnabled() { return false; }

// Placeholder too: no configuration is read.
bool SkinApp_LoadConfig(Dictionary *) { return false; }
