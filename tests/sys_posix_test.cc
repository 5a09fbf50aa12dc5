// The host interface where only POSIX hosts have the behaviour: permission
// bits and the umask, signals, pipes read through a path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "helpers.h"
#include "pending_file.h"
#include "sys.h"

namespace quorvane {
namespace {

class SysPosix : public testkit::ScratchDir {};

TEST_F(SysPosix, AtomicWriteCreatesWithModeLessUmask) {
  const std::string data = "data";
  const std::span<const uint8_t> parts[] = {testkit::bytesOf(data)};
  mode_t old = umask(027);
  std::string err;
  bool ok = testkit::writeFileAtomic(at("new"), parts, &err);
  umask(old);
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(testkit::readText(at("new")), "data");
  EXPECT_EQ(testkit::modeOf(at("new")), 0750u);
  EXPECT_EQ(testkit::listTree(dir_), std::vector<std::string>{"new"});
}

TEST_F(SysPosix, SignalRemovesUncommittedTemporaries) {
  testkit::writeText(at("m.json"), "old");
  pid_t pid = fork();
  if (pid == 0) {
    installTemporaryCleanup();
    PendingFile pending;
    std::string err;
    if (!pending.create(at("m.json"), &err) || !pending.append(testkit::bytesOf("new"), &err))
      _exit(1);
    raise(SIGTERM);
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(testkit::listTree(dir_), std::vector<std::string>{"m.json"});
  EXPECT_EQ(testkit::readText(at("m.json")), "old");
}

TEST_F(SysPosix, InputFileReadsPipes) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data = testkit::sampleBytes(200000);
  if (fork() == 0) {
    close(fds[0]);
    // Small writes, so the reader sees short reads it must join.
    for (size_t off = 0; off < data.size();) {
      ssize_t n = write(fds[1], data.data() + off, std::min<size_t>(1000, data.size() - off));
      if (n <= 0) _exit(1);
      off += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string got, err;
  ASSERT_TRUE(testkit::readWhole("/dev/fd/" + std::to_string(fds[0]), 65536, &got, &err)) << err;
  close(fds[0]);
  EXPECT_TRUE(got == data);
}

#if defined(__linux__) && !defined(QUORVANE_PLAIN_POSIX)
// Held to fewer processors than are online (taskset, a container's cpuset),
// the tool starts no more threads than it may run. Each count is tried on a
// thread of its own, whose mask alone is changed.
// A small block comes from the allocator, and may start on a page: its
// memory given back is its own whole pages alone, never the page its end
// shares with what lies after it.
TEST(SysPosixPages, ShrinkingGivesBackNoPageTheBlockShares) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* region = nullptr;
  ASSERT_EQ(posix_memalign(&region, page, 4 * page), 0);
  auto* bytes = static_cast<uint8_t*>(region);
  const struct {
    size_t from, size, keep;
  } cases[] = {
      {0, 2 * page + page / 2, 10},        // on a page, ending inside one
      {page / 2, 2 * page, 10},            // inside a page at both ends
      {0, 3 * page, page + 1},             // whole pages
      {page / 2, page / 4, 1},             // inside one page
      {0, 2 * page + page / 2, 3 * page},  // nothing past what is kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " " << c.size << " " << c.keep);
    std::memset(bytes, 0xa5, 4 * page);
    shrinkPages(bytes + c.from, c.size, c.keep);
    const size_t keptEnd = c.from + std::min(c.keep, c.size), end = c.from + c.size;
    for (size_t i = 0; i < 4 * page; ++i) {
      if (i >= keptEnd && i < end) continue;
      ASSERT_EQ(bytes[i], 0xa5) << "byte " << i;
    }
  }
  std::free(region);
}

TEST(SysLinux, ProcessorCountIsWhatTheAffinityMaskAllows) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  EXPECT_EQ(processorCount(), cpus.size());
  for (size_t want : {size_t{1}, size_t{2}}) {
    if (want > cpus.size()) continue;
    unsigned seen = 0;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t k = 0; k < want; ++k) CPU_SET(cpus[k], &some);
      if (sched_setaffinity(0, sizeof some, &some) == 0) seen = processorCount();
    }).join();
    EXPECT_EQ(seen, want);
  }
}
#endif

}  // namespace
}  // namespace quorvane
