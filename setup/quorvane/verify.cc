/*
 * Checks a published directory tree and, when a URL is given, whether a server delivers the same
 * bytes. runVerify turns the arguments into Settings, and verifyTree then works in stages that
 * build on each other: list the tree, read the manifests, collect the image jobs, check them on
 * several threads, compare digests and markers, and fetch last. Only the image checks run in
 * parallel. Findings go into one list that the calling thread alone fills, and they are printed
 * sorted, before a summary line. The return value tells a whole tree from one with problems and
 * from one that could not be checked.
 */
#include "verify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fetch.h"
#include "image_check.h"
#include "json.h"
#include "manifest_check.h"
#include "options.h"
#include "paths.h"
#include "sys.h"
#include "temp_name.h"

namespace quorvane {

namespace {

// Larger than any manifest a publish writes for a description of sane length.
constexpr uint64_t kMaxManifestBytes = uint64_t{16} << 20;

struct Problem {
  std::string path;
  std::string what;
  // Ordering by path and then by text keeps the report independent of the order in which the
  // stages find things.
  bool operator<(const Problem& o) const { return path != o.path ? path < o.path : what < o.what; }
};

struct Manifest {
  std::string platform;
  std::string path;
  // Kept after parsing, because the served copy is compared with it byte for byte.
  std::string text;
  bool whole = false;  // read and of the publisher's form
  ReadManifest read;
  std::string imagePath;  // of the image it names; "" when it names none that can be
};

struct ImageJob {
  std::string path;
  // Points into verifyTree's vector of manifests, which therefore must not grow or be reordered
  // once the first job exists.
  const Manifest* current = nullptr;  // the manifest that names it, if one does
  // Written by the one worker that takes the job, and read only after the workers are joined.
  ImageCheck result;
};

// A top-level directory and what it holds.
struct TopDir {
  std::string name;
  std::set<std::string> subdirs;
  std::set<std::string> files;
};

// Reads a whole regular file of at most `limit` bytes.
bool readSmallFile(const std::string& path, uint64_t limit, std::string* text, std::string* why) {
  FileHandle file = kNoFile;
  uint64_t size = 0;
  if (!openRegularFile(path, &file, &size, why)) return false;
  // The size is tested before the buffer is allocated, so an oversized file costs no memory. From
  // here on a failure clears `ok` instead of returning, so that closeFile below is reached.
  bool ok = size <= limit;
  if (!ok)
    *why = "larger than " + std::to_string(limit >> 20) + " MiB: no manifest a publish writes";
  size_t got = 0;
  if (ok) {
    text->resize(size);
    ok = readFull(file, {reinterpret_cast<uint8_t*>(text->data()), text->size()}, &got, path, why);
  }
  // A read that succeeds but delivers fewer bytes than the size taken at opening means that the
  // file shrank in between.
  if (ok && got != size) {
    *why = "changed while it was read";
    ok = false;
  }
  closeFile(file);
  return ok;
}

std::string digestText(const Sha256Digest& d) {
  return base64(d);
}

// The path segments of a version ("a/b" nests), for its URL.
std::vector<std::string_view> segments(std::string_view path) {
  // The parts are views into `path`, which must outlive them. Empty and "." segments are dropped:
  // "a/./b" and "a//b" both give "a" and "b". The loop runs one step past the last character so
  // that the final segment is stored too.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' ||
        (kHostPathStyle == PathStyle::kWindows && path[i] == '\\')) {
      if (i > start && path.substr(start, i - start) != ".")
        parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Shows on a terminal how far the image checks are, every fifth of a second.
class Progress {
 public:
  // The thread is started in the body and not in the initialiser list, because run() uses members
  // that are declared after shown_ and must be constructed first.
  explicit Progress(size_t images) : images_(images), shown_(errorIsTerminal()) {
    if (shown_) thread_ = std::thread([this] { run(); });
  }
  // done_ is set under mu_, so the change can't fall between run()'s test of it and its wait and
  // go unnoticed. The line is blanked only after the join, or a last redraw could bring it back.
  ~Progress() {
    if (!shown_) return;
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    writeErr("\r" + std::string(72, ' ') + "\r");
  }
  // The workers call this and imageDone() concurrently; the counters are atomic, so neither needs
  // mu_.
  void addBytes(uint64_t n) { bytes_ += n; }
  void imageDone() { ++done_images_; }

 private:
  // Once at the start, then every fifth of a second until the end.
  void run() {
    // wait_for gives mu_ up while it waits, which lets the destructor set done_. It returns false
    // on a timeout, which redraws the line, and true once done_ is set, which ends the loop.
    std::unique_lock lock(mu_);
    do {
      writeErr("\rquorvane-verify: " + std::to_string(done_images_.load()) + " of " +
               std::to_string(images_) + " images, " + std::to_string(bytes_.load() >> 20) +
               " MiB checked ");
    } while (!cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return done_; }));
  }

  const size_t images_;
  const bool shown_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<size_t> done_images_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Checks the images on `workers` threads, which share `memoryLimit`: each
// checks in memory an image of up to its share, holding at most about twice
// that at once, and streams a larger one.
void checkImages(std::vector<ImageJob>& jobs, unsigned workers, uint64_t memoryLimit,
                 bool hashFiles) {
  // `workers` must not be 0. With 1024 MiB and 8 workers a share is 128 MiB, even if there are
  // fewer images than workers. The floor of 256 KiB wins over the limit: 1 MiB among 8 workers
  // would be 128 KiB each, and becomes 256 KiB.
  const uint64_t share = std::max<uint64_t>(memoryLimit / workers, 256 << 10);
  // Declared before the threads and destroyed after they are joined, since they report to it.
  Progress progress(jobs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    ImageScratch scratch;
    // next++ hands out each index once, so no two threads write the same result and the vector
    // needs no lock as long as its size stays fixed.
    for (size_t i; (i = next++) < jobs.size();) {
      jobs[i].result = checkImage(jobs[i].path, share, hashFiles, &scratch,
                                  [&progress](uint64_t n) { progress.addBytes(n); });
      progress.imageDone();
    }
  };
  std::vector<std::thread> threads;
  {
    InterruptionsHeld held;
    // Counting starts at 1 because the calling thread works too: 3 images and 8 workers start 2
    // threads, which makes 3 at work.
    for (unsigned w = 1; w < workers && w < jobs.size(); ++w) {
      try {
        threads.emplace_back(work);
      } catch (const std::exception&) {
        break;  // the threads there are do the work
      }
    }
  }
  work();
  // The threads use `jobs`, `next` and `progress` by reference, so they must end before this
  // function returns.
  for (std::thread& t : threads) t.join();
}

struct Settings {
  std::string dir;
  // When empty, nothing is fetched and the image files themselves are not hashed.
  std::string url;
  bool currentOnly = false;
  unsigned timeout = 30;
  // In bytes, for all workers together.
  uint64_t memoryLimit = 0;
};

// Only a top directory that can't be listed ends the run early. Any later failure becomes a
// problem in the report, and the remaining checks go on.
int verifyTree(const Settings& s) {
  std::vector<Problem> problems;
  auto problem = [&problems](const std::string& path, const std::string& what) {
    problems.push_back({path, what});
  };

  std::vector<DirEntry> top;
  std::string err;
  if (!listDirectory(s.dir, &top, &err)) {
    writeErr("quorvane-verify: " + err + "\n");
    return kVerifyCannotCheck;
  }

  std::vector<Manifest> manifests;
  std::vector<TopDir> dirs;
  for (const DirEntry& e : top) {
    const std::string path = joinPath({s.dir, e.name});
    if (e.isDir) {
      // A directory that can't be listed is still kept, with empty sets, so that a manifest's
      // version can be matched with its name below.
      TopDir d{e.name, {}, {}};
      std::vector<DirEntry> inside;
      if (!listDirectory(path, &inside, &err)) {
        problem(path, err);
      } else {
        for (const DirEntry& i : inside) {
          (i.isDir ? d.subdirs : d.files).insert(i.name);
          if (!i.isDir && isTemporaryName(i.name))
            problem(joinPath({path, i.name}), "a temporary file that a publish left");
        }
      }
      dirs.push_back(std::move(d));
    } else if (isTemporaryName(e.name)) {
      problem(path, "a temporary file that a publish left");
    } else if (e.name.size() > 5 && e.name.ends_with(".json")) {
      Manifest m;
      // "linux-amd64.json" gives the platform "linux-amd64". A file called just ".json" has no
      // platform and is passed over by the size test.
      m.platform = e.name.substr(0, e.name.size() - 5);
      m.path = path;
      manifests.push_back(std::move(m));
    }
  }

  // The manifests, and the images they name.
  std::vector<ImageJob> jobs;
  // Paths that already have a job, so that the scan of the directories below doesn't check an
  // image twice.
  std::set<std::string> jobPaths;
  for (Manifest& m : manifests) {
    std::string why;
    if (!readSmallFile(m.path, kMaxManifestBytes, &m.text, &why)) {
      problem(m.path, why);
      continue;
    }
    why = checkManifestText(m.text, &m.read);
    if (!why.empty()) {
      problem(m.path, why);
      continue;
    }
    // Set before the version is judged: a manifest with an unusable version name still counts as
    // well formed and is compared with its served copy, but it gets no image path, so the name
    // never becomes part of a path or URL.
    m.whole = true;
    why = unsafeNameReason(m.read.version);
    if (!why.empty()) {
      problem(m.path, "names version " + m.read.version + ", which " + why);
      continue;
    }
    m.imagePath = joinPath({s.dir, m.read.version, m.platform + ".gz"});
    jobs.push_back(ImageJob{m.imagePath, &m, {}});
    jobPaths.insert(m.imagePath);
  }
  // Every other image of those platforms, in every top-level directory.
  std::set<std::string> releaseDirs;
  for (const TopDir& d : dirs) {
    for (const Manifest& m : manifests) {
      if (!d.files.contains(m.platform + ".gz")) continue;
      // Recorded before currentOnly is looked at, so the marker check covers the older releases
      // even when their images are not checked.
      releaseDirs.insert(d.name);
      const std::string path = joinPath({s.dir, d.name, m.platform + ".gz"});
      if (!s.currentOnly && jobPaths.insert(path).second)
        jobs.push_back(ImageJob{path, nullptr, {}});
    }
  }
  for (const Manifest& m : manifests)
    if (m.whole && !m.imagePath.empty() &&
        std::any_of(dirs.begin(), dirs.end(),
                    [&](const TopDir& d) { return d.name == m.read.version; }))
      releaseDirs.insert(m.read.version);

  // File hashes are requested only with a URL, because the served images are the one thing they
  // are compared with.
  checkImages(jobs, processorCount(), s.memoryLimit, !s.url.empty());
  uint64_t fileBytes = 0, contentBytes = 0;
  std::map<std::string, const ImageCheck*> byPath;
  for (const ImageJob& j : jobs) {
    // These pointers into `jobs` stay valid because no job is added from here on.
    byPath[j.path] = &j.result;
    fileBytes += j.result.fileBytes;
    contentBytes += j.result.contentBytes;
    if (!j.result.problem.empty()) {
      problem(j.path, j.result.problem);
    } else if (j.current != nullptr && j.result.contentDigest != j.current->read.digest) {
      problem(j.path, "its content's SHA-256 is " + digestText(j.result.contentDigest) + ", " +
                          j.current->path + " names " + digestText(j.current->read.digest));
    }
  }

  // Markers: of every two releases, one holds a directory named after the
  // other's version.
  std::map<std::string, const TopDir*> dirByName;
  // releaseDirs holds only names taken from `dirs`, so the lookups below find an entry and never
  // dereference a null pointer.
  for (const TopDir& d : dirs) dirByName[d.name] = &d;
  const std::vector<std::string> releases(releaseDirs.begin(), releaseDirs.end());
  // Each pair is looked at once, and a marker on either side is enough: for 1.0 and 1.1, a
  // directory 1.1 inside 1.0 or the reverse. A missing one is reported at the name that sorts
  // first.
  for (size_t a = 0; a < releases.size(); ++a)
    for (size_t b = a + 1; b < releases.size(); ++b)
      if (!dirByName[releases[a]]->subdirs.contains(releases[b]) &&
          !dirByName[releases[b]]->subdirs.contains(releases[a]))
        problem(joinPath({s.dir, releases[a]}),
                "neither it nor " + joinPath({s.dir, releases[b]}) +
                    " holds a directory named after the other's version");

  // As served.
  uint64_t fetched = 0, fetchedBytes = 0;
  if (!s.url.empty()) {
    for (const Manifest& m : manifests) {
      // A manifest that could not be opened or was too large left no text to compare. One that was
      // read but is malformed is still compared, though its image is not fetched.
      if (m.text.empty() && !m.whole) continue;
      const std::string manifestUrl = urlOf(s.url, {m.platform + ".json"});
      Fetched got = fetch(manifestUrl, true, kMaxManifestBytes, s.timeout);
      ++fetched;
      fetchedBytes += got.bytes;
      if (!got.problem.empty())
        problem(manifestUrl, got.problem);
      else if (got.body != m.text)
        problem(manifestUrl, "served bytes differ from " + m.path);
      if (!m.whole || m.imagePath.empty()) continue;
      std::vector<std::string_view> names = segments(m.read.version);
      // A named variable, because `names` holds only views and a temporary string would be gone
      // before urlOf reads it.
      const std::string imageName = m.platform + ".gz";
      names.push_back(imageName);
      const std::string imageUrl = urlOf(s.url, names);
      got = fetch(imageUrl, false, 0, s.timeout);
      ++fetched;
      fetchedBytes += got.bytes;
      // Served images are compared by size and digest with the result of the local check; a local
      // size of 0 leaves nothing to compare. The encoding is tested first, as it would by itself
      // explain differing bytes.
      const auto local = byPath.find(m.imagePath);
      if (!got.problem.empty()) {
        problem(imageUrl, got.problem);
      } else if (!got.contentEncoding.empty() && got.contentEncoding != "identity") {
        problem(imageUrl, "served with Content-Encoding: " + got.contentEncoding +
                              ", so clients receive other bytes than the image");
      } else if (local != byPath.end() && local->second->fileBytes > 0 &&
                 (got.bytes != local->second->fileBytes ||
                  got.digest != local->second->fileDigest)) {
        problem(imageUrl, "served " + std::to_string(got.bytes) + " bytes that differ from " +
                              m.imagePath + " (" + std::to_string(local->second->fileBytes) +
                              " bytes)");
      }
    }
  }

  std::sort(problems.begin(), problems.end());
  for (const Problem& p : problems) printOut(p.path + ": " + p.what);
  std::string summary = "manifests: " + std::to_string(manifests.size()) +
                        ", images: " + std::to_string(jobs.size()) +
                        ", bytes: " + std::to_string(fileBytes) + " (content " +
                        std::to_string(contentBytes) + ")";
  if (!s.url.empty())
    summary += ", fetched: " + std::to_string(fetched) + " files, " + std::to_string(fetchedBytes) +
               " bytes";
  summary += ", problems: " + std::to_string(problems.size());
  printOut(summary);
  return problems.empty() ? kVerifyWhole : kVerifyProblems;
}

std::string usageTail() {
  std::string text =
      "\nPositional arguments:\n\tquorvane-verify public\n\tquorvane-verify public "
      "https://updates.example.org/myapp\n";
  if (!canFetch()) text += "\nThis build can't fetch: the URL form is not available.\n";
  return text;
}

}  // namespace

int runVerify(std::span<const std::string> argv) {
  const std::string program = argv.empty() ? "quorvane-verify" : argv[0];
  std::vector<Option> options;
  options.push_back(defineOption(
      "images", "all",
      "Which images to check: all (every image of a platform that has a manifest, in every "
      "release) or current (those the manifests name)"));
  options.push_back(defineOption(
      "memory", "1024",
      "MiB of images that the threads check in memory, shared among them; an image larger "
      "than a thread's share is checked as a stream"));
  options.push_back(
      defineOption("timeout", "30", "Seconds a fetch may stall before it counts as failed"));
  // subspan(1) is undefined on an empty span, hence the test.
  const ParseResult parsed = parseOptions(options, argv.empty() ? argv : argv.subspan(1));
  if (parsed.outcome != ParseResult::kParsed || parsed.positional.empty() ||
      parsed.positional.size() > 2) {
    std::string text = parsed.outcome == ParseResult::kError ? parsed.error + "\n" : "";
    writeErr(text + usageText(program, options) + usageTail());
    return parsed.outcome == ParseResult::kHelp ? kVerifyWhole : kVerifyCannotCheck;
  }
  Settings s;
  s.dir = parsed.positional[0];
  if (parsed.positional.size() == 2) s.url = parsed.positional[1];
  // The indexes here and below follow the order of the defineOption calls above, so a new option
  // belongs at the end.
  const std::string& images = options[0].value;
  if (images != "all" && images != "current") {
    writeErr("invalid value \"" + images + "\" for flag -images: all or current\n");
    return kVerifyCannotCheck;
  }
  s.currentOnly = images == "current";
  auto number = [](const std::string& text, unsigned long* value) {
    // At most 9 digits keeps the value, up to 999999999, within a 32-bit unsigned long, so stoul
    // can't throw. Signs, spaces and 0 are refused.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
      return false;
    *value = std::stoul(text);
    return *value > 0;
  };
  unsigned long memory = 0, timeout = 0;
  if (!number(options[1].value, &memory) || !number(options[2].value, &timeout)) {
    writeErr("invalid value for flag -memory or -timeout: a whole number above 0\n");
    return kVerifyCannotCheck;
  }
  // Widened before the shift: where unsigned long has 32 bits, 4096 MiB would otherwise wrap to 0.
  s.memoryLimit = uint64_t{memory} << 20;
  s.timeout = static_cast<unsigned>(timeout);
  // Tested before any work, so that a long local check isn't spent on a run that can't be
  // completed.
  if (!s.url.empty() && !canFetch()) {
    writeErr("quorvane-verify: this build can't fetch; check the URL from another host\n");
    return kVerifyCannotCheck;
  }
  return verifyTree(s);
}

}  // namespace quorvane
