// Single-instance tracking: a process claims a name for the user's session,
// and a second process that finds the name taken hands the first a block of
// bytes (a second start passes its command line this way).
//
// The claim is the named mutex "Local\" + name (a flock on a lock file in the
// user's private runtime folder, core/linux/mutex). The receiving "window" is a
// Unix-domain socket beside the lock file, listened on by a small thread of
// the holder; a message that arrives is handed to the thread that took the
// lock through its event queue (the "Global" queue on the main thread), where
// AppTrack_WindowProc calls the tracker's handler. Both ends check that the
// other runs as the same user or as root.
//
// The exchange on the socket: the sender writes a header of 8 bytes, the magic
// "KVTA" and the data size as a 32-bit number in host order, then the data;
// the receiver answers one byte, 1 when the message was handled. A second
// kind of message, a search for the holder's windows, has the magic "KVTF"
// and is answered 1 only when the holder's handler found some. A peer that
// breaks this gets no answer and the connection is closed. A holder that is
// not receiving yet (still starting) keeps a message until it is, within the
// sender's time-out; a message the holder never took (it ended, or the time
// ran out) gets no answer either, so that the sender can tell it from a "no".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Mutex;
struct AppTrackWindow;

// The file beside the lock file that the holder listens on.
#define APPTRACK_SOCKET_SUFFIX ".sock"
#define APPTRACK_MAGIC "KVTA"
#define APPTRACK_MAGIC_FIND "KVTF"
// The largest message a sender may hand over; a bigger one fails at once.
#define APPTRACK_MAX_MESSAGE (4u * 1024u * 1024u)
// How long a sender waits for the holder to take and handle its message.
#define APPTRACK_SEND_TIMEOUT_MS 20000

// The messages AppTrack_WindowProc handles, in the system's numbers.
enum : uint32_t {
  APPTRACK_MESSAGE_DESTROY = 0x0002,
  APPTRACK_MESSAGE_COPYDATA = 0x004A,
  // A search for the holder's windows; answered by the handler's OnFind.
  APPTRACK_MESSAGE_FIND = 0x0405,
};

// The bytes another process sent; valid only during the handler's call.
struct AppTrackData {
  const void *data;
  size_t size;
};

// Receives what other processes send, on the thread that took the lock.
class AppTrackHandler {
public:
  virtual void OnData(const AppTrackData &data) = 0;
  // Another process looks for this one's windows; true when it had some.
  virtual bool OnFind(const AppTrackData &data) {
    (void)data;
    return false;
  }

protected:
  virtual ~AppTrackHandler() = default;
};

class AppTrackBase {
public:
  explicit AppTrackBase(const char *tracked_name) : name(tracked_name) {}
  virtual ~AppTrackBase() = default;
  virtual bool Lock(int32_t timeout_ms) = 0;
  virtual bool Update() = 0;
  virtual bool Send(const void *data, size_t size) = 0;

  // Objects live in the memory layer.
  static void *operator new(size_t size);
  static void operator delete(void *pointer);

  std::string name;
  // Set by the owner; none after construction.
  AppTrackHandler *handler = nullptr;
};

class AppTrack final : public AppTrackBase {
public:
  explicit AppTrack(const char *tracked_name) : AppTrackBase(tracked_name) {}
  // Releases the name and the window.
  ~AppTrack() override;
  bool Lock(int32_t timeout_ms) override;
  // Nothing to do here: true.
  bool Update() override;
  bool Send(const void *data, size_t size) override;

  AppTrackWindow *window = nullptr;
  Mutex *mutex = nullptr;
  // Whether messages reach the handler now; a holder that is still starting
  // turns this off until it can answer them.
  bool receiving = true;
  // The lock is taken through the open mutex. A flock is not recursive, so a
  // second take by the holder must be answered here rather than by the lock.
  bool held = false;
};

// A tracker for the name; the caller owns it and deletes it.
AppTrack *AppTrack_Create(const char *name);
// Opens the mutex when none is open, tries to take it without waiting and
// closes it again on failure. True when the name is held.
bool AppTrack_TryLock(AppTrack *tracker);
// Tries to take the name every min(timeout / 2, 500) ms (at least 1 ms) until
// the time-out has passed; on success also creates the receiving window
// (whose outcome does not change the result). A time-out of 0 makes one try.
bool AppTrack_Lock(AppTrack *tracker, int32_t timeout_ms);
// Starts listening on the name's socket for the calling thread, which must
// own an event queue (the main thread or a started thread). A leftover socket
// of the name is replaced only while the tracker holds the name. True when
// the window exists afterwards.
bool AppTrack_CreateWindow(AppTrack *tracker);
// Handles a message of the window, on its owner thread: COPYDATA calls the
// tracker's handler, when there is one, and answers 1 either way; FIND
// answers what the handler's OnFind answers (0 without a handler); DESTROY
// forgets the tracker; anything else answers 0.
int64_t AppTrack_WindowProc(AppTrackWindow *window, uint32_t message, const void *data,
                            size_t size);
// Lets messages through to the handler (on) or keeps them waiting until it
// does (off); their senders wait meanwhile, within their own time-out.
void AppTrack_SetReceiving(AppTrack *tracker, bool on);
// Hands the data to the holder of the name and waits (up to 20 s) for it to
// be handled. True when the holder answered non-zero; false when nobody holds
// a window for the name, for a peer of another user, a time-out or a failure.
// A holder's answer of 0 leaves the last error 0; every other false sets it.
bool AppTrack_Send(AppTrack *tracker, const void *data, size_t size);
// The window search: sends the data as a FIND message and waits like
// AppTrack_Send. True when the holder's handler found windows.
bool AppTrack_SendFind(AppTrack *tracker, const void *data, size_t size);
// Gives up the name, quietly, while keeping the mutex open. True.
bool AppTrack_Unlock(AppTrack *tracker);
// Gives up the name, closes the mutex and destroys the window; the tracker may
// lock again afterwards. True.
bool AppTrack_Release(AppTrack *tracker);
