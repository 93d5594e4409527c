// Asynchronous sockets over the I/O completion worker pool. Each pump is a
// pair of steps: an issuing step, posted to the pool, asks the owner and the
// meter how much may move and arms the socket once on the port; the
// completion step runs when the socket is ready, moves the bytes with one
// non-blocking call and posts the issuing step again. The receiving pump
// reads at once where it can and arms only when nothing is there.
//
// Closing never pulls a descriptor from under an armed wait: both directions
// are shut down, which hands every armed packet back to a worker, and the
// descriptors are closed when the socket's last step has ended. So a step
// never reaches a descriptor number that was closed and handed out again.
#include "core/asyncsocket.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/callback.h"
#include "core/core.h"
#include "core/ioworker.h"
#include "core/linux/critsection.h"
#include "core/linux/platform-socket.h"
#include "core/linux/platform.h"
#include "core/meter.h"

static const char kModule[] = "core/asyncsocket";

namespace {

constexpr int32_t INVALID_SOCKET = -1;
constexpr int kLogDebug = 3;
constexpr uint32_t kWsaEintr = 10004;
// Bytes one send step may take from a socket that keeps taking them.
constexpr int64_t kSendBudget = int64_t{1} << 20;
// Bytes one receive step may take from a socket that keeps sending them.
constexpr int64_t kReceiveBudget = int64_t{1} << 20;
// Connections one accept step takes while more are waiting, before it
// queues the next step behind the other work of the pool.
constexpr int32_t kAcceptBudget = 32;

enum Slot : int32_t {
  SLOT_ACCEPT,
  SLOT_READ_SPACE,
  SLOT_DATA_READ,
  SLOT_WRITE_SPACE,
  SLOT_FILL_WRITE,
  SLOT_CLOSE,
  SLOT_CONNECT,
  SLOT_COUNT
};

enum Request : int32_t { REQUEST_RECEIVE, REQUEST_SEND, REQUEST_ACCEPT, REQUEST_CONNECT, REQUEST_COUNT };

struct AsyncSocketRequest {
  IOWorkerPacket packet;
  uint32_t length; // bytes asked for (receive) or filled (send)
  uint32_t done;   // bytes of a send already gone
  uint32_t capacity;
  uint8_t *data;
};

struct AsyncSocketState {
  volatile int32_t pending;
  bool initialized;
};

AsyncSocketState g_async_socket;

} // namespace

struct AsyncSocket {
  ClassObject header;
  MeterRW *meter;
  volatile int32_t handle;
  volatile int32_t accept_handle;
  // A second descriptor of the socket on which the send pump waits, so that
  // a receive and a send can be armed at once.
  volatile int32_t write_handle;
  int32_t kind;
  volatile int32_t last_error;
  uint8_t address[4];
  int32_t port;
  volatile int32_t accepting;
  volatile int32_t reading;
  volatile int32_t writing;
  volatile int32_t open;
  volatile int32_t connected;
  CallbackSlotLocked callbacks[SLOT_COUNT];
  AsyncSocketRequest *requests[REQUEST_COUNT];
  // Steps posted or armed for this socket; descriptors retired by a close
  // are closed when it falls to 0.
  volatile int32_t in_flight;
  std::mutex *retired_lock;
  std::vector<int32_t> *retired;
};

namespace {

int32_t AtomicRead(volatile int32_t *value) { return Platform_CAS(value, 0, 0); }
int32_t Exchange(volatile int32_t *value, int32_t new_value) {
  int32_t old = AtomicRead(value);
  while (Platform_CAS(value, new_value, old) != old) old = AtomicRead(value);
  return old;
}

AsyncSocket *Checked(AsyncSocket *socket) {
  KVT_CHECK_CLASS(socket, ASYNCSOCKET_CLASS_ID);
  return socket;
}

AsyncSocketRequest *CreateRequest(uint32_t capacity) {
  size_t size = sizeof(AsyncSocketRequest) + capacity;
  auto *request = static_cast<AsyncSocketRequest *>(KVT_ALLOC(size, 0));
  memset(request, 0, sizeof(AsyncSocketRequest));
  request->capacity = capacity;
  request->data = reinterpret_cast<uint8_t *>(request + 1);
  return request;
}

// ---- Retired descriptors --------------------------------------------------

void CloseRetired(AsyncSocket *self) {
  std::vector<int32_t> closing;
  {
    std::lock_guard<std::mutex> hold(*self->retired_lock);
    if (AtomicRead(&self->in_flight) != 0) return;
    closing.swap(*self->retired);
  }
  for (int32_t fd : closing) PlatformSocket_Close(fd);
}

void Retire(AsyncSocket *self, int32_t fd) {
  if (fd == INVALID_SOCKET) return;
  PlatformSocket_Abort(fd);
  std::lock_guard<std::mutex> hold(*self->retired_lock);
  self->retired->push_back(fd);
}

// Each post and each armed wait counts once on the module and on the socket
// and holds a reference; EndStep gives all three back.
void BeginStep(AsyncSocket *self) {
  Platform_Increment(&g_async_socket.pending);
  Platform_Increment(&self->in_flight);
  Class_AddRef(self);
}

void EndStep(AsyncSocket *self) {
  if (Platform_Decrement(&self->in_flight) == 0) CloseRetired(self);
  AsyncSocket_Release(&self);
  Platform_Decrement(&g_async_socket.pending);
}

// ---- Callbacks --------------------------------------------------------------

// An empty slot answers 0 without locking; a set one is called under its
// lock, so one slot never runs twice at once and clearing waits for a call.
template <typename Function, typename Call>
intptr_t Fire(AsyncSocket *self, Slot slot, Call call) {
  CallbackSlotLocked *locked = &self->callbacks[slot];
  if (!Callback_Get(&locked->Slot, nullptr, nullptr)) return 0;
  CriticalSection *lock = std::atomic_ref<CriticalSection *>(locked->Lock).load();
  if (lock == nullptr) return 0;
  CriticalSection_Enter(lock, kModule, __LINE__);
  void *user = nullptr;
  void *function = nullptr;
  intptr_t result = 0;
  if (Callback_Get(&locked->Slot, &user, &function))
    result = call(reinterpret_cast<Function>(function), user);
  CriticalSection_Leave(lock, kModule, __LINE__);
  return result;
}

int32_t FireSpace(AsyncSocket *self, Slot slot) {
  return static_cast<int32_t>(Fire<AsyncSocketSpaceFunc>(
      self, slot, [self](AsyncSocketSpaceFunc f, void *user) { return f(self, user); }));
}

// ---- Errors -----------------------------------------------------------------

bool IsBenign(uint32_t code) {
  return code == 0 || code == PLATFORM_ERROR_OPERATION_ABORTED ||
         code == PLATFORM_ERROR_IO_PENDING || code == kWsaEintr ||
         code == PLATFORM_ERROR_WSAEWOULDBLOCK || code == PLATFORM_ERROR_WSAESHUTDOWN;
}

// After a failed socket call: any error other than the benign ones closes
// the socket and is kept when it is the first.
} // namespace

void AsyncSocket_CheckError(AsyncSocket *socket, uint32_t code) {
  AsyncSocket *self = Checked(socket);
  if (!AsyncSocket_IsOpen(self) || IsBenign(code)) return;
  AsyncSocket_Close(self);
  Platform_CAS(&self->last_error, static_cast<int32_t>(code), 0);
}

namespace {

void CheckLastError(AsyncSocket *self) { AsyncSocket_CheckError(self, Platform_GetLastError()); }

// The result of an option call: success clears the last error.
bool OptionResult(AsyncSocket *self, bool ok) {
  if (ok) {
    Exchange(&self->last_error, 0);
    return true;
  }
  CheckLastError(self);
  return false;
}

// ---- Steps ------------------------------------------------------------------

void ReceiveIssue(void *key, IOWorkerPacket *packet);
void ReceiveComplete(void *key, IOWorkerPacket *packet);
void SendIssue(void *key, IOWorkerPacket *packet);
void SendComplete(void *key, IOWorkerPacket *packet);
void AcceptIssue(void *key, IOWorkerPacket *packet);
void AcceptComplete(void *key, IOWorkerPacket *packet);

bool Post(AsyncSocket *self, Request which, IOWorkerFunction function) {
  AsyncSocketRequest *request = self->requests[which];
  request->packet.function = function;
  memset(&request->packet.overlapped, 0, sizeof(request->packet.overlapped));
  BeginStep(self);
  if (IOWorker_Post(self, &request->packet)) return true;
  EndStep(self);
  return false;
}

bool Arm(AsyncSocket *self, Request which, int32_t fd, uint32_t events,
         IOWorkerFunction function) {
  AsyncSocketRequest *request = self->requests[which];
  request->packet.function = function;
  BeginStep(self);
  if (fd != INVALID_SOCKET &&
      PlatformIocp_Arm(IOWorker_GetPort(), fd, events, self, &request->packet.overlapped))
    return true;
  uint32_t code = fd == INVALID_SOCKET ? PLATFORM_ERROR_OPERATION_ABORTED : Platform_GetLastError();
  EndStep(self);
  AsyncSocket_CheckError(self, code);
  return false;
}

void EndPump(AsyncSocket *self, volatile int32_t *flag, bool read_side) {
  Exchange(flag, 0);
  if (read_side)
    MeterRW_ReportRead(self->meter, 0);
  else
    MeterRW_ReportWrite(self->meter, 0);
}

// The owner had nothing to give or take. It may have called Start while the
// flag was still set; ask once more after clearing it so that such a call is
// not lost. True when the pump was taken up again.
bool EndIdlePump(AsyncSocket *self, volatile int32_t *flag, bool read_side, Slot space) {
  EndPump(self, flag, read_side);
  if (FireSpace(self, space) <= 0 || !AsyncSocket_IsConnected(self)) return false;
  return Platform_CAS(flag, 1, 0) == 0;
}

// Receives while the socket has bytes and the owner room for them, then
// waits for the next. A read is tried before the wait: the bytes of a new
// connection's request, or the next ones of a stream, are mostly there
// already, and a wait for them would cost a wake-up of another worker for
// each. After kReceiveBudget bytes the step goes to the back of the queue,
// so one busy socket does not hold a worker.
void ReceivePump(AsyncSocket *self) {
  AsyncSocketRequest *request = self->requests[REQUEST_RECEIVE];
  int64_t budget = kReceiveBudget;
  for (;;) {
    if (!AsyncSocket_IsConnected(self)) {
      EndPump(self, &self->reading, true);
      return;
    }
    int32_t space = std::min(FireSpace(self, SLOT_READ_SPACE), ASYNCSOCKET_BUFFER_SIZE);
    if (space <= 0) {
      if (EndIdlePump(self, &self->reading, true, SLOT_READ_SPACE)) continue;
      return;
    }
    MeterRW_RequestRead(self->meter, &space);
    if (space <= 0) {
      EndPump(self, &self->reading, true);
      return;
    }
    request->length = static_cast<uint32_t>(space);
    uint32_t received = 0;
    if (!PlatformSocket_Receive(AtomicRead(&self->handle), request->data, request->length,
                                &received)) {
      uint32_t code = Platform_GetLastError();
      if (code != PLATFORM_ERROR_WSAEWOULDBLOCK) {
        AsyncSocket_CheckError(self, code);
        EndPump(self, &self->reading, true);
      } else if (!Arm(self, REQUEST_RECEIVE, AtomicRead(&self->handle), PLATFORM_IOCP_READABLE,
                      ReceiveComplete)) {
        EndPump(self, &self->reading, true);
      }
      return;
    }
    if (received == 0) {
      // The peer closed the connection.
      AsyncSocket_Close(self);
      EndPump(self, &self->reading, true);
      return;
    }
    Fire<AsyncSocketDataReadFunc>(self, SLOT_DATA_READ, [&](AsyncSocketDataReadFunc f, void *user) {
      f(self, user, request->data, static_cast<int32_t>(received));
      return intptr_t{0};
    });
    MeterRW_ReportRead(self->meter, received);
    budget -= received;
    if (budget <= 0) {
      if (!Post(self, REQUEST_RECEIVE, ReceiveIssue)) EndPump(self, &self->reading, true);
      return;
    }
  }
}

void ReceiveIssue(void *key, IOWorkerPacket *) {
  AsyncSocket *self = static_cast<AsyncSocket *>(key);
  ReceivePump(self);
  EndStep(self);
}

// The socket became readable (or was shut down): the pump reads what came.
void ReceiveComplete(void *key, IOWorkerPacket *) {
  AsyncSocket *self = static_cast<AsyncSocket *>(key);
  ReceivePump(self);
  EndStep(self);
}

// Sends what the request holds. True when all of it went; otherwise the rest
// waits for room (armed for writability) or the pump ended.
bool SendNow(AsyncSocket *self, AsyncSocketRequest *request) {
  uint32_t sent = 0;
  if (!AsyncSocket_IsConnected(self)) {
    EndPump(self, &self->writing, false);
    return false;
  }
  if (!PlatformSocket_Send(AtomicRead(&self->write_handle), request->data + request->done,
                           request->length - request->done, &sent)) {
    uint32_t code = Platform_GetLastError();
    if (code != PLATFORM_ERROR_WSAEWOULDBLOCK) {
      AsyncSocket_CheckError(self, code);
      EndPump(self, &self->writing, false);
    } else if (!Arm(self, REQUEST_SEND, AtomicRead(&self->write_handle), PLATFORM_IOCP_WRITABLE,
                    SendComplete)) {
      EndPump(self, &self->writing, false);
    }
    return false;
  }
  MeterRW_ReportWrite(self->meter, sent);
  request->done += sent;
  if (sent == 0) {
    EndPump(self, &self->writing, false);
    return false;
  }
  if (request->done < request->length) {
    // A part went: the rest waits for room, in order, before anything new.
    if (!Arm(self, REQUEST_SEND, AtomicRead(&self->write_handle), PLATFORM_IOCP_WRITABLE,
             SendComplete))
      EndPump(self, &self->writing, false);
    return false;
  }
  return true;
}

// Fills and sends while the socket takes the bytes at once: waiting for
// writability before every buffer cost a wake-up per 32 KiB, which bounded a
// large response at about 100 MB/s. After kSendBudget bytes the step goes to
// the back of the queue, so one busy socket does not hold a worker.
void SendIssue(void *key, IOWorkerPacket *) {
  AsyncSocket *self = static_cast<AsyncSocket *>(key);
  AsyncSocketRequest *request = self->requests[REQUEST_SEND];
  int64_t budget = kSendBudget;
  for (;;) {
    int32_t space = std::min(FireSpace(self, SLOT_WRITE_SPACE), ASYNCSOCKET_BUFFER_SIZE);
    if (space <= 0) {
      if (EndIdlePump(self, &self->writing, false, SLOT_WRITE_SPACE)) continue;
      break;
    }
    MeterRW_RequestWrite(self->meter, &space);
    if (space <= 0) {
      EndPump(self, &self->writing, false);
      break;
    }
    int32_t filled = static_cast<int32_t>(Fire<AsyncSocketFillWriteFunc>(
        self, SLOT_FILL_WRITE,
        [&](AsyncSocketFillWriteFunc f, void *user) { return f(self, user, request->data, space); }));
    if (filled <= 0) {
      EndPump(self, &self->writing, false);
      break;
    }
    request->length = static_cast<uint32_t>(std::min(filled, space));
    request->done = 0;
    if (!SendNow(self, request)) break;
    budget -= request->length;
    if (budget <= 0) {
      if (!Post(self, REQUEST_SEND, SendIssue)) EndPump(self, &self->writing, false);
      break;
    }
  }
  EndStep(self);
}

void SendComplete(void *key, IOWorkerPacket *) {
  AsyncSocket *self = static_cast<AsyncSocket *>(key);
  if (SendNow(self, self->requests[REQUEST_SEND]) && !Post(self, REQUEST_SEND, SendIssue))
    EndPump(self, &self->writing, false);
  EndStep(self);
}

void EndAccept(AsyncSocket *self) {
  Exchange(&self->accept_handle, INVALID_SOCKET);
  Exchange(&self->accepting, 0);
}

void AcceptIssue(void *key, IOWorkerPacket *) {
  AsyncSocket *self = static_cast<AsyncSocket *>(key);
  KVT_ASSERT(self->accept_handle == INVALID_SOCKET, "Already accepting socket");
  if (!Arm(self, REQUEST_ACCEPT, AtomicRead(&self->handle), PLATFORM_IOCP_READABLE,
           AcceptComplete))
    EndAccept(self);
  EndStep(self);
}

// The accepted descriptor becomes a socket of its own; true when the loop
// goes on.
bool TakeAccepted(AsyncSocket *self, int32_t fd, const uint8_t address[4], int32_t port) {
  AsyncSocket *client = AsyncSocket_Create();
  client->handle = Exchange(&self->accept_handle, INVALID_SOCKET);
  client->write_handle = PlatformSocket_Duplicate(fd);
  client->kind = self->kind;
  memcpy(client->address, address, 4);
  client->port = port;
  bool ok = client->write_handle != INVALID_SOCKET;
  if (!ok) AsyncSocket_CheckError(self, Platform_GetLastError());
  if (ok && port == 0) {
    KVT_LOG(kLogDebug, 0, "Failed to acquire remote address (%lu)",
            static_cast<unsigned long>(PLATFORM_ERROR_INVALID_PARAMETER));
    ok = false;
  }
  if (ok) {
    Exchange(&client->open, 1);
    Exchange(&client->connected, 1);
    IOWorker_Associate(client->handle, client);
    IOWorker_Associate(client->write_handle, client);
    MeterRW_Reset(client->meter);
    bool kept = Fire<AsyncSocketAcceptFunc>(self, SLOT_ACCEPT,
                                            [&](AsyncSocketAcceptFunc f, void *user) {
                                              return intptr_t{f(self, user, client)};
                                            }) != 0;
    if (!kept) AsyncSocket_CheckError(client, 0);
  }
  AsyncSocket_Release(&client);
  return ok;
}

// Takes the connections that wait, a budget's worth at most (a burst of
// them would otherwise cost two steps of the pool each), then waits for the
// next or queues another step.
void AcceptComplete(void *key, IOWorkerPacket *) {
  AsyncSocket *self = static_cast<AsyncSocket *>(key);
  for (int32_t taken = 0;; taken++) {
    int32_t fd = INVALID_SOCKET;
    uint8_t address[4] = {0, 0, 0, 0};
    int32_t port = 0;
    if (!AsyncSocket_IsOpen(self)) {
      EndAccept(self);
    } else if (taken == kAcceptBudget) {
      if (!Post(self, REQUEST_ACCEPT, AcceptIssue)) EndAccept(self);
    } else if (PlatformSocket_Accept(AtomicRead(&self->handle), &fd, address, &port)) {
      Exchange(&self->accept_handle, fd);
      if (TakeAccepted(self, fd, address, port)) continue;
      EndAccept(self);
    } else {
      uint32_t code = Platform_GetLastError();
      if (code == PLATFORM_ERROR_WSAEWOULDBLOCK ||
          code == PLATFORM_ERROR_WSAECONNABORTED) {
        // None waits (or one went away before it was taken): wait for the next.
        if (!Arm(self, REQUEST_ACCEPT, AtomicRead(&self->handle), PLATFORM_IOCP_READABLE,
                 AcceptComplete))
          EndAccept(self);
      } else {
        AsyncSocket_CheckError(self, code);
        EndAccept(self);
      }
    }
    break;
  }
  EndStep(self);
}

bool StartPump(AsyncSocket *self, volatile int32_t *flag, Request which, IOWorkerFunction issue,
               bool read_side) {
  if (!AsyncSocket_IsConnected(self)) return true;
  if (Platform_CAS(flag, 1, 0) != 0) return true;
  if (!Post(self, which, issue)) EndPump(self, flag, read_side);
  return true;
}

void DeleteAsyncSocket(void *socket_address) {
  KVT_CHECK_POINTER(socket_address);
  AsyncSocket **address = static_cast<AsyncSocket **>(socket_address);
  AsyncSocket *self = *address;
  KVT_CHECK_CLASS(self, ASYNCSOCKET_CLASS_ID);
  // No step is left (each holds a reference): close everything, no callbacks.
  for (volatile int32_t *handle : {&self->handle, &self->accept_handle, &self->write_handle}) {
    int32_t fd = Exchange(handle, INVALID_SOCKET);
    if (fd != INVALID_SOCKET) PlatformSocket_Close(fd);
  }
  for (int32_t fd : *self->retired) PlatformSocket_Close(fd);
  delete self->retired;
  delete self->retired_lock;
  for (CallbackSlotLocked &slot : self->callbacks) Callback_ClearLocked(&slot, false);
  for (AsyncSocketRequest *&request : self->requests) KVT_FREE(request);
  MeterRW_Release(&self->meter);
  KVT_FREE(self);
  *address = nullptr;
}

bool SetSlot(AsyncSocket *socket, Slot slot, void *user, void *function) {
  Checked(socket);
  return Callback_SetLocked(&socket->callbacks[slot], user, function);
}

struct KindEntry {
  int32_t kind;
  int32_t type;
  int32_t protocol;
};

constexpr KindEntry kKinds[] = {
    {ASYNCSOCKET_TCP, PLATFORM_SOCKET_STREAM, 6},   {ASYNCSOCKET_UDP, PLATFORM_SOCKET_DGRAM, 17},
    {ASYNCSOCKET_DGRAM_3, PLATFORM_SOCKET_DGRAM, 3}, {ASYNCSOCKET_ICMP, PLATFORM_SOCKET_DGRAM, 1},
    {ASYNCSOCKET_DGRAM_5, PLATFORM_SOCKET_DGRAM, 0}, {ASYNCSOCKET_DGRAM_6, PLATFORM_SOCKET_DGRAM, 0},
    {ASYNCSOCKET_RAW, PLATFORM_SOCKET_RAW, 0},
};

} // namespace

// ---- Module -----------------------------------------------------------------

bool AsyncSocket_Init() {
  KVT_ASSERT(!g_async_socket.initialized, "AsyncSocket already initialized");
  // Accepts and connects need no extension functions here: they are the
  // ordinary non-blocking calls, completed on the workers.
  g_async_socket.pending = 0;
  g_async_socket.initialized = true;
  return true;
}

bool AsyncSocket_Uninit() {
  if (!g_async_socket.initialized) return true;
  while (AtomicRead(&g_async_socket.pending) != 0) Platform_Yield();
  g_async_socket = AsyncSocketState{};
  return true;
}

int32_t AsyncSocket_GetPendingCount() { return AtomicRead(&g_async_socket.pending); }

AsyncSocket *AsyncSocket_Create() {
  AsyncSocket *self = KVT_CLASS_CREATE(AsyncSocket, ASYNCSOCKET_CLASS_ID, DeleteAsyncSocket);
  Class_GenerateInstanceId(self->header.InstanceId);
  self->meter = MeterRW_Create();
  self->handle = INVALID_SOCKET;
  self->accept_handle = INVALID_SOCKET;
  self->write_handle = INVALID_SOCKET;
  self->requests[REQUEST_RECEIVE] = CreateRequest(ASYNCSOCKET_BUFFER_SIZE);
  self->requests[REQUEST_SEND] = CreateRequest(ASYNCSOCKET_BUFFER_SIZE);
  self->requests[REQUEST_ACCEPT] = CreateRequest(64);
  self->requests[REQUEST_CONNECT] = CreateRequest(64);
  self->retired_lock = new std::mutex();
  self->retired = new std::vector<int32_t>();
  return self;
}

AsyncSocket *AsyncSocket_CreateConnected(int32_t fd, const uint8_t address[4], int32_t port) {
  KVT_CHECK_POINTER(address);
  if (fd == INVALID_SOCKET) return nullptr;
  AsyncSocket *self = AsyncSocket_Create();
  self->write_handle = PlatformSocket_Duplicate(fd);
  if (self->write_handle == INVALID_SOCKET) {
    AsyncSocket_Release(&self);
    return nullptr;
  }
  // Taken only once the socket can run, so that a failure leaves fd to the caller.
  self->handle = fd;
  self->kind = ASYNCSOCKET_TCP;
  memcpy(self->address, address, 4);
  self->port = port;
  Exchange(&self->open, 1);
  Exchange(&self->connected, 1);
  IOWorker_Associate(self->handle, self);
  IOWorker_Associate(self->write_handle, self);
  MeterRW_Reset(self->meter);
  return self;
}

AsyncSocket *AsyncSocket_AddRef(AsyncSocket *socket) {
  return static_cast<AsyncSocket *>(Class_AddRef(Checked(socket)));
}

bool AsyncSocket_Release(AsyncSocket **socket) {
  KVT_CHECK_POINTER(socket);
  return KVT_RELEASE_CLASS(socket, ASYNCSOCKET_CLASS_ID);
}

bool AsyncSocket_Open(AsyncSocket *socket, int32_t kind) {
  AsyncSocket *self = Checked(socket);
  KVT_ASSERT(!AsyncSocket_IsOpen(self), "Attempted to open an in-use socket");
  Exchange(&self->last_error, 0);
  const KindEntry *entry = nullptr;
  for (const KindEntry &candidate : kKinds)
    if (candidate.kind == kind) entry = &candidate;
  if (entry == nullptr) {
    KVT_LOG(kLogDebug, 0, "Unknown socket protocol '%d'", kind);
    return false;
  }
  int32_t fd = PlatformSocket_Create(entry->type, entry->protocol);
  if (fd == INVALID_SOCKET) {
    Exchange(&self->last_error, static_cast<int32_t>(Platform_GetLastError()));
    return false;
  }
  int32_t write_fd = PlatformSocket_Duplicate(fd);
  if (write_fd == INVALID_SOCKET) {
    Exchange(&self->last_error, static_cast<int32_t>(Platform_GetLastError()));
    PlatformSocket_Close(fd);
    return false;
  }
  CloseRetired(self);
  Exchange(&self->handle, fd);
  Exchange(&self->write_handle, write_fd);
  self->kind = kind;
  MeterRW_Reset(self->meter);
  Exchange(&self->open, 1);
  return true;
}

bool AsyncSocket_Bind(AsyncSocket *socket, const uint8_t address[4], int32_t port) {
  AsyncSocket *self = Checked(socket);
  KVT_CHECK_POINTER(address);
  if (!AsyncSocket_IsOpen(self)) return false;
  if (!OptionResult(self, PlatformSocket_Bind(AtomicRead(&self->handle), address, port)))
    return false;
  memcpy(self->address, address, 4);
  self->port = port;
  return true;
}

bool AsyncSocket_Listen(AsyncSocket *socket, int32_t backlog) {
  AsyncSocket *self = Checked(socket);
  if (!AsyncSocket_IsOpen(self)) return false;
  int32_t fd = AtomicRead(&self->handle);
  if (!OptionResult(self, PlatformSocket_Listen(fd, backlog))) return false;
  return OptionResult(self, IOWorker_Associate(fd, self));
}

bool AsyncSocket_Shutdown(AsyncSocket *socket, int32_t how) {
  AsyncSocket *self = Checked(socket);
  if (!AsyncSocket_IsOpen(self)) return false;
  return OptionResult(self, PlatformSocket_Shutdown(AtomicRead(&self->handle), how));
}

bool AsyncSocket_SetLinger(AsyncSocket *socket, bool on, int32_t seconds) {
  AsyncSocket *self = Checked(socket);
  if (!AsyncSocket_IsOpen(self)) return false;
  return OptionResult(self, PlatformSocket_SetLinger(AtomicRead(&self->handle), on, seconds));
}

bool AsyncSocket_SetNagle(AsyncSocket *socket, bool on) {
  AsyncSocket *self = Checked(socket);
  if (!AsyncSocket_IsOpen(self)) return false;
  return OptionResult(self, PlatformSocket_SetNoDelay(AtomicRead(&self->handle), !on));
}

bool AsyncSocket_SetReuseAddress(AsyncSocket *socket, bool on) {
  AsyncSocket *self = Checked(socket);
  if (!AsyncSocket_IsOpen(self)) return false;
  return OptionResult(self, PlatformSocket_SetReuseAddress(AtomicRead(&self->handle), on));
}

bool AsyncSocket_SetOption(AsyncSocket *socket, int32_t level, int32_t option, const void *value,
                           int32_t length) {
  AsyncSocket *self = Checked(socket);
  if (!AsyncSocket_IsOpen(self)) return false;
  return OptionResult(
      self, PlatformSocket_SetOption(AtomicRead(&self->handle), level, option, value, length));
}

bool AsyncSocket_Close(AsyncSocket *socket) {
  AsyncSocket *self = Checked(socket);
  if (Platform_CAS(&self->open, 0, 1) != 1) return true;
  Exchange(&self->connected, 0);
  // Shut down now so that armed waits come back; the descriptors close when
  // the last step of the socket has ended.
  Platform_Increment(&self->in_flight);
  Retire(self, Exchange(&self->handle, INVALID_SOCKET));
  Retire(self, Exchange(&self->accept_handle, INVALID_SOCKET));
  Retire(self, Exchange(&self->write_handle, INVALID_SOCKET));
  if (Platform_Decrement(&self->in_flight) == 0) CloseRetired(self);
  Fire<AsyncSocketCloseFunc>(self, SLOT_CLOSE, [self](AsyncSocketCloseFunc f, void *user) {
    f(self, user);
    return intptr_t{0};
  });
  return true;
}

bool AsyncSocket_StartAccept(AsyncSocket *socket) {
  AsyncSocket *self = Checked(socket);
  if (!AsyncSocket_IsOpen(self)) return false;
  if (Platform_CAS(&self->accepting, 1, 0) != 0) return true;
  if (!Post(self, REQUEST_ACCEPT, AcceptIssue)) EndAccept(self);
  return true;
}

bool AsyncSocket_StartRead(AsyncSocket *socket) {
  AsyncSocket *self = Checked(socket);
  return StartPump(self, &self->reading, REQUEST_RECEIVE, ReceiveIssue, true);
}

bool AsyncSocket_StartWrite(AsyncSocket *socket) {
  AsyncSocket *self = Checked(socket);
  return StartPump(self, &self->writing, REQUEST_SEND, SendIssue, false);
}

bool AsyncSocket_IsOpen(AsyncSocket *socket) {
  AsyncSocket *self = Checked(socket);
  return AtomicRead(&self->open) != 0 && AtomicRead(&self->handle) != INVALID_SOCKET;
}

bool AsyncSocket_IsConnected(AsyncSocket *socket) {
  AsyncSocket *self = Checked(socket);
  return AtomicRead(&self->connected) != 0 && AsyncSocket_IsOpen(self);
}

bool AsyncSocket_IsWriting(AsyncSocket *socket) { return AtomicRead(&Checked(socket)->writing) != 0; }
bool AsyncSocket_IsReading(AsyncSocket *socket) { return AtomicRead(&Checked(socket)->reading) != 0; }
bool AsyncSocket_IsAccepting(AsyncSocket *socket) {
  return AtomicRead(&Checked(socket)->accepting) != 0;
}

int32_t AsyncSocket_GetLastError(AsyncSocket *socket) {
  return AtomicRead(&Checked(socket)->last_error);
}

bool AsyncSocket_ClearError(AsyncSocket *socket) {
  Exchange(&Checked(socket)->last_error, 0);
  return true;
}

bool AsyncSocket_GetRemoteAddress(AsyncSocket *socket, uint8_t address[4], int32_t *port) {
  AsyncSocket *self = Checked(socket);
  KVT_CHECK_POINTER(address);
  KVT_CHECK_POINTER(port);
  if (!AsyncSocket_IsOpen(self)) return false;
  memcpy(address, self->address, 4);
  *port = self->port;
  return true;
}

bool AsyncSocket_GetLocalAddress(AsyncSocket *socket, uint8_t address[4], int32_t *port) {
  AsyncSocket *self = Checked(socket);
  KVT_CHECK_POINTER(address);
  KVT_CHECK_POINTER(port);
  memset(address, 0, 4);
  *port = 0;
  Exchange(&self->last_error, 0);
  if (!AsyncSocket_IsOpen(self)) return false;
  return PlatformSocket_GetLocalAddress(AtomicRead(&self->handle), address, port);
}

MeterRW *AsyncSocket_GetMeterRW(AsyncSocket *socket) { return Checked(socket)->meter; }

bool AsyncSocket_SetAcceptCallback(AsyncSocket *socket, void *user, AsyncSocketAcceptFunc function) {
  return SetSlot(socket, SLOT_ACCEPT, user, reinterpret_cast<void *>(function));
}
bool AsyncSocket_SetReadSpaceCallback(AsyncSocket *socket, void *user,
                                      AsyncSocketSpaceFunc function) {
  return SetSlot(socket, SLOT_READ_SPACE, user, reinterpret_cast<void *>(function));
}
bool AsyncSocket_SetDataReadCallback(AsyncSocket *socket, void *user,
                                     AsyncSocketDataReadFunc function) {
  return SetSlot(socket, SLOT_DATA_READ, user, reinterpret_cast<void *>(function));
}
bool AsyncSocket_SetWriteSpaceCallback(AsyncSocket *socket, void *user,
                                       AsyncSocketSpaceFunc function) {
  return SetSlot(socket, SLOT_WRITE_SPACE, user, reinterpret_cast<void *>(function));
}
bool AsyncSocket_SetFillWriteCallback(AsyncSocket *socket, void *user,
                                      AsyncSocketFillWriteFunc function) {
  return SetSlot(socket, SLOT_FILL_WRITE, user, reinterpret_cast<void *>(function));
}
bool AsyncSocket_SetCloseCallback(AsyncSocket *socket, void *user, AsyncSocketCloseFunc function) {
  return SetSlot(socket, SLOT_CLOSE, user, reinterpret_cast<void *>(function));
}
