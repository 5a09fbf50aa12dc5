/*
 * Gives the tests scratch directories, file and tree access, repeatable sample data and checks of
 * published output. The fixtures nest: the tool fixture sets up the scratch directory before
 * saving the settings it guards, and restores them before the directory is removed. The tree check
 * ties several helpers together: it follows each manifest to its image, unpacks that and compares
 * the digest of the content with the recorded one.
 */
#include "helpers.h"

#include "base64.h"
#include "in_memory.h"
#include "input_file.h"
#include "pending_file.h"
#include "publish.h"
#include "zlib_reader.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace quorvane::testkit {

namespace {

// Paths are UTF-8 text in the tests, as in the tool.
fs::path pathOf(const std::string& text) {
  // Going through char8_t makes the path library read the bytes as UTF-8, not in the narrow
  // encoding of the host.
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string textOf(const fs::path& path) {
  // The generic form uses forward slashes on every host, so expected paths can be written one way.
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

void ScratchDir::SetUp() {
  std::random_device random;
  for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
    const fs::path dir = fs::temp_directory_path() / ("quorvane-test-" + std::to_string(random()));
    // False means the name is already taken, so the loop draws another; a directory left by
    // someone else is never adopted.
    if (fs::create_directory(dir)) dir_ = dir.generic_string();
  }
  ASSERT_FALSE(dir_.empty());
}

// With an error code, a failed removal is ignored instead of throwing.
void ScratchDir::TearDown() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void ToolTest::SetUp() {
  ScratchDir::SetUp();
  // Kept so that a test may change both values without affecting the tests after it.
  savedGenDir_ = genDir;
  savedVersion_ = version;
}

void ToolTest::TearDown() {
  genDir = savedGenDir_;
  version = savedVersion_;
  ScratchDir::TearDown();
}

RunResult ToolTest::run(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
  return runTool(dir_, args, env);
}

// The version parameter hides the setting of the same name that the fixture saves. A failed
// assertion here returns from this helper only; the calling test carries on.
void ToolTest::publish(const std::string& out, const std::string& content,
                       const std::string& version) {
  writeText(at("app"), content);
  RunResult r = run({"-o", out, "app", version});
  ASSERT_EQ(r.status, 0) << r.err;
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string readText(const std::string& path) {
  std::ifstream in(pathOf(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const std::string& path, const std::string& text, unsigned mode) {
  {
    std::ofstream out(pathOf(path), std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The block above has closed the stream, so the text is written out before the mode changes. An
  // error in setting the mode is ignored.
  std::error_code ec;
  fs::permissions(pathOf(path), static_cast<fs::perms>(mode), ec);
}

// Makes one level only, and returns false when the directory already exists as well as when it
// cannot be made.
bool makeDir(const std::string& path) {
  std::error_code ec;
  return fs::create_directory(pathOf(path), ec);
}

// Looks at the entry itself without following links, so a dangling link counts as existing.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(pathOf(path), ec).type() != fs::file_type::not_found;
}

std::string native(std::string path) {
  if (!kPosixHost) std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::vector<std::string> listTree(const std::string& root) {
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(pathOf(root));
       it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = textOf(it->path().lexically_relative(pathOf(root)));
    // Links are tested first because is_directory follows them: a link to a directory must be
    // listed as "name@", not "name/".
    if (it->is_symlink())
      rel += "@";
    else if (it->is_directory())
      rel += "/";
    paths.push_back(rel);
  }
  // Directory order is unspecified, so sorting makes lists comparable.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::optional<std::string> gunzip(const std::string& gz) {
  return zlibInflate(bytesOf(gz), 16 + 15);
}

// The same seed gives the same bytes. The top byte of each 32-bit state is used because the low
// bits of such a generator repeat quickly. Seed 0 starts with 1013904223 >> 24 = 60.
std::string randomBytes(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed;
  for (char& c : s) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  return s;
}

std::string sampleBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size);
  // The literal is split after \x7f because the E that follows would be read as another hex digit.
  static const char* kWords[] = {"section", ".text",
                                 "\x7f"
                                 "ELF",
                                 "symbol_table", "0000"};
  // About one round in three adds up to 64 random bytes and the others a word, so the data has
  // both parts that compress well and parts that hardly do.
  while (s.size() < size) {
    if (rng() % 3 == 0) {
      for (int i = 0; i < 64 && s.size() < size; ++i) s += static_cast<char>(rng());
    } else {
      s += kWords[rng() % 5];
    }
  }
  // The last word may run past the size asked for.
  s.resize(size);
  return s;
}

bool writeFileAtomic(const std::string& dest, std::span<const std::span<const uint8_t>> parts,
                     std::string* err) {
  PendingFile file;
  if (!file.create(dest, err)) return false;
  for (std::span<const uint8_t> part : parts)
    if (!file.append(part, err)) return false;
  // The commit runs only once every part is appended and finish has succeeded.
  return file.finish(err) && file.commit(err);
}

// The piece size must be above 0, as a read of nothing is never short and would not end the loop.
// After a failure, data holds what was read before it.
bool readWhole(const std::string& path, size_t piece, std::string* data, std::string* err) {
  InputFile in;
  if (!in.open(path, err)) return false;
  std::vector<uint8_t> buf(piece);
  data->clear();
  for (;;) {
    size_t got = 0;
    if (!in.read(buf, &got, err)) return false;
    data->append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got));
    // A short read marks the end. A file of 8 bytes read by 4 takes three reads: 4, 4 and 0.
    if (got < piece) return true;
  }
}

// Maps relative paths to contents. Links are ruled out by name because is_regular_file follows
// them; directories leave no entry, so an added empty one does not show.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(pathOf(root)))
    if (entry.is_regular_file() && !entry.is_symlink())
      files[textOf(entry.path().lexically_relative(pathOf(root)))] = readText(textOf(entry.path()));
  return files;
}

std::vector<std::string> temporaries(const std::string& root) {
  std::vector<std::string> found;
  // A directory that does not exist (yet) holds none, and the tool may be
  // removing entries while they are listed.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(pathOf(root), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = textOf(it->path().filename());
    // Matches ".a.tmp", but neither "a.tmp" nor a bare ".tmp", which is too short.
    if (name.size() > 5 && name[0] == '.' && (name.ends_with(".tmp") || name.ends_with(".journal")))
      found.push_back(textOf(it->path().lexically_relative(pathOf(root))));
  }
  return found;
}

std::string manifestDigest(const std::string& path) {
  std::smatch m;
  const std::string text = readText(path);
  // A SHA-256 digest has 32 bytes, which base64 writes as 44 characters. Text without such a field
  // gives an empty result.
  static const std::regex digest(R"re("Sha256": "([A-Za-z0-9+/=]{44})")re");
  if (!std::regex_search(text, m, digest)) return "";
  return m[1];
}

// On failure the error text is returned in place of a digest, so a comparison fails and shows the
// reason.
std::string digestOf(const std::string& data) {
  Sha256Digest digest;
  std::string err;
  if (!generateSha256(bytesOf(data), &digest, &err)) return err;
  return base64(digest);
}

void expectConsistentTree(const std::string& out) {
  // Versions with a backslash do not match, so what is captured needs no unescaping before it
  // becomes part of a path.
  static const std::regex versionLine(R"re(\n    "Version": "([^"\\]*)",\n)re");
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json") || name.starts_with(".")) continue;
    const std::string platform = name.substr(0, name.size() - 5);
    std::smatch m;
    const std::string text = readText(entry.path().string());
    ASSERT_TRUE(std::regex_search(text, m, versionLine)) << name << ": " << text;
    // With out/linux.json naming version 1.2, the image is out/1.2/linux.gz. The manifest's digest
    // covers the unpacked content, not the compressed file.
    const std::string image = out + "/" + std::string(m[1]) + "/" + platform + ".gz";
    std::optional<std::string> data = gunzip(readText(image));
    ASSERT_TRUE(data.has_value()) << image;
    EXPECT_EQ(digestOf(*data), manifestDigest(entry.path().string())) << name;
  }
}

// Reads the file afresh on each call, so a later call can return more.
std::string RunningTool::errSoFar() const {
  return readText(errName);
}

bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    // Asks once more at the deadline, since the condition may have come true during the last
    // sleep.
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorvane::testkit
