// Phased rollouts. A manifest whose signature carries a rollout span
// reaches each installation at a time of its own within that span after
// the release's publish time: the installation's place, drawn at random
// once and kept in its state, says how far into the span. The times of
// many installations so spread evenly over the span.
#pragma once

#include <cstdint>

namespace quorvane {

// A place drawn uniformly from [0, 2^32).
uint32_t drawRolloutPlace();

// When an installation at `place` takes a release published at `published`
// and rolled out over `span` seconds: `place` 2^32nds of the span after
// the publish time, exact for any span.
int64_t rolloutTime(int64_t published, int64_t span, uint32_t place);

}  // namespace quorvane
