#include "Hub/JSONParser.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/System/JsonReader.h"

namespace hub {

JSONParser::ParseError::ParseError(std::uint32_t code, std::string message, std::int64_t position)
    : std::runtime_error("JSON read failed (code " + std::to_string(code) + ") at position " + std::to_string(position) +
                         ": " + message),
      kind(Kind::readFailed),
      code(code),
      message(std::move(message)),
      position(position) {}

JSONParser::ParseError::ParseError()
    : std::runtime_error("JSON reader returned null document"), kind(Kind::nullDocument) {}

JSONParser::TreeTooLargeError::TreeTooLargeError(std::size_t limitBytes)
    : std::runtime_error("The document and its configuration tree would take more than " +
                         std::to_string(limitBytes >> 20) + " MiB of memory (the bound is " +
                         std::to_string(kTreeBytesPerDocumentByte) + " times its size, and at least " +
                         std::to_string(kMinTreeBytes >> 20) + " MiB); it is not read"),
      limitBytes(limitBytes) {}

namespace {

// What the tree holds in memory, in bytes, as the standard containers lay it out: a text's heap
// block beyond the in-place buffer, a dictionary's nodes and buckets, an array's element buffer
// (its capacity, also while it moves to a larger one) and the blocks that share them, and the
// document itself. An estimate, close enough to keep a bound honest.
std::size_t heapBytesOfText(std::size_t length) { return length < 16 ? 0 : length + 1 + 16; }
constexpr std::size_t kBlock = 16;        // a heap block's own bookkeeping
constexpr std::size_t kSharedBlock = 32;  // the control block of a shared container
constexpr std::size_t kDictionaryNode = sizeof(BinaryDistinctString) + sizeof(Config) + 2 * sizeof(void*) + kBlock;
constexpr std::size_t kDictionary = sizeof(Config::Dictionary) + kSharedBlock + kBlock;
constexpr std::size_t kArray = sizeof(Config::Array) + kSharedBlock + 2 * kBlock;

// Builds the tree from the reader's events: an open array is filled in place as its elements
// finish; the members of open objects wait on two stacks and the dictionary is built with its
// final size when the object closes (a dictionary grown member by member lays its nodes out in an
// order that makes later lookups slower). Integers within 64 signed bits stay integers; every
// other number becomes the nearest 32-bit float. What the tree and the stacks take is charged as
// it grows; past the limit, TreeTooLargeError.
class TreeBuilder : public platform::json::ReadEvents {
 public:
  // `held`: what the caller holds meanwhile (the document itself), charged from the start.
  TreeBuilder(std::size_t limitBytes, std::size_t held) : limit_(limitBytes), held_(held), charged_(held) {}

  void restart() override {
    open_.clear();
    keys_.clear();
    values_.clear();
    root_.reset();
    charged_ = held_;
  }
  void null() override { add(Config()); }
  void boolean(bool b) override { add(Config(b)); }
  void number(const platform::json::Number& n) override {
    using Kind = platform::json::Number::Kind;
    switch (n.kind) {
      case Kind::integer: add(Config(n.integer)); break;
      case Kind::unsignedInteger: add(Config(static_cast<float>(n.unsignedInteger))); break;
      case Kind::real: add(Config(nearestFloat(n.real))); break;
    }
  }
  // The reader hands over well-formed UTF-8 only.
  void string(std::string_view s) override {
    charge(heapBytesOfText(s.size()));
    add(Config(BinaryDistinctString::fromValidUtf8(std::string(s))));
  }
  void key(std::string_view s) override {
    charge(heapBytesOfText(s.size()));
    makeRoom(keys_);
    keys_.push_back(BinaryDistinctString::fromValidUtf8(std::string(s)));
  }
  void startObject() override { open_.emplace_back().isObject = true; }
  void startArray() override { open_.emplace_back(); }

  void endObject(std::size_t count) override {
    charge(kDictionary + count * (kDictionaryNode + sizeof(void*)));
    Config::Dictionary dictionary;
    dictionary.reserve(count);
    const std::size_t firstValue = values_.size() - count;
    const std::size_t firstKey = keys_.size() - count;
    // Document order, so that the last of repeated keys wins.
    for (std::size_t i = 0; i < count; ++i)
      dictionary.insert_or_assign(std::move(keys_[firstKey + i]), std::move(values_[firstValue + i]));
    values_.resize(firstValue);
    keys_.resize(firstKey);
    open_.pop_back();
    add(Config(std::move(dictionary)));
  }
  void endArray(std::size_t) override {
    charge(kArray);
    Config::Array array = std::move(open_.back().array);
    open_.pop_back();
    add(Config(std::move(array)));
  }

  Config takeRoot() { return std::move(*root_); }
  bool hasRoot() const { return root_.has_value() && open_.empty(); }

 private:
  struct Open {
    bool isObject = false;
    Config::Array array;  // of an open array
  };

  void charge(std::size_t bytes) {
    charged_ += bytes;
    if (charged_ > limit_) throw JSONParser::TreeTooLargeError(limit_);
  }

  // Room for one more element. A full vector moves to a buffer twice its size, and for that moment
  // holds both: the new buffer is charged before it is taken, the old one released after, so the
  // memory held never passes what is charged.
  template <class T>
  void makeRoom(std::vector<T>& into) {
    const std::size_t capacity = into.capacity();
    if (into.size() < capacity) return;
    const std::size_t grown = capacity ? 2 * capacity : 1;
    charge(grown * sizeof(T) + kBlock);
    into.reserve(grown);
    charged_ -= capacity ? capacity * sizeof(T) + kBlock : 0;
  }

  // Into the innermost open array, or onto the stack of an open object's members. The stacks keep
  // their largest size until the end, so only their growth is charged.
  void add(Config value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return;
    }
    std::vector<Config>& into = open_.back().isObject ? values_ : open_.back().array;
    makeRoom(into);
    into.push_back(std::move(value));
  }

  std::vector<Open> open_;
  std::vector<BinaryDistinctString> keys_;  // of the members of open objects
  std::vector<Config> values_;
  std::optional<Config> root_;
  std::size_t limit_;
  std::size_t held_;
  std::size_t charged_;
};

}  // namespace

Config JSONParser::parseToConfig(std::string_view bytes) {
  if (bytes.empty()) throw ParseError(0, "empty data", 0);
  const std::size_t limit = bytes.size() > (SIZE_MAX - 1) / kTreeBytesPerDocumentByte
                                ? SIZE_MAX
                                : std::max(kMinTreeBytes, bytes.size() * kTreeBytesPerDocumentByte);
  TreeBuilder builder(limit, bytes.size());
  if (auto failure = platform::json::readJson(bytes, builder, {.maxDepth = kMaxDepth, .anyCaseLiterals = true}))
    throw ParseError(failure->code, failure->message, static_cast<std::int64_t>(failure->offset));
  if (!builder.hasRoot()) throw ParseError();
  return builder.takeRoot();
}

}  // namespace hub
