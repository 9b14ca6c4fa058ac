// Normalizers rewrite a text section before it is pre-tokenized. NormalizerFactory::fromConfig
// builds one from the "normalizer" object of "tokenizer.json" by its "type"; nullptr for a null
// configuration or one without a string "type"; StageConfigurationError for one it cannot build.
// StringReplacePattern is the replacement rule shared with the replace decoder. A normalizer's
// output is bounded by 16 times its input plus 4 KiB (a Sequence's, by that of the text it was
// given): past it, normalize throws TokenizerError::tooLong rather than growing without end.
// Immutable after construction, usable from several threads; texts must be well-formed UTF-8.
//   Bert: "Héllo\tWORLD" => "hello world";  Precompiled (T5's map): "a\u200Bb" => "a b"
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Text/Regex.h"

namespace hub {
class Config;
}

namespace tokenizers {

namespace detail {
class PrecompiledCharsMap;
}

class StringReplacePattern {
 public:
  enum class Kind { regexp, string };

  static StringReplacePattern regexp(platform::text::Regex regex, std::string replacement);
  static StringReplacePattern string(std::string pattern, std::string replacement);
  // "content" (the replacement) and "pattern" with "String" or "Regex"; nothing when either is
  // missing. A "Regex" that does not compile throws StageConfigurationError.
  static std::optional<StringReplacePattern> from(const hub::Config& config);

  // Literal: every occurrence, left to right without overlaps. Regex: every match, the
  // replacement read as a template ("$1" a capture group, "\" escapes the next character).
  std::string apply(std::string_view text) const;
  // The same, or nothing once the result would be longer than maxBytes.
  std::optional<std::string> apply(std::string_view text, std::size_t maxBytes) const;

 private:
  StringReplacePattern(Kind kind, std::string pattern, std::optional<platform::text::Regex> regex, std::string replacement);
  Kind kind_;
  std::string pattern_;
  std::optional<platform::text::Regex> regex_;
  std::string replacement_;
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  std::string normalize(std::string_view text) const { return normalizeWithin(text, outputBound(text.size())); }
  std::string operator()(std::string_view text) const { return normalize(text); }

  // The longest output allowed for an input of this many bytes, and that rule in words
  // ("16 times its input plus 4 KiB").
  static std::size_t outputBound(std::size_t inputBytes);
  static std::string outputBoundText();
  // The normalized text, never longer than maxBytes: TokenizerError::tooLong instead.
  virtual std::string normalizeWithin(std::string_view text, std::size_t maxBytes) const = 0;

 protected:
  // The output when it is within the bound; throws tooLong otherwise.
  static std::string within(std::string output, std::size_t maxBytes);
  [[noreturn]] static void throwTooLong(std::size_t maxBytes);
};

struct NormalizerFactory {
  static std::unique_ptr<Normalizer> fromConfig(const hub::Config& config);
};

class NormalizerSequence : public Normalizer {
 public:
  explicit NormalizerSequence(const hub::Config& config);
  std::string normalizeWithin(std::string_view text, std::size_t maxBytes) const override;

 private:
  std::vector<std::unique_ptr<Normalizer>> normalizers_;
};

// "a" => "▁a" with prepend "▁"; the empty text stays empty.
class PrependNormalizer : public Normalizer {
 public:
  explicit PrependNormalizer(const hub::Config& config);
  std::string normalizeWithin(std::string_view text, std::size_t maxBytes) const override;

 private:
  std::string prepend_;
};

class ReplaceNormalizer : public Normalizer {
 public:
  explicit ReplaceNormalizer(const hub::Config& config);
  std::string normalizeWithin(std::string_view text, std::size_t maxBytes) const override;

 private:
  std::optional<StringReplacePattern> pattern_;
};

// Each scalar lower-cased by itself, with no context: "ΟΔΟΣ" => "οδοσ", "İ" => "i\u0307".
class LowercaseNormalizer : public Normalizer {
 public:
  LowercaseNormalizer() = default;
  explicit LowercaseNormalizer(const hub::Config&) {}
  std::string normalizeWithin(std::string_view text, std::size_t maxBytes) const override;
};

// "NFD", "NFC", "NFKD", "NFKC".
class UnicodeFormNormalizer : public Normalizer {
 public:
  enum class Form { nfd, nfc, nfkd, nfkc };
  explicit UnicodeFormNormalizer(Form form) : form_(form) {}
  std::string normalizeWithin(std::string_view text, std::size_t maxBytes) const override;

 private:
  Form form_;
};

// "StripAccents": every mark scalar (Mn, Mc, Me) removed, the rest as it is; files put it after
// "NFD": "e\u0301" => "e", while a composed "\u00E9" stays.
class StripAccentsNormalizer : public Normalizer {
 public:
  StripAccentsNormalizer() = default;
  explicit StripAccentsNormalizer(const hub::Config&) {}
  std::string normalizeWithin(std::string_view text, std::size_t maxBytes) const override;
};

class BertNormalizer : public Normalizer {
 public:
  explicit BertNormalizer(const hub::Config& config);
  std::string normalizeWithin(std::string_view text, std::size_t maxBytes) const override;

 private:
  bool shouldCleanText_ = true;           // tab, line feed, carriage return to a space; NUL, U+FFFD, other Cc, Cf, Co dropped
  bool shouldHandleChineseChars_ = true;  // a space on each side of an ideograph
  bool shouldStripAccents_ = true;        // NFD without non-spacing marks (Mn); defaults to shouldLowercase
  bool shouldLowercase_ = true;
};

// Replaces characters by the SentencePiece map of the file ("precompiled_charsmap", base64; see
// detail/PrecompiledCharsMap.h): T5's map "ｆｕｌｌ\u200B" => "full ". A configuration without a
// map, or with one that cannot be read, throws StageConfigurationError.
class PrecompiledNormalizer : public Normalizer {
 public:
  explicit PrecompiledNormalizer(const hub::Config& config);
  ~PrecompiledNormalizer() override;
  std::string normalizeWithin(std::string_view text, std::size_t maxBytes) const override;

 private:
  std::unique_ptr<const detail::PrecompiledCharsMap> map_;
};

// The scalars with the White_Space property at either end removed: "  hi \n" => "hi"; a joiner
// after a trailing space stays, and so does the space: "a \u200D" => "a \u200D".
class StripNormalizer : public Normalizer {
 public:
  explicit StripNormalizer(const hub::Config& config);
  std::string normalizeWithin(std::string_view text, std::size_t maxBytes) const override;

 private:
  bool leftStrip_ = true;
  bool rightStrip_ = true;
};

}  // namespace tokenizers
