// Choosing the phones address among the computer's interfaces.

#include <gtest/gtest.h>

#include "gallery/share.h"

namespace {

gallery::InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool up = true) {
  return {up, true, (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | d};
}

// An up, non-IPv4 entry whose address is zero; the chooser must skip it.
gallery::InterfaceAddress v6() { return {true, false, 0}; }

constexpr std::string_view none = "Nessuna rete locale. Collega il computer a un Wi-Fi o crea un hotspot, poi riprova.";

TEST(GalleryAddress, ChoosesTheFirstPrivateLiveAddress) {
  struct Case {
    std::vector<gallery::InterfaceAddress> interfaces;
    std::string chosen;
  };
  const Case cases[] = {
      {{v4(169, 254, 3, 4), v4(100, 64, 0, 9), v4(192, 168, 1, 20)}, "192.168.1.20"},
      {{v4(100, 64, 0, 9)}, "100.64.0.9"},
      {{v4(127, 0, 0, 1), v4(10, 1, 2, 3), v4(192, 168, 0, 2)}, "10.1.2.3"},
      {{v4(172, 15, 0, 1), v4(172, 32, 0, 1), v4(192, 168, 5, 5)}, "192.168.5.5"},
      {{v4(172, 15, 0, 1), v4(172, 32, 0, 1)}, "172.15.0.1"},
      {{v4(172, 16, 0, 1), v4(10, 0, 0, 1)}, "172.16.0.1"},
      {{v4(172, 31, 255, 254)}, "172.31.255.254"},
      {{v6(), v4(192, 168, 1, 2)}, "192.168.1.2"},
      {{v4(192, 168, 1, 2, false), v4(100, 64, 0, 9)}, "100.64.0.9"},
      {{v4(10, 0, 0, 1, false), v4(192, 168, 9, 9)}, "192.168.9.9"},
  };
  for (const auto& c : cases) {
    auto chosen = gallery::choose_lan_address(c.interfaces);
    ASSERT_TRUE(chosen) << c.chosen;
    EXPECT_EQ(*chosen, c.chosen);
  }
}

// Each list leaves nothing usable, so the result is the user-facing message, not a system error.
TEST(GalleryAddress, NoUsableAddressIsTheMessage) {
  const std::vector<std::vector<gallery::InterfaceAddress>> cases = {
      {},
      {v4(127, 0, 0, 1), v4(169, 254, 3, 4)},
      {v6(), v6()},
      {v4(192, 168, 1, 2, false)},
  };
  for (const auto& interfaces : cases) {
    auto chosen = gallery::choose_lan_address(interfaces);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().kind(), error::Kind::Message);
    EXPECT_EQ(chosen.error().display(), none);
  }
}

TEST(GalleryAddress, ListsThisComputersInterfaces) {
  auto listed = gallery::interface_addresses();
  ASSERT_TRUE(listed) << listed.error().display();
  bool loopback = false;
  for (const auto& entry : *listed) loopback |= entry.ipv4 && entry.address == 0x7F000001;
  EXPECT_TRUE(loopback);
}

}  // namespace
