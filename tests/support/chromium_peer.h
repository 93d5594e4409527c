// A real Chromium child for a test: started by the engine's own launcher
// with a fresh profile, driven through a DevTools client, and killed by its
// pid when the peer goes (the profile is removed with it).
#pragma once

#include <string>
#include <vector>

#include "browser/linux/chromium-launch.h"

struct CdpClient;
struct Dictionary;

class ChromiumPeer {
 public:
  // Starts the headless shell (--no-sandbox when running as root, as the
  // engine does); extra switches are added. Fails the test when it cannot.
  explicit ChromiumPeer(const std::vector<std::string> &extra = {});
  ~ChromiumPeer();
  ChromiumPeer(const ChromiumPeer &) = delete;
  ChromiumPeer &operator=(const ChromiumPeer &) = delete;

  bool started() const { return client_ != nullptr; }
  CdpClient *client() { return client_; }
  int pid() const { return process_.pid; }
  const std::string &profile() const { return process_.profile; }
  // Kills the child now (SIGKILL) without reaping it.
  void Kill();

  // A new page target attached as a flat session; "" on failure.
  std::string OpenPage(const std::string &url = "about:blank");
  // A synchronous call that fails the test on error; the reply's result as
  // JSON text of one member (Cdp_ItemToJson), or "" for the whole call's
  // success with member "".
  std::string CallSync(const std::string &session, const std::string &method,
                       const std::string &params_json, const std::string &member = "");

 private:
  ChromiumProcess process_;
  CdpClient *client_ = nullptr;
};
