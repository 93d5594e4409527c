// The program's embedded HTTP/1.1 server. For now: the table of reason
// phrases that the server, the host and the skin's request objects put after
// a status code.
#pragma once

#include <cstdint>

// The reason phrase of a status code ("Object Not Found" for 404); the empty
// text for a code the table does not hold.
const char *WebServer_GetStatusText(int32_t status);
