// The records of a notification end point, shared by its two source files
// (workflow/notificationep.cpp: end point, states, serving side;
// workflow/notificationep-peer.cpp: connecting side).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/core-class.h"
#include "core/cryptsymmetric.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/rc4.h"
#include "core/redact.h"
#include "core/webserver.h"
#include "workflow/notificationep.h"

class PlatformPipe;
typedef void CURL;
typedef void CURLM;
struct curl_slist;

// The host of an end-point URL is this prefix and the end point's id; it is
// also the name of the end point's pipe in the pipe folder.
#define NOTIFICATIONEP_HOST_PREFIX "kvtep-"

enum : uint32_t {
  ENDPOINTCHANNEL_CLASS_ID = 0x3ca4db9d,
  ENDPOINTPEER_CLASS_ID = 0xa36b0c1e,
};

// One accepted request: this process's notifications streamed to a peer.
struct EndPointChannel {
  uint32_t class_id;
  char peer_id[NOTIFICATIONEP_ID_SIZE] = {};
  WebServer *server = nullptr;
  WebServerConnection *connection = nullptr;
  CryptSymmetric *cipher = nullptr; // "RC4", keyed with the requested one-time id
  std::vector<uint8_t> buffer;      // chunks not yet sent, from head on
  size_t head = 0;
  JSON *json = nullptr; // writer over message
  Dictionary *message = nullptr;
  NotificationEndPoint *owner = nullptr;
  uint32_t next_id = 0;
  std::string scratch; // one message's plain JSON text
  bool observing = false;
  bool outgoing_up = false;
  bool overflowed = false;
};

// One outgoing connection: the peer's notifications received.
struct EndPointPeer {
  uint32_t class_id;
  char peer_id[NOTIFICATIONEP_ID_SIZE] = {};
  std::string url;
  bool url_sent = false;
  uint32_t peer_pid = 0;
  CURLM *multi = nullptr;
  CURL *easy = nullptr;
  curl_slist *headers = nullptr;
  CryptSymmetric *cipher = nullptr; // "RC4", keyed with the URL's one-time id
  JSON *json = nullptr;             // incremental reader over message
  Dictionary *message = nullptr;
  Dictionary *arguments = nullptr;
  NotificationEndPoint *owner = nullptr;
  double deadline = 0;
  std::string pipe_name;  // the full name of the peer's pipe
  std::vector<uint8_t> plain; // received bytes, deciphered
  int64_t message_bytes = 0;  // bytes of the message being read
  int32_t status = 0;
  int socket = -1; // the transfer's socket, for the server check
  bool incoming_up = false;
  bool failed = false;
};

struct EndPointState {
  bool outgoing_up = false;
  bool incoming_up = false;
  bool was_connected = false;
};

struct NotificationEndPoint {
  ClassLogHeader log; // first: the instance id is the end-point id
  Dictionary *pending = nullptr;
  bool restricted = false;
  std::unordered_set<EndPointChannel *> channels;
  std::vector<EndPointPeer *> peers;
  std::unordered_map<std::string, EndPointState> states;
  WebServer server;
  bool is_worker = false;
  // The pipe the server is reached on, and the processes allowed so far (a
  // filter installed later learns them too).
  PlatformPipe *pipe = nullptr;
  char pipe_name[108] = {};
  std::unordered_set<uint32_t> allowed_pids;
  bool keepalive_observed = false;
};

bool EndPoint_OnForward(void *user, const char *type, const char *notification, const char *sender,
                        Dictionary *info);
double EndPoint_SilenceSeconds();
void EndPoint_DestroyPeer(NotificationEndPoint *ep, EndPointPeer *peer);
void EndPoint_ProcessPeers(NotificationEndPoint *ep);
