// The runtime value of the template engine: one of ten cases (boolean, int, double, string, array,
// object, function, macro, null, undefined); a string may be marked safe (already escaped), and an
// array a tuple. A value type: copies share array, object, function and macro storage until one copy
// writes (copy on write), so a value may be read from several threads.
// Operators throw JinjaError (runtime case) naming both operands' printed forms; toJson throws
// platform::json::EncodingError for functions, fromJson platform::json::DecodingError.
//   Value::array({1, "a"}).description() == "[1, 'a']";  Value(7).floorDivide(Value(2)) == Value(3)
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "OrderedCollections/OrderedDictionary.h"
#include "platform/System/Json.h"
#include "templates/Hasher.h"
#include "templates/Macro.h"
#include "templates/SizeLimits.h"
#include "templates/detail/RenderMemory.h"

namespace jinja {

class Environment;
class Value;

using EnvironmentRef = std::shared_ptr<Environment>;
using Arguments = std::vector<Value>;
using KeywordArguments = std::unordered_map<std::string, Value, TextHash, TextEqual>;
// The calling form of every built-in, method and loop helper: positional, keyword, calling scope.
using Function = std::function<Value(const Arguments&, const KeywordArguments&, const EnvironmentRef&)>;

class Value {
 public:
  enum class Kind : std::uint8_t { boolean, int_, double_, string, array, object, function, macro, null, undefined };
  using Array = std::vector<Value>;
  using Object = collections::OrderedDictionary<std::string, Value, TextHash, TextEqual>;

  Value() : data_(Null{}) {}  // null
  Value(std::nullptr_t) : data_(Null{}) {}
  Value(bool b) : data_(b) {}
  Value(int i) : data_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : data_(i) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array elements);
  Value(Object entries);
  Value(Function function);
  // A function whose captures keep `heldBytes` more (a copy of a string, values it hands out),
  // charged with it to the render's memory budget.
  Value(Function function, std::size_t heldBytes);
  Value(Macro macro);
  explicit Value(std::shared_ptr<const Macro> macro);  // shares it; not null
  // A copy that runs out of memory throws std::bad_alloc and leaves both values as they were.
  Value(const Value& other) : data_(copied(other.data_)) {}
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other) {
    if (this != &other) data_ = copied(other.data_);
    return *this;
  }
  Value& operator=(Value&&) noexcept = default;
  ~Value() = default;

  static Value undefined() { Value v; v.data_ = Undefined{}; return v; }
  static Value array(std::initializer_list<Value> elements) { return Value(Array(elements)); }
  // A string marked safe, as the safe and escape filters give it: + escapes the other operand's text
  // (either side) and keeps the mark; ~ and the other operations give plain strings.
  //   Value::markup("<b>").add("<i>") == Value("<b>&lt;i&gt;")
  static Value markup(std::string text);
  // An array written as a tuple, ('a', 'b'): the one kind of sequence that startswith and endswith
  // take; + of two tuples and * of one keep the mark.
  static Value tuple(Array elements);
  // Pairs in order; a repeated key replaces the earlier value at the first position.
  static Value object(std::initializer_list<std::pair<std::string, Value>> pairs);
  // Host data: JSON null, booleans, numbers, strings, arrays; objects get their keys in ascending
  // order. An unsigned number beyond the 64-bit signed range throws the conversion error.
  static Value fromAny(const platform::json::Value& host);

  Kind kind() const {
    const std::size_t index = data_.index();
    return static_cast<Kind>(index == safeIndex ? static_cast<std::size_t>(Kind::string) : index);
  }
  bool isBoolean() const { return kind() == Kind::boolean; }
  bool isInt() const { return kind() == Kind::int_; }
  bool isDouble() const { return kind() == Kind::double_; }
  bool isString() const { return kind() == Kind::string; }
  bool isArray() const { return kind() == Kind::array; }
  bool isObject() const { return kind() == Kind::object; }
  bool isFunction() const { return kind() == Kind::function; }
  bool isMacro() const { return kind() == Kind::macro; }
  bool isNull() const { return kind() == Kind::null; }
  bool isUndefined() const { return kind() == Kind::undefined; }
  bool isIterable() const { return isString() || isArray() || isObject(); }
  bool isTuple() const;
  bool isMarkup() const { return data_.index() == safeIndex; }
  bool isNumeric() const { return isInt() || isDouble(); }

  // Payload access; std::bad_variant_access for another case.
  bool asBool() const { return std::get<bool>(data_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(data_); }
  double asDouble() const { return std::get<double>(data_); }
  const std::string& asString() const {
    if (const auto* text = std::get_if<std::string>(&data_)) return *text;
    return std::get<SafeRef>(data_)->text;
  }
  const Array& asArray() const { return std::get<ArrayRef>(data_)->elements; }
  const Object& asObject() const { return std::get<ObjectRef>(data_)->entries; }
  const Function& asFunction() const { return std::get<FunctionRef>(data_)->function; }
  const Macro& asMacro() const { return *std::get<MacroRef>(data_); }
  // Writes into this array or object (unshared first); throws as the constructors do when the
  // value would nest too deeply.
  void append(Value element);
  void setMember(const std::string& key, Value value);
  // The stored member of this object, unshared first so that it can be written in place, or nullptr
  // without such a member, and in `charge` what its box charges for the strings it holds: a write
  // that grows a string grows that charge. A write must keep the value's nesting (as a string's does).
  Value* memberForWriting(const std::string& key, detail::MemoryCharge*& charge);
  // Levels of arrays and objects: 0 for a scalar, 1 for [1], 2 for [[1]].
  std::uint32_t depth() const;
  // int or double as a double.
  double toDouble() const;
  // The heap a string takes beside its slot, as the memory budget counts it; 0 for other cases (a
  // safe string's box is charged with it, as an array's is).
  std::size_t heapBytes() const {
    const auto* text = std::get_if<std::string>(&data_);
    return text ? detail::stringHeapBytes(text->capacity()) : 0;
  }

  // What an output tag writes: "1.0", "[1, 'a']", "{k: v}", "None" for null, "" for undefined.
  std::string description() const;
  void appendDescription(std::string& out) const;
  bool isTruthy() const;
  // Strict equality: no cross-kind matches; strings by canonical equivalence.
  friend bool operator==(const Value& a, const Value& b);
  // Loose equality (the "==" operator): int and double compare as doubles, also inside containers.
  bool isEquivalent(const Value& other) const;
  void hash(Hasher& hasher) const;
  std::size_t hashValue() const;

  Value add(const Value& right) const;
  Value subtract(const Value& right) const;
  Value multiply(const Value& right) const;
  Value divide(const Value& right) const;
  Value floorDivide(const Value& right) const;
  Value power(const Value& right) const;
  Value modulo(const Value& right) const;
  Value concatenate(const Value& right) const;
  // For a plain string: appends what add and concatenate append to it (`right`'s text, or its
  // printed form), in place, with their size check; false, unchanged, for any other case and for a
  // safe `right`, where add escapes and concatenate does not.
  bool appendToString(const Value& right);
  // -1, 0 or 1; ints, doubles and strings only.
  int compare(const Value& right) const;
  bool isContained(const Value& container) const;

  // Object keys. A string key is stored as itself; an integer, boolean, double or none key in a form
  // that no well-formed text takes (the byte 0xFF, its kind, its number). Keys equal under == are
  // one key, as in Python: 1, true and 1.0 find each other, and the key written first stays.
  //   setKey(o, Value(1), "a"); setKey(o, Value(true), "b") => {1: b};  findKey(o, Value(1.0)) => "b"
  // objectKey throws the runtime error for a key of another kind (array, object, function, ...).
  static std::string objectKey(const Value& key);
  static Value keyValue(std::string_view stored);
  static bool isTextKey(std::string_view stored) { return stored.empty() || stored[0] != '\xFF'; }
  // A key's text: a string key's own, any other key's printed form ("1", "true", "None").
  static std::string keyText(std::string_view stored);
  // The value stored under a key equal to `key`, its position, or nothing (also for a key of a kind
  // no object holds).
  static const Value* findKey(const Object& object, const Value& key);
  static std::optional<std::size_t> keyIndex(const Object& object, const Value& key);
  static void setKey(Object& object, const Value& key, Value value);
  // The name a key takes in JSON ("1", "true", "null", a string key's own text), and the order of
  // keys in it: numbers (and booleans) by value, other keys by their names.
  static std::string jsonName(std::string_view stored);
  static bool keyBefore(std::string_view a, std::string_view b);

  // The JSON form: objects with their keys in ascending order, null and undefined as null.
  platform::json::Value toJson() const;
  static Value fromJson(const platform::json::Value& json);

  // The longest string that repetition, concatenation and joins may build, and the most elements
  // an array built by one operation may hold (SizeLimits.h).
  static constexpr std::size_t maxStringBytes = jinja::maxStringBytes;
  static constexpr std::size_t maxArrayElements = jinja::maxArrayElements;
  // The deepest nesting of arrays and objects a value may have (JSON documents reach 512), so
  // printing, comparing and releasing values never recurse without bound.
  static constexpr std::uint32_t maxDepth = 512;

 private:
  struct Null {};
  struct Undefined {};
  // Each box charges the render's memory budget for itself, its slots, keys and the strings it
  // holds.
  struct ArrayBox {
    Array elements;
    std::uint32_t depth;
    bool tuple;  // written as a tuple
    detail::MemoryCharge charge;
  };
  struct ObjectBox {
    Object entries;
    std::uint32_t depth;
    detail::MemoryCharge charge;
  };
  using ArrayRef = std::shared_ptr<ArrayBox>;
  using ObjectRef = std::shared_ptr<ObjectBox>;
  struct FunctionBox {
    Function function;
    detail::MemoryCharge charge;
  };
  using FunctionRef = std::shared_ptr<const FunctionBox>;
  using MacroRef = std::shared_ptr<const Macro>;
  // A safe string is boxed (and charged) as a whole: copies share it, and the plain strings' hot
  // paths (copies, size charges) never meet it.
  struct SafeBox {
    std::string text;
    detail::MemoryCharge charge;
  };
  using SafeRef = std::shared_ptr<const SafeBox>;
  // The alternatives in the order of Kind, then the safe string, whose kind is string.
  using Data = std::variant<bool, std::int64_t, double, std::string, ArrayRef, ObjectRef, FunctionRef, MacroRef, Null,
                            Undefined, SafeRef>;
  static constexpr std::size_t safeIndex = 10;
  static_assert(std::is_same_v<std::variant_alternative_t<safeIndex, Data>, SafeRef>);
  // The string is copied before the variant is made: the library's variant, counting this one as
  // never valueless, would destroy an alternative it never built when the copy throws.
  static Data copied(const Data& data) {
    if (const auto* text = std::get_if<std::string>(&data)) return Data(std::in_place_type<std::string>, std::string(*text));
    return data;  // the other alternatives copy without throwing
  }
  Data data_;
};

// Throws the runtime error for a container nested deeper than Value::maxDepth. (The checks of the
// string and array caps are in SizeLimits.h.)
void checkDepth(std::uint32_t depth);

}  // namespace jinja
