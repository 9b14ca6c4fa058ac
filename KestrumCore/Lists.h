// Lists cut into batches and lists without repeats, in their given order. Pure functions of their
// arguments; only `batched` throws, for a size below 1.
//   batched([1..7], 3) => [[1,2,3],[4,5,6],[7]];   orderedSet([a, b, a, c, b]) => [a, b, c]
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace kestrum {

// Consecutive slices of `size` elements, the last holding the rest. A size below 1 has no sound
// answer (no slices would drop every element unseen), so it throws std::invalid_argument.
template <class T>
std::vector<std::vector<T>> batched(const std::vector<T>& values, std::ptrdiff_t size) {
  if (size < 1) throw std::invalid_argument("batched: size must be at least 1");
  std::vector<std::vector<T>> batches;
  for (std::size_t start = 0; start < values.size(); start += static_cast<std::size_t>(size)) {
    std::size_t end = std::min(values.size(), start + static_cast<std::size_t>(size));
    batches.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(start),
                         values.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return batches;
}

// Each element at its first occurrence, in order.
template <class T, class Hash = std::hash<T>>
std::vector<T> orderedSet(const std::vector<T>& values) {
  std::unordered_set<T, Hash> seen;
  std::vector<T> result;
  for (const auto& value : values)
    if (seen.insert(value).second) result.push_back(value);
  return result;
}

}  // namespace kestrum
