#include "platform/Net/Url.h"

#include <vector>

#include <gtest/gtest.h>

namespace platform::net {
namespace {

// A URL the transfer library refuses shows as this, followed in the message by its reason, which
// each version of the library words itself.
const std::string kRefused = "(an invalid URL)";

// "GET (an invalid URL: Bad password) failed" => "GET (an invalid URL) failed".
std::string withoutReasons(std::string text) {
  for (std::size_t at = 0; (at = text.find("(an invalid URL: ", at)) != std::string::npos; ++at) {
    const std::size_t close = text.find(')', at);
    if (close == std::string::npos) break;
    text.erase(at + kRefused.size() - 1, close - (at + kRefused.size() - 1));
  }
  return text;
}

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
    std::string text;
    std::string shown;
  } cases[] = {
      {"http://user:secret@127.0.0.1:8080/?token=x", "http://127.0.0.1:8080/"},
      {"https://user@h/a/b", "https://h/a/b"},
      // Two "@" in one authority: the transfer library refuses the URL and asks no host.
      {"https://a:b@c@h:1/p", kRefused},
      {"http://u:p@h", "http://h"},
      {"http://u:p@h?x=1", "http://h"},
      {"https://h/a?X-Amz-Signature=abc#frag", "https://h/a"},
      {"https://h/a#frag", "https://h/a"},
      // An "@" after the path's "/" is none of the user information the transfer library reads: it
      // asks h, shown without the path, which may hold the rest of a password.
      {"https://h/p@q/r", "https://h"},
      // Read as a password holding "/" and "@" unescaped, or as host s: s is asked, and the path that
      // may hold the rest of a password does not show.
      {"http://u:p@s/s@h/a", "http://s"},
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
      {"GET http://u:p w@h/a failed", "GET " + kRefused + " failed"},  // no blank in a password
      {"GET http://u:p`w@h/a failed", "GET http://h/a failed"},
      {"GET http://u:<p>@h/a failed", "GET http://h/a failed"},
      {"at http://u:p w@h, revision main", "at " + kRefused + ", revision main"},
      {"GET http:/u:pw@h/a failed", "GET http:/h/a failed"},
      {"GET http:///u:pw@h/a failed", "GET http:///h/a failed"},
      {"GET u:pw@h:8/a?t=1 failed", "GET h:8/a failed"},
      {"GET //u:pw@h/a?t=1 failed", "GET " + kRefused + " failed"},  // no host without a scheme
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
      {"url=//u:pw@h/a", "url=" + kRefused},
      {"key: 'x@y', a:b 'c@d'", "key: 'x@y', a:b 'c@d'"},
      // Only an "@" of the same line and authority is user information.
      {"at http://h\nmail a@b", "at http://h\nmail a@b"},
      {"GET http://h/a failed: x@y", "GET http://h/a failed: x@y"},
      // Passwords holding "#", "/" or "?" unescaped end the authority there, where the port that
      // follows is no number; a line end in one, and two URLs joined by a comma: all refused.
      {"GET http://user:pa#SECRET@host/x failed", "GET " + kRefused + " failed"},
      {"GET http://user:pa/SECRET@host/x failed", "GET " + kRefused + " failed"},
      {"GET http://user:pa?SECRET@host/x failed", "GET " + kRefused + " failed"},
      {"GET user:pa/SECRET@host/x failed", "GET " + kRefused + " failed"},
      {"at http://a:one@h1,http://b:two@h2/x.", "at " + kRefused + "."},
      {"GET http://user:pa\nSECRET@host/x failed", "GET " + kRefused + " failed"},
      {"GET http://user:pa\r\nSECRET@host failed", "GET " + kRefused + " failed"},
      // A password whose start is a number before a "/": the host asked is the user name.
      {"GET http://user:9/SECRET@host/x failed", "GET http://user failed"},
      {"GET http://user:SECRET@127.0.0.1:9@evil/x failed", "GET " + kRefused + " failed"},
      {"GET http://user:SECRET@127.0.0.1:9/x failed", "GET http://127.0.0.1:9/x failed"},
      {"at http://h:8\nmail a@b", "at http://h:8\nmail a@b"},
      {"mail a@b, c@d", "mail a@b, c@d"},
  };
  for (const auto& c : cases) {
    const std::string shown = redactUrls(c.text);
    EXPECT_EQ(withoutReasons(shown), c.shown) << c.text;
    EXPECT_EQ(redactUrls(shown), shown) << shown;  // already redacted: unchanged
  }
}

// A URL known as one value (an endpoint) loses its user information whatever the password holds,
// also where running text could not tell where the URL ends; what shows is the host the transfer
// library asks, or that it refuses the URL.
TEST(UrlTest, OneUrlShowsWithoutUserInformationOrQueryHoweverSpelled) {
  struct Case {
    std::string url;
    std::string shown;
  } cases[] = {
      {"http://u:p'w @h:8/a?token=x", kRefused},
      {"u:x secret@h:8", kRefused},
      {"//u:pw@h/a", kRefused},
      {"http:/u:pw@h", "http:/h"},
      {"http:\\\\u:pw@h", "h"},  // the transfer library reads user "http", password "\\\\u:pw"
      {"HTTPS://U:PW@H/", "HTTPS://H/"},
      {"https://h/p@q?x#f", "https://h"},
      {"http://user:pa#SECRET@host/x", kRefused},
      {"http://user:pa/SECRET@host", kRefused},
      {"http://user:pa?SECRET@host", kRefused},
      {"http://user:9/SECRET@host", "http://user"},
      {"http://user:SECRET@127.0.0.1:9@evil", kRefused},
      {" http://user:pw@host/a", " http://host/a"},
      {"http://user:pa\nSECRET@host/a", kRefused},
      {"http://user:pa\r\nSECRET@host/a#frag", kRefused},
      {"http://user:pa%0ASECRET@host/a#frag", "http://host/a"},  // the line end as requests send it
      {"h", "h"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutReasons(redactUrl(c.url)), c.shown) << c.url;
  // A URL from a server is shortened for the message.
  const std::string shown = redactUrl("https://h/" + std::string(5000, 'a'));
  EXPECT_EQ(shown, "https://h/" + std::string(290, 'a') + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace platform::net
