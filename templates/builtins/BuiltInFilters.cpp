// The built-in filters: the table, and the simple and collection filters. The text, number,
// serialization and layout filters live in BuiltInTextFilters.cpp.
#include <algorithm>
#include <random>

#include "platform/Text/Unicode.h"
#include "templates/Interpreter.h"
#include "templates/JinjaError.h"
#include "templates/PropertyMembers.h"
#include "templates/builtins/BuiltInFilterKit.h"
#include "templates/builtins/BuiltInRows.h"
#include "templates/detail/RenderClock.h"
#include "templates/detail/Text.h"
#include "templates/values/BuiltArray.h"

namespace jinja::detail {
namespace text = platform::text;

BoundArguments bindFilter(const Arguments& args, const KeywordArguments& kwargs, const std::vector<std::string>& parameters,
                          const BoundArguments& defaults) {
  return resolveCallArguments(args, kwargs, parameters, defaults, 1);
}

namespace {

// The integer a name of ASCII digits stands for: "12" => 12; nothing for any other name.
std::optional<std::int64_t> digitName(std::string_view name) {
  if (name.empty() || name.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

Value memberOf(const Value& item, const Value& attribute) {
  if (attribute.isString()) {
    if (const std::optional<std::int64_t> n = digitName(attribute.asString())) return memberOf(item, Value(*n));
    // "a.b.0" steps through members one after another.
    if (const std::size_t dot = attribute.asString().find('.'); dot != std::string::npos) {
      const std::string& path = attribute.asString();
      Value member = memberOf(item, Value(path.substr(0, dot)));
      for (std::size_t from = dot + 1; !member.isUndefined();) {
        const std::size_t next = std::min(path.find('.', from), path.size());
        member = memberOf(member, Value(path.substr(from, next - from)));
        if (next == path.size()) break;
        from = next + 1;
      }
      return member;
    }
    if (item.isObject()) return PropertyMembers::evaluateObjectProperty(item.asObject(), attribute.asString());
    if (item.isString()) return PropertyMembers::evaluateStringProperty(item.asString(), attribute.asString());
    return Value::undefined();
  }
  if (attribute.isInt()) {
    std::int64_t i = attribute.asInt();
    if (item.isObject()) {
      const Value* found = Value::findKey(item.asObject(), attribute);  // the key 0, else the key '0'
      if (!found) found = item.asObject().get(std::to_string(i));
      if (found) return *found;
      return Value::undefined();
    }
    if (item.isArray() && i >= 0 && static_cast<std::uint64_t>(i) < item.asArray().size())
      return item.asArray()[static_cast<std::size_t>(i)];
    if (item.isString() && i >= 0)
      if (std::optional<std::string> c = characterAt(item.asString(), i)) return Value(std::move(*c));
  }
  return Value::undefined();
}

Value iteratedItems(const Value& v) {
  if (v.isArray()) return v;
  BuiltArray out;
  if (v.isObject()) {
    for (const std::string& key : v.asObject().keys()) out.push(Value::keyValue(key));
  } else if (v.isString()) {
    std::string storage;
    for (std::string_view c : characters(v.asString(), storage)) out.push(Value(c));
  }
  return std::move(out).value();
}

std::mt19937_64& randomSource() {
  thread_local std::mt19937_64 source{std::random_device{}()};
  return source;
}

namespace {

// The work, in countWork's units (bytes walked), of one call of a filter or test on an element, and
// of the full lower-case mapping of a text, which costs far more than a walk.
constexpr std::size_t callWork = 64;
constexpr std::size_t mappingWork(std::size_t bytes) { return 256 + 16 * bytes; }

std::string lower(const std::string& s) {
  countWork(mappingWork(s.size()));
  return text::lowercased(text::repairUtf8(s));
}

int orderStrings(const std::string& a, const std::string& b) { return TextLess{}(a, b) ? -1 : TextLess{}(b, a) ? 1 : 0; }

Value upperFilter(const Arguments& given, const KeywordArguments& kwargs, const EnvironmentRef&) {
  Arguments storage;
  const Arguments& args = withTextInput(given, storage);
  if (args.empty()) throw JinjaError::runtime("upper filter requires string");
  bindFilter(args, kwargs, {}, {});
  return Value(casedInPieces(args[0].asString(), true));
}

Value lowerFilter(const Arguments& given, const KeywordArguments& kwargs, const EnvironmentRef&) {
  Arguments storage;
  const Arguments& args = withTextInput(given, storage);
  if (args.empty()) throw JinjaError::runtime("lower filter requires string");
  bindFilter(args, kwargs, {}, {});
  return Value(casedInPieces(args[0].asString(), false));
}

Value length(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
  bindFilter(args, kwargs, {}, {});
  if (!args.empty()) {
    const Value& v = args[0];
    if (v.isString()) return Value(static_cast<std::int64_t>(countCharacters(v.asString())));
    if (v.isArray()) return Value(static_cast<std::int64_t>(v.asArray().size()));
    if (v.isObject()) return Value(static_cast<std::int64_t>(v.asObject().size()));
    if (v.isUndefined()) return Value(0);
  }
  throw JinjaError::runtime("length filter requires string, array, or object");
}

// [1, 'a', none] | join(', ') => "1, a, "
Value join(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
  if (args.empty() || !args[0].isArray()) throw JinjaError::runtime("join filter requires array");
  BoundArguments bound = bindFilter(args, kwargs, once([] { return std::vector<std::string>{"separator", "attribute"}; }),
                                    once([] { return BoundArguments{{"separator", Value("")}, {"attribute", Value()}}; }));
  const Value& separator = bound.at("separator");
  const Value& attribute = bound.at("attribute");
  if (!separator.isString()) throw JinjaError::runtime("join filter requires string separator");
  std::string out;
  bool first = true;
  for (const Value& element : args[0].asArray()) {
    if (!first) out += separator.asString();
    first = false;
    if (attribute.isNull())
      element.appendDescription(out);
    else
      memberOf(element, attribute).appendDescription(out);
    checkStringSize(out.size());
  }
  return Value(std::move(out));
}

// `boolean` replaces every falsy input, not only undefined: "" | default("x", true) => "x".
Value defaultFilter(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
  Value input = args.empty() ? Value::undefined() : args[0];
  BoundArguments bound = bindFilter(args, kwargs, once([] { return std::vector<std::string>{"default_value", "boolean"}; }),
                                    once([] { return BoundArguments{{"boolean", Value(false)}}; }));
  if (input.isUndefined()) return bound.at("default_value");
  if (bound.at("boolean").isTruthy() && !input.isTruthy()) return bound.at("default_value");
  return input;
}

template <bool fromEnd>
Value firstOrLast(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
  if (args.empty()) return Value::undefined();
  bindFilter(args, kwargs, {}, {});
  const Value& v = args[0];
  if (v.isString()) {
    CharacterWalk walk(v.asString());
    std::string_view character, taken;
    if (!walk.next(taken)) return Value::undefined();
    if (fromEnd)
      while (walk.next(character)) taken = character;
    return Value(taken);
  }
  if (v.isArray()) {
    if (v.asArray().empty()) return Value::undefined();
    return fromEnd ? v.asArray().back() : v.asArray().front();
  }
  if (v.isObject()) {  // a mapping's first or last key: {'b': 1, 'a': 2}|first => 'b'
    if (v.asObject().empty()) return Value::undefined();
    return Value::keyValue(fromEnd ? v.asObject().keys().back() : v.asObject().keys().front());
  }
  throw JinjaError::runtime(fromEnd ? "last filter requires array or string" : "first filter requires array or string");
}

Value randomFilter(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
  if (args.empty()) return Value::undefined();
  bindFilter(args, kwargs, {}, {});
  const Value& v = args[0];
  auto pick = [](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(randomSource()); };
  if (v.isString()) {
    const std::size_t count = countCharacters(v.asString());
    if (count == 0) return Value::undefined();
    return Value(*characterAt(v.asString(), static_cast<std::int64_t>(pick(count))));
  }
  if (v.isArray()) return v.asArray().empty() ? Value::undefined() : v.asArray()[pick(v.asArray().size())];
  if (v.isObject())
    return v.asObject().empty() ? Value::undefined() : Value::keyValue(v.asObject().keys()[pick(v.asObject().size())]);
  return Value::undefined();
}

Value reverse(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
  if (args.empty()) return Value::undefined();
  bindFilter(args, kwargs, {}, {});
  const Value& v = args[0];
  if (v.isString()) {
    // Each character is written where it ends counted from the back.
    CharacterWalk walk(v.asString());
    std::string out(walk.text().size(), '\0');
    for (std::string_view character; walk.next(character);)
      out.replace(out.size() - walk.offset(), character.size(), character);
    return Value(std::move(out));
  }
  if (v.isArray()) return copiedArray(v.asArray().rbegin(), v.asArray().rend());
  throw JinjaError::runtime("reverse filter requires array or string");
}

Value attr(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
  if (args.empty()) return Value::undefined();
  BoundArguments bound = bindFilter(args, kwargs, {"attribute"}, {});
  if (!bound.at("attribute").isString()) throw JinjaError::runtime("attr filter requires attribute parameter");
  const Value& v = args[0];
  if (!v.isString() && !v.isObject()) return Value::undefined();
  return memberOf(v, bound.at("attribute"));
}

// The work of comparing two values: the bytes of the shorter string, or one step.
std::size_t comparisonWork(const Value& a, const Value& b) {
  return a.isString() && b.isString() ? 1 + std::min(a.asString().size(), b.asString().size()) : 1;
}

// Sorts `items` stably by the key `keyOf` gives each (lower-cased once when a string and not
// case-sensitive); keys of kinds that do not compare throw the comparison's error.
template <class KeyOf>
void sortByKeys(Value::Array& items, KeyOf keyOf, bool caseSensitive) {
  countWork(items.size());
  MemoryCharge charge(items.size() * (2 * sizeof(Value) + sizeof(std::size_t)));  // keys, order, result
  std::vector<Value> keys;
  keys.reserve(items.size());
  for (const Value& item : items) {
    Value key = keyOf(item);
    if (key.isString() && !caseSensitive) key = Value(lower(key.asString()));
    charge.grow(key.heapBytes());
    keys.push_back(std::move(key));
  }
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) {
    countWork(comparisonWork(keys[a], keys[b]));
    // Two nones, or two missing members, are equal keys: [none, none]|sort keeps both, as Jinja2 does.
    if ((keys[a].isNull() && keys[b].isNull()) || (keys[a].isUndefined() && keys[b].isUndefined())) return false;
    return keys[a].compare(keys[b]) < 0;
  });
  Value::Array sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// [3, 1, 2] | sort => [1, 2, 3]; attribute "age, name" sorts by age, then name.
Value sort(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
  if (args.empty() || !args[0].isArray()) return Value(Value::Array{});
  BoundArguments bound = bindFilter(args, kwargs, {"reverse", "case_sensitive", "attribute"},
                                    {{"reverse", Value(false)}, {"case_sensitive", Value(false)}, {"attribute", Value()}});
  bool caseSensitive = bound.at("case_sensitive").isTruthy();
  // The names of "age, name", trimmed, as views of the attribute; counted before they are kept.
  std::vector<std::string_view> names;
  MemoryCharge namesCharge;
  if (const Value& attribute = bound.at("attribute"); attribute.isString()) {
    const std::string_view list = attribute.asString();
    namesCharge.grow((std::count(list.begin(), list.end(), ',') + 1) * sizeof(std::string_view));
    for (std::size_t from = 0; from <= list.size();) {
      const std::size_t comma = std::min(list.find(',', from), list.size());
      const std::string_view piece = list.substr(from, comma - from);
      const std::size_t b = piece.find_first_not_of(" \t\n\r\v\f"), e = piece.find_last_not_of(" \t\n\r\v\f");
      if (b != std::string_view::npos) names.push_back(piece.substr(b, e - b + 1));
      from = comma + 1;
    }
  }
  if (const Value& attribute = bound.at("attribute"); attribute.isInt()) names.push_back({});
  MemoryCharge copy(copyBytes(args[0].asArray()));
  Value::Array items = args[0].asArray();
  if (names.empty()) {
    sortByKeys(items, [](const Value& item) { return item; }, caseSensitive);
  } else {
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      const Value key = bound.at("attribute").isInt() ? bound.at("attribute") : Value(*name);
      sortByKeys(items, [&key](const Value& item) { return memberOf(item, key); }, caseSensitive);
    }
  }
  if (bound.at("reverse").isTruthy()) std::reverse(items.begin(), items.end());
  copy.shrink(std::numeric_limits<std::size_t>::max());
  return Value(std::move(items));
}

int groupOrder(const Value& x, const Value& y) {
  countWork(comparisonWork(x, y));
  if (x.isString() && y.isString())
    return orderStrings(x.asString(), y.asString());  // keys that are not case-sensitive come lower-cased
  try {
    return x.compare(y);
  } catch (const JinjaError&) {
    return orderStrings(x.description(), y.description());
  }
}

Value groupby(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
  if (args.empty() || !args[0].isArray()) return Value(Value::Array{});
  BoundArguments bound = bindFilter(args, kwargs, {"attribute", "default", "case_sensitive"},
                                    {{"default", Value()}, {"case_sensitive", Value(false)}});
  if (!bound.at("attribute").isString() && !bound.at("attribute").isInt())
    throw JinjaError::runtime("groupby filter requires attribute parameter");
  bool caseSensitive = bound.at("case_sensitive").isTruthy();
  struct Record {
    Value item, displayKey, normalized;
  };
  std::vector<Record> records;
  MemoryCharge copy(copyBytes(args[0].asArray()) + args[0].asArray().size() * 2 * sizeof(Value));
  for (const Value& item : args[0].asArray()) {
    Value key = memberOf(item, bound.at("attribute"));
    if (key.isUndefined() && !bound.at("default").isNull()) key = bound.at("default");
    Value normalized = key.isString() && !caseSensitive ? Value(lower(key.asString())) : key;
    records.push_back({item, key, normalized});
  }
  std::stable_sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
    return groupOrder(a.normalized, b.normalized) < 0;
  });
  BuiltArray groups;
  Value lastKey;
  std::vector<std::pair<Value, Value::Array>> built;
  for (Record& record : records) {
    if (!built.empty() && record.normalized.isEquivalent(lastKey)) {
      built.back().second.push_back(std::move(record.item));
      continue;
    }
    lastKey = record.normalized;
    built.push_back({record.displayKey, Value::Array{std::move(record.item)}});
  }
  records.clear();
  copy.shrink(std::numeric_limits<std::size_t>::max());
  for (auto& [key, items] : built) groups.push(Value::object({{"grouper", key}, {"list", Value(std::move(items))}}));
  return std::move(groups).value();
}

// Consecutive runs, the first `len % n` of them one longer; the others get the filler, every run
// when all are of one length: [1, 2, 3, 4, 5] | slice(2) => [[1, 2, 3], [4, 5]];
// | slice(2, 0) => [[1, 2, 3], [4, 5, 0]];  [1, 2] | slice(2, 0) => [[1, 0], [2, 0]]
Value slice(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
  if (args.empty() || !args[0].isArray()) return Value(Value::Array{});
  BoundArguments bound = bindFilter(args, kwargs, {"numSlices", "fillWith"}, {{"fillWith", Value()}});
  const Value& count = bound.at("numSlices");
  if (!count.isInt() || count.asInt() <= 0)
    throw JinjaError::runtime("slice filter requires positive integer numSlices parameter");
  const Value::Array& items = args[0].asArray();
  const std::uint64_t n = static_cast<std::uint64_t>(count.asInt()), len = items.size();
  checkArraySize(n);
  const std::uint64_t shortLength = len / n, longer = len % n;
  const bool fill = !bound.at("fillWith").isNull();
  BuiltArray slices(n);
  std::uint64_t offset = 0;
  for (std::uint64_t s = 0; s < n; ++s) {
    const std::uint64_t length = shortLength + (s < longer ? 1 : 0);
    countWork(length);
    Value::Array run(items.begin() + static_cast<std::ptrdiff_t>(offset),
                     items.begin() + static_cast<std::ptrdiff_t>(offset + length));
    offset += length;
    if (fill && s >= longer) run.push_back(bound.at("fillWith"));
    slices.push(Value(std::move(run)));
  }
  return std::move(slices).value();
}

// map("name", args..., kwargs...) applies that filter with the further arguments to every element;
// map(attribute="a", default=d) reads a member:  [1.26] | map("round", 1) => [1.3]
Value map(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef& env) {
  if (args.empty() || !args[0].isArray()) return Value(Value::Array{});
  BuiltArray out;
  if (args.size() > 1 && args[1].isString() && !kwargs.contains("attribute")) {
    const std::string& name = args[1].asString();
    Value inScope = env ? (*env)[name] : Value::undefined();
    const Function* filter = inScope.isFunction() ? &inScope.asFunction() : Filters::find(name);
    if (!filter && !args[0].asArray().empty()) throw JinjaError::runtime("Unknown filter: " + name);
    Arguments call(args.begin() + 1, args.end());  // call[0] is the element
    out.reserve(args[0].asArray().size());
    for (const Value& element : args[0].asArray()) {
      countWork(callWork);
      MemoryCharge copy(element.heapBytes());
      call[0] = element;
      out.push((*filter)(call, kwargs, env));
    }
    return std::move(out).value();
  }
  BoundArguments bound = bindFilter(args, kwargs, once([] { return std::vector<std::string>{"filterName", "attribute", "default"}; }),
                                    once([] { return BoundArguments{{"filterName", Value()}, {"attribute", Value()}, {"default", Value()}}; }));
  if (!bound.at("attribute").isNull()) {
    for (const Value& element : args[0].asArray()) {
      // A missing member stays undefined unless a default other than none is given.
      Value member = memberOf(element, bound.at("attribute"));
      out.push(member.isUndefined() && !bound.at("default").isNull() ? bound.at("default") : member);
    }
  }
  return std::move(out).value();
}

// The elements for which `keep` (given the test's answer) holds.
template <bool selecting>
Value selectFilter(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef& env) {
  if (args.empty() || !args[0].isArray()) return Value(Value::Array{});
  BoundArguments bound = bindFilter(args, kwargs, {"testname"}, {{"testname", Value()}});
  const Value& test = bound.at("testname");
  BuiltArray out;
  for (const Value& element : args[0].asArray()) {
    bool answer;
    if (test.isString()) {
      countWork(callWork);
      MemoryCharge copy(element.heapBytes());
      Arguments testArgs = {element};
      if (args.size() > 2) testArgs.insert(testArgs.end(), args.begin() + 2, args.end());
      answer = Interpreter::evaluateTest(test.asString(), testArgs, env);
    } else {
      answer = element.isTruthy();
    }
    if (answer == selecting) out.push(element);
  }
  return std::move(out).value();
}

template <bool selecting>
Value selectAttrFilter(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef& env) {
  if (args.empty() || !args[0].isArray()) return Value(Value::Array{});
  BoundArguments bound = bindFilter(args, kwargs, once([] { return std::vector<std::string>{"attribute", "testname"}; }),
                                    once([] { return BoundArguments{{"testname", Value()}}; }));
  if (!bound.at("attribute").isString() && !bound.at("attribute").isInt())
    throw JinjaError::runtime(selecting ? "selectattr filter requires attribute parameter"
                                        : "rejectattr filter requires attribute parameter");
  const Value& test = bound.at("testname");
  BuiltArray out;
  for (const Value& element : args[0].asArray()) {
    Value member = memberOf(element, bound.at("attribute"));
    MemoryCharge copy(member.heapBytes());
    countWork(callWork);
    bool answer;
    if (test.isString()) {
      Arguments testArgs = {member};
      if (args.size() > 3) testArgs.insert(testArgs.end(), args.begin() + 3, args.end());
      answer = Interpreter::evaluateTest(test.asString(), testArgs, env);
    } else {
      answer = member.isTruthy();
    }
    if (answer == selecting) out.push(element);
  }
  return std::move(out).value();
}

// {'b': 1, 'a': 2} | dictsort => [['a', 2], ['b', 1]]
Value dictsort(const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef&) {
  if (args.empty() || !args[0].isObject()) return Value(Value::Array{});
  BoundArguments bound = bindFilter(args, kwargs, {"case_sensitive", "by", "reverse"},
                                    {{"case_sensitive", Value(false)}, {"by", Value("key")}, {"reverse", Value(false)}});
  bool caseSensitive = bound.at("case_sensitive").isTruthy(), reversed = bound.at("reverse").isTruthy();
  bool byValue = bound.at("by").isString() && bound.at("by").asString() == "value";
  const Value::Object& object = args[0].asObject();
  struct Pair {
    std::string sortKey;
    Value entry;
  };
  // Keys that are numbers (or booleans) sort by value: {512: a, 0: b}|dictsort => [[0, b], [512, a]].
  std::size_t numbers = 0, others = 0;
  for (const std::string& key : object.keys()) {
    const bool number = !Value::isTextKey(key) && !Value::keyValue(key).isNull();
    (number ? numbers : others) += 1;
  }
  const bool byNumber = !byValue && numbers > 0;
  if (byNumber && others > 0)
    throw JinjaError::runtime("Cannot compare dictionary keys of different types for dictsort");
  std::vector<Pair> pairs;
  MemoryCharge keys(object.size() * sizeof(Pair));  // and the text of each sort key
  BuiltArray out(object.size());
  for (std::size_t i = 0; i < object.size(); ++i) {
    const std::string& key = object.keys()[i];
    const Value& value = object.values()[i];
    // Each copy counts before the next one is made: the printed value, its lower-case form, the pair.
    if (byValue) requireMemory(value.heapBytes());
    std::string sortKey = byValue ? value.description() : Value::keyText(key);
    keys.grow(stringHeapBytes(sortKey.capacity()));
    if (!caseSensitive) {
      requireMemory(stringHeapBytes(sortKey.capacity()));
      std::string lowered = lower(sortKey);
      keys.grow(stringHeapBytes(lowered.capacity()));
      keys.shrink(stringHeapBytes(sortKey.capacity()));
      sortKey = std::move(lowered);
    }
    requireMemory(value.heapBytes());
    pairs.push_back({std::move(sortKey), Value::array({Value::keyValue(key), value})});
  }
  std::stable_sort(pairs.begin(), pairs.end(), [&](const Pair& a, const Pair& b) {
    countWork(1 + std::min(a.sortKey.size(), b.sortKey.size()));
    int c = byNumber ? a.entry.asArray()[0].compare(b.entry.asArray()[0]) : a.sortKey.compare(b.sortKey);
    return reversed ? c > 0 : c < 0;
  });
  for (Pair& pair : pairs) out.push(std::move(pair.entry));
  return std::move(out).value();
}

}  // namespace

Filters::Table makeFilterTable() {
  Filters::Table table{
      {"upper", upperFilter},
      {"lower", lowerFilter},
      {"length", length},
      {"count", length},
      {"join", join},
      {"default", defaultFilter},
      {"d", defaultFilter},
      {"first", firstOrLast<false>},
      {"last", firstOrLast<true>},
      {"random", randomFilter},
      {"reverse", reverse},
      {"sort", sort},
      {"groupby", groupby},
      {"slice", slice},
      {"map", map},
      {"select", selectFilter<true>},
      {"reject", selectFilter<false>},
      {"selectattr", selectAttrFilter<true>},
      {"rejectattr", selectAttrFilter<false>},
      {"attr", attr},
      {"dictsort", dictsort},
  };
  addTextFilters(table);
  // These take what a loop visits: {'b': 1, 'a': 2}|sort => ['a', 'b'];  'ba'|sort => ['a', 'b'].
  for (const char* name : {"join", "sort", "groupby", "slice", "map", "select", "reject", "selectattr", "rejectattr", "sum",
                           "unique", "batch"}) {
    Function& filter = table.at(name);
    filter = [over = std::move(filter)](const Arguments& args, const KeywordArguments& kwargs, const EnvironmentRef& env) {
      if (args.empty() || !(args[0].isObject() || args[0].isString())) return over(args, kwargs, env);
      Arguments visited(args);
      visited[0] = iteratedItems(args[0]);
      return over(visited, kwargs, env);
    };
  }
  return table;
}

}  // namespace jinja::detail
