// quorvane-verify against trees the tool just published, broken ones, hostile
// ones, and the same trees as a real web server (nginx on 127.0.0.1) serves
// them, once plainly and once with the faults of a misconfigured server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "fetch.h"
#include "helpers.h"
#include "hostile_server.h"
#include "in_memory.h"
#include "web_server.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testkit::readText;
using testkit::writeText;

// Each test starts the checker as a child process and judges it by its exit status and its report:
// 0 for a whole tree, 1 when problems are found, 2 for bad arguments or a tree that can't be
// opened. SetUp publishes the good tree "public", with two manifests and three images. Tests that
// break something do it mostly in a copy, so the original stays whole, and the nginx cases compare
// that original with a served copy. Expected problem lines start with the tree's name or the
// server's URL, so names given on the command line reappear unchanged in the report.
class Verify : public testkit::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // Two releases of one platform and one of another.
    publish("public", testkit::sampleBytes(300000, 1), "1.0");
    publish("public", testkit::sampleBytes(300000, 2), "1.1");
    writeText(at("app"), testkit::sampleBytes(200000, 3));
    // linux-amd64 is released only as 1.1, so 1.0 holds a windows-amd64 image alone. That makes
    // three images in all, of which 1.0/windows-amd64.gz is the one no manifest names.
    ASSERT_EQ(run({"-platform", "linux-amd64", "app", "1.1"}).status, 0);
  }
  // A copy of the published tree at `name`.
  std::string copyTree(const std::string& name) {
    // Without an overwrite option fs::copy throws when a file is already there, so every copy
    // needs a name of its own.
    fs::copy(at("public"), at(name), fs::copy_options::recursive);
    return at(name);
  }
  testkit::RunResult verify(const std::vector<std::string>& args) {
    // finish() waits for the child, so the result is complete on return; a check that might hang
    // goes through finishWithin instead.
    return testkit::startVerifier(dir_, args).finish();
  }
};

void appendText(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the checker starts.
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Changes the first occurrence only. If `from` is absent the test fails, so a case whose text no
// longer fits the manifest can't pass for a broken tree. The ASSERT leaves just this function; the
// caller goes on.
void replaceIn(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = readText(path);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  writeText(path, text);
}

TEST_F(Verify, PublishedTreeIsWhole) {
  testkit::RunResult r = verify({"public"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Three images: windows-amd64 in 1.0 and 1.1, and linux-amd64 in 1.1.
  EXPECT_TRUE(r.out.starts_with("manifests: 2, images: 3, bytes: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(", problems: 0\n")) << r.out;
  EXPECT_EQ(r.err, "");
  // Only the images the manifests name.
  r = verify({"-images", "current", "public"});
  EXPECT_EQ(r.status, 0) << r.out;
  // 1.0/windows-amd64.gz drops out, since the windows-amd64 manifest names 1.1.
  EXPECT_TRUE(r.out.starts_with("manifests: 2, images: 2, bytes: ")) << r.out;
}

TEST_F(Verify, EveryBrokenTreeIsReported) {
  const std::string otherDigest = testkit::digestOf("other");
  // Each entry makes one fault that must give exactly one problem line, at `path`. That path is
  // where the fault is reported, which need not be the file that was edited: a wrong digest in a
  // manifest shows up at the image.
  const struct {
    const char* name;
    std::function<void(const std::string& tree)> breakIt;
    std::string path;  // the problem line's path, below the tree
  } cases[] = {
      {"flipped byte in an image",
       [](const std::string& t) {
         std::string gz = readText(t + "/1.1/windows-amd64.gz");
         // Flips a single bit. The middle of the file is compressed data, well away from the
         // 10-byte header and the 8-byte trailer.
         gz[gz.size() / 2] ^= 0x10;
         writeText(t + "/1.1/windows-amd64.gz", gz);
       },
       "/1.1/windows-amd64.gz"},
      {"truncated older image",
       [](const std::string& t) {
         // No manifest gives a digest for this older image, so the damage has to be found from the
         // gzip data itself.
         fs::resize_file(t + "/1.0/windows-amd64.gz",
                         fs::file_size(t + "/1.0/windows-amd64.gz") / 2);
       },
       "/1.0/windows-amd64.gz"},
      {"missing image", [](const std::string& t) { fs::remove(t + "/1.1/linux-amd64.gz"); },
       "/1.1/linux-amd64.gz"},
      {"wrong digest",
       [&](const std::string& t) {
         // The manifest stays well formed and only disagrees with the image's content, which is
         // why the image is the one reported.
         replaceIn(t + "/windows-amd64.json", testkit::manifestDigest(t + "/windows-amd64.json"),
                   otherDigest);
       },
       "/1.1/windows-amd64.gz"},
      {"extra field",
       [](const std::string& t) {
         // The comma goes in with the new field, so the text is still valid JSON and the
         // unexpected field is the only fault.
         replaceIn(t + "/windows-amd64.json", "\n}", ",\n    \"More\": \"x\"\n}");
       },
       "/windows-amd64.json"},
      {"missing field",
       [](const std::string& t) {
         // Takes out the whole line with its comma, which again leaves valid JSON.
         replaceIn(t + "/windows-amd64.json", "    \"Desc\": \"same update\",\n", "");
       },
       "/windows-amd64.json"},
      {"bad JSON", [](const std::string& t) { fs::resize_file(t + "/linux-amd64.json", 30); },
       "/linux-amd64.json"},
      {"field in another layout",
       [](const std::string& t) { replaceIn(t + "/linux-amd64.json", "\"Desc\": ", "\"Desc\":"); },
       "/linux-amd64.json"},
      {"file name in the gzip header",
       [](const std::string& t) {
         std::string gz = readText(t + "/1.0/windows-amd64.gz");
         // Byte 3 of a gzip header holds the flags. With this one set, a name ending in a zero
         // byte follows the 10 fixed bytes, so the result is still valid gzip with the same
         // content; the checker must refuse it all the same.
         gz[3] = 0x08;  // FNAME
         // The explicit length 4 keeps the terminating zero, which a plain string literal would
         // lose.
         gz.insert(10, std::string("app\0", 4));
         writeText(t + "/1.0/windows-amd64.gz", gz);
       },
       "/1.0/windows-amd64.gz"},
      {"two members",
       [](const std::string& t) {
         // Gzip allows members in a row, and common tools would unpack both contents one after the
         // other, so a reader that merely accepts valid gzip would miss this.
         appendText(t + "/1.1/windows-amd64.gz", readText(t + "/1.0/windows-amd64.gz"));
       },
       "/1.1/windows-amd64.gz"},
      {"trailing bytes",
       [](const std::string& t) { appendText(t + "/1.0/windows-amd64.gz", std::string(3, '\0')); },
       "/1.0/windows-amd64.gz"},
      {"missing marker", [](const std::string& t) { fs::remove(t + "/1.0/1.1"); }, "/1.0"},
      // The manifest of 1.0 put back over 1.1's, as a publisher who
      // re-published the old version would: clients of 1.1 get no update.
      {"an older release put back",
       [&](const std::string& t) {
         // After both edits the manifest names 1.0 with the digest of the seed 1 bytes, which
         // 1.0/windows-amd64.gz really holds. Manifest and image agree, so only the presence of
         // the newer release gives the fault away.
         replaceIn(t + "/windows-amd64.json", "\"Version\": \"1.1\"", "\"Version\": \"1.0\"");
         replaceIn(t + "/windows-amd64.json", testkit::manifestDigest(t + "/windows-amd64.json"),
                   testkit::digestOf(testkit::sampleBytes(300000, 1)));
       },
       "/windows-amd64.json"},
      {"leftover temporary",
       [](const std::string& t) { writeText(t + "/1.1/.quorvane-AbCdEfGhIjKl.tmp", "x"); },
       "/1.1/.quorvane-AbCdEfGhIjKl.tmp"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh number per case gives broken0, broken1 and so on, so no fault carries over into the
    // next case.
    const std::string tree = "broken" + std::to_string(n++);
    c.breakIt(copyTree(tree));
    testkit::RunResult r = verify({tree});
    EXPECT_EQ(r.status, 1) << r.out;
    // The added newline lets the first line match like any other and ties the path to the start of
    // a line. The ": " after it ends the path, so "/1.0" is not satisfied by a line about
    // "/1.0/windows-amd64.gz".
    EXPECT_NE(("\n" + r.out).find("\n" + tree + c.path + ": "), std::string::npos) << r.out;
    // One fault must not set off further reports.
    EXPECT_TRUE(r.out.ends_with(", problems: 1\n")) << r.out;
  }
}

TEST_F(Verify, NothingSlipsThrough) {
  const struct {
    const char* name;
    std::function<void(const std::string& tree)> breakIt;
    // Compared as a whole and in this order, so a surplus, absent or reordered line fails the
    // case. "TREE" inside a line stands for the tree's name, which is known only when the case
    // runs.
    std::vector<std::string> lines;  // the problem lines, below the tree
  } cases[] = {
      {"a directory in a manifest's place",
       [](const std::string& t) {
         fs::remove(t + "/linux-amd64.json");
         fs::create_directory(t + "/linux-amd64.json");
         // One byte is too short for gzip, and with its manifest gone the image also has no
         // platform to belong to. Together with the directory that makes three problems, two of
         // them at the same path.
         writeText(t + "/1.1/linux-amd64.gz", "x");
       },
       {"/1.1/linux-amd64.gz: an image of platform linux-amd64, which has no manifest",
        "/1.1/linux-amd64.gz: shorter than a gzip header and trailer",
        "/linux-amd64.json: a directory where a manifest belongs"}},
      {"an image no manifest names",
       [](const std::string& t) {
         // The copy is a whole gzip file, so its platform is all that can be objected to.
         fs::copy_file(t + "/1.0/windows-amd64.gz", t + "/1.0/darwin-arm64.gz");
       },
       {"/1.0/darwin-arm64.gz: an image of platform darwin-arm64, which has no manifest"}},
      {"no manifest at all",
       [](const std::string& t) {
         for (const char* m : {"/linux-amd64.json", "/windows-amd64.json"}) fs::remove(t + m);
         fs::remove_all(t + "/1.0");
         fs::remove_all(t + "/1.1");
       },
       {": no manifest found (no *.json at the top)"}},
      {"names and texts that would write to the terminal",
       [](const std::string& t) {
         // Printed raw, the newline in this name would start a forged summary line, and the escape
         // sequence would reach the terminal. The report must show them as \x0a and \x1b.
         writeText(t + "/evil\nmanifests: 9, problems: 0\x1b[8m.json", "{}");
         replaceIn(t + "/linux-amd64.json", "\"1.1\"", "\"\\u001b[8m\"");
       },
       {"/\\x1b[8m/linux-amd64.gz: open " + std::string("TREE") +
            "/\\x1b[8m/linux-amd64.gz: No such file or directory",
        "/evil\\x0amanifests: 9, problems: 0\\x1b[8m.json: not a manifest: no \"Version\" first"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = "slip" + std::to_string(n++);
    c.breakIt(copyTree(tree));
    testkit::RunResult r = verify({tree});
    EXPECT_EQ(r.status, 1) << r.out;
    std::string expected;
    for (std::string line : c.lines) {
      // Ends because the replacement, such as "slip3", does not itself contain "TREE".
      for (size_t at; (at = line.find("TREE")) != std::string::npos;) line.replace(at, 4, tree);
      expected += tree + line + "\n";
    }
    // Searches from the end because the hostile file name contains "manifests: " as well; a
    // forward search would cut the output inside that problem line.
    EXPECT_EQ(r.out.substr(0, r.out.rfind("manifests: ")), expected);
    EXPECT_TRUE(r.out.ends_with(", problems: " + std::to_string(c.lines.size()) + "\n")) << r.out;
    // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the
    // comparison.
    for (const char ch : r.out) EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20);
  }
}

TEST_F(Verify, HostileTreesAreReportedWithoutHangingOrGrowing) {
  const struct {
    const char* name;
    std::function<void(const std::string& tree)> breakIt;
    std::string path;
  } cases[] = {
      {"symbolic link loop",
       [](const std::string& t) { fs::create_symlink("loop.json", t + "/loop.json"); },
       "/loop.json"},
      {"FIFO as an image",
       [](const std::string& t) {
         // mkfifo fails if the path exists, so the image goes first. Opening a FIFO for reading
         // normally blocks until a writer comes, and none does here.
         fs::remove(t + "/1.0/windows-amd64.gz");
         ASSERT_EQ(mkfifo((t + "/1.0/windows-amd64.gz").c_str(), 0644), 0);
       },
       "/1.0/windows-amd64.gz"},
      {"manifest of a gigabyte",
       [](const std::string& t) {
         writeText(t + "/huge.json", "");
         fs::resize_file(t + "/huge.json", uint64_t{1} << 30);  // sparse
       },
       "/huge.json"},
      {"length field that hides most of the content",
       [](const std::string& t) {
         // 64 MiB of zeros whose trailer says 100 bytes: too much content to
         // trust the field with memory, so it is checked as a stream.
         std::vector<uint8_t> gz;
         std::string err;
         const std::string zeros(64 << 20, '\0');
         ASSERT_TRUE(testkit::gzipImage(testkit::bytesOf(zeros), {}, &gz, &err)) << err;
         // The last four bytes of a gzip member are its content length, low byte first, so 100, 0,
         // 0, 0 reads as 100. The checksum before them is left correct, so the length is the only
         // lie.
         gz[gz.size() - 4] = 100;
         gz[gz.size() - 3] = gz[gz.size() - 2] = gz[gz.size() - 1] = 0;
         writeText(t + "/1.0/windows-amd64.gz", std::string(gz.begin(), gz.end()));
       },
       "/1.0/windows-amd64.gz"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = "hostile" + std::to_string(n++);
    c.breakIt(copyTree(tree));
    testkit::RunResult r;
    // The time limit turns a hang into a failure, and "-memory 1" sets the smallest limit the flag
    // takes. The number of problems is left open here, unlike in EveryBrokenTreeIsReported.
    ASSERT_TRUE(testkit::startVerifier(dir_, {"-memory", "1", tree}).finishWithin(60, &r))
        << "the check hung";
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(("\n" + r.out).find("\n" + tree + c.path + ": "), std::string::npos) << r.out;
  }
}

// A gzip member of `n` zero bytes as the publisher's header frames it, made
// by hand so that gigabytes cost little: one fixed-Huffman block of a zero
// literal, copies of 258 bytes at distance 1, and literals for the rest.
std::string zerosImage(uint64_t n) {
  // The length 10 is needed because the header contains zero bytes, at which the literal would
  // otherwise end.
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
  // `bits` holds the `count` bits not yet written. put() leaves fewer than 8 behind, and no call
  // adds more than 8.
  uint64_t bits = 0;
  int count = 0;
  auto put = [&](uint32_t value, int len) {  // LSB first
    bits |= uint64_t{value} << count;
    count += len;
    while (count >= 8) {
      out += static_cast<char>(bits & 0xff);
      bits >>= 8;
      count -= 8;
    }
  };
  auto code = [&](uint32_t c, int len) {  // Huffman codes go MSB first
    uint32_t reversed = 0;
    // Turns the code around so that put(), which writes the lowest bit first, sends its highest
    // bit first: 0xc5, 11000101, becomes 10100011.
    for (int i = 0; i < len; ++i) reversed |= ((c >> i) & 1) << (len - 1 - i);
    put(reversed, len);
  };
  put(1, 1);  // the final block
  put(1, 2);  // fixed Huffman codes
  uint64_t left = n;
  // The copies at distance 1 repeat the byte before them, so one literal must come first. With n =
  // 0 the block holds nothing but its end code.
  if (left > 0) {
    code(0x30, 8);  // the literal 0
    --left;
  }
  // For n = 1000: one literal, three copies making 774 bytes, then 225 literals. A copy costs 13
  // bits, so 4 GiB of zeros takes about 27 MB.
  for (; left >= 258; left -= 258) {
    code(0xc5, 8);  // length 258
    code(0, 5);     // distance 1
  }
  for (; left > 0; --left) code(0x30, 8);
  code(0, 7);  // end of block
  // The trailer starts on a byte boundary. The test avoids a stray zero byte when the bits already
  // end on one.
  if (count > 0) put(0, 8 - count);
  // The CRC-32 of n zeros, from that of one by doubling.
  uLong crc = 0, power = crc32(0, reinterpret_cast<const Bytef*>("\0"), 1);
  // `power` is the CRC of `len` zeros, and each set bit of n adds that many to `crc`. For n = 5,
  // binary 101, the runs of 1 and 4 are joined and the run of 2 is skipped; n = 0 leaves the CRC
  // at 0.
  for (uint64_t len = 1, rest = n; rest > 0; rest >>= 1, len *= 2) {
    if (rest & 1) crc = crc32_combine(crc, power, static_cast<z_off_t>(len));
    power = crc32_combine(power, power, static_cast<z_off_t>(len));
  }
  // CRC first, then the length, each as four bytes with the low one first. Only the low 32 bits of
  // n are written, so 4 GiB + 1 is stored as 1.
  for (uint64_t v : {uint64_t{crc}, n})
    for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xff);
  return out;
}

TEST_F(Verify, ImagesWhoseLengthFieldWrapsAreWhole) {
#ifdef QUORVANE_EMULATOR
  GTEST_SKIP() << "inflating 8 GiB under an emulator takes too long";
#endif
  // An older release's image beside a current one of three bytes, so only
  // its gzip form is checked: empty, and content of 4 GiB and one more,
  // whose length fields say 0 and 1. Each thread checks one image, the
  // first it checks.
  for (const uint64_t n : {uint64_t{0}, uint64_t{1} << 32, (uint64_t{1} << 32) + 1}) {
    SCOPED_TRACE(n);
    fs::remove_all(at("wrap"));
    publish("wrap", "abc", "1.0");
    // 0.9/1.0 is the marker that 1.0 came after 0.9. Without it the tree would have a problem of
    // its own, as in the "missing marker" case.
    for (const char* d : {"wrap/0.9", "wrap/0.9/1.0"}) ASSERT_TRUE(testkit::makeDir(at(d)));
    writeText(at("wrap/0.9/windows-amd64.gz"), zerosImage(n));
    testkit::RunResult r = verify({"wrap"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.ends_with(", problems: 0\n")) << r.out;
    // The total covers both images: for n = 4 GiB it is 4294967299, so a sum cut to 32 bits would
    // show here.
    EXPECT_NE(r.out.find("(content " + std::to_string(3 + n) + ")"), std::string::npos) << r.out;
  }
  // The hand-made image is what zlib reads too.
  EXPECT_EQ(testkit::gunzip(zerosImage(1000)), std::string(1000, '\0'));
}

TEST_F(Verify, LargeImagesAreCheckedAsAStreamWithinTheMemoryLimit) {
  // 40 MiB of content against a limit of 1 MiB: the image is whole.
  writeText(at("app"), testkit::sampleBytes(40 << 20, 9));
  // A separate output tree, so the total below counts this image alone.
  ASSERT_EQ(run({"-o", "large", "app", "2.0"}).status, 0);
  testkit::RunResult r = verify({"-memory", "1", "large"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("(content 41943040)"), std::string::npos) << r.out;
}

TEST_F(Verify, ShowsProgressOnATerminalOnly) {
#ifdef QUORVANE_EMULATOR
  GTEST_SKIP() << "runs the checker under script(1), without the emulator";
#else
  if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "needs script (util-linux)";
  writeText(at("app"), testkit::sampleBytes(4 << 20, 9));
  ASSERT_EQ(run({"-o", "large", "app", "2.0"}).status, 0);
  // script runs the checker on a pseudo-terminal, and its -e option passes on the checker's exit
  // status, so the 0 asserted below is the checker's own. What the terminal would show lands in
  // terminal.txt.
  const std::string command =
      "cd " + dir_ + " && script -qec '" + QUORVANE_VERIFY_BIN + " large' /dev/null > terminal.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string seen = readText(at("terminal.txt"));
  // The bytes of images read of all there are, from the start.
  static const std::regex start(
      R"(\rquorvane-verify: [01] of 1 images, \d+ of [1-9]\d* MiB \(\d+%\))");
  // The pattern needs a total of at least 1 MiB, so a progress line printed before the sizes are
  // known doesn't count.
  EXPECT_TRUE(std::regex_search(seen, start)) << seen;
  EXPECT_NE(seen.find("problems: 0"), std::string::npos) << seen;
  // Not a terminal: nothing on standard error.
  EXPECT_EQ(verify({"large"}).err, "");
#endif
}

TEST_F(Verify, UsageAndUnreadableTrees) {
  testkit::RunResult r = verify({});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Usage of quorvane-verify:"), std::string::npos) << r.err;
  r = verify({"nothere"});
  // 2 rather than 1: a tree that can't be opened is a failure to check, not a problem found in it.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "quorvane-verify: open nothere: No such file or directory\n");
  const std::pair<std::vector<std::string>, std::string> badValues[] = {
      {{"-images", "some", "public"}, "invalid value \"some\" for flag -images: all or current\n"},
      {{"-memory", "abc", "public"},
       "invalid value \"abc\" for flag -memory: a whole number above 0\n"},
      {{"-timeout", "0", "public"},
       "invalid value \"0\" for flag -timeout: a whole number above 0\n"},
  };
  for (const auto& [args, err] : badValues) {
    r = verify(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, err);
  }
}

TEST_F(Verify, ManifestsCostNoMoreMemoryThanOneAtATime) {
#ifdef QUORVANE_EMULATOR
  GTEST_SKIP() << "qemu-user reserves the guest's address space up front";
#endif
  if (testkit::kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs far more address space";
  // 40 manifests of 16 MiB (sparse, so cheap to make): kept all at once
  // they would pass the address-space limit of 400 MB many times over.
  for (int i = 0; i < 40; ++i) {
    const std::string path = at("public/big" + std::to_string(i) + ".json");
    writeText(path, "");
    // Reads back as 16 MiB of zero bytes, which is no manifest, so each file adds one problem.
    fs::resize_file(path, 16 << 20);
  }
  testkit::RunResult r;
  // bash lowers its own limit and then becomes the checker through exec, so the limit applies to
  // the checker. The "-" fills $0, which leaves "$@" as the checker's command line.
  ASSERT_TRUE(testkit::startVerifier(dir_, {"-memory", "16", "public"},
                                     {"bash", "-c", "ulimit -v 400000 && exec \"$@\"", "-"})
                  .finishWithin(60, &r));
  EXPECT_EQ(r.status, 1) << r.err;
  // An empty error output shows that the run ended normally instead of failing for lack of memory.
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with(", problems: 40\n")) << r.out;
}

TEST_F(Verify, ServedTreeMatchesOrIsReported) {
  if (!canFetch()) GTEST_SKIP() << "this build of quorvane-verify can't fetch";
  if (access(testkit::WebServer::kNginx, X_OK) != 0) GTEST_SKIP() << "needs nginx (Debian: nginx)";
  const struct {
    const char* name;
    std::string config;  // lines for nginx's server block
    std::function<void(const std::string& served)> breakIt;
    int status;
    std::string problem;  // in the problem line, after the URL
  } cases[] = {
      {"served as published", "", [](const std::string&) {}, 0, ""},
      {"images sent with a content encoding",
       "    location ~ \\.gz$ { add_header Content-Encoding gzip; }", [](const std::string&) {}, 1,
       "/1.1/windows-amd64.gz: served with Content-Encoding: gzip"},
      {"an image missing", "", [](const std::string& s) { fs::remove(s + "/1.1/linux-amd64.gz"); },
       1, "/1.1/linux-amd64.gz: HTTP status 404"},
      {"an older image of other bytes", "",
       [](const std::string& s) { appendText(s + "/1.0/windows-amd64.gz", "x"); }, 1,
       "/1.0/windows-amd64.gz: served more than the "},
      {"a longer manifest", "",
       [](const std::string& s) { appendText(s + "/linux-amd64.json", " "); }, 1,
       "/linux-amd64.json: served more than the "},
      {"a manifest of other bytes", "",
       [](const std::string& s) { replaceIn(s + "/linux-amd64.json", "same", "SAME"); }, 1,
       "/linux-amd64.json: served bytes differ"},
      {"a manifest sent with a content encoding",
       "    location ~ \\.json$ { add_header Content-Encoding gzip; }", [](const std::string&) {},
       1, "/linux-amd64.json: served with Content-Encoding: gzip"},
      // Clients that accept gzip get the precompressed copy beside the
      // manifest, left there from an older release.
      {"a stale precompressed manifest", "    gzip_static on;",
       [](const std::string& s) {
         std::vector<uint8_t> gz;
         std::string err;
         const std::string old = readText(s + "/linux-amd64.json");
         // Same length as the real manifest with just the last byte changed, so comparing sizes
         // would not reveal it. With gzip_static nginx sends this file only to clients that accept
         // gzip; a plain request still gets the right bytes.
         ASSERT_TRUE(testkit::gzipImage(testkit::bytesOf(old.substr(0, old.size() - 1) + " "), {},
                                        &gz, &err))
             << err;
         writeText(s + "/linux-amd64.json.gz", std::string(gz.begin(), gz.end()));
       },
       1, "/linux-amd64.json: a client that accepts gzip gets other bytes"},
      {"a redirect loop", "    location = /linux-amd64.json { return 302 /linux-amd64.json; }",
       [](const std::string&) {}, 1, "/linux-amd64.json: Maximum (10) redirects followed"},
  };
  // The web server's user may read what it serves.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string served = copyTree("served" + std::to_string(n));
    // The number goes up only here, so served0 and nginx0 belong to the same case.
    const std::string work = at("nginx" + std::to_string(n++));
    c.breakIt(served);
    testkit::WebServer server(work, served, c.config);
    ASSERT_TRUE(server.ready()) << readText(work + "/error.log");
    // The local tree is always the untouched "public"; the faults are in the served copy or in the
    // server's configuration.
    testkit::RunResult r = verify({"-timeout", "10", "public", server.url()});
    EXPECT_EQ(r.status, c.status) << r.out;
    // Each manifest twice, and every image.
    EXPECT_NE(r.out.find("fetched: 7 files"), std::string::npos) << r.out;
    if (c.status != 0) {
      EXPECT_NE(r.out.find(server.url() + c.problem), std::string::npos) << r.out;
    }
  }
}

TEST_F(Verify, ServedOverHttpsWhenTheAuthorityIsTrusted) {
  if (!canFetch()) GTEST_SKIP() << "this build of quorvane-verify can't fetch";
  if (access(testkit::WebServer::kNginx, X_OK) != 0) GTEST_SKIP() << "needs nginx (Debian: nginx)";
  ASSERT_EQ(std::system(("bash " QUORVANE_TESTS_DIR "/make_test_ca.sh " + at("ca")).c_str()), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // Serves "public" itself, since no case here changes the tree; the cases differ only in the
  // authorities the checker is given.
  testkit::WebServer server(at("nginx"), at("public"), "",
                            testkit::WebServer::Tls{at("ca/server.pem"), at("ca/server.key")});
  ASSERT_TRUE(server.ready()) << readText(at("nginx/error.log"));
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string said;  // in the output
  } cases[] = {
      {"the test authority trusted", {"-cacert", at("ca/ca.pem")}, 0, "fetched: 7 files"},
      // The system's authorities don't know the test's: every fetch fails.
      {"the system's authorities", {}, 1, server.url() + "/linux-amd64.json: SSL"},
      {"an authority file that is missing", {"-cacert", at("none.pem")}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // The flags in c.args have to come before the tree and the URL, so the common arguments are
    // added at the end.
    args.insert(args.end(), {"-timeout", "10", "public", server.url()});
    const testkit::RunResult r = verify(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Both streams are searched, because problems go to standard output and startup errors to
    // standard error.
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
  }
}

TEST_F(Verify, EveryFetchEndsWithinItsBound) {
  if (!canFetch()) GTEST_SKIP() << "this build of quorvane-verify can't fetch";
  const struct {
    const char* name;
    testkit::HostileServer::Mode mode;
    std::string problem;
  } cases[] = {
      {"zeros forever", testkit::HostileServer::Mode::kFlood, ": served more than the "},
      {"two bytes a second", testkit::HostileServer::Mode::kTrickle,
       ": timed out: slower than 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::HostileServer server(c.mode);
    ASSERT_TRUE(server.ready());
    testkit::RunResult r;
    // The inner timeout is 1 s; the outer 40 s is there to catch a fetch that never gives up.
    ASSERT_TRUE(testkit::startVerifier(dir_, {"-timeout", "1", "public", server.url()})
                    .finishWithin(40, &r))
        << "a fetch did not end";
    EXPECT_EQ(r.status, 1) << r.out;
    // Both manifests must be reported, so giving up on one fetch doesn't end the check.
    for (const char* file : {"/linux-amd64.json", "/windows-amd64.json"})
      EXPECT_NE(r.out.find(server.url() + file + c.problem), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace quorvane
