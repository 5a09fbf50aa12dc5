// The names of the temporary files a publish writes before it renames them
// into place: ".quorvane-" and kTempRandomChars random letters and digits,
// then ".tmp". Short and of one length, whatever the destination's name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

inline constexpr size_t kTempRandomChars = 12;

// The temporary's name made from random bytes, one character each.
std::string temporaryName(const std::array<uint8_t, kTempRandomChars>& random);

// Whether `name` is a temporary of this tool: one temporaryName() makes, or
// one that older versions made (".<name>.json.<pid>.tmp", ".<name>.gz.<pid>.tmp").
bool isTemporaryName(std::string_view name);

// The name of a publish's journal of renames: the same, but ".journal" in
// place of ".tmp". A journal is no temporary: what it records must be
// finished or undone before it goes.
std::string journalName(const std::array<uint8_t, kTempRandomChars>& random);
bool isJournalName(std::string_view name);

// The name of what an update leaves beside its target while it runs (its
// private directory, and on Windows a replaced program renamed aside):
// ".quorvane-update-", kTempRandomChars random letters and digits, ".tmp".
// The sweep at the start of an update removes what has such a name and
// nothing else.
std::string updateScratchName(const std::array<uint8_t, kTempRandomChars>& random);
bool isUpdateScratchName(std::string_view name);

}  // namespace quorvane
