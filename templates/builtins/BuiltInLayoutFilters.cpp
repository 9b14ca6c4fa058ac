// The text layout and link filters: capitalize, title, center, wordcount, replace, truncate,
// indent, urlencode, urlize.
#include <algorithm>

#include "platform/Text/Unicode.h"
#include "templates/JinjaError.h"
#include "templates/builtins/BuiltInFilterKit.h"
#include "templates/detail/RenderClock.h"
#include "templates/detail/Text.h"

namespace jinja::detail {
namespace text = platform::text;

namespace {

bool isWhiteSpace(std::string_view character) {
  if (character == "\r\n") return true;
  char32_t c = scalarOf(character);
  return c != 0xFFFFFFFF && text::isWhitespace(c);
}

// The first character title-cased, the rest lower-cased: "hELLO wORLD" => "Hello world"; "ßa" => "Ssa"
Value capitalize(const Arguments& given, const KeywordArguments& kwargs, const EnvironmentRef&) {
  Arguments storage;
  const Arguments& args = withTextInput(given, storage);
  if (args.empty()) return Value("");
  bindFilter(args, kwargs, {}, {});
  CharacterWalk walk(args[0].asString());
  std::string out;
  for (std::string_view c; walk.next(c);) {
    const std::string mapped = walk.offset() == c.size() ? text::capitalized(c) : text::lowercased(c);
    reserveFor(out, mapped.size());  // the mapping may lengthen text
    out += mapped;
  }
  return Value(std::move(out));
}

// A word starts after white space, "-", "(", "{", "[" or "<"; its first character is upper-cased
// and the rest lower-cased: "hello wORLD-foo (bar" => "Hello World-Foo (Bar"; "a_b c.d" => "A_b C.d"
Value title(const Arguments& given, const KeywordArguments& kwargs, const EnvironmentRef&) {
  Arguments storage;
  const Arguments& args = withTextInput(given, storage);
  if (args.empty()) return Value("");
  bindFilter(args, kwargs, {}, {});
  std::string out;
  bool atStart = true;
  CharacterWalk walk(args[0].asString());
  for (std::string_view c; walk.next(c);) {
    if (isWhiteSpace(c) || c == "-" || c == "(" || c == "{" || c == "[" || c == "<") {
      out += c;
      atStart = true;
      continue;
    }
    const std::string mapped = atStart ? text::uppercased(c) : text::lowercased(c);
    reserveFor(out, mapped.size());
    out += mapped;
    atStart = false;
  }
  return Value(std::move(out));
}

// As Python's str.center, which puts an odd extra blank on the left when the width is odd:
// "ab" | center(7) => "  ab   ";  "ab" | center(5) => "  ab "
Value center(const Arguments& given, const KeywordArguments& kwargs, const EnvironmentRef&) {
  Arguments storage;
  const Arguments& args = withTextInput(given, storage);
  if (args.empty()) return Value("");
  BoundArguments bound = bindFilter(args, kwargs, {"width"}, {});
  if (!bound.at("width").isInt()) throw JinjaError::runtime("center filter requires width parameter");
  std::int64_t width = bound.at("width").asInt();
  // The width counts code points, as Python's len does: a combining mark takes a place of its own.
  std::string repaired;
  const std::string_view text = wellFormed(args[0].asString(), repaired);
  countWork(text.size());
  const auto length = static_cast<std::int64_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (width <= length) return args[0];
  std::int64_t d = width - length;  // no overflow: length >= 0
  if (static_cast<std::uint64_t>(d) > Value::maxStringBytes - args[0].asString().size())
    throw JinjaError::runtime("center width " + std::to_string(width) + " would build a string longer than " +
                              std::to_string(Value::maxStringBytes) + " bytes");
  const std::int64_t left = d / 2 + (d & width & 1);
  return Value(std::string(static_cast<std::size_t>(left), ' ') + args[0].asString() +
               std::string(static_cast<std::size_t>(d - left), ' '));
}

// Runs of letters, digits and "_": "a-b c.d" => 4;  1.5 => 2
Value wordcount(const Arguments& given, const KeywordArguments& kwargs, const EnvironmentRef&) {
  Arguments storage;
  const Arguments& args = withTextInput(given, storage);
  if (args.empty()) return Value(0);
  bindFilter(args, kwargs, {}, {});
  std::int64_t count = 0;
  bool inWord = false;
  std::string repaired;
  const std::string_view s = wellFormed(args[0].asString(), repaired);
  for (std::size_t at = 0; at < s.size();) {  // by code points: a combining mark ends a word
    countWork();
    const char32_t c = text::nextScalar(s, at);
    const bool word = c == '_' || text::isLetter(c) || text::isNumeric(c);
    if (word && !inWord) ++count;
    inWord = word;
  }
  return Value(count);
}

// "aaa" | replace("a", "b", 2) => "bba"; "abc" | replace("", "-") => "-a-b-c-"
Value replace(const Arguments& given, const KeywordArguments& kwargs, const EnvironmentRef&) {
  Arguments storage;
  const Arguments& args = withTextInput(given, storage);
  if (args.empty()) return Value("");
  BoundArguments bound = bindFilter(args, kwargs, {"old", "new", "count"}, {{"count", Value()}});
  const Value &old = bound.at("old"), &replacement = bound.at("new");
  if (!old.isString() || !replacement.isString())
    throw JinjaError::runtime("replace() requires 'old' and 'new' string arguments.");
  long long limit = bound.at("count").isInt() ? std::max<std::int64_t>(bound.at("count").asInt(), 0) : -1;
  const std::string& s = args[0].asString();
  if (!old.asString().empty()) {
    std::string out = replaceForward(s, old.asString(), replacement.asString(), limit);
    checkStringSize(out.size());
    return Value(std::move(out));
  }
  std::string out;
  long long made = 0;
  auto insert = [&] {
    if (limit < 0 || made < limit) {
      out += replacement.asString();
      ++made;
      checkStringSize(out.size());
    }
  };
  insert();
  CharacterWalk walk(s);
  for (std::string_view c; walk.next(c);) {
    out += c;
    insert();
  }
  return Value(std::move(out));
}

// The end counts within the length; without killwords the cut goes back to the last space:
// ("ab cd " * 10) | truncate(9) => "ab cd..."
Value truncate(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
  if (args.empty() || args[0].isUndefined()) return Value("");
  if (!args[0].isString() && !args[0].isArray() && !args[0].isObject())
    throw JinjaError::runtime("truncate filter requires a string, not " + args[0].description());
  BoundArguments bound = bindFilter(args, kwargs, {"length", "killwords", "end", "leeway"},
                                    {{"length", Value(255)}, {"killwords", Value(false)}, {"end", Value("...")}, {"leeway", Value(5)}});
  std::int64_t length = bound.at("length").isInt() ? std::max<std::int64_t>(bound.at("length").asInt(), 0) : 255;
  std::int64_t leeway = bound.at("leeway").isInt() ? std::max<std::int64_t>(bound.at("leeway").asInt(), 0) : 5;
  std::string end = bound.at("end").isString() ? bound.at("end").asString() : "...";
  const auto endLength = static_cast<std::int64_t>(countCharacters(end));
  if (length < endLength)
    throw JinjaError::runtime("truncate length " + std::to_string(length) + " is shorter than its end (" +
                              std::to_string(endLength) + " characters)");
  // A list or a mapping short enough comes back as it is, as Python's len and slicing leave it.
  const auto count = static_cast<std::int64_t>(args[0].isArray()    ? args[0].asArray().size()
                                               : args[0].isObject() ? args[0].asObject().size()
                                                                    : countCharacters(args[0].asString()));
  if (count <= length || count - length <= leeway) return args[0];
  if (!args[0].isString()) throw JinjaError::runtime("truncate filter cannot shorten " + args[0].description());
  const bool killwords = bound.at("killwords").isTruthy();
  CharacterWalk walk(args[0].asString());
  std::size_t keep = 0;
  std::optional<std::size_t> lastSpace;
  std::string_view c;
  for (std::int64_t k = 0; k < length - endLength && walk.next(c); ++k) {
    if (!killwords && c == " ") lastSpace = walk.offset() - c.size();
    keep = walk.offset();
  }
  if (lastSpace) keep = *lastSpace;
  checkStringSize(keep + end.size());  // an end of wide characters may be longer in bytes than what it replaces
  return Value(std::string(walk.text().substr(0, keep)) + end);
}

// "a\n\nb" | indent(2) => "a\n\n  b"
Value indent(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
  if (args.empty() || args[0].isUndefined()) return Value("");
  if (!args[0].isString()) throw JinjaError::runtime("indent filter requires a string, not " + args[0].description());
  BoundArguments bound = bindFilter(args, kwargs, {"width", "first", "blank"},
                                    {{"width", Value(4)}, {"first", Value(false)}, {"blank", Value(false)}});
  const Value& width = bound.at("width");
  const std::string& s = args[0].asString();
  std::string prefix;
  if (width.isInt()) {
    if (width.asInt() > static_cast<std::int64_t>(Value::maxStringBytes))
      throw JinjaError::runtime("indent width " + std::to_string(width.asInt()) + " would build a string longer than " +
                                std::to_string(Value::maxStringBytes) + " bytes");
    prefix.assign(static_cast<std::size_t>(std::max<std::int64_t>(width.asInt(), 0)), ' ');
  } else {
    prefix = width.isString() ? width.asString() : "    ";
  }
  bool first = bound.at("first").isTruthy(), blank = bound.at("blank").isTruthy();
  // Lines split at a line feed that is not the second half of CR LF. The first walk measures the
  // result, so that it is built once at its size.
  auto eachLine = [](CharacterWalk& walk, auto&& line) {
    std::size_t start = 0, k = 0;
    for (std::string_view c; walk.next(c);) {
      if (c != "\n") continue;
      line(k++, start, walk.offset() - 1);
      start = walk.offset();
    }
    line(k, start, walk.text().size());
  };
  auto isIndented = [&](std::size_t k, std::size_t start, std::size_t end) {
    return (k > 0 || first) && (end > start || blank);
  };
  CharacterWalk measure(s);
  std::size_t indented = 0;
  eachLine(measure, [&](std::size_t k, std::size_t start, std::size_t end) { indented += isIndented(k, start, end); });
  const std::size_t size = measure.text().size();
  if (indented > 0 && prefix.size() > (Value::maxStringBytes - std::min(size, Value::maxStringBytes)) / indented)
    checkStringSize(Value::maxStringBytes + 1);
  checkStringSize(size + prefix.size() * indented);
  std::string out;
  out.reserve(size + prefix.size() * indented);
  CharacterWalk walk(s);
  eachLine(walk, [&](std::size_t k, std::size_t start, std::size_t end) {
    if (k > 0) out += '\n';
    if (isIndented(k, start, end)) out += prefix;
    out += walk.text().substr(start, end - start);
  });
  return Value(std::move(out));
}

// Percent-encodes every byte but ASCII letters, digits and "-._~" (and "/" in a plain text); in a
// query pair a blank is "+":  "a b/é,c" => "a%20b/%C3%A9%2Cc";  pair "a b" => "a+b"
std::string percentEncode(const std::string& s, bool pairSyntax) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    countWork();
    const bool keep = (std::isalnum(c) && c < 0x80) || c == '-' || c == '.' || c == '_' || c == '~' || (c == '/' && !pairSyntax);
    reserveFor(out, 3);
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ' && pairSyntax) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// A text, or a mapping or a list of pairs as a query: {'a b': 'c,d', 'n': 1} => "a+b=c%2Cd&n=1".
Value urlencode(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
  if (args.empty()) return Value("");
  bindFilter(args, kwargs, {}, {});
  const Value& v = args[0];
  if (v.isString()) return Value(percentEncode(text::repairUtf8(v.asString()), false));
  if (v.isNull() || v.isBoolean() || v.isNumeric())
    return Value(percentEncode(v.description(), false));  // none => "None"
  if (!v.isObject() && !v.isArray()) return Value("");
  std::string out;
  auto addPair = [&out](const std::string& name, const Value& value) {
    if (!out.empty()) out += '&';
    out += percentEncode(text::repairUtf8(name), true) + "=" + percentEncode(text::repairUtf8(value.description()), true);
    checkStringSize(out.size());
  };
  if (v.isObject()) {
    const Value::Object& object = v.asObject();
    for (std::size_t i = 0; i < object.size(); ++i) addPair(Value::keyText(object.keys()[i]), object.values()[i]);
    return Value(std::move(out));
  }
  for (const Value& pair : v.asArray()) {
    if (!pair.isArray() || pair.asArray().size() != 2)
      throw JinjaError::runtime("urlencode filter takes a list of pairs, not " + pair.description());
    addPair(pair.asArray()[0].description(), pair.asArray()[1]);
  }
  return Value(std::move(out));
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// "see www.x.org." => "see <a href=\"https://www.x.org\">www.x.org</a>."
Value urlize(const Arguments& given, const KeywordArguments& kwargs, const EnvironmentRef&) {
  Arguments storage;
  const Arguments& args = withTextInput(given, storage);
  if (args.empty()) return Value("");
  BoundArguments bound = bindFilter(args, kwargs, {"trim_url_limit", "nofollow", "target", "rel", "extra_schemes"},
                                    {{"trim_url_limit", Value()}, {"nofollow", Value(false)}, {"target", Value()},
                                     {"rel", Value()}, {"extra_schemes", Value()}});
  std::optional<std::int64_t> limit;
  if (bound.at("trim_url_limit").isInt()) limit = std::max<std::int64_t>(bound.at("trim_url_limit").asInt(), 0);
  std::vector<std::string> schemes = {"http", "https", "mailto"};
  if (bound.at("extra_schemes").isArray())
    for (const Value& scheme : bound.at("extra_schemes").asArray())
      if (scheme.isString()) schemes.push_back(text::lowercased(text::repairUtf8(scheme.asString())));
  std::string attributes;
  if (bound.at("nofollow").isTruthy()) attributes += " rel=\"nofollow\"";
  if (bound.at("target").isString()) attributes += " target=\"" + escapeHtml(bound.at("target").asString()) + "\"";
  if (bound.at("rel").isString()) attributes += " rel=\"" + escapeHtml(bound.at("rel").asString()) + "\"";

  std::string s = text::repairUtf8(args[0].asString());
  std::string out;
  auto linkOf = [&](const std::string& word) -> std::string {
    std::size_t begin = 0, end = word.size();
    while (begin < end && (word[begin] == '(' || word[begin] == '[')) ++begin;
    while (end > begin && std::string_view(".,:;!?)\"]").find(word[end - 1]) != std::string_view::npos) --end;
    std::string middle = word.substr(begin, end - begin);
    if (middle.empty()) return word;
    std::string lower = text::lowercased(middle);
    std::string href;
    if (startsWith(lower, "http://") || startsWith(lower, "https://") || startsWith(lower, "mailto:")) {
      href = middle;
    } else if (startsWith(lower, "www.")) {
      href = (middle.find('@') != std::string::npos ? "mailto:" : "https://") + middle;
    } else if (middle.find('@') != std::string::npos) {
      href = "mailto:" + middle;
    } else if (middle.find(':') != std::string::npos) {
      std::string scheme;
      for (const std::string& piece : split(lower, std::string(":"), std::nullopt))
        if (!piece.empty()) {
          scheme = piece;
          break;
        }
      if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return word;
      href = middle;
    } else {
      return word;
    }
    std::string display = middle;
    if (limit && static_cast<std::int64_t>(countCharacters(middle)) > *limit)
      display = sliceCharacters(middle, 0, *limit, 1) + "...";
    return word.substr(0, begin) + "<a href=\"" + escapeHtml(href) + "\"" + attributes + ">" + escapeHtml(display) +
           "</a>" + word.substr(end);
  };
  std::string word;
  CharacterWalk walk(s);
  for (std::string_view c; walk.next(c);) {
    if (isWhiteSpace(c)) {
      if (!word.empty()) {
        const std::string link = linkOf(word);
        reserveFor(out, link.size());
        out += link;
      }
      word.clear();
      reserveFor(out, c.size());
      out += c;
    } else {
      word += c;
    }
  }
  if (!word.empty()) {
    const std::string link = linkOf(word);
    reserveFor(out, link.size());
    out += link;
  }
  return Value(std::move(out));
}

}  // namespace

void addLayoutFilters(Filters::Table& table) {
  table.emplace("capitalize", capitalize);
  table.emplace("center", center);
  table.emplace("title", title);
  table.emplace("wordcount", wordcount);
  table.emplace("replace", replace);
  table.emplace("urlencode", urlencode);
  table.emplace("truncate", truncate);
  table.emplace("indent", indent);
  table.emplace("urlize", urlize);
}

}  // namespace jinja::detail
