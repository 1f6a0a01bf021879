// The batched file reader gives what plain open, read and close give: the same bytes, the same
// first error, across batches, in a forked child and on many threads at once.
#include "lib/tmpl/file_reader.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/testing/temp_dir.h"

namespace halvora::tmpl::detail {
namespace {

namespace fs = std::filesystem;

std::string text_of_size(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// Either every text or the first error, as one comparable string.
std::string outcome(const std::vector<std::string>& paths, bool plain) {
  std::vector<std::string_view> views(paths.begin(), paths.end());
  std::vector<std::string_view> texts(paths.size());
  Arena arena;
  auto st = plain ? read_files_plain(views, arena, texts.data())
                  : read_files(views, arena, texts.data());
  if (!st) return "error: " + st.error().text();
  std::string all;
  for (auto t : texts) all.append(std::to_string(t.size())).append(":").append(t).append("|");
  return all;
}

class FileReader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.error()) << tmp_.error().message();
    dir_ = tmp_.path();
    fs::create_directories(dir_ / "folder");
    for (std::size_t size : {0, 1, 100, 16383, 16384, 16385, 70000}) {
      std::string p = (dir_ / ("f" + std::to_string(size) + ".html")).string();
      std::ofstream(p) << text_of_size(size);
      files_.push_back(p);
    }
  }

  // `count` paths cycling through the files, with `missing` replaced by a path that is not.
  std::vector<std::string> paths(std::size_t count, std::vector<std::size_t> missing = {}) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(files_[i % files_.size()]);
    for (std::size_t m : missing) out[m] = (dir_ / ("nope" + std::to_string(m) + ".html")).string();
    return out;
  }

  core::testing::TempDir tmp_{"tmpl-reader"};
  fs::path dir_;
  std::vector<std::string> files_;
};

TEST_F(FileReader, SameOutcomeAsPlainCalls) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
  };
  const std::string folder = (dir_ / "folder").string();
  std::vector<Case> cases = {
      {"one file", paths(1)},
      {"every size, one batch", paths(7)},
      {"a batch and a part (11 files)", paths(11)},
      {"three batches (20 files)", paths(20)},
      {"the first missing", paths(3, {0})},
      {"the last of a batch missing", paths(11, {7})},
      {"the first of the second batch missing", paths(11, {8})},
      {"two missing: the earlier one is the error", paths(11, {9, 2})},
      {"a folder", {files_[0], folder, files_[1]}},
      {"a folder after a missing file", {files_[0], (dir_ / "gone").string(), folder}},
  };
  for (const auto& c : cases) {
    std::string want = outcome(c.paths, true);
    EXPECT_EQ(outcome(c.paths, false), want) << c.name;
    // Again on the same thread: a batch leaves its ring as it found it.
    EXPECT_EQ(outcome(c.paths, false), want) << c.name << ", second time";
  }
  EXPECT_EQ(outcome({folder}, false), "error: read " + folder + ": is a directory");
}

// A child made by fork reads through a ring of its own, not its parent's.
TEST_F(FileReader, AForkedChildReadsWhatItsParentReads) {
  auto batch = paths(11);
  const std::string want = outcome(batch, true);
  ASSERT_EQ(outcome(batch, false), want);  // the parent's ring exists now
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool same = true;
    for (int i = 0; i < 20; ++i) same = same && outcome(batch, false) == want;
    ::_exit(same ? 0 : 1);
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(outcome(batch, false), want);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(outcome(batch, false), want);
}

// Where the kernel refuses io_uring (here a seccomp filter that fails io_uring_setup, as some
// sandboxes do), the files are read with plain calls and give the same outcome.
TEST_F(FileReader, WithoutIoUringThePlainCallsServe) {
  std::vector<std::vector<std::string>> batches = {paths(11), paths(11, {8}), paths(3, {0})};
  std::vector<std::string> want;
  for (const auto& b : batches) want.push_back(outcome(b, true));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(2);
    }
    for (std::size_t i = 0; i < batches.size(); ++i) {
      if (outcome(batches[i], false) != want[i]) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an outcome differs, 2: no filter";
}

TEST_F(FileReader, ManyThreadsAtOnce) {
  auto batch = paths(11, {9});
  auto good = paths(9);
  const std::string want_bad = outcome(batch, true);
  const std::string want_good = outcome(good, true);
  std::vector<std::thread> threads;
  std::vector<int> wrong(16, 0);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (outcome(batch, false) != want_bad) ++wrong[t];
        if (outcome(good, false) != want_good) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 16; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace halvora::tmpl::detail
