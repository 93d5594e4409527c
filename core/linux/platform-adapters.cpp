// Network adapters from getifaddrs: the hardware address and link type from
// the AF_PACKET entries, the first IPv4 address from the AF_INET ones, and the
// gateways from the kernel's IPv4 routing table.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <unistd.h>
#include <vector>

#include "core/core.h"
#include "core/linux/platform.h"

static const char kModule[] = "core/linux/platform-adapters";

namespace {

struct AdapterEntry {
  PlatformAdapter adapter;
  bool ethernet;
  bool has_address;
};

AdapterEntry *FindEntry(std::vector<AdapterEntry> &entries, const char *name) {
  for (AdapterEntry &entry : entries)
    if (std::strcmp(entry.adapter.name, name) == 0) return &entry;
  if (std::strlen(name) >= sizeof(PlatformAdapter::name)) return nullptr;
  AdapterEntry entry{};
  std::strcpy(entry.adapter.name, name);
  entries.push_back(entry);
  return &entries.back();
}

// The first gateway of each interface from /proc/net/route ("Iface Destination
// Gateway Flags ..." with addresses as the kernel's 32-bit words in hex).
void ReadGateways(std::vector<AdapterEntry> &entries) {
  FILE *file = std::fopen("/proc/net/route", "re");
  if (file == nullptr) return;
  char line[512];
  bool header = true;
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    if (header) {
      header = false;
      continue;
    }
    char name[64];
    unsigned long destination = 0;
    unsigned long gateway = 0;
    unsigned int flags = 0;
    if (std::sscanf(line, "%63s %lx %lx %x", name, &destination, &gateway, &flags) != 4) continue;
    (void)destination;
    if ((flags & 0x2) == 0 || gateway == 0) continue; // RTF_GATEWAY
    for (AdapterEntry &entry : entries) {
      if (std::strcmp(entry.adapter.name, name) != 0) continue;
      uint32_t word = static_cast<uint32_t>(gateway);
      static const uint8_t kZero[4] = {0, 0, 0, 0};
      if (std::memcmp(entry.adapter.gateway, kZero, 4) == 0)
        std::memcpy(entry.adapter.gateway, &word, 4); // already in network order
    }
  }
  std::fclose(file);
}

} // namespace

bool Platform_EnumerateAdapters(PlatformAdapterVisitor visitor, void *user) {
  KVT_CHECK_POINTER(visitor);
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    Platform_SetLastErrorFromErrno(errno);
    return false;
  }
  std::vector<AdapterEntry> entries;
  for (struct ifaddrs *it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    AdapterEntry *entry = FindEntry(entries, it->ifa_name);
    if (entry == nullptr) continue;
    entry->adapter.up = (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0;
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_PACKET) {
      const struct sockaddr_ll *link = reinterpret_cast<const struct sockaddr_ll *>(it->ifa_addr);
      // Wired and wireless adapters both report Ethernet framing.
      entry->ethernet = link->sll_hatype == ARPHRD_ETHER;
      int32_t length = link->sll_halen < 8 ? link->sll_halen : 8;
      std::memcpy(entry->adapter.physical, link->sll_addr, static_cast<size_t>(length));
      entry->adapter.physical_length = length;
    } else if (it->ifa_addr->sa_family == AF_INET && !entry->has_address) {
      const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(it->ifa_addr);
      std::memcpy(entry->adapter.address, &in->sin_addr.s_addr, 4);
      entry->has_address = true;
    }
  }
  freeifaddrs(list);
  ReadGateways(entries);
  for (const AdapterEntry &entry : entries) {
    if (!entry.ethernet) continue;
    if (!visitor(user, &entry.adapter)) break;
  }
  return true;
}

bool Platform_GetHostName(char *out, int32_t size) {
  if (out == nullptr || size < 1) return false;
  out[0] = '\0';
  if (gethostname(out, static_cast<size_t>(size - 1)) != 0) {
    Platform_SetLastErrorFromErrno(errno);
    out[0] = '\0';
    return false;
  }
  out[size - 1] = '\0';
  return true;
}
