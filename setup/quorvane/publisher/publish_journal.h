// A publish's journal: what it records before it renames its files into
// place, so that a run killed among the renames is finished or undone by the
// next run into the same output directory, of whatever platform.
//
// The renames go in a fixed order, the manifest last, and every file but the
// manifest keeps the file it replaces under a further name until the
// manifest is in place. The journal, ".quorvane-XXXXXXXXXXXX.journal" in the
// output directory, names each destination, what stood there before (a kept
// file, nothing, or a file that could not be kept) and the SHA-256 of the
// new manifest. It is synced before the first rename and removed once the
// kept files are gone, so a journal that a killed run left says which side
// of the manifest's rename the run died on: with the new manifest in place
// everything new stays and the kept files go; otherwise each kept file goes
// back and each file that was not there before goes, so that every file is
// again beside the signature that signs it, with the publish time that the
// manifest beside them names.
//
// A journal is text:
//   "quorvane publish journal"
//   "manifest <path> <digest>"
//   then a line a file, in the order of the renames:
//   "restore <path> <kept name>", "remove <path>" or "keep <path>"
//   "end"
// each path below the output directory with '/' between components, the kept
// name in the destination's directory, every field in hexadecimal.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "pending_file.h"
#include "sha256.h"
#include "stop.h"

namespace quorvane {

struct JournalEntry {
  enum class Before {
    kNothing,  // no file stood there: an undo removes the new one
    kKept,     // `keptName` holds the file that stood there
    kUnkept,   // a file stood there that could not be kept: left as it is
  };
  std::string inTree;  // the destination below the output directory
  Before before = Before::kNothing;
  std::string keptName;
};

// Writes and syncs the journal of renames of `entries`, then of the manifest
// at `manifestInTree` whose new content has the SHA-256 `manifestDigest`, to
// `journal`, made by createJournal() in the output directory. It goes when
// `journal` is dropped.
bool writeJournal(std::span<const JournalEntry> entries, const std::string& manifestInTree,
                  const Sha256Digest& manifestDigest, PendingFile* journal, std::string* err);

// Finishes or undoes what each journal in the output directory records, and
// removes it. Only for a run that holds the output directory's lock (every
// journal is then a killed run's), before the stale temporaries go: a kept
// file may be the only good copy. A file that can't be put back stops the
// run, the journal kept for the next.
std::optional<Stop> recoverKilledPublishes();

}  // namespace quorvane
