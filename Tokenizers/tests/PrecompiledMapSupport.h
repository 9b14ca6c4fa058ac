// A "precompiled_charsmap" built by hand for the tests, in the layout of the files, and the small
// map that the normalizer and tokenizer tests share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tokenizers::testing {

inline std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t have = std::min<std::size_t>(3, bytes.size() - i);  // n bytes give n + 1 characters
    std::uint32_t chunk = 0;
    for (std::size_t k = 0; k < 3; ++k) chunk = chunk << 8 | (k < have ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= have ? alphabet[chunk >> (18 - 6 * k) & 63] : '=';
  }
  return out;
}

// A map in the file's layout: the trie's byte count (little-endian), `count` 32-bit units (zero
// where none is given), then the NUL-ended replacements.
inline std::string charsMap(std::size_t count, const std::vector<std::pair<std::size_t, std::uint32_t>>& units,
                            const std::string& replacements) {
  std::vector<std::uint32_t> array(count, 0);
  for (const auto& [at, unit] : units) array[at] = unit;
  std::string bytes;
  auto put = [&bytes](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes += static_cast<char>(v >> (8 * k) & 0xFF);
  };
  put(static_cast<std::uint32_t>(count * 4));
  for (std::uint32_t unit : array) put(unit);
  return base64(bytes + replacements);
}

// The smallest map with a key of one scalar, a longer key through it and a key of one two-byte
// scalar, by hand in darts-clone units: a node is (offset << 10) | 0x100 when a key ends there |
// its label byte, its children sit at (its slot ^ offset) ^ byte, and the value of a key ending at
// a node (top bit set: the replacement's offset) at (slot ^ offset) itself.
//   "A" => "Ua", "A\u0301" (41 CC 81) => "\u00C1", "\u00E9" (C3 A9) => "e"
inline const std::size_t kTinyMapUnits = 1792;
inline const std::string kTinyMapReplacements("Ua\0\u00C1\0e\0", 8);

inline std::vector<std::pair<std::size_t, std::uint32_t>> tinyMapUnits() {
  auto node = [](std::uint32_t label, bool leaf, std::size_t slot, std::size_t children) {
    return static_cast<std::uint32_t>((slot ^ children) << 10 | (leaf ? 0x100u : 0u) | label);
  };
  return {{0, 256u << 10},  // the root: children from slot 256
          {256 ^ 0x41, node(0x41, true, 256 ^ 0x41, 512)},
          {512, 0x80000000u | 0},  // "Ua"
          {512 ^ 0xCC, node(0xCC, false, 512 ^ 0xCC, 768)},
          {768 ^ 0x81, node(0x81, true, 768 ^ 0x81, 1024)},
          {1024, 0x80000000u | 3},  // "\u00C1"
          {256 ^ 0xC3, node(0xC3, false, 256 ^ 0xC3, 1280)},
          {1280 ^ 0xA9, node(0xA9, true, 1280 ^ 0xA9, 1536)},
          {1536, 0x80000000u | 6}};  // "e"
}

inline std::string tinyMap() { return charsMap(kTinyMapUnits, tinyMapUnits(), kTinyMapReplacements); }

}  // namespace tokenizers::testing
