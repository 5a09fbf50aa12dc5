// Signed trees: keys made by minisign itself, trees published with them and
// checked by `minisign -V` and by quorvane-verify, keys that must not open,
// a signed tree that a run without the key must not touch, tampering of
// every kind, the order in which a signed publish renames its files, and
// the signatures a web server serves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base64.h"
#include "fetch.h"
#include "helpers.h"
#include "signature.h"
#include "web_server.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testkit::readText;
using testkit::writeText;

// The password of enc.key. The wrong password tried below is its beginning, so one search for
// "correct horse" finds either of them in a run's output.
constexpr const char* kPassword = "correct horse battery";

// Runs a shell command line; its exit status.
int shell(const std::string& command) {
  // system() returns a wait status, not an exit code. A shell that ended in another way than by
  // exiting, such as by a signal, gives 128, so it can't pass for success.
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string quoted(const std::string& text) {
  std::string q = "'";
  // Within single quotes the shell takes everything literally except the quote itself, so each one
  // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Whether `minisign -V` accepts the signature beside `file` by `pub`.
bool minisignAccepts(const std::string& file, const std::string& pub) {
  // minisign looks for the signature at the file's name plus .minisig. Its exit status alone
  // decides here, so a missing signature counts as not accepted.
  return shell("minisign -q -Vm " + quoted(file) + " -p " + quoted(pub) + " >/dev/null 2>&1") == 0;
}

// The trusted comment of the signature beside `file`.
std::string trustedComment(const std::string& file) {
  std::ifstream in(file + ".minisig");
  std::string line;
  // The match is at the start of the line because "untrusted comment: " holds the same words two
  // letters in. The prefix is 17 characters long; without a signature file or such a line the
  // result is empty, which fails the callers' checks.
  while (std::getline(in, line))
    if (line.starts_with("trusted comment: ")) return line.substr(17);
  return "";
}

// Fixture for trees signed with real minisign keys. The keys are static and shared by the tests of
// a suite, while the directory of a test comes from ToolTest; tests only read the keys, or alter
// copies of their text, so none depends on another.
class Signing : public testkit::ToolTest {
 protected:
  // Keys made once for every test, by minisign: unencrypted, encrypted with
  // kPassword (given on its standard input), and a second unencrypted one.
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time from using, or removing, each
    // other's keys.
    keys_ = fs::temp_directory_path() / ("quorvane-keys-" + std::to_string(getpid()));
    fs::create_directories(keys_);
    // Without minisign made_ stays false, and SetUp() then skips each test instead of letting it
    // fail.
    if (shell("command -v minisign >/dev/null") != 0) return;
    const std::string k = keys_.string();
    // The -W keys have no password. For enc.key minisign asks for the password and its repetition,
    // hence the two printed lines. The steps are joined by &&, so made_ is true only when all
    // three key pairs were made.
    made_ = shell("cd " + quoted(k) +
                  " && minisign -G -W -p plain.pub -s plain.key >/dev/null 2>&1"
                  " && minisign -G -W -p other.pub -s other.key >/dev/null 2>&1"
                  " && printf '%s\\n%s\\n' " +
                  quoted(kPassword) + " " + quoted(kPassword) +
                  " | minisign -G -p enc.pub -s enc.key >/dev/null 2>&1") == 0;
  }
  // SignedInterruption derives from this fixture and runs as a suite of its own, so setup makes
  // keys under the same path again; removing the directory here lets it start from an empty one.
  static void TearDownTestSuite() { fs::remove_all(keys_); }

  void SetUp() override {
    ToolTest::SetUp();
    // A skip in SetUp() also keeps the test's body from running, so the bodies can rely on the
    // keys being there.
    if (!made_) GTEST_SKIP() << "needs minisign (Debian: minisign)";
  }
  static std::string key(const std::string& name) { return (keys_ / name).string(); }
  // Gives the key as a path. The variable also takes the key file's text, which some tests below
  // pass instead.
  static std::map<std::string, std::string> signingWith(const std::string& name) {
    return {{"QUORVANE_SIGNING_KEY", key(name + ".key")}};
  }
  // Publishes `content` as `release` into public, signed with the key `name`.
  void publishSigned(const std::string& content, const std::string& release,
                     const std::string& name = "plain") {
    writeText(at("app"), content);
    const testkit::RunResult r = run({"app", release}, signingWith(name));
    // A failed ASSERT returns from this helper only: the test is marked as failed, but its body
    // goes on after the call.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  testkit::RunResult verify(const std::vector<std::string>& args) {
    return testkit::startVerifier(dir_, args).finish();
  }

  static inline fs::path keys_;
  static inline bool made_ = false;
};

TEST_F(Signing, PublishedFilesAreSignedForMinisignAndTheChecker) {
  // Single file, a republish of the same version, a second version, and an
  // input directory with a platform in a folder of its own; the key as a
  // path and as the key file's text.
  publishSigned("one", "1.0");
  // Replaces an image and a manifest that are signed already, so the checks below fail if either
  // signature is left over from the first publish.
  publishSigned("one, again", "1.0");
  writeText(at("app"), "two");
  const testkit::RunResult text =
      run({"app", "1.1"}, {{"QUORVANE_SIGNING_KEY", readText(key("plain.key"))}});
  ASSERT_EQ(text.status, 0) << text.err;
  fs::create_directories(at("bins"));
  // 3 MiB of sample data, so that one image is far larger than the few bytes of the others.
  writeText(at("bins/linux-amd64"), testkit::sampleBytes(3 << 20, 5));
  writeText(at("bins/darwin-arm64"), "mac");
  const testkit::RunResult dir = run({"bins", "1.1"}, signingWith("plain"));
  ASSERT_EQ(dir.status, 0) << dir.err;

  // Paths are relative to the output directory, which is also how the trusted comment has to name
  // them: file:1.1/linux-amd64.gz, without public/ in front.
  for (const std::string inTree :
       {"windows-amd64.json", "linux-amd64.json", "darwin-arm64.json", "1.0/windows-amd64.gz",
        "1.1/windows-amd64.gz", "1.1/linux-amd64.gz", "1.1/darwin-arm64.gz"}) {
    SCOPED_TRACE(inTree);
    const std::string file = at("public/" + inTree);
    EXPECT_TRUE(minisignAccepts(file, key("plain.pub")));
    EXPECT_FALSE(minisignAccepts(file, key("other.pub")));
    const std::string comment = trustedComment(file);
    // The tabs on both sides make this match a whole field, so a longer path that merely contains
    // the name doesn't pass.
    EXPECT_NE(comment.find("\tfile:" + inTree + "\t"), std::string::npos) << comment;
    // The label has 10 characters and a present-day Unix time in seconds has 10 digits, which
    // together are the 20 characters compared below.
    EXPECT_TRUE(comment.starts_with("timestamp:")) << comment;
  }
  // The same instant in the manifest's signature and its image's.
  EXPECT_EQ(trustedComment(at("public/linux-amd64.json")).substr(0, 20),
            trustedComment(at("public/1.1/linux-amd64.gz")).substr(0, 20));

  const testkit::RunResult checked = verify({"-pubkey", key("plain.pub"), "public"});
  EXPECT_EQ(checked.status, 0) << checked.out;
  // The key's Base64 line alone, as minisign -P takes it.
  std::string line = readText(key("plain.pub"));
  // A public key file is a comment line followed by the Base64 line. Cutting after the first line
  // end and dropping the last character, the closing line end, leaves the bare key.
  line = line.substr(line.find('\n') + 1);
  line.pop_back();
  EXPECT_EQ(verify({"-pubkey", line, "public"}).status, 0);
  const testkit::RunResult foreign = verify({"-pubkey", key("other.pub"), "public"});
  // The checker exits with 1 when it finds problems, while the publishing tool's panics exit with
  // 2.
  EXPECT_EQ(foreign.status, 1);
  EXPECT_NE(foreign.out.find("public/1.0/windows-amd64.gz.minisig: signed by key "),
            std::string::npos)
      << foreign.out;
}

TEST_F(Signing, EncryptedKeyOpensWithItsPasswordOnly) {
  const std::string keyText = readText(key("enc.key"));
  // The first 40 characters of the Base64 line are enough to recognize the key if any output or
  // environment repeats it.
  const std::string keyLine = keyText.substr(keyText.find('\n') + 1, 40);
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string said;  // "" when the publish works
  } cases[] = {
      {"right password", {{"QUORVANE_SIGNING_KEY_PASSWORD", kPassword}}, ""},
      {"wrong password",
       {{"QUORVANE_SIGNING_KEY_PASSWORD", "correct horse"}},
       "panic: QUORVANE_SIGNING_KEY_PASSWORD is not the password of QUORVANE_SIGNING_KEY\n"},
      {"no password",
       {},
       "panic: QUORVANE_SIGNING_KEY: the key is encrypted: set "
       "QUORVANE_SIGNING_KEY_PASSWORD\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves a published tree behind. Without this removal the later cases could
    // not show that a refused run creates nothing.
    fs::remove_all(at("public"));
    std::map<std::string, std::string> env = c.env;
    // Passes the text of the key, not its path, so the searches below would notice a message that
    // quotes the variable's value.
    env["QUORVANE_SIGNING_KEY"] = keyText;
    writeText(at("app"), "secret app");
    const testkit::RunResult r = run({"app", "1.0"}, env);
    // An empty expected message marks the case that has to publish; the others go on to the checks
    // of a refusal.
    if (c.said.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(minisignAccepts(at("public/windows-amd64.json"), key("enc.pub")));
      EXPECT_TRUE(minisignAccepts(at("public/1.0/windows-amd64.gz"), key("enc.pub")));
      continue;
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.said);
    EXPECT_FALSE(testkit::exists(at("public")));  // nothing written, not even the directory
    // Standard output is searched too, since only standard error is compared in full above.
    for (const std::string& out : {r.out, r.err}) {
      EXPECT_EQ(out.find(keyLine), std::string::npos);
      EXPECT_EQ(out.find("correct horse"), std::string::npos);
    }
  }
}

// Each value has to be refused while the key is being opened, before the output directory exists,
// and with a message that tells the causes apart without repeating the value.
TEST_F(Signing, KeysThatDoNotOpenStopBeforeAnythingIsWritten) {
  // Character 149 of the Base64 line, counted from 0, carries bits of bytes 111 and 112 of the
  // decoded key. The public half takes bytes 94 to 125, so the text still decodes and has its full
  // length, and only the comparison of the halves can fail.
  std::string damaged = readText(key("plain.key"));
  // A byte of the secret key's public half, in the Base64 line's middle.
  char& c = damaged[damaged.find('\n') + 150];
  c = c == 'A' ? 'B' : 'A';
  // An encrypted key whose scrypt settings ask for 2^40 operations: opened,
  // it would keep the run busy for hours.
  std::string costly = readText(key("enc.key"));
  {
    // The Base64 line starts after the comment line and runs to the next line end; both have to be
    // left out for the text to decode.
    const size_t line = costly.find('\n') + 1;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(decodeBase64(costly.substr(line, costly.find('\n', line) - line), &bytes));
    // The offset skips 6 bytes of algorithm identifiers and 32 of salt. Byte 5 of the
    // little-endian count that follows has the weight 2^(8*5), so a 1 there adds 2^40.
    bytes[6 + 32 + 5] = 1;  // opslimit, little-endian: 2^40
    costly = costly.substr(0, line) + base64(bytes) + "\n";
  }
  const struct {
    const char* name;
    // Put into the variable as it is, so a path and a key's text go through the same decision
    // about which of the two it is.
    std::string value;
    std::string said;  // after "panic: QUORVANE_SIGNING_KEY: "
  } cases[] = {
      {"a missing file", at("nokey"), "names no file, and holds no minisign secret key\n"},
      {"a directory", at("."), "the key file it names: "},
      {"a public key", readText(key("plain.pub")), "not a minisign secret key\n"},
      {"text that is no key", "untrusted comment: x\nnot base64 at all\n",
       "not a minisign secret key\n"},
      {"a key line cut short", readText(key("plain.key")).substr(0, 120),
       "not a minisign secret key\n"},
      {"a damaged key", damaged, "the secret key is damaged (its halves do not match)\n"},
      {"a huge scrypt cost", costly,
       "the key's password derivation asks for more work or memory than minisign's\n"},
  };
  fs::create_directories(at("bins"));
  writeText(at("bins/linux-amd64"), "bin");
  writeText(at("app"), "bin");
  for (const auto& k : cases) {
    // A single file and an input directory both have to open the key before they create anything,
    // so each value is tried with both.
    for (const char* input : {"app", "bins"}) {
      SCOPED_TRACE(std::string(k.name) + ", input " + input);
      const testkit::RunResult r = run({input, "1.0"}, {{"QUORVANE_SIGNING_KEY", k.value}});
      EXPECT_EQ(r.status, 2);
      // Only the beginning is compared, because the message about a directory goes on with the
      // reason why it could not be read.
      EXPECT_TRUE(r.err.starts_with("panic: QUORVANE_SIGNING_KEY: " + k.said)) << r.err;
      EXPECT_FALSE(testkit::exists(at("public")));
      // Never echoed, path or key text: a path may be a mistyped key.
      EXPECT_EQ(r.err.find(k.value.substr(k.value.size() / 2)), std::string::npos) << r.err;
    }
  }
}

TEST_F(Signing, KeyTextIsTakenWithoutTheBlanksAroundItAndAFileByItsName) {
  const std::string keyText = readText(key("plain.key"));
  const std::string keyLine = keyText.substr(keyText.find('\n') + 1);
  // A file whose name is not trimmed, and holds a line end.
  const std::string oddName = at("my key\n");
  writeText(oddName, keyText);
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"the Base64 line after a blank", " " + keyLine},
      {"the text with Windows line ends", "\r\n" + keyText.substr(0, keyText.size() - 1) + "\r\n"},
      {"a path holding a line end", oddName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at("public"));
    writeText(at("app"), "bin");
    const testkit::RunResult r = run({"app", "1.0"}, {{"QUORVANE_SIGNING_KEY", c.value}});
    ASSERT_EQ(r.status, 0) << r.err;
    // A status of 0 alone would not show which key was used; acceptance by plain.pub does.
    EXPECT_TRUE(minisignAccepts(at("public/1.0/windows-amd64.gz"), key("plain.pub")));
  }
}

TEST_F(Signing, TheKeyAndPasswordLeaveTheEnvironmentAndNoCoreIsDumped) {
#ifdef QUORVANE_EMULATOR
  GTEST_SKIP() << "the emulator shows its own environment and limits";
#endif
  const std::string keyText = readText(key("enc.key"));
  const std::string keyLine = keyText.substr(keyText.find('\n') + 1, 40);
  writeText(at("app"), "bin");
  // Holds the run right after the image's rename and creates the file held as the sign of it. The
  // image's signature is in place by then, so the key has been opened and used while the process
  // can still be looked at.
  auto env = testkit::faultShim({{"QUORVANE_HOLD_AFTER_RENAME", ".gz:" + at("held")}});
  env["QUORVANE_SIGNING_KEY"] = keyText;
  env["QUORVANE_SIGNING_KEY_PASSWORD"] = kPassword;
  testkit::RunningTool tool = testkit::startTool(dir_, {"app", "1.0"}, {}, env);
  ASSERT_TRUE(testkit::waitFor([&] { return testkit::exists(at("held")); }));
  const std::string proc = "/proc/" + std::to_string(tool.pid);
  // The kernel shows the memory that held the environment at the start of the process. unsetenv()
  // drops a variable from the list but leaves its bytes there, so this check passes only if the
  // bytes themselves are gone.
  const std::string environ = readText(proc + "/environ");
  const std::string limits = readText(proc + "/limits");
  // Comes after both reads, since a process that has ended no longer shows its environment. The
  // run's status is not checked, because it was stopped on purpose.
  kill(tool.pid, SIGTERM);
  testkit::RunResult r;
  ASSERT_TRUE(tool.finishWithin(20, &r));
  ASSERT_NE(environ.find("QUORVANE_HOLD_AFTER_RENAME="), std::string::npos);  // it was read
  EXPECT_EQ(environ.find(keyLine), std::string::npos);
  EXPECT_EQ(environ.find(kPassword), std::string::npos);
  // The two zeros are the soft and the hard limit. With the hard one at 0 too, an unprivileged
  // process can't raise the limit again.
  EXPECT_NE(limits.find("Max core file size        0                    0 "), std::string::npos)
      << limits;
}

TEST_F(Signing, ASignedTreeIsNotTouchedWithoutTheKey) {
  publishSigned("one", "1.0");
  fs::create_directories(at("bins"));
  // Sorts before windows-amd64, so a tool that looked for signatures one platform at a time would
  // have published this one before it stopped at the signed one.
  writeText(at("bins/aaa-new"), "new platform");
  writeText(at("bins/windows-amd64"), "signed platform");
  // Taken once for all cases: no run below may change the tree, so each starts from the same state
  // and is compared with the same snapshot.
  const auto before = testkit::snapshot(at("public"));
  const std::string replacing =
      "panic: replace public/windows-amd64.json: public/windows-amd64.json.minisig signs it: set "
      "QUORVANE_SIGNING_KEY\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {"the same version", {"app", "1.0"}, replacing},
      {"a new version, whose manifest replaces a signed one", {"app", "1.1"}, replacing},
      // Stopped before the unsigned platform that comes first is published.
      {"an input directory",
       {"bins", "1.1"},
       "panic: add public/aaa-new.json: public/1.0/windows-amd64.gz.minisig shows that the tree "
       "is signed: set QUORVANE_SIGNING_KEY\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run without any signing variables, which is the condition under test.
    const testkit::RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.said);
    EXPECT_EQ(testkit::snapshot(at("public")), before);
  }
  // Another platform, never signed, would be a file that no client which
  // checks signatures takes: its manifest is not added either.
  writeText(at("app"), "other");
  // No file of linux-amd64 exists yet, so nothing signed would be replaced. The refusal rests on
  // another platform's signature, which the message names.
  const testkit::RunResult added = run({"-platform", "linux-amd64", "app", "1.0"});
  EXPECT_EQ(added.status, 2);
  EXPECT_EQ(added.err,
            "panic: add public/linux-amd64.json: public/1.0/windows-amd64.gz.minisig "
            "shows that the tree is signed: set QUORVANE_SIGNING_KEY\n");
  EXPECT_EQ(testkit::snapshot(at("public")), before);
}

TEST_F(Signing, TamperingIsCaught) {
  publishSigned(testkit::sampleBytes(100000, 1), "1.0");
  publishSigned(testkit::sampleBytes(100000, 2), "1.1");
  // What an attacker who can write to the tree but has no key would serve:
  // another binary with a manifest that names its digest.
  fs::create_directories(at("evil"));
  writeText(at("evil/app"), "evil");
  // Publishes without a key, which is allowed because this output directory holds no signatures.
  // The version is 1.1 so that the files fit over those of the signed tree.
  ASSERT_EQ(run({"-o", "evil/public", "evil/app", "1.1"}).status, 0);
  const std::string good = at("public");
  const struct {
    const char* name;
    std::function<void(const std::string& tree)> tamper;
    // Follows the path of the tampered tree directly, so it starts with a slash when the report
    // names a file in the tree.
    std::string problem;     // in quorvane-verify's report
    // Left empty, minisign is not asked at all, as where both the file and its signature are
    // genuine but stand under another release's name.
    std::string rejectedBy;  // the file minisign -V must now reject, "" for none
  } cases[] = {
      {"another binary and its manifest",
       [&](const std::string& t) {
         // Replaces the manifest and the image but leaves their signatures, which then belong to
         // other bytes.
         fs::copy_file(at("evil/public/windows-amd64.json"), t + "/windows-amd64.json",
                       fs::copy_options::overwrite_existing);
         fs::copy_file(at("evil/public/1.1/windows-amd64.gz"), t + "/1.1/windows-amd64.gz",
                       fs::copy_options::overwrite_existing);
       },
       "/1.1/windows-amd64.gz.minisig: the signature does not match the file",
       "/1.1/windows-amd64.gz"},
      {"a changed byte in the manifest",
       [](const std::string& t) {
         std::string m = readText(t + "/windows-amd64.json");
         // Changing the case of one letter within a text keeps the manifest's length and its JSON
         // valid, so only the signature can tell.
         m[m.find("same update")] = 'S';
         writeText(t + "/windows-amd64.json", m);
       },
       "/windows-amd64.json.minisig: the signature does not match the file", "/windows-amd64.json"},
      {"a changed byte in a signature",
       [](const std::string& t) {
         std::string s = readText(t + "/windows-amd64.json.minisig");
         // Character 39 of the Base64 line holds the low bits of decoded byte 29. The algorithm
         // and key id take the first 10 bytes and the signature the next 64, so the key id still
         // matches and the report is about the signature, not the key.
         char& c = s[s.find('\n') + 40];
         c = c == 'A' ? 'B' : 'A';
         writeText(t + "/windows-amd64.json.minisig", s);
       },
       "/windows-amd64.json.minisig: the signature does not match the file", "/windows-amd64.json"},
      {"a changed trusted comment",
       [](const std::string& t) {
         std::string s = readText(t + "/windows-amd64.json.minisig");
         // Skips the 10 characters of the label to reach the first digit. The new digit always
         // differs from the old one. The file's own signature still matches, so the failure has to
         // come from the second signature, which covers the trusted comment.
         char& digit = s[s.find("timestamp:") + 10];
         digit = digit == '9' ? '8' : '9';
         writeText(t + "/windows-amd64.json.minisig", s);
       },
       "/windows-amd64.json.minisig: the trusted comment's signature does not match it",
       "/windows-amd64.json"},
      {"a signed image served under an older release's name",
       [](const std::string& t) {
         // Image and signature move together and still match each other. Only the file: field,
         // which names 1.1, shows that they don't belong under 1.0.
         for (const char* f : {"/windows-amd64.gz", "/windows-amd64.gz.minisig"})
           fs::copy_file(t + "/1.1" + f, t + "/1.0" + f, fs::copy_options::overwrite_existing);
       },
       "/1.0/windows-amd64.gz.minisig: the trusted comment names file:1.1/windows-amd64.gz, "
       "not file:1.0/windows-amd64.gz",
       ""},
      {"a signature by another key",
       [this](const std::string& t) {
         // The trusted comment names the right file, so the key is the one thing wrong with this
         // signature. Input comes from /dev/null so that minisign can't wait for an answer.
         ASSERT_EQ(shell("minisign -S -s " + quoted(key("other.key")) + " -m " +
                         quoted(t + "/windows-amd64.json") + " -t 'file:windows-amd64.json' " +
                         ">/dev/null 2>&1 </dev/null"),
                   0);
       },
       "/windows-amd64.json.minisig: signed by key ", "/windows-amd64.json"},
      {"a signature removed",
       [](const std::string& t) { fs::remove(t + "/1.1/windows-amd64.gz.minisig"); },
       "/1.1/windows-amd64.gz: not signed: open ", "/1.1/windows-amd64.gz"},
      {"a trusted comment that ends in a carriage return",
       [](const std::string& t) {
         std::string s = readText(t + "/windows-amd64.json.minisig");
         // The line end in the search text keeps it from matching inside "untrusted comment: ".
         // Adding 1 steps over that line end, so the next one found closes the trusted comment,
         // and the carriage returns go right before it.
         s.insert(s.find('\n', s.find("\ntrusted comment: ") + 1), "\r\r");
         writeText(t + "/windows-amd64.json.minisig", s);
       },
       "/windows-amd64.json.minisig: malformed signature: its trusted comment ends in a carriage "
       "return",
       ""},
      {"a trusted comment holding a control character",
       [](const std::string& t) {
         std::string s = readText(t + "/windows-amd64.json.minisig");
         // Goes between the tab and the field's name. The text is refused as malformed, whatever
         // its signatures say.
         s.insert(s.find("\tfile:") + 1, "\x1b");
         writeText(t + "/windows-amd64.json.minisig", s);
       },
       "/windows-amd64.json.minisig: malformed signature: its trusted comment holds a control "
       "character other than a tab",
       ""},
      {"a signature that is no signature",
       [](const std::string& t) { writeText(t + "/1.0/windows-amd64.gz.minisig", "hello\n"); },
       "/1.0/windows-amd64.gz.minisig: malformed signature: not the four lines of a signature",
       "/1.0/windows-amd64.gz"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tree = at("tampered" + std::to_string(n++));
    // Each case alters a fresh copy, so changes don't add up and the report can only be about this
    // one.
    fs::copy(good, tree, fs::copy_options::recursive);
    c.tamper(tree);
    const testkit::RunResult r = verify({"-pubkey", key("plain.pub"), tree});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(tree + c.problem), std::string::npos) << r.out;
    if (!c.rejectedBy.empty()) {
      EXPECT_FALSE(minisignAccepts(tree + c.rejectedBy, key("plain.pub")));
    }
  }
  // The original tree still passes, which shows that the cases worked on their copies and that the
  // reports came from the tampering.
  EXPECT_EQ(verify({"-pubkey", key("plain.pub"), "public"}).status, 0);
}

TEST_F(Signing, ASignatureWithoutItsFileIsAProblem) {
  publishSigned("one", "1.0");
  publishSigned("two", "1.1");
  fs::remove(at("public/1.0/windows-amd64.gz"));
  // Not even a well-formed signature, yet the report has to be that its file is missing.
  writeText(at("public/stray.json.minisig"), "x");
  // Run without -pubkey: a signature whose file is gone is reported even when no key is given to
  // check signatures with.
  const testkit::RunResult r = verify({"public"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("public/1.0/windows-amd64.gz.minisig: a signature of windows-amd64.gz, "
                       "which is not there"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("public/stray.json.minisig: a signature of stray.json, which is not there"),
            std::string::npos)
      << r.out;
}

TEST_F(Signing, EachSignatureIsInPlaceBeforeItsFile) {
  // Held at the manifest's rename: the image and both signatures are new,
  // the manifest is the old one, and what is in place is signed.
  publishSigned("old", "1.0");
  const auto before = testkit::snapshot(at("public"));
  writeText(at("app"), "new");
  // This setting holds the run before the rename, unlike QUORVANE_HOLD_AFTER_RENAME. The
  // manifest's signature ends in .minisig, so it doesn't match .json and is renamed before the
  // hold.
  auto env = testkit::faultShim({{"QUORVANE_HOLD_RENAME", ".json:" + at("held")}});
  env["QUORVANE_SIGNING_KEY"] = key("plain.key");
  testkit::RunningTool tool = testkit::startTool(dir_, {"app", "1.0"}, {}, env);
  ASSERT_TRUE(testkit::waitFor([&] { return testkit::exists(at("held")); }));
  EXPECT_EQ(testkit::gunzip(readText(at("public/1.0/windows-amd64.gz"))), "new");
  EXPECT_TRUE(minisignAccepts(at("public/1.0/windows-amd64.gz"), key("plain.pub")));
  // At this point the old manifest stands beside the new signature. That window lasts until the
  // rename below, and the interruption tests cover a run that ends within it.
  EXPECT_EQ(readText(at("public/windows-amd64.json")), before.at("windows-amd64.json"));
  EXPECT_NE(readText(at("public/windows-amd64.json.minisig")),
            before.at("windows-amd64.json.minisig"));
  // Creating held.go lets the held rename go on.
  writeText(at("held.go"), "");
  testkit::RunResult r;
  ASSERT_TRUE(tool.finishWithin(20, &r));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(verify({"-pubkey", key("plain.pub"), "public"}).status, 0);
}

// The steps of a signed publish of a new release, and whether the new
// manifest ends in place when the run is interrupted there (the manifest's
// rename, once begun, is finished first) and when it is killed there.
struct PublishStep {
  const char* name;
  const char* hold;  // the fault shim's setting that holds the run there
  // The end of the path whose rename is held. Together with the path of the held file it forms the
  // setting's value, as in .bsdiff:<path>.
  const char* suffix;
  bool doneWhenInterrupted;
  bool doneWhenKilled;
};
// The manifest's rename decides the outcome: a run ended before it is undone, one ended after it
// stays published. The two columns differ only at the rename itself, which an interrupted run
// finishes and a killed one can't.
constexpr PublishStep kPublishSteps[] = {
    {"after the image's signature", "QUORVANE_HOLD_AFTER_RENAME", "1.1/windows-amd64.gz.minisig",
     false, false},
    {"after the image", "QUORVANE_HOLD_AFTER_RENAME", "1.1/windows-amd64.gz", false, false},
    {"after the patch's signature", "QUORVANE_HOLD_AFTER_RENAME", ".bsdiff.minisig", false, false},
    {"after the patch", "QUORVANE_HOLD_AFTER_RENAME", ".bsdiff", false, false},
    {"after the manifest's signature", "QUORVANE_HOLD_AFTER_RENAME", ".json.minisig", false, false},
    {"at the manifest's rename", "QUORVANE_HOLD_RENAME", ".json", true, false},
    {"after the manifest", "QUORVANE_HOLD_AFTER_RENAME", ".json", true, true},
};

// Republishes 1.1 over a signed tree of 1.0 and 1.1, with a patch from 1.0,
// held at `step` and ended by `signal`; with SIGKILL, a publish of another
// platform follows. Every file must then be beside a signature that signs
// it: the tree as it was before the manifest's rename, all new after it.
class SignedInterruption : public Signing,
                           public ::testing::WithParamInterface<std::tuple<PublishStep, int>> {};

TEST_P(SignedInterruption, LeavesEveryFileBesideItsSignature) {
  const auto& [step, signal] = GetParam();
  // Whether the republished 1.1 has to be in place at the end; if not, the tree has to equal the
  // one before the run.
  const bool done = signal == SIGKILL ? step.doneWhenKilled : step.doneWhenInterrupted;
  const std::map<std::string, std::string> signing = {{"QUORVANE_SIGNING_KEY", key("plain.key")},
                                                      {"QUORVANE_PATCHES", "1"}};
  const std::string v10 = testkit::sampleBytes(200000, 1);
  std::string v11 = v10;
  // One bit apart from 1.0, so the two releases are different binaries with a patch between them.
  v11[1000] ^= 1;
  for (const auto& [content, release] : {std::pair{v10, "1.0"}, std::pair{v11, "1.1"}}) {
    writeText(at("app"), content);
    ASSERT_EQ(run({"app", release}, signing).status, 0);
  }
  const auto before = testkit::snapshot(at("public"));
  // A second changed bit makes this 1.1 differ from the one already published, so the image, the
  // patch and the manifest, and their signatures, all get new content.
  v11[2000] ^= 1;
  writeText(at("app"), v11);
  auto env = testkit::faultShim({{step.hold, std::string(step.suffix) + ":" + at("held")}});
  // insert() keeps entries that are already there, so the fault shim's settings would win over a
  // signing entry of the same name.
  env.insert(signing.begin(), signing.end());
  testkit::RunningTool tool = testkit::startTool(dir_, {"app", "1.1"}, {}, env);
  ASSERT_TRUE(testkit::waitFor([&] { return testkit::exists(at("held")); }));
  // The signal is sent while the run is still held. Releasing it first would let it pass the step
  // before the signal arrives.
  kill(tool.pid, signal);
  // A rename that was under way ends first: the interruption waits for it.
  writeText(at("held.go"), "");
  testkit::RunResult r;
  ASSERT_TRUE(tool.finishWithin(20, &r));
  // A killed run can't tidy up after itself, so the next publish has to. It is for another
  // platform, which shows that the recovery doesn't depend on publishing the same files again.
  if (signal == SIGKILL) {
    writeText(at("other"), "another platform");
    const testkit::RunResult next = run({"-platform", "linux-amd64", "other", "1.1"},
                                        {{"QUORVANE_SIGNING_KEY", key("plain.key")}});
    ASSERT_EQ(next.status, 0) << next.err;
    // The recovering run says which way it went, and that has to agree with the step at which the
    // first one was killed.
    EXPECT_NE(next.out.find(done ? "a killed publish of windows-amd64.json was completed"
                                 : "a killed publish of windows-amd64.json was undone"),
              std::string::npos)
        << next.out;
  }
  // Checked for both outcomes, since a tree that was undone has to be as consistent as one that
  // was completed.
  const testkit::RunResult checked = verify({"-pubkey", key("plain.pub"), "public"});
  EXPECT_EQ(checked.status, 0) << checked.out;
  auto after = testkit::snapshot(at("public"));
  // Takes out what the recovering publish added, so that the rest can be compared with the earlier
  // snapshot. After SIGTERM these files don't exist and erase() does nothing.
  for (const std::string other : {"linux-amd64.json", "linux-amd64.json.minisig",
                                  "1.1/linux-amd64.gz", "1.1/linux-amd64.gz.minisig"})
    after.erase(other);
  if (done) {
    // The digest is that of the twice changed binary, so a manifest left from the first 1.1 fails
    // here.
    EXPECT_EQ(testkit::manifestDigest(at("public/windows-amd64.json")), testkit::digestOf(v11));
  } else {
    EXPECT_EQ(after, before);
  }
  // Neither the ended run nor the recovery may leave temporary files behind.
  EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
}

// Seven steps with two signals each make 14 tests.
INSTANTIATE_TEST_SUITE_P(EveryStep, SignedInterruption,
                         ::testing::Combine(::testing::ValuesIn(kPublishSteps),
                                            ::testing::Values(SIGTERM, SIGKILL)),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "after the image" with SIGKILL becomes
                           // after_the_image_Killed. The cast keeps a negative char out of
                           // isalnum(), where it would be undefined.
                           std::string name = std::get<0>(info.param).name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name +
                                  (std::get<1>(info.param) == SIGKILL ? "_Killed" : "_Interrupted");
                         });

TEST_F(Signing, AFailedRenameLeavesTheSignedReleaseAsItWas) {
  const struct {
    const char* failing;  // the end of the destination whose rename fails
    // 1.0 replaces the release that is there, so a failure has to bring the old files back; 2.0 is
    // new, so its files have to go again while the manifest of 1.0 stays.
    const char* version;
  } cases[] = {
      {".gz.minisig", "1.0"}, {".gz", "1.0"},           {".json.minisig", "1.0"},
      {".json", "1.0"},       {".json.minisig", "2.0"}, {".json", "2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + " of version " + c.version);
    // Every case starts from a newly signed 1.0, so what one failed run did can't hide in the next
    // comparison.
    fs::remove_all(at("public"));
    publishSigned("old", "1.0");
    const auto before = testkit::snapshot(at("public"));
    writeText(at("app"), "new");
    auto env = testkit::faultShim({{"QUORVANE_FAIL_RENAME", c.failing}});
    env["QUORVANE_SIGNING_KEY"] = key("plain.key");
    const testkit::RunResult r = run({"app", c.version}, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(testkit::temporaries(dir_), std::vector<std::string>{});
    const testkit::RunResult checked = verify({"-pubkey", key("plain.pub"), "public"});
    EXPECT_EQ(checked.status, 0) << checked.out;
    // Stricter than the check above: a tree could be signed correctly throughout and still hold
    // files of the failed publish.
    EXPECT_EQ(testkit::snapshot(at("public")), before);
  }
}

TEST_F(Signing, ServedFilesAndSignaturesAreCheckedAgainstTheServedBytes) {
  if (!canFetch()) GTEST_SKIP() << "this build of quorvane-verify can't fetch";
  if (access(testkit::WebServer::kNginx, X_OK) != 0) GTEST_SKIP() << "needs nginx (Debian: nginx)";
  std::string content = testkit::sampleBytes(200000, 1);
  for (const char* release : {"1.0", "1.1"}) {
    // Flips the same bit each time: 1.0 gets the changed sample and 1.1 the original again, so the
    // images differ and a patch between them can be made.
    content[1000] ^= 1;
    writeText(at("app"), content);
    const testkit::RunResult r = run(
        {"app", release}, {{"QUORVANE_SIGNING_KEY", key("plain.key")}, {"QUORVANE_PATCHES", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Without the patch, the cases about it and the count of fetched files below would have no
  // meaning.
  ASSERT_TRUE(testkit::exists(at("public/1.0/1.1/windows-amd64.bsdiff")));
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // the web server's user reads the tree
  const struct {
    const char* name;
    std::string config;   // lines for nginx's server block
    // An expected report starts with the server's URL, not the local path. The 17 bytes in one of
    // them are the length of the body that nginx returns there.
    std::string problem;  // after the URL; "" when the tree is whole
  } cases[] = {
      {"served as published", "", ""},
      {"the older image's signature served for the current one",
       "    location = /1.1/windows-amd64.gz.minisig { alias " + at("public") +
           "/1.0/windows-amd64.gz.minisig; }",
       "/1.1/windows-amd64.gz.minisig: of the bytes served at "},
      {"no signatures served", "    location ~ \\.minisig$ { return 404; }",
       "/windows-amd64.json.minisig: HTTP status 404"},
      {"the older image's signature not served",
       "    location = /1.0/windows-amd64.gz.minisig { return 404; }",
       "/1.0/windows-amd64.gz.minisig: HTTP status 404"},
      {"random bytes served as the patch",
       "    location = /1.0/1.1/windows-amd64.bsdiff { return 200 'BSDIFF40 and more'; }",
       "/1.0/1.1/windows-amd64.bsdiff: served 17 bytes that differ from "},
      {"the patch's signature not served",
       "    location = /1.0/1.1/windows-amd64.bsdiff.minisig { return 404; }",
       "/1.0/1.1/windows-amd64.bsdiff.minisig: HTTP status 404"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case keeps the servers' files apart, so the error log shown on failure
    // is of this case.
    const std::string work = at("nginx" + std::to_string(n++));
    testkit::WebServer server(work, at("public"), c.config);
    ASSERT_TRUE(server.ready()) << readText(work + "/error.log");
    const testkit::RunResult r =
        verify({"-timeout", "10", "-pubkey", key("plain.pub"), "public", server.url()});
    // The manifest twice, both images and the patch, and the signature of
    // the manifest, each image and the patch.
    EXPECT_NE(r.out.find("fetched: 9 files"), std::string::npos) << r.out;
    // The local tree is whole in all cases, so a status of 1 can only come from what was served.
    // The count above is the same for a 404, which means that one failed fetch doesn't end the
    // check.
    EXPECT_EQ(r.status, c.problem.empty() ? 0 : 1) << r.out;
    if (!c.problem.empty()) {
      EXPECT_NE(r.out.find(server.url() + c.problem), std::string::npos) << r.out;
    }
  }
}

TEST_F(Signing, AManifestRolledBackToAnEarlierPublishIsAProblem) {
  publishSigned("one", "1.0");
  // Manifest and signature are kept as a pair, so after the roll-back the signature still matches
  // and the file: field is still right.
  const std::string manifest = readText(at("public/windows-amd64.json"));
  const std::string signature = readText(at("public/windows-amd64.json.minisig"));
  // A later second, so that the later release's signatures say a later time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  publishSigned("two", "1.1");
  EXPECT_EQ(verify({"-pubkey", key("plain.pub"), "public"}).status, 0);
  // Only the manifest goes back; the image of 1.1 and its later signature stay, and the comparison
  // of the two signing times shows the roll-back.
  writeText(at("public/windows-amd64.json"), manifest);
  writeText(at("public/windows-amd64.json.minisig"), signature);
  const testkit::RunResult r = verify({"-pubkey", key("plain.pub"), "public"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("public/windows-amd64.json: signed at "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", before public/1.1/windows-amd64.gz of the later release 1.1 (signed at "),
            std::string::npos)
      << r.out;
  // Published again on purpose, the older release is signed after the later
  // one: no roll-back, but still a manifest that the later release's clients
  // take no update from.
  publishSigned("one", "1.0");
  const testkit::RunResult again = verify({"-pubkey", key("plain.pub"), "public"});
  EXPECT_EQ(again.status, 1) << again.out;
  // The same release is named as in the roll-back, but signed last, so the report about signing
  // times must not appear.
  EXPECT_EQ(again.out.find("signed at "), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("public/windows-amd64.json: names release 1.0, older than release 1.1, "
                           "which holds an image of windows-amd64"),
            std::string::npos)
      << again.out;
  // Exactly one problem: the report about the older release, with none about signatures beside it.
  EXPECT_TRUE(again.out.ends_with(", problems: 1\n")) << again.out;
}

TEST_F(Signing, NamesASignatureCannotHoldAreRefused) {
  writeText(at("app"), "bin");
  // The version becomes part of the path in the trusted comment, which is a single line, so a line
  // end in it would break the signature's four-line form.
  const testkit::RunResult r = run({"app", "1.0\n"}, signingWith("plain"));
  EXPECT_EQ(r.status, 2);
  // The message repeats the version as given, so it contains the line end itself.
  EXPECT_EQ(r.err,
            "panic: version 1.0\n: holds a control character, which a signature can't name\n");
  EXPECT_FALSE(testkit::exists(at("public/1.0\n")));
}

}  // namespace
}  // namespace quorvane
