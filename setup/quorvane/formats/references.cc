/*
 * Tells an executable's kind by trying each format's header test in turn, and hands the content to
 * that kind's finder, which is one and the same for both ELF kinds.
 */
#include "references.h"

#include "elf_references.h"
#include "pe_references.h"

namespace quorvane {

ExecutableKind executableKind(std::span<const uint8_t> file) {
  if (isElfX86_64(file)) return ExecutableKind::kElfX86_64;
  if (isElfAArch64(file)) return ExecutableKind::kElfAArch64;
  if (isPeX86_64(file)) return ExecutableKind::kPeX86_64;
  return ExecutableKind::kNone;
}

std::vector<Reference> findReferences(std::span<const uint8_t> file, ExecutableKind kind) {
  // Keeps every offset within the file to the 40 bits a Reference holds.
  if (file.size() >= kMostReferencePlace) return {};
  switch (kind) {
    case ExecutableKind::kElfX86_64:
    case ExecutableKind::kElfAArch64:
      return findElfReferences(file);
    case ExecutableKind::kPeX86_64:
      return findPeReferences(file);
    case ExecutableKind::kNone:
      break;
  }
  return {};
}

}  // namespace quorvane
