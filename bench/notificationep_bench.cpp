// Notification end points: 100k messages of about 200 bytes through one
// joined pair of end points, the cost per message block by block (it must
// stay flat while a backlog waits), the most a stalled reader can make a
// channel hold, and the same chunked bytes written raw through a pipe in the
// same run as the yardstick.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/asyncsocket.h"
#include "core/cryptsymmetric.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/linux/platform-pipe.h"
#include "core/linux/platform.h"
#include "core/notification.h"
#include "core/rc4.h"
#include "core/thread.h"
#include "workflow/notificationep.h"

namespace {

constexpr int kMessages = 100000;
constexpr int kBlock = 10000;
constexpr int kBurst = 200;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::atomic<long> g_delivered{0};

bool CountDelivered(void *, const char *, const char *, const char *, Dictionary *info) {
  bool remote = false;
  if (info != nullptr && Dictionary_GetBoolean(info, "isRemote", &remote) && remote) g_delivered++;
  return true;
}

struct Pair {
  NotificationEndPoint *a = nullptr;
  NotificationEndPoint *b = nullptr;
  void Step() {
    Thread_ProcessEvents();
    NotificationCenter_Process();
    NotificationEndPoint_Process(a);
    NotificationEndPoint_Process(b);
  }
  bool Connect() {
    a = NotificationEndPoint_Create();
    b = NotificationEndPoint_Create();
    if (!NotificationEndPoint_Start(a) || !NotificationEndPoint_Start(b)) return false;
    char url[NOTIFICATIONEP_URL_SIZE];
    NotificationEndPoint_MakeUrl(a, url, sizeof(url));
    NotificationEndPoint_AllowProcess(a, Platform_GetProcessId());
    NotificationEndPoint_AllowProcess(b, Platform_GetProcessId());
    NotificationEndPoint_AddPeer(b, url);
    auto start = Clock::now();
    while (!(NotificationEndPoint_IsConnected(a) && NotificationEndPoint_IsConnected(b))) {
      if (Seconds(start) > 10) return false;
      Step();
    }
    for (int i = 0; i < 200; i++) Step();
    return true;
  }
  ~Pair() {
    NotificationEndPoint_Destroy(&a);
    NotificationEndPoint_Destroy(&b);
  }
};

// A payload that makes a message of about 200 bytes on the wire.
Dictionary *MakePayload() {
  Dictionary *info = Dictionary_Create();
  Dictionary_SetString(info, "value", std::string(70, 'v').c_str());
  Dictionary_SetInt64(info, "progress", 4711);
  return info;
}

// Each fire travels once in each direction: two messages per fire.
void BM_EndPointPair(benchmark::State &state) {
  for (auto _ : state) {
    Pair pair;
    if (!pair.Connect()) {
      state.SkipWithError("end points did not connect");
      return;
    }
    NotificationCenter_AddObserver("Task", "Pause", nullptr, CountDelivered);
    Dictionary *info = MakePayload();
    g_delivered = 0;
    std::vector<double> block_us;
    int64_t most_buffered = 0;
    auto start = Clock::now();
    auto block_start = start;
    for (int sent = 0; sent < kMessages / 2;) {
      for (int i = 0; i < kBurst; i++, sent++) NotificationCenter_Fire("Task", "Pause", "bench", info);
      most_buffered = std::max({most_buffered, NotificationEndPoint_GetBufferedBytes(pair.a),
                                NotificationEndPoint_GetBufferedBytes(pair.b)});
      while (g_delivered < 2L * sent - 4 * kBurst) pair.Step();
      if ((2 * sent) % kBlock == 0) {
        block_us.push_back(Seconds(block_start) * 1e6 / kBlock);
        block_start = Clock::now();
      }
    }
    while (g_delivered < kMessages) pair.Step();
    double total = Seconds(start);
    NotificationCenter_RemoveObserver("Task", "Pause", nullptr, CountDelivered);
    Dictionary_Release(&info);
    state.SetIterationTime(total);
    state.counters["msgs"] = static_cast<double>(g_delivered.load());
    state.counters["us_per_msg"] = total * 1e6 / kMessages;
    state.counters["msg_per_s"] = kMessages / total;
    state.counters["first_block_us"] = block_us.empty() ? 0 : block_us.front();
    state.counters["last_block_us"] = block_us.empty() ? 0 : block_us.back();
    state.counters["max_block_us"] = block_us.empty() ? 0 : *std::max_element(block_us.begin(), block_us.end());
    state.counters["most_buffered"] = static_cast<double>(most_buffered);
  }
}

// A reader that never reads: the channel holds at most its limit and closes.
void BM_StalledReader(benchmark::State &state) {
  for (auto _ : state) {
    NotificationEndPoint *ep = NotificationEndPoint_Create();
    NotificationEndPoint_Start(ep);
    NotificationEndPoint_AllowProcess(ep, Platform_GetProcessId());
    char url[NOTIFICATIONEP_URL_SIZE];
    NotificationEndPoint_MakeUrl(ep, url, sizeof(url));
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", NotificationEndPoint_GetPipeName(ep));
    connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    std::string request = std::string("GET ") + strrchr(url, '/') + " HTTP/1.1\r\nEndPoint-ID: stalled\r\n\r\n";
    send(fd, request.data(), request.size(), 0);
    auto start = Clock::now();
    while (!NotificationEndPoint_IsConnected(ep) && Seconds(start) < 10) {
      Thread_ProcessEvents();
      NotificationEndPoint_Process(ep);
    }
    Dictionary *info = MakePayload();
    int64_t most = 0;
    int fired = 0;
    for (; fired < kMessages; fired++) {
      NotificationCenter_Fire("Task", "Pause", "bench", info);
      most = std::max(most, NotificationEndPoint_GetBufferedBytes(ep));
      if (fired % 100 == 0) {
        Thread_ProcessEvents();
        NotificationEndPoint_Process(ep);
      }
    }
    Dictionary_Release(&info);
    state.SetIterationTime(Seconds(start));
    state.counters["most_buffered"] = static_cast<double>(most);
    state.counters["limit"] = NOTIFICATIONEP_OUTPUT_LIMIT;
    state.counters["fired"] = fired;
    // The channel gave its bytes up when it closed.
    state.counters["buffered_after"] = static_cast<double>(NotificationEndPoint_GetBufferedBytes(ep));
    close(fd);
    NotificationEndPoint_Destroy(&ep);
  }
}

// The same chunks (size line, RC4 text of a message of the same length, line
// end) written one by one through a named pipe to a reader thread.
void BM_RawPipe(benchmark::State &state) {
  for (auto _ : state) {
    char prefix[PLATFORM_PIPE_NAME_SIZE];
    Platform_GetPipePrefix(prefix, sizeof(prefix));
    std::string name = std::string(prefix) + "kvtep-rawbench";
    PlatformPipe *server = nullptr;
    PlatformPipe *client = nullptr;
    PlatformPipe_Open(&server, name.c_str(), 0, PLATFORM_PIPE_WAIT);
    PlatformPipe_Open(&client, name.c_str(), 0, PLATFORM_PIPE_OPEN_EXISTING | PLATFORM_PIPE_WAIT);
    std::string json = "{\"id\":\"12345\",\"type\":\"Task\",\"notification\":\"Pause\",\"sender\":\"bench\","
                       "\"arguments\":{\"value\":\"" + std::string(70, 'v') +
                       "\",\"progress\":4711,\"isRemote\":true}}";
    CryptSymmetric *cipher = CryptSymmetric_Create();
    CryptSymmetric_SetInterface(cipher, &Rc4_Interface);
    CryptSymmetric_SetEncryptKey(cipher, reinterpret_cast<const uint8_t *>("0123456789abcdef0123456789abcdef"), 32,
                                 nullptr, 0);
    int64_t total_bytes = 0;
    std::atomic<int64_t> received{0};
    std::vector<std::string> chunks;
    for (int i = 0; i < kMessages; i++) {
      char size[32];
      snprintf(size, sizeof(size), "%zx\r\n", json.size());
      std::string text = json;
      CryptSymmetric_Encrypt(cipher, nullptr, 0, reinterpret_cast<uint8_t *>(text.data()),
                             static_cast<int32_t>(text.size()));
      chunks.push_back(size + text + "\r\n");
      total_bytes += static_cast<int64_t>(chunks.back().size());
    }
    auto start = Clock::now();
    std::thread reader([&] {
      char buffer[65536];
      while (received < total_bytes) {
        int32_t got = 0;
        if (!PlatformPipe_Read(server, buffer, sizeof(buffer), &got)) break;
        received += got;
      }
    });
    for (const std::string &chunk : chunks) {
      int32_t written = 0;
      PlatformPipe_Write(client, chunk.data(), static_cast<int32_t>(chunk.size()), &written);
    }
    reader.join();
    double total = Seconds(start);
    state.SetIterationTime(total);
    state.counters["msg_per_s"] = kMessages / total;
    state.counters["bytes_per_msg"] = static_cast<double>(total_bytes) / kMessages;
    CryptSymmetric_Release(&cipher);
    PlatformPipe_Delete(&client);
    PlatformPipe_Delete(&server);
  }
}

BENCHMARK(BM_EndPointPair)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StalledReader)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPipe)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  char folder[] = "/tmp/kvt-nepbench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  setenv("XDG_RUNTIME_DIR", folder, 1);
  Thread_Init();
  EventQueue_InitGlobal();
  IOWorker_Init();
  AsyncSocket_Init();
  NotificationCenter_Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  NotificationCenter_Uninit();
  AsyncSocket_Uninit();
  IOWorker_Uninit();
  EventQueue_UninitGlobal();
  Thread_Uninit();
  std::string command = std::string("rm -rf '") + folder + "'";
  return system(command.c_str()) == 0 ? 0 : 1;
}
