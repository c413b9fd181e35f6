// Every unit test process holds the machine-wide engine-test lock (the one
// tests/harness/machine_lock.py takes) while its tests run: some create
// segments in /dev/shm, which the engine tests of every build tree on this
// machine watch as leaks.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

class MachineLock : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* path = std::getenv("LF_MACHINE_LOCK");
    fd_ = open(path != nullptr ? path : "/tmp/lanternforge-engine-tests.lock",
               O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  void TearDown() override {
    if (fd_ >= 0) {
      flock(fd_, LOCK_UN);
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new MachineLock);

}  // namespace
