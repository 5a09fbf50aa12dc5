// Where an object store is and who speaks to it: an s3://bucket/prefix
// address, and the service's endpoint, region and credentials, read as the
// AWS tools read them (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
// AWS_SESSION_TOKEN, AWS_REGION or AWS_DEFAULT_REGION, AWS_ENDPOINT_URL,
// and the shared files with AWS_PROFILE).
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// "s3://bucket[/prefix]": the prefix without a slash at either end.
struct StoreAddress {
  std::string bucket;
  std::string prefix;
};

bool isStoreUrl(std::string_view text);

// Takes an s3:// URL apart; false with `why` for a bucket name S3 does not
// take (3 to 63 of a-z, 0-9, '.', '-') or a prefix whose segments are not
// plain names.
bool parseStoreUrl(std::string_view url, StoreAddress* address, std::string* why);

struct StoreSettings {
  std::string endpoint;  // "scheme://host[:port]", no slash at the end
  std::string region = "us-east-1";
  // Empty: anonymous requests, unsigned. The secret is never shown.
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;
  std::string caFile;  // the authorities HTTPS trusts; "" for the system's
  unsigned timeout = 30;
  // The pause before a request is sent again, doubled for each further try.
  unsigned retryPauseMs = 500;
};

// The settings from the environment and the shared files (the credentials
// file at AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials, the region from
// AWS_CONFIG_FILE or ~/.aws/config), the profile AWS_PROFILE or "default".
// The endpoint is AWS_ENDPOINT_URL, else AWS's for the region. False with
// `why` (which names no secret) for a key without its secret, or the other
// way round, or a profile named but not found.
bool readStoreSettings(StoreSettings* settings, std::string* why);

// The value of `key` in section `section` of an INI-style text as the AWS
// shared files hold it ("[section]" lines, "key = value" lines, '#' and ';'
// comments); false when it has none.
bool sharedFileValue(std::string_view text, std::string_view section, std::string_view key,
                     std::string* value);

}  // namespace quorvane
