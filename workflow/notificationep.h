// Notification end points: join the notification centers of the
// user-interface process and its elevated workflow worker. Each end point
// serves an HTTP exchange on a named pipe of its own (a Unix-domain socket in
// the pipe folder, never a TCP port): a peer's GET is answered with an
// endless chunked body of this process's notifications, each one JSON object
// enciphered with RC4 keyed by the one-time id of the requested URL. The end
// point also connects to the peer's pipe (libcurl over the socket path) to
// receive the peer's notifications. Everything runs on the main thread.
//
// URLs look like "http://kvtep-<end point id>/<one-time id>": the host names
// the pipe "kvtep-<end point id>" in the pipe folder.
#pragma once

#include <cstdint>

struct NotificationEndPoint;

enum : int32_t {
  NOTIFICATIONEP_ID_SIZE = 36,       // end-point and one-time ids, NUL included
  NOTIFICATIONEP_URL_SIZE = 320,     // an end-point URL fits
  NOTIFICATIONEP_HEADER_LIMIT = 319, // longest header line on the wire
  // A channel that holds this many unsent bytes is closed rather than grow
  // without bound behind a peer that stopped reading.
  NOTIFICATIONEP_OUTPUT_LIMIT = 1024 * 1024,
  NOTIFICATIONEP_KEEPALIVE_MS = 8000,
  NOTIFICATIONEP_SILENCE_MS = 16000,
};

// Connection directions of NotificationEndPoint_SetConnectionState.
enum NotificationEndPointDirection : int32_t {
  NOTIFICATIONEP_INCOMING = 0, // this end point's transfer from the peer receives
  NOTIFICATIONEP_OUTGOING = 1, // this end point's channel to the peer streams
};

// Creates an end point (restricted when the process is elevated); NULL on
// failure. Its server does not run until NotificationEndPoint_Start.
NotificationEndPoint *NotificationEndPoint_Create();
// Removes channels and peers, the pipe and the object; clears the pointer. True.
bool NotificationEndPoint_Destroy(NotificationEndPoint **end_point);
// Opens the end point's pipe and starts serving it on this thread.
bool NotificationEndPoint_Start(NotificationEndPoint *end_point);
// Closes the pipe and every channel. True.
bool NotificationEndPoint_Stop(NotificationEndPoint *end_point);
bool NotificationEndPoint_IsListening(NotificationEndPoint *end_point);
// Listening, with at least one peer's request being served.
bool NotificationEndPoint_IsConnected(NotificationEndPoint *end_point);
// Writes a new URL of this end point whose one-time id is registered as
// pending. False when the buffer is too small (nothing is registered then).
bool NotificationEndPoint_MakeUrl(NotificationEndPoint *end_point, char *buffer, int32_t size);
// Withdraws the one-time id of a URL made here; false when the URL has no "/".
bool NotificationEndPoint_RemovePendingUrl(NotificationEndPoint *end_point, const char *url);
// Lets the process pass the end point's admission filter. True.
bool NotificationEndPoint_AllowProcess(NotificationEndPoint *end_point, uint32_t process_id);
// Connects to a peer's URL. False (logged) for a URL whose host is not an
// end-point pipe ("kvtep-" and a plain name). True without change when a
// peer of that host exists.
bool NotificationEndPoint_AddPeer(NotificationEndPoint *end_point, const char *url);
// Removes the peer of that URL (case ignored). True.
bool NotificationEndPoint_RemovePeer(NotificationEndPoint *end_point, const char *url);
// Removes every channel and peer. True.
bool NotificationEndPoint_RemoveAll(NotificationEndPoint *end_point);
// One step of the main loop: serve the pipe, drive the peers' transfers.
// True when the server does not listen or peers remain.
bool NotificationEndPoint_Process(NotificationEndPoint *end_point);
// Records a direction to a peer going up or down and fires
// ("NotificationEndPoint", "Connected" / "Disconnected"); an empty id
// changes nothing.
void NotificationEndPoint_SetConnectionState(NotificationEndPoint *end_point, const char *peer_id,
                                             int32_t direction, bool up);

// The end point's instance id (32 lower-case hex digits).
const char *NotificationEndPoint_GetId(NotificationEndPoint *end_point);
// The full name of the end point's pipe.
const char *NotificationEndPoint_GetPipeName(NotificationEndPoint *end_point);
// Unsent bytes held by all channels (the benchmark's measure of backlog).
int64_t NotificationEndPoint_GetBufferedBytes(NotificationEndPoint *end_point);

// Keep-alive period and silence limit in milliseconds; 0 restores the
// defaults. Tests shorten them.
void NotificationEndPoint_SetTimingForTest(int32_t keepalive_ms, int32_t silence_ms);
