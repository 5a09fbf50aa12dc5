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

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fetch.h"
#include "helpers.h"
#include "in_memory.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testkit::readText;
using testkit::writeText;

class Verify : public testkit::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // Two releases of one platform and one of another.
    publish("public", testkit::sampleBytes(300000, 1), "1.0");
    publish("public", testkit::sampleBytes(300000, 2), "1.1");
    writeText(at("app"), testkit::sampleBytes(200000, 3));
    ASSERT_EQ(run({"-platform", "linux-amd64", "app", "1.1"}).status, 0);
  }
  // A copy of the published tree at `name`.
  std::string copyTree(const std::string& name) {
    fs::copy(at("public"), at(name), fs::copy_options::recursive);
    return at(name);
  }
  testkit::RunResult verify(const std::vector<std::string>& args) {
    return testkit::startVerifier(dir_, args).finish();
  }
};

void appendText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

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
  EXPECT_TRUE(r.out.starts_with("manifests: 2, images: 3, bytes: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(", problems: 0\n")) << r.out;
  EXPECT_EQ(r.err, "");
  // Only the images the manifests name.
  r = verify({"-images", "current", "public"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with("manifests: 2, images: 2, bytes: ")) << r.out;
}

TEST_F(Verify, EveryBrokenTreeIsReported) {
  const std::string otherDigest = testkit::digestOf("other");
  const struct {
    const char* name;
    std::function<void(const std::string& tree)> breakIt;
    std::string path;  // the problem line's path, below the tree
  } cases[] = {
      {"flipped byte in an image",
       [](const std::string& t) {
         std::string gz = readText(t + "/1.1/windows-amd64.gz");
         gz[gz.size() / 2] ^= 0x10;
         writeText(t + "/1.1/windows-amd64.gz", gz);
       },
       "/1.1/windows-amd64.gz"},
      {"truncated older image",
       [](const std::string& t) {
         fs::resize_file(t + "/1.0/windows-amd64.gz",
                         fs::file_size(t + "/1.0/windows-amd64.gz") / 2);
       },
       "/1.0/windows-amd64.gz"},
      {"missing image", [](const std::string& t) { fs::remove(t + "/1.1/linux-amd64.gz"); },
       "/1.1/linux-amd64.gz"},
      {"wrong digest",
       [&](const std::string& t) {
         replaceIn(t + "/windows-amd64.json", testkit::manifestDigest(t + "/windows-amd64.json"),
                   otherDigest);
       },
       "/1.1/windows-amd64.gz"},
      {"extra field",
       [](const std::string& t) {
         replaceIn(t + "/windows-amd64.json", "\n}", ",\n    \"More\": \"x\"\n}");
       },
       "/windows-amd64.json"},
      {"missing field",
       [](const std::string& t) {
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
         gz[3] = 0x08;  // FNAME
         gz.insert(10, std::string("app\0", 4));
         writeText(t + "/1.0/windows-amd64.gz", gz);
       },
       "/1.0/windows-amd64.gz"},
      {"two members",
       [](const std::string& t) {
         appendText(t + "/1.1/windows-amd64.gz", readText(t + "/1.0/windows-amd64.gz"));
       },
       "/1.1/windows-amd64.gz"},
      {"trailing bytes",
       [](const std::string& t) { appendText(t + "/1.0/windows-amd64.gz", std::string(3, '\0')); },
       "/1.0/windows-amd64.gz"},
      {"missing marker", [](const std::string& t) { fs::remove(t + "/1.0/1.1"); }, "/1.0"},
      {"leftover temporary",
       [](const std::string& t) { writeText(t + "/1.1/.quorvane-AbCdEfGhIjKl.tmp", "x"); },
       "/1.1/.quorvane-AbCdEfGhIjKl.tmp"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = "broken" + std::to_string(n++);
    c.breakIt(copyTree(tree));
    testkit::RunResult r = verify({tree});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(("\n" + r.out).find("\n" + tree + c.path + ": "), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with(", problems: 1\n")) << r.out;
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
    ASSERT_TRUE(testkit::startVerifier(dir_, {"-memory", "1", tree}).finishWithin(60, &r))
        << "the check hung";
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(("\n" + r.out).find("\n" + tree + c.path + ": "), std::string::npos) << r.out;
  }
}

TEST_F(Verify, LargeImagesAreCheckedAsAStreamWithinTheMemoryLimit) {
  // 40 MiB of content against a limit of 1 MiB: the image is whole.
  writeText(at("app"), testkit::sampleBytes(40 << 20, 9));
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
  const std::string command =
      "cd " + dir_ + " && script -qec '" + QUORVANE_VERIFY_BIN + " large' /dev/null > terminal.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string seen = readText(at("terminal.txt"));
  EXPECT_NE(seen.find("\rquorvane-verify: 0 of 1 images, "), std::string::npos) << seen;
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
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "quorvane-verify: open nothere: No such file or directory\n");
  r = verify({"-images", "some", "public"});
  EXPECT_EQ(r.status, 2);
}

// nginx serving `root` on 127.0.0.1 and a free port, with `extra` lines in its
// server block; stopped when the object goes.
class WebServer {
 public:
  WebServer(const std::string& work, const std::string& root, const std::string& extra) {
    port_ = freePort();
    fs::create_directories(work + "/tmp");
    const std::string conf = work + "/nginx.conf";
    writeText(conf, "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + work +
                        "/nginx.pid;\nerror_log " + work +
                        "/error.log;\n"
                        "events { worker_connections 64; }\n"
                        "http {\n  access_log off;\n  client_body_temp_path " +
                        work +
                        "/tmp;\n"
                        "  proxy_temp_path " +
                        work + "/tmp;\n  fastcgi_temp_path " + work + "/tmp;\n  uwsgi_temp_path " +
                        work + "/tmp;\n  scgi_temp_path " + work +
                        "/tmp;\n  types { application/json json; application/gzip gz; }\n"
                        "  server {\n    listen 127.0.0.1:" +
                        std::to_string(port_) + ";\n    root " + root + ";\n" + extra +
                        "\n  }\n}\n");
    pid_ = fork();
    if (pid_ == 0) {
      execl(kNginx, kNginx, "-p", work.c_str(), "-c", conf.c_str(), nullptr);
      _exit(127);
    }
    // Ready once it accepts a connection.
    ready_ = testkit::waitFor([this] { return accepts(); }, 20);
  }
  ~WebServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  static constexpr const char* kNginx = "/usr/sbin/nginx";

 private:
  static int freePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }
  bool accepts() const {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
  }

  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(Verify, ServedTreeMatchesOrIsReported) {
  if (!canFetch()) GTEST_SKIP() << "this build of quorvane-verify can't fetch";
  if (access(WebServer::kNginx, X_OK) != 0) GTEST_SKIP() << "needs nginx (Debian: nginx)";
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
      {"a manifest of other bytes", "",
       [](const std::string& s) { appendText(s + "/linux-amd64.json", " "); }, 1,
       "/linux-amd64.json: served bytes differ"},
      {"a redirect loop", "    location = /linux-amd64.json { return 302 /linux-amd64.json; }",
       [](const std::string&) {}, 1, "/linux-amd64.json: Number of redirects"},
  };
  // The web server's user may read what it serves.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string served = copyTree("served" + std::to_string(n));
    const std::string work = at("nginx" + std::to_string(n++));
    c.breakIt(served);
    WebServer server(work, served, c.config);
    ASSERT_TRUE(server.ready()) << readText(work + "/error.log");
    testkit::RunResult r = verify({"-timeout", "10", "public", server.url()});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find("fetched: 4 files"), std::string::npos) << r.out;
    if (c.status != 0) {
      EXPECT_NE(r.out.find(server.url() + c.problem), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace quorvane
