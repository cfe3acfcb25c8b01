// What the POSIX layer tells of the calling thread (usage_of_this_thread),
// on which the readers ahead of the walk judge whether a step read from a
// disk and what it took of the processor. Linux alone tells them.
#if defined(__linux__)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform.h"
#include "test_util.h"

namespace {

TEST(ThreadUsage, ProcessorTimeGrowsWithWork) {
  const thread_usage before = usage_of_this_thread();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  volatile uint64_t sum = 0;
  while (usage_of_this_thread().processor_us < before.processor_us + 2000 &&
         std::chrono::steady_clock::now() < limit)
    for (int i = 0; i < 100000; ++i) sum = sum + static_cast<uint64_t>(i);
  EXPECT_GE(usage_of_this_thread().processor_us, before.processor_us + 2000);
}

TEST(ThreadUsage, ReadsFromTheDiskAreCounted) {
  // A file written, flushed and dropped from the cache is read from the
  // disk again; the file system in memory has no disk to read.
  temp_folder folder;
  struct statfs fs;
  ASSERT_EQ(statfs(folder.path.c_str(), &fs), 0);
  if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)
    GTEST_SKIP() << folder.path << " is in memory: no disk to read from";
  const std::string path = folder.path + "/a.ini";
  const std::string bytes(1 << 20, 'x');
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
  fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  const thread_usage before = usage_of_this_thread();
  std::string got(bytes.size(), '\0');
  EXPECT_EQ(read(fd, &got[0], got.size()), static_cast<ssize_t>(got.size()));
  close(fd);
  const thread_usage after = usage_of_this_thread();
  EXPECT_GT(after.disk_reads, before.disk_reads);
  // Read again, from the cache.
  fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read(fd, &got[0], got.size()), static_cast<ssize_t>(got.size()));
  close(fd);
  EXPECT_EQ(usage_of_this_thread().disk_reads, after.disk_reads);
}

}  // namespace

#endif  // __linux__
