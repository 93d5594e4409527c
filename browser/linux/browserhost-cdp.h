// The browser host over the DevTools protocol: one Chromium page target,
// attached as a flat session of a CdpClient. Commands are sent without
// waiting; a protocol error of one is logged. Events of the page's session
// become the host's events.
#pragma once

#include <cstdint>

struct BrowserHost;
struct CdpClient;

// Opens a page at url in the browser behind client, attaches to it and
// enables what the events need (Page, Runtime, Inspector), all within
// timeout_ms. NULL when any step fails; the host keeps a reference to the
// client.
BrowserHost *BrowserHostCdp_Create(CdpClient *client, const char *url, int32_t timeout_ms);
// A host over a page target already attached as the flat session
// session_id (an auto-attached popup, paused before its first request). Sends
// what the events need without waiting; NULL when the client is closed.
BrowserHost *BrowserHostCdp_Adopt(CdpClient *client, const char *target_id,
                                  const char *session_id);
// After the page's renderer crashed (OnGone CRASHED) the target and its
// session stay: the host takes commands again (a navigation starts a new
// renderer). False for a closed or foreign host.
bool BrowserHostCdp_Revive(BrowserHost *host);
// The page's session and target ids ("" for a host of another kind).
const char *BrowserHostCdp_GetSessionId(BrowserHost *host);
const char *BrowserHostCdp_GetTargetId(BrowserHost *host);
