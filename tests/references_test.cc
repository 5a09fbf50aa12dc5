// What one reference holds, in its 16 bytes, and the bound a finder keeps
// to so that every reference it adds is held whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "reference_finding.h"
#include "references.h"

namespace quorvane {
namespace {

TEST(References, EachPartComesBackAsItWentWhateverTheOthersHold) {
  const uint64_t last = kMostReferencePlace - 1;
  const struct {
    uint64_t at, target;
    int32_t baseFromAt;
    uint8_t width;
    bool relative, negated, previous, next;
    uint8_t scale;
    FieldForm form;
  } cases[] = {
      {0, 0, 0, 4, true, false, false, false, 1, FieldForm::kBytes},
      {last, last, INT32_MIN, 8, false, true, true, true, 255, FieldForm::kPageOffset},
      {0x12345678, uint64_t{0xab} << 32 | 0xcdef0123, -5, 4, true, true, false, true, 24,
       FieldForm::kBranch26},
      {uint64_t{1} << 32, 0xffffffff, INT32_MAX, 8, false, false, true, false, 16,
       FieldForm::kPage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.at << " " << c.target);
    Reference r{c.at, c.target, c.baseFromAt, c.width, c.relative, c.negated};
    r.setScale(c.scale);
    r.setForm(c.form);
    r.setPairedWithPrevious(c.previous);
    r.setPairedWithNext(c.next);
    EXPECT_EQ(r.at(), c.at);
    EXPECT_EQ(r.target(), c.target);
    EXPECT_EQ(r.baseFromAt(), c.baseFromAt);
    EXPECT_EQ(r.base(), c.at + static_cast<uint64_t>(int64_t{c.baseFromAt}));
    EXPECT_EQ(r.width(), c.width);
    EXPECT_EQ(r.relative(), c.relative);
    EXPECT_EQ(r.negated(), c.negated);
    EXPECT_EQ(r.pairedWithPrevious(), c.previous);
    EXPECT_EQ(r.pairedWithNext(), c.next);
    EXPECT_EQ(r.scale(), c.scale);
    EXPECT_EQ(r.form(), c.form);
    // Set again otherwise, each leaves the rest as it was.
    r.setTarget(c.at);
    r.setWidth(c.width == 8 ? 4 : 8);
    EXPECT_EQ(r.target(), c.at);
    EXPECT_EQ(r.width(), c.width == 8 ? 4 : 8);
    EXPECT_EQ(r.at(), c.at);
    EXPECT_EQ(r.scale(), c.scale);
    EXPECT_EQ(r.form(), c.form);
    EXPECT_EQ(r.negated(), c.negated);
    EXPECT_EQ(r.pairedWithNext(), c.next);
  }
}

TEST(References, NoneIsAddedThatAReferenceCannotHold) {
  const uint64_t bound = kMostReferencePlace;
  std::vector<Reference> refs;
  addAbsolute(&refs, bound - 8, bound - 1);
  addRelative(&refs, 0x100, bound - 1, 0x104);
  addAbsolute(&refs, bound, 0x10);
  addAbsolute(&refs, 0x10, bound);
  addRelative(&refs, bound, 0x10, bound + 4);
  addRelative(&refs, 0x200, ~uint64_t{0}, 0x204);  // a target before the file's start
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].target(), bound - 1);
  EXPECT_EQ(refs[1].at(), 0x100u);

  // A section that reaches past the bound names no target: its addresses
  // are none a reference holds.
  const AddressMap map(
      {{0x1000, 0x1000, 0x1000, true, true}, {0x100000, bound - 0x800, 0x1000, false, false}});
  EXPECT_EQ(map.offsetOf(0x1800), 0x1800u);
  EXPECT_FALSE(map.offsetOf(0x100000));
  EXPECT_FALSE(map.offsetOf(0x100900));
}

}  // namespace
}  // namespace quorvane
