#include "lib/core/random.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

namespace halvora::core {
namespace {

TEST(UuidTest, VersionFourLowerCaseForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = uuid_v4();
    ASSERT_TRUE(is_uuid_text(id)) << id;
    // The high digit of byte 6 follows 12 digits and 2 hyphens, hence index 14.
    EXPECT_EQ(id[14], '4') << id;
    // Byte 8 starts at index 19; its fixed top bits 10 leave only 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Identifiers come from a per-thread block of generator output: a forked child must draw
// fresh bytes, never the rest of the block it inherited from its parent.
TEST(UuidTest, ForkedChildNeverRepeatsTheParentsIdentifiers) {
  (void)uuid_v4();  // the parent's block now holds bytes for many more identifiers
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kIds = 8;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    for (int i = 0; i < kIds; ++i) {
      const std::string id = uuid_v4();
      if (write(fds[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) _exit(2);
    }
    _exit(0);
  }
  close(fds[1]);
  std::set<std::string> parent;
  for (int i = 0; i < kIds; ++i) parent.insert(uuid_v4());
  std::string from_child;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) from_child.append(buf, n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(from_child.size(), 36u * kIds);
  for (int i = 0; i < kIds; ++i) {
    const std::string id = from_child.substr(36u * i, 36);
    EXPECT_TRUE(is_uuid_text(id)) << id;
    EXPECT_EQ(parent.count(id), 0u) << "the child repeated the parent's " << id;
  }
}

// Identifiers drawn across several refills of the block stay distinct, also on other threads.
TEST(UuidTest, DistinctAcrossBlocksAndThreads) {
  std::set<std::string> seen;
  constexpr int kPerThread = 2000;  // several 4 KiB blocks each
  std::vector<std::string> other(kPerThread);
  std::thread t([&] {
    for (auto& id : other) id = uuid_v4();
  });
  for (int i = 0; i < kPerThread; ++i) seen.insert(uuid_v4());
  t.join();
  seen.insert(other.begin(), other.end());
  EXPECT_EQ(seen.size(), 2u * kPerThread);
}

TEST(UuidTest, RecognisesOnlyCanonicalText) {
  EXPECT_TRUE(is_uuid_text("123e4567-e89b-42d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid_text("123E4567-E89B-42D3-A456-426614174000"));
  EXPECT_FALSE(is_uuid_text("123e4567e89b42d3a456426614174000"));
  EXPECT_FALSE(is_uuid_text("123e4567-e89b-42d3-a456-42661417400g"));
  EXPECT_FALSE(is_uuid_text(""));
}

}  // namespace
}  // namespace halvora::core
