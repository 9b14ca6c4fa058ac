#include "Tokenizers/Normalizer.h"

#include <algorithm>
#include <limits>

#include "Hub/Config.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/detail/PrecompiledCharsMap.h"
#include "Tokenizers/detail/Text.h"
#include "platform/Text/Unicode.h"

namespace tokenizers {

namespace text = platform::text;
using platform::text::Regex;

// ---- StringReplacePattern ----------------------------------------------------------------------

StringReplacePattern::StringReplacePattern(Kind kind, std::string pattern, std::optional<Regex> regex,
                                           std::string replacement)
    : kind_(kind), pattern_(std::move(pattern)), regex_(std::move(regex)), replacement_(std::move(replacement)) {}

StringReplacePattern StringReplacePattern::regexp(Regex regex, std::string replacement) {
  std::string source = regex.pattern();
  return StringReplacePattern(Kind::regexp, std::move(source), std::move(regex), std::move(replacement));
}

StringReplacePattern StringReplacePattern::string(std::string pattern, std::string replacement) {
  return StringReplacePattern(Kind::string, std::move(pattern), std::nullopt, std::move(replacement));
}

std::optional<StringReplacePattern> StringReplacePattern::from(const hub::Config& config) {
  auto replacement = config["content"].string();
  if (!replacement) return std::nullopt;
  const hub::Config& pattern = config["pattern"];
  if (auto s = pattern["String"].string()) return string(*s, *replacement);
  if (auto r = pattern["Regex"].string()) {
    try {
      return regexp(Regex(*r), *replacement);
    } catch (const text::RegexError&) {
      throw StageConfigurationError("Cannot build regexp from " + *r);
    }
  }
  return std::nullopt;
}

std::string StringReplacePattern::apply(std::string_view input) const {
  if (kind_ == Kind::string) return detail::replaceAll(input, pattern_, replacement_);
  return regex_->replace(input, replacement_);
}

std::optional<std::string> StringReplacePattern::apply(std::string_view input, std::size_t maxBytes) const {
  if (kind_ == Kind::string) return detail::replaceAll(input, pattern_, replacement_, maxBytes);
  return regex_->replace(input, replacement_, maxBytes);
}

// ---- Output bound ------------------------------------------------------------------------------

namespace {

// Real normalizers grow a text a few times at most (a compatibility decomposition, a space around
// each ideograph); the slack covers a prefix on short texts.
constexpr std::size_t kOutputFactor = 16;
constexpr std::size_t kOutputSlack = 4096;

}  // namespace

std::size_t Normalizer::outputBound(std::size_t inputBytes) {
  const std::size_t limit = std::numeric_limits<std::size_t>::max();
  if (inputBytes > (limit - kOutputSlack) / kOutputFactor) return limit;
  return inputBytes * kOutputFactor + kOutputSlack;
}

std::string Normalizer::outputBoundText() {
  return std::to_string(kOutputFactor) + " times its input plus " + std::to_string(kOutputSlack / 1024) + " KiB";
}

void Normalizer::throwTooLong(std::size_t maxBytes) {
  throw TokenizerError::tooLong("normalizing a section would give more than " + std::to_string(maxBytes) +
                                " bytes; a normalizer's output is bounded by " + outputBoundText());
}

std::string Normalizer::within(std::string output, std::size_t maxBytes) {
  if (output.size() > maxBytes) throwTooLong(maxBytes);
  return output;
}

// ---- Factory ---------------------------------------------------------------------------------

std::unique_ptr<Normalizer> NormalizerFactory::fromConfig(const hub::Config& config) {
  auto type = config["type"].string();
  if (!type) return nullptr;
  const std::string& name = *type;
  using Form = UnicodeFormNormalizer::Form;
  if (name == "Sequence") return std::make_unique<NormalizerSequence>(config);
  if (name == "Prepend") return std::make_unique<PrependNormalizer>(config);
  if (name == "Replace") return std::make_unique<ReplaceNormalizer>(config);
  if (name == "Lowercase") return std::make_unique<LowercaseNormalizer>(config);
  if (name == "NFD") return std::make_unique<UnicodeFormNormalizer>(Form::nfd);
  if (name == "NFC") return std::make_unique<UnicodeFormNormalizer>(Form::nfc);
  if (name == "NFKD") return std::make_unique<UnicodeFormNormalizer>(Form::nfkd);
  if (name == "NFKC") return std::make_unique<UnicodeFormNormalizer>(Form::nfkc);
  if (name == "StripAccents") return std::make_unique<StripAccentsNormalizer>(config);
  if (name == "Bert" || name == "BertNormalizer") return std::make_unique<BertNormalizer>(config);
  if (name == "Precompiled") return std::make_unique<PrecompiledNormalizer>(config);
  if (name == "Strip") return std::make_unique<StripNormalizer>(config);
  throw StageConfigurationError("Unsupported Normalizer type: " + name);
}

// ---- Normalizers -------------------------------------------------------------------------------

namespace {

// What the BERT cleaning drops: NUL, the replacement character, control (Cc), format (Cf) and
// private-use (Co) characters: "a\u0001b\u200Bc\uFFFDd\uE000e" => "abcde". Unassigned code
// points and noncharacters (Cn) stay, so that their word becomes the unknown token.
bool isDroppedByCleaning(char32_t c) {
  if (c == 0 || c == 0xFFFD) return true;
  switch (text::generalCategory(c)) {
    case text::GeneralCategory::Cc:
    case text::GeneralCategory::Cf:
    case text::GeneralCategory::Co: return true;
    default: return false;
  }
}

}  // namespace

NormalizerSequence::NormalizerSequence(const hub::Config& config) {
  const auto* elements = config["normalizers"].array();
  if (!elements) throw StageConfigurationError("No normalizers in Sequence");
  for (const auto& element : *elements)
    if (auto n = NormalizerFactory::fromConfig(element)) normalizers_.push_back(std::move(n));
}

// Every member works under the bound of the text the sequence was given, so a chain that keeps
// growing the text stops at the first member that would pass it.
std::string NormalizerSequence::normalizeWithin(std::string_view input, std::size_t maxBytes) const {
  std::string out(input);
  for (const auto& n : normalizers_) out = n->normalizeWithin(out, maxBytes);
  return out;
}

PrependNormalizer::PrependNormalizer(const hub::Config& config) : prepend_(config["prepend"].string("")) {}

std::string PrependNormalizer::normalizeWithin(std::string_view input, std::size_t maxBytes) const {
  if (input.empty()) return {};
  if (prepend_.size() > maxBytes || input.size() > maxBytes - prepend_.size()) throwTooLong(maxBytes);
  return prepend_ + std::string(input);
}

ReplaceNormalizer::ReplaceNormalizer(const hub::Config& config) : pattern_(StringReplacePattern::from(config)) {}

std::string ReplaceNormalizer::normalizeWithin(std::string_view input, std::size_t maxBytes) const {
  if (!pattern_) return within(std::string(input), maxBytes);
  auto out = pattern_->apply(input, maxBytes);
  if (!out) throwTooLong(maxBytes);
  return std::move(*out);
}

// Lower-casing and the normalization forms grow a text a few times at most: checked once built.
std::string LowercaseNormalizer::normalizeWithin(std::string_view input, std::size_t maxBytes) const {
  return within(detail::lowercasedByScalar(input), maxBytes);
}

std::string StripAccentsNormalizer::normalizeWithin(std::string_view input, std::size_t maxBytes) const {
  if (detail::isBelowCombiningMarks(input)) return within(std::string(input), maxBytes);
  std::string kept;
  kept.reserve(input.size());
  std::size_t offset = 0;
  while (offset < input.size()) {
    const std::size_t begin = offset;
    if (!text::isMark(text::nextScalar(input, offset))) kept.append(input, begin, offset - begin);
  }
  return within(std::move(kept), maxBytes);
}

std::string UnicodeFormNormalizer::normalizeWithin(std::string_view input, std::size_t maxBytes) const {
  switch (form_) {
    case Form::nfd: return within(text::normalize(input, text::NormalizationForm::nfd), maxBytes);
    case Form::nfc: return within(text::normalize(input, text::NormalizationForm::nfc), maxBytes);
    case Form::nfkd: return within(text::normalize(input, text::NormalizationForm::nfkd), maxBytes);
    case Form::nfkc: return within(text::normalize(input, text::NormalizationForm::nfkc), maxBytes);
  }
  return within(std::string(input), maxBytes);
}

BertNormalizer::BertNormalizer(const hub::Config& config)
    : shouldCleanText_(config["cleanText"].boolean(true)),
      shouldHandleChineseChars_(config["handleChineseChars"].boolean(true)),
      shouldLowercase_(config["lowercase"].boolean(true)) {
  shouldStripAccents_ = config["stripAccents"].boolean(shouldLowercase_);
}

std::string BertNormalizer::normalizeWithin(std::string_view input, std::size_t maxBytes) const {
  std::string out(input);
  if (shouldCleanText_ || shouldHandleChineseChars_) {
    std::string next;
    next.reserve(out.size() + 8);
    std::size_t offset = 0;
    while (offset < out.size()) {
      const std::size_t begin = offset;
      const char32_t c = text::nextScalar(out, offset);
      if (shouldCleanText_ && (c == U'\t' || c == U'\n' || c == U'\r')) {
        next.push_back(' ');
      } else if (shouldCleanText_ && isDroppedByCleaning(c)) {
        continue;
      } else if (shouldHandleChineseChars_ && detail::isChineseIdeograph(c)) {
        next.push_back(' ');
        next.append(out, begin, offset - begin);
        next.push_back(' ');
      } else {
        next.append(out, begin, offset - begin);
      }
    }
    out = std::move(next);
  }
  if (shouldStripAccents_) out = detail::withoutNonSpacingMarks(out);
  if (shouldLowercase_) out = detail::lowercasedByScalar(out);
  return within(std::move(out), maxBytes);
}

PrecompiledNormalizer::PrecompiledNormalizer(const hub::Config& config) {
  const auto map = config["precompiledCharsmap"].string();
  if (!map) throw StageConfigurationError("The Precompiled normalizer has no precompiled_charsmap");
  map_ = std::make_unique<const detail::PrecompiledCharsMap>(*map);
}

PrecompiledNormalizer::~PrecompiledNormalizer() = default;

std::string PrecompiledNormalizer::normalizeWithin(std::string_view input, std::size_t maxBytes) const {
  auto out = map_->normalize(input, maxBytes);
  if (!out) throwTooLong(maxBytes);
  return std::move(*out);
}

StripNormalizer::StripNormalizer(const hub::Config& config)
    : leftStrip_(config["stripLeft"].boolean(true)), rightStrip_(config["stripRight"].boolean(true)) {}

std::string StripNormalizer::normalizeWithin(std::string_view input, std::size_t maxBytes) const {
  std::size_t begin = 0, end = input.size();
  if (leftStrip_) {
    for (std::size_t at = begin; at < end && text::isWhitespace(text::nextScalar(input, at));) begin = at;
  }
  if (rightStrip_) {
    for (std::size_t at = end; at > begin && text::isWhitespace(text::previousScalar(input, at));) end = at;
  }
  return within(std::string(input.substr(begin, end - begin)), maxBytes);
}

}  // namespace tokenizers
