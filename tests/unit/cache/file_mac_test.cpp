#include "cache/file_mac.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

lf::FileMacKey key_of(const std::string& text) {
  lf::FileMacKey key;
  std::memcpy(key.bytes, text.data(), text.size());
  key.length = text.size();
  return key;
}

std::string hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// RFC 4231, test case 2, with the message cut anywhere between "header" and
// "payload": the MAC is that of the two pieces one after the other.
TEST(FileMac, IsHmacSha256OfHeaderThenPayload) {
  const lf::FileMacKey key = key_of("Jefe");
  const std::string message = "what do ya want for nothing?";
  const std::string expected = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  for (size_t cut : {size_t{0}, size_t{5}, message.size()}) {
    SCOPED_TRACE(cut);
    uint8_t mac[lf::file_mac_size];
    ASSERT_TRUE(lf::compute_file_mac(key, message.data(), cut, message.data() + cut,
                                     message.size() - cut, mac));
    EXPECT_EQ(hex(mac, sizeof mac), expected);
    EXPECT_TRUE(lf::file_mac_matches(key, message.data(), cut, message.data() + cut,
                                     message.size() - cut, mac));
  }
}

TEST(FileMac, AnotherKeyAnotherMessageOrNoKeyDoNotMatch) {
  const std::string header = "header", payload = "payload";
  uint8_t mac[lf::file_mac_size];
  ASSERT_TRUE(lf::compute_file_mac(key_of("one key"), header.data(), header.size(),
                                   payload.data(), payload.size(), mac));
  EXPECT_FALSE(lf::file_mac_matches(key_of("another key"), header.data(), header.size(),
                                    payload.data(), payload.size(), mac));
  EXPECT_FALSE(lf::file_mac_matches(key_of("one key"), header.data(), header.size(), "paylord",
                                    7, mac));
  lf::FileMacKey none;
  EXPECT_FALSE(lf::compute_file_mac(none, header.data(), header.size(), payload.data(),
                                    payload.size(), mac));
  EXPECT_FALSE(lf::file_mac_matches(none, header.data(), header.size(), payload.data(),
                                    payload.size(), mac));
}

// A thread keeps its keyed context from one MAC to the next: each MAC must
// still be that of the key it is given, as a thread that never computed one
// finds it, when the key changes in place, in length, and back.
TEST(FileMac, EachMacIsOfTheKeyItIsGiven) {
  const std::string header = "header", payload = "payload";
  auto mac_of = [&](const lf::FileMacKey& key) {
    uint8_t mac[lf::file_mac_size];
    EXPECT_TRUE(lf::compute_file_mac(key, header.data(), header.size(), payload.data(),
                                     payload.size(), mac));
    return hex(mac, sizeof mac);
  };
  struct Step {
    const char* bytes;
    size_t length;
  };
  lf::FileMacKey key;
  // The same object each time: changed in place, cut short, grown, and back.
  for (const Step step : {Step{"Jefe", 4}, Step{"Jeff", 4}, Step{"Jefe", 4},
                          Step{"Jef", 3}, Step{"Jefe!", 5}, Step{"Jefe", 4}}) {
    SCOPED_TRACE(std::string(step.bytes, step.length));
    std::memcpy(key.bytes, step.bytes, step.length);
    key.length = step.length;
    std::string fresh;
    std::thread([&] { fresh = mac_of(key); }).join();
    EXPECT_EQ(mac_of(key), fresh);
  }
}

}  // namespace
