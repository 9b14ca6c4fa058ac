#include "platform/System/Trimming.h"

#include <cstdio>

namespace platform::system {

std::string_view trimmingWhitespace(std::string_view text) {
  constexpr std::string_view whitespace = " \t\n\r\v\f";
  auto first = text.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(whitespace);
  return text.substr(first, last - first + 1);
}

std::string shortenedForMessage(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t cut = maxBytes;
  // Back over continuation bytes (10xxxxxx) to the lead byte, which is cut off with its sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\xE2\x80\xA6";
  return out;
}

std::string escapedControls(std::string_view text, std::string_view alsoEscaped, bool keepTab) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const unsigned char third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    char escaped[8];
    if ((c < 0x20 && !(keepTab && c == '\t')) || c == 0x7f || alsoEscaped.find(static_cast<char>(c)) != std::string_view::npos) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(next));
      i += 1;
    } else if (c == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", 0x2000u + (third - 0x80u));
      i += 2;
    } else {
      out += static_cast<char>(c);
      continue;
    }
    out += escaped;
  }
  return out;
}

}  // namespace platform::system
