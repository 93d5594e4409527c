/*
 * Carries JSON messages, each ended by a NUL byte, over one non-blocking socket driven by a GLib
 * main context. A call gets a number, is entered in a table of pending calls and queued; what the
 * socket won't take at once is written by a watch. Incoming bytes gather in a buffer, are cut at
 * the NULs and parsed: a message with an id settles its pending call, one with a method goes to
 * the listeners. Closing from any side goes through one routine that fails the pending calls, then
 * tells listeners and the closed handler. No locks are taken, so a client belongs to the thread
 * running its context.
 */
#include "browser/linux/cdp.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"

static const char kModule[] = "browser/linux/cdp";

namespace {

// Bytes read per wake-up: large enough for big bodies to arrive quickly,
// small enough that the main loop still turns while one arrives.
constexpr size_t kReadChunk = 1024 * 1024;
constexpr size_t kReadPerWake = 16 * kReadChunk;
// The head of an over-long message kept to find the id it answers.
constexpr size_t kHeadKept = 64;

// Lives on the stack of Cdp_CallSync while the pending table points at it, so the entry must be
// gone before that function returns. root holds a counted reference; result points inside root and
// has none of its own.
struct SyncWait {
  bool done = false;
  Dictionary *root = nullptr;
  Dictionary *result = nullptr;
  std::string error;
};

// When wait is set it takes the reply and done is not run. With both null the reply is still
// matched and removed, just not reported.
struct PendingCall {
  CdpReplyFn done = nullptr;
  void *context = nullptr;
  SyncWait *wait = nullptr;
};

struct Listener {
  int32_t id;
  CdpEventFn fn;
  void *context;
};

} // namespace

// State of one channel. fd turns -1 once, on closing, and is never set again, so fd < 0 is the
// test for closed throughout. refs is a plain counter, not an atomic one.
struct CdpClient {
  int refs = 1;
  int fd = -1;
  GMainContext *context = nullptr;
  GSource *read_source = nullptr;
  // Present only while a watch for writability is attached; new messages then queue behind the
  // waiting bytes instead of being written directly.
  GSource *write_source = nullptr;
  int64_t next_id = 1;
  int64_t max_message = CDP_MAX_MESSAGE;
  std::map<int64_t, PendingCall> pending;
  std::vector<Listener> listeners;
  int32_t next_listener = 1;
  CdpClosedFn closed_fn = nullptr;
  void *closed_context = nullptr;
  // Incoming bytes: in[in_start, in.size()) is the message being gathered.
  std::string in;
  // Consumed messages are passed over by moving this offset, which avoids shifting the buffer once
  // per message.
  size_t in_start = 0;
  size_t scanned = 0; // bytes of the current message already searched for NUL
  bool skipping = false; // an over-long message is being dropped
  std::string skipped_head;
  std::vector<char> chunk; // one read's bytes, kept between reads
  // Outgoing bytes not yet taken by the peer.
  std::string out;
  // Bytes before this offset were already sent; a partial send moves it forward.
  size_t out_start = 0;
};

namespace {

// Destroying detaches a source from the context, and the unref drops the reference held here. Both
// pointers become null, so a second call does nothing.
void StopSources(CdpClient *client) {
  if (client->read_source != nullptr) {
    g_source_destroy(client->read_source);
    g_source_unref(client->read_source);
    client->read_source = nullptr;
  }
  if (client->write_source != nullptr) {
    g_source_destroy(client->write_source);
    g_source_unref(client->write_source);
    client->write_source = nullptr;
  }
}

// The table is swapped out first, so callbacks may touch client->pending without upsetting the
// loop. A waiting call is only marked; its own loop notices that when control gets back to it.
void FailAll(CdpClient *client, const char *error) {
  std::map<int64_t, PendingCall> calls;
  calls.swap(client->pending);
  for (auto &entry : calls) {
    PendingCall &call = entry.second;
    if (call.wait != nullptr) {
      call.wait->done = true;
      call.wait->error = error;
    } else if (call.done != nullptr) {
      call.done(call.context, nullptr, error);
    }
  }
}

void Dispatch(CdpClient *client, const char *session, const char *method, Dictionary *params,
              bool closing = false);

// Ends the channel; tell: run the closed handler.
void Shut(CdpClient *client, bool tell) {
  // A second or nested call ends here, which is why the handlers below run once per client.
  if (client->fd < 0) return;
  // The sources go before the descriptor is closed, so the context never polls a number the system
  // may already have given to another file.
  StopSources(client);
  close(client->fd);
  // Set before any handler runs: calls made from a handler are then refused rather than added to a
  // table nobody will answer.
  client->fd = -1;
  client->in.clear();
  client->out.clear();
  client->in_start = client->out_start = client->scanned = 0;
  Cdp_AddRef(client); // the handlers may drop the owner's reference
  FailAll(client, "closed");
  // Sent with closing set, since Dispatch would otherwise stop after the first listener on seeing
  // fd < 0.
  Dispatch(client, "", CDP_CLOSED_EVENT, nullptr, true);
  if (tell && client->closed_fn != nullptr) client->closed_fn(client->closed_context);
  Cdp_Release(&client);
}

// Settles one pending call. root and result are borrowed: a callback may use result only until it
// returns, while a waiting call takes its own reference to root to keep result alive.
void Reply(CdpClient *client, int64_t id, Dictionary *root, Dictionary *result,
           const char *error) {
  auto it = client->pending.find(id);
  if (it == client->pending.end()) {
    KVT_LOG(LOG_DEBUG, 0, "CDP reply to unknown id %lld", static_cast<long long>(id));
    return;
  }
  // Copied and erased before the callback runs, so a callback that closes the client cannot have
  // the same call failed a second time by FailAll.
  PendingCall call = it->second;
  client->pending.erase(it);
  if (call.wait != nullptr) {
    call.wait->done = true;
    if (error != nullptr) {
      call.wait->error = error;
    } else {
      call.wait->root = Dictionary_AddRef(root);
      call.wait->result = result;
    }
  } else if (call.done != nullptr) {
    call.done(call.context, error != nullptr ? nullptr : result, error);
  }
}

void Dispatch(CdpClient *client, const char *session, const char *method, Dictionary *params,
              bool closing) {
  // A copy, so that listeners may come and go; one removed meanwhile is
  // skipped.
  std::vector<Listener> listeners = client->listeners;
  // Matching by id is reliable because ids are handed out in rising order and not reused. A
  // listener added during the event is not in the copy and first sees the next event.
  for (const Listener &l : listeners) {
    bool present = false;
    for (const Listener &now : client->listeners) present = present || now.id == l.id;
    if (present) l.fn(l.context, session, method, params);
    if (client->fd < 0 && !closing) return; // closed by a listener: no more events
  }
}

// The id of a reply that cannot be read whole: Chromium writes it first
// ("{\"id\":12,..."). -1 for anything else, so that an "id" deeper in some
// event never fails an unrelated call.
int64_t FindId(const char *text, size_t length) {
  static const char kStart[] = "{\"id\":";
  const char *end = text + length;
  const char *p = text;
  while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) p++;
  // sizeof counts the terminating NUL, hence the - 1: six bytes are compared. For
  // {"id":12,"result" the digits 1 and 2 follow and 12 is returned; {"method" gives -1.
  if (static_cast<size_t>(end - p) < sizeof kStart - 1 || memcmp(p, kStart, sizeof kStart - 1) != 0)
    return -1;
  p += sizeof kStart - 1;
  int64_t id = 0;
  // At most 18 digits are taken, so the value stays below 10^18 and cannot overflow an int64_t.
  int digits = 0;
  while (p < end && *p >= '0' && *p <= '9' && digits < 18) id = id * 10 + (*p++ - '0'), digits++;
  return digits > 0 ? id : -1;
}

// Parses one message and routes it. Everything handed on points into root, which is released at
// the end, so receivers must copy what they want to keep.
void HandleMessage(CdpClient *client, const char *text, size_t length) {
  if (length == 0) return; // a stray NUL
  Dictionary *root = Dictionary_Create();
  Dictionary_SetCaseSensitive(root, true);
  JSON *json = Json_Create();
  Json_SetDictionary(json, root);
  bool ok = Json_ReadBuffer(json, text, static_cast<int32_t>(length));
  int32_t code = Json_GetError(json);
  Json_Release(&json);
  // Dictionary_Unwrap hands back root itself when the document is no object.
  Dictionary *message = ok ? Dictionary_Unwrap(root) : nullptr;
  if (!ok || message == nullptr || message == root) {
    // The start of the text may still name the call it answers. Failing that call now spares its
    // caller from waiting for a reply that was already consumed.
    int64_t id = FindId(text, length < 256 ? length : 256);
    KVT_LOG(LOG_ERROR, 0, "CDP message of %zu bytes is not a JSON object (%s)", length,
            Json_GetErrorName(code));
    if (id >= 0) Reply(client, id, nullptr, nullptr, "malformed");
    Dictionary_Release(&root);
    return;
  }
  int64_t id = -1;
  const char *method = nullptr;
  const char *session = nullptr;
  if (!Dictionary_GetString(message, "sessionId", &session)) session = "";
  // The id is tested before the method, so a message carrying both counts as a reply.
  if (Dictionary_GetInt64(message, "id", &id)) {
    Dictionary *error = nullptr;
    Dictionary *result = nullptr;
    const char *error_text = nullptr;
    if (Dictionary_GetDictionary(message, "error", &error)) {
      // An empty error text is replaced because Cdp_CallSync tells failure from success by whether
      // the text is empty.
      if (!Dictionary_GetString(error, "message", &error_text) || *error_text == '\0')
        error_text = "error";
    } else if (!Dictionary_GetDictionary(message, "result", &result)) {
      // An empty object has no level of its own yet: give it one.
      int32_t kind = 0;
      DictionaryItem *item = nullptr;
      // Only a result that is an object passes. A missing result, or one such as a number, fails
      // the call as malformed.
      if (!Dictionary_GetKind(message, "result", &kind) || kind != DICTIONARY_KIND_DICTIONARY ||
          !Dictionary_SetDictionary(message, "result", &item, &result) || result == nullptr)
        error_text = "malformed";
    }
    Reply(client, id, root, result, error_text);
  } else if (Dictionary_GetString(message, "method", &method)) {
    Dictionary *params = nullptr;
    Dictionary_GetDictionary(message, "params", &params);
    Dispatch(client, session, method, params);
  } else {
    KVT_LOG(LOG_ERROR, 0, "CDP message without id or method");
  }
  Dictionary_Release(&root);
}

// Takes the complete messages out of the input; false when the client
// closed meanwhile.
bool TakeMessages(CdpClient *client) {
  // Offsets and the base pointer are fetched anew on each turn, because a handler may read more,
  // compact the buffer or close the client in between.
  while (client->fd >= 0) {
    size_t from = client->in_start + client->scanned;
    size_t size = client->in.size();
    const char *base = client->in.data();
    const void *nul = from < size ? memchr(base + from, '\0', size - from) : nullptr;
    // While an over-long message is being dropped, input is discarded up to its NUL. Its call is
    // failed only then, and whatever follows the NUL is treated as a fresh message.
    if (client->skipping) {
      if (nul == nullptr) {
        client->in.clear();
        client->in_start = client->scanned = 0;
        return true;
      }
      size_t end = static_cast<const char *>(nul) - base;
      client->in_start = end + 1;
      client->scanned = 0;
      client->skipping = false;
      int64_t id = FindId(client->skipped_head.data(), client->skipped_head.size());
      KVT_LOG(LOG_ERROR, 0, "CDP message over %lld bytes skipped",
              static_cast<long long>(client->max_message));
      if (id >= 0) Reply(client, id, nullptr, nullptr, "too large");
      continue;
    }
    if (nul == nullptr) {
      size_t gathered = size - client->in_start;
      if (static_cast<int64_t>(gathered) > client->max_message) {
        client->skipping = true;
        client->skipped_head.assign(base + client->in_start,
                                    gathered < kHeadKept ? gathered : kHeadKept);
        client->in.clear();
        client->in_start = client->scanned = 0;
      } else {
        // Remembers how far the search got. With 3 MiB gathered and 1 MiB more arriving, only the
        // new 1 MiB is searched for the NUL, so a large message is not rescanned at every wake-up.
        client->scanned = gathered;
      }
      break;
    }
    size_t end = static_cast<const char *>(nul) - base;
    size_t start = client->in_start;
    // Moved past the message before it is handled, so a nested read from a handler starts at the
    // next message and does not deliver this one twice.
    client->in_start = end + 1;
    client->scanned = 0;
    if (static_cast<int64_t>(end - start) > client->max_message) {
      client->skipped_head.assign(base + start, kHeadKept);
      int64_t id = FindId(client->skipped_head.data(), client->skipped_head.size());
      KVT_LOG(LOG_ERROR, 0, "CDP message over %lld bytes skipped",
              static_cast<long long>(client->max_message));
      if (id >= 0) Reply(client, id, nullptr, nullptr, "too large");
      continue;
    }
    // The handlers may send or read; keep the text where it is meanwhile.
    std::string message(base + start, end - start);
    HandleMessage(client, message.data(), message.size());
  }
  // Drop what was consumed once it is the larger part.
  if (client->in_start > 0 && client->in_start * 2 >= client->in.size()) {
    client->in.erase(0, client->in_start);
    client->in_start = 0;
  }
  return client->fd >= 0;
}

// Reads what is there, up to the limit per wake-up, then hands out the messages. The extra
// reference keeps the client alive if a handler releases the last one held elsewhere.
gboolean OnReadable(gint, GIOCondition condition, gpointer data) {
  CdpClient *client = static_cast<CdpClient *>(data);
  Cdp_AddRef(client);
  bool ended = false;
  size_t taken = 0;
  // Bytes left in the socket when the limit is reached make the source ready again on the next
  // turn of the loop.
  while (client->fd >= 0 && taken < kReadPerWake) {
    if (client->chunk.empty()) client->chunk.resize(kReadChunk);
    ssize_t got = recv(client->fd, client->chunk.data(), kReadChunk, MSG_DONTWAIT);
    if (got > 0) {
      client->in.append(client->chunk.data(), static_cast<size_t>(got));
      taken += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true; // end of stream or a broken channel
    break;
  }
  // Comes before the end is acted on, so replies sent just before the peer hung up still reach
  // their callers.
  if (taken > 0) TakeMessages(client);
  // A hang-up counts only when nothing was read; otherwise the next wake-up looks again, and no
  // remaining data is lost.
  if (!ended && (condition & (G_IO_HUP | G_IO_ERR)) != 0 && taken == 0) ended = true;
  if (ended && client->fd >= 0) {
    if (client->skipping || client->in.size() > client->in_start)
      KVT_LOG(LOG_ERROR, 0, "CDP channel ended inside a message");
    Shut(client, true);
  }
  // Read before the release below, which may delete the client.
  bool keep = client->fd >= 0;
  Cdp_Release(&client);
  return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Writes what the peer takes now; false when the channel broke.
bool Flush(CdpClient *client) {
  while (client->out_start < client->out.size()) {
    ssize_t put = send(client->fd, client->out.data() + client->out_start,
                       client->out.size() - client->out_start, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put > 0) {
      client->out_start += static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    // A full socket is no failure: the rest stays in the buffer from out_start on, and the caller
    // has to see that a watch exists.
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  client->out.clear();
  client->out_start = 0;
  return true;
}

gboolean OnWritable(gint, GIOCondition, gpointer data);

// Brings the watch in line with the buffer: one is attached while bytes wait and removed when none
// do. Without the removal a writable socket would wake the loop continuously.
void WatchWrites(CdpClient *client) {
  bool waiting = client->out_start < client->out.size();
  if (waiting && client->write_source == nullptr) {
    client->write_source = g_unix_fd_source_new(client->fd, G_IO_OUT);
    g_source_set_callback(client->write_source, G_SOURCE_FUNC(OnWritable),
                          client, nullptr);
    g_source_attach(client->write_source, client->context);
  } else if (!waiting && client->write_source != nullptr) {
    g_source_destroy(client->write_source);
    g_source_unref(client->write_source);
    client->write_source = nullptr;
  }
}

gboolean OnWritable(gint, GIOCondition, gpointer data) {
  CdpClient *client = static_cast<CdpClient *>(data);
  if (client->fd < 0) return G_SOURCE_REMOVE;
  if (!Flush(client)) {
    Cdp_AddRef(client);
    Shut(client, true);
    Cdp_Release(&client);
    return G_SOURCE_REMOVE;
  }
  if (client->out_start < client->out.size()) return G_SOURCE_CONTINUE;
  // Only the reference is dropped here; returning G_SOURCE_REMOVE makes GLib destroy the source
  // itself.
  g_source_unref(client->write_source);
  client->write_source = nullptr;
  client->out.clear();
  client->out_start = 0;
  return G_SOURCE_REMOVE;
}

// Queues the message with its closing NUL and writes what fits. True means queued, not delivered;
// false means the channel broke, and closing it is left to the caller.
bool Send(CdpClient *client, std::string message) {
  if (client->out_start > 0 && client->out_start == client->out.size()) {
    client->out.clear();
    client->out_start = 0;
  }
  // Nothing waiting: the message becomes the buffer without a copy.
  if (client->out.empty()) {
    client->out.swap(message);
  } else {
    client->out.append(message);
  }
  client->out.push_back('\0');
  if (client->write_source != nullptr) return true; // the watch writes it in order
  if (!Flush(client)) return false;
  WatchWrites(client);
  return true;
}

gboolean OnTimeout(gpointer data) {
  *static_cast<bool *>(data) = true;
  return G_SOURCE_REMOVE;
}

} // namespace

// Takes over fd on success: it is closed when the client shuts. On NULL it still belongs to the
// caller. Handlers run from the thread-default context current at this call.
CdpClient *Cdp_Create(int fd) {
  if (fd < 0 || fcntl(fd, F_GETFD) < 0) return nullptr;
  // Keeps child processes started later from inheriting the socket and holding the channel open.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  CdpClient *client = new CdpClient();
  client->fd = fd;
  client->context = g_main_context_ref_thread_default();
  client->read_source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_callback(client->read_source, G_SOURCE_FUNC(OnReadable), client,
                        nullptr);
  // A waiting call made from an event handler reads on inside it.
  g_source_set_can_recurse(client->read_source, TRUE);
  g_source_attach(client->read_source, client->context);
  return client;
}

CdpClient *Cdp_AddRef(CdpClient *client) {
  if (client != nullptr) client->refs++;
  return client;
}

// Clears the caller's pointer in every case. The last release closes the channel without the
// closed handler, yet pending callbacks and listeners still hear of it. The client is deleted
// right after, so they must not hold on to it.
void Cdp_Release(CdpClient **client) {
  if (client == nullptr || *client == nullptr) return;
  CdpClient *c = *client;
  *client = nullptr;
  if (--c->refs > 0) return;
  c->refs = 1; // Shut takes and drops a reference of its own
  c->closed_fn = nullptr;
  Shut(c, false);
  g_main_context_unref(c->context);
  delete c;
}

// Returns an id from 1 upward; 0 means refused. context is stored as given and must stay valid
// until the listener is removed or the client is gone.
int32_t Cdp_AddListener(CdpClient *client, CdpEventFn fn, void *context) {
  if (client == nullptr || fn == nullptr) return 0;
  int32_t id = client->next_listener++;
  client->listeners.push_back({id, fn, context});
  return id;
}

void Cdp_RemoveListener(CdpClient *client, int32_t listener) {
  if (client == nullptr) return;
  for (auto it = client->listeners.begin(); it != client->listeners.end(); ++it) {
    if (it->id == listener) {
      client->listeners.erase(it);
      return;
    }
  }
}

// There is one handler at a time: a new one replaces the old, and NULL removes it.
void Cdp_SetClosedHandler(CdpClient *client, CdpClosedFn fn, void *context) {
  if (client == nullptr) return;
  client->closed_fn = fn;
  client->closed_context = fn != nullptr ? context : nullptr;
}

void Cdp_SetMaxMessage(CdpClient *client, int64_t bytes) {
  // The reader takes lengths below 2 GiB.
  if (client != nullptr && bytes > 0 && bytes < (1ll << 31)) client->max_message = bytes;
}

// Appends text as a quoted, escaped JSON string; NULL becomes an empty string.
void Cdp_AppendString(std::string *out, const char *text) {
  out->push_back('"');
  if (text != nullptr) Json_AppendEscaped(out, text, static_cast<int32_t>(strlen(text)));
  out->push_back('"');
}

// params_json is inserted as it is, so it must be valid JSON already; NULL or empty leaves the
// params out. When this returns false, done is not run for this call.
bool Cdp_Call(CdpClient *client, const char *session_id, const char *method,
              const char *params_json, CdpReplyFn done, void *context, int64_t *id) {
  if (id != nullptr) *id = 0;
  if (client == nullptr || client->fd < 0 || method == nullptr || *method == '\0') return false;
  int64_t n = client->next_id++;
  // One allocation, with room for the closing brace and the NUL Send adds: a
  // message may carry a large body, and every copy of it costs.
  size_t params_length = params_json != nullptr ? strlen(params_json) : 0;
  std::string message;
  // 64 covers the fixed parts: 39 bytes of keys and punctuation, 4 quotes, a number of up to 19
  // digits, the closing brace and the NUL. Characters that need escaping may still make the string
  // grow.
  message.reserve(64 + (session_id != nullptr ? strlen(session_id) : 0) + strlen(method) +
                  params_length);
  message += "{\"id\":";
  message += std::to_string(n);
  if (session_id != nullptr && *session_id != '\0') {
    message += ",\"sessionId\":";
    Cdp_AppendString(&message, session_id);
  }
  message += ",\"method\":";
  Cdp_AppendString(&message, method);
  if (params_length > 0) {
    message += ",\"params\":";
    message.append(params_json, params_length);
  }
  message += "}";
  PendingCall call;
  call.done = done;
  call.context = context;
  client->pending[n] = call;
  if (!Send(client, std::move(message))) {
    // Erased before shutting, so that the failure is reported by the return value alone and not
    // through done as well.
    client->pending.erase(n);
    Cdp_AddRef(client);
    Shut(client, true);
    Cdp_Release(&client);
    return false;
  }
  if (id != nullptr) *id = n;
  return true;
}

// Runs the main context until the reply, a failure or the timeout, so other handlers run meanwhile
// and may change the caller's state. On success the caller owns root and must release it; result
// is valid as long as root is.
bool Cdp_CallSync(CdpClient *client, const char *session_id, const char *method,
                  const char *params_json, int32_t timeout_ms, Dictionary **root,
                  Dictionary **result, std::string *error) {
  *root = nullptr;
  *result = nullptr;
  error->clear();
  int64_t id = 0;
  if (!Cdp_Call(client, session_id, method, params_json, nullptr, nullptr, &id)) {
    *error = "closed";
    return false;
  }
  SyncWait wait;
  // Attaching the wait after sending loses nothing, since replies are read only when the context
  // runs, which starts in the loop below.
  client->pending[id].wait = &wait;
  bool timed_out = false;
  // Zero or a negative timeout becomes 1 ms, so the loop always has something to end it.
  GSource *timer = g_timeout_source_new(static_cast<guint>(timeout_ms > 0 ? timeout_ms : 1));
  g_source_set_callback(timer, OnTimeout, &timed_out, nullptr);
  g_source_attach(timer, client->context);
  Cdp_AddRef(client);
  while (!wait.done && !timed_out) g_main_context_iteration(client->context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  // A reply that arrived together with the timeout wins. Otherwise the entry has to go, as it
  // points at the local wait.
  if (!wait.done) {
    client->pending.erase(id); // a late reply is dropped as unknown
    wait.error = "timeout";
  }
  Cdp_Release(&client);
  if (!wait.error.empty()) {
    *error = wait.error;
    return false;
  }
  *root = wait.root;
  *result = wait.result;
  return true;
}

// Appends the bytes unchanged behind those waiting: no NUL is added and no pending call is
// entered, so framing is up to the caller.
bool Cdp_SendRaw(CdpClient *client, const void *data, int64_t length) {
  if (client == nullptr || client->fd < 0 || data == nullptr || length < 0) return false;
  client->out.append(static_cast<const char *>(data), static_cast<size_t>(length));
  if (client->write_source != nullptr) return true;
  if (!Flush(client)) return false;
  WatchWrites(client);
  return true;
}

bool Cdp_IsOpen(CdpClient *client) { return client != nullptr && client->fd >= 0; }

// The closed handler runs for a close asked for here too, before this returns. Closing again does
// nothing.
void Cdp_Close(CdpClient *client) {
  if (client == nullptr || client->fd < 0) return;
  Cdp_AddRef(client);
  Shut(client, true);
  Cdp_Release(&client);
}

// Counts waiting calls and those sent without a callback as well.
int32_t Cdp_GetPendingCount(CdpClient *client) {
  return client != nullptr ? static_cast<int32_t>(client->pending.size()) : 0;
}

// Gives the value of one item as JSON text. A missing key yields an empty string, which differs
// from the text null given for a JSON null.
std::string Cdp_ItemToJson(Dictionary *level, const char *key) {
  DictionaryItem *item = nullptr;
  if (level == nullptr || key == nullptr || !Dictionary_FindItem(level, key, nullptr, &item))
    return "";
  std::string out;
  const char *text = nullptr;
  int32_t length = 0;
  if (Dictionary_ItemIsContainer(level, item)) {
    // The writer prints a root of one named item as an object around it:
    // print that and take the value out.
    Dictionary *copy = Dictionary_Create();
    DictionaryItem *last = nullptr;
    Dictionary_MergeItem(copy, &last, level, item, 0);
    JSON *json = Json_Create();
    Json_SetDictionary(json, copy);
    int32_t size = 0;
    if (Json_GetWriteLength(json, &size) && size > 0) {
      std::string all(static_cast<size_t>(size), '\0');
      int32_t written = 0;
      if (Json_WriteBuffer(json, &all[0], size, &written)) {
        all.resize(static_cast<size_t>(written));
        // For a compact {"a":{"b":1}} of 13 bytes the colon is at 4, so 7 bytes from 5 on are
        // taken: {"b":1}. The 2 accounts for the colon itself and the outer closing brace.
        size_t colon = all.find(':');
        if (colon != std::string::npos && all.size() >= colon + 2)
          out = all.substr(colon + 1, all.size() - colon - 2);
      }
    }
    Json_Release(&json);
    Dictionary_Release(&copy);
    return out;
  }
  if (Dictionary_ItemIsNull(level, item)) return "null";
  bool flag = false;
  if (Dictionary_ItemIsKind(level, item, DICTIONARY_KIND_BOOLEAN) &&
      Dictionary_ItemGetBoolean(level, item, &flag))
    return flag ? "true" : "false";
  Dictionary_ItemGetText(level, item, &text, &length);
  if (text == nullptr) return "null";
  // Numbers are returned as their text without quotes; what remains after these cases is quoted
  // and escaped as a string.
  if (Dictionary_ItemIsKind(level, item, DICTIONARY_KIND_FLOAT64) ||
      Dictionary_ItemIsKind(level, item, DICTIONARY_KIND_INT64))
    return std::string(text, length);
  out.push_back('"');
  Json_AppendEscaped(&out, text, length);
  out.push_back('"');
  return out;
}
