#include "platform/Net/Url.h"

#include <curl/curl.h>

#include <cctype>
#include <algorithm>
#include <memory>

#include "platform/System/Trimming.h"

namespace platform::net {
namespace {

struct UrlHandle {
  CURLU* handle = curl_url();
  ~UrlHandle() { curl_url_cleanup(handle); }
  std::optional<std::string> get(CURLUPart part) const {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string result(text);
    curl_free(text);
    return result;
  }
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int UrlParts::effectivePort() const {
  if (port) return *port;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return -1;
}

std::optional<UrlParts> parseAbsoluteUrl(std::string_view url) {
  UrlHandle u;
  if (!u.handle) return std::nullopt;
  std::string text(url);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(u.handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = lower(*scheme);
  parts.host = *host;
  if (auto port = u.get(CURLUPART_PORT)) parts.port = std::stoi(*port);
  parts.path = u.get(CURLUPART_PATH).value_or("/");
  parts.query = u.get(CURLUPART_QUERY);
  parts.fragment = u.get(CURLUPART_FRAGMENT);
  return parts;
}

bool isAbsoluteReference(std::string_view reference) {
  if (reference.starts_with("//")) return true;
  std::size_t i = 0;
  if (reference.empty() || !std::isalpha(static_cast<unsigned char>(reference[0]))) return false;
  while (i < reference.size() && (std::isalnum(static_cast<unsigned char>(reference[i])) || reference[i] == '+' ||
                                  reference[i] == '-' || reference[i] == '.'))
    ++i;
  return i < reference.size() && reference[i] == ':';
}

std::optional<std::string> resolveReference(std::string_view base, std::string_view reference) {
  UrlHandle u;
  if (!u.handle) return std::nullopt;
  std::string baseText(base), referenceText(reference);
  if (baseText.find('\0') != std::string::npos || referenceText.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(u.handle, CURLUPART_URL, baseText.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.handle, CURLUPART_URL, referenceText.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return u.get(CURLUPART_URL);
}

std::string joinUrl(const UrlParts& parts) {
  std::string url = parts.scheme;
  url.append("://").append(parts.host);
  if (parts.port) url.append(":").append(std::to_string(*parts.port));
  if (parts.path.empty() || parts.path[0] != '/') url.push_back('/');
  url.append(parts.path);
  if (parts.query) url.append("?").append(*parts.query);
  if (parts.fragment) url.append("#").append(*parts.fragment);
  return url;
}

namespace {

// Every byte that `keep` refuses as "%XX".
template <class Keep>
std::string percentEncode(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string percentEncodePath(std::string_view text, bool keepSlash) {
  return percentEncode(text, [keepSlash](unsigned char c) {
    return c < 0x80 && (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos ||
                        (keepSlash && c == '/'));
  });
}

std::string percentEncodeControls(std::string_view text) {
  return percentEncode(text, [](unsigned char c) { return c >= 0x20 && c != 0x7f; });
}

namespace {
std::string redactOne(std::string_view url);
}  // namespace

std::string lastPathSegment(std::string_view url) {
  auto parts = parseAbsoluteUrl(url);
  // A URL the parser refuses still loses its user information and query.
  std::string path = parts ? parts->path : redactOne(url);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  std::string segment = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string decoded;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    int hi, lo;
    if (segment[i] == '%' && i + 2 < segment.size() && (hi = hexValue(segment[i + 1])) >= 0 &&
        (lo = hexValue(segment[i + 2])) >= 0) {
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(segment[i]);
    }
  }
  return decoded;
}

namespace {

constexpr std::size_t kShownUrlBytes = 300;

bool isSchemeCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool endsUrl(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// Where a word may begin: the start of the text, or after white space, a quotation mark or a bracket.
bool startsWord(std::string_view text, std::size_t at) {
  return at == 0 || endsUrl(text[at - 1]) || text[at - 1] == '(' || text[at - 1] == '[';
}

// The length of a leading "scheme:" that the transfer library takes as a scheme, that is one
// followed by "/"; else 0 ("u:pw@h" names the user u, not a scheme).
std::size_t schemeLength(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  std::size_t i = 1;
  while (i < text.size() && isSchemeCharacter(text[i])) ++i;
  return i + 1 < text.size() && text[i] == ':' && text[i + 1] == '/' ? i + 1 : 0;
}

// Where the authority begins: after the scheme and every slash that follows it.
std::size_t authorityStart(std::string_view url) {
  std::size_t at = schemeLength(url);
  while (at < url.size() && url[at] == '/') ++at;
  return at;
}

// "http://u:pw@h/a?q#f" => "http://h/a", "u:p w@h/a" => "h/a", "http://u:p/w#x@h/a" => "http://h/a":
// everything from the authority's start to the last "@" goes (a password may hold "/", "?" and "#"
// unescaped, and the transfer library still finds the host after it), then the query and fragment.
std::string redactOne(std::string_view url) {
  std::size_t lead = 0;
  while (lead < url.size() && std::isspace(static_cast<unsigned char>(url[lead]))) ++lead;
  const std::string_view rest = url.substr(lead);
  const std::size_t start = authorityStart(rest);
  std::size_t from = start;
  if (const auto at = rest.rfind('@'); at != std::string_view::npos && at >= start) from = at + 1;
  std::string_view tail = rest.substr(from);
  tail = tail.substr(0, tail.find_first_of("?#"));
  std::string out(url.substr(0, lead + start));
  out.append(tail);
  return out;
}

std::size_t wordEnd(std::string_view text, std::size_t from) {
  while (from < text.size() && !endsUrl(text[from])) ++from;
  return from;
}

// The first character with a property at or after a point, for points that never go back: each
// byte is looked at once however often it is asked.
class NextWhere {
 public:
  NextWhere(std::string_view text, bool (*matches)(char)) : text_(text), matches_(matches) {}
  std::size_t from(std::size_t at) {
    if (found_ < at || !known_) {
      found_ = std::max(at, found_);
      while (found_ < text_.size() && !matches_(text_[found_])) ++found_;
      known_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  bool (*matches_)(char);
  std::size_t found_ = 0;
  bool known_ = false;
};

// The first place of a pair of characters at or after a point, for points that never go back.
class NextPair {
 public:
  NextPair(std::string_view text, char first, char second) : text_(text), first_(first), second_(second) {}
  std::size_t from(std::size_t at) {
    if (found_ < at || !known_) {
      found_ = std::max(at, found_);
      while (found_ < text_.size() && !(text_[found_] == first_ && found_ + 1 < text_.size() && text_[found_ + 1] == second_))
        ++found_;
      known_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  char first_, second_;
  std::size_t found_ = 0;
  bool known_ = false;
};

// The last "@" before a limit, for limits that never go back.
class LastAtBefore {
 public:
  explicit LastAtBefore(std::string_view text) : text_(text) {}
  std::size_t upTo(std::size_t limit) {
    for (; scanned_ < limit; ++scanned_)
      if (text_[scanned_] == '@') last_ = scanned_;
    return last_;
  }

 private:
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t last_ = std::string_view::npos;
};

bool endsAuthority(char c) { return c == '/' || c == '?' || c == '#' || c == '\r' || c == '\n'; }
bool isWhiteSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool endsPathOrWord(char c) { return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t'; }

// Whether an authority's text up to a line end holds "user:" and more than a port: "u:pa", not "h:8".
bool holdsPassword(std::string_view authority) {
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view after = authority.substr(colon + 1);
  return std::any_of(after.begin(), after.end(), [](char c) { return !std::isdigit(static_cast<unsigned char>(c)); });
}
bool isColon(char c) { return c == ':'; }

}  // namespace

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// `shown` (the URL less everything up to its last "@") as the transfer library reads the URL. It
// ends the user information at the first "@" of an authority that ends at the first "/", "?" or
// "#", so: the same when it asks the host shown; the host it does ask when that differs
// ("http://u:9/pw@h" asks "u": "http://u", without the port that is the password's start); and
// why it refuses the URL when it does, as it then asks no host ("http://u:pw@h:1@x" has the port
// "1@x"). Punctuation that running text puts after a URL ("(see http://u:pw@h)") is no part of it.
std::string asTheTransferReadsIt(std::string_view url, std::string shown) {
  std::string_view text = platform::system::trimmingWhitespace(url);
  if (text.find('@') == std::string_view::npos) return shown;  // nothing was cut: the host is the written one
  const std::size_t kept = text.find_last_not_of(",.;:!)]}'\"");
  const std::string tail(text.substr(kept == std::string_view::npos ? 0 : kept + 1));
  text.remove_suffix(tail.size());
  UrlHandle u;
  CURLUcode code = CURLUE_MALFORMED_INPUT;
  if (u.handle && text.find('\0') == std::string_view::npos)
    code = curl_url_set(u.handle, CURLUPART_URL, std::string(text).c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::string("(an invalid URL: ") + curl_url_strerror(code) + ")" + tail;
  const std::string host = u.get(CURLUPART_HOST).value_or("");
  const auto port = u.get(CURLUPART_PORT);
  std::size_t lead = 0;
  while (lead < shown.size() && std::isspace(static_cast<unsigned char>(shown[lead]))) ++lead;
  const std::size_t start = lead + authorityStart(std::string_view(shown).substr(lead));
  const std::size_t end = std::min(shown.find_first_of("/?#", start), shown.size());
  std::string_view authority = std::string_view(shown).substr(start, end - start);
  if (end == shown.size() && authority.ends_with(tail)) authority.remove_suffix(tail.size());
  if (sameIgnoringCase(authority, port ? host + ":" + *port : host)) return shown;
  return shown.substr(0, start) + host + tail;
}

}  // namespace

std::string redactUrl(std::string_view url) {
  return platform::system::shortenedForMessage(asTheTransferReadsIt(url, redactOne(url)), kShownUrlBytes);
}

std::string redactUrls(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  // Every point asked about only grows, so the scan stays linear.
  NextWhere authorityEnd(text, endsAuthority), whiteSpace(text, isWhiteSpace), colon(text, isColon);
  NextPair doubleSlash(text, '/', '/');
  NextWhere pathOrSpace(text, endsPathOrWord);
  LastAtBefore urlAt(text), wordAt(text);
  for (std::size_t i = 0; i < text.size();) {
    // A URL begins a word, or follows a character that cannot be part of a scheme ("url=http://",
    // "url=//").
    const bool afterOther = i > 0 && !isSchemeCharacter(text[i - 1]);
    const std::string_view rest = text.substr(i);
    const bool slashes =
        rest.starts_with("//") && (startsWord(text, i) || (afterOther && text[i - 1] != '/' && text[i - 1] != ':'));
    const bool mayBegin = startsWord(text, i) || (std::isalpha(static_cast<unsigned char>(text[i])) && afterOther);
    if (!mayBegin && !slashes) {
      ++i;
      continue;
    }
    std::size_t end = 0;
    if (schemeLength(rest) > 0 || slashes) {
      // A URL: its authority may hold white space and quotes when an "@" ends it on this line.
      const std::size_t start = i + authorityStart(rest);
      const std::size_t separator = authorityEnd.from(start);
      std::size_t lastAt = urlAt.upTo(separator);
      if (separator < text.size() && (text[separator] == '\r' || text[separator] == '\n') &&
          holdsPassword(text.substr(start, separator - start))) {
        // "user:pa" cut by a line end is a password holding one: the authority runs on to its "@".
        const std::size_t further = pathOrSpace.from(separator);
        if (const std::size_t at = urlAt.upTo(further); at != std::string_view::npos && at > separator) lastAt = at;
      }
      const bool userInformation = lastAt != std::string_view::npos && lastAt >= start;
      end = wordEnd(text, userInformation ? lastAt + 1 : start);
    } else if (startsWord(text, i) && !endsUrl(text[i]) && text[i] != '(' && text[i] != '[') {
      // A word "user:pw@host/...", which the transfer library takes as an http URL; its password
      // may hold quotation marks and brackets, so the word runs to white space.
      // Its "@" may follow a "/" of the password; a "//" before it starts a URL instead ("url=//u:pw@h"),
      // which is redacted as one from there.
      const std::size_t word = whiteSpace.from(i);
      const std::size_t lastAt = wordAt.upTo(word);
      if (lastAt != std::string_view::npos && lastAt >= i && colon.from(i) < lastAt && doubleSlash.from(i) > lastAt)
        end = word;
    }
    if (end == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    out.append(redactUrl(text.substr(i, end - i)));
    copied = i = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace platform::net
