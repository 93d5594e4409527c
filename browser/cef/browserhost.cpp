/*
 * Passes four of a host's operations on through its ops table and looks up header lines by name.
 * The forwarders test for a NULL host first, so owners may call them with a host that was never
 * made.
 */
#include "browser/cef/browserhost.h"

#include "core/str.h"

bool BrowserHost_Load(BrowserHost *host, const char *url) {
  return host != nullptr && url != nullptr && host->ops->Load(host, url);
}

bool BrowserHost_Evaluate(BrowserHost *host, const char *expression, BrowserHostEvaluateDone done,
                          void *context) {
  return host != nullptr && expression != nullptr &&
         host->ops->Evaluate(host, expression, done, context);
}

void BrowserHost_SetEvents(BrowserHost *host, const BrowserHostEvents *events, void *context) {
  if (host != nullptr) host->ops->SetEvents(host, events, context);
}

void BrowserHost_Release(BrowserHost **host) {
  if (host == nullptr || *host == nullptr) return;
  // The caller's pointer is cleared before the host goes, so code running during Release finds
  // NULL there.
  BrowserHost *h = *host;
  *host = nullptr;
  h->ops->Release(h);
}

const char *BrowserHost_FindHeader(const BrowserHostHeader *headers, int32_t count,
                                   const char *name) {
  if (headers == nullptr || name == nullptr) return nullptr;
  for (int32_t i = 0; i < count; i++) {
    // The first match wins; one without a value gives "", keeping NULL for absent.
    if (headers[i].name != nullptr && String_EqualsIgnoreCase(headers[i].name, name))
      return headers[i].value != nullptr ? headers[i].value : "";
  }
  return nullptr;
}
