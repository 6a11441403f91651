// The phones address: the computer's private IPv4 address that phones on the same Wi-Fi reach.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <memory>

#include "gallery/share.h"

namespace gallery {
namespace {

bool in_block(std::uint32_t address, std::uint32_t block, int prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; prefix 12 gives
  // 0xFFF00000, so the 172.16 block covers 172.16 to 172.31.
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
  return (address & mask) == block;
}

bool usable(const InterfaceAddress& entry) {
  // Loopback 127/8 and link-local 169.254/16 addresses are never offered to phones.
  return entry.up && entry.ipv4 && !in_block(entry.address, 0x7F000000, 8) && !in_block(entry.address, 0xA9FE0000, 16);
}

bool is_private(std::uint32_t address) {
  return in_block(address, 0x0A000000, 8) || in_block(address, 0xAC100000, 12) || in_block(address, 0xC0A80000, 16);
}

std::string dotted(std::uint32_t address) {
  // Addresses are kept in host order, so they go back to network order for inet_ntop.
  in_addr raw{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &raw, text, sizeof text);
  return text;
}

}  // namespace

Result<std::vector<InterfaceAddress>> interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(error::Error::io_errno(errno));
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, ::freeifaddrs);
  std::vector<InterfaceAddress> found;
  for (auto* entry = list; entry; entry = entry->ifa_next) {
    InterfaceAddress item;
    // An interface counts as up only when it is both up and running.
    item.up = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
    item.ipv4 = entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET;
    // An entry with no address, or one that is not IPv4, keeps ipv4 false and is skipped later by
    // usable.
    if (item.ipv4) item.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    found.push_back(item);
  }
  return found;
}

// The first usable private address in list order wins; failing that, the first usable address of
// any other range; the error only when none is usable.
Result<std::string> choose_lan_address(std::span<const InterfaceAddress> interfaces) {
  const InterfaceAddress* first = nullptr;
  for (const auto& entry : interfaces) {
    if (!usable(entry)) continue;
    if (is_private(entry.address)) return dotted(entry.address);
    if (!first) first = &entry;
  }
  if (!first) {
    return fail(
        error::Error::message("Nessuna rete locale. Collega il computer a un Wi-Fi o crea un hotspot, poi riprova."));
  }
  return dotted(first->address);
}

Result<std::string> lan_address() {
  auto interfaces = interface_addresses();
  if (!interfaces) return fail(interfaces.error());
  return choose_lan_address(*interfaces);
}

}  // namespace gallery
