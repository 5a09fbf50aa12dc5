// Scratch files: written in pieces of any size (gathered into larger
// writes), read back the same, renamed into place or removed when dropped.
#include "scratch_file.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "helpers.h"

namespace quorvane {
namespace {

class Scratch : public testkit::ScratchDir {};

TEST_F(Scratch, PiecesOfAnySizeReadBackTheSameAndInstall) {
  // In pieces below, across and above the quarter mebibyte the writes are
  // gathered into.
  const std::string content = testkit::randomBytes((uint64_t{21} << 20) + 12345, 3);
  // Written on the caller's thread, and behind it on one of the file's own.
  for (const auto& [durable, behind] : {std::pair{true, false}, {false, false}, {true, true}}) {
    SCOPED_TRACE(std::string(durable ? "durable" : "not durable") + (behind ? ", behind" : ""));
    ScratchFile file;
    std::string err;
    ASSERT_TRUE(file.create(dir_, &err)) << err;
    if (behind) file.writeBehind();
    const size_t sizes[] = {
        1, 4095, (size_t{256} << 10) - 1, size_t{3} << 20, 77, (size_t{1} << 20) - 1};
    for (size_t pos = 0, k = 0; pos < content.size(); ++k) {
      const size_t n = std::min(sizes[k % std::size(sizes)], content.size() - pos);
      ASSERT_TRUE(file.append(testkit::bytesOf(content).subspan(pos, n), &err)) << err;
      pos += n;
    }
    ASSERT_TRUE(file.finish(&err, durable)) << err;
    EXPECT_EQ(file.readable().size(), content.size());
    std::string back(content.size(), '\0');
    ASSERT_TRUE(
        file.readable().read(0, {reinterpret_cast<uint8_t*>(back.data()), back.size()}, &err))
        << err;
    EXPECT_TRUE(back == content);
    if (durable && !behind) {
      ASSERT_TRUE(file.install(at("placed"), nullptr, &err)) << err;
      EXPECT_TRUE(testkit::readText(at("placed")) == content);
    }
  }
  // The one not put in place is gone with its ScratchFile.
  EXPECT_EQ(testkit::listTree(dir_), std::vector<std::string>{"placed"});
}

TEST_F(Scratch, DroppedWhileBeingWrittenLeavesNothing) {
  const std::string content = testkit::randomBytes(size_t{17} << 20, 5);
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "behind" : "on the caller's thread");
    ScratchFile file;
    std::string err;
    ASSERT_TRUE(file.create(dir_, &err)) << err;
    if (behind) file.writeBehind();
    ASSERT_TRUE(file.append(testkit::bytesOf(content), &err)) << err;
  }
  EXPECT_TRUE(testkit::listTree(dir_).empty());
}

}  // namespace
}  // namespace quorvane
