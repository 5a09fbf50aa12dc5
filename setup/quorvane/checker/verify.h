// quorvane-verify: proves that a published tree is whole, on disk and, given
// a URL, as a web server serves it.
//
// On disk: every manifest at the top of the tree is one as the publisher
// writes it and names an image that exists; every image of a platform that
// has a manifest, under any top-level directory, is one gzip member as the
// publisher writes it (see image_check.h), and the current one holds the
// content whose digest its manifest names; every two release directories are
// linked by a marker (one holds a directory named after the other's version);
// no temporary of a run is left; no signature has lost its file. With a
// public key, every manifest and image carries a sound signature by that key
// that names its own path. Served: each manifest comes back with the same
// bytes, and the image it names with the same bytes and no
// Content-Encoding; with a public key, the signature of each, matching the
// bytes served.
//
// A manifest's signature that carries an expiry must not have expired; with
// -expires-within, the time left must be longer than that.
//
// It prints a line per problem on standard output, naming the path and what
// is wrong, then a summary line. Images are checked in parallel on every
// core, each read once.
#pragma once

#include <span>
#include <string>

namespace quorvane {

// Exit statuses.
inline constexpr int kVerifyWhole = 0;
inline constexpr int kVerifyProblems = 1;
inline constexpr int kVerifyCannotCheck = 2;
// Whole, but a manifest's signature expires within -expires-within.
inline constexpr int kVerifyExpiresSoon = 3;

// Runs the checker on the whole argument vector (the program name first) and
// returns the exit status.
int runVerify(std::span<const std::string> argv);

}  // namespace quorvane
