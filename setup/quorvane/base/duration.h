// Durations as settings write them: whole numbers each followed by its unit,
// largest first ("14d", "36h", "1d12h", "90m", "45s"; w for weeks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

// The longest duration taken: a hundred years.
inline constexpr uint64_t kMaxDurationSeconds = uint64_t{100} * 366 * 24 * 3600;

// The seconds `text` spells; false for a text that spells none, for 0, and
// for more than kMaxDurationSeconds.
bool parseDuration(std::string_view text, uint64_t* seconds);

// `seconds` as parseDuration() reads it, in the largest units that fit.
std::string durationText(uint64_t seconds);

// A time (seconds since 1970) as "YYYY-MM-DD hh:mm:ss UTC".
std::string utcText(int64_t seconds);

}  // namespace quorvane
