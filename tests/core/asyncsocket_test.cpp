// Asynchronous sockets against real TCP clients on 127.0.0.1.
#include "core/asyncsocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/linux/platform.h"
#include "core/meter.h"
#include "core/thread.h"

namespace {

// Waits for a condition set by worker threads; the limit only keeps a broken
// build from hanging and is far beyond any real wait.
constexpr auto kPatience = std::chrono::seconds(60);

const uint8_t kLoopback[4] = {127, 0, 0, 1};

// One accepted connection that sends back everything it receives.
struct Echo {
  std::mutex lock;
  std::string pending; // received, not yet sent
  size_t capacity = 1 << 20;
  int32_t largest_fill = 0;
  AsyncSocket *socket = nullptr;
};

int32_t EchoReadSpace(AsyncSocket *, void *user) {
  Echo *echo = static_cast<Echo *>(user);
  std::lock_guard<std::mutex> hold(echo->lock);
  return static_cast<int32_t>(echo->capacity - echo->pending.size());
}

void EchoDataRead(AsyncSocket *socket, void *user, const uint8_t *buffer, int32_t length) {
  Echo *echo = static_cast<Echo *>(user);
  {
    std::lock_guard<std::mutex> hold(echo->lock);
    echo->pending.append(reinterpret_cast<const char *>(buffer), static_cast<size_t>(length));
  }
  AsyncSocket_StartWrite(socket);
}

int32_t EchoWriteSpace(AsyncSocket *, void *user) {
  Echo *echo = static_cast<Echo *>(user);
  std::lock_guard<std::mutex> hold(echo->lock);
  return static_cast<int32_t>(echo->pending.size());
}

int32_t EchoFill(AsyncSocket *socket, void *user, uint8_t *buffer, int32_t capacity) {
  Echo *echo = static_cast<Echo *>(user);
  int32_t count;
  {
    std::lock_guard<std::mutex> hold(echo->lock);
    echo->largest_fill = std::max(echo->largest_fill, capacity);
    count = std::min<int32_t>(capacity, static_cast<int32_t>(echo->pending.size()));
    memcpy(buffer, echo->pending.data(), static_cast<size_t>(count));
    echo->pending.erase(0, static_cast<size_t>(count));
  }
  // Room was made: the receive pump may have stopped for lack of it.
  AsyncSocket_StartRead(socket);
  return count;
}


// The listener's owner: keeps every accepted connection as an echo.
struct Server {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Echo *> echoes;
  bool refuse = false; // the accept callback answers false
  int accepted = 0;
  int closes = 0;

  ~Server() {
    for (Echo *echo : echoes) {
      // Clearing a slot waits for a call running on a worker, so nothing
      // reaches the echo or the server once they are gone.
      AsyncSocket_SetCloseCallback(echo->socket, nullptr, nullptr);
      AsyncSocket_SetReadSpaceCallback(echo->socket, nullptr, nullptr);
      AsyncSocket_SetDataReadCallback(echo->socket, nullptr, nullptr);
      AsyncSocket_SetWriteSpaceCallback(echo->socket, nullptr, nullptr);
      AsyncSocket_SetFillWriteCallback(echo->socket, nullptr, nullptr);
      AsyncSocket_Close(echo->socket);
      AsyncSocket_Release(&echo->socket);
      delete echo;
    }
  }
  template <typename Predicate> bool WaitFor(Predicate predicate) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, kPatience, [&] { return predicate(); });
  }
};

void ServerClose(AsyncSocket *, void *user) {
  Server *server = static_cast<Server *>(user);
  std::lock_guard<std::mutex> hold(server->lock);
  server->closes++;
  server->changed.notify_all();
}

bool ServerAccept(AsyncSocket *, void *user, AsyncSocket *accepted) {
  Server *server = static_cast<Server *>(user);
  std::lock_guard<std::mutex> hold(server->lock);
  server->accepted++;
  server->changed.notify_all();
  if (server->refuse) return false;
  Echo *echo = new Echo();
  echo->socket = AsyncSocket_AddRef(accepted);
  AsyncSocket_SetReadSpaceCallback(accepted, echo, EchoReadSpace);
  AsyncSocket_SetDataReadCallback(accepted, echo, EchoDataRead);
  AsyncSocket_SetWriteSpaceCallback(accepted, echo, EchoWriteSpace);
  AsyncSocket_SetFillWriteCallback(accepted, echo, EchoFill);
  AsyncSocket_SetCloseCallback(accepted, server, ServerClose);
  server->echoes.push_back(echo);
  AsyncSocket_StartRead(accepted);
  return true;
}

// A plain blocking client.
int Connect(int32_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  memcpy(&in.sin_addr.s_addr, kLoopback, 4);
  if (connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int32_t LocalPort(int fd) {
  sockaddr_in in{};
  socklen_t size = sizeof(in);
  getsockname(fd, reinterpret_cast<sockaddr *>(&in), &size);
  return ntohs(in.sin_port);
}

bool SendAll(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t sent = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// Reads until count bytes came or the peer closed.
std::string ReceiveCount(int fd, size_t count) {
  std::string out;
  char buffer[65536];
  while (out.size() < count) {
    ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), count - out.size()), 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char &c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

class AsyncSocketTest : public ::testing::Test {
protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Thread_Init();
    EventQueue_InitGlobal();
    ASSERT_TRUE(IOWorker_Init());
    ASSERT_TRUE(AsyncSocket_Init());
  }
  // Connects one client and waits until the server accepted it.
  void AcceptOne(int *fd, AsyncSocket **accepted) {
    *fd = Connect(port_);
    ASSERT_GE(*fd, 0);
    ASSERT_TRUE(server_->WaitFor([&] { return server_->echoes.size() == 1; }));
    std::lock_guard<std::mutex> hold(server_->lock);
    *accepted = server_->echoes[0]->socket;
  }
  void TearDown() override {
    if (listener_ != nullptr) {
      AsyncSocket_SetAcceptCallback(listener_, nullptr, nullptr);
      AsyncSocket_Close(listener_);
      AsyncSocket_Release(&listener_);
    }
    server_.reset();
    // Returns only when every step of every socket has ended.
    EXPECT_TRUE(AsyncSocket_Uninit());
    EXPECT_EQ(AsyncSocket_GetPendingCount(), 0);
    EXPECT_TRUE(IOWorker_Uninit());
    EventQueue_UninitGlobal();
    Thread_Uninit();
  }
  // A listener on 127.0.0.1 with a port of the system's choice, accepting.
  void Listen() {
    server_ = std::make_unique<Server>();
    listener_ = AsyncSocket_Create();
    ASSERT_TRUE(AsyncSocket_Open(listener_, ASYNCSOCKET_TCP));
    ASSERT_TRUE(AsyncSocket_Bind(listener_, kLoopback, 0));
    ASSERT_TRUE(AsyncSocket_Listen(listener_, 16));
    uint8_t address[4];
    ASSERT_TRUE(AsyncSocket_GetLocalAddress(listener_, address, &port_));
    ASSERT_NE(port_, 0);
    ASSERT_EQ(memcmp(address, kLoopback, 4), 0);
    AsyncSocket_SetAcceptCallback(listener_, server_.get(), ServerAccept);
    ASSERT_TRUE(AsyncSocket_StartAccept(listener_));
  }

  AsyncSocket *listener_ = nullptr;
  std::unique_ptr<Server> server_;
  int32_t port_ = 0;
};

TEST_F(AsyncSocketTest, SeveralClientsGetTheirOwnBytesBackExactly) {
  Listen();
  constexpr int kClients = 6;
  // Sizes around the 32 KiB area, one far above it.
  const size_t sizes[kClients] = {1, 32767, 32768, 32769, 100000, 3 << 20};
  std::vector<std::thread> clients;
  std::vector<std::string> echoed(kClients);
  std::vector<std::string> sent(kClients);
  for (int i = 0; i < kClients; i++) {
    sent[static_cast<size_t>(i)] = RandomBytes(sizes[i], static_cast<uint32_t>(i + 1));
    clients.emplace_back([&, i] {
      int fd = Connect(port_);
      if (fd < 0) return;
      const std::string &data = sent[static_cast<size_t>(i)];
      // Send from another thread so that neither side's buffers fill up.
      std::thread writer([&] { SendAll(fd, data); });
      echoed[static_cast<size_t>(i)] = ReceiveCount(fd, data.size());
      writer.join();
      close(fd);
    });
  }
  for (std::thread &client : clients) client.join();
  for (int i = 0; i < kClients; i++)
    EXPECT_TRUE(echoed[static_cast<size_t>(i)] == sent[static_cast<size_t>(i)])
        << "client " << i << " got " << echoed[static_cast<size_t>(i)].size() << " of "
        << sizes[i] << " bytes";
  // Every client closed its end: each server socket saw it once.
  EXPECT_TRUE(server_->WaitFor([&] { return server_->closes == kClients; }));
  std::lock_guard<std::mutex> hold(server_->lock);
  EXPECT_EQ(server_->accepted, kClients);
  int64_t total_read = 0;
  for (Echo *echo : server_->echoes) {
    // More waiting than the area holds never fills more than the area.
    EXPECT_LE(echo->largest_fill, ASYNCSOCKET_BUFFER_SIZE);
    EXPECT_FALSE(AsyncSocket_IsOpen(echo->socket));
    int64_t read = 0, written = 0;
    MeterRW_GetTotal(AsyncSocket_GetMeterRW(echo->socket), &read, &written);
    EXPECT_EQ(read, written);
    total_read += read;
  }
  int64_t expected = 0;
  for (size_t size : sizes) expected += static_cast<int64_t>(size);
  EXPECT_EQ(total_read, expected);
}

// A reader that starts late and then takes small pieces keeps the sender's
// socket full: sends stop half way and wait for room again and again, and
// the bytes still arrive whole and in order.
TEST_F(AsyncSocketTest, ASlowReaderGetsEveryByteInOrder) {
  Listen();
  const std::string data = RandomBytes(8 << 20, 77);
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  int small = 16384;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  std::thread writer([&] { SendAll(fd, data); });
  // The reader starts once its receive buffer is full (polled, a minute at
  // most): from then on the echo's sends find no room.
  auto limit = std::chrono::steady_clock::now() + kPatience;
  for (int queued = 0; ioctl(fd, FIONREAD, &queued) != 0 || queued < small;) {
    if (std::chrono::steady_clock::now() >= limit) {
      ADD_FAILURE() << "the receive buffer never filled: " << queued << " bytes";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string echoed;
  char buffer[4096];
  for (int reads = 0; echoed.size() < data.size(); reads++) {
    ssize_t got = recv(fd, buffer, std::min(sizeof(buffer), data.size() - echoed.size()), 0);
    if (got <= 0) break;
    echoed.append(buffer, static_cast<size_t>(got));
    if (reads % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.join();
  close(fd);
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data) << "the bytes differ";
}

TEST_F(AsyncSocketTest, AnAcceptedSocketKnowsItsPeerAndAPeerCloseClosesItOnce) {
  Listen();
  int fd = -1;
  AsyncSocket *accepted = nullptr;
  ASSERT_NO_FATAL_FAILURE(AcceptOne(&fd, &accepted));
  uint8_t address[4];
  int32_t port = 0;
  ASSERT_TRUE(AsyncSocket_GetRemoteAddress(accepted, address, &port));
  EXPECT_EQ(memcmp(address, kLoopback, 4), 0);
  EXPECT_EQ(port, LocalPort(fd));
  EXPECT_TRUE(AsyncSocket_IsConnected(accepted));
  ASSERT_TRUE(AsyncSocket_GetLocalAddress(accepted, address, &port));
  EXPECT_EQ(port, port_);

  close(fd);
  ASSERT_TRUE(server_->WaitFor([&] { return server_->closes == 1; }));
  EXPECT_FALSE(AsyncSocket_IsConnected(accepted));
  EXPECT_FALSE(AsyncSocket_GetRemoteAddress(accepted, address, &port));
  // A close of an already closed socket calls nobody.
  AsyncSocket_Close(accepted);
  std::lock_guard<std::mutex> hold(server_->lock);
  EXPECT_EQ(server_->closes, 1);
  EXPECT_EQ(AsyncSocket_GetLastError(accepted), 0);
}

TEST_F(AsyncSocketTest, ARefusedConnectionIsDroppedAndTheLoopGoesOn) {
  Listen();
  {
    std::lock_guard<std::mutex> hold(server_->lock);
    server_->refuse = true;
  }
  int refused = Connect(port_);
  ASSERT_GE(refused, 0);
  // The socket nobody kept is destroyed, which closes the connection.
  char byte;
  EXPECT_LE(recv(refused, &byte, 1, 0), 0);
  close(refused);
  {
    std::lock_guard<std::mutex> hold(server_->lock);
    server_->refuse = false;
  }
  int kept = Connect(port_);
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(SendAll(kept, "ping"));
  EXPECT_EQ(ReceiveCount(kept, 4), "ping");
  close(kept);
  std::lock_guard<std::mutex> hold(server_->lock);
  EXPECT_EQ(server_->accepted, 2);
  EXPECT_TRUE(AsyncSocket_IsAccepting(listener_));
}

TEST_F(AsyncSocketTest, ClosingWhileOperationsWaitEndsThemAllBeforeShutdownReturns) {
  Listen();
  int fd = -1;
  AsyncSocket *accepted = nullptr;
  ASSERT_NO_FATAL_FAILURE(AcceptOne(&fd, &accepted));
  // A receive and the next accept now wait on the port; closing both
  // sockets must hand them back, or the shut-down in TearDown never returns.
  EXPECT_TRUE(AsyncSocket_IsReading(accepted));
  AsyncSocket_Close(accepted);
  AsyncSocket_Close(listener_);
  EXPECT_TRUE(server_->WaitFor([&] { return server_->closes == 1; }));
  // The client sees the connection end.
  char byte;
  EXPECT_LE(recv(fd, &byte, 1, 0), 0);
  close(fd);
  // The waits came back and ended; with them the descriptors are closed, so
  // nobody listens on the port any more.
  while (AsyncSocket_GetPendingCount() != 0) std::this_thread::yield();
  EXPECT_FALSE(AsyncSocket_IsReading(accepted));
  EXPECT_FALSE(AsyncSocket_IsAccepting(listener_));
  EXPECT_EQ(Connect(port_), -1);
}

TEST_F(AsyncSocketTest, AClosedListenerOpensAgainAndAcceptsAgain) {
  Listen();
  AsyncSocket_Close(listener_);
  EXPECT_FALSE(AsyncSocket_StartAccept(listener_));
  while (AsyncSocket_IsAccepting(listener_)) std::this_thread::yield();
  ASSERT_TRUE(AsyncSocket_Open(listener_, ASYNCSOCKET_TCP));
  ASSERT_TRUE(AsyncSocket_Bind(listener_, kLoopback, 0));
  ASSERT_TRUE(AsyncSocket_Listen(listener_, 4));
  uint8_t address[4];
  ASSERT_TRUE(AsyncSocket_GetLocalAddress(listener_, address, &port_));
  ASSERT_TRUE(AsyncSocket_StartAccept(listener_));
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "again"));
  EXPECT_EQ(ReceiveCount(fd, 5), "again");
  close(fd);
}

TEST_F(AsyncSocketTest, PumpsDoNothingOnSocketsThatAreNotConnected) {
  Listen();
  // A listener is open but not connected.
  EXPECT_TRUE(AsyncSocket_StartRead(listener_));
  EXPECT_TRUE(AsyncSocket_StartWrite(listener_));
  EXPECT_FALSE(AsyncSocket_IsReading(listener_));
  EXPECT_FALSE(AsyncSocket_IsWriting(listener_));
  AsyncSocket *closed = AsyncSocket_Create();
  EXPECT_TRUE(AsyncSocket_StartRead(closed));
  EXPECT_FALSE(AsyncSocket_IsReading(closed));
  EXPECT_FALSE(AsyncSocket_StartAccept(closed));
  AsyncSocket_Release(&closed);
}

TEST_F(AsyncSocketTest, CallsOnAClosedSocketFailAndOpenRejectsUnknownKinds) {
  AsyncSocket *socket = AsyncSocket_Create();
  uint8_t address[4] = {1, 2, 3, 4};
  int32_t port = 7;
  EXPECT_FALSE(AsyncSocket_Bind(socket, kLoopback, 0));
  EXPECT_FALSE(AsyncSocket_Listen(socket, 1));
  EXPECT_FALSE(AsyncSocket_Shutdown(socket, 2));
  EXPECT_FALSE(AsyncSocket_SetLinger(socket, true, 1));
  EXPECT_FALSE(AsyncSocket_SetNagle(socket, false));
  EXPECT_FALSE(AsyncSocket_GetRemoteAddress(socket, address, &port));
  EXPECT_FALSE(AsyncSocket_GetLocalAddress(socket, address, &port));
  EXPECT_EQ(port, 0);
  EXPECT_EQ(address[0], 0);
  EXPECT_TRUE(AsyncSocket_Close(socket));
  for (int32_t kind : {0, 7, 9, 11, -1}) EXPECT_FALSE(AsyncSocket_Open(socket, kind)) << kind;
  EXPECT_FALSE(AsyncSocket_IsOpen(socket));
  ASSERT_TRUE(AsyncSocket_Open(socket, ASYNCSOCKET_UDP));
  EXPECT_TRUE(AsyncSocket_IsOpen(socket));
  EXPECT_FALSE(AsyncSocket_IsConnected(socket));
  AsyncSocket_Release(&socket);
}

TEST_F(AsyncSocketTest, AFailedCallClosesTheSocketAndKeepsTheFirstError) {
  Listen();
  AsyncSocket *second = AsyncSocket_Create();
  int closes = 0;
  AsyncSocket_SetCloseCallback(second, &closes,
                               [](AsyncSocket *, void *user) { ++*static_cast<int *>(user); });
  ASSERT_TRUE(AsyncSocket_Open(second, ASYNCSOCKET_TCP));
  EXPECT_TRUE(AsyncSocket_SetNagle(second, false));
  // The port is taken by the listener.
  EXPECT_FALSE(AsyncSocket_Bind(second, kLoopback, port_));
  EXPECT_EQ(AsyncSocket_GetLastError(second), static_cast<int32_t>(PLATFORM_ERROR_WSAEADDRINUSE));
  EXPECT_FALSE(AsyncSocket_IsOpen(second));
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(AsyncSocket_ClearError(second));
  EXPECT_EQ(AsyncSocket_GetLastError(second), 0);
  // Opening again clears the error and works.
  ASSERT_TRUE(AsyncSocket_Open(second, ASYNCSOCKET_TCP));
  EXPECT_TRUE(AsyncSocket_SetLinger(second, true, 0));
  AsyncSocket_Close(second);
  EXPECT_EQ(closes, 2);
  AsyncSocket_Release(&second);
}

using AsyncSocketDeathTest = AsyncSocketTest;

TEST_F(AsyncSocketDeathTest, ProgrammingErrorsEndTheProcess) {
  AsyncSocket *socket = AsyncSocket_Create();
  ASSERT_TRUE(AsyncSocket_Open(socket, ASYNCSOCKET_TCP));
  EXPECT_DEATH(AsyncSocket_Open(socket, ASYNCSOCKET_TCP), "Attempted to open an in-use socket");
  EXPECT_DEATH(AsyncSocket_Init(), "AsyncSocket already initialized");
  EXPECT_DEATH(AsyncSocket_IsOpen(reinterpret_cast<AsyncSocket *>(&port_)), "");
  AsyncSocket_Close(socket);
  AsyncSocket_Release(&socket);
}

} // namespace
