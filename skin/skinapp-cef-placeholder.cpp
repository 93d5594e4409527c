// Placeholder until the configuration loader lands: CEF is never enabled.
#include "skin/skinapp.h"

bool SkinApp_IsCefEnabled() { return false; }
