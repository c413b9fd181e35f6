/*
 * Checks the on-disk form of cached script blocks: header bytes, file naming, writing, opening,
 * loading and deletion. The fixture builds a private directory tree and one block in memory, then
 * signs and writes it under a fixed path. Tests change the block before it is signed, or the
 * file's bytes after, and load it again through the real open and read calls. The expected outcome
 * shows which check stopped the file, because the MAC is verified before the header words and
 * block are judged. Results about directories depend on a process-wide memo, which has to be
 * forgotten after a directory's mode, owner or type changes.
 */
#include "cache/disk_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Used for the headers written and for the load requests alike, so a file counts as this build's
// unless a test alters a word.
const lf::VersionWords words = lf::compute_version_words("0.9.6.1", "8.2.29", "4.2.29");
// Stamped into each block by make_block and expected by the load requests; a block with another
// value loads as foreign.
constexpr uint32_t layout = 0x5eed1234;
constexpr size_t header_size = sizeof(lf::DiskCacheHeader);
// The header bytes ahead of this offset depend on the block and the versions alone. The nonce
// differs from write to write, so comparisons with a freshly built header stop here.
constexpr size_t nonce_offset = offsetof(lf::DiskCacheHeader, nonce);

// A file that cannot be opened gives an empty vector and no error, so callers notice it by the
// size or the content.
std::vector<char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Truncates and rewrites the existing inode, unlike lf::write_cache_file, which puts a new file
// under the name. A cache file changed this way keeps its 0600 mode, so the open still accepts it
// and the load gets to judge the bytes.
void write_file(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// 0xCBF43926 is the published check value of the common reflected CRC-32. Empty input gives 0
// because the initial all-ones value and the final inversion cancel out.
TEST(DiskCrc, StandardCheckValues) {
  EXPECT_EQ(lf::crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(lf::crc32("", 0), 0u);
  EXPECT_EQ(lf::crc32("a", 1), 0xE8B7BE43u);
}

TEST(DiskHeader, BytesAreMagicThenTheSixWordsInFileOrder) {
  lf::DiskCacheHeader header{};
  lf::disk_header_init(&header, words);
  unsigned char bytes[60];
  // Fails to compile if the header gains padding or a field, since either would shift the offsets
  // used in these tests and make existing files unreadable.
  static_assert(sizeof bytes == sizeof header);
  std::memcpy(bytes, &header, sizeof bytes);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 8), "LANTERN2");
  // Builds the value from single bytes, lowest first, so the expectations pin little-endian order
  // in the file whatever the host's own order is.
  auto word = [&](int offset) {
    return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
           uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
  };
  // Each part of the version takes one byte, the first part highest: 0, 9, 6, 1 become 00 09 06
  // 01. A version of three parts leaves the lowest byte 0, as 4.2.29 does below with 29 as 0x1D.
  EXPECT_EQ(word(8), 0x00090601u);   // extension 0.9.6.1
  EXPECT_EQ(word(12), 0xF60B9CAEu);  // its suffix code
  EXPECT_EQ(word(16), 0x04021D00u);  // Zend 4.2.29
  EXPECT_EQ(word(20), 0u);
  EXPECT_EQ(word(24), 0x08021D00u);  // PHP 8.2.29
  EXPECT_EQ(word(28), 0u);
  EXPECT_TRUE(lf::disk_header_check(header, words));
  EXPECT_FALSE(lf::disk_header_is_earlier_format(header));
  // Nothing but the magic changes here, so the magic alone tells the two formats apart.
  std::memcpy(header.magic, "LANTERNF", 8);
  EXPECT_TRUE(lf::disk_header_is_earlier_format(header));
}

TEST(DiskHeader, AnyDifferentWordOrMagicByteIsForeign) {
  lf::DiskCacheHeader good{};
  lf::disk_header_init(&good, words);
  // 32 bytes are the 8 of the magic and the six words of 4 bytes. Each round flips one bit in a
  // fresh copy, so a byte the check overlooked would show up by its offset.
  for (size_t offset = 0; offset < 32; ++offset) {
    lf::DiskCacheHeader changed = good;
    reinterpret_cast<unsigned char*>(&changed)[offset] ^= 0x01;
    EXPECT_FALSE(lf::disk_header_check(changed, words)) << "byte " << offset;
  }
  // The same extension version under the next PHP and Zend patch release: a block is tied to the
  // engine it was compiled for as well as to the extension.
  const lf::VersionWords other = lf::compute_version_words("0.9.6.1", "8.2.30", "4.2.30");
  EXPECT_FALSE(lf::disk_header_check(good, other));
  // The fields behind the words are not the check's business.
  lf::DiskCacheHeader sized = good;
  sized.size = 1234;
  sized.crc = 99;
  sized.nonce[3] ^= 1;
  EXPECT_TRUE(lf::disk_header_check(sized, words));
}

TEST(DiskPath, NamingExample) {
  // MD5 of the key C:\www\index.php, as any MD5 tool gives it.
  const char* digest = "56ce6133b98a82d6d384ac01b8425517";
  char path[lf::disk_path_size];
  ASSERT_TRUE(lf::disk_cache_path(path, lf::disk_cache_prefix, "/tmp/lanternforge", digest));
  // The two directory levels are the digest's first two digits, 5 and 6. The double slash belongs
  // to the expected string; the system reads it as a single one.
  EXPECT_STREQ(path, "/tmp/lanternforge/5/6//lanternforge-56ce6133b98a82d6d384ac01b8425517");
}

TEST(DiskPath, NamesThatDoNotFitAreRefused) {
  const char* digest = "56ce6133b98a82d6d384ac01b8425517";
  char path[lf::disk_path_size];
  // cache_dir "/" 2 digits with slashes, "/lanternforge-" and 32 digits: 51
  // characters beyond the directory; 259 characters fit.
  const std::string fits(259 - 51, 'd');
  // 208 characters of directory and 51 of the rest make 259, or 260 with the terminator. One more
  // character in the directory is refused below.
  ASSERT_TRUE(lf::disk_cache_path(path, lf::disk_cache_prefix, fits.c_str(), digest));
  EXPECT_EQ(std::strlen(path), 259u);
  const std::string too_long(fits.size() + 1, 'd');
  EXPECT_FALSE(lf::disk_cache_path(path, lf::disk_cache_prefix, too_long.c_str(), digest));
  // The buffer still held the path built before, so this shows that a refusal empties it and
  // leaves no old or cut path for a caller to use by mistake.
  EXPECT_STREQ(path, "");
}

// A cache tree in a temporary directory with one block written to a file.
class DiskFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/lf-disk-file-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    // realpath takes out links on the way to the temporary directory, so the links these tests
    // meet are the ones they make themselves.
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(dir_template, resolved), nullptr);
    root_ = resolved;
    ASSERT_EQ(chmod(root_.c_str(), 0700), 0);
    fs::create_directories(root_ + "/a/b");
    // create_directories applies the process's umask. Setting the modes outright keeps a loose
    // umask from making the directories writable by others, which the open would refuse.
    fs::permissions(root_ + "/a", fs::perms::owner_all);
    fs::permissions(root_ + "/a/b", fs::perms::owner_all);
    path_ = root_ + "/a/b//lanternforge-ab00";
    make_block("/www/index.php");
    // The memo belongs to the process and outlives a test, so verdicts from an earlier tree are
    // dropped before this one is used.
    lf::forget_trusted_directories();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Makes a zeroed block with an entry at its start and at least 64 bytes behind the key. The time
  // 1000, size 77 and layout are those load() asks for, so the block loads unless a test changes
  // it.
  void make_block(const std::string& key) {
    block_.assign(lf::cache_entry_size(key.size()) + 64, 0);
    // Rounds the length up to a multiple of 8: 77 plus 7 is 84, and clearing the low three bits
    // gives 80.
    block_.resize((block_.size() + 7) & ~size_t{7});
    auto* entry = reinterpret_cast<lf::CacheEntry*>(block_.data());
    entry->size = static_cast<uint32_t>(block_.size());
    entry->mtime = 1000;
    entry->file_size = 77;
    entry->layout = layout;
    // The extra byte is the key's terminator, without which the reader calls the block invalid.
    std::memcpy(entry->key, key.c_str(), key.size() + 1);
  }

  // Puts the MAC of everything before the file's last 16 bytes there,
  // under the nonce its header holds.
  void sign(std::vector<char>& file, const lf::FileMacKey& key) const {
    // Keeps the subtraction below from wrapping around on a file shorter than header and MAC. A
    // failed ASSERT leaves this helper but not the test that called it.
    ASSERT_GE(file.size(), header_size + lf::file_mac_size);
    const size_t payload = file.size() - header_size - lf::file_mac_size;
    const auto* nonce = reinterpret_cast<const uint8_t*>(&file[nonce_offset]);
    ASSERT_TRUE(lf::compute_file_mac(
        key, nonce, file.data(), header_size, file.data() + header_size, payload,
        reinterpret_cast<uint8_t*>(&file[header_size + payload])));
  }

  // The header comes by value because the nonce is drawn into this copy. The order matters: the
  // nonce must be in place before the MAC is computed, since the MAC covers the whole header, and
  // the chain stops at the first step that fails.
  bool write_signed(lf::DiskCacheHeader header) {
    uint8_t mac[lf::file_mac_size];
    bool created = false;
    return lf::make_file_nonce(header.nonce) &&
           lf::compute_file_mac(key_, header.nonce, &header, sizeof header, block_.data(),
                                block_.size(), mac) &&
           lf::write_cache_file(path_.c_str(), root_.c_str(), header, block_.data(),
                                block_.size(), mac, &created) == 1 &&
           created;
  }

  // Takes size and CRC from block_ as it is now, so call it after the last change to the block.
  // The nonce stays zero until write_signed fills its copy.
  lf::DiskCacheHeader header_for_block() const {
    lf::DiskCacheHeader header{};
    lf::disk_header_init(&header, words);
    header.size = static_cast<uint32_t>(block_.size());
    header.ts = 4242;
    header.crc = lf::crc32(block_.data(), block_.size());
    return header;
  }

  void write_block() { ASSERT_TRUE(write_signed(header_for_block())); }

  // Opens the file as a request would and reads it with a request matching make_block. With
  // `memory` false the allocation fails, and with `relocates` false the relocation step turns the
  // block down. On success the block belongs to the caller, who frees it and lowers taken_.
  lf::DiskLoad load(const std::string& key, bool check_mtime, lf::LoadedBlock* loaded,
                    bool memory = true, bool relocates = true) {
    int fd = -1;
    uint64_t size = 0;
    if (lf::open_cache_file(path_.c_str(), root_.c_str(), &fd, &size) !=
        lf::CacheFileOpen::opened) {
      // The test has failed by now; the value returned just ends the call.
      ADD_FAILURE() << "the file cannot be opened";
      return lf::DiskLoad::short_header;
    }
    lf::LoadRequest request{};
    request.key = key.c_str();
    // Mode, size and modification time, in that order; 77 and 1000 are the values make_block
    // stores.
    request.stat = lf::Stat32{0100644, 77, 1000};
    request.check_mtime = check_mtime;
    request.words = words;
    // Points at the fixture's key, so a test that replaces key_ after writing reads the file with
    // another key than it was signed with.
    request.mac_key = &key_;
    request.layout = layout;
    request.relocate = relocates ? accept_block : refuse_block;
    request.memory = lf::BlockMemory{memory ? take_memory : no_memory, give_back, &taken_};
    const lf::DiskLoad outcome = lf::read_cache_block(fd, size, request, loaded);
    close(fd);
    return outcome;
  }

  // Leaves the block as it was read, which lets tests compare a loaded block with block_ byte by
  // byte.
  static bool accept_block(lf::CacheEntry*, size_t) { return true; }
  static bool refuse_block(lf::CacheEntry*, size_t) { return false; }
  // Counts the blocks handed out through the context pointer, which is the fixture's taken_, and
  // reports them as not shared. give_back counts down, so a refused load has to end at 0.
  static void* take_memory(size_t size, bool* shared, void* context) {
    *shared = false;
    ++*static_cast<int*>(context);
    return std::malloc(size);
  }
  static void* no_memory(size_t, bool*, void*) { return nullptr; }
  static void give_back(void* block, bool, void* context) {
    --*static_cast<int*>(context);
    std::free(block);
  }

  static lf::FileMacKey key_named(char fill) {
    lf::FileMacKey key;
    std::memset(key.bytes, fill, 32);
    key.length = 32;
    return key;
  }

  lf::FileMacKey key_ = key_named('k');
  std::string root_;
  std::string path_;
  std::vector<char> block_;
  int taken_ = 0;  // blocks taken and not given back
};

TEST_F(DiskFileTest, WrittenFileIsHeaderThenPayloadThenMacOwnerOnly) {
  write_block();
  const std::vector<char> bytes = read_file(path_);
  ASSERT_EQ(bytes.size(), header_size + block_.size() + lf::file_mac_size);
  const lf::DiskCacheHeader header = header_for_block();
  EXPECT_EQ(std::memcmp(bytes.data(), &header, nonce_offset), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + header_size, block_.data(), block_.size()), 0);
  // Clearing the MAC and signing again under the nonce found in the file must give the same bytes.
  // That shows the MAC covers header and payload and sits at the very end.
  std::vector<char> resigned = bytes;
  std::memset(&resigned[bytes.size() - lf::file_mac_size], 0, lf::file_mac_size);
  sign(resigned, key_);
  EXPECT_EQ(resigned, bytes);
  // Each write draws its own nonce.
  write_block();
  const std::vector<char> again = read_file(path_);
  EXPECT_NE(std::memcmp(&again[nonce_offset], &bytes[nonce_offset], lf::file_nonce_size),
            0);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // An exact match including the set-id and sticky bits, so the mode must not depend on the umask.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DiskFileTest, WritingReplacesAFileOrALinkWithoutFollowingIt) {
  const std::string target = root_ + "/target";
  write_file(target, {'k', 'e', 'e', 'p'});
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  write_block();
  EXPECT_EQ(read_file(target), (std::vector<char>{'k', 'e', 'e', 'p'}));
  struct stat st;
  // lstat looks at the name itself; stat would follow a leftover link and report a regular file in
  // either case.
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  write_block();  // an existing file is replaced
  EXPECT_EQ(read_file(path_).size(), header_size + block_.size() + lf::file_mac_size);
}

// A file is renamed into place whole: a reader that has the old one open
// reads it whole, the name then holds the new one, and nothing else stays in
// the directory. A write that fails midway leaves the old file as it was.
TEST_F(DiskFileTest, AFileIsReplacedWholeAndAFailedWriteLeavesNothing) {
  write_block();
  const std::vector<char> old_file = read_file(path_);
  const int reader = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  // Makes the second file differ in its payload too, not merely in its nonce and MAC.
  reinterpret_cast<lf::CacheEntry*>(block_.data())->mtime = 2000;
  write_block();
  // One byte more than the old file, so a file that had grown under the reader would return too
  // many bytes.
  std::vector<char> seen(old_file.size() + 1);
  EXPECT_EQ(pread(reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(old_file.size()));
  seen.pop_back();
  EXPECT_EQ(seen, old_file);
  close(reader);
  const std::vector<char> new_file = read_file(path_);
  EXPECT_NE(new_file, old_file);
  // Lists the directory so that a temporary file left behind by a write would show up beside the
  // cache file.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ + "/a/b")) out.push_back(e.path().filename());
    return out;
  };
  EXPECT_EQ(names(), std::vector<std::string>{"lanternforge-ab00"});

  // The file system takes no more than 100 bytes of a file from this child.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The limit is set in a child because it would otherwise hold for the rest of the test binary.
  // The change to block_ stays in the child as well.
  if (pid == 0) {
    // The signal's default action kills the process. Ignored, it lets the write fail with an
    // error, which is the path under test.
    signal(SIGXFSZ, SIG_IGN);
    // The file has at least 60 + 64 + 16 = 140 bytes, so a limit of 100 is certain to cut it.
    const rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    reinterpret_cast<lf::CacheEntry*>(block_.data())->mtime = 3000;
    // The exit status is turned round: 0 means the write failed as expected. _exit keeps the child
    // from running the parent's exit handlers.
    _exit(write_signed(header_for_block()) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cut write succeeded";
  EXPECT_EQ(read_file(path_), new_file);
  EXPECT_EQ(names(), std::vector<std::string>{"lanternforge-ab00"});
}

TEST_F(DiskFileTest, WritingIntoAnUntrustedTreeIsRefused) {
  // Nothing was opened or written since SetUp cleared the memo, so no earlier verdict can hide the
  // new mode.
  ASSERT_EQ(chmod((root_ + "/a/b").c_str(), 0777), 0);
  // Starts as true to prove that the refusal itself sets it to false.
  bool created = true;
  const uint8_t mac[lf::file_mac_size] = {};
  EXPECT_EQ(lf::write_cache_file(path_.c_str(), root_.c_str(), header_for_block(), block_.data(),
                                 block_.size(), mac, &created),
            0);
  EXPECT_FALSE(created);
  EXPECT_FALSE(fs::exists(path_));
}

// Changes made by someone without the key (`signed` false), and by the
// server itself (signed again with its key).
TEST_F(DiskFileTest, LoadOutcomesForChangedFiles) {
  struct Case {
    const char* name;
    void (*change)(std::vector<char>& file);
    bool signed_again;
    lf::DiskLoad expected;
  };
  // Offsets follow the header: magic at 0, words at 8, size at 32, CRC at 44, nonce up to 59,
  // payload from 60. Unsigned changes end as forged whatever they touch, except a short header or
  // the earlier magic, which are settled before the MAC. Signing again lets the later checks be
  // reached. Erasing at end minus 17 takes the last payload byte, just ahead of the 16-byte MAC.
  // Flipping byte 25 turns PHP 8.2.29 into 8.2.28.
  const Case cases[] = {
      {"unchanged", [](std::vector<char>&) {}, false, lf::DiskLoad::loaded},
      {"header cut to 20 bytes", [](std::vector<char>& f) { f.resize(20); }, false,
       lf::DiskLoad::short_header},
      {"header cut to 59 bytes", [](std::vector<char>& f) { f.resize(59); }, false,
       lf::DiskLoad::short_header},
      {"one payload byte flipped", [](std::vector<char>& f) { f[60 + 60] ^= 0x20; },
       false, lf::DiskLoad::forged},
      {"magic changed", [](std::vector<char>& f) { f[3] = 'x'; }, false,
       lf::DiskLoad::forged},
      {"version word changed", [](std::vector<char>& f) { f[25] ^= 1; }, false,
       lf::DiskLoad::forged},
      {"CRC word changed", [](std::vector<char>& f) { f[44] ^= 1; }, false,
       lf::DiskLoad::forged},
      {"nonce byte flipped", [](std::vector<char>& f) { f[50] ^= 1; }, false,
       lf::DiskLoad::forged},
      {"last nonce byte flipped", [](std::vector<char>& f) { f[59] ^= 0x80; }, false,
       lf::DiskLoad::forged},
      {"MAC byte flipped", [](std::vector<char>& f) { f.back() ^= 1; }, false,
       lf::DiskLoad::forged},
      {"first MAC byte flipped", [](std::vector<char>& f) { f[f.size() - 16] ^= 1; },
       false, lf::DiskLoad::forged},
      {"MAC cut off", [](std::vector<char>& f) { f.resize(f.size() - 16); }, false,
       lf::DiskLoad::forged},
      {"payload cut by one byte", [](std::vector<char>& f) { f.erase(f.end() - 17); },
       false, lf::DiskLoad::forged},
      {"header alone", [](std::vector<char>& f) { f.resize(60); }, false,
       lf::DiskLoad::forged},
      // A file of the earlier format: never verified, deleted as another
      // build's; a forger who writes its magic gains nothing by it.
      {"earlier format's magic",
       [](std::vector<char>& f) { std::memcpy(&f[0], "LANTERNF", 8); }, false,
       lf::DiskLoad::foreign},
      {"magic changed, signed", [](std::vector<char>& f) { f[3] = 'x'; }, true,
       lf::DiskLoad::foreign},
      {"PHP version word changed, signed", [](std::vector<char>& f) { f[25] ^= 1; }, true,
       lf::DiskLoad::foreign},
      {"payload cut by one byte, signed",
       [](std::vector<char>& f) { f.erase(f.end() - 17); }, true, lf::DiskLoad::damaged},
      // The nonce is the signer's choice; any nonce it signed under loads.
      {"nonce changed, signed", [](std::vector<char>& f) { f[50] ^= 1; }, true,
       lf::DiskLoad::loaded},
      {"header size beyond the file, signed",
       [](std::vector<char>& f) { f[32 + 3] = 0x40; },  // 1 GiB more
       true, lf::DiskLoad::damaged},
      {"header size below an entry, signed",
       [](std::vector<char>& f) { std::memset(&f[32], 0, 4); f[32] = 8; }, true,
       lf::DiskLoad::damaged},
      // A verified MAC already vouches for every byte; the CRC is not looked at.
      {"CRC word changed, signed", [](std::vector<char>& f) { f[44] ^= 1; }, true,
       lf::DiskLoad::loaded},
  };
  write_block();
  const std::vector<char> good = read_file(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the good file, so changes do not add up.
    std::vector<char> file = good;
    c.change(file);
    if (c.signed_again) {
      sign(file, key_);
    }
    write_file(path_, file);
    lf::LoadedBlock loaded;
    EXPECT_EQ(load("/www/index.php", true, &loaded), c.expected);
    if (c.expected == lf::DiskLoad::loaded) {
      ASSERT_NE(loaded.entry, nullptr);
      EXPECT_EQ(loaded.ts, 4242u);
      EXPECT_EQ(std::memcmp(loaded.entry, block_.data(), block_.size()), 0);
      // After a successful load the reader does not call give_back, so the test frees the block
      // and corrects the count by hand.
      std::free(loaded.entry);
      --taken_;
    } else {
      EXPECT_EQ(loaded.entry, nullptr);
    }
    EXPECT_EQ(taken_, 0) << "a refused block was not given back";
  }
}

// A load writes nothing to the file's inode: its access time stays as it
// was, even where the file system would update an access time older than
// the file's change.
TEST_F(DiskFileTest, LoadingLeavesTheAccessTime) {
  write_block();
  // The first time is for access, the second for modification. Leaving the latter at the recent
  // write makes the access time the older one, which is when a relatime mount would update it on a
  // read.
  const timespec times[] = {{1000000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  lf::LoadedBlock loaded;
  ASSERT_EQ(load("/www/index.php", true, &loaded), lf::DiskLoad::loaded);
  std::free(loaded.entry);
  --taken_;
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000);
}

// The size the open found is what the read believes: a file that grew or
// shrank since is never taken for a good one.
TEST_F(DiskFileTest, ASizeOtherThanTheFilesIsRefused) {
  write_block();
  const uint64_t real = header_size + block_.size() + lf::file_mac_size;
  struct Case {
    uint64_t size;
    lf::DiskLoad expected;
  };
  // With 8 bytes too many the read comes up short. With 8 too few, the 16 bytes taken for the MAC
  // begin 8 bytes early, so they do not verify. A size of 20 is below the 60 bytes of a header.
  for (const Case& c :
       {Case{real, lf::DiskLoad::loaded}, Case{real + 8, lf::DiskLoad::damaged},
        Case{real - 8, lf::DiskLoad::forged}, Case{20, lf::DiskLoad::short_header}}) {
    SCOPED_TRACE(c.size);
    const int fd = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // check_mtime stays false, so the zeroed stat is not compared with the block's time and size.
    lf::LoadRequest request{};
    request.key = "/www/index.php";
    request.words = words;
    request.mac_key = &key_;
    request.layout = layout;
    request.relocate = accept_block;
    request.memory = lf::BlockMemory{take_memory, give_back, &taken_};
    lf::LoadedBlock loaded;
    EXPECT_EQ(lf::read_cache_block(fd, c.size, request, &loaded), c.expected);
    close(fd);
    if (loaded.entry != nullptr) {
      std::free(loaded.entry);
      --taken_;
    }
    EXPECT_EQ(taken_, 0);
  }
}

TEST_F(DiskFileTest, AFileOfAnotherKeyIsForged) {
  write_block();
  lf::LoadedBlock loaded;
  key_ = key_named('o');
  EXPECT_EQ(load("/www/index.php", true, &loaded), lf::DiskLoad::forged);
  key_.length = 0;  // no key at all: nothing verifies
  // The argument is read completely before write_file truncates the file, so the same bytes go
  // back.
  write_file(path_, read_file(path_));
  EXPECT_EQ(load("/www/index.php", true, &loaded), lf::DiskLoad::forged);
  EXPECT_EQ(taken_, 0);
}

// Changes to the block itself, each in a file the server signed.
TEST_F(DiskFileTest, LoadOutcomesForChangedBlocks) {
  struct Case {
    const char* name;
    void (*change)(lf::CacheEntry* entry);
    const char* key;
    bool check_mtime;
    lf::DiskLoad expected;
  };
  // The MAC is good in each of these files, so the outcome comes from the checks behind it. The
  // request asks for time 1000 and size 77; 999 or 78 is stale when checking is on, and the same
  // 999 loads when it is off.
  const Case cases[] = {
      {"another script's key", [](lf::CacheEntry*) {}, "/www/other.php", true,
       lf::DiskLoad::key_mismatch},
      {"layout of another build", [](lf::CacheEntry* e) { e->layout ^= 1; }, "/www/index.php",
       true, lf::DiskLoad::foreign},
      {"block size differs from the header", [](lf::CacheEntry* e) { e->size -= 8; },
       "/www/index.php", true, lf::DiskLoad::damaged},
      {"script changed, checking on", [](lf::CacheEntry* e) { e->mtime = 999; },
       "/www/index.php", true, lf::DiskLoad::stale},
      {"script of another size, checking on", [](lf::CacheEntry* e) { e->file_size = 78; },
       "/www/index.php", true, lf::DiskLoad::stale},
      {"script changed, checking off", [](lf::CacheEntry* e) { e->mtime = 999; },
       "/www/index.php", false, lf::DiskLoad::loaded},
  };
  const std::vector<char> good = block_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    block_ = good;
    c.change(reinterpret_cast<lf::CacheEntry*>(block_.data()));
    lf::DiskCacheHeader header = header_for_block();
    // The header keeps the block's true length, while one case lowers the entry's own size field
    // by 8; that disagreement is what makes the block damaged.
    header.size = static_cast<uint32_t>(good.size());
    ASSERT_TRUE(write_signed(header));
    lf::LoadedBlock loaded;
    EXPECT_EQ(load(c.key, c.check_mtime, &loaded), c.expected);
    if (loaded.entry != nullptr) {
      std::free(loaded.entry);
      --taken_;
    }
    EXPECT_EQ(taken_, 0);
  }
}

TEST_F(DiskFileTest, KeyWithoutTerminatorIsInvalid) {
  // Fills everything from the key to the block's end, so no terminator is left inside it. The file
  // is signed afterwards, which leaves the key check to refuse it rather than the MAC.
  std::memset(reinterpret_cast<lf::CacheEntry*>(block_.data())->key, 'k',
              block_.size() - offsetof(lf::CacheEntry, key));
  write_block();
  lf::LoadedBlock loaded;
  EXPECT_EQ(load("/www/index.php", true, &loaded), lf::DiskLoad::invalid);
  EXPECT_EQ(taken_, 0);
}

TEST_F(DiskFileTest, RefusedBlockAndMissingMemory) {
  write_block();
  lf::LoadedBlock loaded;
  // The block has been taken by the time relocation refuses it, so the reader must give it back.
  // In the second load no block was handed out at all.
  EXPECT_EQ(load("/www/index.php", true, &loaded, true, false), lf::DiskLoad::invalid);
  EXPECT_EQ(taken_, 0);
  EXPECT_EQ(load("/www/index.php", true, &loaded, false, true), lf::DiskLoad::no_memory);
}

// no_memory says nothing about the file, and a key mismatch means it holds another script's block,
// so neither costs the file. A new outcome needs its own line here.
TEST(DiskLoadOutcome, WhichOutcomesDeleteTheFile) {
  EXPECT_FALSE(lf::load_deletes_file(lf::DiskLoad::loaded));
  EXPECT_FALSE(lf::load_deletes_file(lf::DiskLoad::short_header));
  EXPECT_FALSE(lf::load_deletes_file(lf::DiskLoad::no_memory));
  EXPECT_FALSE(lf::load_deletes_file(lf::DiskLoad::key_mismatch));
  EXPECT_TRUE(lf::load_deletes_file(lf::DiskLoad::forged));
  EXPECT_TRUE(lf::load_deletes_file(lf::DiskLoad::foreign));
  EXPECT_TRUE(lf::load_deletes_file(lf::DiskLoad::damaged));
  EXPECT_TRUE(lf::load_deletes_file(lf::DiskLoad::stale));
  EXPECT_TRUE(lf::load_deletes_file(lf::DiskLoad::invalid));
}

TEST_F(DiskFileTest, OpeningRefusesLinksForeignOwnersAndWritableFiles) {
  write_block();
  int fd = -1;
  uint64_t size = 0;
  ASSERT_EQ(lf::open_cache_file(path_.c_str(), root_.c_str(), &fd, &size),
            lf::CacheFileOpen::opened);
  close(fd);
  // The directories exist and are accepted, so a missing file is reported as absent, which callers
  // can tell from refused.
  const std::string absent = root_ + "/a/b//lanternforge-ffff";
  EXPECT_EQ(lf::open_cache_file(absent.c_str(), root_.c_str(), &fd, &size),
            lf::CacheFileOpen::absent);

  struct Case {
    const char* name;
    std::string target;  // changed, then put back
    mode_t mode;
  };
  // Each mode gives write permission to the group or to others on one item of the path. The check
  // reads mode bits, so the cases hold for root too, whom the modes would not stop.
  for (const Case& c : {Case{"file writable by others", path_, 0606},
                        Case{"file writable by its group", path_, 0660},
                        Case{"hash directory writable by others", root_ + "/a/b", 0777},
                        Case{"upper hash directory writable by others", root_ + "/a", 0703},
                        Case{"cache directory writable by others", root_, 0777}}) {
    SCOPED_TRACE(c.name);
    struct stat before;
    ASSERT_EQ(stat(c.target.c_str(), &before), 0);
    ASSERT_EQ(chmod(c.target.c_str(), c.mode), 0);
    lf::forget_trusted_directories();  // as at the next request's start
    EXPECT_EQ(lf::open_cache_file(path_.c_str(), root_.c_str(), &fd, &size),
              lf::CacheFileOpen::refused);
    // Puts the mode back so that the next case has a single reason to be refused.
    ASSERT_EQ(chmod(c.target.c_str(), before.st_mode & 07777), 0);
  }

  // The link's target is the very file that opened before, so the link alone is the reason for the
  // refusal.
  const std::string real = root_ + "/real";
  ASSERT_EQ(rename(path_.c_str(), real.c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), path_.c_str()), 0);
  EXPECT_EQ(lf::open_cache_file(path_.c_str(), root_.c_str(), &fd, &size),
            lf::CacheFileOpen::refused);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(rename(real.c_str(), path_.c_str()), 0);

  // A hash directory that is a link to a directory elsewhere.
  fs::rename(root_ + "/a/b", root_ + "/elsewhere");
  fs::create_directory_symlink(root_ + "/elsewhere", root_ + "/a/b");
  // The directory was accepted under this name before it became a link; without this the memo
  // would still vouch for it.
  lf::forget_trusted_directories();
  EXPECT_EQ(lf::open_cache_file(path_.c_str(), root_.c_str(), &fd, &size),
            lf::CacheFileOpen::refused);
  fs::remove(root_ + "/a/b");
  fs::rename(root_ + "/elsewhere", root_ + "/a/b");

  // Giving a file to another user needs root, so other users skip this part.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
    EXPECT_EQ(lf::open_cache_file(path_.c_str(), root_.c_str(), &fd, &size),
              lf::CacheFileOpen::refused);
    ASSERT_EQ(chown(path_.c_str(), 0, 0), 0);
    ASSERT_EQ(chown((root_ + "/a").c_str(), 65534, 65534), 0);
    lf::forget_trusted_directories();
    EXPECT_EQ(lf::open_cache_file(path_.c_str(), root_.c_str(), &fd, &size),
              lf::CacheFileOpen::refused);
    ASSERT_EQ(chown((root_ + "/a").c_str(), 0, 0), 0);
  }
  // With everything put back the file opens again, so the refusals came from the changes and not
  // from a damaged tree. The memo needs no clearing here, since a refusal is not remembered.
  ASSERT_EQ(lf::open_cache_file(path_.c_str(), root_.c_str(), &fd, &size),
            lf::CacheFileOpen::opened);
  close(fd);
}

// Each directory on a cache file's way is checked once until the memo is
// forgotten (at each request's start); a refusal is never remembered, and a
// directory of the same name in another tree is checked on its own.
TEST_F(DiskFileTest, TrustedDirectoriesAreCheckedOncePerMemo) {
  write_block();
  int fd = -1;
  uint64_t size = 0;
  auto opens = [&] {
    const lf::CacheFileOpen outcome =
        lf::open_cache_file(path_.c_str(), root_.c_str(), &fd, &size);
    if (outcome == lf::CacheFileOpen::opened) {
      close(fd);
    }
    return outcome;
  };
  ASSERT_EQ(opens(), lf::CacheFileOpen::opened);
  // The last open of each round enters the directories in the memo again, which is what the next
  // round's first open relies on.
  for (const std::string& directory : {root_ + "/a/b", root_ + "/a", root_}) {
    SCOPED_TRACE(directory);
    ASSERT_EQ(chmod(directory.c_str(), 0777), 0);
    EXPECT_EQ(opens(), lf::CacheFileOpen::opened);  // found trusted in this request
    lf::forget_trusted_directories();
    EXPECT_EQ(opens(), lf::CacheFileOpen::refused);
    ASSERT_EQ(chmod(directory.c_str(), 0700), 0);
    EXPECT_EQ(opens(), lf::CacheFileOpen::opened);  // the refusal was not kept
  }
  // The same names below another root are that tree's own.
  const std::string other = root_ + "/other";
  fs::create_directories(other + "/a/b");
  // Others may write to this directory, while /a/b under root_ is already remembered as accepted.
  // A memo keyed by the names below the root would wrongly let this one pass.
  fs::permissions(other + "/a/b", fs::perms::owner_all | fs::perms::others_write);
  fs::copy_file(path_, other + "/a/b//lanternforge-ab00");
  EXPECT_EQ(lf::open_cache_file((other + "/a/b//lanternforge-ab00").c_str(),
                                other.c_str(), &fd, &size),
            lf::CacheFileOpen::refused);
}

TEST_F(DiskFileTest, DeletingSparesAFileThatReplacedTheOpenOne) {
  write_block();
  int fd = -1;
  uint64_t size = 0;
  ASSERT_EQ(lf::open_cache_file(path_.c_str(), root_.c_str(), &fd, &size),
            lf::CacheFileOpen::opened);
  // fd still refers to the old inode, while the name now leads to the new file. Deleting by name
  // alone would throw away the other writer's good file.
  write_block();  // a writer replaced the file meanwhile
  lf::delete_cache_file(path_.c_str(), fd);
  EXPECT_TRUE(fs::exists(path_));
  close(fd);
  ASSERT_EQ(lf::open_cache_file(path_.c_str(), root_.c_str(), &fd, &size),
            lf::CacheFileOpen::opened);
  // This descriptor was opened after the replacement, so name and open file agree and the file
  // goes.
  lf::delete_cache_file(path_.c_str(), fd);
  EXPECT_FALSE(fs::exists(path_));
  close(fd);
}

}  // namespace
