// Text cleaned for comparison or display: normalised words and special-token names without their
// marks. Pure functions; they never throw.
//   normalized("Hello,  World-Wide!") == "hello world wide";  trimmingSpecialTokenCharacters("<|en|>") == "en"
#pragma once

#include <string>
#include <string_view>

namespace murmel {

// Lower-cased, "-" as " ", punctuation removed, runs of spaces as one, white space trimmed.
// Malformed UTF-8 bytes become U+FFFD first.
std::string normalized(std::string_view text);

// Trims '<', '|' and '>' at both ends.
std::string trimmingSpecialTokenCharacters(std::string_view text);

}  // namespace murmel
