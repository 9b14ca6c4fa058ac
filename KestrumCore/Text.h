// Text helpers: the last natural break a text can be cut at, and trimming a repeated trailing
// character. Pure functions of their arguments (`encode` is only called); they never throw except
// what `encode` throws.
//   trimmingFromEnd("Hi...", '.', 2) == "Hi."
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// The leading part of `text` up to its last sentence end (". ! ? \n"), else its last clause mark
// (", ; : - –"), trimmed, whose token count is at least `minTokenCount`; else the trimmed text
// before the last space when long enough; else nothing.
//   ("The fox ran. Then it, far", 1) => "The fox ran."
std::optional<std::string> lastNaturalBoundary(std::string_view text, int minTokenCount,
                                               const std::function<std::vector<int>(const std::string&)>& encode);

// Removes up to `upto` trailing copies of `character` (none for `upto` 0 or less).
std::string trimmingFromEnd(std::string_view text, char character, int upto);

}  // namespace kestrum
