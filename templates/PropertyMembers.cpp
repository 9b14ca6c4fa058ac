#include "templates/PropertyMembers.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "platform/Text/Unicode.h"
#include "templates/JinjaError.h"
#include "templates/detail/Once.h"
#include "templates/detail/RenderClock.h"
#include "templates/detail/Text.h"
#include "templates/values/BraceFormat.h"
#include "templates/values/BuiltArray.h"
#include "templates/values/LiveMember.h"

namespace jinja {
namespace text = platform::text;
using namespace std::string_view_literals;
using detail::once;

namespace {

using Parameters = std::vector<std::string>;

// Calls `take` with each piece of the split, in order.
template <class Take>
void forEachPiece(std::string_view text, const std::optional<std::string>& separator,
                  std::optional<std::int64_t> limit, Take&& take) {
  // Runs of spaces separate; once the limit is reached, the rest from its first non-space is the
  // last piece, spaces after it kept: 'a  b c '.split(none, 1) => ['a', 'b c '].
  if (!separator) {
    std::int64_t splits = 0;
    std::size_t from = text.find_first_not_of(' ');
    while (from != std::string_view::npos) {
      if (limit && splits == *limit) {
        take(text.substr(from));
        return;
      }
      std::size_t at = text.find(' ', from);
      take(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
      ++splits;
      from = at == std::string_view::npos ? at : text.find_first_not_of(' ', at);
    }
    return;
  }
  std::int64_t splits = 0;
  std::size_t from = 0;
  const detail::Substring needle(*separator);
  while (!limit || splits < *limit) {
    std::size_t at = needle.findIn(text, from);
    if (at == std::string_view::npos) break;
    take(text.substr(from, at - from));
    from = at + separator->size();
    ++splits;
  }
  take(text.substr(from));
}


// A method of strings (Receiver = std::string) or objects: binds its arguments against
// `parameters`, then runs `body` on the receiver and the bound map. The parameter list and defaults
// live as long as the program.
template <class Receiver>
struct Method {
  std::string_view name;
  const Parameters* parameters;
  const BoundArguments* defaults;
  Value (*body)(const Receiver& receiver, const BoundArguments& bound);

  Value call(const Receiver& receiver, const Arguments& args, const KeywordArguments& kwargs) const {
    return body(receiver, resolveCallArguments(args, kwargs, *parameters, *defaults));
  }
};

template <class Receiver, std::size_t N>
const Method<Receiver>* findMethod(const std::array<Method<Receiver>, N>& table, std::string_view name) {
  for (const Method<Receiver>& m : table)
    if (m.name == name) return &m;
  return nullptr;
}

const Parameters& noParameters() {
  static const Parameters none;
  return none;
}

const BoundArguments& noDefaults() {
  static const BoundArguments none;
  return none;
}

char32_t onlyScalar(std::string_view character) {
  std::size_t offset = 0;
  char32_t scalar = text::nextScalar(character, offset);
  return offset == character.size() ? scalar : 0xFFFFFFFF;
}

bool isStripSpace(std::string_view character) {
  char32_t c = onlyScalar(character);
  if (c == 0xFFFFFFFF) return false;
  return c == '\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
         text::generalCategory(c) == text::GeneralCategory::Zs;
}

bool isWhiteSpace(std::string_view character) {
  char32_t c = onlyScalar(character);
  return c != 0xFFFFFFFF && text::isWhitespace(c);
}

bool isWordBreak(std::string_view character) {
  char32_t c = onlyScalar(character);
  return c == ' ' || c == '\t' || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
         character == "\r\n";
}

bool isVisibleAscii(char c) { return c > ' ' && c < 0x7F; }

template <class Pred>
std::string trimmed(const std::string& s, bool leading, bool trailing, Pred isSpace, bool spaceOnly = true) {
  // An end at a visible ASCII character is not space, whatever characters the text holds between:
  // such text comes back whole without being split into characters.
  if (spaceOnly && !s.empty() && (!leading || isVisibleAscii(s.front())) && (!trailing || isVisibleAscii(s.back())) &&
      text::isValidUtf8(s))
    return s;
  // The bytes from the first character kept to the end of the last one kept.
  detail::CharacterWalk walk(s);
  std::optional<std::size_t> begin;
  std::size_t end = 0;
  for (std::string_view c; walk.next(c);) {
    const bool space = isSpace(c);
    if (!begin) {
      if (leading && space) continue;
      begin = walk.offset() - c.size();
    }
    if (!trailing || !space) end = walk.offset();
  }
  if (!begin) return {};
  return std::string(walk.text().substr(*begin, end - *begin));
}

// "hELLO wORLD" => "Hello World"
std::string titled(const std::string& s) {
  std::string out;
  bool atWordStart = true;
  detail::CharacterWalk walk(s);
  for (std::string_view c; walk.next(c);) {
    if (isWordBreak(c)) {
      out += c;
      atWordStart = true;
    } else {
      out += atWordStart ? text::uppercased(c) : text::lowercased(c);
      atWordStart = false;
    }
  }
  return out;
}

// Affixes match code point by code point, as in Python: 'e\u0301'.startswith('e') is true.
bool startsWithCharacters(std::string_view s, const std::string& prefix) { return s.starts_with(prefix); }
bool endsWithCharacters(std::string_view s, const std::string& suffix) { return s.ends_with(suffix); }

// A start or end position of startswith and endswith: an integer (a boolean counts as one), or
// none for the default (the text's start, or its end).
std::optional<std::int64_t> affixPosition(const Value& position) {
  if (position.isInt()) return position.asInt();
  if (position.isBoolean()) return position.asBool() ? 1 : 0;
  if (position.isNull() || position.isUndefined()) return std::nullopt;
  throw JinjaError::runtime("slice indices must be integers or None or have an __index__ method");
}

// The code points of `s` from `start` up to `end`, placed as a slice's bounds are (negative: from
// the end, then clipped to the text), in `s` or in its repair in `storage`; nullopt when start lies
// past end, where no affix matches, not even the empty one. Positions count code points, not
// characters: a combining accent is a position of its own.
//   "abcd", 1, -1 => "bc";  "abcd", 5, none => nullopt;  "abcd", 4, none => "";  "e\u0301x", 2, none => "x"
std::optional<std::string_view> affixRange(const std::string& s, const Value& start, const Value& end,
                                           std::string& storage) {
  const std::optional<std::int64_t> from = affixPosition(start), to = affixPosition(end);
  if (!from && !to) return std::string_view(s);
  const std::string_view text = detail::wellFormed(s, storage);
  auto isLead = [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; };
  detail::countWork(2 * text.size());
  const auto n = static_cast<std::int64_t>(std::count_if(text.begin(), text.end(), isLead));
  std::int64_t first = from.value_or(0), last = to.value_or(n);  // no overflow: n is far below 2^63
  if (last > n) last = n;
  else if (last < 0) last = std::max<std::int64_t>(last + n, 0);
  if (first < 0) first = std::max<std::int64_t>(first + n, 0);
  if (first > last) return std::nullopt;
  // The byte offset where code point `index` starts, the text's size for n.
  auto offsetOf = [&](std::int64_t index) {
    std::int64_t seen = -1;
    for (std::size_t at = 0; at < text.size(); ++at)
      if (isLead(text[at]) && ++seen == index) return at;
    return text.size();
  };
  const std::size_t begin = offsetOf(first), stop = last == first ? begin : offsetOf(last);
  return text.substr(begin, stop - begin);
}

// startswith and endswith take one string or, as a tuple, several: true when any of them matches
// the characters between the bound `start` and `end`. A tuple's elements are checked as they are
// reached, so one after a match is not.
template <class Matches>
Value affixMatch(const std::string& s, const BoundArguments& bound, const char* affixName, const char* error,
                 Matches matches) {
  std::string storage;
  const std::optional<std::string_view> range = affixRange(s, bound.at("start"), bound.at("end"), storage);
  auto matchesRange = [&](const Value& affix) {
    if (!affix.isString()) throw JinjaError::runtime(error);
    return range && matches(*range, affix.asString());
  };
  const Value& affixes = bound.at(affixName);
  if (!affixes.isTuple()) return Value(matchesRange(affixes));
  for (const Value& affix : affixes.asArray())
    if (matchesRange(affix)) return Value(true);
  return Value(false);
}

const BoundArguments& noPositions() {
  static const BoundArguments positions{{"start", Value()}, {"end", Value()}};
  return positions;
}

// 'ab' with '-' => '-a-b-'; at most `limit` insertions when limit >= 0.
std::string insertAround(const std::string& s, const std::string& insert, std::int64_t limit) {
  std::string out;
  std::int64_t done = 0;
  auto maybeInsert = [&] {
    if (limit < 0 || done < limit) {
      out += insert;
      ++done;
      checkStringSize(out.size());
    }
  };
  detail::CharacterWalk walk(s);
  for (std::string_view c; walk.next(c);) {
    maybeInsert();
    out += c;
  }
  maybeInsert();
  return out;
}

const Parameters& charsParameter() {
  static const Parameters chars{"chars"};
  return chars;
}

const BoundArguments& charsDefault() {
  static const BoundArguments chars{{"chars", Value()}};
  return chars;
}

// Without `chars` (or with null), white space goes; with a string, the characters it holds:
// "xxaxx".strip("x") => "a";  "abcba".strip("ab") => "c"
template <class Pred>
Value stripped(const std::string& s, const BoundArguments& bound, bool leading, bool trailing, Pred isSpace) {
  const Value& chars = bound.at("chars");
  if (chars.isNull() || chars.isUndefined()) return Value(trimmed(s, leading, trailing, isSpace));
  if (!chars.isString()) throw JinjaError::runtime("strip arguments must be strings, not " + chars.description());
  const std::string& set = chars.asString();
  return Value(trimmed(s, leading, trailing, [&set](std::string_view c) {
    std::size_t at = set.find(c);
    while (at != std::string::npos) {
      // A whole character of the set, not the start of a longer one.
      if (at + c.size() == set.size() || (static_cast<unsigned char>(set[at + c.size()]) & 0xC0) != 0x80) return true;
      at = set.find(c, at + 1);
    }
    return false;
  }, false));
}

using StringMethod = Method<std::string>;

const StringMethod* stringMethod(std::string_view name) {
  static const std::array<StringMethod, 11> table = {{
      {"upper", &noParameters(), &noDefaults(),
       [](const std::string& s, const BoundArguments&) { return Value(detail::casedInPieces(s, true)); }},
      {"lower", &noParameters(), &noDefaults(),
       [](const std::string& s, const BoundArguments&) { return Value(detail::casedInPieces(s, false)); }},
      {"title", &noParameters(), &noDefaults(),
       [](const std::string& s, const BoundArguments&) { return Value(titled(s)); }},
      {"strip", &charsParameter(), &charsDefault(),
       [](const std::string& s, const BoundArguments& bound) { return stripped(s, bound, true, true, isStripSpace); }},
      {"lstrip", &charsParameter(), &charsDefault(),
       [](const std::string& s, const BoundArguments& bound) { return stripped(s, bound, true, false, isWhiteSpace); }},
      {"rstrip", &charsParameter(), &charsDefault(),
       [](const std::string& s, const BoundArguments& bound) { return stripped(s, bound, false, true, isWhiteSpace); }},
      {"split", &once([] { return Parameters{"separator", "maxsplit"}; }),
       &once([] { return BoundArguments{{"separator", Value()}, {"maxsplit", Value(-1)}}; }),
       [](const std::string& s, const BoundArguments& bound) {
         const Value& separator = bound.at("separator");
         const Value& maxsplit = bound.at("maxsplit");
         std::optional<std::string> sep;
         if (separator.isString()) sep = separator.asString();
         if (sep && sep->empty()) throw JinjaError::runtime("split() separator is empty");
         std::optional<std::int64_t> limit;
         if (maxsplit.isInt() && maxsplit.asInt() >= 0) limit = maxsplit.asInt();
         std::size_t count = 0;
         forEachPiece(s, sep, limit, [&count](std::string_view) { ++count; });
         checkArraySize(count);
         detail::BuiltArray pieces(count);
         forEachPiece(s, sep, limit, [&pieces](std::string_view piece) { pieces.push(Value(piece)); });
         return std::move(pieces).value();
       }},
      {"replace", &once([] { return Parameters{"old", "new", "count"}; }),
       &once([] { return BoundArguments{{"count", Value(-1)}}; }),
       [](const std::string& s, const BoundArguments& bound) {
         const Value& old = bound.at("old");
         const Value& replacement = bound.at("new");
         const Value& count = bound.at("count");
         if (!old.isString() || !replacement.isString())
           throw JinjaError::runtime("replace() requires 'old' and 'new' string arguments");
         std::int64_t limit = count.isInt() && count.asInt() >= 0 ? count.asInt() : -1;
         if (old.asString().empty()) return Value(insertAround(s, replacement.asString(), limit));
         return Value(detail::replaceForward(s, old.asString(), replacement.asString(), limit));
       }},
      {"startswith", &once([] { return Parameters{"prefix", "start", "end"}; }), &noPositions(),
       [](const std::string& s, const BoundArguments& bound) {
         return affixMatch(s, bound, "prefix", "startswith() requires a string prefix", startsWithCharacters);
       }},
      {"endswith", &once([] { return Parameters{"suffix", "start", "end"}; }), &noPositions(),
       [](const std::string& s, const BoundArguments& bound) {
         return affixMatch(s, bound, "suffix", "endswith() requires a string suffix", endsWithCharacters);
       }},
  }};
  return findMethod(table, name);
}

using ObjectMethod = Method<Value::Object>;

// The methods that hide an object's keys of the same name.
const ObjectMethod* objectMethod(std::string_view name) {
  static const std::array<ObjectMethod, 4> table = {{
      {"items", &noParameters(), &noDefaults(),
       [](const Value::Object& m, const BoundArguments&) {
         detail::BuiltArray out(m.size());
         for (std::size_t i = 0; i < m.size(); ++i)
           out.push(Value::array({Value::keyValue(m.keys()[i]), m.values()[i]}));
         return std::move(out).value();
       }},
      {"get", &once([] { return Parameters{"key", "default"}; }),
       &once([] { return BoundArguments{{"default", Value()}}; }),
       [](const Value::Object& m, const BoundArguments& bound) {
         const Value& key = bound.at("key");
         const Value* found = Value::findKey(m, key);
         return found ? *found : bound.at("default");
       }},
      {"keys", &noParameters(), &noDefaults(),
       [](const Value::Object& m, const BoundArguments&) {
         detail::BuiltArray out(m.size());
         for (const std::string& key : m.keys()) out.push(Value::keyValue(key));
         return std::move(out).value();
       }},
      {"values", &noParameters(), &noDefaults(),
       [](const Value::Object& m, const BoundArguments&) { return detail::copiedArray(m.values().begin(), m.values().end()); }},
  }};
  return findMethod(table, name);
}

// The method as a function value that holds its receiver (shared, as values are copy on write).
Value boundObjectMethod(const Value& receiver, const ObjectMethod& m) {
  return Value(Function([receiver, &m](const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
    return m.call(receiver.asObject(), args, kwargs);
  }));
}

}  // namespace

Value PropertyMembers::evaluate(const Value& receiver, const std::string& name) {
  if (receiver.isObject()) {
    if (const ObjectMethod* m = objectMethod(name)) return boundObjectMethod(receiver, *m);
    return evaluateObjectProperty(receiver.asObject(), name);
  }
  if (receiver.isString()) return evaluateStringProperty(receiver.asString(), name);
  return Value::undefined();
}

Value PropertyMembers::evaluateStringProperty(const std::string& receiver, const std::string& name) {
  const std::size_t copy = detail::stringHeapBytes(receiver.size());  // the receiver the method keeps
  if (name == "format") {  // takes any positional and keyword arguments
    detail::requireMemory(copy);
    return Value(Function([receiver](const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
                   return Value(detail::braceFormat(receiver, args, kwargs));
                 }),
                 copy);
  }
  const StringMethod* m = stringMethod(name);
  if (!m) return Value::undefined();
  detail::requireMemory(copy);
  return Value(Function([receiver, m](const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
                 return m->call(receiver, args, kwargs);
               }),
               copy);
}

bool PropertyMembers::isObjectMethod(std::string_view name) {
  // Asked for every member read by name: the four names differ in length.
  switch (name.size()) {
    case 3: return name == "get"sv;
    case 4: return name == "keys"sv;
    case 5: return name == "items"sv;
    case 6: return name == "values"sv;
    default: return false;
  }
}

bool PropertyMembers::callMethod(const Value& receiver, std::string_view name, const Arguments& args,
                                 const KeywordArguments& kwargs, Value& result) {
  if (receiver.isString()) {
    if (name == "format"sv) {
      result = Value(detail::braceFormat(receiver.asString(), args, kwargs));
      return true;
    }
    const StringMethod* m = stringMethod(name);
    if (!m) return false;
    result = m->call(receiver.asString(), args, kwargs);
    return true;
  }
  if (receiver.isObject()) {
    const ObjectMethod* m = objectMethod(name);
    if (!m) return false;
    result = m->call(receiver.asObject(), args, kwargs);
    return true;
  }
  return false;
}

Value PropertyMembers::evaluateObjectProperty(const Value::Object& receiver, const std::string& name) {
  if (const ObjectMethod* m = objectMethod(name)) return boundObjectMethod(Value(receiver), *m);
  const Value* stored = receiver.get(name);
  if (stored) return detail::memberValue(*stored);
  return Value::undefined();
}

std::vector<std::string> split(std::string_view text, const std::optional<std::string>& separator,
                               std::optional<std::int64_t> limit) {
  // Counted first, so that a split into too many pieces fails before building any.
  std::size_t count = 0;
  forEachPiece(text, separator, limit, [&count](std::string_view) { ++count; });
  checkArraySize(count);
  std::vector<std::string> pieces;
  pieces.reserve(count);
  forEachPiece(text, separator, limit, [&pieces](std::string_view piece) { pieces.emplace_back(piece); });
  return pieces;
}

BoundArguments::BoundArguments(std::initializer_list<std::pair<std::string, Value>> entries) {
  entries_.reserve(entries.size());
  for (const auto& [name, value] : entries)
    if (!find(name)) entries_.emplace_back(name, value);  // the first of repeated names, as a map keeps
}

const Value* BoundArguments::find(std::string_view name) const {
  for (const auto& entry : entries_)
    if (TextEqual{}(entry.first, name)) return &entry.second;
  return nullptr;
}

const Value& BoundArguments::at(std::string_view name) const {
  if (const Value* value = find(name)) return *value;
  throw std::out_of_range("no bound argument " + std::string(name));
}

void BoundArguments::set(std::string_view name, Value value) {
  for (auto& entry : entries_)
    if (TextEqual{}(entry.first, name)) {
      entry.second = std::move(value);
      return;
    }
  entries_.emplace_back(std::string(name), std::move(value));
}

BoundArguments resolveCallArguments(const Arguments& args, const KeywordArguments& kwargs,
                                    const std::vector<std::string>& parameters, const BoundArguments& defaults,
                                    std::size_t firstArgument) {
  BoundArguments bound;
  bound.reserve(parameters.size());
  for (std::size_t i = 0; firstArgument + i < args.size() && i < parameters.size(); ++i) {
    const std::string& p = parameters[i];
    if (!kwargs.empty() && kwargs.count(p))
      throw JinjaError::runtime("Argument '" + p + "' passed both positionally and as keyword.");
    bound.set(p, args[firstArgument + i]);
  }
  for (const auto& [name, value] : kwargs) {
    if (std::find_if(parameters.begin(), parameters.end(), [&](const std::string& p) { return TextEqual{}(p, name); }) ==
        parameters.end())
      throw JinjaError::runtime("Unexpected keyword argument '" + name + "' for filter.");
    if (bound.count(name)) throw JinjaError::runtime("Argument '" + name + "' passed both positionally and as keyword.");
    bound.set(name, value);
  }
  for (const std::string& p : parameters) {
    if (bound.count(p)) continue;
    const Value* fallback = defaults.find(p);
    if (!fallback) throw JinjaError::runtime("Missing required argument '" + p + "' for filter.");
    bound.set(p, *fallback);
  }
  return bound;
}

}  // namespace jinja
