// What only the Windows build has to get right: both separators in arguments,
// drive letters and paths past MAX_PATH, UTF-8 names and texts over UTF-16
// calls, destinations that another process holds open, and console control
// events.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "helpers.h"
#include "scratch_file.h"
#include "sys.h"

namespace quorvane {
namespace {

using testkit::readText;
using testkit::writeText;

class Windows : public testkit::ToolTest {};

TEST_F(Windows, BothSeparatorsNameOneTree) {
  ASSERT_TRUE(testkit::makeDir(at("bin")));
  writeText(at("bin/app"), "abc");
  testkit::RunResult r = run({"-o", "out\\sub", "bin\\app", "1.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"-o", "out/sub", "bin/app", "1.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      testkit::listTree(at("out")),
      (std::vector<std::string>{"sub/", "sub/1.0/", "sub/1.0/1.1/", "sub/1.0/windows-amd64.gz",
                                "sub/1.1/", "sub/1.1/windows-amd64.gz", "sub/windows-amd64.json"}));
  // Paths the tool builds use "\".
  r = run({"-o", "out/sub", "-platform", "no/dir", "bin/app", "1.2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: open out\\sub\\no\\dir.json: " +
                       testkit::reason(0, testkit::kPathNotFound) + "\n");
}

TEST_F(Windows, PathsPastMaxPathWithADriveLetter) {
  // An absolute output directory of about 400 characters.
  std::string out = dir_;
  ASSERT_EQ(out[1], ':');
  while (out.size() < 400) out += "/directory-" + std::to_string(out.size());
  writeText(at("app"), "abc");
  testkit::RunResult r = run({"-o", out, "app", "1.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"-o", out, "app", "1.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::gunzip(readText(out + "/1.1/windows-amd64.gz")), "abc");
  EXPECT_TRUE(testkit::exists(out + "/1.0/1.1"));
  EXPECT_NE(readText(out + "/windows-amd64.json").find("\"Version\": \"1.1\""), std::string::npos);
}

TEST_F(Windows, RelativePathsPastMaxPathUnderADeepDirectory) {
  // A current directory of about 200 characters and a relative output
  // directory that takes the full path past 300.
  std::string deep = "d";
  while (deep.size() < 200 - dir_.size()) deep += "/deeper-" + std::to_string(deep.size());
  const std::string rel = "out-" + std::string(60, 'x') + "/sub-" + std::string(40, 'y');
  ASSERT_TRUE(CreateDirectoryW(std::wstring(dir_.begin(), dir_.end()).c_str(), nullptr) ||
              GetLastError() == ERROR_ALREADY_EXISTS);
  std::string walk = dir_;
  for (size_t at = 0; at <= deep.size();) {
    const size_t end = std::min(deep.find('/', at), deep.size());
    walk += "/" + deep.substr(at, end - at);
    ASSERT_TRUE(testkit::makeDir(walk)) << walk;
    at = end + 1;
  }
  writeText(walk + "/app", "abc");
  testkit::RunResult r = testkit::runTool(walk, {"-o", rel, "app", "1.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::gunzip(readText(walk + "/" + rel + "/1.0/windows-amd64.gz")), "abc");
}

TEST_F(Windows, ExecutablesDeclareThemselvesLongPathAware) {
  const std::string bin = QUORVANE_BIN;
  const std::string path = bin.starts_with('/') ? "Z:" + bin : bin;
  HMODULE module = LoadLibraryExW(std::wstring(path.begin(), path.end()).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  const char* text = static_cast<const char*>(LockResource(LoadResource(module, found)));
  const std::string manifest(text, SizeofResource(module, found));
  EXPECT_NE(manifest.find("<longPathAware"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos) << manifest;
  FreeLibrary(module);
}

TEST_F(Windows, Utf8NamesAndTexts) {
  const std::string desc = "\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac";  // é日本
  const std::string name = "\xe6\x97\xa5\xe6\x9c\xac.bin";      // 日本.bin
  ASSERT_TRUE(testkit::makeDir(at("bin")));
  writeText(at("bin/" + name), "abc");
  testkit::RunResult r = run({"-desc", desc, "bin", "1.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[quorvane -desc " + desc + " bin 1.0]\nwindows-amd64\nbin\n1.0\n" + desc +
                       "\npublic\n");
  const std::string manifest = readText(at("public/" + name + ".json"));
  EXPECT_NE(manifest.find("\"Desc\": \"" + desc + "\""), std::string::npos) << manifest;
  EXPECT_EQ(testkit::gunzip(readText(at("public/1.0/" + name + ".gz"))), "abc");
}

TEST_F(Windows, NamesThatWindowsMapsElsewhereStopTheRunBeforeItWrites) {
  ASSERT_TRUE(testkit::makeDir(at("work")));
  writeText(at("work/app"), "abc");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-o", "out", "app", "..\\escape"},
       "panic: version ..\\escape: leads outside the output directory\n"},
      {{"-o", "out", "-platform", "..\\esc", "app", "1.0"},
       "panic: platform ..\\esc: leads outside the output directory\n"},
      {{"-o", "out", "app", "C:x"}, "panic: version C:x: names a drive or a network share\n"},
      {{"-o", "out", "-platform", "aux", "app", "1.0"},
       "panic: platform aux: is a name that Windows reserves for a device\n"},
      {{"-o", "out", "-platform", "nul.x", "app", "1.0"},
       "panic: platform nul.x: is a name that Windows reserves for a device\n"},
      {{"-o", "out", "app", "1.0."},
       "panic: version 1.0.: ends a name with a dot or a space, which Windows drops\n"},
      {{"-o", "out", "-platform", "ab:c", "app", "1.0"},
       "panic: platform ab:c: holds a character that Windows does not allow in names\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    testkit::RunResult r = testkit::runTool(at("work"), c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(testkit::listTree(dir_), (std::vector<std::string>{"work/", "work/app"}));
  }
}

TEST_F(Windows, BareDriveIsTheDrivesCurrentDirectory) {
  // The tool runs in the scratch directory, which is the current directory
  // of its drive: "-o X:" publishes there, and the walk stays there.
  ASSERT_EQ(dir_[1], ':');
  const std::string drive = dir_.substr(0, 2);
  writeText(at("app"), "abc");
  ASSERT_EQ(run({"-o", drive, "app", "1.0"}).status, 0);
  testkit::RunResult r = run({"-o", drive, "app", "1.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::manifestDigest(at("windows-amd64.json")), testkit::digestOf("abc"));
  EXPECT_EQ(testkit::gunzip(readText(at("1.1/windows-amd64.gz"))), "abc");
  EXPECT_TRUE(testkit::exists(at("1.0/1.1")));
  EXPECT_FALSE(testkit::exists(drive + "/windows-amd64.json"));
  EXPECT_FALSE(testkit::exists(drive + "/windows/1.1"));
}

TEST_F(Windows, CommandLinesThatWindowsMisreadsAreRefused) {
  ASSERT_TRUE(testkit::makeDir(at("work")));
  writeText(at("work/app"), "abc");
  const std::string drops = ": ends a name with a dot or a space, which Windows drops\n";
  const struct {
    std::vector<std::string> args;
    std::string errStart;
  } cases[] = {
      // "set OUT=public " in a batch file.
      {{"-o", "pubA ", "app", "1.0"}, "panic: output directory pubA " + drops},
      {{"-o", "pubC. ", "app", "1.0"}, "panic: output directory pubC. " + drops},
      {{"-o", "sub/pubD ", "app", "1.0"}, "panic: output directory sub/pubD " + drops},
      // -o "C:\out\" app.bin 1.0: the escaped quote swallows the rest.
      {{"-o", "C:\\out\" app 1.0"}, "argument holds a double quote: C:\\out\" app 1.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errStart);
    testkit::RunResult r = testkit::runTool(at("work"), c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
    EXPECT_EQ(testkit::listTree(dir_), (std::vector<std::string>{"work/", "work/app"}));
  }
  // "." and ".." stay usable.
  testkit::RunResult r = testkit::runTool(at("work"), {"-o", "..\\.\\out", "app", "1.0"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Windows, VersionsThatDifferOnlyInCaseAreRefused) {
  writeText(at("app"), "abc");
  for (const char* v : {"0.9", "1.0-RC"}) ASSERT_EQ(run({"app", v}).status, 0) << v;
  const auto before = testkit::snapshot(at("public"));
  testkit::RunResult r = run({"app", "1.0-rc"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "panic: version 1.0-rc: release 1.0-RC differs only in case, and would be published "
            "into\n");
  EXPECT_EQ(testkit::snapshot(at("public")), before);
}

// Opens `path` as another program would, with `access` and `share`; the
// handle is closed after `ms` milliseconds, or when `closeNow` is called.
class Holder {
 public:
  Holder(const std::string& path, DWORD access, DWORD share, DWORD ms) {
    handle_ = CreateFileW(std::wstring(path.begin(), path.end()).c_str(), access, share, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    if (ms != INFINITE)
      thread_ = std::thread([this, ms] {
        Sleep(ms);
        closeNow();
      });
  }
  ~Holder() {
    if (thread_.joinable()) thread_.join();
    closeNow();
  }
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
  void closeNow() {
    const HANDLE h = handle_.exchange(INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }

 private:
  std::atomic<HANDLE> handle_;
  std::thread thread_;
};

TEST_F(Windows, InputThatABuildStillWritesIsWaitedForOrRefused) {
  writeText(at("app"), "abc");
  {
    // The build lets go after a moment: published whole.
    Holder writer(at("app"), GENERIC_WRITE, FILE_SHARE_READ, 1500);
    ASSERT_TRUE(writer.held());
    testkit::RunResult r = run({"app", "1.0"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(testkit::manifestDigest(at("public/windows-amd64.json")), testkit::digestOf("abc"));
  const auto before = testkit::snapshot(at("public"));
  Holder writer(at("app"), GENERIC_WRITE, FILE_SHARE_READ, INFINITE);
  ASSERT_TRUE(writer.held());
  testkit::RunResult r = run({"app", "1.1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "panic: read app: another process has it open for writing\n");
  EXPECT_EQ(testkit::snapshot(at("public")), before);
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
}

TEST_F(Windows, NewImageThatAScannerHoldsIsWaitedFor) {
  writeText(at("app"), "abc");
  for (const char* v : {"0.8", "0.9", "1.0"}) ASSERT_EQ(run({"app", v}).status, 0) << v;
  writeText(at("app"), "abcd");
  // As soon as the new image appears, it is opened with no sharing for 2 s.
  std::atomic<bool> stop{false};
  std::thread scanner([&] {
    if (!testkit::waitFor(
            [&] { return stop || testkit::exists(at("public/1.1/windows-amd64.gz")); }))
      return;
    Holder exclusive(at("public/1.1/windows-amd64.gz"), GENERIC_READ, 0, 2000);
  });
  testkit::RunResult r = run({"app", "1.1"});
  stop = true;
  scanner.join();
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* marker : {"public/0.8/1.1", "public/0.9/1.1", "public/1.0/1.1"})
    EXPECT_TRUE(testkit::exists(at(marker))) << marker;
}

TEST_F(Windows, ReadOnlyFilesAreReplacedAndLeaveNothingBehind) {
  writeText(at("app"), "abc");
  ASSERT_EQ(run({"app", "1.0"}).status, 0);
  for (const char* file : {"public/1.0/windows-amd64.gz", "public/windows-amd64.json"}) {
    const std::string path = at(file);
    ASSERT_TRUE(SetFileAttributesW(std::wstring(path.begin(), path.end()).c_str(),
                                   FILE_ATTRIBUTE_READONLY));
  }
  writeText(at("app"), "abcd");
  testkit::RunResult r = run({"app", "1.0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::manifestDigest(at("public/windows-amd64.json")), testkit::digestOf("abcd"));
  EXPECT_EQ(testkit::gunzip(readText(at("public/1.0/windows-amd64.gz"))), "abcd");
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
  // A read-only leftover of a killed run is swept by the next one.
  writeText(at("public/1.0/.quorvane-AbCdEfGhIjKl.tmp"), "x");
  const std::string left = at("public/1.0/.quorvane-AbCdEfGhIjKl.tmp");
  ASSERT_TRUE(
      SetFileAttributesW(std::wstring(left.begin(), left.end()).c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(run({"app", "1.1"}).status, 0);
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
}

TEST_F(Windows, ReplacedImageThatAReaderHoldsIsNotLeftBehind) {
  writeText(at("app"), "abc");
  ASSERT_EQ(run({"app", "1.0"}).status, 0);
  writeText(at("app"), "abcd");
  {
    // A reader of the old image that shares no deletion, for a moment past
    // the end of the publish.
    Holder reader(at("public/1.0/windows-amd64.gz"), GENERIC_READ, FILE_SHARE_READ, 3000);
    ASSERT_TRUE(reader.held());
    testkit::RunResult r = run({"app", "1.0"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
}

TEST_F(Windows, ARunningProgramIsRenamedAsideToBeReplaced) {
  // The target loaded as an image, as a running program's file is: it can
  // be renamed, but neither replaced nor removed while it is.
  writeText(at("app.exe"), testkit::ownExecutable());
  const std::string appPath = at("app.exe"), probePath = at("probe");
  const std::wstring app(appPath.begin(), appPath.end()), probe(probePath.begin(), probePath.end());
  HANDLE file =
      CreateFileW(app.c_str(), GENERIC_READ | GENERIC_EXECUTE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE image = CreateFileMappingW(file, nullptr, PAGE_EXECUTE_READ | SEC_IMAGE, 0, 0, nullptr);
  ASSERT_NE(image, nullptr);
  const void* view = MapViewOfFile(image, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  auto letGo = [&] {
    UnmapViewOfFile(view);
    CloseHandle(image);
    CloseHandle(file);
  };
  writeText(at("probe"), "x");
  if (MoveFileExW(probe.c_str(), app.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    letGo();
    GTEST_SKIP() << "this host replaces a file loaded as an image in place";
  }
  writeText(at("new.exe"), "the new release");
  std::string err;
  EXPECT_TRUE(replaceInUse(at("new.exe"), at("app.exe"), &err)) << err;
  EXPECT_EQ(readText(at("app.exe")), "the new release");
  // The old program, aside under a temporary's name while it is held ...
  EXPECT_EQ(testkit::temporaries(dir_).size(), 1u);
  letGo();
  // ... is swept by the next update once nothing holds it.
  std::vector<DirEntry> entries;
  ASSERT_TRUE(listDirectory(dir_, &entries, &err)) << err;
  removeStaleUpdateScratch(dir_, entries);
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
}

TEST_F(Windows, CheckerWaitsForAManifestHeldForAMoment) {
  writeText(at("app"), "abc");
  ASSERT_EQ(run({"app", "1.0"}).status, 0);
  Holder exclusive(at("public/windows-amd64.json"), GENERIC_READ, 0, 1500);
  ASSERT_TRUE(exclusive.held());
  testkit::RunResult r = testkit::startVerifier(dir_, {"public"}).finish();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with(", problems: 0\n")) << r.out;
}

// Release 1.0 ("abc") published, its manifest held open by a reader that
// does not let it be replaced, and "abcd" ready as the next binary.
class HeldManifest : public Windows {
 protected:
  void SetUp() override {
    Windows::SetUp();
    writeText(at("app"), "abc");
    ASSERT_EQ(run({"app", "1.0"}).status, 0);
    before_ = testkit::snapshot(at("public"));
    const std::string path = at("public/windows-amd64.json");
    const std::wstring w(path.begin(), path.end());  // ASCII here
    reader_ =
        CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader_, INVALID_HANDLE_VALUE);
    writeText(at("app"), "abcd");
  }
  void TearDown() override {
    letGo();
    Windows::TearDown();
  }
  void letGo() {
    if (reader_ != INVALID_HANDLE_VALUE) CloseHandle(reader_);
    reader_ = INVALID_HANDLE_VALUE;
  }

  static constexpr const char* kNoConsoleEvents =
      "no console control event can be sent here (Wine delivers none); this runs on Windows";

  // Starts the tool with `args` in a process group of its own, sends it
  // Ctrl+Break once `ready` says so, and lets the reader go once it has
  // ended (within 5 s, or the test fails) with `r`. False where no console
  // event can be sent. Console events travel through a console: this
  // process gets one (run from a pipe it has none) for the tool to share;
  // standard output and error stay where the C runtime has them.
  bool interruptWhen(const std::vector<std::string>& args, const std::function<bool()>& ready,
                     testkit::RunResult* r) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
    if (GetConsoleWindow() == nullptr && AllocConsole()) {
      SetStdHandle(STD_OUTPUT_HANDLE, out);
      SetStdHandle(STD_ERROR_HANDLE, err);
    }
    testkit::RunningTool tool = testkit::startToolInNewProcessGroup(dir_, args);
    EXPECT_TRUE(testkit::waitFor(ready));
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(tool.pid))) {
      letGo();
      *r = tool.finish();
      return false;
    }
    const bool ended = tool.finishWithin(5, r);
    letGo();
    EXPECT_TRUE(ended);
    return true;
  }

  std::map<std::string, std::string> before_;  // the tree with release 1.0
  HANDLE reader_ = INVALID_HANDLE_VALUE;
};

TEST_F(HeldManifest, ReplacedOnceLetGo) {
  testkit::RunningTool tool = testkit::startTool(dir_, {"app", "1.1"});
  // The image is in place before the manifest: from then on the tool waits
  // for the reader to let go.
  ASSERT_TRUE(testkit::waitFor([&] { return testkit::exists(at("public/1.1/windows-amd64.gz")); }));
  EXPECT_NE(readText(at("public/windows-amd64.json")).find("\"1.0\""), std::string::npos);
  letGo();
  testkit::RunResult r;
  ASSERT_TRUE(tool.finishWithin(20, &r));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::manifestDigest(at("public/windows-amd64.json")), testkit::digestOf("abcd"));
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
}

TEST_F(HeldManifest, HeldTooLongLeavesTheReleaseAsItWas) {
  // The reader does not let go within the tool's patience: the image, already
  // replaced, goes back, so the manifest still describes its release.
  testkit::RunResult r = run({"app", "1.0"});
  letGo();
  EXPECT_EQ(r.status, 2);
  const std::string first = "panic: rename public\\windows-amd64.json: ";
  EXPECT_TRUE(r.err.starts_with(first)) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("\nrelease 1.0 of windows-amd64 was not published; "
                      "public\\1.0\\windows-amd64.gz is as it was\n"))
      << r.err;
  EXPECT_EQ(testkit::snapshot(at("public")), before_);
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
}

TEST_F(HeldManifest, CtrlBreakRemovesTheTemporaries) {
  // The manifest's temporary waits while the reader holds the manifest open.
  testkit::RunResult r;
  if (!interruptWhen(
          {"app", "1.1"}, [&] { return !testkit::temporaries(dir_).empty(); }, &r))
    GTEST_SKIP() << kNoConsoleEvents;
  EXPECT_EQ(r.status, 128 + 15);
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
  EXPECT_EQ(testkit::snapshot(at("public")).at("windows-amd64.json"),
            before_.at("windows-amd64.json"));
}

TEST_F(HeldManifest, CtrlBreakWhileWaitingPutsTheReplacedImageBack) {
  // Republishing 1.0: the new image is in place and the manifest waits.
  testkit::RunResult r;
  if (!interruptWhen(
          {"app", "1.0"},
          [&] {
            return testkit::gunzip(readText(at("public/1.0/windows-amd64.gz"))) ==
                   std::string("abcd");
          },
          &r))
    GTEST_SKIP() << kNoConsoleEvents;
  EXPECT_EQ(r.status, 128 + 15);
  EXPECT_EQ(testkit::snapshot(at("public")), before_);
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvane
