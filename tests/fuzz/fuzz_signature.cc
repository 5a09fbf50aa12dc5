// Any bytes read as a signature file or a public key: the readers never fail
// badly; what they accept writes back to a text that reads as the same
// record; and no input passes the check against a key whose secret nobody
// has, whatever file and path it claims.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base64.h"
#include "signature.h"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string why;
  Signature sig;
  if (parseSignature(text, &sig, &why)) {
    Signature back;
    if (!parseSignature(signatureText(sig), &back, &why) || back.keyId != sig.keyId ||
        back.fileSignature != sig.fileSignature || back.trustedComment != sig.trustedComment ||
        back.commentSignature != sig.commentSignature)
      abort();
    // A key with the id the input names, whose public half no secret key
    // was made for: nothing may pass the check with it.
    PublicKey key;
    key.id = sig.keyId;
    key.key.fill(0x5a);
    if (checkSignature(key, text, blake2b({data, size}), "p.json").empty()) abort();
  }
  PublicKey key;
  if (parsePublicKey(text, &key, &why)) {
    std::vector<uint8_t> line = {'E', 'd'};
    line.insert(line.end(), key.id.begin(), key.id.end());
    line.insert(line.end(), key.key.begin(), key.key.end());
    PublicKey back;
    if (!parsePublicKey("untrusted comment: key\n" + base64(line) + "\n", &back, &why) ||
        back.id != key.id || back.key != key.key)
      abort();
  }
  return 0;
}
