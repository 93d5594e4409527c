// The web view over WebKitGTK 4.1 (see browser/webview.h).
//
// Each top-level view has a web context of its own (its own data folder and
// content-scheme handler); views made for popups share their opener's
// context, as WebKit requires for related views. The engine is loaded with
// the first view (core/linux/platform-webkit).
#include <atomic>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "browser/webview.h"
#include "core/core.h"
#include "core/linux/nativeui.h"
#include "core/linux/platform-webkit.h"
#include "core/str.h"
#include "core/stream.h"

// Wraps a WebKitGTK view behind the WebView interface and turns the engine's GLib signals into
// calls on the caller's WebViewEvents. Control goes out through the WebView methods and comes back
// through static handlers that receive the view as their data pointer. Content-scheme requests
// find their view through a key stored on the widget, then reach the events as an object to be
// answered once. The free functions after the class add idle calls, window watches and one main
// loop, all on GLib's default main context. The engine must load before a view is made, and slow
// results arrive later through callbacks.
static const char kModule[] = "browser/webview";

namespace {

// The engine's table. Everything that calls it runs for a view, or for a
// request or job of one, so the engine was loaded.
const PlatformWebKit &Engine() { return *PlatformWebKit_Get(); }

class WebKitView;

// Key under which the constructor stores the C++ object on its GTK widget. ViewOf looks it up, and
// the destructor clears it, so a request arriving for a widget whose view is gone finds null
// instead of a dangling pointer.
const char kViewKey[] = "kvt-webview";

WebKitView *ViewOf(WebKitWebView *view) {
  return static_cast<WebKitView *>(g_object_get_data(G_OBJECT(view), kViewKey));
}

// A GInputStream over one of our streams. WebKit reads bodies
// asynchronously; the default asynchronous read would run ours on a GLib
// worker thread, so reads are done at once on the caller's (main) thread and
// only their completion is posted.
struct KvtBodyInput {
  // Must stay the first member: GObject treats a pointer to this struct as a pointer to its
  // GInputStream.
  GInputStream parent;
  Stream *stream;
  // Called once with owner when the last reference to the input stream goes. Until then the stream
  // has to stay usable, because WebKit may still read from it long after the response was handed
  // over.
  void (*release)(void *owner);
  void *owner;
};

struct KvtBodyInputClass {
  GInputStreamClass parent_class;
};

// Defines kvt_body_input_get_type and kvt_body_input_parent_class, both used below, and expects
// the functions kvt_body_input_class_init and kvt_body_input_init under exactly these names.
G_DEFINE_TYPE(KvtBodyInput, kvt_body_input, G_TYPE_INPUT_STREAM)

gssize BodyInputRead(GInputStream *input, void *buffer, gsize count, GCancellable *,
                     GError **) {
  auto *self = reinterpret_cast<KvtBodyInput *>(input);
  int32_t got = 0;
  // Our streams count in 32 bits while GLib asks in gsize, so a request for 3000000000 bytes
  // becomes one for 2147483647. A short read is allowed here; the reader simply asks again for the
  // rest.
  int32_t length = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
  // A failed read ends the body: the stream kinds answer false at their end.
  if (!Stream_IsOpen(self->stream) || !Stream_Read(self->stream, buffer, length, &got)) return 0;
  return got;
}

// Reads first and then reports through a GTask. As the task is created and completed in the same
// turn of the main loop, GTask delivers the callback from a later turn, so the caller is not
// re-entered. The task keeps itself alive until then, which is why the reference can be dropped at
// once.
void BodyInputReadAsync(GInputStream *input, void *buffer, gsize count, int, GCancellable *,
                        GAsyncReadyCallback callback, gpointer data) {
  GTask *task = g_task_new(input, nullptr, callback, data);
  g_task_return_int(task, BodyInputRead(input, buffer, count, nullptr, nullptr));
  g_object_unref(task);
}

gssize BodyInputReadFinish(GInputStream *, GAsyncResult *result, GError **error) {
  return g_task_propagate_int(G_TASK(result), error);
}

void BodyInputFinalize(GObject *object) {
  auto *self = reinterpret_cast<KvtBodyInput *>(object);
  // Runs however the body ended, be it read to the end or dropped halfway by the engine, so the
  // owner is released in both cases. A null release means that the caller keeps charge of the
  // stream.
  if (self->release) self->release(self->owner);
  // The parent's finalize must come last, since it ends with the memory of self being freed.
  G_OBJECT_CLASS(kvt_body_input_parent_class)->finalize(object);
}

void kvt_body_input_class_init(KvtBodyInputClass *type) {
  G_OBJECT_CLASS(type)->finalize = BodyInputFinalize;
  GInputStreamClass *input = G_INPUT_STREAM_CLASS(type);
  // Both ways of reading are replaced: the synchronous one does the work and the asynchronous pair
  // goes through it. Leaving out read_async would bring back GLib's worker thread.
  input->read_fn = BodyInputRead;
  input->read_async = BodyInputReadAsync;
  input->read_finish = BodyInputReadFinish;
}

// Nothing to set: GObject hands out zeroed instances, so release is null until BodyInput_Create
// fills it in.
void kvt_body_input_init(KvtBodyInput *) {}

// The caller gets the only reference. The stream is borrowed, not owned: whatever frees it belongs
// in release.
GInputStream *BodyInput_Create(Stream *stream, void (*release)(void *), void *owner) {
  auto *self = static_cast<KvtBodyInput *>(g_object_new(kvt_body_input_get_type(), nullptr));
  self->stream = stream;
  self->release = release;
  self->owner = owner;
  return G_INPUT_STREAM(self);
}

// One content-scheme request; frees itself once answered.
class SchemeRequest final : public WebViewSchemeRequest {
 public:
  // Holds a reference on the request, so the events may keep this object and answer after the
  // signal handler has returned. Exactly one of Respond, RespondStream and RespondNone must be
  // called, and the object must not be touched afterwards, as each of them ends by deleting it.
  SchemeRequest(WebKitURISchemeRequest *request, int64_t max_body)
      : request_(g_object_ref(request)), max_body_(max_body) {}

  const char *GetMethod() override {
    const char *method = Engine().webkit_uri_scheme_request_get_http_method(request_);
    return method ? method : "GET";
  }
  const char *GetUri() override { return Engine().webkit_uri_scheme_request_get_uri(request_); }

  // Clears out first, so a missing header leaves an empty string along with the false result. When
  // the header exists, the result also depends on what String_Copy returns compared with size.
  bool GetHeader(const char *name, char *out, int32_t size) override {
    if (size > 0) out[0] = '\0';
    SoupMessageHeaders *headers = Engine().webkit_uri_scheme_request_get_http_headers(request_);
    const char *value = headers ? Engine().soup_message_headers_get_one(headers, name) : nullptr;
    if (!value) return false;
    return String_Copy(out, value, size) < size;
  }

  // The body is read on the first call and kept, so later calls give the same bytes and result.
  // The data points into this object and is gone once the request is answered. A request without a
  // body gives length 0 and true.
  bool GetBody(const char **data, int64_t *length) override {
    if (!body_read_) ReadBody();
    *data = body_.data();
    *length = static_cast<int64_t>(body_.size());
    return body_ok_;
  }

  // g_bytes_new copies the body, so the caller's buffer may be freed as soon as this returns. A
  // zero or negative length makes an empty stream.
  void Respond(int32_t status, const char *reason, const char *const *headers, const void *body,
               int64_t length) override {
    GBytes *bytes = g_bytes_new(body, static_cast<gsize>(length > 0 ? length : 0));
    GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    Finish(status, reason, headers, stream, length);
  }

  // The stream is not copied: it is read piece by piece after this returns, and release(owner)
  // tells when WebKit has let go of it. WebKit takes a length of -1 to mean that the size is not
  // known.
  void RespondStream(int32_t status, const char *reason, const char *const *headers,
                     Stream *stream, int64_t length, void (*release)(void *),
                     void *owner) override {
    Finish(status, reason, headers, BodyInput_Create(stream, release, owner), length);
  }

  // Fails the request with an error in place of a response, which the page sees as a failed load.
  // It also serves OnSchemeRequest when no view is left to ask.
  void RespondNone() override {
    GError *error = g_error_new_literal(g_quark_from_static_string(kModule), 1, "No response");
    Engine().webkit_uri_scheme_request_finish_error(request_, error);
    g_error_free(error);
    delete this;
  }

 protected:
  // Protected, so that outside code can't delete a request; it goes away only through one of its
  // answers.
  ~SchemeRequest() override { g_object_unref(request_); }

 private:
  // Takes the body stream over and frees the request.
  void Finish(int32_t status, const char *reason, const char *const *headers,
              GInputStream *stream, int64_t length) {
    WebKitURISchemeResponse *response = Engine().webkit_uri_scheme_response_new(stream, length);
    // The response holds its own reference to the stream, so ours is dropped here. For a BodyInput
    // this leaves WebKit's side to decide when release runs.
    g_object_unref(stream);
    Engine().webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    SoupMessageHeaders *list = Engine().soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Headers come as name and value pairs ended by null. With {"Content-Type", "text/html",
    // "X-A", "1", null} the loop handles i = 0 and i = 2 and stops at i = 4. A last name without a
    // value is dropped.
    for (int32_t i = 0; headers && headers[i] && headers[i + 1]; i += 2) {
      Engine().soup_message_headers_append(list, headers[i], headers[i + 1]);
      // WebKit keeps the content type as a property of the response, apart from the header list,
      // so this one header is set in both places.
      if (String_EqualsIgnoreCase(headers[i], "Content-Type"))
        Engine().webkit_uri_scheme_response_set_content_type(response, headers[i + 1]);
    }
    // The response takes the header list over, so it is not freed here.
    Engine().webkit_uri_scheme_response_set_http_headers(response, list);
    Engine().webkit_uri_scheme_request_finish_with_response(request_, response);
    g_object_unref(response);
    delete this;
  }

  // Bodies come from the page's memory, so a blocking read returns at once.
  void ReadBody() {
    // Set before reading, so that a failed or refused body is not read a second time from a stream
    // already used up.
    body_read_ = true;
    GInputStream *stream = Engine().webkit_uri_scheme_request_get_http_body(request_);
    if (!stream) return;
    char piece[65536];
    for (;;) {
      // A result of 0 is the end of the body and leaves body_ok_ true; a negative one is an error
      // and makes GetBody return false.
      gssize got = g_input_stream_read(stream, piece, sizeof(piece), nullptr, nullptr);
      if (got <= 0) {
        body_ok_ = got == 0;
        break;
      }
      // Checked before appending, so the stored body stays within the limit. With max_body_ at
      // 100000, a first piece of 65536 bytes is kept; a second of 40000 would make 105536, so the
      // whole body is dropped and GetBody returns false.
      if (static_cast<int64_t>(body_.size()) + got > max_body_) {
        KVT_LOG(LOG_WARNING, 0, "Request body over %lld bytes refused",
                  static_cast<long long>(max_body_));
        body_.clear();
        body_ok_ = false;
        break;
      }
      body_.append(piece, static_cast<size_t>(got));
    }
    g_object_unref(stream);
  }

  WebKitURISchemeRequest *request_;
  int64_t max_body_;
  std::string body_;
  bool body_read_ = false;
  bool body_ok_ = true;
};

class WebKitView final : public WebView {
 public:
  // A view holds its web context and content manager (shared with the
  // popups made from it) by a reference of its own.
  WebKitView(WebKitWebContext *context, WebKitUserContentManager *content, WebKitWebView *view,
             WebViewEvents *events)
      : context_(g_object_ref(context)), content_(g_object_ref(content)),
        view_(view), events_(events), cancel_(g_cancellable_new()) {
    // A new GTK widget starts with a floating reference. Sinking it makes the reference ours, so
    // the view outlives its removal from a container until the destructor drops it.
    g_object_ref_sink(view_);
    g_object_set_data(G_OBJECT(view_), kViewKey, this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view_, "create", G_CALLBACK(OnCreateSignal), this);
    g_signal_connect(view_, "ready-to-show", G_CALLBACK(OnReadyToShowSignal), this);
    g_signal_connect(view_, "close", G_CALLBACK(OnCloseSignal), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnProcessGone), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
    g_signal_connect(view_, "notify::title", G_CALLBACK(OnTitleNotify), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailedSignal), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(OnScriptDialogSignal), this);
    g_signal_connect(view_, "authenticate", G_CALLBACK(OnAuthenticateSignal), this);
    // The window properties are a separate object from the view, so this handler needs its own
    // disconnect in the destructor.
    WebKitWindowProperties *properties = Engine().webkit_web_view_get_window_properties(view_);
    if (properties)
      g_signal_connect(properties, "notify::geometry", G_CALLBACK(OnGeometryNotify), this);
  }

  ~WebKitView() override {
    // Ends a snapshot still under way. Its callback runs all the same and reports false, possibly
    // after this object is gone; that works because OnSnapshot uses only its job and the arguments
    // it is given.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    // Handlers are removed before the widget is destroyed, since destroying it can emit signals
    // that would call back into a half-destroyed object. They are matched by data, so the handlers
    // of related views on the shared content manager stay connected.
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    WebKitWindowProperties *properties = Engine().webkit_web_view_get_window_properties(view_);
    if (properties) g_signal_handlers_disconnect_by_data(properties, this);
    g_object_set_data(G_OBJECT(view_), kViewKey, nullptr);
    // Destroying takes the widget out of its window; the memory stays until the references to it
    // are dropped, ours on the next line.
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
    g_object_unref(content_);
    g_object_unref(context_);
  }

  WebViewEvents *events() { return events_; }

  void *GetWidget() override { return view_; }

  bool Navigate(const char *url) override {
    if (!url || !url[0]) return false;
    Engine().webkit_web_view_load_uri(view_, url);
    return true;
  }

  // Starts the script without a callback: true means that it was handed to the engine, not that it
  // ran or succeeded.
  bool RunScript(const char *script) override {
    if (!script) return false;
    Engine().webkit_web_view_evaluate_javascript(view_, script, -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
    return true;
  }

  void SetVisible(bool visible) override { gtk_widget_set_visible(GTK_WIDGET(view_), visible); }

  // Sets a size request, which GTK treats as a minimum, so the container may still give the view
  // more room. GetSize reports what was really allocated and can differ, above all before the
  // first layout.
  void SetSize(int32_t width, int32_t height) override {
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  }

  void GetSize(int32_t *width, int32_t *height) override {
    *width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
    *height = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
  }

  // Asks the engine's setting and not developer_tools_, which only steers the context menu.
  // Returns false while the developer extras are off.
  bool ShowInspector() override {
    WebKitSettings *settings = Engine().webkit_web_view_get_settings(view_);
    if (!Engine().webkit_settings_get_enable_developer_extras(settings)) return false;
    Engine().webkit_web_inspector_show(Engine().webkit_web_view_get_inspector(view_));
    return true;
  }

  // The script goes to the content manager, which related views share, so popups made from this
  // view get it too. It runs in the top frame only, and the null lists put no limit on the
  // addresses it applies to.
  void AddDocumentStartScript(const char *script) override {
    WebKitUserScript *user = Engine().webkit_user_script_new(
        script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    Engine().webkit_user_content_manager_add_script(content_, user);
    // The manager has its own reference by now, so ours can go.
    Engine().webkit_user_script_unref(user);
  }

  void SetDeveloperToolsEnabled(bool enabled) override {
    developer_tools_ = enabled;
    Engine().webkit_settings_set_enable_developer_extras(
        Engine().webkit_web_view_get_settings(view_), enabled);
  }

  bool GetUserAgent(char *out, int32_t size) override {
    const char *agent =
        Engine().webkit_settings_get_user_agent(Engine().webkit_web_view_get_settings(view_));
    return agent && String_Copy(out, agent, size) < size;
  }

  // Makes the view that answers a popup request in OnCreate. Content manager and settings are the
  // same objects as in the opener, so a later change to either shows in both views, while
  // developer_tools_ is copied once. The new view takes its own references, so opener and popup
  // can be deleted in either order.
  WebView *CreateRelated(WebViewEvents *events) override {
    auto *view = static_cast<WebKitWebView *>(g_object_new(
        Engine().webkit_web_view_get_type(), "related-view", view_, "user-content-manager",
        content_, "settings", Engine().webkit_web_view_get_settings(view_), nullptr));
    auto *related = new WebKitView(context_, content_, view, events);
    related->developer_tools_ = developer_tools_;
    return related;
  }

  // Captures the visible part of the page. True means only that the capture has started; the
  // outcome comes later through done. The path is copied into the job, but context must stay valid
  // until done has run, even if the view is deleted first.
  bool SavePng(const char *path, void (*done)(void *, bool), void *context) override {
    auto *job = new SnapshotJob{path, done, context};
    Engine().webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                         WEBKIT_SNAPSHOT_OPTIONS_NONE, cancel_, OnSnapshot, job);
    return true;
  }

  // Clears the style sheets as well as the scripts, so sheets from AddUserStyleSheet must be added
  // again. As the manager is shared, related views lose theirs too.
  void RemoveDocumentStartScripts() override {
    Engine().webkit_user_content_manager_remove_all_scripts(content_);
    Engine().webkit_user_content_manager_remove_all_style_sheets(content_);
  }

  void AddUserStyleSheet(const char *css) override {
    if (!css) return;
    WebKitUserStyleSheet *sheet = Engine().webkit_user_style_sheet_new(
        css, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    Engine().webkit_user_content_manager_add_style_sheet(content_, sheet);
    Engine().webkit_user_style_sheet_unref(sheet);
  }

  bool AddMessageHandler(const char *name) override {
    if (!name || !name[0]) return false;
    // The name becomes the signal's detail, so a handler for "host" connects to
    // "script-message-received::host" and hears only messages posted to that name.
    std::string signal = std::string("script-message-received::") + name;
    // Views made related share the manager: the first one registers.
    Engine().webkit_user_content_manager_register_script_message_handler(content_, name);
    message_handler_ = name;
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(OnScriptMessageSignal), this);
    return true;
  }

  bool SetZoom(double level) override {
    // Written as a negation so that NaN, for which every comparison is false, is refused along
    // with zero and negative levels.
    if (!(level > 0)) return false;
    Engine().webkit_web_view_set_zoom_level(view_, level);
    return true;
  }

  double GetZoom() override { return Engine().webkit_web_view_get_zoom_level(view_); }

  bool ExecuteEditingCommand(const char *command) override {
    if (!command) return false;
    Engine().webkit_web_view_execute_editing_command(view_, command);
    return true;
  }

  // Calls a page function with two texts. The name may be a dotted path: "app.onEvent" gives the
  // body "return app.onEvent(first, second);", while a name with a space, quote or bracket is
  // refused because it would become part of the script. Both texts must be valid UTF-8, as
  // GVariant strings require.
  bool CallFunction(const char *name, const char *first, const char *second) override {
    if (!name || !first || !second) return false;
    for (const char *c = name; *c; ++c)
      if (!g_ascii_isalnum(*c) && *c != '_' && *c != '$' && *c != '.') return false;
    // The texts travel as arguments, never as script text.
    std::string body = std::string("return ") + name + "(first, second);";
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "first", g_variant_new_string(first));
    g_variant_dict_insert_value(&arguments, "second", g_variant_new_string(second));
    // The engine runs the body inside a function of its own, which is what makes the return
    // statement legal. g_variant_dict_end gives a floating variant that the call takes over, so
    // nothing is left to free here.
    Engine().webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1,
                                                           g_variant_dict_end(&arguments),
                                                           nullptr, nullptr, nullptr, nullptr,
                                                           nullptr);
    return true;
  }

  // Works in two steps: fetch the list of cached records, then remove the matching ones in
  // OnCacheFetched. There is no cancellable, so the job can outlast the view, and context must
  // stay valid until done has run.
  bool RemoveCachedData(const char *host, void (*done)(void *, int32_t, int32_t),
                        void *context) override {
    if (!host) return false;
    auto *job = new CacheJob{host, done, context,
                             Engine().webkit_web_context_get_website_data_manager(context_)};
    // The getter only lends the manager. The job needs a reference of its own because the view,
    // and with it the context, may be gone when the fetch ends.
    g_object_ref(job->manager);
    Engine().webkit_website_data_manager_fetch(job->manager, kCacheTypes, nullptr, OnCacheFetched,
                                              job);
    return true;
  }

  const char *GetUri() override {
    const char *uri = Engine().webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }

 private:
  struct SnapshotJob {
    std::string path;
    void (*done)(void *, bool);
    void *context;
  };

  // Runs once per SavePng, also when the capture failed or was cancelled; the surface is then null
  // and done gets false. The unique_ptr frees the job after done returns.
  static void OnSnapshot(GObject *source, GAsyncResult *result, gpointer data) {
    std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob *>(data));
    cairo_surface_t *surface =
        Engine().webkit_web_view_get_snapshot_finish(
            PlatformWebKit_AsWebView(Engine(), source), result, nullptr);
    bool ok = surface && cairo_surface_write_to_png(surface, job->path.c_str()) ==
                             CAIRO_STATUS_SUCCESS;
    if (surface) cairo_surface_destroy(surface);
    if (job->done) job->done(job->context, ok);
  }

  // Only the start and the finish are passed on; the redirect and commit stages in between are
  // ignored. WebKit also reports a finish after a failed load, so OnLoadFinished alone is no proof
  // of success.
  static void OnLoadChanged(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
    auto *self = static_cast<WebKitView *>(data);
    const char *uri = Engine().webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_STARTED) self->events_->OnLoadStarted(self, uri ? uri : "");
    if (event == WEBKIT_LOAD_FINISHED) self->events_->OnLoadFinished(self, uri ? uri : "");
  }

  struct CacheJob {
    std::string host;
    void (*done)(void *, int32_t, int32_t);
    void *context;
    WebKitWebsiteDataManager *manager;
  };
  // Limits both the fetch and the removal to the memory and disk caches, so cookies and other site
  // data are left alone.
  static constexpr WebKitWebsiteDataTypes kCacheTypes = static_cast<WebKitWebsiteDataTypes>(
      WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE);

  static void OnCacheFetched(GObject *, GAsyncResult *result, gpointer data) {
    auto *job = static_cast<CacheJob *>(data);
    GList *records =
        Engine().webkit_website_data_manager_fetch_finish(job->manager, result, nullptr);
    GList *matching = nullptr;
    int32_t checked = 0, removed = 0;
    for (GList *item = records; item; item = item->next) {
      checked++;
      auto *record = static_cast<WebKitWebsiteData *>(item->data);
      const char *name = Engine().webkit_website_data_get_name(record);
      // The host may match anywhere in the name: for "example.com", the records "example.com",
      // "cdn.example.com" and "other.org" give two matches, and done receives 2 removed and 3
      // checked.
      if (name && String_ContainsIgnoreCase(name, job->host.c_str())) {
        matching = g_list_prepend(matching, record);
        removed++;
      }
    }
    if (matching) {
      // Removal is started without waiting for its result, so the number given to done counts the
      // records chosen for removal, not confirmed deletions.
      Engine().webkit_website_data_manager_remove(job->manager, kCacheTypes, matching, nullptr,
                                                     nullptr, nullptr);
      // The matching list borrows its records from the full list, so only its nodes are freed
      // here. The records themselves are released once, with the full list below.
      g_list_free(matching);
    }
    g_list_free_full(records,
                     reinterpret_cast<GDestroyNotify>(Engine().webkit_website_data_unref));
    if (job->done) job->done(job->context, removed, checked);
    g_object_unref(job->manager);
    delete job;
  }

  static void OnTitleNotify(WebKitWebView *view, GParamSpec *, gpointer data) {
    auto *self = static_cast<WebKitView *>(data);
    const char *title = Engine().webkit_web_view_get_title(view);
    self->events_->OnTitleChanged(self, title ? title : "");
  }

  static gboolean OnLoadFailedSignal(WebKitWebView *, WebKitLoadEvent, const char *uri,
                                     GError *error, gpointer data) {
    auto *self = static_cast<WebKitView *>(data);
    self->events_->OnLoadFailed(self, uri ? uri : "", error ? error->code : 0);
    // FALSE lets WebKit go on with its own handling of the failure after the events have been
    // told.
    return FALSE;
  }

  static gboolean OnScriptDialogSignal(WebKitWebView *, WebKitScriptDialog *dialog,
                                       gpointer data) {
    auto *self = static_cast<WebKitView *>(data);
    // Alert is the starting value, so a dialog type not listed below is reported as an alert.
    int32_t kind = WEBVIEW_DIALOG_ALERT;
    switch (Engine().webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM: kind = WEBVIEW_DIALOG_CONFIRM; break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: kind = WEBVIEW_DIALOG_PROMPT; break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: kind = WEBVIEW_DIALOG_BEFORE_UNLOAD; break;
    default: break;
    }
    const char *text = Engine().webkit_script_dialog_get_message(dialog);
    bool accepted = false;
    // When the events don't handle the dialog, FALSE makes WebKit show its own. The accepted flag
    // matters only for the two kinds that take a yes or no.
    if (!self->events_->OnScriptDialog(self, kind, text ? text : "", &accepted)) return FALSE;
    if (kind == WEBVIEW_DIALOG_CONFIRM || kind == WEBVIEW_DIALOG_BEFORE_UNLOAD)
      Engine().webkit_script_dialog_confirm_set_confirmed(dialog, accepted);
    return TRUE;
  }

  static gboolean OnAuthenticateSignal(WebKitWebView *, WebKitAuthenticationRequest *request,
                                       gpointer data) {
    auto *self = static_cast<WebKitView *>(data);
    char user[1024] = "", password[1024] = "";
    const char *host = Engine().webkit_authentication_request_get_host(request);
    // One size is passed for both buffers, so user and password must be declared with the same
    // length.
    int32_t answer = self->events_->OnAuthenticate(
        self, Engine().webkit_authentication_request_is_for_proxy(request), host ? host : "",
        user, password, sizeof(user));
    // FALSE leaves the question to WebKit. In the two other cases the request is settled here, by
    // cancelling or by a credential kept for the session, and TRUE stops WebKit from asking as
    // well.
    if (answer == WEBVIEW_AUTH_DEFAULT) return FALSE;
    if (answer == WEBVIEW_AUTH_CANCEL) {
      Engine().webkit_authentication_request_cancel(request);
      return TRUE;
    }
    WebKitCredential *credential = Engine().webkit_credential_new(
        user, password, WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    Engine().webkit_authentication_request_authenticate(request, credential);
    Engine().webkit_credential_free(credential);
    return TRUE;
  }

  static void OnScriptMessageSignal(WebKitUserContentManager *, WebKitJavascriptResult *result,
                                    gpointer data) {
    auto *self = static_cast<WebKitView *>(data);
    JSCValue *value =
        result ? Engine().webkit_javascript_result_get_js_value(result) : nullptr;
    char *json = value ? Engine().jsc_value_to_json(value, 0) : nullptr;
    // The message reaches the events as JSON text; a value that can't be turned into JSON arrives
    // as "null". The text is freed right after the call, so the events must copy what they want to
    // keep.
    self->events_->OnScriptMessage(self, self->message_handler_.c_str(), json ? json : "null");
    g_free(json);
  }

  static void OnGeometryNotify(WebKitWindowProperties *properties, GParamSpec *, gpointer data) {
    auto *self = static_cast<WebKitView *>(data);
    GdkRectangle geometry = {0, 0, 0, 0};
    Engine().webkit_window_properties_get_geometry(properties, &geometry);
    self->events_->OnGeometryChanged(self, geometry.x, geometry.y, geometry.width,
                                     geometry.height);
  }

  // Asks the events for a view to hold the popup; null refuses it. The view returned should come
  // from CreateRelated on this view, because WebKit requires the two to be related.
  static GtkWidget *OnCreateSignal(WebKitWebView *, WebKitNavigationAction *action,
                                   gpointer data) {
    auto *self = static_cast<WebKitView *>(data);
    WebKitURIRequest *request = Engine().webkit_navigation_action_get_request(action);
    const char *uri = request ? Engine().webkit_uri_request_get_uri(request) : nullptr;
    WebView *popup = self->events_->OnCreate(self, uri ? uri : "");
    // WebKit takes the returned reference over; the popup's own stays ours.
    return popup ? GTK_WIDGET(g_object_ref(popup->GetWidget())) : nullptr;
  }

  static void OnReadyToShowSignal(WebKitWebView *view, gpointer data) {
    auto *self = static_cast<WebKitView *>(data);
    WebKitWindowProperties *properties =
        Engine().webkit_web_view_get_window_properties(view);
    GdkRectangle geometry = {0, 0, 0, 0};
    if (properties) Engine().webkit_window_properties_get_geometry(properties, &geometry);
    // A popup opened without a size leaves width or height at zero. The flag then tells the events
    // to pick a size of their own and not use the zeros.
    bool has_geometry = geometry.width > 0 && geometry.height > 0;
    self->events_->OnReadyToShow(self, has_geometry, geometry.x, geometry.y, geometry.width,
                                 geometry.height);
  }

  static void OnCloseSignal(WebKitWebView *, gpointer data) {
    auto *self = static_cast<WebKitView *>(data);
    self->events_->OnCloseRequested(self);
  }

  static void OnProcessGone(WebKitWebView *, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
    auto *self = static_cast<WebKitView *>(data);
    KVT_LOG(LOG_ERROR, 0, "Web process ended (%d)", static_cast<int>(reason));
    self->events_->OnWebProcessGone(self);
  }

  // Without developer tools the page gets no context menu at all.
  static gboolean OnContextMenu(WebKitWebView *, WebKitContextMenu *, GdkEvent *,
                                WebKitHitTestResult *, gpointer data) {
    auto *self = static_cast<WebKitView *>(data);
    bool refused = self->events_->OnContextMenu(self);
    // TRUE suppresses the menu. It appears only if the events don't refuse it and developer tools
    // are on; the events are asked in either case.
    return refused || !self->developer_tools_;
  }

  WebKitWebContext *context_;
  WebKitUserContentManager *content_;
  WebKitWebView *view_;
  WebViewEvents *events_;
  GCancellable *cancel_;
  bool developer_tools_ = true;
  // One name per view, the last given to AddMessageHandler; script messages are reported under it.
  std::string message_handler_;
};

// Entry point for all requests to the content scheme in one context. The context may serve several
// views, so the target is found from the request's own web view. After the events get the wrapped
// request, answering it is their duty.
void OnSchemeRequest(WebKitURISchemeRequest *request, gpointer data) {
  int64_t max_body = *static_cast<int64_t *>(data);
  WebKitWebView *web_view = Engine().webkit_uri_scheme_request_get_web_view(request);
  WebKitView *view = web_view ? ViewOf(web_view) : nullptr;
  auto *wrapped = new SchemeRequest(request, max_body);
  if (!view) {
    wrapped->RespondNone();
    return;
  }
  view->events()->OnSchemeRequest(view, wrapped);
}

// A web context of its own for a new top-level view.
WebKitWebContext *CreateContext(const WebViewOptions &options) {
  const PlatformWebKit &webkit = Engine();
  WebKitWebsiteDataManager *data =
      options.data_folder
          ? webkit.webkit_website_data_manager_new("base-data-directory", options.data_folder,
                                                   "base-cache-directory", options.data_folder,
                                                   nullptr)
          : webkit.webkit_website_data_manager_new_ephemeral();
  WebKitWebContext *context = webkit.webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (options.content_scheme) {
    // Marks the scheme as secure, so that its pages are not treated as insecure content, and as
    // open to cross-origin requests. This is done here, before a view exists that could load from
    // it.
    WebKitSecurityManager *security = webkit.webkit_web_context_get_security_manager(context);
    webkit.webkit_security_manager_register_uri_scheme_as_secure(security,
                                                                 options.content_scheme);
    webkit.webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                       options.content_scheme);
    // WebKit may keep the context past our views, so the handler's data is
    // its own, freed with the registration.
    webkit.webkit_web_context_register_uri_scheme(
        context, options.content_scheme, OnSchemeRequest, new int64_t(options.max_body),
        [](gpointer data) { delete static_cast<int64_t *>(data); });
  }
  return context;
}

} // namespace

bool WebView_LoadEngine() {
  if (PlatformWebKit_Load()) return true;
  // Once: every view asked for after would only say it again.
  static std::atomic<bool> said{false};
  // exchange returns the old value, so just the first failing call sees false and logs, even if
  // several threads get here together.
  if (!said.exchange(true))
    KVT_LOG(LOG_ERROR, 0, "Web engine - WebKitGTK cannot be loaded: %s",
            PlatformWebKit_GetError());
  return false;
}

const char *WebView_GetEngineError() { return PlatformWebKit_GetError(); }

// Checks for a display before trying the engine, and returns null if either is missing. On success
// the caller owns the view, while events is only borrowed and must outlive it.
WebView *WebView_CreateWebKit(const WebViewOptions &options, WebViewEvents *events) {
  if (!events || !NativeUI_HasDisplay() || !WebView_LoadEngine()) return nullptr;
  const PlatformWebKit &webkit = Engine();
  WebKitWebContext *context = CreateContext(options);
  WebKitUserContentManager *content = webkit.webkit_user_content_manager_new();
  auto *view = static_cast<WebKitWebView *>(
      g_object_new(webkit.webkit_web_view_get_type(), "web-context", context,
                   "user-content-manager", content, nullptr));
  // Skin pages open their popups from script (window.open) as well as from
  // clicks; the popups are windows of this program either way.
  webkit.webkit_settings_set_javascript_can_open_windows_automatically(
      webkit.webkit_web_view_get_settings(view), TRUE);
  auto *made = new WebKitView(context, content, view, events);
  // The view took references of its own to both objects, so the ones from their creation are
  // dropped.
  g_object_unref(content);
  g_object_unref(context);
  return made;
}

// Runs events already waiting, without blocking for new ones. A limit of 0.05 seconds sets the
// deadline 50000 microseconds ahead; 0 runs nothing. The time is checked between events, so one
// slow callback can overrun it.
void WebView_DispatchPending(double max_seconds) {
  gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(max_seconds * 1e6);
  while (g_main_context_pending(nullptr) && g_get_monotonic_time() < deadline)
    g_main_context_iteration(nullptr, FALSE);
}

namespace {

struct IdleCall {
  void (*fn)(void *);
  void *context;
};

gboolean RunIdleCall(gpointer data) {
  auto *call = static_cast<IdleCall *>(data);
  call->fn(call->context);
  // Makes the call run once; GLib then drops the source and frees the IdleCall through the destroy
  // function given in WebView_PostIdle.
  return G_SOURCE_REMOVE;
}

} // namespace

// Queues fn for a turn of the main loop with nothing more urgent to do and returns an id for
// WebView_CancelIdle, or 0 if fn is null. Cancelling also frees the IdleCall, through the same
// destroy function, without running it.
uint32_t WebView_PostIdle(void (*fn)(void *context), void *context) {
  if (fn == nullptr) return 0;
  return g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, RunIdleCall, new IdleCall{fn, context},
                         [](gpointer data) { delete static_cast<IdleCall *>(data); });
}

// Pass only the id of a call that is still waiting. Once it has run the source is gone, and GLib
// complains about an unknown id.
void WebView_CancelIdle(uint32_t id) {
  if (id != 0) g_source_remove(id);
}

namespace {

struct WindowWatch {
  void (*gone)(void *);
  void *context;
};

void OnWatchedWindowDestroyed(GtkWidget *, gpointer data) {
  auto *watch = static_cast<WindowWatch *>(data);
  watch->gone(watch->context);
}

} // namespace

// Calls gone when the window is destroyed and returns the signal handler's id, or 0 if nothing was
// connected. The WindowWatch belongs to the connection: GLib deletes it when the handler is
// disconnected or the window goes away.
uint64_t WebView_WatchWindow(void *native_window, void (*gone)(void *context), void *context) {
  if (native_window == nullptr || gone == nullptr || !GTK_IS_WIDGET(native_window)) return 0;
  return g_signal_connect_data(
      native_window, "destroy", G_CALLBACK(OnWatchedWindowDestroyed), new WindowWatch{gone, context},
      [](gpointer data, GClosure *) { delete static_cast<WindowWatch *>(data); }, GConnectFlags(0));
}

void WebView_UnwatchWindow(void *native_window, uint64_t watch) {
  if (native_window == nullptr || watch == 0 || !GTK_IS_WIDGET(native_window)) return;
  // The handler may already be gone if the window has been destroyed, and disconnecting an unknown
  // id makes GLib warn. The window's memory must still be held by someone, as the checks read from
  // it.
  if (g_signal_handler_is_connected(native_window, static_cast<gulong>(watch)))
    g_signal_handler_disconnect(native_window, static_cast<gulong>(watch));
}

// Puts the view's widget into an empty top-level window and shows it. A window holds one child, so
// an occupied one is refused, as is one already being destroyed. The window adds its own
// reference; the view keeps the one it had.
bool WebView_PutInWindow(WebView *view, void *native_window) {
  if (view == nullptr || native_window == nullptr) return false;
  GtkWidget *widget = static_cast<GtkWidget *>(view->GetWidget());
  if (!GTK_IS_WINDOW(native_window) || gtk_widget_in_destruction(GTK_WIDGET(native_window)))
    return false;
  GtkContainer *window = GTK_CONTAINER(native_window);
  if (gtk_bin_get_child(GTK_BIN(window)) != nullptr) return false;
  gtk_container_add(window, widget);
  gtk_widget_show(widget);
  return true;
}

const char *WebView_GetEngineName() { return "WebKitGTK"; }

// Loads the engine if needed, since the version comes from the library in use at run time. Gives
// an empty string when it can't be loaded.
void WebView_GetEngineVersion(char *out, int32_t size) {
  if (!WebView_LoadEngine()) {
    if (size > 0) out[0] = '\0';
    return;
  }
  const PlatformWebKit &webkit = Engine();
  String_Format(out, size, "%u.%u.%u", webkit.webkit_get_major_version(),
                webkit.webkit_get_minor_version(), webkit.webkit_get_micro_version());
}

namespace {

// Set only while WebView_RunMainLoop is running, which is how the two functions below tell a
// running loop from none. Neither variable is guarded by a lock.
GMainLoop *g_main_loop_running = nullptr;
bool g_quit_pending = false;

} // namespace

bool WebView_RunMainLoop() {
  if (g_main_loop_running != nullptr) return false;
  // A quit asked for before the loop started is used up here: the run returns true at once and the
  // next one runs normally. Without this, a quit during startup would be lost and the loop would
  // not end.
  if (g_quit_pending) {
    g_quit_pending = false;
    return true;
  }
  g_main_loop_running = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(g_main_loop_running);
  g_main_loop_unref(g_main_loop_running);
  g_main_loop_running = nullptr;
  return true;
}

bool WebView_QuitMainLoop() {
  // With no loop running the quit is remembered for the next run. Several such calls count as one,
  // because it is a flag and not a counter.
  if (g_main_loop_running == nullptr) {
    g_quit_pending = true;
    return true;
  }
  g_main_loop_quit(g_main_loop_running);
  return true;
}
