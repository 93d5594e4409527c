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

#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/linux/platform.h"
#include "core/str.h"
#include "tests/support/log_capture.h"

namespace {

// Runs the command through the shell and gathers all it prints on standard output. The exit status
// is dropped, so a command that fails looks like one that printed nothing, and callers must cope
// with an empty string.
std::string RunCommand(const std::string &command) {
  std::string output;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  pclose(pipe);
  return output;
}

// Strips newlines and spaces from the end only, so "host\n" becomes "host" while leading spaces
// stay.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Both vectors must hold at least four bytes, since four are copied from each whatever its length.
// Fields not set here stay zero.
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
    // A later match overwrites an earlier one, so the last route wins. A route without a gateway
    // never counts, nor does a link whose type could not be read, because link is then empty.
    if (via && link == "1") found = device;
  }
  return found;
}

TEST(Socket, IdentityMatchesTheSystemTools) {
  std::string device = DefaultInterface();
  // Without a default interface these zero values are the expected result, and the calls below
  // must still return true.
  std::string address = "0.0.0.0";
  std::string mac = "00:00:00:00:00:00";
  if (!device.empty()) {
    std::string line = RunCommand("ip -4 -o addr show dev " + device + " 2>/dev/null");
    size_t inet = line.find(" inet ");
    ASSERT_NE(inet, std::string::npos) << line;
    address = line.substr(inet + 6, line.find('/', inet) - inet - 6);
    std::ifstream file("/sys/class/net/" + device + "/address");
    file >> mac;
    // The kernel writes the address in lower case, while the macro is expected in upper case.
    for (char &c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  char out[STRING_EXPAND_BUFFER_SIZE];
  ASSERT_TRUE(Socket_MacroNamespace("IntranetIP", nullptr, out, sizeof(out)));
  EXPECT_EQ(std::string(out), address);
  // Macro names match in any letter case, and the second argument makes no difference to this
  // value.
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
  // Three bytes leave room for two characters and the terminator, so a host called "build" reads
  // "bu". Cutting still counts as success.
  ASSERT_TRUE(Socket_MacroNamespace("MachineName", nullptr, small, sizeof(small)));
  EXPECT_EQ(std::string(small), host.substr(0, 2));

  // A single byte has room for the terminator alone, which must replace the 'x'.
  char one[1] = {'x'};
  Socket_GetHostName(one, 1);
  EXPECT_EQ(one[0], '\0');
  EXPECT_FALSE(Socket_GetHostName(nullptr, 10));
  EXPECT_FALSE(Socket_GetHostName(one, 0));
}

TEST(Socket, OtherNamesAreNotHandled) {
  // "IntranetIPv6" begins with a handled name, so matching by prefix would fail here. A refused
  // name must also leave the buffer as it was.
  char out[8] = "keep";
  EXPECT_FALSE(Socket_MacroNamespace("IntranetIPv6", nullptr, out, sizeof(out)));
  EXPECT_FALSE(Socket_MacroNamespace("Host", nullptr, out, sizeof(out)));
  EXPECT_STREQ(out, "keep");
}

// Bytes from one end arrive at the other, both ways, and neither end blocks.
void ExpectConnectedPair(int a, int b) {
  for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    const char message[] = "wake";
    // Four bytes go out, without the terminator. MSG_NOSIGNAL turns a broken connection into an
    // error return instead of a signal that would end the test program.
    ASSERT_EQ(send(from, message, 4, MSG_NOSIGNAL), 4);
    char got[8] = {};
    ssize_t count = -1;
    // Non-blocking: wait for the bytes by polling the other end.
    for (;;) {
      count = recv(to, got, sizeof(got), 0);
      // Data, end of stream and any error but EAGAIN leave the loop, so a real failure reaches the
      // check below.
      if (count >= 0 || errno != EAGAIN) break;
      usleep(1000);
    }
    ASSERT_EQ(count, 4);
    EXPECT_EQ(std::string(got, 4), "wake");
    char none;
    // The stream is drained by now; a blocking socket would hang here instead of returning EAGAIN.
    EXPECT_EQ(recv(to, &none, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
}

TEST(SocketPair, IsAConnectedNonBlockingLoopbackPair) {
  ScopedSocket first;
  ScopedSocket second;
  ASSERT_TRUE(Socket_CreatePair(&first, &second));
  ASSERT_TRUE(first.IsValid());
  ASSERT_TRUE(second.IsValid());
  EXPECT_NE(fcntl(first.Get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(second.Get(), F_GETFL) & O_NONBLOCK, 0);
  // The two ends are each other's peer over 127.0.0.1.
  sockaddr_in peer{};
  sockaddr_in own{};
  socklen_t size = sizeof(peer);
  ASSERT_EQ(getpeername(first.Get(), reinterpret_cast<sockaddr *>(&peer), &size), 0);
  // getpeername overwrote size with the length it filled in, so it is set again before reuse.
  size = sizeof(own);
  ASSERT_EQ(getsockname(second.Get(), reinterpret_cast<sockaddr *>(&own), &size), 0);
  EXPECT_EQ(peer.sin_port, own.sin_port);
  EXPECT_EQ(ntohl(own.sin_addr.s_addr), INADDR_LOOPBACK);
  ExpectConnectedPair(first.Get(), second.Get());

  // A second pair replaces the first: the old ends are closed.
  int old_first = first.Get();
  int old_second = second.Get();
  ASSERT_TRUE(Socket_CreatePair(&first, &second));
  // fcntl fails on a closed descriptor. The check relies on the new sockets not taking over the
  // old numbers, so they must be open before the old ones are closed.
  EXPECT_EQ(fcntl(old_first, F_GETFD), -1);
  EXPECT_EQ(fcntl(old_second, F_GETFD), -1);
  ExpectConnectedPair(first.Get(), second.Get());

  // The other end's close reads as the end of the stream.
  int kept = second.Release();
  first.Reset(ScopedSocket::kInvalid);
  char byte;
  ssize_t count;
  do {
    count = recv(kept, &byte, 1, 0);
  } while (count < 0 && errno == EAGAIN && usleep(1000) == 0);
  EXPECT_EQ(count, 0);
  close(kept);
}

TEST(SocketPairDeathTest, GivingAHolderItsOwnSocketAborts) {
  // This style starts the test program afresh for the death check, so the child creates its own
  // pair before it aborts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedSocket first;
  ScopedSocket second;
  ASSERT_TRUE(Socket_CreatePair(&first, &second));
  EXPECT_DEATH(first.Reset(first.Get()), "Self-reset is not allowed");
}

TEST(Socket, MachineInfoIsLogged) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char folder[] = "/tmp/kvt-socket-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string path = std::string(folder) + "/machine.log";
  uint8_t bytes[4] = {0, 0, 0, 0};
  Socket_GetIntranetAddress(bytes);
  char dotted[32];
  std::snprintf(dotted, sizeof(dotted), "Intranet IP: %d.%d.%d.%d", bytes[0], bytes[1], bytes[2],
                bytes[3]);
  char host[120];
  ASSERT_TRUE(Socket_GetHostName(host, sizeof(host)));
  {
    LogCapture log(path);
    EXPECT_TRUE(Socket_LogMachineInfo());
    EXPECT_EQ(log.Count(dotted), 1);
    EXPECT_EQ(log.Count(std::string("Machine Name: ") + host), 1);
  }
  unlink(path.c_str());
  // rmdir removes only an empty folder, so the log file has to go first.
  rmdir(folder);
}

TEST(Socket, ByteOrderOfUnalignedValues) {
  // Reading from buffer + 1 gives an unaligned source, and the outer bytes 0xAA and 0xBB would
  // show up in the result if the offset or length were wrong.
  const uint8_t buffer[] = {0xAA, 0x12, 0x34, 0x56, 0x78, 0xBB};
  uint16_t short_value = 0;
  Socket_NetToHost16(&short_value, buffer + 1);
  EXPECT_EQ(short_value, 0x1234);
  uint32_t value = 0;
  Socket_NetToHost32(&value, buffer + 1);
  EXPECT_EQ(value, 0x12345678u);
  // The fifth byte is a guard: it must still be 0xEE, proving that only four bytes are written.
  uint8_t reversed[5] = {0, 0, 0, 0, 0xEE};
  Socket_ReverseBytes32(buffer + 1, reversed);
  const uint8_t expected[5] = {0x78, 0x56, 0x34, 0x12, 0xEE};
  EXPECT_EQ(std::memcmp(reversed, expected, 5), 0);
  // In place works too.
  uint8_t same[4] = {1, 2, 3, 4};
  // Copying byte by byte without saving the overwritten ones would turn 1, 2, 3, 4 into 4, 3, 3,
  // 4, which the check on the last byte catches.
  Socket_ReverseBytes32(same, same);
  EXPECT_EQ(same[0], 4);
  EXPECT_EQ(same[3], 1);
}

TEST(SocketDeathTest, ByteOrderRefusesNullPointers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint32_t value = 0;
  EXPECT_DEATH(Socket_NetToHost16(nullptr, &value), "Pointer is NULL");
  EXPECT_DEATH(Socket_NetToHost32(&value, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Socket_ReverseBytes32(nullptr, &value), "Pointer is NULL");
}

} // namespace
