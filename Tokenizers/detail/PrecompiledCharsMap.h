// The character map of a SentencePiece "Precompiled" normalizer ("precompiled_charsmap", base64):
// a little-endian 32-bit byte count, a double-array trie of that many bytes (darts-clone units)
// whose keys are UTF-8 texts, then the replacements, each ended by a NUL, that its leaves point to.
// A character (grapheme cluster) shorter than 6 bytes that starts with a key is replaced as a
// whole by the replacement of the shortest such key, marks after the key included; any other
// character goes scalar by scalar, each replaced when it is a key and kept otherwise. Built once,
// then read-only and thread-safe. The constructor throws StageConfigurationError naming the map
// when it cannot read it.
//   T5's map: "ｆｕｌｌ" => "full", "a\u200Bb" => "a b", "\u0007" => ""
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers::detail {

class PrecompiledCharsMap {
 public:
  // The empty text is the map without keys.
  explicit PrecompiledCharsMap(std::string_view base64);

  // `text` with every character replaced as described above; nothing beyond maxBytes is built:
  // nullopt instead.
  std::optional<std::string> normalize(std::string_view text, std::size_t maxBytes) const;

  struct Match {
    std::string_view replacement;
    std::size_t length;  // bytes of the key
  };
  // The shortest key that `text` starts with and that ends where a scalar of `text` does.
  std::optional<Match> shortestPrefix(std::string_view text) const;

 private:
  // Appends the replacement of each scalar of `text`, or the scalar where no key is exactly it.
  void appendScalarWise(std::string_view text, std::string& out) const;
  void appendCharacter(std::string_view character, std::string& out) const;

  std::vector<std::uint32_t> units_;
  std::string replacements_;
  std::array<std::optional<std::string_view>, 128> ascii_;  // the replacement of each ASCII byte, if any
};

}  // namespace tokenizers::detail
