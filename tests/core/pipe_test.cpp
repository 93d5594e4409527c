// Pipe objects: settings, opening, the stream, the Read notifications of the
// process tick, the "KVT.Pipe" script class, and real child processes (this
// test program started again in a peer role) that talk through a named pipe
// and through anonymous pipes on their standard streams.
#include "core/pipe.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/apigen.h"
#include "core/base64.h"
#include "core/core-class.h"
#include "core/crc.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/thread.h"
#include "tests/support/child.h"
#include "tests/support/temp_home.h"

extern char **environ;

namespace {

// ---- The peer roles of a started child ----------------------------------------------------

constexpr char kPeerVariable[] = "KVT_PIPE_TEST_PEER";
constexpr char kPeerNameVariable[] = "KVT_PIPE_TEST_NAME";

std::string Upper(std::string text) {
  for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// A client of the named pipe: says hello, answers the next line upper-cased.
int NamedClientPeer(const char *name) {
  Pipe *pipe = Pipe_Create();
  if (!Pipe_SetName(pipe, name) || !Pipe_SetOpenExisting(pipe, true) || !Pipe_Open(pipe)) return 10;
  int32_t count = 0;
  if (!Pipe_Write(pipe, "hello\n", 6, &count) || count != 6) return 11;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    char buffer[256];
    if (!Pipe_Read(pipe, buffer, sizeof(buffer), &count)) return 12;
    line.append(buffer, static_cast<size_t>(count));
    if (count == 0) {
      pollfd wait = {PlatformPipe_GetHandle(Pipe_GetPlatformPipe(pipe)), POLLIN, 0};
      if (poll(&wait, 1, 60000) == 0) return 13;
    }
  }
  std::string answer = Upper(line);
  if (!Pipe_Write(pipe, answer.data(), static_cast<int32_t>(answer.size()), &count) ||
      count != static_cast<int32_t>(answer.size()))
    return 14;
  Pipe_Delete(&pipe);
  return 0;
}

// Runs before any test: a child started in a peer role does its part and
// leaves without running the suite.
class PeerEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    const char *role = getenv(kPeerVariable);
    if (role == nullptr) return;
    int code = 30;
    if (strcmp(role, "named-client") == 0) code = NamedClientPeer(getenv(kPeerNameVariable));
    _exit(code);
  }
};

::testing::Environment *const g_peer_environment =
    ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

// Starts this program again in a role, its own output sent nowhere. The
// child's pid, or -1.
pid_t StartPeer(const std::string &role, const std::string &name) {
  return SpawnSelf({std::string(kPeerVariable) + "=" + role,
                    std::string(kPeerNameVariable) + "=" + name});
}

// Starts a filter program with fd_stdin and fd_stdout as its standard
// streams. The child's pid, or -1.
pid_t StartFilter(std::vector<std::string> arguments, int fd_stdin, int fd_stdout) {
  std::vector<char *> argv;
  for (std::string &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd_stdin, 0);
  posix_spawn_file_actions_adddup2(&actions, fd_stdout, 1);
  pid_t pid = -1;
  int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return result == 0 ? pid : -1;
}

int WaitForPeer(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// ---- Read notifications ---------------------------------------------------------------

struct Heard {
  std::string sender;
  std::vector<std::string> chunks; // the decoded bytes of each notification
  std::string All() const {
    std::string all;
    for (const std::string &chunk : chunks) all += chunk;
    return all;
  }
};

bool OnPipeRead(void *user, const char *, const char *, const char *sender, Dictionary *info) {
  Heard *heard = static_cast<Heard *>(user);
  heard->sender = sender;
  const char *text = "";
  if (info == nullptr || !Dictionary_GetString(info, "buffer", &text)) text = "";
  std::string bytes(strlen(text), '\0');
  int32_t length = 0;
  if (!Base64_Decode(text, static_cast<int32_t>(strlen(text)), bytes.data(),
                     static_cast<int32_t>(bytes.size()) + 1, &length))
    bytes = "(not Base64)";
  else
    bytes.resize(static_cast<size_t>(length));
  heard->chunks.push_back(bytes);
  return true;
}

class PipeTest : public ::testing::Test {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Thread_Init();
    EventQueue_InitGlobal();
    ASSERT_TRUE(NotificationCenter_Init());
    ASSERT_TRUE(NotificationCenter_AddObserver("Pipe", "Read", &heard_, OnPipeRead));
  }
  void TearDown() override {
    NotificationCenter_Uninit();
    EventQueue_Flush(nullptr);
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }

  // Runs the process tick until done() holds, waiting on the pipe between
  // ticks; false when the safety limit passed first.
  static bool TickUntil(Pipe *pipe, const std::function<bool()> &done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      Pipe_Process(pipe);
      if (done()) break;
      PlatformPipe *platform = Pipe_GetPlatformPipe(pipe);
      if (platform == nullptr) return false;
      pollfd wait = {PlatformPipe_GetHandle(platform), POLLIN, 0};
      poll(&wait, 1, 10);
    }
    return true;
  }

  TempHome home_;
  Heard heard_;
};

// ---- Object and settings ------------------------------------------------------------------

TEST_F(PipeTest, CreateGivesARegisteredClosedPipeWithDefaults) {
  Pipe *pipe = Pipe_Create();
  std::string id = reinterpret_cast<const char *>(pipe);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), pipe);
  EXPECT_TRUE(Pipe_IsPipe(pipe));
  EXPECT_FALSE(Pipe_IsPipe(nullptr));
  ClassObject other{};
  other.ClassId = 0x12345678;
  EXPECT_FALSE(Pipe_IsPipe(&other));
  EXPECT_STREQ(Pipe_GetName(pipe), "");
  EXPECT_EQ(Pipe_GetBufferSize(pipe), 0);
  EXPECT_FALSE(Pipe_GetOpenExisting(pipe));
  EXPECT_TRUE(Pipe_GetReadNotify(pipe));
  EXPECT_FALSE(Pipe_IsOpen(pipe));
  EXPECT_EQ(Pipe_GetPlatformPipe(pipe), nullptr);

  // A second reference keeps it; the last release unregisters it.
  EXPECT_EQ(Pipe_AddRef(pipe), pipe);
  Pipe *second = pipe;
  Pipe_Delete(&second);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), pipe);
  Pipe_Delete(&pipe);
  EXPECT_EQ(pipe, nullptr);
  EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), nullptr);
}

TEST_F(PipeTest, SettingsRefuseValuesThatDoNotFit) {
  Pipe *pipe = Pipe_Create();
  struct SizeCase {
    int32_t size;
    bool accepted;
    int32_t after;
  } sizes[] = {{4096, true, 4096}, {0, false, 4096}, {-5, false, 4096}, {1, true, 1}};
  for (const SizeCase &c : sizes) {
    EXPECT_EQ(Pipe_SetBufferSize(pipe, c.size), c.accepted) << c.size;
    EXPECT_EQ(Pipe_GetBufferSize(pipe), c.after) << c.size;
  }
  // A name longer than the field is refused whole: a cut name names another pipe.
  ASSERT_TRUE(Pipe_SetName(pipe, "short"));
  EXPECT_FALSE(Pipe_SetName(pipe, std::string(400, 'n').c_str()));
  EXPECT_STREQ(Pipe_GetName(pipe), "short");
  std::string longest(PIPE_NAME_SIZE - 1, 'm');
  EXPECT_TRUE(Pipe_SetName(pipe, longest.c_str()));
  EXPECT_EQ(Pipe_GetName(pipe), longest);
  Pipe_Delete(&pipe);
}

TEST_F(PipeTest, NamesThatCannotBeAPipeFailToOpen) {
  struct Case {
    std::string name;
    uint32_t error;
  } cases[] = {
      {std::string(300, 'n'), PLATFORM_ERROR_FILENAME_EXCED_RANGE}, // with the folder > 320
      {std::string(100, 'n'), PLATFORM_ERROR_FILENAME_EXCED_RANGE}, // > a socket path
      {"../outside", PLATFORM_ERROR_INVALID_NAME},
      {"a\\b", PLATFORM_ERROR_INVALID_NAME},
  };
  for (const Case &c : cases) {
    Pipe *pipe = Pipe_Create();
    ASSERT_TRUE(Pipe_SetName(pipe, c.name.c_str()));
    EXPECT_FALSE(Pipe_Open(pipe)) << c.name;
    EXPECT_EQ(Platform_GetLastError(), c.error) << c.name;
    EXPECT_FALSE(Pipe_IsOpen(pipe));
    Pipe_Delete(&pipe);
  }
}

TEST_F(PipeTest, ClosedPipesRefuseEveryTransfer) {
  Pipe *pipe = Pipe_Create();
  char buffer[16];
  int32_t count = 9;
  EXPECT_FALSE(Pipe_Read(pipe, buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 0);
  count = 9;
  EXPECT_FALSE(Pipe_Peek(pipe, buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 0);
  count = 9;
  EXPECT_FALSE(Pipe_Write(pipe, "x", 1, &count));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(Pipe_Flush(pipe));
  EXPECT_TRUE(Pipe_Process(pipe));
  EXPECT_TRUE(heard_.chunks.empty());
  EXPECT_TRUE(Pipe_Close(pipe));
  Pipe_Delete(&pipe);
}

TEST_F(PipeTest, ProgrammingErrorsAbort) {
  Pipe *pipe = Pipe_Create();
  int32_t count = 0;
  EXPECT_DEATH(Pipe_Open(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Pipe_Read(pipe, nullptr, 4, &count), "Pointer is NULL");
  EXPECT_DEATH(Pipe_Write(pipe, "x", 1, nullptr), "Pointer is NULL");
  ClassObject other{};
  other.ClassId = 0x12345678;
  EXPECT_DEATH(Pipe_Close(reinterpret_cast<Pipe *>(&other)), "Class mismatch");
  Pipe_Delete(&pipe);
}

// ---- Anonymous pipes in this process --------------------------------------------------------

TEST_F(PipeTest, AnonymousPipeGivesTheChildTheWriteEndByDefault) {
  Pipe *pipe = Pipe_Create();
  ASSERT_TRUE(Pipe_Open(pipe));
  ASSERT_TRUE(Pipe_IsOpen(pipe));
  int child = PlatformPipe_GetHandle(Pipe_GetPlatformPipe(pipe));
  EXPECT_EQ(fcntl(child, F_GETFL) & O_ACCMODE, O_WRONLY);
  ASSERT_EQ(write(child, "abcdef", 6), 6);

  // A peek and a read give the same bytes; short results are terminated.
  char buffer[16];
  memset(buffer, 'z', sizeof(buffer));
  int32_t count = 0;
  ASSERT_TRUE(Pipe_Peek(pipe, buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 6);
  EXPECT_STREQ(buffer, "abcdef");
  memset(buffer, 'z', sizeof(buffer));
  ASSERT_TRUE(Pipe_Read(pipe, buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 6);
  EXPECT_STREQ(buffer, "abcdef");
  // Nothing waiting: success with nothing.
  count = 4;
  EXPECT_TRUE(Pipe_Read(pipe, buffer, sizeof(buffer), &count));
  EXPECT_EQ(count, 0);
  Pipe_Delete(&pipe);
}

TEST_F(PipeTest, OpeningAgainClosesTheOldPipe) {
  Pipe *pipe = Pipe_Create();
  ASSERT_TRUE(Pipe_Open(pipe));
  int old_child = dup(PlatformPipe_GetHandle(Pipe_GetPlatformPipe(pipe)));
  ASSERT_GE(old_child, 0);
  ASSERT_TRUE(Pipe_Open(pipe));
  // The old pipe's read end is gone: its write end reports an error.
  pollfd state = {old_child, POLLOUT, 0};
  ASSERT_EQ(poll(&state, 1, 0), 1);
  EXPECT_NE(state.revents & POLLERR, 0);
  close(old_child);
  Pipe_Delete(&pipe);
}

TEST_F(PipeTest, StreamSlotsReachThePipe) {
  Pipe *pipe = Pipe_Create();
  Stream *stream = Pipe_GetStream(pipe);
  EXPECT_FALSE(Stream_IsOpen(stream));
  ASSERT_TRUE(Pipe_Open(pipe));
  EXPECT_TRUE(Stream_IsOpen(stream));
  // With the parent reading, the write end is the child's: write there, read here.
  int32_t count = 0;
  ASSERT_TRUE(Stream_Write(stream, "stream", 6, &count));
  EXPECT_EQ(count, 6);
  char buffer[16];
  ASSERT_TRUE(Stream_Peek(stream, buffer, sizeof(buffer), &count));
  EXPECT_EQ(std::string(buffer, count), "stream");
  ASSERT_TRUE(Stream_Read(stream, buffer, sizeof(buffer), &count));
  EXPECT_EQ(std::string(buffer, count), "stream");
  // An empty pipe ends a stream reader's loop instead of feeding it nothing forever.
  EXPECT_FALSE(Stream_Read(stream, buffer, sizeof(buffer), &count));
  EXPECT_TRUE(Stream_Flush(stream));
  for (auto supports : {Stream_SupportsSeek, Stream_SupportsTell, Stream_SupportsGetSize})
    EXPECT_FALSE(supports(stream));
  EXPECT_TRUE(Stream_Close(stream));
  EXPECT_FALSE(Pipe_IsOpen(pipe));
  Pipe_Delete(&pipe);
}

TEST_F(PipeTest, ProcessReportsAtMost4096BytesPerTick) {
  Pipe *pipe = Pipe_Create();
  ASSERT_TRUE(Pipe_Open(pipe));
  std::string data(5000, '\0');
  for (size_t n = 0; n < data.size(); n++) data[n] = static_cast<char>(n * 31 + 7);
  int32_t count = 0;
  ASSERT_TRUE(Pipe_Write(pipe, data.data(), static_cast<int32_t>(data.size()), &count));
  ASSERT_EQ(count, 5000);
  EXPECT_TRUE(Pipe_Process(pipe));
  ASSERT_EQ(heard_.chunks.size(), 1u);
  EXPECT_EQ(heard_.chunks[0].size(), 4096u);
  EXPECT_EQ(heard_.sender, reinterpret_cast<const char *>(pipe));
  EXPECT_TRUE(Pipe_Process(pipe));
  ASSERT_EQ(heard_.chunks.size(), 2u);
  EXPECT_EQ(heard_.chunks[1].size(), 904u);
  EXPECT_EQ(heard_.All(), data);
  EXPECT_TRUE(Pipe_Process(pipe));
  EXPECT_EQ(heard_.chunks.size(), 2u);
  Pipe_Delete(&pipe);
}

TEST_F(PipeTest, AWritingPipeNeverReports) {
  Pipe *pipe = Pipe_Create();
  ASSERT_TRUE(Pipe_SetReadNotify(pipe, false));
  ASSERT_TRUE(Pipe_Open(pipe));
  // The parent writes; the bytes wait at the child's end.
  int32_t count = 0;
  ASSERT_TRUE(Pipe_Write(pipe, "for the child", 13, &count));
  EXPECT_EQ(count, 13);
  EXPECT_TRUE(Pipe_Process(pipe));
  EXPECT_TRUE(heard_.chunks.empty());
  char buffer[32];
  ASSERT_EQ(read(PlatformPipe_GetHandle(Pipe_GetPlatformPipe(pipe)), buffer, sizeof(buffer)), 13);
  Pipe_Delete(&pipe);
}

// ---- Real child processes ----------------------------------------------------------------

TEST_F(PipeTest, ChildTalksThroughANamedPipe) {
  Pipe *server = Pipe_Create();
  ASSERT_TRUE(Pipe_SetName(server, "talk"));
  ASSERT_TRUE(Pipe_Open(server));
  // No client yet: a write goes nowhere and succeeds with nothing.
  int32_t count = 7;
  EXPECT_TRUE(Pipe_Write(server, "early\n", 6, &count));
  EXPECT_EQ(count, 0);

  pid_t child = StartPeer("named-client", "talk");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(TickUntil(server, [&] { return heard_.All() == "hello\n"; })) << heard_.All();
  uint32_t peer = 0;
  EXPECT_TRUE(PlatformPipe_GetPeerProcessId(Pipe_GetPlatformPipe(server), &peer));
  EXPECT_EQ(peer, static_cast<uint32_t>(child));

  ASSERT_TRUE(Pipe_Write(server, "ping from the parent\n", 21, &count));
  EXPECT_EQ(count, 21);
  EXPECT_TRUE(TickUntil(server, [&] { return heard_.All().size() >= 27; }));
  EXPECT_EQ(heard_.All(), "hello\nPING FROM THE PARENT\n");
  EXPECT_EQ(WaitForPeer(child), 0);
  // The child has gone: the pipe is broken.
  char buffer[16];
  EXPECT_FALSE(Pipe_Read(server, buffer, sizeof(buffer), &count));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_BROKEN_PIPE);
  Pipe_Delete(&server);
}

TEST_F(PipeTest, ChildTalksThroughAnonymousPipesOnItsStandardStreams) {
  Pipe *input = Pipe_Create();
  Pipe *output = Pipe_Create();
  ASSERT_TRUE(Pipe_SetReadNotify(input, false));
  ASSERT_TRUE(Pipe_Open(input));
  ASSERT_TRUE(Pipe_Open(output));
  // tr upper-cases what it reads until its input ends.
  pid_t child = StartFilter({"/usr/bin/tr", "a-z", "A-Z"},
                            PlatformPipe_GetHandle(Pipe_GetPlatformPipe(input)),
                            PlatformPipe_GetHandle(Pipe_GetPlatformPipe(output)));
  ASSERT_GT(child, 0);
  // The child holds its ends now; the parent lets go of its copies, so that
  // each side sees the other one finish.
  EXPECT_TRUE(PlatformPipe_CloseChildEnd(Pipe_GetPlatformPipe(input)));
  EXPECT_TRUE(PlatformPipe_CloseChildEnd(Pipe_GetPlatformPipe(output)));

  // More than the pipes hold, so that writes fall short and the parent must
  // read while it writes: nothing may block.
  std::string text;
  for (int line = 0; text.size() < 300000; line++) text += "line " + std::to_string(line) + " of text\n";
  size_t sent = 0;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sent < text.size() && std::chrono::steady_clock::now() < limit) {
    int32_t count = 0;
    int32_t piece = static_cast<int32_t>(std::min<size_t>(text.size() - sent, 65536));
    ASSERT_TRUE(Pipe_Write(input, text.data() + sent, piece, &count));
    sent += static_cast<size_t>(count);
    Pipe_Process(output);
    if (count == 0) {
      pollfd wait[2] = {{PlatformPipe_GetHandle(Pipe_GetPlatformPipe(output)), POLLIN, 0}, {-1, 0, 0}};
      poll(wait, 1, 10);
    }
  }
  ASSERT_EQ(sent, text.size());
  // Closing the child's input ends it; its output then runs dry.
  ASSERT_TRUE(Pipe_Close(input));
  EXPECT_TRUE(TickUntil(output, [&] { return heard_.All().size() >= text.size(); }));
  std::string heard = heard_.All();
  EXPECT_EQ(heard.size(), text.size());
  EXPECT_TRUE(heard == Upper(text)) << "the child's output differs from the upper-cased input";
  for (const std::string &chunk : heard_.chunks) EXPECT_LE(chunk.size(), 4096u);
  EXPECT_EQ(WaitForPeer(child), 0);
  char buffer[16];
  int32_t count = 0;
  EXPECT_FALSE(Pipe_Read(output, buffer, sizeof(buffer), &count));
  EXPECT_EQ(Platform_GetLastError(), PLATFORM_ERROR_BROKEN_PIPE);
  Pipe_Delete(&input);
  Pipe_Delete(&output);
}

// ---- The script class ----------------------------------------------------------------------

// The method names' hashes are the ones pages and plug-ins switch on.
static_assert(ApiGen_MethodHash("setOpenExisting") == 0x09FB48EAu);
static_assert(ApiGen_MethodHash("getName") == 0x58437BD7u);
static_assert(ApiGen_MethodHash("write") == 0x7D6B7A5Fu);
static_assert(ApiGen_MethodHash("setBufferSize") == 0x8544944Bu);
static_assert(ApiGen_MethodHash("start") == 0x9F79558Fu);
static_assert(ApiGen_MethodHash("getOpenExisting") == 0xC7E5B2C6u);
static_assert(ApiGen_MethodHash("setName") == 0xCBD2C30Au);
static_assert(ApiGen_MethodHash("getBufferSize") == 0xF1FA5807u);

// Invokes a call given as JSON, with the method hash added as the registry
// adds it; the answer's "returnValue" as JSON-ish text, "(failed)" when the
// invoke failed.
std::string Invoke(Pipe *pipe, const char *json) {
  Dictionary *root = Dictionary_Create();
  JSON *reader = Json_Create();
  Json_SetDictionary(reader, root);
  bool parsed = Json_ReadString(reader, json);
  Json_Release(&reader);
  Dictionary *call = Dictionary_Unwrap(root);
  const char *method = nullptr;
  int32_t length = 0;
  if (parsed && Dictionary_GetText(call, "method", &method, &length))
    Dictionary_SetInt64(call, "#methodHash", Crc_Compute(0, method, length));
  Dictionary *answer = Dictionary_Create();
  std::string result = "(failed)";
  if (parsed && ApiGen_InvokePipe(pipe, call, answer)) {
    int32_t kind = 0;
    const char *text = nullptr;
    int64_t number = 0;
    bool flag = false;
    result = "(none)";
    if (Dictionary_GetKind(answer, "returnValue", &kind)) {
      if (kind == DICTIONARY_KIND_BOOLEAN && Dictionary_GetBoolean(answer, "returnValue", &flag))
        result = flag ? "true" : "false";
      else if (kind == DICTIONARY_KIND_INT64 && Dictionary_GetInt64(answer, "returnValue", &number))
        result = std::to_string(number);
      else if (kind == DICTIONARY_KIND_STRING && Dictionary_GetString(answer, "returnValue", &text))
        result = std::string("\"") + text + "\"";
    }
  }
  Dictionary_Release(&answer);
  Dictionary_Release(&root);
  return result;
}

TEST_F(PipeTest, ScriptClassRunsItsMethods) {
  Pipe *pipe = Pipe_Create();
  struct Case {
    const char *json;
    const char *result;
  } cases[] = {
      {R"({"method": "setName", "name": "script"})", "true"},
      {R"({"method": "getName"})", "\"script\""},
      {R"({"method": "setBufferSize", "bufferSize": 0})", "false"},
      {R"({"method": "setBufferSize", "bufferSize": 8192})", "true"},
      {R"({"method": "getBufferSize"})", "8192"},
      {R"({"method": "setOpenExisting", "openExisting": true})", "true"},
      {R"({"method": "getOpenExisting"})", "true"},
      // Nobody serves "script": the open fails, the invoke does not.
      {R"({"method": "start"})", "false"},
      {R"({"method": "setOpenExisting", "openExisting": false})", "true"},
      {R"({"method": "setName", "name": ""})", "true"},
      {R"({"method": "start"})", "true"},
      // "hello" in Base64; the parent reads, so the bytes go to the child's end.
      {R"({"method": "write", "buffer": "aGVsbG8="})", "5"},
      // Failures of the call itself: bad Base64, missing or mistyped
      // parameters, methods the class does not have.
      {R"({"method": "write", "buffer": "not base64!"})", "(failed)"},
      {R"({"method": "write"})", "(failed)"},
      {R"({"method": "setName", "name": 5})", "(failed)"},
      {R"({"method": "setBufferSize", "bufferSize": "big"})", "(failed)"},
      {R"({"method": "read"})", "(failed)"},
      {R"({"name": "x"})", "(failed)"},
  };
  for (const Case &c : cases) EXPECT_EQ(Invoke(pipe, c.json), c.result) << c.json;
  ASSERT_TRUE(Pipe_IsOpen(pipe));
  EXPECT_TRUE(Pipe_Process(pipe));
  EXPECT_EQ(heard_.All(), "hello");
  Pipe_Delete(&pipe);
}

} // namespace
