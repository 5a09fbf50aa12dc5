/*
 * Converts second counts to and from text. Durations are parsed and printed by walking one table
 * of units from largest to smallest, so both directions share spelling and order. Times become UTC
 * dates by integer arithmetic alone, including times before 1970.
 */
#include "duration.h"

#include <array>
#include <cstdio>
#include <utility>

namespace quorvane {

namespace {

constexpr std::array<std::pair<char, uint64_t>, 5> kUnits = {
    {{'w', 7 * 24 * 3600}, {'d', 24 * 3600}, {'h', 3600}, {'m', 60}, {'s', 1}}};

}  // namespace

bool parseDuration(std::string_view text, uint64_t* seconds) {
  uint64_t total = 0;
  size_t nextUnit = 0;  // units come largest first, each once
  if (text.empty()) return false;
  while (!text.empty()) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Refuses a missing number or unit. Nine digits keep the largest product, 999999999 weeks, far
    // inside 64 bits, so the limit check below sees a true total.
    if (digits == 0 || digits > 9 || digits == text.size()) return false;
    uint64_t n = 0;
    for (size_t i = 0; i < digits; ++i) n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    size_t u = nextUnit;
    while (u < kUnits.size() && kUnits[u].first != text[digits]) ++u;
    if (u == kUnits.size()) return false;
    total += n * kUnits[u].second;
    if (total > kMaxDurationSeconds) return false;
    // The next search starts past this unit, so "12h1d" and "1h1h" fail.
    nextUnit = u + 1;
    text.remove_prefix(digits + 1);
  }
  if (total == 0) return false;
  *seconds = total;
  return true;
}

std::string durationText(uint64_t seconds) {
  std::string out;
  for (const auto& [unit, size] : kUnits) {
    if (seconds >= size && (seconds / size > 0)) {
      out += std::to_string(seconds / size) + unit;
      seconds %= size;
    }
  }
  return out.empty() ? "0s" : out;
}

std::string utcText(int64_t seconds) {
  // Days since 1970 to a civil date, by eras of 400 years.
  const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  // Days were rounded down, so this stays within 0 to 86399: -1 gives day -1 and 23:59:59.
  const int64_t rest = seconds - days * 86400;
  // Counts from 1 March of year 0, which puts a leap day last in its year; 1970-01-01 gives
  // 719468: era 4, yoe 369, doy 306, mp 10, so January.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[128];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return text;
}

}  // namespace quorvane
