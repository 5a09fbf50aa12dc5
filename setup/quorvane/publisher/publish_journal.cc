#include "publish_journal.h"

#include <vector>

#include "hex.h"
#include "paths.h"
#include "publish.h"
#include "sys.h"
#include "temp_name.h"

namespace quorvane {

namespace {

constexpr std::string_view kFirstLine = "quorvane publish journal";
// Larger than the journal of any publish: a few hundred bytes a file.
constexpr uint64_t kMaxJournalBytes = uint64_t{64} << 20;
// Larger than any manifest a publish writes for a description of sane length.
constexpr uint64_t kMaxManifestBytes = uint64_t{16} << 20;
std::string hex(std::string_view bytes) {
  return hexText({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

bool unhex(std::string_view text, std::string* out) {
  std::vector<uint8_t> bytes;
  if (!parseHex(text, &bytes)) return false;
  out->assign(bytes.begin(), bytes.end());
  return true;
}

std::string_view digestBytes(const Sha256Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// A journal read back: nothing when it is not whole (the run that wrote it
// was killed before its first rename).
struct Journal {
  std::string manifestInTree;
  std::string manifestDigest;  // the bytes
  std::vector<JournalEntry> entries;
};

std::optional<Journal> parseJournal(std::string_view text) {
  if (!text.starts_with(kFirstLine) || !text.substr(kFirstLine.size()).starts_with('\n'))
    return std::nullopt;
  text.remove_prefix(kFirstLine.size() + 1);
  std::vector<std::vector<std::string>> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    std::vector<std::string>& words = lines.emplace_back();
    for (std::string_view line = text.substr(0, end); !line.empty();) {
      const size_t blank = line.find(' ');
      words.emplace_back(line.substr(0, blank));
      line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
    }
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 2 || lines.back() != std::vector<std::string>{"end"}) return std::nullopt;
  Journal j;
  const std::vector<std::string>& manifest = lines[0];
  if (manifest.size() != 3 || manifest[0] != "manifest" || !unhex(manifest[1], &j.manifestInTree) ||
      !unhex(manifest[2], &j.manifestDigest))
    return std::nullopt;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::vector<std::string>& w = lines[i];
    JournalEntry& e = j.entries.emplace_back();
    if (w.size() < 2 || !unhex(w[1], &e.inTree)) return std::nullopt;
    if (w[0] == "restore" && w.size() == 3 && unhex(w[2], &e.keptName)) {
      e.before = JournalEntry::Before::kKept;
    } else if (w[0] == "remove" && w.size() == 2) {
      e.before = JournalEntry::Before::kNothing;
    } else if (w[0] == "keep" && w.size() == 2) {
      e.before = JournalEntry::Before::kUnkept;
    } else {
      return std::nullopt;
    }
  }
  return j;
}

bool exists(const std::string& path) {
  bool isDir = false;
  std::string err;
  return statPath(path, &isDir, &err);
}

// Whether the file at `path` has the SHA-256 `digest` (the bytes).
bool hasDigest(const std::string& path, const std::string& digest) {
  std::string text, err;
  if (!readSmallFile(path, kMaxManifestBytes, &text, &err)) return false;
  Sha256 sha;
  sha.update({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  Sha256Digest made;
  return sha.finish(&made, &err) && digestBytes(made) == digest;
}

// Why the journal can't be one that a run of ours wrote, "" when it can:
// whoever may write into the tree must not steer a rename or a removal
// outside it.
std::string foreignReason(const Journal& j) {
  std::vector<std::string> paths = {j.manifestInTree};
  for (const JournalEntry& e : j.entries) {
    paths.push_back(e.inTree);
    if (e.before == JournalEntry::Before::kKept && !isTemporaryName(e.keptName))
      return e.keptName + " is no temporary's name";
  }
  for (const std::string& inTree : paths) {
    if (std::string why = unsafeNameReason(inTree); !why.empty()) return inTree + ": " + why;
    const std::string up = parentPath(inTree);
    if (std::string link = linkLeadingOutside(genDir.empty() ? "." : genDir, up == "." ? "" : up);
        !link.empty())
      return inTree + ": " + link + " is a link that leads outside the output directory";
  }
  return "";
}

// Finishes or undoes what the journal at `path` records; the stop when a
// file can't be put back.
std::optional<Stop> recover(const std::string& path) {
  std::string text, err;
  if (!readSmallFile(path, kMaxJournalBytes, &text, &err))
    return fatalStop("recover a killed publish: " + err);
  const std::optional<Journal> journal = parseJournal(text);
  const std::string foreign = journal ? foreignReason(*journal) : "";
  if (!foreign.empty()) printOut(path + ": not a journal of this tool's, left undone: " + foreign);
  if (journal && foreign.empty()) {
    const bool published =
        hasDigest(joinPath({genDir, journal->manifestInTree}), journal->manifestDigest);
    // Undone last file first, as the run itself would have.
    for (size_t i = journal->entries.size(); i-- > 0;) {
      const JournalEntry& e = journal->entries[i];
      const std::string dest = joinPath({genDir, e.inTree});
      const std::string kept = joinPath({parentPath(dest), e.keptName});
      switch (e.before) {
        case JournalEntry::Before::kKept:
          // Where the rename never happened, both names hold the same file:
          // the rename leaves both, and the removal takes the further one.
          if (!published && exists(kept) && !replaceFile(kept, dest, &err))
            return fatalStop("put back " + dest + " after a killed publish: " + err);
          removeFilePatiently(kept);
          break;
        case JournalEntry::Before::kNothing:
          if (!published) removeFilePatiently(dest);
          break;
        case JournalEntry::Before::kUnkept:
          break;
      }
    }
    printOut(published ? "a killed publish of " + journal->manifestInTree + " was completed"
                       : "a killed publish of " + journal->manifestInTree + " was undone");
  }
  removeFilePatiently(path);
  return std::nullopt;
}

}  // namespace

bool writeJournal(std::span<const JournalEntry> entries, const std::string& manifestInTree,
                  const Sha256Digest& manifestDigest, PendingFile* journal, std::string* err) {
  std::string text = std::string(kFirstLine) + "\nmanifest " + hex(manifestInTree) + " " +
                     hex(digestBytes(manifestDigest)) + "\n";
  for (const JournalEntry& e : entries) {
    switch (e.before) {
      case JournalEntry::Before::kKept:
        text += "restore " + hex(e.inTree) + " " + hex(e.keptName) + "\n";
        break;
      case JournalEntry::Before::kNothing:
        text += "remove " + hex(e.inTree) + "\n";
        break;
      case JournalEntry::Before::kUnkept:
        text += "keep " + hex(e.inTree) + "\n";
        break;
    }
  }
  text += "end\n";
  return journal->append({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, err) &&
         journal->finish(err);
}

std::optional<Stop> recoverKilledPublishes() {
  std::vector<DirEntry> top;
  std::string err;
  if (!listDirectory(genDir.empty() ? "." : genDir, &top, &err)) return std::nullopt;
  for (const DirEntry& e : top)
    if (!e.isDir && isJournalName(e.name))
      if (auto stop = recover(joinPath({genDir, e.name}))) return stop;
  return std::nullopt;
}

}  // namespace quorvane
