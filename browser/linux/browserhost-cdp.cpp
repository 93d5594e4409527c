/*
 * Drives one page over the Chrome DevTools Protocol and presents it as a BrowserHost whose
 * operations are the kOps table. An operation finds its CdpHost through Self, builds its
 * parameters as JSON text and sends them in the page's session; a failure is either logged or
 * handed to the caller's callback through a Waiting record. Events arrive through one listener on
 * the client, OnClientEvent, and leave as calls to the owner's BrowserHostEvents. Once the page is
 * gone, commands are refused and events dropped until BrowserHostCdp_Revive. OpRelease ends the
 * waiting calls and frees the host.
 */
#include "browser/linux/browserhost-cdp.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "browser/cef/browserhost.h"
#include "browser/linux/cdp.h"
#include "core/base64.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"

static const char kModule[] = "browser/linux/browserhost-cdp";

namespace {

struct CdpHost;

// One Evaluate or Call waiting for its reply. It lives until the client
// answers (always exactly once); a released host detaches it first.
struct Waiting {
  // NULL once EndWaiting has detached the record; the late reply then only frees it.
  CdpHost *host;
  // One of evaluate and call is set, never both; StartWaiting picks the reply function by testing
  // this one.
  BrowserHostEvaluateDone evaluate;
  BrowserHostCallDone call;
  void *context;
};

struct CdpHost {
  // What callers hold. Its self pointer leads back to this object and its ops pointer proves the
  // kind, see Self.
  BrowserHost handle;
  // A counted reference, taken when the host is made and dropped in OpRelease.
  CdpClient *client = nullptr;
  std::string target_id;
  std::string session_id;
  int32_t listener = 0;
  BrowserHostEvents events{};
  void *context = nullptr;
  // Set by Gone and cleared only by Revive. While it is set, Open fails and OnClientEvent drops
  // everything.
  bool gone = false;
  // Set by OpClose so that the detach that follows is not reported as the page closing itself, and
  // so that a second close is refused.
  bool closing = false;
  // The host's own sends on the stack. A send on a connection that just
  // broke ends the page before it returns; the owner hears of that from
  // the main loop (gone_idle), not from inside the call it is making, after
  // which it may still use what the end lets go.
  int32_t sending = 0;
  // The pending DeliverGone source, or 0. OpRelease has to remove it, or it would run with a freed
  // host.
  guint gone_idle = 0;
  int32_t gone_reason = 0;
  // Filled by BrowserHostCdp_Create only; an adopted host leaves it empty.
  std::string user_agent;
  // Calls still owed an answer. The set is there to detach them on release; the reply functions
  // delete the records.
  std::set<Waiting *> waiting;
  // Response-stage pauses waiting for an answer: the protocol takes a new
  // status only with headers and headers only with a status, so each
  // answer that changes one fills in the other from here.
  struct Paused {
    // Stays 0 when the request paused because of a network error, which has no status.
    int32_t status;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Keyed by request id. The texts are copies, because the event they came from is gone by the
  // time the owner answers.
  std::map<std::string, Paused> paused;
};

CdpHost *Self(BrowserHost *host);

// Accepts NULL, so operations can pass the result of Self straight on without a check of their
// own.
bool Open(CdpHost *h) { return h != nullptr && !h->gone && Cdp_IsOpen(h->client); }

// The context is the method name itself, not a copy, so that text must stay valid until the reply
// arrives.
void LogFailure(void *context, Dictionary *, const char *error) {
  // "closed" is the page going away, which OnGone reports.
  if (error != nullptr && strcmp(error, "closed") != 0)
    KVT_LOG(LOG_ERROR, 0, "CDP %s failed: %s", static_cast<const char *>(context), error);
}

// Counts a send of the host on the stack (see CdpHost::sending).
struct Sending {
  explicit Sending(CdpHost *host) : h(host) { h->sending++; }
  ~Sending() { h->sending--; }
  // A copy would lower the count twice and let Gone report in the middle of a send.
  Sending(const Sending &) = delete;
  Sending &operator=(const Sending &) = delete;
  CdpHost *h;
};

// Sends a command of the page's session, answered by the log only.
bool Send(CdpHost *h, const char *method, const std::string &params) {
  // True from here on means only that the command went out; a refusal by the browser comes later
  // and reaches the log.
  if (!Open(h)) return false;
  Sending sending(h);
  return Cdp_Call(h->client, h->session_id.c_str(), method, params.c_str(), LogFailure,
                  const_cast<char *>(method), nullptr);
}

// Pass false for comma only for the first member of an object. A NULL value is written as an empty
// text, not left out.
void AddString(std::string *out, const char *name, const char *value, bool comma = true) {
  if (comma) out->push_back(',');
  Cdp_AppendString(out, name);
  out->push_back(':');
  Cdp_AppendString(out, value != nullptr ? value : "");
}

// Begins with a comma, so another member must already be there. Seventeen significant digits bring
// any double back unchanged; 0.5 is still written as 0.5.
void AddNumber(std::string *out, const char *name, double value) {
  char text[64];
  String_Format(text, sizeof text, "%.17g", value);
  out->push_back(',');
  Cdp_AppendString(out, name);
  out->push_back(':');
  *out += text;
}

// Needs a member before it too, because the comma is unconditional.
void AddInt(std::string *out, const char *name, int64_t value) {
  out->push_back(',');
  Cdp_AppendString(out, name);
  out->push_back(':');
  *out += std::to_string(value);
}

// Writes a list of {name, value} objects. With a count of 0 the pointer is not read and the list
// is empty.
void AddHeaders(std::string *out, const char *name, const BrowserHostHeader *headers,
                int32_t count) {
  out->push_back(',');
  Cdp_AppendString(out, name);
  *out += ":[";
  for (int32_t i = 0; i < count; i++) {
    if (i > 0) out->push_back(',');
    out->push_back('{');
    AddString(out, "name", headers[i].name, false);
    AddString(out, "value", headers[i].value);
    out->push_back('}');
  }
  out->push_back(']');
}

// An answer to a paused request that the protocol refuses (a header value
// it will not take, say) would leave the page waiting for ever: the request
// is failed instead.
struct AnswerSent {
  // The record holds its own reference and its own copies of the ids, because the reply can come
  // after the host was released.
  CdpClient *client;
  std::string session;
  std::string request_id;
  // Not copied: callers pass string literals.
  const char *method;
};

// Runs once per accepted answer and frees the record. After "closed" there is no page left to
// unblock, so nothing more is sent. The replacement failRequest reports to LogFailure, so a second
// refusal is logged and not tried again.
void OnAnswered(void *context, Dictionary *, const char *error) {
  AnswerSent *sent = static_cast<AnswerSent *>(context);
  if (error != nullptr && strcmp(error, "closed") != 0) {
    KVT_LOG(LOG_ERROR, 0, "CDP %s failed: %s; the request fails", sent->method, error);
    std::string params = "{";
    AddString(&params, "requestId", sent->request_id.c_str(), false);
    AddString(&params, "errorReason", "Failed");
    Cdp_Call(sent->client, sent->session.c_str(), "Fetch.failRequest", (params + "}").c_str(),
             LogFailure, const_cast<char *>("Fetch.failRequest"), nullptr);
  }
  Cdp_Release(&sent->client);
  delete sent;
}

bool SendAnswer(CdpHost *h, const char *method, const char *request_id,
                const std::string &params) {
  if (!Open(h)) return false;
  // From here the record belongs to OnAnswered, provided the call is accepted.
  AnswerSent *sent = new AnswerSent{Cdp_AddRef(h->client), h->session_id, request_id, method};
  Sending sending(h);
  if (Cdp_Call(h->client, h->session_id.c_str(), method, params.c_str(), OnAnswered, sent,
               nullptr))
    return true;
  // A refused call runs no callback, so the record and its client reference are let go here.
  Cdp_Release(&sent->client);
  delete sent;
  return false;
}

// ---- Events --------------------------------------------------------------------------

const char *Text(Dictionary *level, const char *key) {
  const char *text = nullptr;
  return level != nullptr && Dictionary_GetString(level, key, &text) ? text : "";
}

// Headers of an object (name: value) or of a list of {name, value}.
void ReadHeaders(Dictionary *level, const char *key, std::vector<BrowserHostHeader> *out) {
  Dictionary *headers = nullptr;
  if (level == nullptr) return;
  // The protocol sends request headers as an object and response headers as a list. The entries
  // point into the dictionary, so the output must not outlive the event.
  if (Dictionary_GetList(level, key, &headers)) {
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(headers, &item); more;
         more = Dictionary_ItemGetNext(headers, item, &item)) {
      Dictionary *entry = nullptr;
      if (Dictionary_ItemGetChild(headers, item, &entry) && entry != nullptr)
        out->push_back({Text(entry, "name"), Text(entry, "value")});
    }
    return;
  }
  if (!Dictionary_GetDictionary(level, key, &headers)) return;
  DictionaryItem *item = nullptr;
  for (bool more = Dictionary_GetFirstItem(headers, &item); more;
       more = Dictionary_ItemGetNext(headers, item, &item)) {
    const char *name = nullptr;
    const char *value = nullptr;
    // An entry whose value is not text is skipped.
    if (Dictionary_ItemGetKey(headers, item, &name) &&
        Dictionary_ItemGetString(headers, item, &value))
      out->push_back({name, value});
  }
}

// The request body: the base64 entries decoded, else the text form.
std::string ReadBody(Dictionary *request) {
  std::string body;
  Dictionary *entries = nullptr;
  // The entries are preferred because base64 carries binary bodies that the text form cannot.
  // Several entries are joined in order into one body.
  if (Dictionary_GetList(request, "postDataEntries", &entries)) {
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(entries, &item); more;
         more = Dictionary_ItemGetNext(entries, item, &item)) {
      Dictionary *entry = nullptr;
      const char *bytes = nullptr;
      int32_t length = 0;
      // An entry without bytes adds nothing, and the remaining ones are still read.
      if (!Dictionary_ItemGetChild(entries, item, &entry) || entry == nullptr ||
          !Dictionary_GetText(entry, "bytes", &bytes, &length))
        continue;
      size_t at = body.size();
      // Four characters decode to at most three bytes, and the extra 3 cover an unfinished last
      // group: a length of 10 reserves 2 * 3 + 3 = 9 bytes for at most 7.
      body.resize(at + static_cast<size_t>(length) / 4 * 3 + 3);
      int32_t got = 0;
      if (!Base64_Decode(bytes, length, &body[at], static_cast<int32_t>(body.size() - at), &got))
        KVT_LOG(LOG_ERROR, 0, "CDP request body entry is not base64");
      // Cuts the spare room off again, so that the next entry follows directly.
      body.resize(at + static_cast<size_t>(got));
    }
    return body;
  }
  const char *text = nullptr;
  int32_t length = 0;
  if (Dictionary_GetText(request, "postData", &text, &length)) body.assign(text, length);
  return body;
}

// The request handed to the owner points into params and into locals of this function. An owner
// that answers later must copy what it needs, the request id above all.
void OnRequestPaused(CdpHost *h, Dictionary *params) {
  if (h->events.OnRequestPaused == nullptr) return;
  Dictionary *request = nullptr;
  Dictionary_GetDictionary(params, "request", &request);
  // The protocol delivers the fragment apart from the address: "/a" and "#top" become "/a#top".
  std::string url = std::string(Text(request, "url")) + Text(request, "urlFragment");
  std::vector<BrowserHostHeader> headers, response_headers;
  ReadHeaders(request, "headers", &headers);
  std::string body = request != nullptr ? ReadBody(request) : std::string();
  BrowserHostRequest r{};
  r.request_id = Text(params, "requestId");
  r.frame_id = Text(params, "frameId");
  r.resource_type = Text(params, "resourceType");
  r.url = url.c_str();
  r.method = Text(request, "method");
  r.headers = headers.data();
  r.header_count = static_cast<int32_t>(headers.size());
  // An empty body is passed as NULL with length 0, so both fields agree.
  r.body = body.empty() ? nullptr : reinterpret_cast<const uint8_t *>(body.data());
  r.body_length = static_cast<int64_t>(body.size());
  int32_t status = 0;
  // The protocol sets one of these two members only when the request is paused at the response
  // stage. After a network error only the reason is there and status stays 0.
  r.response_stage = Dictionary_GetInt32(params, "responseStatusCode", &status) ||
                     Dictionary_HasKey(params, "responseErrorReason");
  if (r.response_stage) {
    ReadHeaders(params, "responseHeaders", &response_headers);
    r.status_code = status;
    r.status_text = Text(params, "responseStatusText");
    r.response_headers = response_headers.data();
    r.response_header_count = static_cast<int32_t>(response_headers.size());
    // Stored before the callback runs, because the owner may answer from inside it and
    // OpContinueResponse then looks the entry up.
    CdpHost::Paused &kept = h->paused[r.request_id];
    kept.status = status;
    // The same id may already have an entry, whose headers must not mix with the new ones.
    kept.headers.clear();
    for (const BrowserHostHeader &header : response_headers)
      kept.headers.emplace_back(header.name, header.value);
  } else {
    // The request was zeroed above, so without this the text would be NULL at the request stage.
    r.status_text = "";
  }
  r.network_id = Text(params, "networkId");
  // Must stay the last use of the host here, since the owner may act on it from inside the call.
  h->events.OnRequestPaused(h->context, &h->handle, &r);
}

void OnAuthRequired(CdpHost *h, Dictionary *params) {
  if (h->events.OnAuthRequired == nullptr) return;
  Dictionary *request = nullptr;
  Dictionary *challenge = nullptr;
  Dictionary_GetDictionary(params, "request", &request);
  Dictionary_GetDictionary(params, "authChallenge", &challenge);
  BrowserHostAuth auth{};
  auth.request_id = Text(params, "requestId");
  auth.url = Text(request, "url");
  auth.frame_id = Text(params, "frameId");
  // Any source other than "Proxy", also a missing one, counts as a challenge from the server.
  auth.proxy = strcmp(Text(challenge, "source"), "Proxy") == 0;
  auth.origin = Text(challenge, "origin");
  auth.scheme = Text(challenge, "scheme");
  auth.realm = Text(challenge, "realm");
  h->events.OnAuthRequired(h->context, &h->handle, &auth);
}

void OnFrameNavigated(CdpHost *h, Dictionary *params) {
  Dictionary *frame = nullptr;
  if (h->events.OnFrameNavigated == nullptr || !Dictionary_GetDictionary(params, "frame", &frame))
    return;
  std::string url = std::string(Text(frame, "url")) + Text(frame, "urlFragment");
  // The top frame has no parentId in the event, so its parent is passed as an empty text.
  BrowserHostFrame f{Text(frame, "id"), Text(frame, "parentId"), url.c_str(),
                     Text(frame, "securityOrigin"), Text(frame, "mimeType")};
  h->events.OnFrameNavigated(h->context, &h->handle, &f);
}

gboolean DeliverGone(gpointer data) {
  CdpHost *h = static_cast<CdpHost *>(data);
  // Cleared before the callback: the owner may release the host there, and OpRelease would
  // otherwise remove the source that is just running.
  h->gone_idle = 0;
  if (h->events.OnGone != nullptr) h->events.OnGone(h->context, &h->handle, h->gone_reason);
  return G_SOURCE_REMOVE;
}

// Only the first reason is reported; later calls return at once. The flag is set before the owner
// is told, so commands sent from its handler are refused.
void Gone(CdpHost *h, int32_t reason) {
  if (h->gone) return;
  h->gone = true;
  // Example: OpLoad is sending, the connection breaks and the closed event arrives before Cdp_Call
  // returns. The reason is stored, OpLoad returns normally and the owner hears of the end from the
  // main loop.
  if (h->sending > 0) {
    h->gone_reason = reason;
    h->gone_idle = g_idle_add(DeliverGone, h);
    return;
  }
  if (h->events.OnGone != nullptr) h->events.OnGone(h->context, &h->handle, reason);
}

// Translates the events the table has a member for and passes the others on raw through OnEvent.
// An event matched by name whose own member is NULL is dropped; it does not fall through to
// OnEvent.
void OnSessionEvent(CdpHost *h, const char *method, Dictionary *params) {
  if (strcmp(method, "Fetch.requestPaused") == 0) {
    OnRequestPaused(h, params);
  } else if (strcmp(method, "Fetch.authRequired") == 0) {
    OnAuthRequired(h, params);
  } else if (strcmp(method, "Page.frameNavigated") == 0) {
    OnFrameNavigated(h, params);
  } else if (strcmp(method, "Page.frameDetached") == 0) {
    if (h->events.OnFrameDetached != nullptr)
      h->events.OnFrameDetached(h->context, &h->handle, Text(params, "frameId"));
  } else if (strcmp(method, "Page.frameStartedNavigating") == 0) {
    // The top frame's id is the target's id.
    if (h->events.OnLoadStarted != nullptr && h->target_id == Text(params, "frameId"))
      h->events.OnLoadStarted(h->context, &h->handle, Text(params, "url"));
  } else if (strcmp(method, "Page.loadEventFired") == 0) {
    if (h->events.OnLoadFinished != nullptr) h->events.OnLoadFinished(h->context, &h->handle);
  } else if (strcmp(method, "Runtime.bindingCalled") == 0) {
    if (h->events.OnBindingCalled != nullptr)
      h->events.OnBindingCalled(h->context, &h->handle, Text(params, "name"),
                                Text(params, "payload"));
  } else if (strcmp(method, "Inspector.targetCrashed") == 0) {
    // A crash leaves the connection open, which is the condition for Revive to take the host back
    // into use.
    Gone(h, BROWSERHOST_GONE_CRASHED);
  } else if (h->events.OnEvent != nullptr) {
    h->events.OnEvent(h->context, &h->handle, method, params);
  }
}

// The client may carry several sessions, so events are matched by session id first. The two
// handled below are not events of the page's own session: the end of the connection, and a detach
// that names the session in its parameters.
void OnClientEvent(void *context, const char *session, const char *method, Dictionary *params) {
  CdpHost *h = static_cast<CdpHost *>(context);
  // What still arrives after the end is dropped, so the owner sees no page events after OnGone.
  if (h->gone) return;
  if (h->session_id == session) {
    OnSessionEvent(h, method, params);
    return;
  }
  if (strcmp(method, CDP_CLOSED_EVENT) == 0) {
    Gone(h, BROWSERHOST_GONE_EXITED);
  } else if (strcmp(method, "Target.detachedFromTarget") == 0 &&
             h->session_id == Text(params, "sessionId")) {
    // Not asked for: the page closed itself (window.close()).
    if (!h->closing && h->events.OnCloseRequested != nullptr)
      h->events.OnCloseRequested(h->context, &h->handle);
    Gone(h, BROWSERHOST_GONE_CLOSED);
  }
}

// ---- Replies -------------------------------------------------------------------------

void OnEvaluated(void *context, Dictionary *result, const char *error) {
  // The record leaves the waiting set before the callback runs. If the callback releases the host,
  // EndWaiting no longer finds it and cannot answer it a second time.
  Waiting *w = static_cast<Waiting *>(context);
  if (w->host != nullptr) w->host->waiting.erase(w);
  // Without a host the caller has already been told "closed", and only the record is left to free.
  if (w->host != nullptr && w->evaluate != nullptr) {
    Dictionary *value = nullptr;
    Dictionary *details = nullptr;
    if (result != nullptr) Dictionary_GetDictionary(result, "result", &value);
    // Checked before the value, because a reply with an exception carries a result object as well.
    // The description, which has the message and the stack, replaces the short text when there is
    // one.
    if (result != nullptr && Dictionary_GetDictionary(result, "exceptionDetails", &details)) {
      std::string text = Text(details, "text");
      const char *description = nullptr;
      if (Dictionary_GetStringPath(details, "exception.description", &description))
        text = description;
      w->evaluate(w->context, false, "undefined", "undefined", text.c_str());
    } else if (value == nullptr) {
      // No result object means that the command itself failed, so the protocol's error is passed
      // on.
      w->evaluate(w->context, false, "undefined", "undefined", error != nullptr ? error : "");
    } else {
      // JSON cannot express some numbers, so the protocol sends them as unserializableValue: 1/0
      // arrives as "Infinity". An undefined result has neither member and becomes "undefined".
      std::string json = Cdp_ItemToJson(value, "value");
      const char *special = Text(value, "unserializableValue");
      if (*special != '\0') json = special;
      if (json.empty()) json = "undefined";
      w->evaluate(w->context, true, Text(value, "type"), json.c_str(), "");
    }
  }
  delete w;
}

// Hands over the reply unread, unlike OnEvaluated. The order is the same: out of the set first,
// then the callback, then the delete.
void OnCalled(void *context, Dictionary *result, const char *error) {
  Waiting *w = static_cast<Waiting *>(context);
  if (w->host != nullptr) {
    w->host->waiting.erase(w);
    if (w->call != nullptr) w->call(w->context, result, error);
  }
  delete w;
}

// Ends every waiting answer with "closed" and detaches it from the host.
void EndWaiting(CdpHost *h) {
  std::set<Waiting *> all;
  // Emptying the set first keeps the loop valid even if a callback changes h->waiting.
  all.swap(h->waiting);
  for (Waiting *w : all) {
    // The record is not deleted here: the client still owes its reply, and OnEvaluated or OnCalled
    // frees it then.
    w->host = nullptr;
    if (w->evaluate != nullptr) w->evaluate(w->context, false, "undefined", "undefined", "closed");
    if (w->call != nullptr) w->call(w->context, nullptr, "closed");
  }
}

// ---- The table -----------------------------------------------------------------------

void OpSetEvents(BrowserHost *host, const BrowserHostEvents *events, void *context) {
  // The table is copied, so the caller's struct may go afterwards. NULL clears the context with
  // it, and events are then dropped silently.
  CdpHost *h = Self(host);
  if (h == nullptr) return;
  h->events = events != nullptr ? *events : BrowserHostEvents{};
  h->context = events != nullptr ? context : nullptr;
}

// True says only that the command was sent; the progress comes as OnLoadStarted and
// OnLoadFinished.
bool OpLoad(BrowserHost *host, const char *url) {
  if (url == nullptr) return false;
  std::string params = "{";
  AddString(&params, "url", url, false);
  return Send(Self(host), "Page.navigate", params + "}");
}

bool OpSetSize(BrowserHost *host, int32_t width, int32_t height, double scale) {
  // Written as !(scale > 0) so that NaN is refused too. Zeros must not get through, because the
  // protocol takes them as "no override" and would bring back the real size.
  if (width <= 0 || height <= 0 || !(scale > 0)) return false;
  std::string params = "{\"mobile\":false";
  AddInt(&params, "width", width);
  AddInt(&params, "height", height);
  AddNumber(&params, "deviceScaleFactor", scale);
  return Send(Self(host), "Emulation.setDeviceMetricsOverride", params + "}");
}

bool OpSetVisible(BrowserHost *host, bool) {
  // A headless page has nothing to show or hide; painting follows the
  // screencast, which its owner starts and stops.
  return Open(Self(host));
}

bool OpSetFocus(BrowserHost *host, bool focus) {
  return Send(Self(host), "Emulation.setFocusEmulationEnabled",
              focus ? "{\"enabled\":true}" : "{\"enabled\":false}");
}

// The type is passed on in the protocol's own spelling. A missing button is sent as "none", which
// is what a plain move needs.
bool OpSendMouse(BrowserHost *host, const BrowserHostMouse *m) {
  if (m == nullptr || m->type == nullptr) return false;
  std::string params = "{";
  AddString(&params, "type", m->type, false);
  AddNumber(&params, "x", m->x);
  AddNumber(&params, "y", m->y);
  AddInt(&params, "modifiers", m->modifiers);
  AddString(&params, "button", m->button != nullptr ? m->button : "none");
  AddInt(&params, "buttons", m->buttons);
  AddInt(&params, "clickCount", m->click_count);
  // The deltas belong to wheel events only and are left out for the others.
  if (strcmp(m->type, "mouseWheel") == 0) {
    AddNumber(&params, "deltaX", m->delta_x);
    AddNumber(&params, "deltaY", m->delta_y);
  }
  return Send(Self(host), "Input.dispatchMouseEvent", params + "}");
}

bool OpSendKey(BrowserHost *host, const BrowserHostKey *k) {
  if (k == nullptr || k->type == nullptr) return false;
  std::string params = "{";
  AddString(&params, "type", k->type, false);
  AddInt(&params, "modifiers", k->modifiers);
  AddInt(&params, "windowsVirtualKeyCode", k->windows_virtual_key_code);
  AddInt(&params, "nativeVirtualKeyCode", k->native_virtual_key_code);
  // Without text the press produces no character, as for an arrow key, so an empty text is left
  // out rather than sent.
  if (k->text != nullptr && *k->text != '\0') {
    AddString(&params, "text", k->text);
    AddString(&params, "unmodifiedText", k->text);
  }
  if (k->key != nullptr && *k->key != '\0') AddString(&params, "key", k->key);
  if (k->code != nullptr && *k->code != '\0') AddString(&params, "code", k->code);
  AddInt(&params, "location", k->location);
  // Location 3 is the numeric keypad in the DOM's numbering.
  if (k->location == 3) params += ",\"isKeypad\":true";
  if (k->auto_repeat) params += ",\"autoRepeat\":true";
  return Send(Self(host), "Input.dispatchKeyEvent", params + "}");
}

// Only these six names, in this exact spelling, are accepted; NULL matches none of them. "copy"
// sends a rawKeyDown that carries the command and then a keyUp, and the keyUp is skipped when the
// first send fails.
bool OpEditCommand(BrowserHost *host, const char *command) {
  static const char *const kCommands[] = {"undo", "redo", "cut", "copy", "paste", "selectAll"};
  bool known = false;
  for (const char *c : kCommands) known = known || (command != nullptr && strcmp(c, command) == 0);
  if (!known) return false;
  // The editing command rides on a key press without a key, as the
  // keyboard shortcuts deliver it.
  std::string params = "{\"type\":\"rawKeyDown\",\"commands\":[";
  Cdp_AppendString(&params, command);
  return Send(Self(host), "Input.dispatchKeyEvent", params + "]}") &&
         Send(Self(host), "Input.dispatchKeyEvent", "{\"type\":\"keyUp\"}");
}

bool StartWaiting(CdpHost *h, const char *method, const std::string &params,
                  BrowserHostEvaluateDone evaluate, BrowserHostCallDone call, void *context) {
  if (!Open(h)) return false;
  Waiting *w = new Waiting{h, evaluate, call, context};
  // Inserted before the call, because the reply function expects to find the record in the set and
  // may run before Cdp_Call returns.
  h->waiting.insert(w);
  Sending sending(h);
  if (Cdp_Call(h->client, h->session_id.c_str(), method,
               params.empty() ? nullptr : params.c_str(),
               evaluate != nullptr ? OnEvaluated : OnCalled, w, nullptr))
    return true;
  // A refused call never answers: undo it without running done.
  if (h->waiting.erase(w) > 0) delete w;
  return false;
}

bool OpEvaluate(BrowserHost *host, const char *expression, BrowserHostEvaluateDone done,
                void *context) {
  if (expression == nullptr) return false;
  std::string params = "{";
  AddString(&params, "expression", expression, false);
  // returnByValue brings the result back as JSON instead of a handle to an object in the page.
  // awaitPromise delays the answer until a returned promise has settled.
  params += ",\"returnByValue\":true,\"awaitPromise\":true}";
  CdpHost *h = Self(host);
  // A script that throws is still a successful command to the protocol, so without a callback its
  // exception is not even logged.
  if (done == nullptr) return Send(h, "Runtime.evaluate", params);
  return StartWaiting(h, "Runtime.evaluate", params, done, nullptr, context);
}

// The script runs in documents created from now on, not in the current one. The identifier in the
// reply is not kept, so this table offers no way to take the script back.
bool OpAddDocumentScript(BrowserHost *host, const char *source) {
  if (source == nullptr) return false;
  std::string params = "{";
  AddString(&params, "source", source, false);
  return Send(Self(host), "Page.addScriptToEvaluateOnNewDocument", params + "}");
}

// Makes a function of this name in the page; its calls come back through OnBindingCalled with the
// name and the text passed.
bool OpAddBinding(BrowserHost *host, const char *name) {
  if (name == nullptr || *name == '\0') return false;
  std::string params = "{";
  AddString(&params, "name", name, false);
  return Send(Self(host), "Runtime.addBinding", params + "}");
}

bool OpSetInterception(BrowserHost *host, const BrowserHostPattern *patterns, int32_t count,
                       bool handle_auth) {
  if (count < 0 || (count > 0 && patterns == nullptr)) return false;
  // With neither patterns nor challenges to handle, interception is switched off altogether.
  if (count == 0 && !handle_auth) return Send(Self(host), "Fetch.disable", "");
  std::string params = "{\"patterns\":[";
  for (int32_t i = 0; i < count; i++) {
    if (i > 0) params.push_back(',');
    params.push_back('{');
    AddString(&params, "urlPattern", patterns[i].url_pattern, false);
    if (patterns[i].resource_type != nullptr && *patterns[i].resource_type != '\0')
      AddString(&params, "resourceType", patterns[i].resource_type);
    // A pattern without a stage pauses before the request is sent.
    AddString(&params, "requestStage",
              patterns[i].stage != nullptr && *patterns[i].stage != '\0' ? patterns[i].stage
                                                                         : "Request");
    params.push_back('}');
  }
  params += handle_auth ? "],\"handleAuthRequests\":true}" : "]}";
  return Send(Self(host), "Fetch.enable", params);
}

bool OpFulfill(BrowserHost *host, const char *request_id, int32_t status, const char *reason,
               const BrowserHostHeader *headers, int32_t header_count, const void *body,
               int64_t length) {
  // The kept response is forgotten before the arguments are checked, so a call that is refused
  // below drops it too.
  if (Self(host) != nullptr && request_id != nullptr) Self(host)->paused.erase(request_id);
  // Base64 turns three bytes into four characters, so a body of half the message limit takes two
  // thirds of it and leaves the rest for headers and framing.
  if (request_id == nullptr || status < 100 || status > 999 || length < 0 ||
      (length > 0 && body == nullptr) || length > CDP_MAX_MESSAGE / 2)
    return false;
  std::string params = "{";
  AddString(&params, "requestId", request_id, false);
  AddInt(&params, "responseCode", status);
  if (reason != nullptr && *reason != '\0') AddString(&params, "responsePhrase", reason);
  AddHeaders(&params, "responseHeaders", headers, headers != nullptr ? header_count : 0);
  if (length > 0) {
    params += ",\"body\":\"";
    // Encoded in pieces into reserved room: zero-filling a large body's
    // room first would touch every fresh page twice.
    int32_t size = Base64_GetEncodedSize(static_cast<int32_t>(length));
    // The 2 is for the closing quote and brace.
    params.reserve(params.size() + static_cast<size_t>(size) + 2);
    // A piece of 49152 bytes gives 65536 characters without padding. Only the last piece may be
    // padded, so the pieces join into one valid text.
    constexpr int64_t kPiece = 3 * 16384; // whole groups of three bytes
    std::vector<char> encoded(static_cast<size_t>(Base64_GetEncodedSize(kPiece)) + 1);
    const char *bytes = static_cast<const char *>(body);
    // A body of 100000 bytes goes in pieces of 49152, 49152 and 1696.
    for (int64_t done = 0; done < length;) {
      int32_t piece = static_cast<int32_t>(std::min(kPiece, length - done));
      int32_t written = 0;
      if (!Base64_Encode(bytes + done, piece, encoded.data(), static_cast<int32_t>(encoded.size()),
                         &written))
        return false;
      params.append(encoded.data(), static_cast<size_t>(written));
      done += piece;
    }
    params += "\"";
  }
  params += "}";
  return SendAnswer(Self(host), "Fetch.fulfillRequest", request_id, params);
}

// Lets the request go on unchanged; a response kept for this id is no longer needed.
bool OpContinue(BrowserHost *host, const char *request_id) {
  if (Self(host) != nullptr && request_id != nullptr) Self(host)->paused.erase(request_id);
  if (request_id == nullptr) return false;
  std::string params = "{";
  AddString(&params, "requestId", request_id, false);
  return SendAnswer(Self(host), "Fetch.continueRequest", request_id, params + "}");
}

// The error must be one of the protocol's reasons, such as "Failed" or "Aborted". This uses Send
// and not SendAnswer, whose remedy for a refusal is this same command.
bool OpFail(BrowserHost *host, const char *request_id, const char *error) {
  if (Self(host) != nullptr && request_id != nullptr) Self(host)->paused.erase(request_id);
  if (request_id == nullptr || error == nullptr || *error == '\0') return false;
  std::string params = "{";
  AddString(&params, "requestId", request_id, false);
  AddString(&params, "errorReason", error);
  return Send(Self(host), "Fetch.failRequest", params + "}");
}

// A status of 0 and NULL headers each mean "leave as it is". For a kept response of 200, new
// headers alone are sent with 200, and a status of 404 alone is sent with the kept headers. With
// neither given, only the request id goes out.
bool OpContinueResponse(BrowserHost *host, const char *request_id, int32_t status,
                        const BrowserHostHeader *headers, int32_t header_count) {
  CdpHost *h = Self(host);
  if (h == nullptr || request_id == nullptr || status < 0 || status > 999) return false;
  CdpHost::Paused kept{0, {}};
  auto it = h->paused.find(request_id);
  if (it != h->paused.end()) {
    // Moved out of the map before the entry is erased, because the header list built below points
    // into these texts.
    kept = std::move(it->second);
    h->paused.erase(it);
  }
  std::string params = "{";
  AddString(&params, "requestId", request_id, false);
  bool change = status > 0 || headers != nullptr;
  if (change && kept.status > 0) {
    AddInt(&params, "responseCode", status > 0 ? status : kept.status);
    if (headers != nullptr) {
      AddHeaders(&params, "responseHeaders", headers, header_count);
    } else {
      std::vector<BrowserHostHeader> original;
      for (const auto &header : kept.headers)
        original.push_back({header.first.c_str(), header.second.c_str()});
      AddHeaders(&params, "responseHeaders", original.data(),
                 static_cast<int32_t>(original.size()));
    }
  } else if (change) {
    // Not paused at the response stage as far as we know: say what was
    // given and let the protocol judge.
    if (status > 0) AddInt(&params, "responseCode", status);
    if (headers != nullptr) AddHeaders(&params, "responseHeaders", headers, header_count);
  }
  return SendAnswer(h, "Fetch.continueResponse", request_id, params + "}");
}

bool OpAnswerAuth(BrowserHost *host, const char *request_id, int32_t answer, const char *user,
                  const char *password) {
  // Indexed by the BROWSERHOST_AUTH_ value, so the order must follow those constants; the range
  // check keeps the index inside the table.
  static const char *const kAnswers[] = {"Default", "ProvideCredentials", "CancelAuth"};
  if (request_id == nullptr || answer < BROWSERHOST_AUTH_DEFAULT || answer > BROWSERHOST_AUTH_CANCEL)
    return false;
  std::string params = "{";
  AddString(&params, "requestId", request_id, false);
  params += ",\"authChallengeResponse\":{";
  AddString(&params, "response", kAnswers[answer], false);
  // Credentials go out only with this answer; a NULL user or password is sent as an empty text.
  if (answer == BROWSERHOST_AUTH_PROVIDE) {
    AddString(&params, "username", user);
    AddString(&params, "password", password);
  }
  return Send(Self(host), "Fetch.continueWithAuth", params + "}}");
}

// Reads the stored copy and sends nothing, so it also works after the page is gone. An adopted
// host has an empty text here.
bool OpGetUserAgent(BrowserHost *host, char *out, int32_t size) {
  CdpHost *h = Self(host);
  if (h == nullptr || out == nullptr || size <= 0) return false;
  return String_Copy(out, h->user_agent.c_str(), size) ==
         static_cast<int32_t>(h->user_agent.size());
}

// The way to commands the table has no operation for. The parameters are sent as they come and
// must already be a JSON object. Without done, a failure is only logged.
bool OpCall(BrowserHost *host, const char *method, const char *params_json,
            BrowserHostCallDone done, void *context) {
  if (method == nullptr || *method == '\0') return false;
  CdpHost *h = Self(host);
  if (done == nullptr) return Send(h, method, params_json != nullptr ? params_json : "");
  return StartWaiting(h, method, params_json != nullptr ? params_json : "", nullptr, done,
                      context);
}

bool OpClose(BrowserHost *host) {
  CdpHost *h = Self(host);
  if (!Open(h) || h->closing) return false;
  // Set before sending, because the detach event can arrive while the call is still running.
  h->closing = true;
  std::string params = "{";
  AddString(&params, "targetId", h->target_id.c_str(), false);
  Sending sending(h);
  // Sent without a session, since closing a target is a command to the browser and not to the
  // page. The host itself stays until OpRelease.
  return Cdp_Call(h->client, nullptr, "Target.closeTarget", (params + "}").c_str(), LogFailure,
                  const_cast<char *>("Target.closeTarget"), nullptr);
}

void OpRelease(BrowserHost *host) {
  CdpHost *h = Self(host);
  if (h == nullptr) return;
  // The events go first, so nothing that happens during the release reaches the owner through
  // them.
  h->events = BrowserHostEvents{};
  if (Open(h) && !h->closing) OpClose(host);
  // Has to follow OpClose: its send can break the connection and make Gone add this source.
  if (h->gone_idle != 0) g_source_remove(h->gone_idle);
  Cdp_RemoveListener(h->client, h->listener);
  // The callbacks still waiting run now with "closed", while the host and its client are still
  // valid.
  EndWaiting(h);
  Cdp_Release(&h->client);
  delete h;
}

// Filled by position, so the order must match the members of BrowserHostInterface. The table's
// address also serves as the mark that Self checks.
const BrowserHostInterface kOps = {
    OpSetEvents,  OpLoad,           OpSetSize,          OpSetVisible, OpSetFocus,
    OpSendMouse,  OpSendKey,        OpEditCommand,      OpEvaluate,   OpAddDocumentScript,
    OpAddBinding, OpSetInterception, OpFulfill,         OpContinue,   OpFail,
    OpContinueResponse, OpAnswerAuth, OpGetUserAgent,   OpCall,       OpClose,
    OpRelease,
};

// Gives NULL for a NULL handle and for one whose table is another, so a foreign handle's self
// pointer is not misread as a CdpHost.
CdpHost *Self(BrowserHost *host) {
  return host != nullptr && host->ops == &kOps ? static_cast<CdpHost *>(host->self) : nullptr;
}

// A waiting call of the set-up; the member's text, "" on failure.
std::string Step(CdpClient *client, const char *session, const char *method,
                 const std::string &params, const char *member, int32_t timeout_ms) {
  Dictionary *root = nullptr;
  Dictionary *result = nullptr;
  std::string error;
  if (!Cdp_CallSync(client, session, method, params.empty() ? nullptr : params.c_str(),
                    timeout_ms, &root, &result, &error)) {
    KVT_LOG(LOG_ERROR, 0, "CDP %s failed: %s", method, error.c_str());
    return "";
  }
  // Copied before root is released, because the text lies inside it. Without a member "ok" stands
  // for success, so callers need only test for an empty text; a member missing from the reply
  // counts as a failure too.
  std::string value = member != nullptr ? Text(result, member) : "ok";
  Dictionary_Release(&root);
  return value;
}

} // namespace

// Starts on a blank page and loads the address only after the listener and the domains are in
// place, so that no early event of the real page is missed. Each step blocks for up to timeout_ms,
// so the whole can take several times that.
BrowserHost *BrowserHostCdp_Create(CdpClient *client, const char *url, int32_t timeout_ms) {
  if (!Cdp_IsOpen(client)) return nullptr;
  std::string params = "{";
  AddString(&params, "url", "about:blank", false);
  std::string target = Step(client, nullptr, "Target.createTarget", params + "}", "targetId",
                            timeout_ms);
  if (target.empty()) return nullptr;
  // With flatten the session shares this connection and is told apart by its id, which the session
  // matching in OnClientEvent relies on.
  params = "{\"flatten\":true";
  AddString(&params, "targetId", target.c_str());
  std::string session =
      Step(client, nullptr, "Target.attachToTarget", params + "}", "sessionId", timeout_ms);
  // Made even when attaching failed, so that OpRelease below can close the page that already
  // exists.
  CdpHost *h = new CdpHost();
  h->handle.ops = &kOps;
  h->handle.self = h;
  h->client = Cdp_AddRef(client);
  h->target_id = target;
  h->session_id = session;
  // A failure here leaves the text empty and does not stop the creation.
  h->user_agent = Step(client, nullptr, "Browser.getVersion", "", "userAgent", timeout_ms);
  bool ok = !session.empty();
  // Added before the domains are enabled, since enabling them starts the events.
  h->listener = ok ? Cdp_AddListener(client, OnClientEvent, h) : 0;
  for (const char *domain : {"Page.enable", "Runtime.enable", "Inspector.enable"})
    ok = ok && !Step(client, session.c_str(), domain, "", nullptr, timeout_ms).empty();
  if (ok && url != nullptr && *url != '\0' && strcmp(url, "about:blank") != 0)
    ok = OpLoad(&h->handle, url);
  if (!ok) {
    OpRelease(&h->handle);
    return nullptr;
  }
  return &h->handle;
}

// Takes over a page that is already attached. Nothing waits for a reply here, so a refused enable
// command is logged later and does not make this fail. If a send fails at once, OpRelease also
// asks the browser to close the page.
BrowserHost *BrowserHostCdp_Adopt(CdpClient *client, const char *target_id,
                                  const char *session_id) {
  if (!Cdp_IsOpen(client) || target_id == nullptr || *target_id == '\0' || session_id == nullptr ||
      *session_id == '\0')
    return nullptr;
  CdpHost *h = new CdpHost();
  h->handle.ops = &kOps;
  h->handle.self = h;
  h->client = Cdp_AddRef(client);
  h->target_id = target_id;
  h->session_id = session_id;
  h->listener = Cdp_AddListener(client, OnClientEvent, h);
  // Commands of a session run in order: these are in force before any
  // command the owner sends next.
  bool ok = h->listener != 0;
  for (const char *domain : {"Page.enable", "Runtime.enable", "Inspector.enable"})
    ok = ok && Send(h, domain, "");
  if (!ok) {
    OpRelease(&h->handle);
    return nullptr;
  }
  return &h->handle;
}

// Only the flag changes: the session id, the listener and the owner's events stay as they were.
// Refused after OpClose and on a closed connection, where no command could be sent.
bool BrowserHostCdp_Revive(BrowserHost *host) {
  CdpHost *h = Self(host);
  if (h == nullptr || h->closing || !Cdp_IsOpen(h->client)) return false;
  h->gone = false;
  return true;
}

// The pointer is valid until the host is released; a foreign or NULL handle gives an empty text.
const char *BrowserHostCdp_GetSessionId(BrowserHost *host) {
  CdpHost *h = Self(host);
  return h != nullptr ? h->session_id.c_str() : "";
}

// Lives as long as the host, like the session id. OnSessionEvent compares this id with the frame
// id to recognise the top frame.
const char *BrowserHostCdp_GetTargetId(BrowserHost *host) {
  CdpHost *h = Self(host);
  return h != nullptr ? h->target_id.c_str() : "";
}
