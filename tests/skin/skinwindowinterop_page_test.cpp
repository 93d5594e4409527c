// The window's script class from a real page: the host program runs a skin
// under the real web engine on the private X server; the page creates its
// window object, calls it, opens a message box whose answer comes back
// through the page's own callback, and ends the run with an exit code that
// says what the page saw.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/exe_tools.h"
#include "tests/support/file_tree.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_home.h"
#include "tests/support/xvfb_display.h"

namespace {

// Each finding the page does not expect adds its own amount to the code;
// the answer's button bit is the rest.
const char kPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Ask</title></head><body><script>
function call(id, m) {
  var text = NativeInterop.invoke(id, JSON.stringify(m));
  return text === null ? undefined : JSON.parse(text).returnValue;
}
// A ready page closes only when it agrees, and only once its objects are
// gone: it lets go of them before the run ends.
function finish(code) {
  call(win, {method: 'setCanClose', canClose: true});
  NativeInterop.releaseInstance(win);
  NativeInterop.releaseInstance(center);
  var manager = NativeInterop.createInstance('KVT.WorkflowManager');
  NativeInterop.invoke(manager, JSON.stringify({
    method: 'addWorkflow',
    json: {url: location.origin + '/hello.yaml', macros: {code: String(code)}},
    callbackId: 'end'
  }));
  NativeInterop.releaseInstance(manager);
}
var win = NativeInterop.createInstance('KVT.SkinWindow');
var problems = 0;
if (call(win, {method: 'getTitle'}) !== 'Page Test') problems += 16;
if (call(win, {method: 'getConfig', key: 'minWidth', defaultValue: ''}) !== '480') problems += 32;
if (NativeInterop.invoke(win, JSON.stringify({method: 'messageBox', text: 'x'})) !== null) problems += 64;
var answers = 0;
window.DispatchInteropCallback = function (id, json) {
  JSON.parse(json).forEach(function (m) {
    if (m.callbackId !== 'ask') return;
    answers++;
    var right = m.sender === win && m.type === 'SkinWindow' && m.info.successful === true;
    finish(problems + m.info.result + (right ? 0 : 100));
  });
};
var center = NativeInterop.createInstance('KVT.NotificationCenter');
call(win, {method: 'loaded'});
if (call(win, {method: 'messageBox', text: 'Go on with the page test?', caption: 'Page Question',
               type: 12, callbackId: 'ask'}) !== true) finish(problems + 120);
</script></body></html>
)";

TEST(SkinWindowInteropPage, AMessageBoxAnswerReachesTheRealPagesCallback) {
  if (!Tool_Available("Xvfb")) GTEST_SKIP() << "no Xvfb";
  ASSERT_NE(XvfbDisplay_Shared(false), nullptr);
  TempTree skin;
  skin.Write("app.json", R"({"name": "KvtPageTest", "allowMultiple": true})");
  skin.Write("main.json", R"({"url": "{contentUrl}index.html", "title": "Page Test",
                              "visible": true, "minWidth": 480, "minHeight": 320})");
  skin.Write("hello.yaml", "start:\n  type: Shutdown\n  exitCode: \"{code}\"\n");
  skin.Write("index.html", kPage);

  // The box's default button (Yes) is pressed once it is up.
  std::thread answer([] {
    std::string xid = X_WaitForWindow("^Page Question$");
    if (xid.empty()) return;
    X_Run({"xdotool", "windowactivate", "--sync", xid});
    X_Run({"xdotool", "key", "--delay", "200", "Return"});
  });
  HostProcessRun run;
  run.program = KVT_HOST_PROGRAM;
  run.arguments = {"--skin=" + skin.root(), "--debug"};
  run.set = HostProcess_DisplayEnvironment();
  HostProcessResult result = HostProcess_Run(run);
  answer.join();
  // The run's log, in the display's private home.
  const std::string log = ReadTextFile(std::string(getenv("XDG_DATA_HOME")) +
                                       "/Kavrel Works/host.developer.log");
  EXPECT_FALSE(result.killed) << log;
  ASSERT_TRUE(result.exited) << result.signal << result.err;
  EXPECT_EQ(result.code, 4) << result.err; // Yes, and nothing else amiss
}

} // namespace
