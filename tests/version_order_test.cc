// The order of release names that the publisher, the checker and the client
// share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "version_order.h"

namespace quorvane {
namespace {

// Each list in order: every name comes before every later one, and no later
// one before it.
TEST(VersionOrder, NamesComeInTheirOrder) {
  const std::vector<std::vector<std::string>> chains = {
      {"1.2", "1.9", "1.10", "1.10.1", "2", "10"},
      {"0.9.90", "1.0"},
      {"1.2", "1.2a", "1.2b", "1.3"},
      // SemVer's example, numbers by value and before other identifiers.
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
       "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
      {"2.0.0-rc.1", "2.0.0", "2.0.1"},
      {"1.9", "2.0-rc1", "2.0"},
      {"1.4~alpha", "1.4~beta2", "1.4~beta10", "1.4", "1.4.1~rc1", "1.4.1"},
  };
  for (const auto& chain : chains) {
    for (size_t i = 0; i < chain.size(); ++i)
      for (size_t j = i + 1; j < chain.size(); ++j) {
        EXPECT_TRUE(versionBefore(chain[i], chain[j])) << chain[i] << " before " << chain[j];
        EXPECT_FALSE(versionBefore(chain[j], chain[i])) << chain[j] << " not before " << chain[i];
      }
  }
}

TEST(VersionOrder, NamesThatCompareEqual) {
  const std::pair<const char*, const char*> same[] = {
      {"1.2", "1.2"}, {"1.01", "1.1"}, {"2.0-rc.01", "2.0-rc.1"}, {"1.4~rc1", "1.4-rc1"}};
  for (const auto& [a, b] : same) {
    EXPECT_FALSE(versionBefore(a, b)) << a << " " << b;
    EXPECT_FALSE(versionBefore(b, a)) << a << " " << b;
  }
}

}  // namespace
}  // namespace quorvane
