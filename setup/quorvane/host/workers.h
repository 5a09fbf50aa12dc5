// Work shared among the cores: `work` runs on up to `count` threads at once
// (this one among them), each taking items until none are left.
#pragma once

#include <functional>

namespace quorvane {

// Runs `work` on this thread and on up to count - 1 more, as many as the host
// lets us start (the helpers take no interruptions: those stay with this
// thread), and returns when every one has returned.
void runOnWorkers(unsigned count, const std::function<void()>& work);

}  // namespace quorvane
