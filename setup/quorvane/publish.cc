#include "publish.h"

#include <vector>

#include "gzip.h"
#include "json.h"
#include "paths.h"
#include "sys.h"

namespace quorvane {

std::string genDir;
std::string version;

namespace {

std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<Stop> updatePriorReleases(const std::string& platform) {
  std::vector<DirEntry> files;
  std::string err;
  if (!listDirectory(genDir, &files, &err)) {
    printOut(err);
    return std::nullopt;
  }
  const std::string image = platform + ".gz";
  const std::string newImage = joinPath({genDir, version, image});
  for (const DirEntry& file : files) {
    if (!file.isDir || file.name == version) continue;
    // One that exists is fine; one that can't be made is reported, or clients
    // of that release would never learn of this one.
    if (!makeDirectory(joinPath({genDir, file.name, version}), &err)) printOut(err);
    std::string fName = joinPath({genDir, file.name, image});
    if (!canOpen(fName, &err)) continue;  // this release has no image for the platform
    fName = newImage;
    if (!canOpen(fName, &err)) return Stop{1, "Can't open " + fName + ": error: " + err + "\n"};
  }
  return std::nullopt;
}

void reclaimTemporaries() {
  removeStaleTemporaries(genDir);
  std::vector<DirEntry> files;
  std::string err;
  if (!listDirectory(genDir, &files, &err)) return;
  for (const DirEntry& file : files)
    if (file.isDir) removeStaleTemporaries(joinPath({genDir, file.name}));
}

std::string formatUpdateTime(std::time_t when) {
  std::tm local;
  localtime_r(&when, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string manifestText(const current& c) {
  std::string text = "{\n    \"Version\": ";
  appendJsonString(&text, c.Version);
  text += ",\n    \"Sha256\": ";
  appendJsonString(&text, base64(c.Sha256));
  text += ",\n    \"Desc\": ";
  appendJsonString(&text, c.Desc);
  text += ",\n    \"UpdateTime\": ";
  appendJsonString(&text, c.UpdateTime);
  text += "\n}";
  return text;
}

std::optional<Stop> createUpdate(const std::string& path, const std::string& platform,
                                 const std::string& desc) {
  // Read the input once; hash and compress it as it arrives.
  InputFile input;
  std::string err;
  bool readFailed = !input.open(path, &err);
  Sha256 sha;
  GzipMember image;
  if (!readFailed) {
    auto read = [&](std::span<uint8_t> buf, size_t* got, std::string* readErr) {
      readFailed = !input.read(buf, got, readErr);
      return !readFailed;
    };
    auto hash = [&](std::span<const uint8_t> chunk) { sha.update(chunk); };
    if (!gzipStream(read, hash, {}, &image, &err) && !readFailed) return fatalStop(err);
  }
  if (readFailed) {
    printOut(err);
    return fatalStop(err);
  }
  // A binary still being written would go out torn: publish nothing of it.
  if (!input.checkUnchanged(&err)) return fatalStop(err);

  // Stage one: the manifest, written aside until the image is in place. Its
  // time is taken once the digest is complete.
  const current c{version, sha.finish(), desc, formatUpdateTime(std::time(nullptr))};
  PendingFile manifest;
  if (!manifest.write(joinPath({genDir, platform + ".json"}), bytesOf(manifestText(c)), &err))
    return fatalStop(err);

  // Stage two: the compressed image. A version directory that can't be made
  // shows as a failure to write the image into it.
  makeDirectoryAll(joinPath({genDir, version}), &err);
  if (!writeFileAtomic(joinPath({genDir, version, platform + ".gz"}), image.parts, &err))
    return fatalStop(err);
  if (!manifest.commit(&err)) return fatalStop(err);

  // Stage three.
  return updatePriorReleases(platform);
}

}  // namespace quorvane
