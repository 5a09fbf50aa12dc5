// The object store's requests against failures that pass and failures that
// do not, played by a scripted server: what a real service does only when
// it is overloaded or its connection breaks.
#include <gtest/gtest.h>

#include "object_store.h"
#include "scripted_server.h"

namespace quorvane {
namespace {

using testkit::ScriptedServer;

// The key comes with the bucket's prefix, "app/a.json", and the test wants "a.json" back, so the
// listing must strip it. IsTruncated is false, so one answered request ends the listing and the
// request counts below hold.
const std::string kListing =
    "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>app/a.json</Key>"
    "<Size>3</Size><ETag>&quot;e&quot;</ETag></Contents></ListBucketResult>";

// The secret is a word no expected message contains, so that a search for it in an error tells
// whether it leaked. The pause between tries is short because one case goes through every attempt.
StoreSettings settingsFor(const ScriptedServer& server) {
  StoreSettings s;
  s.endpoint = server.url();
  s.accessKey = "AKTEST";
  s.secretKey = "secret";
  s.timeout = 5;
  s.retryPauseMs = 10;
  return s;
}

TEST(StoreRetry, FailuresThatPassAreTriedAgainAndOthersAreNot) {
  if (!canFetch()) GTEST_SKIP() << "this build can't fetch";
  const std::string slowDown = ScriptedServer::answer(503, "<Error><Code>SlowDown</Code></Error>");
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool listed;
    // Counted by the server. The case of 500s scripts two answers more than kStoreAttempts, so a
    // try too many would be answered and counted, not hidden by the script running out.
    size_t requests;
    // Looked for as a part of the message, and only where the listing fails.
    const char* why;  // of a failure
  } cases[] = {
      {"a slow-down, a 429 and a dropped connection, then the answer",
       {slowDown, ScriptedServer::answer(429), "", ScriptedServer::answer(200, kListing)},
       true,
       4,
       ""},
      {"a 500 every time",
       std::vector<std::string>(kStoreAttempts + 2, ScriptedServer::answer(500)), false,
       kStoreAttempts, "HTTP status 500"},
      {"a refusal, at once",
       {ScriptedServer::answer(403, "<Error><Code>AccessDenied</Code></Error>"),
        ScriptedServer::answer(200, kListing)},
       false,
       1,
       "HTTP status 403 (AccessDenied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.answers);
    ASSERT_TRUE(server.ready());
    Bucket b{settingsFor(server), {"feeds", "app"}, {}};
    std::vector<StoredObject> objects;
    std::string why;
    EXPECT_EQ(listObjects(b, &objects, &why), c.listed) << why;
    EXPECT_EQ(server.requests().size(), c.requests);
    if (c.listed) {
      ASSERT_EQ(objects.size(), 1u);
      EXPECT_EQ(objects[0].key, "a.json");
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      EXPECT_EQ(why.find("secret"), std::string::npos) << why;
    }
    // Each try repeats the whole request: bucket "feeds" in the path, prefix "app" sent with its
    // slash, escaped as %2F.
    for (const std::string& line : server.requests())
      EXPECT_EQ(line, "GET /feeds/?list-type=2&prefix=app%2F HTTP/1.1");
  }
}

// A conditional PUT whose object is there already: stored by this very
// request before its answer was lost (the same SHA-256), or by another.
TEST(StoreRetry, AConditionThatFailsIsJudgedByWhatIsThere) {
  if (!canFetch()) GTEST_SKIP() << "this build can't fetch";
  const std::string bytes = "new";
  Upload u;
  u.key = "1.0/linux-amd64.gz";
  u.size = bytes.size();
  // Reads by offset, so a second PUT can take the body from the start again after the first was
  // lost.
  u.readAt = [&](uint64_t at, std::span<uint8_t> out, std::string*) {
    std::copy_n(bytes.data() + at, out.size(), out.data());
    return true;
  };
  // Every byte 0xab, which in hex is the "abab..." the first case's HEAD answers with.
  u.sha256.fill(0xab);
  const std::string ours(64, 'a'), theirs(64, 'b');
  struct Case {
    const char* name;
    std::string headSha;
    PutOutcome outcome;
  } cases[] = {
      {"its own object", "abababababababababababababababababababababababababababababababab",
       PutOutcome::kStored},
      {"another's", theirs, PutOutcome::kConditionFailed},
  };
  // The script in order: the first PUT's connection drops, the repeated PUT gets a 412, and the
  // HEAD's SHA-256 decides between kStored and kConditionFailed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer to a HEAD: the object's length, and no body.
    ScriptedServer server({"", ScriptedServer::answer(412),
                           "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nETag: \"x\"\r\n"
                           "x-amz-meta-sha256: " +
                               c.headSha + "\r\nConnection: close\r\n\r\n"});
    Bucket b{settingsFor(server), {"feeds", "app"}, {}};
    std::string why;
    EXPECT_EQ(putObject(b, u, &why), c.outcome) << why;
    const std::vector<std::string> lines = server.requests();
    // Fatal, since the lines are indexed next: two PUTs alike, then one HEAD of the same key.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "PUT /feeds/app/1.0/linux-amd64.gz HTTP/1.1");
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(lines[2], "HEAD /feeds/app/1.0/linux-amd64.gz HTTP/1.1");
  }
}

}  // namespace
}  // namespace quorvane
