// The WebKitGTK web view for real, on a private X server: a page under the
// content scheme calls back into the process with synchronous requests (the
// way the skin's scripts reach native objects), and what it shows is read
// back as pixels.

#include <cstdlib>
#include <string>
#include <vector>

#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "browser/webview.h"
#include "core/memstream.h"
#include "core/stream.h"
#include "tests/support/temp_home.h"
#include "tests/support/webkit_display.h"

namespace {

// Initialising this constant makes the call before main starts the tests.
const bool kDisplay = WebKitDisplay_Register();

std::string PathOf(const std::string &uri) {
  size_t scheme = uri.find("://");
  size_t path = uri.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return path == std::string::npos ? "/" : uri.substr(path);
}

// Only 16 bytes long; the /big answer repeats it 131072 times, which makes 2097152 bytes.
const char kTwoMiB[] = "0123456789abcdef";

// The page of the bridge test: every call the skin's scripts make, each
// answer checked in the page, the findings posted back as one report.
const char kBridgePage[] = R"(<!doctype html><html><body><script>
function x(method, path, body) {
  var r = new XMLHttpRequest();
  r.open(method, path, false);
  r.send(body === undefined ? null : body);
  return r;
}
var out = {};
try {
  var c = x('POST', '/instances/', JSON.stringify({typename: 'Test.Echo', window: 'w1'}));
  out.create = c.status + ' ' + c.responseText;
  var id = c.responseText;
  var i = x('POST', '/instances/' + id, JSON.stringify({method: 'echo', text: 'Grüße ☃ 𝄞'}));
  out.invoke = i.status;
  out.invokeParsed = JSON.parse(i.responseText).text === 'Grüße ☃ 𝄞 zurück';
  var s = x('GET', '/slow');
  out.slow = s.status + ' ' + s.responseText;
  out.head = x('HEAD', '/instances/' + id).status;
  out.del = x('DELETE', '/instances/' + id).status;
  out.headGone = x('HEAD', '/instances/' + id).status;
  out.delGone = x('DELETE', '/instances/' + id).status;
  out.bigBody = x('POST', '/count', 'a'.repeat(3 * 1024 * 1024 - 1) + 'z').responseText;
  var big = x('GET', '/big').responseText;
  out.bigAnswer = big.length + ' ' + (big === '0123456789abcdef'.repeat(131072));
  var streamed = x('GET', '/stream').responseText;
  out.stream = streamed.length + ' ' + (streamed === 'streamed body '.repeat(100000));
  try { x('GET', '/none'); out.none = 'answered'; } catch (e) { out.none = e.name; }
} catch (e) { out.error = String(e); }
x('POST', '/report', JSON.stringify(out));
</script></body></html>)";

// Holds copies, so the records can be examined after their requests have been answered.
struct Recorded {
  std::string method, path, body;
};

// Answers the page's requests as the skin's bridge would, and keeps what it
// saw.
class BridgeEvents : public WebViewEvents {
 public:
  std::vector<Recorded> requests;
  std::vector<std::string> loads;
  std::string report;
  // Polled by the test's PumpUntil, and set only once report has been filled.
  bool reported = false;
  // Remembers the DELETE, so that later HEAD and DELETE requests find the instance gone.
  bool deleted = false;

  void OnLoadStarted(WebView *, const char *url) override { loads.push_back(url); }

  // Each request gets one answer: at once in most branches, from a timer for /slow, and as a
  // failure for a path nobody serves. The page waits in a synchronous request meanwhile, so a
  // branch that returned without arranging an answer would leave the test waiting.
  void OnSchemeRequest(WebView *, WebViewSchemeRequest *request) override {
    const char *data = nullptr;
    int64_t length = 0;
    EXPECT_TRUE(request->GetBody(&data, &length));
    // The body is copied by its length, not up to a NUL.
    Recorded seen{request->GetMethod(), PathOf(request->GetUri()),
                  std::string(data, static_cast<size_t>(length))};
    requests.push_back(seen);
    const std::string &path = seen.path;
    const std::string &method = seen.method;
    if (path == "/index.html") return Text(request, 200, kBridgePage, "text/html; charset=utf-8");
    if (path == "/instances/" && method == "POST") return Text(request, 201, "id-1");
    if (path == "/instances/id-1" && method == "POST") {
      std::string text = seen.body;
      // The page writes text as the last member, so the last quote in the body closes its value.
      // The value starts 8 characters after the match, the length of "text":" with its quotes. The
      // cut-out piece is still JSON-escaped and can go straight into the answer.
      size_t end = text.rfind('"');
      std::string answer = "{\"text\":\"" +
                           text.substr(text.find("\"text\":\"") + 8,
                                       end - text.find("\"text\":\"") - 8) +
                           " zurück\"}";
      return Text(request, 200, answer, "application/json");
    }
    if (path == "/instances/id-1" && (method == "HEAD" || method == "DELETE")) {
      // Chosen before the flag changes, so the first DELETE gets 204 and every later HEAD or
      // DELETE gets 404.
      int32_t status = deleted ? 404 : 204;
      if (method == "DELETE") deleted = true;
      return request->Respond(status, status == 204 ? "No Content" : "Object Not Found",
                              nullptr, nullptr, 0);
    }
    if (path == "/slow") {
      // Finished later from the main loop, as a request waiting on a task is.
      g_timeout_add(
          50,
          [](gpointer pending) -> gboolean {
            // The request has to stay usable after the handler has returned. Returning FALSE
            // removes the timer, so the answer is sent only once.
            Text(static_cast<WebViewSchemeRequest *>(pending), 200, "late");
            return FALSE;
          },
          request);
      return;
    }
    // Size and last character together show that a large upload came complete: 3 MiB ending in z
    // gives "3145728 z". Taking the last character needs a body that is not empty.
    if (path == "/count")
      return Text(request, 200,
                  std::to_string(seen.body.size()) + " " + seen.body.substr(seen.body.size() - 1));
    if (path == "/big") {
      std::string big;
      for (int i = 0; i < 131072; i++) big += kTwoMiB;
      return Text(request, 200, big);
    }
    if (path == "/stream") {
      // A body of unknown length, read from one of our streams.
      MemStream *body = MemStream_Create();
      MemStream_SetAutoGrow(body, true);
      int32_t written = 0;
      // 14 bytes each time, without the terminator, 1400000 in all.
      for (int i = 0; i < 100000; i++) MemStream_Append(body, "streamed body ", 14, &written);
      // Back to the start, so that the engine reads the body from its first byte.
      MemStream_Seek(body, 0, STREAM_SEEK_SET);
      const char *headers[] = {"Content-Type", "text/plain", nullptr};
      // The length of -1 means unknown, so the end of the stream ends the body. The stream must
      // outlive this handler, which is why it is not released here but through ReleaseBody.
      return request->RespondStream(200, "OK", headers, MemStream_GetStream(body), -1,
                                    ReleaseBody, body);
    }
    if (path == "/report") {
      report = seen.body;
      reported = true;
      return Text(request, 204, "");
    }
    // No response at all, which the page sees as a NetworkError exception instead of a status.
    request->RespondNone();
  }

  // Called when the engine is done with the stream. It releases the reference made for the request
  // and counts the call so that the test can see it happened.
  static void ReleaseBody(void *owner) {
    auto *body = static_cast<MemStream *>(owner);
    MemStream_Release(&body);
    released_bodies++;
  }
  // Static because the callback receives only the body, not the events object. It is never reset,
  // so the expected count of 1 holds for a single /stream request in the process.
  static int released_bodies;

  // Static so that the timer callback and PaintEvents can use it without a BridgeEvents object.
  // The headers are name and value pairs closed by a null, and the body goes by length, so an
  // empty string sends none.
  static void Text(WebViewSchemeRequest *request, int32_t status, const std::string &body,
                   const char *type = "text/plain") {
    const char *headers[] = {"Content-Type", type, nullptr};
    request->Respond(status, status < 300 ? "OK" : "Error", headers, body.data(),
                     static_cast<int64_t>(body.size()));
  }
};

int BridgeEvents::released_bodies = 0;

// A window holding one view over the content scheme.
struct Window {
  GtkWidget *window = nullptr;
  WebView *view = nullptr;

  // Creating the view can fail and leave it null; the window is still built, and the tests check
  // view before using it. The events object is only pointed to, so tests declare it first and it
  // is destroyed last.
  explicit Window(WebViewEvents *events, int32_t width = 400, int32_t height = 300) {
    WebViewOptions options;
    options.content_scheme = "kvtskin";
    view = WebView_CreateWebKit(options, events);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    if (view) gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view->GetWidget()));
    gtk_widget_show_all(window);
  }
  ~Window() {
    // The view goes before the window that contains its widget.
    delete view;
    gtk_widget_destroy(window);
  }
};

TEST(WebViewWebKit, PageReachesTheProcessThroughSynchronousRequests) {
  BridgeEvents events;
  Window window(&events);
  ASSERT_NE(window.view, nullptr);
  ASSERT_TRUE(window.view->Navigate("kvtskin://app.skin/index.html"));
  // Runs the main loop until the page posts its report. The page's requests are answered from this
  // same loop, so the test must not block in any other way.
  PumpUntil(events.reported);

  const std::string &report = events.report;
  SCOPED_TRACE(report);
  // The page sets this member only when an exception ends its script early, so a missing one means
  // that every step ran.
  EXPECT_EQ(PageReport_Field(report, "error"), "<missing>");
  EXPECT_EQ(PageReport_Field(report, "create"), "201 id-1");
  EXPECT_EQ(PageReport_Field(report, "invoke"), "200");
  // The page itself parses the answer and compares it with the original characters, so this covers
  // the text in both directions.
  EXPECT_EQ(PageReport_Field(report, "invokeParsed"), "true");
  EXPECT_EQ(PageReport_Field(report, "slow"), "200 late");
  EXPECT_EQ(PageReport_Field(report, "head"), "204");
  EXPECT_EQ(PageReport_Field(report, "del"), "204");
  EXPECT_EQ(PageReport_Field(report, "headGone"), "404");
  EXPECT_EQ(PageReport_Field(report, "delGone"), "404");
  EXPECT_EQ(PageReport_Field(report, "bigBody"), "3145728 z");
  EXPECT_EQ(PageReport_Field(report, "bigAnswer"), "2097152 true");
  EXPECT_EQ(PageReport_Field(report, "stream"), "1400000 true");
  EXPECT_EQ(PageReport_Field(report, "none"), "NetworkError");

  // The invoke body arrived as the page's UTF-8, byte for byte.
  bool seen_invoke = false;
  for (const Recorded &request : events.requests) {
    if (request.path != "/instances/id-1" || request.method != "POST") continue;
    seen_invoke = true;
    // The literal is split before the e because a hex escape takes in every hex digit that
    // follows, and "\x9Fe" would be read as one oversized escape.
    EXPECT_NE(request.body.find("Gr\xC3\xBC\xC3\x9F" "e \xE2\x98\x83 \xF0\x9D\x84\x9E"),
              std::string::npos);
  }
  // Without this, the loop would pass even if no invoke request had been recorded.
  EXPECT_TRUE(seen_invoke);
  // The engine let go of the streamed body.
  EXPECT_EQ(BridgeEvents::released_bodies, 1);
  // Fatal, because front() on an empty list is undefined.
  ASSERT_FALSE(events.loads.empty());
  EXPECT_EQ(events.loads.front(), "kvtskin://app.skin/index.html");
}

// A page that only paints, and reports once it has.
class PaintEvents : public WebViewEvents {
 public:
  bool reported = false;
  void OnSchemeRequest(WebView *, WebViewSchemeRequest *request) override {
    std::string path = PathOf(request->GetUri());
    if (path == "/ready") {
      reported = true;
      return BridgeEvents::Text(request, 204, "");
    }
    // Any path but /ready gets the page. An animation callback runs before its frame is painted,
    // so the second, nested one comes after the first frame, and only then does the page report.
    BridgeEvents::Text(request, 200,
                       "<!doctype html><html><body style='margin:0;background:#3060c0'>"
                       "<script>requestAnimationFrame(() => requestAnimationFrame(() => {"
                       "var r = new XMLHttpRequest(); r.open('GET', '/ready', false);"
                       "r.send(); }));</script></body></html>",
                       "text/html");
  }
};

TEST(WebViewWebKit, SnapshotShowsThePageColours) {
  PaintEvents events;
  Window window(&events, 200, 120);
  ASSERT_NE(window.view, nullptr);
  window.view->Navigate("kvtskin://app.skin/paint.html");
  PumpUntil(events.reported);

  TempHome scratch;
  std::string png = scratch.Join("snap.png");
  // Filled in by the callback through its address, so the function has to wait for finished before
  // it can look at ok or return.
  struct Done {
    bool finished = false, ok = false;
  } done;
  // The return value says only that the snapshot was started; whether the file was written comes
  // later through the callback.
  ASSERT_TRUE(window.view->SavePng(
      png.c_str(),
      [](void *context, bool ok) {
        auto *state = static_cast<Done *>(context);
        state->finished = true;
        state->ok = ok;
      },
      &done));
  PumpUntil(done.finished);
  ASSERT_TRUE(done.ok);

  cairo_surface_t *surface = cairo_image_surface_create_from_png(png.c_str());
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  int width = cairo_image_surface_get_width(surface);
  int height = cairo_image_surface_get_height(surface);
  ASSERT_GT(width, 10);
  ASSERT_GT(height, 10);
  // The middle pixel, well away from the edges. Rows are stepped by the stride, which may exceed
  // the width times 4; in a picture of 200 by 120 this is row 60 and byte 400 within it.
  const unsigned char *pixel = cairo_image_surface_get_data(surface) +
                               cairo_image_surface_get_stride(surface) * (height / 2) +
                               4 * (width / 2);
  // Cairo's ARGB32 is stored B, G, R, A on this little-endian machine.
  EXPECT_EQ(pixel[2], 0x30);
  EXPECT_EQ(pixel[1], 0x60);
  EXPECT_EQ(pixel[0], 0xc0);
  // The pixel pointer leads into the surface's own memory, so the surface is destroyed after the
  // last comparison.
  cairo_surface_destroy(surface);
}

// Developer tools off: no inspector, and the setting reaches the view.
TEST(WebViewWebKit, DeveloperToolsOffRefusesTheInspector) {
  // The base class is enough here, since no page is loaded and no request needs an answer.
  WebViewEvents events;
  Window window(&events);
  ASSERT_NE(window.view, nullptr);
  window.view->SetDeveloperToolsEnabled(false);
  EXPECT_FALSE(window.view->ShowInspector());
  char agent[512];
  ASSERT_TRUE(window.view->GetUserAgent(agent, sizeof(agent)));
  // The view still answers after the setting was changed, and with a WebKit agent string.
  EXPECT_NE(std::string(agent).find("AppleWebKit"), std::string::npos);
}

} // namespace
