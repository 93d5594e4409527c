#include "tests/support/chromium_peer.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "browser/linux/cdp.h"
#include "core/dictionary.h"
#include "tests/support/chromium_view.h"

namespace {
constexpr int kCallMs = 30000; // a hang guard, not a measurement
}

ChromiumPeer::ChromiumPeer(const std::vector<std::string> &extra) {
  std::string error;
  if (!ChromiumView_Start(extra, &process_, &error)) {
    ADD_FAILURE() << "cannot start Chromium: " << error;
    return;
  }
  client_ = Cdp_Create(process_.fd);
  process_.fd = -1; // the client owns it
}

ChromiumPeer::~ChromiumPeer() {
  Cdp_Release(&client_);
  if (process_.pid > 0) kill(process_.pid, SIGKILL);
  Chromium_Stop(&process_, 0);
}

void ChromiumPeer::Kill() {
  if (process_.pid > 0) kill(process_.pid, SIGKILL);
}

std::string ChromiumPeer::CallSync(const std::string &session, const std::string &method,
                                   const std::string &params_json, const std::string &member) {
  Dictionary *root = nullptr;
  Dictionary *result = nullptr;
  std::string error;
  if (!Cdp_CallSync(client_, session.c_str(), method.c_str(),
                    params_json.empty() ? nullptr : params_json.c_str(), kCallMs, &root,
                    &result, &error)) {
    ADD_FAILURE() << method << ": " << error;
    return "";
  }
  std::string value = member.empty() ? "" : Cdp_ItemToJson(result, member.c_str());
  Dictionary_Release(&root);
  return value;
}

std::string ChromiumPeer::OpenPage(const std::string &url) {
  std::string params = "{\"url\":";
  Cdp_AppendString(&params, url.c_str());
  params += "}";
  std::string target = CallSync("", "Target.createTarget", params, "targetId");
  if (target.size() < 2) return "";
  std::string session = CallSync(
      "", "Target.attachToTarget", "{\"targetId\":" + target + ",\"flatten\":true}", "sessionId");
  if (session.size() < 2) return "";
  return session.substr(1, session.size() - 2);
}
