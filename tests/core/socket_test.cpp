// The network identity: which adapters count, and the macro values compared
// with what the system's own tools report for this machine.
#include "core/socket.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/linux/platform.h"
#include "core/str.h"

namespace {

std::string RunCommand(const std::string &command) {
  std::string output;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  pclose(pipe);
  return output;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

PlatformAdapter Adapter(bool up, std::vector<uint8_t> address, std::vector<uint8_t> gateway) {
  PlatformAdapter adapter{};
  std::strcpy(adapter.name, "test0");
  adapter.up = up;
  std::memcpy(adapter.address, address.data(), 4);
  std::memcpy(adapter.gateway, gateway.data(), 4);
  return adapter;
}

TEST(Socket, SuitableAdapters) {
  struct Case {
    PlatformAdapter adapter;
    bool suitable;
    const char *why;
  } cases[] = {
      {Adapter(true, {192, 168, 1, 5}, {192, 168, 1, 1}), true, "up with a gateway"},
      {Adapter(false, {192, 168, 1, 5}, {192, 168, 1, 1}), false, "down"},
      {Adapter(true, {192, 168, 1, 5}, {0, 0, 0, 0}), false, "no gateway"},
      {Adapter(true, {0, 0, 0, 0}, {192, 168, 1, 1}), false, "no address"},
      {Adapter(true, {127, 0, 0, 1}, {192, 168, 1, 1}), false, "loopback"},
      {Adapter(true, {127, 9, 9, 9}, {192, 168, 1, 1}), false, "loopback net"},
      {Adapter(true, {10, 0, 0, 7}, {10, 0, 0, 1}), true, "private net"},
  };
  for (const Case &c : cases) EXPECT_EQ(Socket_IsSuitableAdapter(&c.adapter), c.suitable) << c.why;
}

// The interface of the last default route through an Ethernet-type link, as
// iproute2 sees it; empty when there is none.
std::string DefaultInterface() {
  std::istringstream routes(RunCommand("ip -4 route show default 2>/dev/null"));
  std::string line;
  std::string found;
  while (std::getline(routes, line)) {
    std::istringstream words(line);
    std::string word;
    std::string device;
    bool via = false;
    while (words >> word) {
      if (word == "via") via = true;
      if (word == "dev") words >> device;
    }
    std::ifstream type("/sys/class/net/" + device + "/type");
    std::string link;
    type >> link;
    if (via && link == "1") found = device;
  }
  return found;
}

TEST(Socket, IdentityMatchesTheSystemTools) {
  std::string device = DefaultInterface();
  std::string address = "0.0.0.0";
  std::string mac = "00:00:00:00:00:00";
  if (!device.empty()) {
    std::string line = RunCommand("ip -4 -o addr show dev " + device + " 2>/dev/null");
    size_t inet = line.find(" inet ");
    ASSERT_NE(inet, std::string::npos) << line;
    address = line.substr(inet + 6, line.find('/', inet) - inet - 6);
    std::ifstream file("/sys/class/net/" + device + "/address");
    file >> mac;
    for (char &c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  char out[STRING_EXPAND_BUFFER_SIZE];
  ASSERT_TRUE(Socket_MacroNamespace("IntranetIP", nullptr, out, sizeof(out)));
  EXPECT_EQ(std::string(out), address);
  ASSERT_TRUE(Socket_MacroNamespace("macaddress", "ignored", out, sizeof(out)));
  EXPECT_EQ(std::string(out), mac);

  uint8_t bytes[4];
  std::memset(bytes, 0, sizeof(bytes));
  ASSERT_TRUE(Socket_GetIntranetAddress(bytes));
  char dotted[32];
  std::snprintf(dotted, sizeof(dotted), "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
  EXPECT_EQ(std::string(dotted), address);

  std::string expanded = "{IntranetIP}/{MACAddress}";
  char text[64];
  std::strcpy(text, expanded.c_str());
  ASSERT_TRUE(String_Expand(text, sizeof(text), nullptr, nullptr));
  EXPECT_EQ(std::string(text), address + "/" + mac);
}

TEST(Socket, MachineNameMatchesHostname) {
  std::string host = Trimmed(RunCommand("hostname"));
  char out[STRING_EXPAND_BUFFER_SIZE];
  ASSERT_TRUE(Socket_MacroNamespace("MACHINENAME", nullptr, out, sizeof(out)));
  EXPECT_EQ(std::string(out), host);
  // Cut to the caller's buffer.
  char small[3];
  ASSERT_TRUE(Socket_MacroNamespace("MachineName", nullptr, small, sizeof(small)));
  EXPECT_EQ(std::string(small), host.substr(0, 2));

  char one[1] = {'x'};
  Socket_GetHostName(one, 1);
  EXPECT_EQ(one[0], '\0');
  EXPECT_FALSE(Socket_GetHostName(nullptr, 10));
  EXPECT_FALSE(Socket_GetHostName(one, 0));
}

TEST(Socket, OtherNamesAreNotHandled) {
  char out[8] = "keep";
  EXPECT_FALSE(Socket_MacroNamespace("IntranetIPv6", nullptr, out, sizeof(out)));
  EXPECT_FALSE(Socket_MacroNamespace("Host", nullptr, out, sizeof(out)));
  EXPECT_STREQ(out, "keep");
}

} // namespace
