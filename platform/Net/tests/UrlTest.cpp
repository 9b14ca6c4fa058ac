#include "platform/Net/Url.h"

#include <vector>

#include <gtest/gtest.h>

namespace platform::net {
namespace {

TEST(UrlTest, ParsesAbsoluteUrlsIntoParts) {
  auto p = parseAbsoluteUrl("HTTP://127.0.0.1:8080/c/d%20e?y=2#f");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "http");
  EXPECT_EQ(p->host, "127.0.0.1");
  EXPECT_EQ(p->port, 8080);
  EXPECT_EQ(p->path, "/c/d%20e");
  EXPECT_EQ(p->query, "y=2");
  EXPECT_EQ(p->fragment, "f");
  EXPECT_EQ(joinUrl(*p), "http://127.0.0.1:8080/c/d%20e?y=2#f");

  auto q = parseAbsoluteUrl("https://example.org");
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->port);
  EXPECT_EQ(q->effectivePort(), 443);
  EXPECT_FALSE(q->query);

  for (const char* bad : {"", "/a/b", "relative", "http://", "a b://x"}) EXPECT_FALSE(parseAbsoluteUrl(bad)) << bad;
}

TEST(UrlTest, TellsAbsoluteFromRelativeReferences) {
  struct Case {
    const char* reference;
    bool absolute;
  };
  for (const Case& c : std::vector<Case>{{"https://b/x", true},
                                         {"//b/x", true},
                                         {"HTTP://b", true},
                                         {"/a/b?x=1", false},
                                         {"a/b", false},
                                         {"../a", false},
                                         {"?q", false}})
    EXPECT_EQ(isAbsoluteReference(c.reference), c.absolute) << c.reference;
}

TEST(UrlTest, ResolvesReferencesAsRfc3986) {
  struct Case {
    const char* reference;
    const char* expected;
  };
  // Expected values from the examples of RFC 3986 section 5.4, on the base http://a/b/c/d;p?q.
  for (const Case& c : std::vector<Case>{{"g", "http://a/b/c/g"},
                                         {"/g", "http://a/g"},
                                         {"?y", "http://a/b/c/d;p?y"},
                                         {"../g", "http://a/b/g"},
                                         {"../../../g", "http://a/g"},
                                         {"g?y", "http://a/b/c/g?y"},
                                         {"http://other:9/z", "http://other:9/z"}})
    EXPECT_EQ(resolveReference("http://a/b/c/d;p?q", c.reference), c.expected) << c.reference;
}

TEST(UrlTest, PercentEncodesPathsAndSegments) {
  EXPECT_EQ(percentEncodePath("a b/c", true), "a%20b/c");
  EXPECT_EQ(percentEncodePath("refs/pr/1", false), "refs%2Fpr%2F1");
  EXPECT_EQ(percentEncodePath("x?y#z%", true), "x%3Fy%23z%25");
  EXPECT_EQ(percentEncodePath("m-._~!$&'()*+,;=:@", true), "m-._~!$&'()*+,;=:@");
  EXPECT_EQ(percentEncodePath("\xC3\xA9", true), "%C3%A9");
}

TEST(UrlTest, LastPathSegmentIsDecoded) {
  EXPECT_EQ(lastPathSegment("https://h/api/models/o/r/revision/main"), "main");
  EXPECT_EQ(lastPathSegment("https://h/a/b%20c?q=1"), "b c");
  EXPECT_EQ(lastPathSegment("https://h/a/dir/"), "dir");
  EXPECT_EQ(lastPathSegment("https://h/a/%4"), "%4");
  // What the parser refuses still shows no user information or query.
  EXPECT_EQ(lastPathSegment("http://u:p w@h/a/main?token=x"), "main");
  EXPECT_EQ(lastPathSegment("u:pw@h:8"), "h:8");
}

TEST(UrlTest, MessagesShowUrlsWithoutUserInformationOrQuery) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"http://user:secret@127.0.0.1:8080/?token=x", "http://127.0.0.1:8080/"},
      {"https://user@h/a/b", "https://h/a/b"},
      {"https://a:b@c@h:1/p", "https://h:1/p"},  // the host follows the last "@"
      {"http://u:p@h", "http://h"},
      {"http://u:p@h?x=1", "http://h"},
      {"https://h/a?X-Amz-Signature=abc#frag", "https://h/a"},
      {"https://h/a#frag", "https://h/a"},
      {"https://h/p@q/r", "https://q/r"},  // an "@" in the same word may end a password holding "/"
      {"GET http://u:pw@h:8/a?token=x failed: timed out", "GET http://h:8/a failed: timed out"},
      {"from \"http://u:pw@a/?k=1\" to <https://v:w@b/c?d>.", "from \"http://a/\" to <https://b/c>."},
      {"two: http://a:1@x/?q http://b:2@y/z?r end", "two: http://x/ http://y/z end"},
      {"hub+https://u:p@h/x", "hub+https://h/x"},
      {"no URL here? a@b, c://", "no URL here? a@b, c://"},
      {"://u:p@h/?q", "://u:p@h/?q"},  // no scheme: not a URL
      {"file:///home/u/a.json", "file:///home/u/a.json"},
      {"", ""},
      // Passwords holding what ends a URL in running text, and the spellings the transfer library
      // also takes as URLs with user information.
      {"GET http://u:p'w@h/a failed", "GET http://h/a failed"},
      {"GET http://u:p\"w@h/a failed", "GET http://h/a failed"},
      {"GET http://u:p w@h/a failed", "GET http://h/a failed"},
      {"GET http://u:p`w@h/a failed", "GET http://h/a failed"},
      {"GET http://u:<p>@h/a failed", "GET http://h/a failed"},
      {"at http://u:p w@h, revision main", "at http://h, revision main"},
      {"GET http:/u:pw@h/a failed", "GET http:/h/a failed"},
      {"GET http:///u:pw@h/a failed", "GET http:///h/a failed"},
      {"GET u:pw@h:8/a?t=1 failed", "GET h:8/a failed"},
      {"GET //u:pw@h/a?t=1 failed", "GET //h/a failed"},
      {"url=http://u:pw@h/a", "url=http://h/a"},
      {"(see http://u:pw@h/a)", "(see http://h/a)"},
      // Without a scheme the transfer library takes quotation marks and angle brackets in a
      // password too (white space it refuses), and "http:u:pw@h" as the user "http".
      {"GET u:p'w@h:8/a?t=1 failed", "GET h:8/a failed"},
      {"at u:p\"w@h, revision main", "at h, revision main"},
      {"(u:p`w@h)", "(h)"},
      {"<u:<p>@h/a>", "<h/a>"},
      {"'u:pw@h'", "'h'"},
      {"GET http:u:p'w@h/a failed", "GET h/a failed"},
      {"url=//u:pw@h/a", "url=//h/a"},
      {"key: 'x@y', a:b 'c@d'", "key: 'x@y', a:b 'c@d'"},
      // Only an "@" of the same line and authority is user information.
      {"at http://h\nmail a@b", "at http://h\nmail a@b"},
      {"GET http://h/a failed: x@y", "GET http://h/a failed: x@y"},
      // Passwords holding "#", "/" or "?" unescaped, and two URLs joined by a comma.
      {"GET http://user:pa#SECRET@host/x failed", "GET http://host/x failed"},
      {"GET http://user:pa/SECRET@host/x failed", "GET http://host/x failed"},
      {"GET http://user:pa?SECRET@host/x failed", "GET http://host/x failed"},
      {"GET user:pa/SECRET@host/x failed", "GET host/x failed"},
      {"at http://a:one@h1,http://b:two@h2/x.", "at http://h2/x."},
      {"GET http://user:pa\nSECRET@host/x failed", "GET http://host/x failed"},
      {"GET http://user:pa\r\nSECRET@host failed", "GET http://host failed"},
      {"at http://h:8\nmail a@b", "at http://h:8\nmail a@b"},
      {"mail a@b, c@d", "mail a@b, c@d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactUrls(c.text), c.shown) << c.text;
    EXPECT_EQ(redactUrls(c.shown), c.shown) << c.shown;  // already redacted: unchanged
  }
}

// A URL known as one value (an endpoint) loses its user information whatever the password holds,
// also where running text could not tell where the URL ends.
TEST(UrlTest, OneUrlShowsWithoutUserInformationOrQueryHoweverSpelled) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://u:p'w @h:8/a?token=x", "http://h:8/a"},
      {"u:x secret@h:8", "h:8"},
      {"//u:pw@h/a", "//h/a"},
      {"http:/u:pw@h", "http:/h"},
      {"http:\\\\u:pw@h", "h"},  // the transfer library reads user "http", password "\\\\u:pw"
      {"HTTPS://U:PW@H/", "HTTPS://H/"},
      {"https://h/p@q?x#f", "https://q"},
      {"http://user:pa#SECRET@host/x", "http://host/x"},
      {"http://user:pa/SECRET@host", "http://host"},
      {"http://user:pa?SECRET@host", "http://host"},
      {" http://user:pw@host/a", " http://host/a"},
      {"http://user:pa\nSECRET@host/a", "http://host/a"},
      {"http://user:pa\r\nSECRET@host/a#frag", "http://host/a"},
      {"h", "h"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUrl(c.url), c.shown) << c.url;
  // A URL from a server is shortened for the message.
  const std::string shown = redactUrl("https://h/" + std::string(5000, 'a'));
  EXPECT_EQ(shown, "https://h/" + std::string(290, 'a') + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace platform::net
