/*
 * Compares a local tree with a bucket's listing in both directions. The listing goes into a map by
 * key, and each local file or marker takes its entry out, so what is left at the end has no
 * counterpart on disk. Files found on both sides go to checkObject(), which tries the cheap
 * comparisons before it fetches any bytes. Differences go to the callback and the check carries
 * on; it gives up when the tree or the listing can't be read.
 */
#include "bucket_check.h"

#include <map>

#include "hex.h"
#include "local_tree.h"
#include "object_store.h"
#include "paths.h"
#include "utf8.h"

namespace quorvane {

namespace {

using Report = std::function<void(const std::string& where, const std::string& what)>;

// The object at the key of `f` against the file: its bytes and headers.
void checkObject(Bucket& b, const LocalFile& f, const StoredObject& listed, const Report& problem) {
  const std::string url = storeUrl(b.address, f.key);
  // The listing already has the size, so a mismatch is settled without a request for this object.
  if (listed.size != f.size) {
    problem(url, "holds " + std::to_string(listed.size) + " bytes, " + f.path + " " +
                     std::to_string(f.size));
    return;
  }
  ObjectHead head;
  std::string why;
  if (!headObject(b, f.key, &head, &why)) {
    problem(url, why);
    return;
  }
  bool same = head.sha256 == hexText(f.sha256);
  // No stored digest: the bytes are fetched for the digest that getObject() returns, and the sink
  // drops each piece, so the object is not held here.
  if (head.sha256.empty()) {
    FetchRequest r;
    r.maxBytes = f.size;
    r.sink = [](std::span<const uint8_t>) { return true; };
    const Fetched got = getObject(b, f.key, r);
    if (!got.problem.empty()) return problem(url, got.problem);
    same = got.digest == f.sha256;
  }
  // No return here: wrong bytes and wrong headers of one object are separate problems.
  if (!same) problem(url, "holds other bytes than " + f.path);
  const ServedAs served = servedAsFor(f.place);
  if (head.cacheControl != served.cacheControl)
    problem(url, "is served with Cache-Control: " + printable(head.cacheControl) + ", not " +
                     served.cacheControl);
  if (head.contentType != served.contentType)
    problem(url, "is served as " + printable(head.contentType) + ", not " + served.contentType);
  if (!head.contentEncoding.empty())
    problem(url, "is served with Content-Encoding: " + printable(head.contentEncoding) +
                     ", so clients receive other bytes than " + f.path);
}

}  // namespace

bool checkBucket(const std::string& dir, const StoreAddress& address, const StoreSettings& settings,
                 const Report& problem) {
  LocalTree tree;
  std::string why;
  if (!readLocalTree(dir, &tree, &why)) {
    problem(dir, why);
    return false;
  }
  Bucket b{settings, address, {}};
  std::vector<StoredObject> objects;
  if (!listObjects(b, &objects, &why)) {
    problem(storeUrl(address), why);
    return false;
  }
  std::map<std::string, StoredObject> stored;
  // The pair's key is copied from o.key before `o` is moved into its value.
  for (StoredObject& o : objects) stored.emplace(o.key, std::move(o));
  for (LocalFile& f : tree.files) {
    const auto it = stored.find(f.key);
    if (it == stored.end()) {
      problem(storeUrl(address, f.key), "is not in the bucket, but " + f.path + " is here");
      continue;
    }
    // Hashed only once the key is known to be in the bucket, as a missing file needs no digest.
    if (!hashLocalFile(&f, &why))
      problem(f.path, why);
    else
      checkObject(b, f, it->second, problem);
    // Erased even when hashing failed, or the loop at the end would call the key one without a
    // file. checkObject() is done with the entry by now.
    stored.erase(it);
  }
  for (const std::string& m : tree.markers)
    if (stored.erase(m) == 0)
      problem(storeUrl(address, m),
              "is not in the bucket: the marker directory " + joinPath({dir, m}) + " is here");
  // These keys come from the bucket and may hold control characters, hence printable().
  for (const auto& [key, o] : stored)
    problem(storeUrl(address, printable(key)), "is in the bucket, but not in " + dir);
  return true;
}

}  // namespace quorvane
