#include "resign.h"

#include <ctime>
#include <deque>
#include <vector>

#include "duration.h"
#include "feed_settings.h"
#include "paths.h"
#include "scratch_file.h"
#include "signature.h"
#include "signing_key.h"
#include "sys.h"
#include "temp_name.h"
#include "utf8.h"

namespace quorvane {

namespace {

// Larger than any manifest a publish writes for a description of sane length.
constexpr uint64_t kMaxManifestBytes = uint64_t{16} << 20;
constexpr uint64_t kMaxSignatureBytes = 64 << 10;

// A manifest and its signature as they are, and the signature to replace it.
struct Renewal {
  std::string name;  // "<platform>.json"
  std::string sigPath;
  std::string oldSig;
  std::string newSig;
  Blake2bDigest digest{};  // of the manifest
  ManifestTerms terms;
  ScratchFile written;
};

void sayWaiting(const std::string& dir) {
  writeErr("waiting for another run to finish publishing into " + dir + "\n");
}

// The key from its settings, which leave the environment as they are read.
bool openKey(SigningKey* key, std::string* why) {
  std::string value = takeEnvironmentValue(kSigningKeySetting);
  std::string password = takeEnvironmentValue(kSigningKeyPasswordSetting);
  forbidCoreDumps();
  if (value.empty()) {
    *why = std::string(kSigningKeySetting) + " is not set: resigning needs the feed's key";
    return false;
  }
  *why = loadSigningKey(&value, &password, key);
  return why->empty();
}

// The manifests at the top of `dir` (`only` that one, when not ""), each
// beside its signature; a journal of a killed publish stops the run, which
// must not sign what it may undo.
bool findManifests(const std::string& dir, const std::string& only, std::deque<Renewal>* found,
                   std::string* why) {
  std::vector<DirEntry> top;
  if (!listDirectory(dir, &top, why)) return false;
  for (const DirEntry& e : top) {
    if (!e.isDir && isJournalName(e.name)) {
      *why = joinPath({dir, e.name}) +
             ": a killed publish left its journal: run quorvane into the directory first";
      return false;
    }
    if (e.isDir || e.name.size() <= 5 || !e.name.ends_with(".json")) continue;
    if (!only.empty() && e.name != only) continue;
    Renewal& r = found->emplace_back();
    r.name = e.name;
    r.sigPath = joinPath({dir, e.name + std::string(kSignatureSuffix)});
  }
  if (found->empty()) {
    *why = only.empty() ? dir + " holds no manifest" : joinPath({dir, only}) + ": no such manifest";
    return false;
  }
  return true;
}

// The old signature read and checked: made by this key, for this manifest,
// and not ahead of the clock.
bool checkOld(const std::string& dir, const SigningKey& key, bool trustClock, int64_t now,
              Renewal* r, std::string* why) {
  std::string text;
  if (!readSmallFile(joinPath({dir, r->name}), kMaxManifestBytes, &text, why) ||
      !readSmallFile(r->sigPath, kMaxSignatureBytes, &r->oldSig, why))
    return false;
  r->digest = blake2b({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  if (std::string bad = checkSignature(key.publicKey(), r->oldSig, r->digest, r->name);
      !bad.empty()) {
    *why = r->sigPath + ": " + bad + " by this key: nothing was signed";
    return false;
  }
  int64_t at = 0;
  if (!signatureTime(r->oldSig, &at) || !signatureTerms(r->oldSig, &r->terms, why)) {
    *why = r->sigPath + ": " + (why->empty() ? "names no time" : *why);
    return false;
  }
  if (at > now && !trustClock) {
    *why = r->sigPath + ": signed at " + utcText(at) + ", after this machine's clock (" +
           utcText(now) + "): set QUORVANE_TRUST_CLOCK=1 to sign all the same";
    return false;
  }
  if (!r->terms.published) r->terms.published = at;
  return true;
}

// The rollout as `change` says, from `now`: a halt keeps the time it began.
void changeRollout(const RolloutChange& change, int64_t now, ManifestTerms* terms) {
  switch (change.kind) {
    case RolloutChange::Kind::kHalt:
      if (!terms->halted) terms->halted = now;
      return;
    case RolloutChange::Kind::kResume:
      terms->halted.reset();
      return;
    case RolloutChange::Kind::kSpan:
      terms->halted.reset();
      terms->rollout = static_cast<int64_t>(change.span);
      return;
    case RolloutChange::Kind::kNow:
      terms->halted.reset();
      terms->rollout.reset();
      return;
  }
}

// What the manifest's rollout is now, for the line that says it.
std::string rolloutText(const ManifestTerms& terms) {
  if (terms.halted) return "rollout halted since " + utcText(*terms.halted);
  if (!terms.rollout) return "no rollout: every installation takes it";
  const int64_t from = terms.published.value_or(0);
  return "rolled out from " + utcText(from) + " to " + utcText(from + *terms.rollout);
}

// The new signature: now, the same file and feed, the expiry asked for or
// the old one's span, the release's publish time.
void signAgain(const SigningKey& key, const ResignSettings& s, int64_t now, Renewal* r) {
  int64_t at = 0;
  signatureTime(r->oldSig, &at);
  const uint64_t span = s.expiresAfter > 0 ? s.expiresAfter
                        : r->terms.expires && *r->terms.expires > at
                            ? static_cast<uint64_t>(*r->terms.expires - at)
                            : 0;
  r->terms.expires.reset();
  if (span > 0) r->terms.expires = now + static_cast<int64_t>(span);
  if (s.rollout) changeRollout(*s.rollout, now, &r->terms);
  r->newSig = signatureText(
      key.sign(r->digest, trustedCommentFor(now, r->name, std::nullopt,
                                            signatureFeed(r->oldSig).value_or(""), r->terms)));
}

}  // namespace

int runResign(const ResignSettings& s) {
  SigningKey key;
  std::string why;
  std::deque<Renewal> manifests;
  DirectoryLock lock;
  const auto fail = [&](const std::string& text) {
    writeErr(std::string("quorvane-feed: ") + (s.rollout ? "rollout" : "resign") + ": " +
             printable(text) + "\n");
    return kFeedRefused;
  };
  if (!openKey(&key, &why)) return fail(why);
  if (lock.lock(s.dir, sayWaiting, &why) == DirectoryLock::Result::kFailed) return fail(why);
  if (!findManifests(s.dir, s.platform.empty() ? "" : s.platform + ".json", &manifests, &why))
    return fail(why);
  const int64_t now = std::time(nullptr);
  for (Renewal& r : manifests)
    if (!checkOld(s.dir, key, s.trustClock, now, &r, &why)) return fail(why);
  // Every new signature written and synced before the first rename.
  for (Renewal& r : manifests) {
    signAgain(key, s, now, &r);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(r.newSig.data()),
                                         r.newSig.size());
    if (!r.written.create(s.dir, &why) || !r.written.append(bytes, &why) || !r.written.finish(&why))
      return fail(why);
  }
  for (Renewal& r : manifests) {
    if (!r.written.install(r.sigPath, nullptr, &why)) return fail(why);
    printOut("re-signed " + r.name +
             (r.terms.expires ? ": expires at " + utcText(*r.terms.expires) : ": no expiry") +
             (s.rollout ? "; " + rolloutText(r.terms) : ""));
  }
  return kFeedDone;
}

}  // namespace quorvane
