#include "scratch_file.h"

#include <array>
#include <chrono>

#include "paths.h"
#include "temp_name.h"

namespace quorvane {

bool ReadableFile::open(const std::string& path, std::string* err) {
  close();
  path_ = path;
  return openRegularFile(path, &file_, &size_, err);
}

void ReadableFile::close() {
  if (file_ != kNoFile) closeFile(file_);
  file_ = kNoFile;
}

bool ReadableFile::read(uint64_t offset, std::span<uint8_t> out, std::string* err) const {
  size_t got = 0;
  if (!readAt(file_, offset, out, &got, path_, err)) return false;
  if (got == out.size()) return true;
  *err = "read " + path_ + ": it changed while it was read";
  return false;
}

ScratchFile::~ScratchFile() {
  if (write_ != kNoFile) closeFile(write_);
  read_.close();
  if (!path_.empty() && !installed_) removeFilePatiently(path_);
}

bool ScratchFile::create(const std::string& dir, std::string* err) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<uint8_t, kTempRandomChars> random{};
    if (!randomBytes(random)) {
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      for (size_t i = 0; i < random.size(); ++i)
        random[i] = static_cast<uint8_t>((now >> (i % 8 * 8)) + attempt * 31 + i);
    }
    const std::string path = joinPath({dir, temporaryName(random)});
    switch (createHeld(path, &write_, path, err)) {
      case Held::kHeld:
        path_ = path;
        return true;
      case Held::kNameTaken:
        continue;
      case Held::kFailed:
        return false;
    }
  }
  *err = "open " + dir + ": no free temporary name";
  return false;
}

bool ScratchFile::append(std::span<const uint8_t> data, std::string* err) {
  return writeAll(write_, data, path_, err);
}

bool ScratchFile::finish(std::string* err, bool durable) {
  const bool synced = !durable || syncFile(write_, path_, err);
  closeFile(write_);
  write_ = kNoFile;
  return synced && read_.open(path_, err);
}

bool ScratchFile::install(const std::string& dest, const unsigned* bits, std::string* err) {
  read_.close();
  if (bits != nullptr) {
    FileHandle file = kNoFile;
    uint64_t size = 0;
    if (!openRegularFile(path_, &file, &size, err)) return false;
    const bool set = setPermissionBits(file, *bits, dest, err);
    closeFile(file);
    if (!set) return false;
  }
  if (!replaceFile(path_, dest, err)) return false;
  installed_ = true;
  return true;
}

}  // namespace quorvane
