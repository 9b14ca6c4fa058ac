// The caps on what one operation of a render may build: a string of at most 64 MiB and an array of
// at most 4,194,304 elements. They stand below the value, so that the text helpers check them too.
// The checks throw JinjaError (runtime case) past a cap; checkStringSize, for a string about to be
// built, also requires room for it in the render's memory budget (detail/RenderMemory.h), while
// checkStringCap only checks the cap (for a text whose bytes are charged already).
//   checkStringSize(out.size() + more);  // before `more` bytes are appended to `out`
#pragma once

#include <cstddef>

namespace jinja {

inline constexpr std::size_t maxStringBytes = std::size_t{64} << 20;
inline constexpr std::size_t maxArrayElements = std::size_t{1} << 22;

void checkStringSize(std::size_t bytes);
void checkStringCap(std::size_t bytes);
void checkArraySize(std::size_t elements);

}  // namespace jinja
