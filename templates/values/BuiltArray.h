// An array that a built-in builds, charged to the render's memory budget as it grows (its slots
// and the strings its elements hold), so that a result counts before it becomes a value; the
// charge passes to the value. Past the budget `push` throws JinjaError and the array is dropped.
//   BuiltArray out; out.push(Value("a")); return std::move(out).value();
#pragma once

#include <algorithm>
#include <limits>
#include <utility>

#include "templates/Value.h"
#include "templates/detail/RenderMemory.h"

namespace jinja::detail {

// What a copy of `elements` takes: its slots and the strings it holds (nested arrays and objects
// are shared by the copy).
inline std::size_t copyBytes(const Value::Array& elements) {
  std::size_t bytes = elements.size() * sizeof(Value);
  for (const Value& element : elements) bytes += element.heapBytes();
  return bytes;
}

// An array of the elements from `first` to `last`, copied once their copies are counted.
template <class Iterator>
Value copiedArray(Iterator first, Iterator last) {
  std::size_t bytes = 0;
  for (Iterator it = first; it != last; ++it) bytes += sizeof(Value) + it->heapBytes();
  MemoryCharge copy(bytes);
  Value::Array elements(first, last);
  copy.shrink(std::numeric_limits<std::size_t>::max());
  return Value(std::move(elements));
}

class BuiltArray {
 public:
  BuiltArray() = default;
  explicit BuiltArray(std::size_t capacity) { reserve(capacity); }

  void reserve(std::size_t capacity) {
    if (capacity <= items_.capacity()) return;
    charge_.grow((capacity - items_.capacity()) * sizeof(Value));
    items_.reserve(capacity);
  }
  void push(Value element) {
    if (items_.size() == items_.capacity()) reserve(std::max<std::size_t>(4, 2 * items_.capacity()));
    charge_.grow(element.heapBytes());
    items_.push_back(std::move(element));
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  Value value() && {
    charge_.shrink(std::numeric_limits<std::size_t>::max());
    return Value(std::move(items_));
  }

 private:
  Value::Array items_;
  MemoryCharge charge_;
};

}  // namespace jinja::detail
