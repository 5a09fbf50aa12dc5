// The object store's texts: the query as Signature Version 4 signs it, the
// listing read back, the shared settings files, s3:// addresses, and where
// each file of a feed stands with the headers it is served with.
#include <gtest/gtest.h>

#include "feed_layout.h"
#include "object_store.h"
#include "store_settings.h"

namespace quorvane {
namespace {

// Checks the functions that turn the store's texts into values and back, using strings held in the
// tests themselves. Queries, listings, settings files, addresses and feed paths each have a test,
// and none leaves state for another, so their order is free. Most walk a table of cases and print
// the input when one fails. The last one chains two steps: the place found for a path is what its
// headers are chosen from.
TEST(ObjectStore, QueryIsSortedAndEncodedAsSigned) {
  // The pairs go in out of order and come out sorted by name, with the slash in the value escaped
  // as %2F.
  EXPECT_EQ(canonicalQuery({{"prefix", "app/"}, {"list-type", "2"}}), "?list-type=2&prefix=app%2F");
  // A continuation token holds what a query must not carry as it is.
  EXPECT_EQ(canonicalQuery({{"list-type", "2"}, {"continuation-token", "a+b/c=="}}),
            "?continuation-token=a%2Bb%2Fc%3D%3D&list-type=2");
  // A space must become %20, not a plus sign, and the tilde stays as it is; otherwise the signed
  // text would differ from what the service computes.
  EXPECT_EQ(canonicalQuery({{"uploadId", "x y~"}, {"partNumber", "10"}}),
            "?partNumber=10&uploadId=x%20y~");
  // No pairs give no question mark either.
  EXPECT_EQ(canonicalQuery({}), "");
}

TEST(ObjectStore, ListingReadBack) {
  // The second key mixes a named, a decimal and a hexadecimal reference, which decode to "a<&>b".
  // That object also has no ETag, which must not fail the page.
  const std::string page =
      R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="x"><Name>b</Name>)"
      R"(<IsTruncated>true</IsTruncated><NextContinuationToken>t&amp;1</NextContinuationToken>)"
      R"(<Contents><Key>app/1.0/linux-amd64.gz</Key><ETag>&quot;abc&quot;</ETag><Size>12</Size></Contents>)"
      R"(<Contents><Key>app/a&lt;&#38;&#x3e;b</Key><Size>0</Size></Contents></ListBucketResult>)";
  std::vector<StoredObject> objects;
  std::string next, why;
  ASSERT_TRUE(parseListing(page, &objects, &next, &why)) << why;
  // An assertion that stops the test, since the lines below index both objects.
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].key, "app/1.0/linux-amd64.gz");
  EXPECT_EQ(objects[0].size, 12u);
  // The quotes that are part of the ETag in the XML are stripped.
  EXPECT_EQ(objects[0].etag, "abc");
  EXPECT_EQ(objects[1].key, "app/a<&>b");
  EXPECT_EQ(next, "t&1");

  // Each page must be refused with a reason containing `why`. The last one says more follows but
  // gives no token to ask for it, so accepting it would pass off a partial listing as whole.
  struct Bad {
    const char* xml;
    const char* why;
  } bad[] = {
      {"<Error><Code>AccessDenied</Code></Error>", "no ListBucketResult"},
      {"<ListBucketResult><Contents><Key>k</Key></Contents></ListBucketResult>", "a size"},
      {"<ListBucketResult><Contents><Key>k</Key><Size>-1</Size></Contents></ListBucketResult>",
       "a size"},
      {"<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>", "no token"},
  };
  for (const Bad& b : bad) {
    // The vector still holds the good page's objects on the first round.
    objects.clear();
    EXPECT_FALSE(parseListing(b.xml, &objects, &next, &why)) << b.xml;
    EXPECT_NE(why.find(b.why), std::string::npos) << b.xml << ": " << why;
  }
}

TEST(ObjectStore, SharedFileValues) {
  // "[profile ci]" and "[ci]" are different sections, and the region stands only in the first. The
  // text also mixes both comment signs, a CRLF line end, and spaces and tabs around a key and its
  // value.
  const std::string text =
      "# comment\n[default]\naws_access_key_id = AKDEFAULT\n; other\n"
      "[profile ci]\nregion=eu-west-1\r\n[ci]\n  aws_access_key_id\t=  AKCI  \n";
  struct Case {
    const char* section;
    const char* key;
    const char* value;  // null: none
  } cases[] = {
      {"default", "aws_access_key_id", "AKDEFAULT"}, {"ci", "aws_access_key_id", "AKCI"},
      {"profile ci", "region", "eu-west-1"},         {"default", "region", nullptr},
      {"missing", "aws_access_key_id", nullptr},
  };
  for (const Case& c : cases) {
    std::string value;
    const bool found = sharedFileValue(text, c.section, c.key, &value);
    EXPECT_EQ(found, c.value != nullptr) << c.section << " " << c.key;
    // A null `value` means the key must not be found, and comparing a string with a null pointer
    // would be undefined.
    if (c.value != nullptr) {
      EXPECT_EQ(value, c.value) << c.section << " " << c.key;
    }
  }
}

TEST(ObjectStore, Addresses) {
  // Doubled and trailing slashes vanish from the prefix: "app//beta/" gives "app/beta". Refused
  // are capitals in the bucket, a bucket of two characters, a ".." segment and a line break.
  struct Case {
    const char* url;
    bool ok;
    const char* bucket;
    const char* prefix;
  } cases[] = {
      {"s3://my-feeds", true, "my-feeds", ""},
      {"s3://my-feeds/", true, "my-feeds", ""},
      {"s3://my-feeds/app//beta/", true, "my-feeds", "app/beta"},
      {"s3://My-Feeds/app", false, "", ""},
      {"s3://ab/app", false, "", ""},
      {"s3://feeds/../other", false, "", ""},
      {"s3://feeds/a\nb", false, "", ""},
  };
  for (const Case& c : cases) {
    StoreAddress a;
    std::string why;
    EXPECT_EQ(parseStoreUrl(c.url, &a, &why), c.ok) << c.url;
    // For a refused address the empty bucket and prefix in the table are only filler and are not
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(a.bucket, c.bucket) << c.url;
    EXPECT_EQ(a.prefix, c.prefix) << c.url;
  }
  EXPECT_EQ(storeUrl({"b-1", "app"}, "1.0/x.gz"), "s3://b-1/app/1.0/x.gz");
}

TEST(ObjectStore, PlacesAndHeaders) {
  // Depth and extension decide together: a manifest stands at the top, an image under one
  // directory, a patch under two. So "1.0/linux-amd64.qvpatch" is no patch and "linux-amd64.gz" no
  // image. A signature keeps the caching of the file it signs but is served as plain text.
  struct Case {
    const char* path;
    FeedFileKind kind;
    bool signature;
    const char* cache;
    const char* type;
  } cases[] = {
      {"linux-amd64.json", FeedFileKind::kManifest, false, "no-cache", "application/json"},
      {"linux-amd64.json.minisig", FeedFileKind::kManifest, true, "no-cache", "text/plain"},
      {"1.0/linux-amd64.gz", FeedFileKind::kImage, false, "immutable", "application/gzip"},
      {"1.0/linux-amd64.gz.minisig", FeedFileKind::kImage, true, "immutable", "text/plain"},
      {"1.0/1.1/linux-amd64.bsdiff", FeedFileKind::kPatch, false, "immutable",
       "application/octet-stream"},
      {"1.0/1.1/linux-amd64.qvpatch", FeedFileKind::kPatch, false, "immutable",
       "application/octet-stream"},
      {"1.0/1.1/linux-amd64.qvpatch.minisig", FeedFileKind::kPatch, true, "immutable",
       "text/plain"},
      {"1.0/linux-amd64.qvpatch", FeedFileKind::kOther, false, "", ""},
      {"1.0/linux-amd64.json", FeedFileKind::kOther, false, "", ""},
      {"linux-amd64.gz", FeedFileKind::kOther, false, "", ""},
      {"1.0/1.1/1.2/x.bsdiff", FeedFileKind::kOther, false, "", ""},
      {".json", FeedFileKind::kOther, false, "", ""},
      {"../x.gz", FeedFileKind::kOther, false, "", ""},
  };
  for (const Case& c : cases) {
    const FeedPlace p = feedPlaceOf(c.path);
    EXPECT_EQ(p.kind, c.kind) << c.path;
    if (c.kind == FeedFileKind::kOther) continue;
    EXPECT_EQ(p.signature, c.signature) << c.path;
    // Holds for each accepted row, signatures included: both endings of "linux-amd64.json.minisig"
    // have to come off.
    EXPECT_EQ(p.platform, "linux-amd64") << c.path;
    const ServedAs s = servedAsFor(p);
    // Searched for as a part, so the header may carry other directives too; the content type must
    // match exactly.
    EXPECT_NE(s.cacheControl.find(c.cache), std::string::npos) << c.path;
    EXPECT_EQ(s.contentType, c.type) << c.path;
  }
}

}  // namespace
}  // namespace quorvane
