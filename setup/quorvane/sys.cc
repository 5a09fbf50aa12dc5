// What the host interface does the same way on every host.
#include "sys.h"

namespace quorvane {

PendingFile::~PendingFile() {
  discard();
}

bool PendingFile::write(const std::string& dest, std::span<const uint8_t> data, std::string* err) {
  const std::span<const uint8_t> parts[] = {data};
  return write(dest, parts, err);
}

bool writeFileAtomic(const std::string& dest, std::span<const std::span<const uint8_t>> parts,
                     std::string* err) {
  PendingFile file;
  return file.write(dest, parts, err) && file.commit(err);
}

}  // namespace quorvane
