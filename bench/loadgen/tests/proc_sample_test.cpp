/*
 * Checks sampleProcessTree on the test's own process: take a sample, use a known amount of CPU,
 * memory, descriptors or children, sample again and compare the difference. Thresholds sit below
 * the amounts used, because scheduling and the allocator blur them.
 */
#include "proc_sample.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace ferry::loadgen {
namespace {

// Burns CPU instead of sleeping; d is elapsed time, so a busy machine may charge less than d.
void spin(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  volatile unsigned x = 0;
  while (std::chrono::steady_clock::now() < until) x = x + 1;
}

TEST(ProcSample, OwnCpuMemoryAndDescriptors) {
  ProcSample a = sampleProcessTree(getpid());
  ASSERT_TRUE(a.ok);
  spin(std::chrono::milliseconds(300));
  std::vector<char> block(64 << 20);
  // Writing to each page makes it resident: 65536 KB are touched and 51200 are required.
  std::memset(block.data(), 1, block.size());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ProcSample b = sampleProcessTree(getpid());
  close(fds[0]);
  close(fds[1]);
  EXPECT_GE(b.cpuSeconds - a.cpuSeconds, 0.2);
  EXPECT_GE(b.rssKb - a.rssKb, 50 * 1024);
  EXPECT_EQ(b.fds - a.fds, 2);
  EXPECT_EQ(b.processes, 1);
}

// A relay that forks per connection is charged for its children, live or already reaped.
TEST(ProcSample, CountsChildrenLiveAndReaped) {
  ProcSample before = sampleProcessTree(getpid());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child spins before it writes, so once the parent's read returns the CPU time has already
    // been spent.
    spin(std::chrono::milliseconds(300));
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();  // until killed: the parent samples it alive first
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ProcSample live = sampleProcessTree(getpid());
  EXPECT_EQ(live.processes, 2);
  EXPECT_GE(live.cpuSeconds - before.cpuSeconds, 0.2);
  kill(child, SIGKILL);
  int status = 0;
  // Waiting moves the child's CPU time into the parent's reaped-children total, which the next
  // sample must still include.
  waitpid(child, &status, 0);
  ProcSample reaped = sampleProcessTree(getpid());
  EXPECT_EQ(reaped.processes, 1);
  EXPECT_GE(reaped.cpuSeconds - before.cpuSeconds, 0.2);
  close(ready[0]);
  close(ready[1]);
}

TEST(ProcSample, MissingProcess) {
  EXPECT_FALSE(sampleProcessTree(0).ok);
  // Above the highest process id Linux can give out.
  EXPECT_FALSE(sampleProcessTree(999999999).ok);
}

}  // namespace
}  // namespace ferry::loadgen
