// quorvane-update against feeds that quorvane publishes (signed, with
// patches), from a directory and over HTTP: the patch where there is one,
// the image otherwise, and every refusal leaving the target and the state
// as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "fetch.h"
#include "helpers.h"
#include "hostile_server.h"
#include "linked_elf.h"
#include "quorvane_update.h"
#include "signature.h"
#include "sys.h"
#include "update.h"
#include "web_server.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testkit::readText;
using testkit::writeText;

// Three consecutive builds: the second and third change a few bytes of the
// one before.
std::vector<std::string> builds() {
  std::string b = testkit::sampleBytes(400000, 3);
  std::vector<std::string> all = {b};
  for (size_t at : {100000, 250000}) {
    b.replace(at, 8, "CHANGED!");
    all.push_back(b);
  }
  return all;
}

class Update : public testkit::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (std::system("command -v minisign >/dev/null") != 0)
      GTEST_SKIP() << "needs minisign (Debian: minisign)";
    for (const char* name : {"key", "other"})
      ASSERT_EQ(std::system(("minisign -G -W -p " + at(std::string(name) + ".pub") + " -s " +
                             at(name) + " >/dev/null 2>&1")
                                .c_str()),
                0);
    // Releases 1.1 to 1.3, signed, each with patches from the two before;
    // 1.1's manifest and signature kept aside, and the later ones signed a
    // second later.
    const std::vector<std::string> b = builds();
    for (size_t i = 0; i < b.size(); ++i) {
      writeText(at("app"), b[i]);
      const testkit::RunResult r =
          run({"-platform", "linux-amd64", "app", "1." + std::to_string(i + 1)},
              {{"QUORVANE_SIGNING_KEY", at("key")}, {"QUORVANE_PATCHES", "2"}});
      ASSERT_EQ(r.status, 0) << r.err;
      if (i == 0) {
        fs::create_directories(at("old"));
        for (const char* f : {"linux-amd64.json", "linux-amd64.json.minisig"})
          fs::copy_file(at("public/" + std::string(f)), at("old/" + std::string(f)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      }
    }
    installBuild(0);
  }
  // The target holds build `i`, with mode 0750, and no state.
  void installBuild(size_t i) {
    fs::create_directories(at("bin"));
    writeText(at("bin/app"), builds()[i]);
    ASSERT_EQ(chmod(at("bin/app").c_str(), 0750), 0);
    fs::remove(at("bin/.app.quorvane-state"));
  }
  testkit::RunResult update(std::vector<std::string> args, const std::string& feed = "public") {
    args.push_back(feed);
    args.push_back("bin/app");
    return testkit::startUpdater(dir_, args).finish();
  }
  std::vector<std::string> keyed(std::vector<std::string> args) {
    args.insert(args.begin(), {"-platform", "linux-amd64", "-pubkey", at("key.pub")});
    return args;
  }
};

TEST_F(Update, ThePatchIsUsedWhereThereIsOneAndTheImageOtherwise) {
  const std::vector<std::string> b = builds();
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string said;           // the start of the line on standard output
    bool patchRefused = false;  // a notice says why the patch there was not used
  } cases[] = {
      {"two releases skipped by a patch", [] {}, keyed({"-version", "1.1"}),
       "app: 1.1 -> 1.3, patch of "},
      {"no patch from the installed release",
       [&] { fs::remove(at("public/1.1/1.3/linux-amd64.bsdiff")); }, keyed({"-version", "1.1"}),
       "app: 1.1 -> 1.3, image of "},
      {"neither a patch nor its signature",
       [&] {
         for (const char* f : {"linux-amd64.bsdiff", "linux-amd64.bsdiff.minisig"})
           fs::remove(at("public/1.1/1.3/" + std::string(f)));
       },
       keyed({"-version", "1.1"}), "app: 1.1 -> 1.3, image of "},
      {"no version known: the content decides", [] {}, keyed({}), "app: ? -> 1.3, image of "},
      // A version that moves forward is taken at its word, the target not
      // read first: a target that was the new release already gets it again.
      {"the new release installed under an older version",
       [&] { writeText(at("bin/app"), b[2], 0750); }, keyed({"-version", "1.1"}),
       "app: 1.1 -> 1.3, image of "},
      {"a second key beside the one that signed", [] {},
       keyed({"-pubkey", at("other.pub"), "-version", "1.1"}), "app: 1.1 -> 1.3, patch of "},
      {"a patch signed for another path: the image instead",
       [&] {
         for (const char* f : {"linux-amd64.bsdiff", "linux-amd64.bsdiff.minisig"})
           fs::copy_file(at("public/1.2/1.3/" + std::string(f)),
                         at("public/1.1/1.3/" + std::string(f)),
                         fs::copy_options::overwrite_existing);
       },
       keyed({"-version", "1.1"}), "app: 1.1 -> 1.3, image of ", true},
  };
  const std::string feed = at("public");
  const auto tree = testkit::snapshot(feed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [file, text] : tree) writeText(feed + "/" + file, text);
    installBuild(0);
    c.prepare();
    const testkit::RunResult r = update(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.said)) << r.out;
    EXPECT_EQ(r.err.find("patch not used") != std::string::npos, c.patchRefused) << r.err;
    EXPECT_TRUE(readText(at("bin/app")) == b[2]);
    EXPECT_EQ(testkit::modeOf(at("bin/app")), 0750u);
    EXPECT_NE(readText(at("bin/.app.quorvane-state")).find("version: 1.3\n"), std::string::npos);
    EXPECT_EQ(testkit::temporaries(at("bin")), std::vector<std::string>{});
    // Then up to date, from the state alone.
    const testkit::RunResult again = update(keyed({}));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "app: up to date (1.3)\n");
  }
}

// An installed version that would lead out of the tree ("..") is no
// release to patch from: nothing outside the feed is looked at.
TEST_F(Update, AnInstalledVersionLeadingOutOfTheTreeIsPatchedFromNowhere) {
  fs::create_directories(at("1.3"));
  writeText(at("1.3/linux-amd64.bsdiff"), "outside the feed");
  const testkit::RunResult r = update(keyed({"-installed", ".."}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("app: .. -> 1.3, image of ")) << r.out;
  EXPECT_EQ(r.err.find("patch"), std::string::npos) << r.err;
  EXPECT_TRUE(readText(at("bin/app")) == builds()[2]);
}

TEST_F(Update, CheckReportsWhatItWouldFetchAndChangesNothing) {
  const auto size = [&](const char* file) { return std::to_string(fs::file_size(at(file))); };
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {keyed({"-version", "1.1", "-check"}), "app: 1.1 -> 1.3 available, patch of " +
                                                 size("public/1.1/1.3/linux-amd64.bsdiff") +
                                                 " bytes\n"},
      {keyed({"-check"}),
       "app: ? -> 1.3 available, image of " + size("public/1.3/linux-amd64.gz") + " bytes\n"},
  };
  for (const auto& c : cases) {
    const testkit::RunResult r = update(c.args);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, c.said);
    EXPECT_TRUE(readText(at("bin/app")) == builds()[0]);
    EXPECT_FALSE(testkit::exists(at("bin/.app.quorvane-state")));
  }
}

TEST_F(Update, RefusalsLeaveTheTargetAndTheStateAsTheyWere) {
  // A sound update first, so that the state holds 1.3's time.
  ASSERT_EQ(update(keyed({"-version", "1.1"})).status, 0);
  const std::string updated = readText(at("bin/app"));
  const std::string state = readText(at("bin/.app.quorvane-state"));
  const std::string feed = at("public");
  const auto tree = testkit::snapshot(feed);
  auto serveOld = [&] {
    for (const char* f : {"linux-amd64.json", "linux-amd64.json.minisig"})
      fs::copy_file(at("old/" + std::string(f)), feed + "/" + f,
                    fs::copy_options::overwrite_existing);
  };
  // Unsigned, and large for its image: a megabyte of zeros.
  writeText(at("zeros"), std::string(1 << 20, '\0'));
  ASSERT_EQ(run({"-o", "unsigned", "-platform", "linux-amd64", "zeros", "2.0"}).status, 0);
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string feed;
    std::string problem;  // in what standard error says
  } cases[] = {
      {"an older signed manifest, with state", serveOld, keyed({}), "public",
       "before the newest manifest accepted"},
      {"another platform's manifest under this one's name",
       [&] {
         writeText(at("other-app"), "another platform");
         ASSERT_EQ(run({"-platform", "linux-arm64", "other-app", "1.4"},
                       {{"QUORVANE_SIGNING_KEY", at("key")}})
                       .status,
                   0);
         for (const char* f : {".json", ".json.minisig"})
           fs::copy_file(feed + "/linux-arm64" + f, feed + "/linux-amd64" + f,
                         fs::copy_options::overwrite_existing);
       },
       keyed({}), "public", "names file:linux-arm64.json, not file:linux-amd64.json"},
      {"a tampered image",
       [&] {
         installBuild(0);
         std::string gz = readText(feed + "/1.3/linux-amd64.gz");
         gz[gz.size() / 2] ^= 1;
         writeText(feed + "/1.3/linux-amd64.gz", gz);
       },
       keyed({}), "public", "1.3/linux-amd64.gz.minisig: the signature does not match the file"},
      {"an unsigned feed with a key", [] {}, keyed({}), "unsigned", "not signed: "},
      {"a signature by another key",
       [] {},
       {"-platform", "linux-amd64", "-pubkey", at("other.pub")},
       "public",
       "signed by key "},
      {"an image larger than the limit",
       [] {},
       {"-platform", "linux-amd64", "-max-size", "100000"},
       "unsigned",
       "its content is larger than 100000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [file, text] : tree) writeText(feed + "/" + file, text);
    writeText(at("bin/app"), updated);
    writeText(at("bin/.app.quorvane-state"), state);
    c.prepare();
    const std::string targetBefore = readText(at("bin/app"));
    const std::string stateBefore = testkit::exists(at("bin/.app.quorvane-state"))
                                        ? readText(at("bin/.app.quorvane-state"))
                                        : "";
    const testkit::RunResult r = update(c.args, c.feed);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
    EXPECT_TRUE(readText(at("bin/app")) == targetBefore);
    EXPECT_EQ(testkit::exists(at("bin/.app.quorvane-state"))
                  ? readText(at("bin/.app.quorvane-state"))
                  : "",
              stateBefore);
    EXPECT_EQ(testkit::temporaries(at("bin")), std::vector<std::string>{});
  }
}

// A feed that offers an older release than the one installed (its
// publisher put an old version back) is no update, with a notice; taken
// with -allow-downgrade.
TEST_F(Update, AnOlderReleaseOfferedIsNoUpdateUnlessDowngradesAreAllowed) {
  ASSERT_EQ(update(keyed({"-version", "1.1"})).status, 0);
  for (const char* f : {"linux-amd64.json", "linux-amd64.json.minisig"})
    fs::copy_file(at("old/" + std::string(f)), at("public/" + std::string(f)),
                  fs::copy_options::overwrite_existing);
  fs::remove(at("bin/.app.quorvane-state"));
  const testkit::RunResult r = update(keyed({"-version", "1.3"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "app: up to date (1.3)\n");
  EXPECT_NE(
      r.err.find("the feed offers 1.1, older than 1.3 installed (-allow-downgrade to take it)"),
      std::string::npos)
      << r.err;
  EXPECT_TRUE(readText(at("bin/app")) == builds()[2]);
  EXPECT_FALSE(testkit::exists(at("bin/.app.quorvane-state")));

  const testkit::RunResult down = update(keyed({"-version", "1.3", "-allow-downgrade"}));
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_TRUE(down.out.starts_with("app: 1.3 -> 1.1, image of ")) << down.out;
  EXPECT_TRUE(readText(at("bin/app")) == builds()[0]);
}

// The disk fills while the new binary is written (on a thread of its own,
// behind the making): the update fails with the write's reason, and the
// target, the state and the directory are as they were.
TEST_F(Update, AFullDiskWhileTheBinaryIsWrittenChangesNothing) {
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"by the patch", keyed({"-version", "1.1"})},
      {"by the image", keyed({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installBuild(0);
    // Room for a quarter of the binary (what is fetched goes to a part file
    // beside the state, which is no temporary).
    const std::string room = std::to_string(builds()[2].size() / 4);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"public", "bin/app"});
    const testkit::RunResult r =
        testkit::startUpdater(dir_, args, {}, testkit::faultShim({{"QUORVANE_DISK_BYTES", room}}))
            .finish();
    EXPECT_EQ(r.status, 5) << r.out;  // a local failure
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_TRUE(readText(at("bin/app")) == builds()[0]);
    EXPECT_FALSE(testkit::exists(at("bin/.app.quorvane-state")));
    EXPECT_EQ(testkit::temporaries(at("bin")), std::vector<std::string>{});
  }
}

// A state that can't be written once the target is replaced puts the old
// target back: a failure leaves both as they were.
TEST_F(Update, AStateThatCantBeWrittenPutsTheTargetBack) {
  const testkit::RunResult r =
      testkit::startUpdater(dir_, keyed({"-version", "1.1", "public", "bin/app"}), {},
                            testkit::faultShim({{"QUORVANE_FAIL_RENAME", ".app.quorvane-state"}}))
          .finish();
  EXPECT_EQ(r.status, 5) << r.out;  // a local failure
  EXPECT_NE(r.err.find("rename bin/.app.quorvane-state: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(the target is as it was)"), std::string::npos) << r.err;
  EXPECT_TRUE(readText(at("bin/app")) == builds()[0]);
  EXPECT_EQ(testkit::modeOf(at("bin/app")), 0750u);
  EXPECT_FALSE(testkit::exists(at("bin/.app.quorvane-state")));
  EXPECT_EQ(testkit::temporaries(at("bin")), std::vector<std::string>{});
}

TEST_F(Update, OverHttpOnlyThePatchAndTheManifestAreFetched) {
  if (!canFetch()) GTEST_SKIP() << "this build can't fetch";
  if (access(testkit::WebServer::kNginx, X_OK) != 0) GTEST_SKIP() << "needs nginx (Debian: nginx)";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // the web server's user reads the tree
  const std::string work = at("nginx");
  testkit::WebServer server(work, at("public"),
                            "    access_log " + work + "/access.log connections;");
  ASSERT_TRUE(server.ready()) << readText(work + "/error.log");
  const testkit::RunResult check = update(keyed({"-version", "1.1", "-check"}), server.url());
  EXPECT_EQ(check.status, 3) << check.err;
  EXPECT_EQ(check.out, "app: 1.1 -> 1.3 available, patch of " +
                           std::to_string(fs::file_size(at("public/1.1/1.3/linux-amd64.bsdiff"))) +
                           " bytes\n");
  const testkit::RunResult r = update(keyed({"-version", "1.1"}), server.url());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("app: 1.1 -> 1.3, patch of ")) << r.out;
  EXPECT_TRUE(readText(at("bin/app")) == builds()[2]);
  const std::string log = readText(work + "/access.log");
  for (const char* asked : {"HEAD /1.1/1.3/linux-amd64.bsdiff ", "GET /linux-amd64.json ",
                            "GET /linux-amd64.json.minisig ", "GET /1.1/1.3/linux-amd64.bsdiff ",
                            "GET /1.1/1.3/linux-amd64.bsdiff.minisig "})
    EXPECT_NE(log.find(asked), std::string::npos) << log;
  EXPECT_EQ(log.find(".gz"), std::string::npos) << log;
  // Each run's requests came on one connection: two runs, two connections.
  std::set<std::string> connections;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    connections.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(connections.size(), 2u) << log;
}

// Feed URLs as users write them: the scheme in capitals, a user name and
// password, a token in the query that each file's request must carry, and
// the application's own headers and User-Agent; none of the secrets in
// what is printed. A fragment is refused, and file:// names a directory.
TEST_F(Update, FeedUrlsAsUsersWriteThem) {
  if (!canFetch()) GTEST_SKIP() << "this build can't fetch";
  if (access(testkit::WebServer::kNginx, X_OK) != 0) GTEST_SKIP() << "needs nginx (Debian: nginx)";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // the web server's user reads the tree
  const std::string work = at("nginx");
  testkit::WebServer server(
      work, at("public"),
      "    access_log " + work +
          "/access.log connections;\n"
          "    if ($arg_token != \"t0ken\") { return 403; }\n"
          "    if ($http_user_agent !~ \"^MyApp/2[.]1 quorvane-update/[0-9]\") { return 406; }\n"
          "    if ($http_x_access != \"s3cret\") { return 401; }");
  ASSERT_TRUE(server.ready()) << readText(work + "/error.log");
  const std::string port = server.url().substr(server.url().rfind(':') + 1);
  const std::string feed = "HTTP://user:pa55@127.0.0.1:" + port + "/?token=t0ken";
  using Handle = std::unique_ptr<quorvane_update, decltype(&quorvane_update_free)>;
  auto open = [&](const std::string& root, const char* platform) {
    Handle u(quorvane_update_new(root.c_str()), quorvane_update_free);
    EXPECT_EQ(quorvane_update_set_platform(u.get(), platform), QUORVANE_UPDATE_OK);
    EXPECT_EQ(quorvane_update_add_key(u.get(), at("key.pub").c_str()), QUORVANE_UPDATE_OK);
    EXPECT_EQ(quorvane_update_set_user_agent(u.get(), "MyApp/2.1"), QUORVANE_UPDATE_OK);
    EXPECT_EQ(quorvane_update_add_header(u.get(), "X-Access: s3cret"), QUORVANE_UPDATE_OK);
    quorvane_update_set_installed_version(u.get(), "1.1");
    return u;
  };
  const std::string target = at("bin/app");
  Handle u = open(feed, "linux-amd64");
  ASSERT_EQ(quorvane_update_apply(u.get(), target.c_str()), QUORVANE_UPDATE_OK)
      << quorvane_update_last_error(u.get()) << readText(work + "/access.log");
  EXPECT_TRUE(readText(target) == builds()[2]);
  EXPECT_NE(readText(work + "/access.log").find("GET /1.1/1.3/linux-amd64.bsdiff?token=t0ken "),
            std::string::npos);

  // A file that is not there: its URL printed without the secrets.
  u = open(feed, "linux-arm64");
  EXPECT_EQ(quorvane_update_apply(u.get(), target.c_str()), QUORVANE_UPDATE_UNREACHABLE);
  const std::string said = quorvane_update_last_error(u.get());
  EXPECT_EQ(said, "http://***@127.0.0.1:" + port + "/linux-arm64.json?***: HTTP status 404");
  for (const char* secret : {"pa55", "t0ken", "s3cret"})
    EXPECT_EQ(said.find(secret), std::string::npos) << said;

  u = open(feed + "#part", "linux-amd64");
  EXPECT_EQ(quorvane_update_apply(u.get(), target.c_str()), QUORVANE_UPDATE_INVALID);
  EXPECT_NE(std::string(quorvane_update_last_error(u.get())).find("holds a fragment"),
            std::string::npos);
  EXPECT_EQ(quorvane_update_add_header(u.get(), "X-Bad: a\r\nX-Smuggled: b"),
            QUORVANE_UPDATE_INVALID);
  EXPECT_EQ(quorvane_update_add_header(u.get(), "no colon"), QUORVANE_UPDATE_INVALID);

  installBuild(0);
  u = open("file://" + at("public"), "linux-amd64");
  ASSERT_EQ(quorvane_update_apply(u.get(), target.c_str()), QUORVANE_UPDATE_OK)
      << quorvane_update_last_error(u.get());
  EXPECT_TRUE(readText(target) == builds()[2]);
}

// A download killed half-way goes on where it stopped on the next run (a
// Range request, as the server's log shows), and a server that ignores
// ranges is read from the start; either way the whole is checked and
// installed, and nothing is left beside the target.
TEST_F(Update, AnInterruptedDownloadResumesWhereItStopped) {
  if (!canFetch()) GTEST_SKIP() << "this build can't fetch";
  if (access(testkit::WebServer::kNginx, X_OK) != 0) GTEST_SKIP() << "needs nginx (Debian: nginx)";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // the web server's user reads the tree
  const std::string work = at("nginx");
  testkit::WebServer slow(work, at("public"),
                          "    access_log " + work + "/access.log ranges;\n    limit_rate 100k;");
  ASSERT_TRUE(slow.ready()) << readText(work + "/error.log");
  const uint64_t image = fs::file_size(at("public/1.3/linux-amd64.gz"));
  auto part = [&]() -> std::optional<fs::path> {
    for (const auto& e : fs::directory_iterator(at("bin")))
      if (e.path().extension() == ".part") return e.path();
    return std::nullopt;
  };
  // Killed once a third of the image is there.
  auto killHalfWay = [&]() -> uint64_t {
    installBuild(0);
    testkit::RunningTool running = testkit::startUpdater(dir_, keyed({slow.url(), "bin/app"}));
    EXPECT_TRUE(testkit::waitFor([&] {
      const auto p = part();
      std::error_code ec;
      return p && fs::file_size(*p, ec) > image / 3;
    }));
    kill(running.pid, SIGKILL);
    running.finish();
    EXPECT_TRUE(readText(at("bin/app")) == builds()[0]);
    const auto p = part();
    if (!p) ADD_FAILURE() << "no part file kept";
    return p ? fs::file_size(*p) : 0;
  };
  const uint64_t kept = killHalfWay();
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, image);
  const testkit::RunResult r = update(keyed({}), slow.url());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readText(at("bin/app")) == builds()[2]);
  EXPECT_FALSE(part().has_value());
  const std::string log = readText(work + "/access.log");
  EXPECT_NE(log.find("GET /1.3/linux-amd64.gz HTTP/1.1 206 \"bytes="), std::string::npos) << log;
  EXPECT_EQ(testkit::temporaries(at("bin")), std::vector<std::string>{});

  // A server that sends every file whole, whatever is asked.
  killHalfWay();
  testkit::HostileServer whole(testkit::HostileServer::Mode::kFlood, at("public"), "/none");
  ASSERT_TRUE(whole.ready());
  const testkit::RunResult again = update(keyed({}), whole.url());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(readText(at("bin/app")) == builds()[2]);
  EXPECT_FALSE(part().has_value());
}

// On a terminal a progress line shows what is fetched, and is erased; with
// standard error elsewhere, nothing but the one line is printed.
TEST_F(Update, ShowsProgressOnATerminalOnly) {
#ifdef QUORVANE_EMULATOR
  GTEST_SKIP() << "runs the command under script(1), without the emulator";
#else
  if (!canFetch()) GTEST_SKIP() << "this build can't fetch";
  if (access(testkit::WebServer::kNginx, X_OK) != 0) GTEST_SKIP() << "needs nginx (Debian: nginx)";
  if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "needs script (util-linux)";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // the web server's user reads the tree
  const std::string work = at("nginx");
  testkit::WebServer slow(work, at("public"), "    limit_rate 200k;");
  ASSERT_TRUE(slow.ready()) << readText(work + "/error.log");
  const std::string command = "cd " + dir_ + " && script -qec '" + QUORVANE_UPDATE_BIN +
                              " -platform linux-amd64 -pubkey key.pub " + slow.url() +
                              " bin/app' /dev/null > terminal.txt";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string seen = readText(at("terminal.txt"));
  static const std::regex line(R"(\rfetching: \d+ of \d+ MiB \(\d+%\))");
  EXPECT_TRUE(std::regex_search(seen, line)) << seen;
  EXPECT_NE(seen.find("app: ? -> 1.3, image of "), std::string::npos) << seen;
  installBuild(0);
  const testkit::RunResult r = update(keyed({}), slow.url());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
#endif
}

TEST_F(Update, AHostileServerIsRefusedWithinItsBounds) {
  if (!canFetch()) GTEST_SKIP() << "this build can't fetch";
  // An unsigned feed whose 2.0 image inflates to 100 MB of zeros, under
  // the header the publisher writes.
  writeText(at("small"), "small");
  ASSERT_EQ(run({"-o", "unsigned", "-platform", "linux-amd64", "small", "2.0"}).status, 0);
  const std::string bomb = at("unsigned/2.0/linux-amd64.gz");
  ASSERT_EQ(std::system(("head -c 100000000 /dev/zero | gzip -1 -n > " + bomb +
                         " && printf '\\000\\377' | dd of=" + bomb +
                         " bs=1 seek=8 conv=notrunc 2>/dev/null")
                            .c_str()),
            0);
  using Mode = testkit::HostileServer::Mode;
  const struct {
    const char* name;
    Mode mode;
    std::string hostile;  // the path that never ends; none: every file is served
    std::string problem;
    int status;  // 1: refused, 4: unreachable
  } cases[] = {
      {"an endless image", Mode::kFlood, ".gz", "linux-amd64.gz: larger than 10000000 bytes", 1},
      {"an image that trickles", Mode::kTrickle, ".gz",
       "linux-amd64.gz: timed out: slower than 1024 bytes a second", 4},
      {"an endless manifest", Mode::kFlood, ".json", "linux-amd64.json: larger than ", 1},
      {"a gzip bomb, no key", Mode::kFlood, "/none",
       "linux-amd64.gz: its content is larger than 10000000 bytes", 1},
      // A manifest just over the stall's floor ends within the timeout.
      {"a manifest that never ends, a little over 1 KiB/s", Mode::kSteady, ".json",
       "linux-amd64.json: timed out: slower than 1024 bytes a second for 1 seconds, or longer "
       "than 1 seconds in all",
       4},
      {"a server that never answers", Mode::kSilent, ".json", "linux-amd64.json: timed out", 4},
  };
  const std::string before = readText(at("bin/app"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::HostileServer server(c.mode, at("unsigned"), c.hostile);
    ASSERT_TRUE(server.ready());
    testkit::RunResult r;
    ASSERT_TRUE(testkit::startUpdater(dir_, {"-platform", "linux-amd64", "-timeout", "1",
                                             "-max-size", "10000000", server.url(), "bin/app"})
                    .finishWithin(40, &r))
        << "the update did not end";
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
    EXPECT_TRUE(readText(at("bin/app")) == before);
    EXPECT_FALSE(testkit::exists(at("bin/.app.quorvane-state")));
    EXPECT_EQ(testkit::temporaries(at("bin")), std::vector<std::string>{});
  }
}

// A signed image names its size in its signature, which is read first: no
// byte past it is fetched, and a trickle gets the time that size needs at
// 16 KiB/s and no more.
TEST_F(Update, TheSizeASignatureNamesBoundsTheFetch) {
  if (!canFetch()) GTEST_SKIP() << "this build can't fetch";
  // 40 kB that do not compress: an image of about the same size.
  std::mt19937 random(7);
  std::string noise(40000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  writeText(at("tiny"), noise);
  ASSERT_EQ(run({"-o", "tiny-feed", "-platform", "linux-amd64", "tiny", "2.0"},
                {{"QUORVANE_SIGNING_KEY", at("key")}})
                .status,
            0);
  const std::string size = std::to_string(fs::file_size(at("tiny-feed/2.0/linux-amd64.gz")));
  EXPECT_NE(readText(at("tiny-feed/2.0/linux-amd64.gz.minisig")).find("\tsize:" + size + "\t"),
            std::string::npos);
  using Mode = testkit::HostileServer::Mode;
  const struct {
    const char* name;
    Mode mode;
    std::string problem;
    int status;  // 1: refused, 4: unreachable
  } cases[] = {
      {"an endless image", Mode::kFlood, "linux-amd64.gz: larger than " + size + " bytes", 1},
      {"an image just over the stall's floor", Mode::kSteady,
       "linux-amd64.gz: timed out: slower than 1024 bytes a second for 1 seconds, or longer than " +
           std::to_string(1 + std::stoull(size) / 16384 + 1) + " seconds in all",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::HostileServer server(c.mode, at("tiny-feed"), ".gz");
    ASSERT_TRUE(server.ready());
    testkit::RunResult r;
    ASSERT_TRUE(testkit::startUpdater(dir_, keyed({"-timeout", "1", server.url(), "bin/app"}))
                    .finishWithin(20, &r))
        << "the update did not end";
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
    EXPECT_TRUE(readText(at("bin/app")) == builds()[0]);
  }
}

// The progress callback is asked while a fetch waits on a server that
// never answers, in a check too, and cancelling ends the call within a
// quarter second or so, long before the timeout.
TEST_F(Update, CancellingEndsAWaitingCallAtOnce) {
  if (!canFetch()) GTEST_SKIP() << "this build can't fetch";
  using Mode = testkit::HostileServer::Mode;
  for (const bool checkOnly : {true, false}) {
    SCOPED_TRACE(checkOnly);
    testkit::HostileServer server(Mode::kSilent, at("public"), ".json");
    ASSERT_TRUE(server.ready());
    using Handle = std::unique_ptr<quorvane_update, decltype(&quorvane_update_free)>;
    Handle u(quorvane_update_new(server.url().c_str()), quorvane_update_free);
    quorvane_update_set_platform(u.get(), "linux-amd64");
    quorvane_update_set_timeout(u.get(), 30);
    struct Asked {
      int calls = 0;
      std::chrono::steady_clock::time_point cancelled;
    } asked;
    quorvane_update_set_progress(
        u.get(),
        [](void* user, int stage, uint64_t, uint64_t) {
          auto* a = static_cast<Asked*>(user);
          EXPECT_EQ(stage, QUORVANE_UPDATE_STAGE_CHECK);
          // Asked a few times while it waits, then cancelled.
          if (++a->calls < 4) return 0;
          a->cancelled = std::chrono::steady_clock::now();
          return 1;
        },
        &asked);
    const auto start = std::chrono::steady_clock::now();
    const std::string target = at("bin/app");
    const int result = checkOnly ? quorvane_update_check(u.get(), target.c_str())
                                 : quorvane_update_apply(u.get(), target.c_str());
    const auto end = std::chrono::steady_clock::now();
    EXPECT_EQ(result, QUORVANE_UPDATE_CANCELLED) << quorvane_update_last_error(u.get());
    EXPECT_EQ(asked.calls, 4);
    EXPECT_LT(end - start, std::chrono::seconds(5));
    EXPECT_LT(end - asked.cancelled, std::chrono::milliseconds(500));
    EXPECT_TRUE(readText(target) == builds()[0]);
  }
}

TEST_F(Update, ASymlinkedTargetHasTheFileItNamesReplacedItsModeAndOwnerKept) {
  fs::create_directories(at("links"));
  fs::create_symlink("../bin/app", at("links/app"));  // relative to its directory
  // As root, the owner and group are kept too.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(at("bin/app").c_str(), 65534, 65534), 0);
  }
  const testkit::RunResult r =
      testkit::startUpdater(dir_, keyed({"-version", "1.1", "public", "links/app"})).finish();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("app: 1.1 -> 1.3, patch of ")) << r.out;
  EXPECT_TRUE(fs::is_symlink(at("links/app")));
  EXPECT_TRUE(readText(at("bin/app")) == builds()[2]);
  struct stat st;
  ASSERT_EQ(stat(at("bin/app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_NE(readText(at("bin/.app.quorvane-state")).find("version: 1.3\n"), std::string::npos);
}

// Run as root on a target in a directory that another user may write (no
// sticky bit), that user keeps putting a file of his own in the place of
// every name the update makes there, and of its directories: the target
// gets the release, and his file never becomes root's nor setuid.
TEST_F(Update, AnotherUserWritingTheTargetsDirectoryCannotSwapTheNewFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, as CI runs";
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  fs::create_directories(at("shared"));
  ASSERT_EQ(chmod(at("shared").c_str(), 0777), 0);
  const std::string evil = "#!/bin/sh\necho owned\n";
  constexpr uid_t kNobody = 65534;
  const pid_t attacker = fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    const std::string shared = at("shared"), mine = at("shared/mine");
    for (unsigned n = 0;; ++n) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(shared, ec)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(".quorvane")) continue;
        std::error_code ignored;
        if (fs::is_directory(e.path(), ignored)) {
          // Aside, and a directory of his own in its place, holding files
          // of his under names the update might use.
          fs::rename(e.path(), shared + "/moved" + std::to_string(n), ignored);
          fs::create_directory(e.path(), ignored);
          continue;
        }
        writeText(mine, evil);
        chmod(mine.c_str(), 0755);
        fs::rename(mine, e.path(), ignored);
      }
    }
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    writeText(at("shared/app"), builds()[0]);
    ASSERT_EQ(chmod(at("shared/app").c_str(), 04755), 0);
    const testkit::RunResult r =
        testkit::startUpdater(
            dir_, keyed({"-version", "1.1", "-state", at("state"), "public", "shared/app"}))
            .finish();
    if (r.status != 0) {
      // A failure may be all he gets; the target is then as it was.
      EXPECT_TRUE(readText(at("shared/app")) == builds()[0]) << r.err;
      continue;
    }
    EXPECT_TRUE(readText(at("shared/app")) == builds()[2]);
    struct stat st;
    ASSERT_EQ(lstat(at("shared/app").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_uid, 0u);
  }
  kill(attacker, SIGKILL);
  waitpid(attacker, nullptr, 0);
  // Nothing of his own became root's, or setuid.
  for (const auto& e : fs::recursive_directory_iterator(at("shared"))) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (readText(e.path().string()) != evil) continue;
    EXPECT_EQ(st.st_uid, kNobody) << e.path();
    EXPECT_EQ(st.st_mode & 06000, 0u) << e.path();
  }
}

// A link whose target climbs out of a directory link ("sub/.." where sub
// leads elsewhere) names the file the kernel finds there, not the one that
// folding ".." as text would give.
TEST_F(Update, ALinkThroughADirectoryLinkReplacesTheFileTheKernelFinds) {
  fs::create_directories(at("real/deep"));
  fs::create_directories(at("top"));
  writeText(at("real/app"), builds()[0]);
  writeText(at("top/app"), "an unrelated file");
  fs::create_directory_symlink("../real/deep", at("top/sub"));
  fs::create_symlink("sub/../app", at("top/link"));
  const testkit::RunResult r =
      testkit::startUpdater(dir_, keyed({"-version", "1.1", "public", "top/link"})).finish();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readText(at("real/app")) == builds()[2]);
  EXPECT_EQ(readText(at("top/app")), "an unrelated file");
  EXPECT_TRUE(fs::is_symlink(at("top/link")));
}

// The sweep at the start of an update removes what a killed update left
// (its private directory) and nothing else: not another program's file
// that looks like the publisher's temporaries, and nothing with -check.
TEST_F(Update, TheSweepRemovesWhatKilledUpdatesLeftAndNothingElse) {
  const std::string stale = at("bin/.quorvane-update-AAAAAAAAAAAA.tmp");
  const std::string foreign = at("bin/.quorvane-BBBBBBBBBBBB.tmp");
  auto leave = [&] {
    fs::create_directories(stale);
    writeText(stale + "/.quorvane-CCCCCCCCCCCC.tmp", "half a binary");
    writeText(foreign, "another program's");
  };
  leave();
  ASSERT_EQ(update(keyed({"-version", "1.1", "-check"})).status, 3);
  EXPECT_TRUE(fs::exists(stale + "/.quorvane-CCCCCCCCCCCC.tmp"));
  const testkit::RunResult r = update(keyed({"-version", "1.1"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(readText(foreign), "another program's");
}

// Two updates of one target at once, again and again: one waits for the
// other, neither removes the other's files, and both end with 1.3.
TEST_F(Update, TwoUpdatesOfOneTargetAtOnceTakeTurns) {
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    installBuild(0);
    testkit::RunningTool first =
        testkit::startUpdater(dir_, keyed({"-version", "1.1", "public", "bin/app"}));
    testkit::RunningTool second = testkit::startUpdater(dir_, keyed({"public", "bin/app"}));
    const testkit::RunResult a = first.finish(), b = second.finish();
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(readText(at("bin/app")) == builds()[2]);
    EXPECT_NE(readText(at("bin/.app.quorvane-state")).find("version: 1.3\n"), std::string::npos);
    EXPECT_EQ(testkit::temporaries(at("bin")), std::vector<std::string>{});
  }
}

// A run that finds another holding the target's lock waits for it up to
// -timeout, then fails as a local matter, changing nothing.
TEST_F(Update, ARunWaitsForTheTargetsLockUpToItsTimeout) {
  FileLock held;
  std::string err;
  ASSERT_EQ(held.tryLock(at("bin/.app.quorvane-state.lock"), &err), FileLock::Result::kLocked)
      << err;
  const auto start = std::chrono::steady_clock::now();
  const testkit::RunResult r = update(keyed({"-version", "1.1", "-timeout", "1"}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("another update of this target is running"), std::string::npos) << r.err;
  EXPECT_TRUE(readText(at("bin/app")) == builds()[0]);
  // -check does not wait.
  EXPECT_EQ(update(keyed({"-version", "1.1", "-check"})).status, 3);
}

// A manifest signed more than a day ahead of the client's clock (a
// publisher's clock that ran ahead) is refused and never recorded, so the
// releases signed after it by a right clock are still taken.
TEST_F(Update, ASignatureFromTheFutureIsRefusedAndNotRecorded) {
  const std::string manifest = at("public/linux-amd64.json");
  const std::string comment = "timestamp:" + std::to_string(std::time(nullptr) + 3 * 86400) +
                              "\tfile:linux-amd64.json\thashed";
  ASSERT_EQ(std::system(("minisign -S -W -s " + at("key") + " -m " + manifest + " -t '" + comment +
                         "' >/dev/null 2>&1")
                            .c_str()),
            0);
  const testkit::RunResult r = update(keyed({"-version", "1.1"}));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("more than a day ahead of this machine's clock"), std::string::npos)
      << r.err;
  EXPECT_TRUE(readText(at("bin/app")) == builds()[0]);
  EXPECT_FALSE(testkit::exists(at("bin/.app.quorvane-state")));
}

// Where no thread can be started (a process limit reached), a patch is
// applied on the calling thread: the update works, nothing aborts.
TEST_F(Update, WithoutThreadsAPatchIsAppliedOnTheCallingThread) {
  if (testkit::kSanitized) GTEST_SKIP() << "the sanitizers' runtimes start threads of their own";
#ifdef QUORVANE_EMULATOR
  GTEST_SKIP() << "qemu-user starts threads of its own";
#endif
  if (std::system("command -v setpriv >/dev/null && command -v prlimit >/dev/null") != 0)
    GTEST_SKIP() << "needs setpriv and prlimit (Debian: util-linux)";
  // As a user of its own (root's process limit is not enforced), whose
  // only process it is, held to one: no thread can start.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  fs::create_directories(at("alone"));
  writeText(at("alone/app"), builds()[0]);
  std::vector<std::string> wrapper = {"prlimit", "--nproc=1", "--"};
  if (geteuid() == 0) {
    ASSERT_EQ(chown(at("alone").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(at("alone/app").c_str(), 65534, 65534), 0);
    wrapper.insert(wrapper.begin(),
                   {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const testkit::RunResult r =
      testkit::startUpdater(dir_, keyed({"-version", "1.1", "public", "alone/app"}), wrapper)
          .finish();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("app: 1.1 -> 1.3, patch of ")) << r.out;
  EXPECT_TRUE(readText(at("alone/app")) == builds()[2]);
}

// A publisher whose clock went back behind the newest signature in the
// tree stops before it writes, naming both times and the setting that lets
// a publisher who knows its clock is right go on.
TEST_F(Update, APublisherClockBehindTheTreeStopsUnlessTrusted) {
  const std::string manifest = at("public/linux-amd64.json");
  const std::string ahead = std::to_string(std::time(nullptr) + 3 * 86400);
  ASSERT_EQ(std::system(("minisign -S -W -s " + at("key") + " -m " + manifest + " -t 'timestamp:" +
                         ahead + "\tfile:linux-amd64.json\thashed' >/dev/null 2>&1")
                            .c_str()),
            0);
  const auto before = testkit::snapshot(at("public"));
  writeText(at("app"), "1.4 of the app");
  const std::map<std::string, std::string> signing = {{"QUORVANE_SIGNING_KEY", at("key")}};
  const testkit::RunResult r = run({"-platform", "linux-amd64", "app", "1.4"}, signing);
  EXPECT_EQ(r.status, 2);  // a fatal stop, as every refusal to sign is
  EXPECT_NE(r.err.find(", before " + testkit::native("public/linux-amd64.json.minisig") +
                       " was signed (" + ahead +
                       "): a clock that went back? Set "
                       "QUORVANE_TRUST_CLOCK=1 to sign at this clock's time"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(testkit::snapshot(at("public")), before);
  std::map<std::string, std::string> trusted = signing;
  trusted["QUORVANE_TRUST_CLOCK"] = "1";
  ASSERT_EQ(run({"-platform", "linux-amd64", "app", "1.4"}, trusted).status, 0);
  // Clients never recorded the time ahead: they take 1.4.
  const testkit::RunResult u = update(keyed({"-installed", "1.3"}));
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(readText(at("bin/app")), "1.4 of the app");
}

// A signature names its feed where the publisher says so; a client that
// knows its feed's name refuses files signed for another feed or none.
TEST_F(Update, AClientGivenItsFeedsNameRefusesAnotherFeedsFiles) {
  writeText(at("app"), builds()[2]);
  ASSERT_EQ(run({"-o", "beta", "-platform", "linux-amd64", "app", "1.3"},
                {{"QUORVANE_SIGNING_KEY", at("key")}, {"QUORVANE_FEED_NAME", "beta"}})
                .status,
            0);
  EXPECT_NE(readText(at("beta/1.3/linux-amd64.gz.minisig")).find("\tfeed:beta\thashed"),
            std::string::npos);
  const struct {
    const char* feed;
    const char* name;
    int status;
    std::string problem;
  } cases[] = {
      {"beta", "stable", 1, "linux-amd64.json.minisig: signed for feed:beta, not for feed:stable"},
      {"public", "stable", 1, "linux-amd64.json.minisig: signed for no feed, not for feed:stable"},
      {"beta", "beta", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.feed) + " as " + c.name);
    installBuild(0);
    const testkit::RunResult r = update(keyed({"-feed-name", c.name}), c.feed);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.problem.empty()) {
      EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
    }
    EXPECT_TRUE(readText(at("bin/app")) == builds()[c.status == 0 ? 2 : 0]);
  }
}

// Killed at any moment, an update leaves the old binary or the new one, and
// a state that never runs ahead of it; the next run finishes the job and
// leaves no temporary behind.
TEST_F(Update, AKilledUpdateLeavesTheOldBinaryOrTheNew) {
  const std::vector<std::string> b = builds();
  std::mt19937 random(31);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    installBuild(0);
    // By the patch in even rounds, by the image in odd ones.
    const std::vector<std::string> args = round % 2 == 0
                                              ? keyed({"-version", "1.1", "public", "bin/app"})
                                              : keyed({"public", "bin/app"});
    testkit::RunningTool running = testkit::startUpdater(dir_, args);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
    kill(running.pid, SIGKILL);
    running.finish();
    const std::string now = readText(at("bin/app"));
    ASSERT_TRUE(now == b[0] || now == b[2]);
    if (testkit::exists(at("bin/.app.quorvane-state")) &&
        readText(at("bin/.app.quorvane-state")).find("version: 1.3\n") != std::string::npos) {
      EXPECT_TRUE(now == b[2]);
    }
    const testkit::RunResult r = testkit::startUpdater(dir_, args).finish();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readText(at("bin/app")) == b[2]);
    EXPECT_EQ(testkit::temporaries(at("bin")), std::vector<std::string>{});
  }
}

// The C interface, as a program linking the library calls it.
TEST_F(Update, TheLibraryTellsWhatItFoundAndWhatWentWrong) {
  EXPECT_STREQ(quorvane_update_version(), QUORVANE_UPDATE_VERSION_STRING);
  EXPECT_EQ(std::to_string(QUORVANE_UPDATE_VERSION_MAJOR) + "." +
                std::to_string(QUORVANE_UPDATE_VERSION_MINOR) + "." +
                std::to_string(QUORVANE_UPDATE_VERSION_PATCH),
            QUORVANE_UPDATE_VERSION_STRING);
  EXPECT_EQ(quorvane_update_new(nullptr), nullptr);
  EXPECT_EQ(quorvane_update_apply(nullptr, "bin/app"), QUORVANE_UPDATE_INVALID);
  EXPECT_STRNE(quorvane_update_result_text(QUORVANE_UPDATE_REFUSED),
               quorvane_update_result_text(QUORVANE_UPDATE_UNREACHABLE));

  using Handle = std::unique_ptr<quorvane_update, decltype(&quorvane_update_free)>;
  auto open = [&](const std::string& feed, const std::string& key) {
    Handle u(quorvane_update_new(at(feed).c_str()), quorvane_update_free);
    EXPECT_EQ(quorvane_update_set_platform(u.get(), "linux-amd64"), QUORVANE_UPDATE_OK);
    if (!key.empty()) {
      EXPECT_EQ(quorvane_update_add_key(u.get(), at(key).c_str()), QUORVANE_UPDATE_OK);
    }
    return u;
  };
  const std::string target = at("bin/app");

  // A key that is none.
  Handle u = open("public", "");
  EXPECT_EQ(quorvane_update_add_key(u.get(), "RWQ not a key"), QUORVANE_UPDATE_INVALID);
  EXPECT_STRNE(quorvane_update_last_error(u.get()), "");

  // A check: what is there, and how much it takes.
  u = open("public", "key.pub");
  quorvane_update_set_installed_version(u.get(), "1.1");
  EXPECT_EQ(quorvane_update_check(u.get(), target.c_str()), QUORVANE_UPDATE_AVAILABLE);
  EXPECT_STREQ(quorvane_update_available_version(u.get()), "1.3");
  EXPECT_EQ(quorvane_update_available_by_patch(u.get()), 1);
  EXPECT_EQ(quorvane_update_available_bytes(u.get()),
            fs::file_size(at("public/1.1/1.3/linux-amd64.bsdiff")));
  EXPECT_STREQ(quorvane_update_last_error(u.get()), "");

  // Failures by kind, the target as it was.
  const struct {
    const char* name;
    std::string feed, key;
    int result;
    uint64_t maxSize = 0;  // 0: the default
  } failures[] = {
      {"no feed there", "nowhere", "key.pub", QUORVANE_UPDATE_UNREACHABLE},
      {"signed by another key", "public", "other.pub", QUORVANE_UPDATE_REFUSED},
      // Read whole, but longer than allowed: the feed was reached.
      {"a manifest past the size limit", "public", "key.pub", QUORVANE_UPDATE_REFUSED, 10},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    u = open(c.feed, c.key);
    if (c.maxSize != 0) quorvane_update_set_max_size(u.get(), c.maxSize);
    EXPECT_EQ(quorvane_update_apply(u.get(), target.c_str()), c.result);
    EXPECT_STRNE(quorvane_update_last_error(u.get()), "");
    EXPECT_STREQ(quorvane_update_summary(u.get()), "");
    EXPECT_TRUE(readText(target) == builds()[0]);
  }

  // Progress, and a cancel at each stage, which leaves everything as it was.
  struct Seen {
    int cancelAt = 0;  // the stage to cancel at; 0: none
    std::vector<int> stages;
    uint64_t built = 0, total = 0;
  };
  auto progress = [](void* user, int stage, uint64_t done, uint64_t total) {
    auto* seen = static_cast<Seen*>(user);
    if (seen->stages.empty() || seen->stages.back() != stage) seen->stages.push_back(stage);
    if (stage == QUORVANE_UPDATE_STAGE_BUILD) {
      seen->built = done;
      seen->total = total;
    }
    return stage == seen->cancelAt ? 1 : 0;
  };
  for (const int stage : {QUORVANE_UPDATE_STAGE_FETCH, QUORVANE_UPDATE_STAGE_BUILD}) {
    SCOPED_TRACE(stage);
    Seen seen;
    seen.cancelAt = stage;
    u = open("public", "key.pub");
    quorvane_update_set_installed_version(u.get(), "1.1");
    quorvane_update_set_progress(u.get(), progress, &seen);
    EXPECT_EQ(quorvane_update_apply(u.get(), target.c_str()), QUORVANE_UPDATE_CANCELLED);
    EXPECT_TRUE(readText(target) == builds()[0]);
    EXPECT_FALSE(testkit::exists(at("bin/.app.quorvane-state")));
    EXPECT_EQ(testkit::temporaries(at("bin")), std::vector<std::string>{});
  }
  // What the cancelled fetches kept for the next run goes, so that this one
  // fetches.
  for (const auto& e : fs::directory_iterator(at("bin")))
    if (e.path().extension() == ".part") fs::remove(e.path());
  Seen seen;
  u = open("public", "key.pub");
  quorvane_update_set_installed_version(u.get(), "1.1");
  quorvane_update_set_progress(u.get(), progress, &seen);
  ASSERT_EQ(quorvane_update_apply(u.get(), target.c_str()), QUORVANE_UPDATE_OK)
      << quorvane_update_last_error(u.get());
  EXPECT_TRUE(std::string(quorvane_update_summary(u.get())).starts_with("app: 1.1 -> 1.3, patch"));
  EXPECT_EQ(seen.stages,
            (std::vector<int>{QUORVANE_UPDATE_STAGE_FETCH, QUORVANE_UPDATE_STAGE_BUILD}));
  EXPECT_EQ(seen.built, builds()[2].size());
  EXPECT_EQ(seen.total, builds()[2].size());
  EXPECT_TRUE(readText(target) == builds()[2]);
}

// The command's exit statuses tell a script what happened, and -json says
// it in one object on standard output, nothing else printed.
TEST_F(Update, ExitStatusesAndJsonTellOutcomesApart) {
  const std::string patch = std::to_string(fs::file_size(at("public/1.1/1.3/linux-amd64.bsdiff")));
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string feed, target;
    int status;
    std::string json;  // the whole object, or its start where it ends in a message
  } cases[] = {
      {"available, by the old name of -installed", keyed({"-version", "1.1", "-check"}), "public",
       "bin/app", 3,
       "{\"status\": \"available\", \"installed\": \"1.1\", \"offered\": \"1.3\", "
       "\"description\": \"same update\", \"updated\": false, \"by\": \"patch\", \"bytes\": " +
           patch + ", \"summary\": \"app: 1.1 -\\u003e 1.3 available, patch of " + patch +
           " bytes\", \"notices\": []}\n"},
      {"updated by a patch", keyed({"-installed", "1.1"}), "public", "bin/app", 0,
       "{\"status\": \"ok\", \"installed\": \"1.1\", \"offered\": \"1.3\", "
       "\"description\": \"same update\", \"updated\": true, \"by\": \"patch\", \"bytes\": " +
           patch + ", \"summary\": \"app: 1.1 -\\u003e 1.3, patch of " + patch +
           " bytes\", \"notices\": []}\n"},
      {"up to date", keyed({}), "public", "bin/app", 0,
       "{\"status\": \"ok\", \"installed\": \"1.3\", \"offered\": \"1.3\", "
       "\"description\": \"same update\", \"updated\": false, \"summary\": \"app: up to date "
       "(1.3)\", "
       "\"notices\": []}\n"},
      {"refused: another key",
       {"-platform", "linux-amd64", "-pubkey", at("other.pub")},
       "public",
       "bin/app",
       1,
       "{\"status\": \"refused\", \"installed\": \"\", \"offered\": \"\", "
       "\"description\": \"\", \"updated\": false, \"summary\": \"\", \"notices\": [], "
       "\"error\": {\"kind\": \"refused\", \"message\": \"public/linux-amd64.json.minisig: "
       "signed by key "},
      {"unreachable: no feed there", keyed({}), "nowhere", "bin/app", 4,
       "{\"status\": \"unreachable\", "},
      {"local: no target", keyed({}), "public", "bin/none", 5, "{\"status\": \"local-error\", "},
      {"usage: an installed version with a line break", keyed({"-installed", "1.1\ntimestamp: 9"}),
       "public", "bin/app", 2, "{\"status\": \"invalid\", "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-json", c.feed, c.target});
    const testkit::RunResult r = testkit::startUpdater(dir_, args).finish();
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.json.ends_with("\n"))
      EXPECT_EQ(r.out, c.json);
    else
      EXPECT_TRUE(r.out.starts_with(c.json)) << r.out;
    EXPECT_EQ(r.err, "");
  }
  const testkit::RunResult badPlatform =
      testkit::startUpdater(dir_, {"-platform", "linux/amd64", "public", "bin/app"}).finish();
  EXPECT_EQ(badPlatform.status, 2);
  EXPECT_TRUE(badPlatform.err.starts_with("invalid value for flag -platform: ")) << badPlatform.err;
  // Without -json, one line; --version says the command's and the library's.
  const testkit::RunResult plain = update(keyed({}));
  EXPECT_EQ(plain.out, "app: up to date (1.3)\n");
  const testkit::RunResult version = testkit::startUpdater(dir_, {"--version"}).finish();
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, std::string("quorvane-update ") + QUORVANE_UPDATE_VERSION_STRING +
                             ", libquorvane-update " + QUORVANE_UPDATE_VERSION_STRING + "\n");
}

// An apply after a check installs the release the check reported, or
// none: a feed that moved on meanwhile is said so.
TEST_F(Update, ApplyAfterCheckInstallsTheReleaseTheCheckFound) {
  using Handle = std::unique_ptr<quorvane_update, decltype(&quorvane_update_free)>;
  Handle u(quorvane_update_new(at("public").c_str()), quorvane_update_free);
  quorvane_update_set_platform(u.get(), "linux-amd64");
  ASSERT_EQ(quorvane_update_add_key(u.get(), at("key.pub").c_str()), QUORVANE_UPDATE_OK);
  quorvane_update_set_installed_version(u.get(), "1.1");
  const std::string target = at("bin/app");
  ASSERT_EQ(quorvane_update_check(u.get(), target.c_str()), QUORVANE_UPDATE_AVAILABLE);
  EXPECT_STREQ(quorvane_update_available_version(u.get()), "1.3");
  // 1.4 is published between the check and the apply.
  writeText(at("app"), "1.4 of the app");
  ASSERT_EQ(
      run({"-platform", "linux-amd64", "app", "1.4"}, {{"QUORVANE_SIGNING_KEY", at("key")}}).status,
      0);
  EXPECT_EQ(quorvane_update_apply(u.get(), target.c_str()), QUORVANE_UPDATE_FEED_CHANGED);
  EXPECT_NE(std::string(quorvane_update_last_error(u.get()))
                .find("offers 1.4 now, not the 1.3 that the check before found"),
            std::string::npos)
      << quorvane_update_last_error(u.get());
  EXPECT_TRUE(readText(target) == builds()[0]);
  EXPECT_STREQ(quorvane_update_installed_path(u.get()), "");
  // Checked again, what it found is installed.
  ASSERT_EQ(quorvane_update_check(u.get(), target.c_str()), QUORVANE_UPDATE_AVAILABLE);
  EXPECT_STREQ(quorvane_update_available_version(u.get()), "1.4");
  ASSERT_EQ(quorvane_update_apply(u.get(), target.c_str()), QUORVANE_UPDATE_OK)
      << quorvane_update_last_error(u.get());
  EXPECT_EQ(readText(target), "1.4 of the app");
  EXPECT_EQ(quorvane_update_installed_path(u.get()), fs::canonical(target).string());
}

// A program built as 1.1 that updated itself to 1.2 still says 1.1: where
// the target is the file the state recorded, the state's release stands and
// its patch is used; where the target was put back to 1.1, the given
// release is the truth.
TEST_F(Update, AnInstalledVersionBehindTheStatesGivesWayToTheFileTheStateRecorded) {
  const std::vector<std::string> b = builds();
  const struct {
    const char* name;
    size_t installed;  // the build the target holds
    std::string said;
  } cases[] = {
      {"the target is the state's 1.2", 1, "app: 1.2 -> 1.3, patch of "},
      {"the target was put back to 1.1", 0, "app: 1.1 -> 1.3, patch of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installBuild(c.installed);
    writeText(at("bin/.app.quorvane-state"),
              "timestamp: 0\nversion: 1.2\nsha256: " + testkit::digestOf(b[1]) + "\n");
    const testkit::RunResult r = update(keyed({"-installed", "1.1"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.said)) << r.out;
    EXPECT_TRUE(readText(at("bin/app")) == b[2]);
    EXPECT_NE(readText(at("bin/.app.quorvane-state"))
                  .find("version: 1.3\nsha256: " + testkit::digestOf(b[2]) + "\n"),
              std::string::npos);
  }
}

// A state at the old default name (beside the program, visible in a bin/
// listing) is still read, and moved to the hidden name by the next run that
// changes nothing else.
TEST_F(Update, AStateAtTheOldNameIsReadAndMoved) {
  ASSERT_EQ(update(keyed({"-installed", "1.1"})).status, 0);
  fs::rename(at("bin/.app.quorvane-state"), at("bin/app.quorvane-state"));
  const std::string state = readText(at("bin/app.quorvane-state"));
  const auto tree = testkit::snapshot(at("public"));
  // Read: it holds 1.3's signature time, so 1.1's older manifest is refused.
  for (const char* f : {"linux-amd64.json", "linux-amd64.json.minisig"})
    fs::copy_file(at("old/" + std::string(f)), at("public/" + std::string(f)),
                  fs::copy_options::overwrite_existing);
  const testkit::RunResult stale = update(keyed({}));
  EXPECT_EQ(stale.status, 1) << stale.out;
  EXPECT_NE(stale.err.find("before the newest manifest accepted"), std::string::npos) << stale.err;
  EXPECT_EQ(readText(at("bin/app.quorvane-state")), state);
  // Moved, as it was, by a run that finds the target up to date.
  for (const auto& [file, text] : tree) writeText(at("public/" + file), text);
  const testkit::RunResult r = update(keyed({}));
  EXPECT_EQ(r.out, "app: up to date (1.3)\n") << r.err;
  EXPECT_FALSE(testkit::exists(at("bin/app.quorvane-state")));
  EXPECT_EQ(readText(at("bin/.app.quorvane-state")), state);
}

// A user who may not write the target's directory is told so by the check,
// before anything is fetched, and by the update, which changes nothing.
TEST_F(Update, AnUpdateThatCantBeAppliedHereSaysSoFirst) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(at("bin").c_str(), 0555), 0);
  std::vector<std::string> wrapper;
  if (geteuid() == 0) {
    if (std::system("command -v setpriv >/dev/null") != 0)
      GTEST_SKIP() << "needs setpriv (Debian: util-linux)";
    wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  for (const bool checkOnly : {true, false}) {
    SCOPED_TRACE(checkOnly);
    std::vector<std::string> args = keyed({"-version", "1.1"});
    if (checkOnly) args.push_back("-check");
    args.insert(args.end(), {"public", "bin/app"});
    const testkit::RunResult r = testkit::startUpdater(dir_, args, wrapper).finish();
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 3);
    EXPECT_NE(r.err.find(checkOnly ? "app: 1.1 -> 1.3 is available but can't be applied here"
                                   : "app can't be updated here"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Permission denied): run the update as a user who may write there"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(readText(at("bin/app")) == builds()[0]);
  }
  ASSERT_EQ(chmod(at("bin").c_str(), 0755), 0);
}

// The example program updates its own file while it runs, and runs on; its
// next start is the new release.
// An executable's new release (AArch64's, x86-64's): beside BSDIFF40's
// patch, the smaller one that carries its references across, signed; the
// checker rebuilds both, the client takes the smaller one and falls back to
// BSDIFF40's where it fails; a publish without patches leaves neither
// behind.
TEST_F(Update, AnExecutablesReferencesAreCarriedAcrossByTheSmallerPatch) {
  const std::map<std::string, std::string> signing = {{"QUORVANE_SIGNING_KEY", at("key")},
                                                      {"QUORVANE_PATCHES", "1"}};
  // Published into `feed`, checked, and applied to an installed `old`.
  const auto carriedAcross = [&](const std::vector<uint8_t>& old, const std::vector<uint8_t>& now,
                                 const std::string& feed) {
    for (const auto& [content, release] : {std::pair{&old, "1.0"}, std::pair{&now, "1.1"}}) {
      writeText(at("elf"), std::string(content->begin(), content->end()));
      ASSERT_EQ(run({"-o", feed, "-platform", "linux-amd64", "elf", release}, signing).status, 0);
    }
    const std::string carried = at(feed + "/1.0/1.1/linux-amd64.qvpatch");
    ASSERT_TRUE(fs::exists(carried));
    ASSERT_TRUE(fs::exists(carried + ".minisig"));
    EXPECT_LT(fs::file_size(carried) * 5, fs::file_size(at(feed + "/1.0/1.1/linux-amd64.bsdiff")));
    const testkit::RunResult checked =
        testkit::startVerifier(dir_, {"-pubkey", at("key.pub"), at(feed)}).finish();
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_NE(checked.out.find("patches: 2,"), std::string::npos) << checked.out;
    writeText(at("bin/app"), std::string(old.begin(), old.end()), 0750);
    fs::remove(at("bin/.app.quorvane-state"));
    const testkit::RunResult r = update(keyed({"-installed", "1.0"}), feed);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "app: 1.0 -> 1.1, patch of " + std::to_string(fs::file_size(carried)) + " bytes\n")
        << r.err;
    EXPECT_TRUE(readText(at("bin/app")) == std::string(now.begin(), now.end()));
  };
  carriedAcross(testkit::linkedAArch64Elf(3000, false), testkit::linkedAArch64Elf(3000, true),
                "arm");
  const std::vector<uint8_t> old = testkit::linkedElf(3000, false),
                             now = testkit::linkedElf(3000, true);
  carriedAcross(old, now, "exe");
  const std::string carried = at("exe/1.0/1.1/linux-amd64.qvpatch");
  const auto install = [&] {
    writeText(at("bin/app"), std::string(old.begin(), old.end()), 0750);
    fs::remove(at("bin/.app.quorvane-state"));
  };
  testkit::RunResult checked, r;

  // A carried patch that fails (here: one that is no such patch, signed
  // all the same): BSDIFF40's instead, and the notice says why.
  const std::string kept = readText(carried);
  int64_t published = 0;
  ASSERT_TRUE(signatureTime(readText(carried + ".minisig"), &published));
  writeText(carried, "QVPATCH1 but nothing more");
  ASSERT_EQ(std::system(("minisign -S -s " + at("key") + " -m " + carried +
                         " -t \"timestamp:" + std::to_string(published) +
                         "\tfile:1.0/1.1/linux-amd64.qvpatch\thashed\" </dev/null >/dev/null 2>&1")
                            .c_str()),
            0);
  checked = testkit::startVerifier(dir_, {"-pubkey", at("key.pub"), at("exe")}).finish();
  EXPECT_NE(
      checked.out.find(
          "linux-amd64.qvpatch: made for an executable kind or a coder this reader does not know"),
      std::string::npos)
      << checked.out;
  install();
  r = update(keyed({"-installed", "1.0"}), "exe");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("app: 1.0 -> 1.1, patch of ")) << r.out;
  EXPECT_NE(r.err.find("patch not used, the BSDIFF40 patch fetched: "), std::string::npos) << r.err;
  EXPECT_TRUE(readText(at("bin/app")) == std::string(now.begin(), now.end()));

  // Published again without patches: neither stays to rebuild content the
  // manifest no longer names.
  writeText(carried, kept);
  ASSERT_EQ(run({"-o", "exe", "-platform", "linux-amd64", "elf", "1.1"},
                {{"QUORVANE_SIGNING_KEY", at("key")}})
                .status,
            0);
  for (const char* f : {"linux-amd64.qvpatch", "linux-amd64.qvpatch.minisig", "linux-amd64.bsdiff",
                        "linux-amd64.bsdiff.minisig"})
    EXPECT_FALSE(fs::exists(at("exe/1.0/1.1/" + std::string(f)))) << f;
}

TEST_F(Update, TheExampleUpdatesItselfAndRunsOn) {
  std::string self, why;
  if (!executablePath(&self, &why)) GTEST_SKIP() << why;
  const std::string platform = hostPlatform();
  const std::map<std::string, std::string> signing = {{"QUORVANE_SIGNING_KEY", at("key")},
                                                      {"QUORVANE_PATCHES", "1"}};
  for (const auto& [program, version] :
       {std::pair{SELF_UPDATE_OLD, "1.0"}, std::pair{SELF_UPDATE_NEW, "1.1"}}) {
    fs::copy_file(program, at("self_update"), fs::copy_options::overwrite_existing);
    ASSERT_EQ(
        run({"-o", "examples", "-platform", platform, "self_update", version}, signing).status, 0);
  }
  fs::create_directories(at("installed"));
  fs::copy_file(SELF_UPDATE_OLD, at("installed/self_update"));
  const std::vector<std::string> args = {at("examples"), at("key.pub")};
  testkit::RunResult r = testkit::startProgram(dir_, at("installed/self_update"), args).finish();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("update: self_update: 1.0 -> 1.1, patch of ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("self_update 1.0 running\n")) << r.out;
  EXPECT_TRUE(readText(at("installed/self_update")) == readText(SELF_UPDATE_NEW));
  EXPECT_EQ(access(at("installed/self_update").c_str(), X_OK), 0);
  r = testkit::startProgram(dir_, at("installed/self_update"), args).finish();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "update: self_update: up to date (1.1)\nself_update 1.1 running\n");

  // A second call in the same process works on the file installed; a
  // restart starts it in place of the old one.
  const struct {
    const char* then;
    std::string out;
  } cases[] = {
      {"again", "check: self_update: up to date (1.1)\nself_update 1.0 running\n"},
      {"restart", "update: self_update: up to date (1.1)\nself_update 1.1 running\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.then);
#ifdef QUORVANE_EMULATOR
    // A restart asks the kernel to run the new program, which runs a
    // foreign binary only where binfmt_misc hands it to qemu.
    if (std::string(c.then) == "restart") continue;
#endif
    fs::copy_file(SELF_UPDATE_OLD, at("installed/self_update"),
                  fs::copy_options::overwrite_existing);
    fs::remove(at("installed/.self_update.quorvane-state"));
    r = testkit::startProgram(dir_, at("installed/self_update"),
                              {at("examples"), at("key.pub"), c.then})
            .finish();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("update: self_update: 1.0 -> 1.1, patch of ")) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.out)) << r.out;
  }
}

}  // namespace
}  // namespace quorvane
