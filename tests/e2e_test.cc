// End-to-end: runs the built executable in a scratch directory and checks its
// exit status, both output streams and the tree it leaves on disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include "helpers.h"
#include "quorvane.h"

namespace quorvane {
namespace {

using testkit::listTree;
using testkit::readText;
using testkit::writeText;

// Contents with digests known from FIPS 180-4, as Base64.
const std::string kAbc = "abc";
// The digest's 32 raw bytes are encoded, not its hex text, which gives 44 characters ending in one
// "=". The "+" and "/" of the standard alphabet appear unescaped in the manifest.
const std::string kAbcSha = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
const std::string kLong = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kLongSha = "JI1qYdIGOLjlwCaTDD5gOaM85Flk/yFn9uzt1BnbBsE=";
const std::string kEmptySha = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

// The expected listing on standard error. The platform is a parameter because the tool prints the
// default it worked out from its environment; it goes in as given, so a caller must pass it
// already escaped.
std::string usage(const std::string& platform = "windows-amd64") {
  return "Usage of quorvane:\n"
         "  -desc string\n"
         "    \tInput program update description (default \"same update\")\n"
         "  -o string\n"
         "    \tOutput directory for writing updates (default \"public\")\n"
         "  -platform string\n"
         "    \tTarget platform in the form OS-ARCH. Defaults to running os/arch or the "
         "combination of the environment variables GOOS and GOARCH if both are set. (default \"" +
         platform + "\")\n";
}

// Unlike usage(), this text is expected on standard output, so the help for a short command line
// is split over both streams.
const std::string kHelpLines =
    "\nPositional arguments:\n\tSingle platform: quorvane myapp 1.2\n"
    "\tCross platform: quorvane /tmp/mybinares/ 1.2\n";

// The echo lines of a run that publishes.
std::string echo(const std::string& argv, const std::string& platform, const std::string& app,
                 const std::string& version, const std::string& desc, const std::string& out) {
  // The words of the command line are joined by single spaces without quotes, so a description
  // with blanks can't be told from several arguments here. An empty `out` still leaves its
  // newline, which shows as a blank line.
  return "[" + argv + "]\n" + platform + "\n" + app + "\n" + version + "\n" + desc + "\n" + out +
         "\n";
}

// The manifest text with its time replaced by a fixed one, after checking its form.
std::string manifestAt(const std::string& path) {
  const std::string text = readText(path);
  // Checks only the count of digits, not their range, so the test needs no clock. The closing
  // brace is part of the match, which ties the time to the last field.
  static const std::regex time(R"("UpdateTime": "\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\n\}$)");
  // EXPECT, because ASSERT can't be used in a function that returns a value. When the form is
  // wrong, the text comes back unchanged and the caller's comparison with manifest() fails as
  // well.
  EXPECT_TRUE(std::regex_search(text, time)) << text;
  return std::regex_replace(text, time, "\"UpdateTime\": \"T\"\n}");
}

std::string manifest(const std::string& version, const std::string& sha, const std::string& desc) {
  return "{\n    \"Version\": \"" + version + "\",\n    \"Sha256\": \"" + sha +
         "\",\n    \"Desc\": \"" + desc + "\",\n    \"UpdateTime\": \"T\"\n}";
}

std::string gunzipFile(const std::string& path) {
  std::optional<std::string> data = testkit::gunzip(readText(path));
  EXPECT_TRUE(data.has_value()) << path;
  // The fallback keeps a bad file from ending the test program through an empty optional; it also
  // differs from "", so a test that expects an empty image still fails.
  return data.value_or("<not gzip>");
}

class EndToEnd : public testkit::ToolTest {
 protected:
  // Callers list a parent before its children, as in "public", "public/assets". A failed ASSERT
  // leaves only this helper: the test is marked as failed but goes on.
  void mkdirs(std::initializer_list<const char*> dirs) {
    for (const char* d : dirs) ASSERT_TRUE(testkit::makeDir(at(d))) << d;
  }
};

TEST_F(EndToEnd, FewerThanTwoPositionalArgumentsPrintHelp) {
  // The last case has five arguments before "app" but still one positional: "out" and "d" are the
  // values of their options.
  const std::vector<std::string> cases[] = {{}, {"app"}, {"-o", "out", "-desc", "d", "app"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    testkit::RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    // Only the case with options has more than one argument. Description and output directory are
    // printed before the help, so the options read so far must show in them.
    const bool custom = args.size() > 1;
    EXPECT_EQ(r.out, std::string(custom ? "d\nout\n" : "same update\npublic\n") + kHelpLines);
    EXPECT_EQ(r.err, usage());
    // The help path must not create the output directory, neither "public" nor the given "out".
    EXPECT_EQ(listTree(dir_), std::vector<std::string>{});
  }
}

TEST_F(EndToEnd, OptionErrorsAndHelpRequests) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // before the usage listing, "" for none
  };
  // One and two dashes mean the same, and the error names the option with one dash and without its
  // value: "--x=1" is reported as "-x". Three dashes are a syntax error, quoted as typed. Help is
  // no error and so ends with 0, even when it carries a value or valid positional arguments
  // follow.
  const Case cases[] = {
      {{"-x", "app", "1.0"}, 2, "flag provided but not defined: -x\n"},
      {{"--x=1"}, 2, "flag provided but not defined: -x\n"},
      {{"-o"}, 2, "flag needs an argument: -o\n"},
      {{"---o", "a"}, 2, "bad flag syntax: ---o\n"},
      {{"-help"}, 0, ""},
      {{"--h=1", "app", "1.0"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testkit::RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    // Parsing ends the run before anything is echoed, unlike a command line that merely has too
    // few positional arguments.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.firstLine + usage());
    EXPECT_EQ(listTree(dir_), std::vector<std::string>{});
  }
}

TEST_F(EndToEnd, EnvironmentSetsTheDefaultPlatform) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string platform;
  };
  // Both variables must be set and not empty to count; with GOARCH="" the built-in default stays.
  // The last case shows that the listing quotes the value: a quote becomes \" and a tab becomes
  // \t.
  const Case cases[] = {
      {{{"GOOS", "linux"}, {"GOARCH", "arm64"}}, "linux-arm64"},
      {{{"GOOS", "linux"}}, "windows-amd64"},
      {{{"GOARCH", "arm64"}}, "windows-amd64"},
      {{{"GOOS", "linux"}, {"GOARCH", ""}}, "windows-amd64"},
      {{{"GOOS", "a\"b"}, {"GOARCH", "c\td"}}, "a\\\"b-c\\td"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    EXPECT_EQ(run({"-h"}, c.env).err, usage(c.platform));
  }
  writeText(at("app"), kAbc);
  // The help only shows the default; this run, without -platform, proves that publishing uses it
  // too, since it names the manifest.
  testkit::RunResult r = run({"app", "1.0"}, {{"GOOS", "linux"}, {"GOARCH", "arm64"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(manifestAt(at("public/linux-arm64.json")), manifest("1.0", kAbcSha, "same update"));
}

TEST_F(EndToEnd, PublishesASingleFile) {
  mkdirs({"build"});
  writeText(at("build/myapp"), kAbc);
  testkit::RunResult r = run({"-o", "public", "-desc", "hotfix & more", "build/myapp", "1.3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, echo("quorvane -o public -desc hotfix & more build/myapp 1.3", "windows-amd64",
                        "build/myapp", "1.3", "hotfix & more", "public"));
  EXPECT_EQ(listTree(at("public")),
            (std::vector<std::string>{"1.3/", "1.3/windows-amd64.gz", "windows-amd64.json"}));
  EXPECT_EQ(manifestAt(at("public/windows-amd64.json")),
            manifest("1.3", kAbcSha, "hotfix \\u0026 more"));
  EXPECT_EQ(gunzipFile(at("public/1.3/windows-amd64.gz")), kAbc);
  if (!testkit::kPosixHost) return;  // no permission bits
  for (const char* p :
       {"public", "public/1.3", "public/1.3/windows-amd64.gz", "public/windows-amd64.json"})
    EXPECT_EQ(testkit::modeOf(at(p)), 0755u) << p;
}

TEST_F(EndToEnd, CreatedBitsFollowTheUmask) {
  if (!testkit::kPosixHost) GTEST_SKIP() << "Windows has no permission bits and no umask";
  writeText(at("app"), kAbc);
  // With a umask of 077, the 0755 seen in the test above comes out as 0755 & ~077 = 0700. The list
  // includes "a", a parent created on the way to the output directory.
  testkit::RunResult r = testkit::runTool(dir_, {"-o", "a/b", "app", "1.0"}, {}, 077);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* p :
       {"a", "a/b", "a/b/1.0", "a/b/1.0/windows-amd64.gz", "a/b/windows-amd64.json"})
    EXPECT_EQ(testkit::modeOf(at(p)), 0700u) << p;
}

TEST_F(EndToEnd, LaterReleasesLinkEveryEarlierOne) {
  writeText(at("app"), kAbc);
  mkdirs({"public", "public/assets", "elsewhere"});
  // A link to a directory is no release. (Links need a privilege on Windows.)
  if (testkit::kPosixHost)
    std::filesystem::create_directory_symlink("../elsewhere", at("public/linked"));
  // The order of the three runs makes the expected tree: each run puts a directory named after its
  // version into the directories it finds in "public", so 1.0 gets 1.1 and 1.2, while 1.1 gets
  // only 1.2.
  ASSERT_EQ(run({"app", "1.0"}).status, 0);
  // Another platform, so the run writes a manifest of its own; yet 1.0, which holds no image for
  // linux-amd64, still gets the marker 1.1.
  ASSERT_EQ(run({"-platform", "linux-amd64", "app", "1.1"}).status, 0);
  writeText(at("app"), kLong);
  testkit::RunResult r = run({"-desc", "third", "app", "1.2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            echo("quorvane -desc third app 1.2", "windows-amd64", "app", "1.2", "third", "public"));
  // "assets" gets all three markers, since being a directory is enough and its name need not look
  // like a version. No release gets a marker for itself, and markers such as 1.0/1.1 get none
  // inside them.
  std::vector<std::string> tree = {"1.0/",
                                   "1.0/1.1/",
                                   "1.0/1.2/",
                                   "1.0/windows-amd64.gz",
                                   "1.1/",
                                   "1.1/1.2/",
                                   "1.1/linux-amd64.gz",
                                   "1.2/",
                                   "1.2/windows-amd64.gz",
                                   "assets/",
                                   "assets/1.0/",
                                   "assets/1.1/",
                                   "assets/1.2/",
                                   "linked@",
                                   "linux-amd64.json",
                                   "windows-amd64.json"};
  if (!testkit::kPosixHost) std::erase(tree, "linked@");
  EXPECT_EQ(listTree(at("public")), tree);
  // Had the link been followed, the version directories would show up here.
  EXPECT_EQ(listTree(at("elsewhere")), std::vector<std::string>{});
  EXPECT_EQ(manifestAt(at("public/windows-amd64.json")), manifest("1.2", kLongSha, "third"));
  // Release 1.2 was published for windows-amd64 only, so this manifest must still name 1.1 and the
  // digest of the old contents.
  EXPECT_EQ(manifestAt(at("public/linux-amd64.json")), manifest("1.1", kAbcSha, "same update"));
  EXPECT_EQ(gunzipFile(at("public/1.0/windows-amd64.gz")), kAbc);
  EXPECT_EQ(gunzipFile(at("public/1.2/windows-amd64.gz")), kLong);

  // Publishing the same version again changes nothing but the files it rewrites.
  const std::vector<std::string> before = listTree(at("public"));
  // The markers for 1.2 already exist now, which must not count as an error, and the directory 1.2
  // must not receive one named after itself.
  r = run({"-desc", "again", "app", "1.2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listTree(at("public")), before);
  EXPECT_EQ(manifestAt(at("public/windows-amd64.json")), manifest("1.2", kLongSha, "again"));
}

TEST_F(EndToEnd, ReplacedManifestKeepsItsBitsAndLosesItsOldContent) {
  writeText(at("app"), "");
  mkdirs({"public"});
  // The old text is longer than the new manifest of about 140 bytes, so writing over it without
  // cutting it off would leave x's behind. Mode 0640 differs from the 0755 of a new file, so it
  // shows whether the bits were kept.
  writeText(at("public/windows-amd64.json"), std::string(500, 'x'), 0640);
  // An empty description given on the command line stays empty; it does not fall back to "same
  // update".
  testkit::RunResult r = run({"-desc", "", "app", "2.0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(manifestAt(at("public/windows-amd64.json")), manifest("2.0", kEmptySha, ""));
  if (testkit::kPosixHost) {
    EXPECT_EQ(testkit::modeOf(at("public/windows-amd64.json")), 0640u);
  }
  // An empty program still gets a complete gzip file that unpacks to nothing, not a file of zero
  // bytes.
  EXPECT_EQ(gunzipFile(at("public/2.0/windows-amd64.gz")), "");
}

TEST_F(EndToEnd, PublishesEveryEntryOfAnInputDirectory) {
  mkdirs({"bin"});
  writeText(at("bin/windows-amd64.exe"), kLong);
  writeText(at("bin/linux-amd64"), kAbc);
  writeText(at("bin/.hidden"), "");
  // In directory mode each file name serves as the platform, extension included: windows-amd64.exe
  // gives windows-amd64.exe.json. The -platform value is echoed but names no file.
  testkit::RunResult r = run({"-platform", "ignored", "bin", "1.0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, echo("quorvane -platform ignored bin 1.0", "ignored", "bin", "1.0",
                        "same update", "public"));
  EXPECT_EQ(listTree(at("public")),
            (std::vector<std::string>{".hidden.json", "1.0/", "1.0/.hidden.gz",
                                      "1.0/linux-amd64.gz", "1.0/windows-amd64.exe.gz",
                                      "linux-amd64.json", "windows-amd64.exe.json"}));
  EXPECT_EQ(manifestAt(at("public/linux-amd64.json")), manifest("1.0", kAbcSha, "same update"));
  EXPECT_EQ(manifestAt(at("public/windows-amd64.exe.json")),
            manifest("1.0", kLongSha, "same update"));
  EXPECT_EQ(gunzipFile(at("public/1.0/windows-amd64.exe.gz")), kLong);
}

TEST_F(EndToEnd, EmptyInputDirectoryPublishesNothing) {
  mkdirs({"bin"});
  testkit::RunResult r = run({"-o", "out/deep", "bin", "1.0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, echo("quorvane -o out/deep bin 1.0", "windows-amd64", "bin", "1.0",
                        "same update", "out/deep"));
  // The output directory and its parent are made before there is anything to publish, but the
  // version directory 1.0 is not.
  EXPECT_EQ(listTree(at("out")), std::vector<std::string>{"deep/"});
}

TEST_F(EndToEnd, MissingInputIsAFatalStop) {
  testkit::RunResult r = run({"nothere", "1.0"});
  EXPECT_EQ(r.status, 2);
  // The input is looked at only after the echo, so a failed run still shows what it was asked to
  // do.
  EXPECT_EQ(r.out, echo("quorvane nothere 1.0", "windows-amd64", "nothere", "1.0", "same update",
                        "public"));
  EXPECT_EQ(r.err,
            "panic: stat nothere: " + testkit::reason(ENOENT, testkit::kFileNotFound) + "\n");
  // The output directory is created before the input is checked and is left behind, empty.
  EXPECT_EQ(listTree(dir_), std::vector<std::string>{"public/"});
}

TEST_F(EndToEnd, PositionalArgumentsEndTheOptions) {
  writeText(at("app"), kAbc);
  // Parsing stops at "app", so "-platform" and "x" are surplus positional arguments. They appear
  // in the echoed command line and change nothing else.
  testkit::RunResult r = run({"app", "2.0", "-platform", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, echo("quorvane app 2.0 -platform x", "windows-amd64", "app", "2.0",
                        "same update", "public"));
  EXPECT_EQ(listTree(at("public")),
            (std::vector<std::string>{"2.0/", "2.0/windows-amd64.gz", "windows-amd64.json"}));
}

TEST_F(EndToEnd, PlatformNameAsLongAsFileNamesAllow) {
  // The manifest's name is 250 bytes, within the usual limit of 255.
  const std::string platform(245, 'p');
  writeText(at("app"), kAbc);
  // The manifest's name leaves 5 bytes below the limit. A temporary file named by adding more than
  // that to it could not be created, and the run would fail.
  testkit::RunResult r = run({"-platform", platform, "app", "1.0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(manifestAt(at("public/" + platform + ".json")),
            manifest("1.0", kAbcSha, "same update"));
  EXPECT_EQ(gunzipFile(at("public/1.0/" + platform + ".gz")), kAbc);
}

TEST_F(EndToEnd, UnsafeNamesStopTheRunBeforeItWrites) {
  // The tool runs one level below the scratch directory, so a name that climbs out of "out", such
  // as out/../escape, would land where the listing of dir_ shows it.
  ASSERT_TRUE(testkit::makeDir(at("work")));
  writeText(at("work/app"), kAbc);
  const std::string outside = ": leads outside the output directory\n";
  const std::string noDir = ": has an empty or \".\" component\n";
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{"-o", "out", "app", "../escape"}, {}, "panic: version ../escape" + outside},
      {{"-o", "out", "app", "a/../../escape"}, {}, "panic: version a/../../escape" + outside},
      {{"-o", "out", "app", "/escape"}, {}, "panic: version /escape: is an absolute path\n"},
      {{"-o", "out", "-platform", "../esc", "app", "1.0"}, {}, "panic: platform ../esc" + outside},
      {{"-o", "out", "app", "1.0"},
       {{"GOOS", "../.."}, {"GOARCH", "amd64"}},
       "panic: platform ../..-amd64" + outside},
      // Names that name no directory of their own: an unset $VERSION, or
      // one that would put release 1.0's marker inside itself.
      {{"-o", "out", "app", ""}, {}, "panic: version : is empty\n"},
      {{"-o", "out", "app", "."}, {}, "panic: version ." + noDir},
      {{"-o", "out", "app", "./"}, {}, "panic: version ./" + noDir},
      {{"-o", "out", "app", "1.0/"}, {}, "panic: version 1.0/" + noDir},
      {{"-o", "out", "app", "1.0/."}, {}, "panic: version 1.0/." + noDir},
      {{"-o", "out", "app", "./1.0"}, {}, "panic: version ./1.0" + noDir},
      {{"-o", "out", "-platform=", "app", "1.0"}, {}, "panic: platform : is empty\n"},
  };
  // GOOS and GOARCH are joined before the check: "../.." and "amd64" give "../..-amd64", whose
  // second component is the plain name "..-amd64". The first ".." alone leads outside.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    testkit::RunResult r = testkit::runTool(at("work"), c.args, c.env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    // Not even "out" exists, so the names are checked before the output directory is created,
    // earlier than the check for a missing input.
    EXPECT_EQ(listTree(dir_), (std::vector<std::string>{"work/", "work/app"}));
  }
  // A name that stays inside nests, as it always has.
  testkit::RunResult r = testkit::runTool(at("work"), {"-o", "out", "app", "x/y"});
  // The slash alone is no reason to refuse a version, and the directories x and x/y are both
  // created.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(gunzipFile(at("work/out/x/y/windows-amd64.gz")), kAbc);
}

TEST(CheckPlatformNames, RefusesEntriesTheHostWouldTakeForOthers) {
  // Names from a case-sensitive source: one file where case is ignored.
  const DirEntry cased[] = {
      {"Windows-AMD64", false}, {"linux-amd64", false}, {"windows-amd64", false}};
  // Called directly, because a host that ignores case can't hold such a directory for the tool to
  // list. In byte order capitals come first, so linux-amd64 stands between the two names:
  // comparing neighbours only would miss the pair.
  const std::optional<Stop> stop = checkPlatformNames("bin", cased);
  if (testkit::kPosixHost) {
    EXPECT_FALSE(stop.has_value());
  } else {
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->status, 2);
    EXPECT_EQ(stop->message,
              "panic: read bin: Windows-AMD64 and windows-amd64 differ only in case, and would be "
              "published as one platform\n");
  }
  // Windows takes "aux" for a device whatever the directory, while elsewhere it is an ordinary
  // file name.
  const DirEntry reserved[] = {{"aux", false}, {"linux-amd64", false}};
  const std::optional<Stop> device = checkPlatformNames("bin", reserved);
  EXPECT_EQ(device.has_value(), !testkit::kPosixHost);
  const DirEntry plain[] = {{"linux-amd64", false}, {"windows-amd64.exe", false}};
  EXPECT_FALSE(checkPlatformNames("bin", plain).has_value());
}

TEST_F(EndToEnd, EmptyOutputDirectoryWritesIntoTheWorkingDirectory) {
  writeText(at("app"), kAbc);
  testkit::RunResult r = run({"-o=", "app", "1.0"});
  EXPECT_EQ(r.status, 0);
  // The empty output directory leaves a blank line in the echo. The line after it reports a failed
  // open of the path "", which is not fatal: the status is 0 and standard error stays empty.
  EXPECT_EQ(r.out, echo("quorvane -o= app 1.0", "windows-amd64", "app", "1.0", "same update", "") +
                       "open : " + testkit::reason(ENOENT, testkit::kPathNotFound) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(listTree(dir_), (std::vector<std::string>{"1.0/", "1.0/windows-amd64.gz", "app",
                                                      "windows-amd64.json"}));
}

// A manifest that can't be written stops the run before anything else happens.
TEST_F(EndToEnd, UnwritableManifestStopsBeforeTheImage) {
  writeText(at("app"), kAbc);
  // This platform stays inside the output directory, so the name check lets it pass. Directories
  // in a version are created, but those in a platform name are not, so "public/no" is missing when
  // the manifest is opened.
  testkit::RunResult r = run({"-platform", "no/dir", "app", "1.0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: open " + testkit::native("public/no/dir.json") + ": " +
                       testkit::reason(ENOENT, testkit::kPathNotFound) + "\n");
  // "public" itself was created, but no directory 1.0: the manifest is opened before the image
  // gets its place.
  EXPECT_EQ(listTree(at("public")), std::vector<std::string>{});
}

// A failed image write ends the run, and the previous release stays published.
TEST_F(EndToEnd, FailedImageWriteIsAFatalStop) {
  writeText(at("app"), kAbc);
  ASSERT_EQ(run({"app", "1.0"}).status, 0);
  // Kept as raw text, time included, so the later comparison also catches a manifest rewritten
  // with the same version and digest.
  const std::string oldManifest = readText(at("public/windows-amd64.json"));
  // A plain file can't be a parent directory, so moving the finished image into place fails with
  // ENOTDIR.
  writeText(at("public/1.1"), "a file where the version directory belongs");
  writeText(at("app"), kLong);
  testkit::RunResult r = run({"app", "1.1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: rename " + testkit::native("public/1.1/windows-amd64.gz") + ": " +
                       testkit::reason(ENOTDIR, testkit::kPathNotFound) + "\n");
  EXPECT_EQ(readText(at("public/windows-amd64.json")), oldManifest);
  // "1.1" without a slash is still the plain file, and 1.0 holds no marker 1.1/: earlier releases
  // are linked only once the image is in place.
  EXPECT_EQ(listTree(at("public")), (std::vector<std::string>{"1.0/", "1.0/windows-amd64.gz", "1.1",
                                                              "windows-amd64.json"}));
}

// An input that can't be read gets no manifest; entries before it stay published.
TEST_F(EndToEnd, UnreadableInputGetsNoManifest) {
  // The name sorts between "a" and "c", so the run meets the directory after one good entry and
  // before another.
  mkdirs({"bin", "bin/b-subdir"});
  writeText(at("bin/a"), kAbc);
  writeText(at("bin/c"), kAbc);
  testkit::RunResult r = run({"bin", "1.0"});
  EXPECT_EQ(r.status, 2);
  // The same words on every host.
  const std::string failure = "read " + testkit::native("bin/b-subdir") + ": Is a directory";
  // The failure is reported twice: as a plain line after the echo, and on standard error as the
  // fatal stop.
  EXPECT_EQ(r.out,
            echo("quorvane bin 1.0", "windows-amd64", "bin", "1.0", "same update", "public") +
                failure + "\n");
  EXPECT_EQ(r.err, "panic: " + failure + "\n");
  // "a" is complete with image and manifest. "c" could be read, but has neither, because the run
  // ends at the first entry that fails.
  EXPECT_EQ(listTree(at("public")), (std::vector<std::string>{"1.0/", "1.0/a.gz", "a.json"}));
}

}  // namespace
}  // namespace quorvane
