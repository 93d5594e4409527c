// Notification end points over real pipes: curl and python3 as the peer on
// the wire, two end points joined in one process, and a hand-written server
// on a pipe for what a well-behaved end point never sends.
#include "workflow/notificationep.h"
#include "workflow/notificationep-internal.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cmdline.h"
#include "core/cryptsymmetric.h"
#include "core/dictionary.h"
#include "core/linux/platform-pipe.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/rc4.h"
#include "core/thread.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"
#include "tests/support/webserver_harness.h"

namespace {

// Runs a command on a thread of its own so the test's thread can keep
// serving; its output and exit status are read once it ends.
class Command {
public:
  // The thread is started in the constructor's body, when the members declared after it have been
  // initialised. It works on this object, which therefore has to stay in place until the thread
  // ends.
  explicit Command(const std::string &command) {
    thread_ = std::thread([this, command] {
      FILE *pipe = popen(command.c_str(), "r");
      if (pipe != nullptr) {
        char chunk[4096];
        size_t got = 0;
        while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output_.append(chunk, got);
        // If popen fails this is skipped: the status stays -1, the output is empty and done_ is
        // still set, so nobody waits for ever.
        status_ = pclose(pipe);
      }
      // Set last. Output and status are written by the other thread without a lock, so they may be
      // read only after done() has returned true.
      done_ = true;
    });
  }
  // Waits for the command to end, also when a failed assertion leaves the test early. The curl
  // calls therefore carry a --max-time.
  ~Command() { thread_.join(); }
  bool done() const { return done_; }
  const std::string &output() const { return output_; }

private:
  std::thread thread_;
  std::string output_;
  int status_ = -1;
  std::atomic<bool> done_{false};
};

// TCP sockets of this process in the listening state.
int OwnTcpListeners() {
  // Collects the socket inodes behind this process's descriptors and then looks them up in the
  // kernel's TCP table, which lists sockets of other processes too.
  std::set<std::string> inodes;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between listing and reading. With an error code the link then
    // reads as empty instead of throwing.
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // "socket:[" is 8 characters and the closing bracket one more: "socket:[12345]" has 14, so 14
    // - 9 = 5 characters from position 8 give 12345.
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::istringstream table(ReadTextFile("/proc/self/net/tcp"));
  std::string line;
  int count = 0;
  // The first line of the table holds the column titles.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> field;
    std::string word;
    while (fields >> word) field.push_back(word);
    // Column 3 is the state, where 0A means listening, and column 9 is the inode. The size check
    // comes first so that a short line isn't read past its end.
    if (field.size() > 9 && field[3] == "0A" && inodes.count(field[9]) != 0) count++;
  }
  return count;
}

// A notification as Record saw it, copied into strings. remote tells one that came from a peer
// from one that was fired here.
struct Fired {
  std::string type;
  std::string notification;
  std::string sender;
  bool remote = false;
  std::string value;
};

// Plays the main loop for the end points of a test. Make creates them, Step and Pump drive them,
// Observe fills fired_, and log_ catches their log lines, on which many checks and waits rest.
class NotificationEndPointTest : public ::testing::Test {
protected:
  void SetUp() override {
    NotificationCenter_Init();
    log_ = std::make_unique<LogCapture>(home_.Join("test.log"));
  }
  // The end points are destroyed while the log and the notification centre still exist, since both
  // are used by them. The timing is reset because it is not tied to one end point and would reach
  // the next test.
  void TearDown() override {
    for (NotificationEndPoint *&ep : end_points_) NotificationEndPoint_Destroy(&ep);
    NotificationEndPoint_SetTimingForTest(0, 0);
    // What the end points logged explains a failure.
    if (HasFailure())
      for (const std::string &line : log_->Lines()) fprintf(stderr, "log: %s\n", line.c_str());
    log_.reset();
    NotificationCenter_Uninit();
  }

  // The fixture keeps the end point and destroys it in TearDown, so a test may stop it but must
  // not destroy it.
  NotificationEndPoint *Make() {
    NotificationEndPoint *ep = NotificationEndPoint_Create();
    end_points_.push_back(ep);
    return ep;
  }

  // One main-loop step: events, notifications, end points.
  void Step() {
    // Nothing here moves without these calls, so a test that waits in any other way would wait in
    // vain. The short wait at the end keeps the loop from spinning.
    Thread_ProcessEvents();
    NotificationCenter_Process();
    for (NotificationEndPoint *ep : end_points_) NotificationEndPoint_Process(ep);
    Thread_WaitForWake(2);
  }
  // Steps until the condition holds; false after a patience far beyond any
  // real wait.
  bool Pump(const std::function<bool()> &condition) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tested before the clock and before a step, so one that already holds
    // returns true at once.
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      Step();
    }
    return true;
  }
  // Used to show that something does not happen: let time pass, then check that a count hasn't
  // moved.
  void PumpFor(int milliseconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < until) Step();
  }

  // A null instance takes notifications of any sender. fired_ is handed over by address and lives
  // as long as the fixture.
  void Observe(const char *type, const char *notification, const char *instance) {
    NotificationCenter_AddInstanceObserver(type, notification, instance, &fired_, Record);
  }
  static bool Record(void *user, const char *type, const char *notification, const char *sender,
                     Dictionary *info) {
    Fired entry{type, notification, sender != nullptr ? sender : "", false, ""};
    bool remote = false;
    // Without "isRemote" in the info the entry counts as local.
    if (info != nullptr && Dictionary_GetBoolean(info, "isRemote", &remote)) entry.remote = remote;
    const char *value = nullptr;
    if (info != nullptr && Dictionary_GetString(info, "value", &value)) entry.value = value;
    static_cast<std::vector<Fired> *>(user)->push_back(entry);
    return true;
  }
  int Count(const std::string &notification, bool remote) const {
    int count = 0;
    // The comparison adds 1 or 0 for each entry.
    for (const Fired &entry : fired_) count += entry.notification == notification && entry.remote == remote;
    return count;
  }

  static std::string IdOf(const std::string &url) { return url.substr(url.rfind('/') + 1); }
  // Each call issues a new id, so a test that needs the same URL again has to keep the string.
  static std::string MakeUrl(NotificationEndPoint *ep) {
    char url[NOTIFICATIONEP_URL_SIZE];
    EXPECT_TRUE(NotificationEndPoint_MakeUrl(ep, url, sizeof(url)));
    return url;
  }
  // curl as the peer; the shell that becomes curl leaves its process id
  // behind, which the end point's filter must allow.
  std::string Curl(NotificationEndPoint *ep, const std::string &url, const std::string &options) {
    // Removes the number left by an earlier curl, which AllowCurl could otherwise read and allow
    // in place of the new one.
    unlink(CurlPidFile().c_str());
    // "$$" is the shell's process id, and exec keeps that id when curl takes the shell's place.
    return "echo $$ > '" + CurlPidFile() + "'; exec curl -s --unix-socket '" +
           std::string(NotificationEndPoint_GetPipeName(ep)) + "' " + options + " '" + url + "'";
  }
  std::string CurlPidFile() const { return home_.Join("curl.pid"); }
  // Allows the curl started last, as a launcher allows the worker it started.
  void AllowCurl(NotificationEndPoint *ep) {
    std::string text;
    ASSERT_TRUE(Pump([&] {
      text = ReadTextFile(CurlPidFile());
      // The file may be seen half written: "12" of "1234" would allow the wrong process. The
      // newline comes last, so its arrival shows that the number is complete.
      return !text.empty() && text.back() == '\n';
    }));
    NotificationEndPoint_AllowProcess(ep, static_cast<uint32_t>(std::stoul(text)));
  }

  WebServerModules modules_;
  TempHome home_;
  std::unique_ptr<LogCapture> log_;
  std::vector<NotificationEndPoint *> end_points_;
  std::vector<Fired> fired_;
};

// ---- Wire --------------------------------------------------------------------------

TEST_F(NotificationEndPointTest, UrlsNameThePipeAndCarryFreshIds) {
  NotificationEndPoint *ep = Make();
  std::string id = NotificationEndPoint_GetId(ep);
  ASSERT_EQ(id.size(), 32u);
  std::string first = MakeUrl(ep);
  std::string second = MakeUrl(ep);
  // The host part is the pipe's name, "kvtep-" and the end point's id; the path is an id that is
  // new with each call.
  EXPECT_EQ(first.rfind("http://kvtep-" + id + "/", 0), 0u) << first;
  EXPECT_EQ(IdOf(first).size(), 32u);
  EXPECT_NE(IdOf(first), IdOf(second));
  EXPECT_EQ(IdOf(first).find_first_not_of("0123456789abcdef"), std::string::npos);
  // The fixed start takes 13 characters and the end point's id 32, so 20 bytes can't hold a URL.
  // The call has to fail and not return a shortened one.
  char small[20];
  EXPECT_FALSE(NotificationEndPoint_MakeUrl(ep, small, sizeof(small)));
  EXPECT_FALSE(NotificationEndPoint_RemovePendingUrl(ep, "no-slash"));
}

TEST_F(NotificationEndPointTest, ServesNoTcpPortAndAnswersUnknownPathsWith403) {
  NotificationEndPoint *ep = Make();
  ASSERT_TRUE(NotificationEndPoint_Start(ep));
  EXPECT_TRUE(NotificationEndPoint_IsListening(ep));
  std::string url = MakeUrl(ep);
  // Keeps the last slash. url itself isn't requested in the loop, so its id is still unused when
  // the streaming check needs it.
  std::string base = url.substr(0, url.rfind('/') + 1);
  std::string withdrawn = MakeUrl(ep);
  EXPECT_TRUE(NotificationEndPoint_RemovePendingUrl(ep, withdrawn.c_str()));
  struct Case {
    std::string url;
    std::string expected;
  };
  // An empty id, one that was never issued, and one that was issued and then withdrawn.
  const Case cases[] = {
      {base, "403"},
      {base + "not-an-id", "403"},
      {withdrawn, "403"},
  };
  for (const Case &c : cases) {
    // The header offers an address to connect back to. The last check of this test looks for that
    // name in the log to see whether it was followed.
    Command curl(Curl(ep, c.url, "-H 'EndPoint-URL: http://kvtep-unasked/0123' -o /dev/null -w '%{http_code}' --max-time 5"));
    // curl's process is let in first, so the 403 is about the path and not about who is asking.
    AllowCurl(ep);
    ASSERT_TRUE(Pump([&] { return curl.done(); }));
    EXPECT_EQ(curl.output(), c.expected) << c.url;
  }
  // The first use of an id streams; the second is refused.
  {
    // The stream has no end of its own, so --max-time cuts it off. curl still prints the status it
    // received.
    Command curl(Curl(ep, url, "-o /dev/null -w '%{http_code}' --max-time 1"));
    AllowCurl(ep);
    ASSERT_TRUE(Pump([&] { return curl.done(); }));
    EXPECT_EQ(curl.output(), "200");
  }
  Command again(Curl(ep, url, "-o /dev/null -w '%{http_code}' --max-time 5"));
  AllowCurl(ep);
  ASSERT_TRUE(Pump([&] { return again.done(); }));
  EXPECT_EQ(again.output(), "403");
  // Nothing of this process listens on TCP.
  EXPECT_EQ(OwnTcpListeners(), 0);
  // A request refused for its id never makes the end point connect anywhere.
  EXPECT_EQ(log_->Count("kvtep-unasked"), 0);
}

// python3's ARC4 deciphers what curl received raw: chunk sizes are the JSON
// lengths, ids count from "0", back-to-back messages are separate chunks.
TEST_F(NotificationEndPointTest, ChunksDecipherWithArc4) {
  if (!Python_HasCryptography()) GTEST_SKIP() << "python3-cryptography missing";
  NotificationEndPoint *ep = Make();
  ASSERT_TRUE(NotificationEndPoint_Start(ep));
  std::string url = MakeUrl(ep);
  std::string raw = home_.Join("raw.bin");
  std::string head = home_.Join("head.txt");
  // --raw keeps the chunk sizes and line ends in the file, where the script needs them. The
  // headers go to a file of their own.
  Command curl(Curl(ep, url, "--raw -H 'EndPoint-ID: curlpeer' -D '" + head + "' -o '" + raw +
                                 "' --max-time 3"));
  AllowCurl(ep);
  // Firing waits for the connection, because the script's output must begin with the message of id
  // 0.
  ASSERT_TRUE(Pump([&] { return NotificationEndPoint_IsConnected(ep); }));
  Dictionary *info = Dictionary_Create();
  Dictionary_SetString(info, "value", "first \"quoted\" \xc3\xa9");
  // "canLocal" must not keep the message from the peer. Neither this flag nor "canRemote" shows up
  // among the arguments the peer receives.
  Dictionary_SetBoolean(info, "canLocal", false);
  // Back to back, with no step between them.
  NotificationCenter_Fire("Task", "Status", "sender-1", info);
  NotificationCenter_Fire("Task", "Pause", "sender-2", nullptr);
  // Set only after "Status" was fired, which must still go out. "Secret" is fired with the flag
  // and must be missing from the script's output.
  Dictionary_SetBoolean(info, "canRemote", false);
  NotificationCenter_Fire("Task", "Secret", "sender-3", info);
  Dictionary_Release(&info);
  ASSERT_TRUE(Pump([&] { return curl.done(); }));
  std::string headers = ReadTextFile(head);
  EXPECT_NE(headers.find("EndPoint-ID: " + std::string(NotificationEndPoint_GetId(ep))),
            std::string::npos)
      << headers;
  EXPECT_NE(headers.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(headers.find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_NE(headers.find("EndPoint-PID: " + std::to_string(getpid())), std::string::npos);
  // One decryptor runs through all chunks, since the key stream continues from one message to the
  // next. The key is the id's text, not the bytes its hex digits stand for. For "5", line end, 5
  // bytes, line end: end is 1, the body is bytes 3 to 7, and the next chunk starts at 1 + 4 + 5 =
  // 10.
  const char *script = R"(
import sys, json
from cryptography.hazmat.primitives.ciphers import Cipher
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import ARC4
data = open(sys.argv[1], 'rb').read()
dec = Cipher(ARC4(sys.argv[2].encode()), mode=None).decryptor()
pos = 0
while pos < len(data):
    end = data.index(b'\r\n', pos)
    size = int(data[pos:end], 16)
    body = dec.update(data[end + 2:end + 2 + size])
    assert data[end + 2 + size:end + 4 + size] == b'\r\n'
    msg = json.loads(body)
    assert len(body) == size
    print(msg['id'], msg['type'], msg['notification'], msg['sender'],
          json.dumps(msg.get('arguments'), sort_keys=True))
    pos = end + 4 + size
)";
  std::string output;
  ASSERT_TRUE(Python_Run(script, {raw, IdOf(url)}, "", &output)) << output;
  // json.dumps writes the two UTF-8 bytes as one escaped character, and a message without
  // arguments prints null.
  EXPECT_EQ(output,
            "0 Task Status sender-1 {\"value\": \"first \\\"quoted\\\" \\u00e9\"}\n"
            "1 Task Pause sender-2 null\n")
      << output;
}

// ---- Two end points ------------------------------------------------------------------

TEST_F(NotificationEndPointTest, TwoEndPointsConnectAndCarryNotificationsBothWays) {
  NotificationEndPoint *user = Make();
  NotificationEndPoint *worker = Make();
  // Each observer is bound to one end point's id, so a count of two below means one "Connected"
  // from each side.
  Observe("NotificationEndPoint", "Connected", NotificationEndPoint_GetId(user));
  Observe("NotificationEndPoint", "Connected", NotificationEndPoint_GetId(worker));
  Observe("NotificationEndPoint", "Disconnected", nullptr);
  Observe("Task", "Pause", nullptr);
  Observe("Task", "Cancel", nullptr);
  ASSERT_TRUE(NotificationEndPoint_Start(user));
  ASSERT_TRUE(NotificationEndPoint_Start(worker));
  // Only this URL is passed on. The worker's request names a URL of its own in "EndPoint-URL",
  // which gives the other side its way back.
  std::string url = MakeUrl(user);
  // Both end points live in this process, neither as a worker: each allows
  // the process itself (a worker learns its launcher from "EndPoint-PID").
  NotificationEndPoint_AllowProcess(user, Platform_GetProcessId());
  NotificationEndPoint_AllowProcess(worker, Platform_GetProcessId());
  ASSERT_TRUE(NotificationEndPoint_AddPeer(worker, url.c_str()));
  // Another path on the same host changes nothing.
  EXPECT_TRUE(NotificationEndPoint_AddPeer(worker, (url.substr(0, url.rfind('/')) + "/other").c_str()));
  ASSERT_TRUE(Pump([&] { return Count("Connected", false) >= 2; }));
  EXPECT_TRUE(NotificationEndPoint_IsConnected(user));
  EXPECT_TRUE(NotificationEndPoint_IsConnected(worker));
  // Drops the "Connected" entries, so the loop over remote entries below sees only what is fired
  // from here on.
  fired_.clear();
  Dictionary *info = Dictionary_Create();
  Dictionary_SetString(info, "value", "v");
  NotificationCenter_Fire("Task", "Pause", "task-1", info);
  Dictionary_Release(&info);
  // One copy through each direction; none comes back a second time.
  ASSERT_TRUE(Pump([&] { return Count("Pause", true) >= 2; }));
  // If a received notification were sent on again, it would arrive during this time and raise the
  // count above two.
  PumpFor(200);
  EXPECT_EQ(Count("Pause", true), 2);
  for (const Fired &entry : fired_)
    if (entry.remote) {
      EXPECT_EQ(entry.sender, "task-1");
      EXPECT_EQ(entry.value, "v");
    }
  // An elevated end point drops what is not on its list.
  if (Platform_IsElevated()) {
    // "Cancel" isn't on the list for "Task". The drop is checked twice: nothing arrives, and a log
    // line names the pair.
    NotificationCenter_Fire("Task", "Cancel", "task-1", nullptr);
    PumpFor(300);
    EXPECT_EQ(Count("Cancel", true), 0);
    EXPECT_GE(log_->Count("Not allowed - Task.Cancel"), 1);
  }
  // One side going away disconnects the other, and from then on nothing
  // counts as connected through the half that has not closed yet.
  NotificationEndPoint_Stop(worker);
  ASSERT_TRUE(Pump([&] { return Count("Disconnected", false) >= 1; }));
  EXPECT_FALSE(NotificationEndPoint_IsConnected(user));
  EXPECT_GE(log_->Count("Removed endpoint - "), 1);
}

TEST_F(NotificationEndPointTest, AddPeerTakesOnlyEndPointPipes) {
  NotificationEndPoint *ep = Make();
  // The refusals cover hosts that aren't end point pipes, names with dots, a percent sign or a
  // backslash that could leave the pipe folder, an empty name, a URL without an id, another
  // scheme, an id of 36 characters and an empty text.
  const char *refused[] = {
      "http://127.0.0.1:8080/0123456789abcdef0123456789abcdef",
      "http://localhost/0123456789abcdef0123456789abcdef",
      "http://kvtep-a..b/0123456789abcdef0123456789abcdef",
      "http://kvtep-%2e%2e/0123456789abcdef0123456789abcdef",
      "http://kvtep-../0123456789abcdef0123456789abcdef",
      "http://kvtep-x\\y/0123456789abcdef0123456789abcdef",
      "http://kvtep-/0123456789abcdef0123456789abcdef",
      "http://kvtep-abc",
      "ftp://kvtep-abc/0123456789abcdef0123456789abcdef",
      "http://kvtep-abc/0123456789abcdef0123456789abcdef0123",
      "",
  };
  for (const char *url : refused) EXPECT_FALSE(NotificationEndPoint_AddPeer(ep, url)) << url;
  EXPECT_GE(log_->Count("Refused endpoint URL"), 10);
}

// ---- A hand-written server on a pipe --------------------------------------------------

// Serves one connection on a pipe of the given name in the pipe folder with
// whatever bytes the test scripts; RC4 keyed with the URL id enciphers the
// messages the way an end point does.
class FakePeer {
public:
  // The name must be the host part of the URL given to AddPeer. Listening starts here, so an end
  // point can connect even before Serve has begun to accept.
  explicit FakePeer(const std::string &name) {
    char prefix[PLATFORM_PIPE_NAME_SIZE];
    Platform_GetPipePrefix(prefix, sizeof(prefix));
    path_ = std::string(prefix) + name;
    listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
    // A socket file left behind under this name would make bind fail.
    unlink(path_.c_str());
    bind(listen_, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    listen(listen_, 4);
    cipher_ = CryptSymmetric_Create();
    CryptSymmetric_SetInterface(cipher_, &Rc4_Interface);
    // The key is the 32 characters of the id themselves. The cipher is made once for the peer
    // because its state carries on across messages.
    CryptSymmetric_SetEncryptKey(cipher_, reinterpret_cast<const uint8_t *>(kId), 32, nullptr, 0);
  }
  // The thread is joined before the descriptors it uses are closed. It ends only after a
  // connection has come and the script has run, so a peer that serves needs an end point that
  // connects to it.
  ~FakePeer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    close(listen_);
    unlink(path_.c_str());
    CryptSymmetric_Release(&cipher_);
  }
  static constexpr const char *kId = "0123456789abcdef0123456789abcdef";
  std::string Url(const std::string &name) const { return "http://" + name + "/" + kId; }

  // Accepts on a thread and runs the script there.
  void Serve(const std::function<void(FakePeer *)> &script) {
    thread_ = std::thread([this, script] {
      fd_ = accept(listen_, nullptr, nullptr);
      char request[4096];
      // One read is taken as the whole request; the headers of an end point are far shorter than
      // the buffer.
      ssize_t got = recv(fd_, request, sizeof(request), 0);
      // A failed read returns -1 and leaves the request empty.
      request_.assign(request, got > 0 ? static_cast<size_t>(got) : 0);
      script(this);
      finished_ = true;
    });
  }
  // The end point may close the connection while a script is still sending. The flag turns that
  // into an error return, where a SIGPIPE would end the test program.
  void Send(const std::string &bytes) { send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Each header passed in extra must bring its own line end, because the text is placed as it is
  // before the last header.
  void SendHead(const std::string &extra = "") {
    Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + extra + "EndPoint-ID: fakepeer\r\n\r\n");
  }
  // One message as a chunk: size line, enciphered text, line end.
  std::string Chunk(const std::string &json) {
    // The size line stays in plain text; only the JSON is enciphered, in place and without
    // changing its length. Ten bytes give "a", a line end, ten bytes and a line end. Chunks must
    // be sent in the order they are made, or the receiver's key stream no longer fits.
    char size[32];
    snprintf(size, sizeof(size), "%zx\r\n", json.size());
    std::string text = json;
    CryptSymmetric_Encrypt(cipher_, nullptr, 0, reinterpret_cast<uint8_t *>(text.data()),
                           static_cast<int32_t>(text.size()));
    return size + text + "\r\n";
  }
  bool finished() const { return finished_; }
  const std::string &request() const { return request_; }

private:
  std::string path_;
  int listen_ = -1;
  int fd_ = -1;
  CryptSymmetric *cipher_ = nullptr;
  std::thread thread_;
  std::string request_;
  std::atomic<bool> finished_{false};
};

// The index is both the id and the "value", so a test can tell from fired_ which message arrived.
// The texts are inserted unescaped and must not contain quotes.
std::string Message(const std::string &type, const std::string &notification, int index) {
  return "{\"id\":\"" + std::to_string(index) + "\",\"type\":\"" + type + "\",\"notification\":\"" +
         notification + "\",\"sender\":\"s\",\"arguments\":{\"value\":\"" + std::to_string(index) +
         "\"}}";
}

TEST_F(NotificationEndPointTest, MessagesCutAtEveryByteComplete) {
  NotificationEndPoint *ep = Make();
  ASSERT_TRUE(NotificationEndPoint_Start(ep));
  Observe("Task", "Pause", nullptr);
  FakePeer peer("kvtep-cut");
  // Every cut position of a chunk: its size line, text and line end.
  size_t count = Message("Task", "Pause", 0).size() + 5;
  peer.Serve([&](FakePeer *self) {
    self->SendHead();
    self->Send(self->Chunk(Message("Task", "Pause", 0)));
    for (size_t cut = 1; cut <= count; cut++) {
      std::string chunk = self->Chunk(Message("Task", "Pause", static_cast<int>(cut)));
      // Keeps at least one byte for the second piece.
      size_t at = std::min(cut, chunk.size() - 1);
      self->Send(chunk.substr(0, at));
      // The pause gives the end point time to read the first piece alone; sent at once, both
      // pieces could arrive in a single read.
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      self->Send(chunk.substr(at));
    }
  });
  ASSERT_TRUE(NotificationEndPoint_AddPeer(ep, peer.Url("kvtep-cut").c_str()));
  ASSERT_TRUE(Pump([&] { return Count("Pause", true) >= static_cast<int>(count) + 1; }));
  // Entry i must hold value i, so a lost, doubled or reordered message shows up here.
  for (size_t i = 0; i < fired_.size(); i++) EXPECT_EQ(fired_[i].value, std::to_string(i));
  EXPECT_NE(peer.request().find("GET /" + std::string(FakePeer::kId) + " HTTP/1.1"), std::string::npos);
  EXPECT_NE(peer.request().find("EndPoint-ID: " + std::string(NotificationEndPoint_GetId(ep))),
            std::string::npos);
  EXPECT_NE(peer.request().find("EndPoint-URL: http://kvtep-"), std::string::npos) << peer.request();
  ASSERT_TRUE(Pump([&] { return peer.finished(); }));
}

// An elevated end point's list: pairs compared ignoring case.
TEST_F(NotificationEndPointTest, RestrictedListPassesOnlyItsPairs) {
  if (!Platform_IsElevated()) GTEST_SKIP() << "the list applies in an elevated process";
  struct Case {
    const char *type;
    const char *notification;
    bool passes;
  };
  // "task" with "RESUME" tests the case, "Taskx" that a type must match as a whole, and "Workflow"
  // with "Pause" that a notification allowed for one type isn't allowed for another.
  const Case cases[] = {
      {"Task", "Pause", true},          {"task", "RESUME", true},
      {"WebGet", "RedirectChanged", true}, {"Workflow", "cancel", true},
      {"WorkflowRun", "Start", true},   {"WorkflowApp", "RemoteLimit", true},
      {"WorkflowApp", "LocalLimit", true}, {"Challenge", "Response", true},
      {"Repository", "ChallengeResponse", true}, {"Task", "Cancel", false},
      {"Workflow", "Pause", false},     {"WorkflowApp", "Shutdown", false},
      {"Challenge", "Request", false},  {"Taskx", "Pause", false},
  };
  NotificationEndPoint *ep = Make();
  ASSERT_TRUE(NotificationEndPoint_Start(ep));
  // Three nulls observe everything, so a pair that gets through by mistake is recorded too.
  Observe(nullptr, nullptr, nullptr);
  FakePeer peer("kvtep-list");
  peer.Serve([&](FakePeer *self) {
    self->SendHead();
    int index = 0;
    for (const Case &c : cases) self->Send(self->Chunk(Message(c.type, c.notification, index++)));
    // The marker isn't on the list either. It is sent last on the same stream, so its log line
    // shows that the messages before it have been read.
    self->Send(self->Chunk(Message("End", "Marker", index)));
  });
  ASSERT_TRUE(NotificationEndPoint_AddPeer(ep, peer.Url("kvtep-list").c_str()));
  ASSERT_TRUE(Pump([&] { return log_->Count("Not allowed - End.Marker") == 1; }));
  // Gives notifications that passed the list time to reach the observer before the results are
  // compared.
  PumpFor(100);
  for (size_t i = 0; i < std::size(cases); i++) {
    bool seen = false;
    // The value is the index of the case, which works even where type and notification appear in
    // another case.
    for (const Fired &entry : fired_) seen = seen || (entry.remote && entry.value == std::to_string(i));
    EXPECT_EQ(seen, cases[i].passes) << cases[i].type << "." << cases[i].notification;
  }
  ASSERT_TRUE(Pump([&] { return peer.finished(); }));
}

// What a broken or hostile peer sends is dropped or ends its transfer, with a
// log line, never a crash.
TEST_F(NotificationEndPointTest, BadInputIsDroppedOrClosed) {
  struct Case {
    const char *name;
    std::function<void(FakePeer *)> script;
    const char *logged;
  };
  // The script refers to this string from the peer's thread, so it is declared outside the loop
  // and outlives each peer.
  const std::string long_header = "X-Long: " + std::string(400, 'a') + "\r\n";
  // Each case pairs a script with a piece of the log line it must cause. "zz" is no hex number,
  // and eighteen f's are more than 64 bits can hold. In "nokeys" the notification is missing,
  // which is why the line reads "Task. (s)" with nothing after the dot; "[1,2]" is valid JSON but
  // no object. "endless" sends a text longer than the output limit.
  const Case cases[] = {
      {"badsize", [](FakePeer *p) { p->SendHead(); p->Send("zz\r\nabc\r\n"); }, "Transfer ended"},
      {"hugesize", [](FakePeer *p) { p->SendHead(); p->Send("ffffffffffffffffff\r\nabc\r\n"); },
       "Transfer ended"},
      {"nonjson", [](FakePeer *p) { p->SendHead(); p->Send(p->Chunk("]not json[")); }, "Invalid - ("},
      {"nokeys", [](FakePeer *p) {
         p->SendHead();
         p->Send(p->Chunk("{\"id\":\"0\",\"type\":\"Task\",\"sender\":\"s\"}"));
         p->Send(p->Chunk("[1,2]"));
       }, "Invalid - Task. (s)"},
      {"longheader", [&](FakePeer *p) { p->SendHead(long_header); }, "Header line too long"},
      {"endless", [](FakePeer *p) {
         p->SendHead();
         std::string text = "{\"id\":\"" + std::string(NOTIFICATIONEP_OUTPUT_LIMIT + 10, 'x') + "\"}";
         p->Send(p->Chunk(text));
       }, "Message too large"},
  };
  // One end point meets all the peers in turn, so it has to remain usable after each of them and
  // still listen at the end.
  NotificationEndPoint *ep = Make();
  ASSERT_TRUE(NotificationEndPoint_Start(ep));
  for (const Case &c : cases) {
    std::string name = std::string("kvtep-") + c.name;
    FakePeer peer(name);
    peer.Serve(c.script);
    ASSERT_TRUE(NotificationEndPoint_AddPeer(ep, peer.Url(name).c_str()));
    EXPECT_TRUE(Pump([&] { return log_->Count(c.logged) >= 1; })) << c.name;
    // The script must be through before the peer goes out of scope at the end of the round.
    ASSERT_TRUE(Pump([&] { return peer.finished(); }));
  }
  EXPECT_TRUE(NotificationEndPoint_IsListening(ep));
}

TEST_F(NotificationEndPointTest, SilentPeerTimesOut) {
  // Replaces the normal times with short ones before the end point is made, so the timeout comes
  // well within Pump's patience.
  NotificationEndPoint_SetTimingForTest(100, 400);
  NotificationEndPoint *ep = Make();
  ASSERT_TRUE(NotificationEndPoint_Start(ep));
  FakePeer peer("kvtep-silent");
  // After the head nothing more is sent, but the socket stays open until the peer is destroyed.
  // The transfer can therefore end by the timeout and not because the other side closed.
  peer.Serve([](FakePeer *p) { p->SendHead(); });
  ASSERT_TRUE(NotificationEndPoint_AddPeer(ep, peer.Url("kvtep-silent").c_str()));
  ASSERT_TRUE(Pump([&] { return log_->Count("fakepeer - Incoming - Connected") == 1; }));
  ASSERT_TRUE(Pump([&] { return log_->Count("fakepeer - Incoming - Timeout") == 1; }));
  // The timeout must also lead to the disconnect, and just once.
  EXPECT_EQ(log_->Count("fakepeer - Incoming - Disconnected"), 1);
  ASSERT_TRUE(Pump([&] { return peer.finished(); }));
}

// A peer that stops reading costs at most the channel's limit: the channel
// closes and its bytes are freed.
TEST_F(NotificationEndPointTest, StalledReaderClosesTheChannelAtItsLimit) {
  NotificationEndPoint *ep = Make();
  ASSERT_TRUE(NotificationEndPoint_Start(ep));
  std::string url = MakeUrl(ep);
  // The client socket below belongs to this same process, so the end point has to allow its own
  // id.
  NotificationEndPoint_AllowProcess(ep, Platform_GetProcessId());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", NotificationEndPoint_GetPipeName(ep));
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  // Asks for the stream by hand. Nothing is ever read from this socket afterwards, not even the
  // response.
  std::string request = "GET /" + IdOf(url) + " HTTP/1.1\r\nHost: x\r\nEndPoint-ID: stalled\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(Pump([&] { return NotificationEndPoint_IsConnected(ep); }));
  Dictionary *info = Dictionary_Create();
  Dictionary_SetString(info, "value", std::string(2000, 'p').c_str());
  int64_t most = 0;
  // The loop normally ends when the log reports the limit. The bound of 2000 rounds with 2000
  // characters each, about 4 MB, makes it end even if that never happens.
  for (int i = 0; i < 2000 && log_->Count("Channel output over") == 0; i++) {
    NotificationCenter_Fire("Task", "Pause", "s", info);
    // Measured straight after each message, so the peak is caught before a step can write anything
    // out.
    most = std::max(most, NotificationEndPoint_GetBufferedBytes(ep));
    // Steps are rare on purpose: messages have to pile up faster than they are written.
    if (i % 50 == 0) Step();
  }
  Dictionary_Release(&info);
  EXPECT_EQ(log_->Count("Channel output over"), 1);
  EXPECT_LE(most, NOTIFICATIONEP_OUTPUT_LIMIT);
  // Closing the channel must give its memory back at once, while the client's socket is still
  // open.
  EXPECT_EQ(NotificationEndPoint_GetBufferedBytes(ep), 0);
  EXPECT_GE(log_->Count("stalled - Outgoing - Disconnected"), 1);
  close(fd);
  ASSERT_TRUE(Pump([&] { return !NotificationEndPoint_IsConnected(ep); }));
}

// A worker reads its launcher's process id from "EndPoint-PID" and allows
// it; text that is no process id is logged and ignored.
TEST_F(NotificationEndPointTest, WorkerReadsTheLaunchersProcessId) {
  struct Case {
    const char *name;
    const char *pid;
    bool allowed;
  };
  // One usable number, then text after the digits, a negative number, and twenty digits that are
  // more than 64 bits can hold.
  const Case cases[] = {
      {"kvtep-pidok", "4242", true},
      {"kvtep-pidtext", "42x", false},
      {"kvtep-pidneg", "-5", false},
      {"kvtep-pidhuge", "99999999999999999999", false},
  };
  // The end point learns that it is a worker while it is created, so the command line is needed
  // only around Make.
  CommandLine_Init("kvthost --wfworker --wfendpoint=http://kvtep-x/y");
  NotificationEndPoint *ep = Make();
  CommandLine_Uninit();
  ASSERT_TRUE(NotificationEndPoint_Start(ep));
  int index = 0;
  for (const Case &c : cases) {
    FakePeer peer(c.name);
    peer.Serve([&](FakePeer *p) { p->SendHead(std::string("EndPoint-PID: ") + c.pid + "\r\n"); });
    ASSERT_TRUE(NotificationEndPoint_AddPeer(ep, peer.Url(c.name).c_str()));
    index++;
    // The log isn't cleared between rounds, so the number of connections to wait for grows with
    // index.
    ASSERT_TRUE(Pump([&] { return log_->Count("fakepeer - Incoming - Connected") >= index; }));
    EXPECT_NE(peer.request().find("EndPoint-URL: http://kvtep-"), std::string::npos);
    // Ends this connection before the peer is destroyed and the next one takes its turn.
    NotificationEndPoint_RemovePeer(ep, peer.Url(c.name).c_str());
    // The log line contains the pipe's name, so each case is matched with its own line: none for
    // the usable number, one for the others.
    EXPECT_EQ(log_->Count(std::string("Ignored invalid EndPoint-PID - http://") + c.name) == 0, c.allowed)
        << c.name;
  }
  EXPECT_EQ(log_->Count("Ignored invalid EndPoint-PID"), 3);
}

// Dumps of outgoing messages keep secrets out of the log: a challenge's
// answer entirely, credentials and secret header values of any payload.
TEST_F(NotificationEndPointTest, DumpsRedactChallengeAnswersAndCredentials) {
  NotificationEndPoint *ep = Make();
  // The level is a field of the end point's internal structure, which is why the internal header
  // is included. It is set before Start so that the first message is already dumped.
  ep->log.log_level = 2; // dumps are written above level 0
  ASSERT_TRUE(NotificationEndPoint_Start(ep));
  std::string url = MakeUrl(ep);
  Command curl(Curl(ep, url, "-o /dev/null -H 'EndPoint-ID: dumps' --max-time 2"));
  AllowCurl(ep);
  ASSERT_TRUE(Pump([&] { return NotificationEndPoint_IsConnected(ep); }));
  Dictionary *answer = Dictionary_Create();
  Dictionary_SetString(answer, "user", "alice-user");
  Dictionary_SetString(answer, "response", "answer-secret-1");
  // Both notifications that carry a challenge's answer are fired with the same content. The user
  // name is on the list of secrets as well, because nothing of an answer may be written.
  NotificationCenter_Fire("Challenge", "Response", "c", answer);
  NotificationCenter_Fire("Repository", "ChallengeResponse", "c", answer);
  Dictionary_Release(&answer);
  // An ordinary payload with three keys whose values must be hidden and one that must stay
  // readable, which shows that values are hidden by key and the payload isn't dropped as a whole.
  Dictionary *payload = Dictionary_Create();
  Dictionary_SetString(payload, "password", "pw-secret-2");
  Dictionary_SetString(payload, "Authorization", "Bearer token-secret-3");
  Dictionary_SetString(payload, "X-Api-Key", "key-secret-4");
  Dictionary_SetString(payload, "name", "visible-name");
  NotificationCenter_Fire("Task", "Status", "t", payload);
  Dictionary_Release(&payload);
  ASSERT_TRUE(Pump([&] { return curl.done(); }));
  // One dump for each notification fired above. Without this count the search for secrets would
  // also pass if nothing had been dumped.
  EXPECT_EQ(log_->Count("Outgoing event - "), 3);
  for (const char *secret : {"alice-user", "answer-secret-1", "pw-secret-2", "token-secret-3", "key-secret-4"})
    EXPECT_EQ(log_->Count(secret), 0) << secret;
  EXPECT_EQ(log_->Count("visible-name"), 1);
  EXPECT_GE(log_->Count("[redacted]"), 3);
}

} // namespace
