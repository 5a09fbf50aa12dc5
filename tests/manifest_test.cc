/*
 * Checks the manifest reader against the manifest writer. Text the writer produces must come back
 * with the same fields, and text that departs from it in one place must be refused. The reader
 * answers with an error message, and an empty one means success.
 */
#include "manifest.h"

#include <gtest/gtest.h>

#include "helpers.h"
#include "in_memory.h"

namespace quorvane {
namespace {

// The digest is that of "abc", whatever the description, so the refusal cases can look for its
// Base64 form as a constant.
current sample(const std::string& desc) {
  current c{"1.2", {}, desc, "2026-12-16 09:05:00"};
  std::string err;
  EXPECT_TRUE(testkit::generateSha256(testkit::bytesOf("abc"), &c.Sha256, &err)) << err;
  return c;
}

TEST(CheckManifestText, ReadsBackWhatThePublisherWrites) {
  // Texts that take every kind of escape, raw U+FFFD and a byte that begins
  // no UTF-8 sequence (written as \ufffd).
  for (const std::string& desc :
       {std::string(""), std::string("fix <&> \"x\" \\ \t\n\r\x01"),
        std::string("\xe2\x80\xa8\xe2\x80\xa9 \xef\xbf\xbd \xff \xc3\xa9\xe6\x97\xa5")}) {
    SCOPED_TRACE(desc);
    const current c = sample(desc);
    current read;
    EXPECT_EQ(checkManifestText(manifestText(c), &read), "");
    EXPECT_EQ(read.Version, "1.2");
    EXPECT_EQ(read.Sha256, c.Sha256);
    EXPECT_EQ(read.Desc, desc);
    EXPECT_EQ(read.UpdateTime, "2026-12-16 09:05:00");
  }
}

TEST(CheckManifestText, RefusesWhatThePublisherNeverWrites) {
  const std::string good = manifestText(sample("a & b <"));
  // The Base64 form of the digest that sample() stores. Its 32 bytes leave two unused bits in the
  // last character before the padding: "0" is 52, binary 110100, with both bits clear, while the
  // "1" of the stray-bits case is 53 and sets one.
  const std::string sha = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
  // Replaces the first occurrence of `from` in a copy of the good text. If `from` is absent,
  // replace() throws, so a case can't pass by testing unchanged text.
  auto with = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"a line break at the end", good + "\n"},
      {"another indent", with("    \"Desc\"", "  \"Desc\"")},
      {"members in another order", with("\"Version\": \"1.2\"", "\"Desc\": \"1.2\"")},
      {"an upper-case escape", with("\\u003c", "\\u003C")},
      {"an escape the writer never uses", with("a \\u0026 b", "a\\/b")},
      {"a character the writer escapes", with("a \\u0026 b", "a & b")},
      {"a raw byte that begins no UTF-8", with("a \\u0026 b", "a \xff b")},
      {"a digest of 31 bytes", with(sha, "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFQ==")},
      {"a digest with stray bits", with(sha, "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa1=")},
      {"a digest that is no Base64", with(sha, "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIA-a0=")},
      {"a time of another form", with("2026-12-16 09:05:00", "2026-12-16T09:05:00")},
      {"a thirteenth month", with("2026-12-16", "2026-13-16")},
      {"a fifth member", with("\n}", ",\n    \"More\": \"x\"\n}")},
      {"no closing brace", good.substr(0, good.size() - 1)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    current read;
    EXPECT_NE(checkManifestText(text, &read), "");
  }
}

}  // namespace
}  // namespace quorvane
