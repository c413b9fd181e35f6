#include "cache/file_mac.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

const uint8_t nonce_a[lf::file_nonce_size] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t nonce_b[lf::file_nonce_size] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// AES-256-GCM tags of an empty plaintext with the message as additional
// data, under HKDF-SHA-256(secret "Jefe", no salt, the MAC's label), as
// another implementation (Python's cryptography package) computes them,
// with the message cut anywhere between "header" and "payload": the MAC is
// that of the two pieces one after the other.
TEST(FileMac, IsGmacOfHeaderThenPayloadUnderTheDerivedKey) {
  const lf::FileMacKey key = key_of("Jefe");
  const std::string message = "what do ya want for nothing?";
  struct Case {
    const uint8_t* nonce;
    const char* expected;
  };
  for (const Case c : {Case{nonce_a, "74a16db872af184043e7828579001c18"},
                       Case{nonce_b, "6319f6fdff8f02284344439bb58c2577"}}) {
    for (size_t cut : {size_t{0}, size_t{5}, size_t{16}, message.size()}) {
      SCOPED_TRACE(cut);
      uint8_t mac[lf::file_mac_size];
      ASSERT_TRUE(lf::compute_file_mac(key, c.nonce, message.data(), cut,
                                       message.data() + cut, message.size() - cut, mac));
      EXPECT_EQ(hex(mac, sizeof mac), c.expected);
      EXPECT_TRUE(lf::file_mac_matches(key, c.nonce, message.data(), cut,
                                       message.data() + cut, message.size() - cut, mac));
    }
  }
}

TEST(FileMac, AnotherKeyNonceOrMessageOrNoKeyDoNotMatch) {
  const std::string header = "header", payload = "payload";
  uint8_t mac[lf::file_mac_size];
  ASSERT_TRUE(lf::compute_file_mac(key_of("one key"), nonce_a, header.data(),
                                   header.size(), payload.data(), payload.size(), mac));
  EXPECT_TRUE(lf::file_mac_matches(key_of("one key"), nonce_a, header.data(),
                                   header.size(), payload.data(), payload.size(), mac));
  EXPECT_FALSE(lf::file_mac_matches(key_of("another key"), nonce_a, header.data(),
                                    header.size(), payload.data(), payload.size(), mac));
  EXPECT_FALSE(lf::file_mac_matches(key_of("one key"), nonce_b, header.data(),
                                    header.size(), payload.data(), payload.size(), mac));
  EXPECT_FALSE(lf::file_mac_matches(key_of("one key"), nonce_a, header.data(),
                                    header.size(), "paylord", 7, mac));
  EXPECT_FALSE(lf::file_mac_matches(key_of("one key"), nonce_a, header.data(),
                                    header.size(), payload.data(), payload.size() - 1,
                                    mac));
  for (size_t i = 0; i < sizeof mac; ++i) {
    uint8_t changed[lf::file_mac_size];
    std::memcpy(changed, mac, sizeof changed);
    changed[i] ^= 0x80;
    EXPECT_FALSE(lf::file_mac_matches(key_of("one key"), nonce_a, header.data(),
                                      header.size(), payload.data(), payload.size(),
                                      changed))
        << "byte " << i;
  }
  lf::FileMacKey none;
  EXPECT_FALSE(lf::compute_file_mac(none, nonce_a, header.data(), header.size(),
                                    payload.data(), payload.size(), mac));
  EXPECT_FALSE(lf::file_mac_matches(none, nonce_a, header.data(), header.size(),
                                    payload.data(), payload.size(), mac));
}

// A thread keeps its keyed context from one MAC to the next: each MAC must
// still be that of the key and nonce it is given, as a thread that never
// computed one finds it, when the key changes in place, in length, and back,
// and when only the nonce changes.
TEST(FileMac, EachMacIsOfTheKeyAndNonceItIsGiven) {
  const std::string header = "header", payload = "payload";
  auto mac_of = [&](const lf::FileMacKey& key, const uint8_t* nonce) {
    uint8_t mac[lf::file_mac_size];
    EXPECT_TRUE(lf::compute_file_mac(key, nonce, header.data(), header.size(),
                                     payload.data(), payload.size(), mac));
    return hex(mac, sizeof mac);
  };
  struct Step {
    const char* bytes;
    size_t length;
    const uint8_t* nonce;
  };
  lf::FileMacKey key;
  // The same object each time: changed in place, cut short, grown, and back.
  for (const Step step :
       {Step{"Jefe", 4, nonce_a}, Step{"Jefe", 4, nonce_b}, Step{"Jeff", 4, nonce_b},
        Step{"Jefe", 4, nonce_a}, Step{"Jef", 3, nonce_a}, Step{"Jefe!", 5, nonce_a},
        Step{"Jefe", 4, nonce_b}}) {
    SCOPED_TRACE(std::string(step.bytes, step.length));
    std::memcpy(key.bytes, step.bytes, step.length);
    key.length = step.length;
    std::string fresh;
    std::thread([&] { fresh = mac_of(key, step.nonce); }).join();
    EXPECT_EQ(mac_of(key, step.nonce), fresh);
  }
}

// Nonces are drawn afresh for every file: none repeats among many, nor
// between processes forked from one that drew nonces before (as a server's
// workers are forked from its master): a child must not go on from a copy
// of its parent's generator state.
TEST(FileMac, NoncesAreFreshInEveryProcess) {
  constexpr int children = 8;
  constexpr int per_process = 1000;
  std::set<std::string> seen;
  auto draw = [](uint8_t* out) { return lf::make_file_nonce(out); };
  for (int i = 0; i < per_process; ++i) {
    uint8_t nonce[lf::file_nonce_size];
    ASSERT_TRUE(draw(nonce));
    EXPECT_TRUE(seen.insert(hex(nonce, sizeof nonce)).second);
  }
  for (int c = 0; c < children; ++c) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_ends[0]);
      uint8_t nonces[per_process][lf::file_nonce_size];
      bool ok = true;
      for (auto& nonce : nonces) {
        ok = ok && draw(nonce);
      }
      const ssize_t written = ok ? write(pipe_ends[1], nonces, sizeof nonces) : -1;
      _exit(written == static_cast<ssize_t>(sizeof nonces) ? 0 : 1);
    }
    close(pipe_ends[1]);
    std::vector<uint8_t> got(per_process * lf::file_nonce_size);
    size_t done = 0;
    while (done < got.size()) {
      const ssize_t n = read(pipe_ends[0], got.data() + done, got.size() - done);
      if (n <= 0) {
        break;
      }
      done += static_cast<size_t>(n);
    }
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(done, got.size());
    for (int i = 0; i < per_process; ++i) {
      EXPECT_TRUE(
          seen.insert(hex(&got[i * lf::file_nonce_size], lf::file_nonce_size)).second)
          << "child " << c << " repeated a nonce";
    }
  }
  EXPECT_EQ(seen.size(), size_t{(children + 1) * per_process});
}

}  // namespace
