#include "reference_patch.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "byte_order.h"
#include "moved_references.h"
#include "references.h"

namespace quorvane {

namespace {

constexpr char kMagic[] = "QVPATCH1";
constexpr uint8_t kCoderBsdiff40 = 1;

// The diff's base: each stretch predicted with `refs` carried across.
DiffBase predicted(std::span<const uint8_t> old, const std::vector<Reference>& refs,
                   const MovedOffsets& moved) {
  return [old, &refs, &moved](int64_t stretchAt, uint64_t length, int64_t shift, uint64_t window,
                              std::span<uint8_t> out) {
    predictStretch(old, stretchAt, length, shift, refs, moved, window, out);
  };
}

// The body of `patch`: what follows its header.
ByteSpan bodyOf(const ByteSpan& patch) {
  ByteSpan body;
  body.size = patch.size - kReferencePatchHeaderSize;
  if (!patch.read) {
    body.memory = patch.memory.subspan(kReferencePatchHeaderSize);
  } else {
    body.read = [&patch](uint64_t offset, std::span<uint8_t> out, std::string* err) {
      return patch.read(offset + kReferencePatchHeaderSize, out, err);
    };
  }
  return body;
}

// What is wrong with the header for applying the patch to `old`, or "".
std::string checkHeader(const ByteSpan& patch, std::span<const uint8_t> old) {
  std::array<uint8_t, kReferencePatchHeaderSize> h{};
  std::string why;
  if (patch.size < h.size()) return "not a QVPATCH1 patch";
  if (!patch.read)
    std::copy_n(patch.memory.begin(), h.size(), h.begin());
  else if (!patch.read(0, h, &why))
    return why;
  if (std::memcmp(h.data(), kMagic, 8) != 0) return "not a QVPATCH1 patch";
  const auto kind = static_cast<ExecutableKind>(h[8]);
  if ((kind != ExecutableKind::kElfX86_64 && kind != ExecutableKind::kPeX86_64) ||
      h[9] != kCoderBsdiff40 || loadLe32(h.data() + 12) != 0)
    return "made for an executable kind or a coder this reader does not know";
  if (executableKind(old) != kind) return "made for another kind of executable than the old one";
  if (const unsigned finder = h[10] | h[11] << 8; finder != kReferenceFinderVersion)
    return "made with reference finder " + std::to_string(finder) + ", not with this reader's " +
           std::to_string(kReferenceFinderVersion);
  if (loadLe64(h.data() + 16) != old.size())
    return "made for an old content of " + std::to_string(loadLe64(h.data() + 16)) +
           " bytes, not of " + std::to_string(old.size());
  return "";
}

}  // namespace

bool writeReferencePatch(std::span<const PatchControl> control, std::span<const uint8_t> old,
                         std::span<const uint8_t> newContent, unsigned threads,
                         std::vector<uint8_t>* patch, std::string* err) {
  const ExecutableKind kind = executableKind(old);
  const std::vector<Reference> refs = findReferences(old, kind);
  if (refs.empty()) {
    *err = "no references to carry: not an executable the finder knows";
    return false;
  }
  const MovedOffsets moved(control, old.size());
  std::vector<uint8_t> body;
  if (!writePatch(control, old, newContent, threads, &body, err, predicted(old, refs, moved)))
    return false;
  patch->assign(kReferencePatchHeaderSize, 0);
  std::memcpy(patch->data(), kMagic, 8);
  (*patch)[8] = static_cast<uint8_t>(kind);
  (*patch)[9] = kCoderBsdiff40;
  (*patch)[10] = static_cast<uint8_t>(kReferenceFinderVersion);
  (*patch)[11] = static_cast<uint8_t>(kReferenceFinderVersion >> 8);
  storeLe64(patch->data() + 16, old.size());
  patch->insert(patch->end(), body.begin(), body.end());
  return true;
}

std::string applyReferencePatch(const ByteSpan& patch, std::span<const uint8_t> old,
                                uint64_t expectedNewSize, const PatchSink& sink, unsigned threads) {
  if (std::string why = checkHeader(patch, old); !why.empty()) return why;
  const ByteSpan body = bodyOf(patch);
  std::vector<PatchControl> control;
  if (std::string why = readPatchControl(body, expectedNewSize, &control); !why.empty()) return why;
  const std::vector<Reference> refs = findReferences(old, executableKind(old));
  const MovedOffsets moved(control, old.size());
  return applyPatch(body, bytesIn(old), expectedNewSize, sink, threads,
                    predicted(old, refs, moved));
}

}  // namespace quorvane
