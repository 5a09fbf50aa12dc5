#include "references.h"

#include "elf_references.h"
#include "pe_references.h"

namespace quorvane {

ExecutableKind executableKind(std::span<const uint8_t> file) {
  if (file.size() >= 20 && file[0] == 0x7f && file[1] == 'E' && file[2] == 'L' && file[3] == 'F' &&
      file[4] == 2 && file[5] == 1 && (file[18] | file[19] << 8) == 62)
    return ExecutableKind::kElfX86_64;
  if (isPeX86_64(file)) return ExecutableKind::kPeX86_64;
  return ExecutableKind::kNone;
}

std::vector<Reference> findReferences(std::span<const uint8_t> file, ExecutableKind kind) {
  switch (kind) {
    case ExecutableKind::kElfX86_64:
      return findElfReferences(file);
    case ExecutableKind::kPeX86_64:
      return findPeReferences(file);
    case ExecutableKind::kNone:
      break;
  }
  return {};
}

}  // namespace quorvane
