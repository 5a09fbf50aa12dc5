// Output trees and input directories set up by someone else: links that lead
// out of the output directory, planted files with odd bits or that can't be
// held, and input entries that are no files. Nothing is ever written outside
// the output directory, and nothing of a run stays behind.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "helpers.h"

namespace quorvane {
namespace {

using testkit::listTree;
using testkit::readText;
using testkit::writeText;

// Lays out trees with stray links, odd permission bits, a planted journal or special files, runs
// the tool on them, and compares its status, its messages and what is then on disk. Paths given to
// the tool are mostly relative, because it runs in the scratch directory, while the test reaches
// the same files through at(). Tests that go through a table of cases delete and rebuild their
// trees for each case, except the journal test, which keeps one tree and checks that every run
// leaves it unchanged.
class HostileTree : public testkit::ToolTest {
 protected:
  void link(const std::string& target, const std::string& rel) {
    // The target is stored as given, and a relative one is resolved from the link's own directory:
    // "../elsewhere" at out/2.0 leads to the elsewhere beside out. A failed ASSERT leaves only
    // this helper, not the test that called it.
    ASSERT_EQ(symlink(target.c_str(), at(rel).c_str()), 0) << rel;
  }
  void mkdirs(std::initializer_list<const char*> dirs) {
    // makeDir() makes one directory at a time, so parents must be listed before their children.
    for (const char* d : dirs) ASSERT_TRUE(testkit::makeDir(at(d))) << d;
  }
};

TEST_F(HostileTree, LinksThatLeadOutAreNeverWrittenThrough) {
  const std::string outside = " is a link that leads outside the output directory\n";
  // "<elsewhere>" stands for an absolute target, which is known only once the scratch directory
  // exists; the loop fills it in.
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // target, link below the scratch dir
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"version directory, absolute",
       {{"<elsewhere>", "out/2.0"}},
       {"app", "2.0"},
       "panic: write out/2.0/windows-amd64.gz: out/2.0" + outside},
      {"version directory, relative",
       {{"../elsewhere", "out/2.0"}},
       {"app", "2.0"},
       "panic: write out/2.0/windows-amd64.gz: out/2.0" + outside},
      {"through a link that stays inside",
       {{"../elsewhere", "out/away"}, {"away", "out/2.0"}},
       {"app", "2.0"},
       "panic: write out/2.0/windows-amd64.gz: out/2.0" + outside},
      {"nested version",
       {{"<elsewhere>", "out/2.0"}},
       {"app", "2.0/b"},
       "panic: write out/2.0/b/windows-amd64.gz: out/2.0" + outside},
      {"marker inside an earlier release",
       {{"<elsewhere>", "out/1.0/x"}},
       {"app", "x/y"},
       "panic: mkdir out/1.0/x/y: out/1.0/x" + outside},
      {"manifest's directory",
       {{"<elsewhere>", "out/sub"}},
       {"-platform", "sub/linux-amd64", "app", "2.0"},
       "panic: write out/sub/linux-amd64.json: out/sub" + outside},
  };
  writeText(at("app"), "abc");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all() deletes links themselves and does not follow them.
    std::filesystem::remove_all(at("out"));
    std::filesystem::remove_all(at("elsewhere"));
    // out/1.0 plays an earlier release. The tool makes a directory named after the new version
    // inside it, which is the path that the marker case blocks.
    mkdirs({"out", "out/1.0", "elsewhere"});
    for (const auto& [target, name] : c.links)
      link(target == "<elsewhere>" ? at("elsewhere") : target, name);
    // Taken after the links are in place, so that whatever the run adds, even an empty directory
    // or a temporary file, shows up as a difference.
    const auto before = listTree(at("out"));
    std::vector<std::string> args = {"-o", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testkit::RunResult r = run(args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.err, c.err);
    // An empty list means that nothing was written through the link.
    EXPECT_EQ(listTree(at("elsewhere")), std::vector<std::string>{});
    EXPECT_EQ(listTree(at("out")), before);
  }
}

TEST_F(HostileTree, LinksThatStayInsideKeepWorking) {
  // out/1.0 is there to receive a marker for each new version, which the loop checks.
  mkdirs({"out", "out/inner", "out/1.0"});
  link("inner", "out/3.0");
  link(at("out/inner"), "out/4.0");  // absolute, and still inside
  link(at("out"), "via");            // the output directory itself may be a link
  writeText(at("app"), "abc");
  // Both versions lead to out/inner, so the second run replaces the image that the first one wrote
  // there.
  for (const char* v : {"3.0", "4.0"}) {
    testkit::RunResult r = run({"-o", "via", "app", v});
    EXPECT_EQ(r.status, 0) << v << r.err;
    EXPECT_TRUE(testkit::exists(at(std::string("out/1.0/") + v))) << v;
  }
  // Reads the image by its real path, which shows that the link was followed and not replaced by a
  // directory.
  EXPECT_EQ(testkit::gunzip(readText(at("out/inner/windows-amd64.gz"))), "abc");
}

TEST_F(HostileTree, ReplacedFilesGetNoBitsTheyShouldNot) {
  // A planted manifest link to a set-id file, a planted set-id manifest, and
  // an image that is a link: the links are replaced, never written through,
  // and no set-id or sticky bit reaches a published file.
  mkdirs({"out", "out/2.0", "elsewhere"});
  writeText(at("elsewhere/target"), "theirs", 06777);
  // Sets the exact bits, whatever the umask took away when the file was created.
  ASSERT_EQ(chmod(at("elsewhere/target").c_str(), 06777), 0);
  link(at("elsewhere/target"), "out/windows-amd64.json");
  link(at("elsewhere/target"), "out/2.0/windows-amd64.gz");
  writeText(at("out/linux-amd64.json"), "{}");
  // Set-user-ID, set-group-ID and sticky bits on top of 0640.
  ASSERT_EQ(chmod(at("out/linux-amd64.json").c_str(), 07640), 0);
  writeText(at("app"), "abc");
  // The first run meets both planted links, the second the planted regular manifest.
  for (const char* platform : {"windows-amd64", "linux-amd64"}) {
    testkit::RunResult r = run({"-o", "out", "-platform", platform, "app", "2.0"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  struct stat st;
  // lstat() would show a link as a link, so S_ISREG below proves that it was replaced.
  ASSERT_EQ(lstat(at("out/windows-amd64.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Neither the target's set-id bits nor its write access for group and others has carried over
  // from 06777.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat(at("out/2.0/windows-amd64.gz").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The ordinary bits of the old manifest are kept: 07640 without its leading 7 is 0640.
  EXPECT_EQ(testkit::modeOf(at("out/linux-amd64.json")), 0640u);
  // Writing through either link would have changed this text, and a chmod() that followed one
  // would have changed the bits checked next.
  EXPECT_EQ(readText(at("elsewhere/target")), "theirs");
  EXPECT_EQ(testkit::modeOf(at("elsewhere/target")), 06777u);
  testkit::expectConsistentTree(at("out"));
}

TEST_F(HostileTree, ReplacedImageThatCannotBeHeldLeavesNothingBehind) {
  // One case runs the tool as another user, who must be able to enter this directory.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  writeText(at("app"), "abc");
  // `plant` spoils the published tree, and `wrapper` goes in front of the tool's command line. A
  // limit of 7 allows descriptors 0 to 6; bash closes 3 to 6, so the tool starts with only its
  // standard streams open. The "-" becomes the shell's $0, which leaves "$@" as the tool's
  // command.
  const struct {
    std::string name;
    std::function<void()> plant;
    std::vector<std::string> wrapper;
  } cases[] = {
      {"old image is a link",
       [&] {
         writeText(at("elsewhere"), "theirs");
         // symlink() fails on a name that exists, so the image has to go first.
         std::filesystem::remove(at("out/1.0/windows-amd64.gz"));
         link(at("elsewhere"), "out/1.0/windows-amd64.gz");
       },
       {}},
      // Descriptors the test runner passes on are closed: the tool gets all seven.
      {"no descriptors left",
       [] {},
       {"bash", "-c", "ulimit -n 7 && exec \"$@\" 3<&- 4<&- 5<&- 6<&-", "-"}},
      {"old image unreadable to the publisher",
       [&] {
         ASSERT_EQ(chmod(at("out/1.0/windows-amd64.gz").c_str(), 0), 0);
         // Root reads files whatever their bits say. The tree is therefore given to user 65534,
         // and the wrapper runs the tool as that user.
         if (geteuid() == 0) {
           for (const auto& e : std::filesystem::recursive_directory_iterator(at("out")))
             ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
         }
         // The iterator visits what is below `out` but not `out` itself. Without root this sets
         // the owner it already has.
         ASSERT_EQ(lchown(at("out").c_str(), geteuid() == 0 ? 65534 : geteuid(),
                          geteuid() == 0 ? 65534 : getegid()),
                   0);
       },
       geteuid() == 0
           ? std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}
           : std::vector<std::string>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (testkit::kSanitized && c.name == "no descriptors left") continue;  // the runtime needs more
    std::filesystem::remove_all(at("out"));
    // Every case starts from a complete release, because `plant` alters files that only a finished
    // publication leaves.
    publish("out", "abc", "1.0");
    c.plant();
    // New content under the same version makes the run replace the existing image.
    writeText(at("app"), "abcd");
    testkit::RunResult r =
        testkit::startTool(dir_, {"-o", "out", "app", "1.0"}, c.wrapper).finish();
    // Being unable to hold the old image must not make the run fail.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
    // The manifest must name the new content, "abcd", not the "abc" published before.
    EXPECT_EQ(testkit::manifestDigest(at("out/windows-amd64.json")), testkit::digestOf("abcd"));
  }
}

TEST_F(HostileTree, AJournalPlantedInTheTreeSteersNothingOutsideIt) {
  // A journal as a killed run leaves one, but naming files outside the
  // output directory: to be removed, and to be put back from elsewhere.
  auto hex = [](const std::string& text) {
    std::string out;
    // `unsigned char` matters: a negative `char` would give a negative index below.
    for (unsigned char c : text) {
      // High digit first: "." is 0x2e and becomes "2e".
      out += "0123456789abcdef"[c >> 4];
      out += "0123456789abcdef"[c & 15];
    }
    return out;
  };
  publish("out", "abc", "1.0");
  writeText(at("victim"), "mine");
  writeText(at("elsewhere"), "theirs");
  // Only this one line differs between the journals; the lines around it stay the same.
  const struct {
    const char* name;
    std::string entry;
  } cases[] = {
      {"a removal outside", "remove " + hex("../victim")},
      {"a kept file that is no temporary",
       "restore " + hex("windows-amd64.json") + " " + hex("../elsewhere")},
      {"a rooted path", "remove " + hex(at("victim"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the journal is planted, so the comparison at the end also requires the journal
    // to be gone.
    const auto before = testkit::snapshot(at("out"));
    writeText(at("out/.quorvane-AAAAAAAAAAAA.journal"),
              "quorvane publish journal\nmanifest " + hex("windows-amd64.json") + " " +
                  std::string(64, '0') + "\n" + c.entry + "\nend\n");
    // The input does not exist, so the run has nothing to publish and any change to the tree would
    // come from the journal.
    const testkit::RunResult r = run({"-o", "out", "missing-input", "1.0"});
    EXPECT_NE(r.out.find("out/.quorvane-AAAAAAAAAAAA.journal: not a journal of this tool's, left "
                         "undone: "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(readText(at("victim")), "mine");
    EXPECT_EQ(readText(at("elsewhere")), "theirs");
    EXPECT_EQ(testkit::snapshot(at("out")), before);
  }
}

TEST_F(HostileTree, EntriesThatAreNoFilesStopADirectoryRunAtOnce) {
  // Opening a FIFO to read waits for a writer, and /dev/zero never ends: a tool that simply read
  // these entries would hang.
  const struct {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string error;
  } cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "read bin/b: not a regular file"},
      {"link to a device",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "read bin/b: not a regular file"},
      {"socket",
       [](const std::string& p) {
         // bind() creates the entry in the file system, and it outlasts the close(). Opening such
         // an entry fails with ENXIO, so this case expects an "open" error where the others expect
         // "read".
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // sun_path is a small fixed array; the strict comparison leaves room for the terminating
         // null.
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, p.c_str());
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         close(s);
       },
       "open bin/b: " + testkit::reason(ENXIO, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(at("bin"));
    std::filesystem::remove_all(at("public"));
    mkdirs({"bin"});
    // The bad entry sits between two good ones by name, which shows where the run stopped.
    writeText(at("bin/a"), "abc");
    writeText(at("bin/c"), "abc");
    c.make(at("bin/b"));
    testkit::RunningTool tool = testkit::startTool(dir_, {"bin", "1.0"});
    testkit::RunResult r;
    // finishWithin() kills a tool that is still running, so a hang fails the test and leaves no
    // process behind.
    ASSERT_TRUE(tool.finishWithin(20, &r)) << "the run waited on the entry";
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "panic: " + c.error + "\n");
    // The error also closes standard output, on a line of its own and without the "panic: "
    // prefix.
    EXPECT_TRUE(r.out.ends_with("\n" + c.error + "\n")) << r.out;
    // "a" was published in full before the run stopped at "b"; nothing of "b" or "c" appears.
    EXPECT_EQ(listTree(at("public")), (std::vector<std::string>{"1.0/", "1.0/a.gz", "a.json"}));
  }
}

}  // namespace
}  // namespace quorvane
