// URL text helpers over libcurl's URL parser (RFC 3986): splitting into parts, resolving a
// reference against a base, and percent-encoding path text. Pure functions, thread-safe.
//   resolveReference("http://h:8/a/b?x", "../c?y") == "http://h:8/c?y"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // empty for a relative reference
  std::optional<int> port;  // as written; nothing when absent
  std::string path;    // percent-encoded as written
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  int effectivePort() const;  // the port, else the scheme's default (80, 443), else -1
};

// An absolute URL split into parts; nothing when it does not parse or has no scheme and host.
std::optional<UrlParts> parseAbsoluteUrl(std::string_view url);

// True when `reference` names a host of its own ("https://b/x", "//b/x").
bool isAbsoluteReference(std::string_view reference);

// `reference` resolved against the absolute `base`; nothing when either does not parse.
std::optional<std::string> resolveReference(std::string_view base, std::string_view reference);

// The parts joined into URL text.
std::string joinUrl(const UrlParts& parts);

// Percent-encodes every byte outside the unreserved set, the sub-delimiters, ":" and "@";
// with `keepSlash`, "/" also stays (a path), else it becomes %2F (one segment).
//   percentEncodePath("a b/c", true) == "a%20b/c"
std::string percentEncodePath(std::string_view text, bool keepSlash);

// Percent-encodes the control characters (below 0x20, and 0x7f) and keeps every other byte.
//   percentEncodeControls("u:p\nw@h") == "u:p%0Aw@h"
std::string percentEncodeControls(std::string_view text);

// The last segment of the URL's path, percent-decoded ("https://h/a/b%20c?q" => "b c").
std::string lastPathSegment(std::string_view url);

// One URL (an endpoint, a request's URL) as a message or a log line may show it, whichever way it
// is spelled ("http://u:pw@h", "http:/u:pw@h", "u:pw@h", with white space before it): never its
// user information, its query, where tokens travel, or its fragment, and shortened to 300 bytes.
// Everything from the authority's start to the last "@" goes, whatever characters the password
// holds. Where that leaves another host than the transfer library asks, which ends the user
// information at the first "@" of an authority ending at the first "/", "?" or "#", the host it
// asks shows ("http://u:9/pw@h" => "http://u"); where it refuses the URL (no host asked at all),
// "(an invalid URL: <its reason>)" shows instead.
//   redactUrl("http://u:p'w@h:8/a?token=x") == "http://h:8/a"
//   redactUrl("http://u:pw@127.0.0.1:9@evil") == "(an invalid URL: Port number was not a decimal number …)"
std::string redactUrl(std::string_view url);

// A whole message or log line with every URL in it redacted as by redactUrl: those with a scheme
// ("http:/", "hub+https://"), those that begin with "//" ("url=//h"), and words of the form
// "user:pw@host" (up to white space, so a password may hold quotation marks and brackets). A URL
// runs to white space, a quotation mark, "<", ">" or "`"; its authority may run over white space
// and quotation marks up to the end of the line, so a password holding them is found too. Where
// an "@" follows in the same word, everything from the scheme to the last "@" goes; punctuation
// after the URL (",", ".", ")") stays. Linear in the text. Applied to a message whose URLs were
// already redacted, it changes nothing.
std::string redactUrls(std::string_view text);

}  // namespace platform::net
