// The unit tests' main: some tests create segments in /dev/shm, which engine
// tests of other build trees watch machine-wide, so the run holds the same
// machine-wide lock as they do (tests/harness/machine_lock.py).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) {
    return RUN_ALL_TESTS();  // the build lists the tests; nothing runs
  }
  const char* path = std::getenv("LF_MACHINE_LOCK");
  const int fd = open(path != nullptr ? path : "/tmp/lanternforge-engine-tests.lock",
                      O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    flock(fd, LOCK_EX);  // released when the process ends
  }
  return RUN_ALL_TESTS();
}
