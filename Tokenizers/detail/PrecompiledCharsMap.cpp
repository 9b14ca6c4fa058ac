#include "Tokenizers/detail/PrecompiledCharsMap.h"

#include <algorithm>
#include <array>

#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/detail/Text.h"
#include "platform/Text/Unicode.h"

namespace tokenizers::detail {

namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw StageConfigurationError("Cannot read the Precompiled normalizer's precompiled_charsmap: " + why);
}

// RFC 4648 base64, padding optional; anything outside the alphabet is refused.
std::string decodeBase64(std::string_view text) {
  static constexpr std::array<std::int8_t, 256> values = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
  }();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) refuse("its base64 text has a length no encoding gives");
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const std::int8_t value = values[static_cast<unsigned char>(c)];
    if (value < 0) refuse("its base64 text holds a character outside the alphabet");
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>(bits >> count & 0xFF));
    }
  }
  return out;
}

// A darts-clone unit: a node with its label, the offset to its children and whether a key ends
// there, or (top bit set) the value of the key that ends at its parent.
bool hasLeaf(std::uint32_t unit) { return (unit >> 8 & 1) != 0; }
bool isValue(std::uint32_t unit) { return (unit >> 31) != 0; }
std::uint32_t valueOf(std::uint32_t unit) { return unit & 0x7FFFFFFFu; }
std::uint32_t labelOf(std::uint32_t unit) { return unit & (0x80000000u | 0xFFu); }
std::size_t offsetOf(std::uint32_t unit) { return std::size_t{unit >> 10} << ((unit & (1u << 9)) >> 6); }

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

PrecompiledCharsMap::PrecompiledCharsMap(std::string_view base64) {
  if (base64.empty()) return;
  const std::string blob = decodeBase64(base64);
  if (blob.size() < 4) refuse("it is shorter than its 4-byte header");
  const std::uint32_t trieBytes = static_cast<std::uint32_t>(static_cast<unsigned char>(blob[0])) |
                                  static_cast<std::uint32_t>(static_cast<unsigned char>(blob[1])) << 8 |
                                  static_cast<std::uint32_t>(static_cast<unsigned char>(blob[2])) << 16 |
                                  static_cast<std::uint32_t>(static_cast<unsigned char>(blob[3])) << 24;
  if (trieBytes == 0 || trieBytes % 4 != 0 || trieBytes > blob.size() - 4)
    refuse("its header gives a trie of " + std::to_string(trieBytes) + " bytes in a map of " +
           std::to_string(blob.size()) + " bytes");
  units_.resize(trieBytes / 4);
  for (std::size_t i = 0; i < units_.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data()) + 4 + 4 * i;
    units_[i] = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  replacements_ = blob.substr(4 + trieBytes);
  if (isValue(units_[0])) refuse("its root is not a node");
  // Every node's children, and the value of a key ending there, lie in the trie; every value
  // starts a NUL-ended replacement of well-formed UTF-8. Lookups then never leave the map.
  for (std::size_t i = 0; i < units_.size(); ++i) {
    const std::uint32_t unit = units_[i];
    if (isValue(unit)) continue;
    const std::size_t children = i ^ offsetOf(unit);
    if ((children | 0xFF) >= units_.size()) refuse("node " + std::to_string(i) + " points outside the trie");
    if (!hasLeaf(unit)) continue;
    const std::uint32_t value = units_[children];
    const std::size_t end = isValue(value) ? replacements_.find('\0', valueOf(value)) : std::string::npos;
    if (end == std::string::npos || !platform::text::isValidUtf8(std::string_view(replacements_).substr(
                                        valueOf(value), end - valueOf(value))))
      refuse("the key ending at node " + std::to_string(i) + " has no readable replacement");
  }
  for (int byte = 1; byte < 0x80; ++byte) {
    const char c = static_cast<char>(byte);
    if (const auto match = shortestPrefix(std::string_view(&c, 1))) ascii_[static_cast<std::size_t>(byte)] = match->replacement;
  }
}

std::optional<PrecompiledCharsMap::Match> PrecompiledCharsMap::shortestPrefix(std::string_view text) const {
  if (units_.empty()) return std::nullopt;
  std::size_t node = offsetOf(units_[0]);
  for (std::size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    node ^= byte;
    const std::uint32_t unit = units_[node];
    if (labelOf(unit) != byte) break;
    node ^= offsetOf(unit);
    if (hasLeaf(unit) && (i + 1 == text.size() || !isContinuationByte(text[i + 1]))) {
      const std::string_view rest = std::string_view(replacements_).substr(valueOf(units_[node]));
      return Match{rest.substr(0, rest.find('\0')), i + 1};
    }
  }
  return std::nullopt;
}

void PrecompiledCharsMap::appendScalarWise(std::string_view text, std::string& out) const {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t begin = at;
    platform::text::nextScalar(text, at);
    const std::string_view scalar = text.substr(begin, at - begin);
    const auto match = shortestPrefix(scalar);
    out += match ? match->replacement : scalar;
  }
}

void PrecompiledCharsMap::appendCharacter(std::string_view character, std::string& out) const {
  if (character.size() < 6) {
    if (const auto match = shortestPrefix(character)) {
      out += match->replacement;
      return;
    }
  }
  appendScalarWise(character, out);
}

std::optional<std::string> PrecompiledCharsMap::normalize(std::string_view text, std::size_t maxBytes) const {
  std::string out;
  out.reserve(text.size());
  auto within = [&] { return out.size() <= maxBytes; };
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && text.find('\r') == std::string_view::npos) {
    // ASCII without carriage returns: every byte is a character of its own.
    for (char c : text) {
      if (const auto& replacement = ascii_[static_cast<std::size_t>(c)]) out += *replacement;
      else out += c;
      if (!within()) return std::nullopt;
    }
    return out;
  }
  for (std::string_view character : characters(text)) {
    appendCharacter(character, out);
    if (!within()) return std::nullopt;
  }
  return out;
}

}  // namespace tokenizers::detail
