// An image's content, inflated whole into memory: what a patch starts from,
// when it is made and when it is checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane {

// Reads the image at `path` and inflates it into `content`. False, with
// `err`, when it can't be read, its content would be larger than
// `maxContentBytes`, or it is no whole gzip member.
bool readImageContent(const std::string& path, uint64_t maxContentBytes,
                      std::vector<uint8_t>* content, std::string* err);

}  // namespace quorvane
