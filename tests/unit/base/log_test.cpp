/*
 * Checks the debug log and the direct standard error output by reading back what reaches a file in
 * a fresh temporary directory. The tests that need a log file open it themselves after SetUp has
 * switched debugging on; the standard error tests use the same path as a capture file instead. Two
 * tests fork, to show that processes sharing one log take turns at its lock and leave whole lines.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "base/process_settings.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/lf-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    path_ = dir_ + "/lanternforge.log";
    // The setting is global and some tests change it, so it is set again before each one.
    lf::process_settings.debug = 1;
  }
  void TearDown() override {
    lf::log_close();
    // The file has to go first, since rmdir removes only an empty directory.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }

  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      out.push_back(line);
    }
    return out;
  }

  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::string path_;
};

// A failed ASSERT leaves only this helper, not the test that called it. WIFEXITED comes first
// because WEXITSTATUS has a meaning only for a child that exited by itself.
void wait_for_child(pid_t pid) {
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

// Forked writers share the log opened before the fork, as server workers do;
// every line arrives whole.
TEST_F(LogTest, ForkedWritersLoseAndTearNoLine) {
  lf::log_open(path_.c_str());
  constexpr int lines_per_writer = 1000;
  const std::string padding(200, 'x');
  std::vector<pid_t> writers;
  for (int writer = 0; writer < 2; ++writer) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < lines_per_writer; ++i) {
        // With its padding a line has at most 236 characters including the newline, well below the
        // 511 at which the log cuts, so a missing " end" means a torn line.
        lf::log_debug("LANTERNFORGE writer %d line %d %s end\n", writer, i,
                      padding.c_str());
      }
      // _exit keeps the child from running the rest of the tests and from flushing stdio buffers
      // copied from the parent.
      _exit(0);
    }
    writers.push_back(pid);
  }
  for (pid_t pid : writers) {
    wait_for_child(pid);
  }

  std::set<std::string> expected;
  for (int writer = 0; writer < 2; ++writer) {
    for (int i = 0; i < lines_per_writer; ++i) {
      expected.insert("LANTERNFORGE writer " + std::to_string(writer) + " line " +
                      std::to_string(i) + " " + padding + " end");
    }
  }
  const std::vector<std::string> written = lines();
  // The set below hides repeated lines, so the count of 2 * 1000 is compared separately. The order
  // is left open, as the two writers may interleave.
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(written.begin(), written.end()), expected);
}

// The descriptor through which this process has `path` open: the log's own.
int descriptor_of(const std::string& path) {
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not terminate the text, so the string is built from the length it returns. For
    // a number that is not open it returns -1 and the loop goes on.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
      return fd;
    }
  }
  return -1;
}

// A forked writer waits while its parent holds the byte lock, even though the
// parent holds it through the very descriptor the child inherited.
TEST_F(LogTest, AForkedWriterWaitsForItsParentsLock) {
  lf::log_open(path_.c_str());
  int inherited = descriptor_of(path_);
  ASSERT_GE(inherited, 0);
  // Record locks taken with fcntl belong to the process and are not inherited by fork, so the
  // child has to wait. A lock tied to the open file description would be shared with the child and
  // would not stop it.
  ASSERT_EQ(lf::platform::lock_byte(inherited, true), 0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    lf::log_debug("LANTERNFORGE after the lock\n");
    _exit(0);
  }
  // The child waits once it sleeps inside fcntl (the lock's system call), as
  // /proc/<pid>/syscall shows: its first field is the call's number.
  const std::string waiting_in = std::to_string(SYS_fcntl) + " ";
  bool waits = false;
  // At most 10000 tries with a sleep of 1 ms each, so a child that never blocks fails the test
  // after some ten seconds instead of hanging it.
  for (int tries = 0; tries < 10000 && !waits; ++tries) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(syscall, line);
    waits = line.rfind(waiting_in, 0) == 0;
    if (!waits) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_TRUE(waits) << "the child never waited for the lock";
  // This has to be read before the unlock, after which the child is free to write.
  EXPECT_EQ(contents(), "") << "the line was written while the lock was held";
  ASSERT_EQ(lf::platform::unlock_byte(inherited), 0);
  // Once the child has exited its line is complete, so the next read cannot come too early.
  wait_for_child(pid);
  EXPECT_EQ(contents(), "LANTERNFORGE after the lock\n");
}

TEST_F(LogTest, OnlyBitZeroOfDebugSwitchesTheLogOn) {
  lf::log_open(path_.c_str());
  const struct {
    int32_t debug;
    // 2 has bit zero clear and logs nothing, while 3 and -1 have it set.
    bool written;
  } cases[] = {{0, false}, {2, false}, {1, true}, {3, true}, {-1, true}};
  std::string expected;
  for (const auto& c : cases) {
    lf::process_settings.debug = c.debug;
    lf::log_debug("debug %d\n", c.debug);
    if (c.written) {
      expected += "debug " + std::to_string(c.debug) + "\n";
    }
  }
  EXPECT_EQ(contents(), expected);
}

// The newline counts towards the 511: 600 letters lose theirs, so the next line follows on
// directly, while 510 letters and a newline just fit.
TEST_F(LogTest, ALongLineIsCutTo511Characters) {
  lf::log_open(path_.c_str());
  const std::string long_text(600, 'a');
  lf::log_debug("%s\n", long_text.c_str());
  lf::log_debug("%s\n", std::string(510, 'b').c_str());  // exactly 511 with '\n'
  EXPECT_EQ(contents(), std::string(511, 'a') + std::string(510, 'b') + "\n");
}

// An empty name, or one that cannot be opened, logs to standard error.
TEST_F(LogTest, FallsBackToStandardError) {
  for (const char* name : {"", "/nonexistent-dir/x.log"}) {
    // Flushed before the redirection, so that text buffered earlier does not end up in the capture
    // file.
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    // O_TRUNC lets the second name start with an empty file.
    int capture = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(capture, 0);
    dup2(capture, STDERR_FILENO);
    lf::log_open(name);
    lf::log_debug("LANTERNFORGE hit: \"%s\"\n", "/www/a.php");
    lf::print_stderr("[%s] always\n", "Lanternforge");
    lf::log_close();
    fflush(stderr);
    // Standard error is restored before the check, so that a failure message reaches the real one
    // and not the capture file.
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(capture);
    EXPECT_EQ(contents(), "LANTERNFORGE hit: \"/www/a.php\"\n[Lanternforge] always\n")
        << "log file name \"" << name << '"';
  }
}

TEST_F(LogTest, PrintStderrIgnoresTheDebugSetting) {
  // With debug at 0 log_debug would write nothing; print_stderr must still write its line.
  lf::process_settings.debug = 0;
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int capture = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(capture, 0);
  dup2(capture, STDERR_FILENO);
  lf::print_stderr("Lanternforge: Could not lock!\n");
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(capture);
  EXPECT_EQ(contents(), "Lanternforge: Could not lock!\n");
}

}  // namespace
