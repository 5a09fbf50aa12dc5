// quorvane-feed push: makes a bucket hold what a published tree holds, in
// an order in which a client never finds a file that names one not there
// yet, changing no file that is published already and deleting nothing.
//
//   1. The bucket is read once: a listing, and its manifests with their
//      ETags. A manifest there of a later release than the tree's stops the
//      push (unless downgrades are allowed), as does a signed bucket for a
//      tree without signatures, and an image, patch or signature there with
//      other bytes than the tree's (an object that caches keep for a year
//      must never change).
//   2. Every image and patch that is not there yet goes up, then their
//      signatures, each only where no object is, with its SHA-256 as
//      metadata; then a zero-byte key for each marker directory.
//   3. Per platform, the manifest's signature and then the manifest, each
//      only over the object the listing found (or where none is): a push
//      that lost a race to another stops there, and the bucket holds the
//      other's manifest with its signature.
//
// An interrupted push is finished by running it again: what is there with
// the same bytes is passed over.
#pragma once

#include "feed_settings.h"

namespace quorvane {

int runPush(const FeedSettings& settings);

}  // namespace quorvane
