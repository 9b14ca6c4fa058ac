#include "Tokenizers/PreTokenizer.h"

#include <algorithm>

#include "Hub/Config.h"
#include "Tokenizers/ByteEncoder.h"
#include "Tokenizers/Normalizer.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/detail/ByteLevelSplit.h"
#include "Tokenizers/detail/Text.h"
#include "platform/Text/Unicode.h"

namespace tokenizers {

using platform::text::ByteRange;
using platform::text::Regex;

std::optional<PreTokenizerOption> preTokenizerOptionFromRawValue(std::string_view raw) {
  if (raw == "firstSection") return PreTokenizerOption::firstSection;
  return std::nullopt;
}

namespace {

[[noreturn]] void throwTooLong(std::size_t maxBytes) {
  throw TokenizerError::tooLong("pre-tokenizing a section would give more than " + std::to_string(maxBytes) +
                                " bytes; a pre-tokenizer's output is bounded by " + Normalizer::outputBoundText());
}

}  // namespace

// Real pre-tokenizers give about the bytes they are given (a byte's character, "▁" for a
// space): the normalizers' bound serves them too.
void PreTokenizer::forEachPiece(std::string_view text, PreTokenizerOptions options,
                                const std::function<void(std::string&&)>& sink) const {
  forEachPieceWithin(text, options, Normalizer::outputBound(text.size()), sink);
}

void PreTokenizer::forEachPieceWithin(std::string_view text, PreTokenizerOptions options, std::size_t,
                                      const std::function<void(std::string&&)>& sink) const {
  for (auto& piece : preTokenize(text, options)) sink(std::move(piece));
}

bool PreTokenizer::firstPieceStartsText(std::string_view) const { return true; }

std::vector<std::string> PreTokenizer::collectedPieces(std::string_view text, PreTokenizerOptions options) const {
  std::vector<std::string> out;
  forEachPiece(text, options, [&](std::string&& piece) { out.push_back(std::move(piece)); });
  return out;
}

std::vector<std::string> PreTokenizer::preTokenize(const std::vector<std::string>& texts,
                                                   PreTokenizerOptions options) const {
  std::vector<std::string> out;
  for (const auto& text : texts) {
    auto pieces = preTokenize(std::string_view(text), options);
    for (auto& p : pieces) out.push_back(std::move(p));
  }
  return out;
}

// ---- String splitting ----------------------------------------------------------------------------

namespace {

Regex compileSearch(std::string_view pattern, StringSearch search) {
  Regex::Options options;
  options.ignoreMetacharacters = search == StringSearch::literal;
  return Regex(pattern, options);
}

std::vector<std::string> toStrings(const std::vector<std::string_view>& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

// The text as segments that alternate between matches of `ranges` and the text between them,
// each with whether it is a match (the opposite when inverted); empty matches make no segment.
struct Segment {
  std::size_t begin, end;
  bool match;
};
std::vector<Segment> segmentsOf(std::size_t size, const std::vector<ByteRange>& matches, bool invert) {
  std::vector<Segment> out;
  std::size_t at = 0;
  for (const ByteRange& m : matches) {
    if (m.empty()) continue;
    if (m.begin > at) out.push_back({at, m.begin, invert});
    out.push_back({m.begin, m.end, !invert});
    at = m.end;
  }
  if (at < size) out.push_back({at, size, invert});
  return out;
}

// The byte ranges of the pieces: "a-b-" by "-": removed ["a", "b"]; isolated ["a", "-", "b", "-"];
// mergedWithPrevious ["a-", "b-"]; mergedWithNext ["a", "-b", "-"]; contiguous joins neighbouring
// segments of the same kind.
std::vector<std::pair<std::size_t, std::size_t>> pieceRanges(const std::vector<Segment>& segments,
                                                             SplitDelimiterBehavior behavior) {
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  bool previousMatch = false;
  switch (behavior) {
    case SplitDelimiterBehavior::removed:
      for (const Segment& s : segments)
        if (!s.match) pieces.emplace_back(s.begin, s.end);
      break;
    case SplitDelimiterBehavior::isolated:
      for (const Segment& s : segments) pieces.emplace_back(s.begin, s.end);
      break;
    case SplitDelimiterBehavior::contiguous:
      for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0 && segments[i].match == previousMatch) pieces.back().second = segments[i].end;
        else pieces.emplace_back(segments[i].begin, segments[i].end);
        previousMatch = segments[i].match;
      }
      break;
    case SplitDelimiterBehavior::mergedWithPrevious:
      for (const Segment& s : segments) {
        if (s.match && !previousMatch && !pieces.empty()) pieces.back().second = s.end;
        else pieces.emplace_back(s.begin, s.end);
        previousMatch = s.match;
      }
      break;
    case SplitDelimiterBehavior::mergedWithNext:
      for (auto s = segments.rbegin(); s != segments.rend(); ++s) {
        if (s->match && !previousMatch && !pieces.empty()) pieces.back().first = s->begin;
        else pieces.emplace_back(s->begin, s->end);
        previousMatch = s->match;
      }
      std::reverse(pieces.begin(), pieces.end());
      break;
  }
  return pieces;
}

std::vector<std::string> piecesAt(std::string_view text,
                                  const std::vector<std::pair<std::size_t, std::size_t>>& pieces) {
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (const auto& [begin, end] : pieces) out.emplace_back(text.substr(begin, end - begin));
  return out;
}

std::vector<std::string> joinSegments(std::string_view text, const std::vector<Segment>& segments,
                                      SplitDelimiterBehavior behavior) {
  return piecesAt(text, pieceRanges(segments, behavior));
}

// The byte ranges of the pieces of `text` cut at the matches of `regex` (none: no match) and
// placed by `behavior`; Split and Punctuation share it.
std::vector<std::pair<std::size_t, std::size_t>> behaviorPieceRanges(std::string_view text, const Regex* regex,
                                                                     bool invert, SplitDelimiterBehavior behavior) {
  const std::vector<ByteRange> matches = regex ? regex->ranges(text) : std::vector<ByteRange>{};
  return pieceRanges(segmentsOf(text.size(), matches, invert), behavior);
}

std::vector<std::string> behaviorPieces(std::string_view text, const Regex* regex, bool invert,
                                        SplitDelimiterBehavior behavior) {
  return piecesAt(text, behaviorPieceRanges(text, regex, invert, behavior));
}

bool behaviorFirstPieceStartsText(std::string_view text, const Regex* regex, bool invert,
                                  SplitDelimiterBehavior behavior) {
  if (text.empty()) return true;
  const auto pieces = behaviorPieceRanges(text, regex, invert, behavior);
  return !pieces.empty() && pieces.front().first == 0;
}

// The "behavior" of a Split or Punctuation stage; none when the file names none.
std::optional<SplitDelimiterBehavior> behaviorFromConfig(const hub::Config& value, std::string_view stage) {
  if (value.isNull()) return std::nullopt;
  static const std::pair<std::string_view, SplitDelimiterBehavior> names[] = {
      {"Removed", SplitDelimiterBehavior::removed},
      {"Isolated", SplitDelimiterBehavior::isolated},
      {"MergedWithPrevious", SplitDelimiterBehavior::mergedWithPrevious},
      {"MergedWithNext", SplitDelimiterBehavior::mergedWithNext},
      {"Contiguous", SplitDelimiterBehavior::contiguous},
  };
  const std::optional<std::string> name = value.string();
  for (const auto& [text, behavior] : names)
    if (name == text) return behavior;
  throw StageConfigurationError("Unsupported " + std::string(stage) +
                                " behavior: " + (name ? *name : std::string("(not a string)")));
}

Regex compileFromConfig(std::string_view pattern) {
  try {
    return Regex(pattern);
  } catch (const platform::text::RegexError&) {
    throw StageConfigurationError("Cannot build regexp from " + std::string(pattern));
  }
}

}  // namespace

std::vector<ByteRange> ranges(std::string_view text, std::string_view pattern, StringSearch search) {
  if (pattern.empty()) return {};
  return compileSearch(pattern, search).ranges(text);
}

std::vector<std::string> split(std::string_view text, std::string_view pattern, StringSearch search,
                               bool includeSeparators) {
  if (pattern.empty()) return text.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(text)};
  return toStrings(compileSearch(pattern, search).split(text, includeSeparators));
}

std::vector<std::string> split(std::string_view text, std::string_view pattern, StringSearch search,
                               SplitDelimiterBehavior behavior) {
  if (pattern.empty()) return text.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(text)};
  return joinSegments(text, segmentsOf(text.size(), compileSearch(pattern, search).ranges(text), false), behavior);
}

std::vector<std::string> split(std::string_view text, const Regex& regex) {
  return toStrings(regex.splitKeepingCaptureGroups(text));
}

// ---- Factory ---------------------------------------------------------------------------------

std::unique_ptr<PreTokenizer> PreTokenizerFactory::fromConfig(const hub::Config& config) {
  auto type = config["type"].string();
  if (!type) return nullptr;
  const std::string& name = *type;
  if (name == "Sequence") return std::make_unique<PreTokenizerSequence>(config);
  if (name == "ByteLevel") return std::make_unique<ByteLevelPreTokenizer>(config);
  if (name == "Punctuation") return std::make_unique<PunctuationPreTokenizer>(config);
  if (name == "Digits") return std::make_unique<DigitsPreTokenizer>(config);
  if (name == "Split") return std::make_unique<SplitPreTokenizer>(config);
  if (name == "Whitespace") return std::make_unique<WordPunctuationPreTokenizer>(config);
  if (name == "WhitespaceSplit") return std::make_unique<WhitespacePreTokenizer>(config);
  if (name == "Metaspace") return std::make_unique<MetaspacePreTokenizer>(config);
  if (name == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>(config);
  throw StageConfigurationError("Unsupported PreTokenizer type: " + name);
}

// ---- Pre-tokenizers ----------------------------------------------------------------------------

std::vector<std::string> RegexPreTokenizer::preTokenize(std::string_view text, PreTokenizerOptions) const {
  return toStrings(re_.matchedTexts(text));
}

bool RegexPreTokenizer::firstPieceStartsText(std::string_view text) const {
  const auto first = re_.firstMatch(text);
  return first && first->range.begin == 0;
}

// Digits are every numeric character (general category N), "²" and "①" too:
//   "x²①y" => ["x", "²①", "y"]
DigitsPreTokenizer::DigitsPreTokenizer(const hub::Config& config)
    : RegexPreTokenizer(config["individualDigits"].boolean(false) ? "\\P{N}+|\\p{N}" : "\\P{N}+|\\p{N}+") {}

PreTokenizerSequence::PreTokenizerSequence(const hub::Config& config) {
  const auto* elements = config["pretokenizers"].array();
  if (!elements) throw StageConfigurationError("No pretokenizers in Sequence");
  for (const auto& element : *elements)
    if (auto p = PreTokenizerFactory::fromConfig(element)) preTokenizers_.push_back(std::move(p));
  readsFirstFrom_.assign(preTokenizers_.size() + 1, false);
  for (std::size_t i = preTokenizers_.size(); i-- > 0;)
    readsFirstFrom_[i] = readsFirstFrom_[i + 1] || preTokenizers_[i]->readsFirstSection();
}

std::vector<std::string> PreTokenizerSequence::preTokenize(std::string_view text, PreTokenizerOptions options) const {
  return collectedPieces(text, options);
}

// Each piece of a stage goes through the later stages before the stage's next piece. Every stage
// works under the bound of the text the sequence was given, and its pieces together stay within
// it, so a chain that keeps growing the text stops at the first stage that passes it. Only the
// piece that starts the text keeps firstSection: "a\nb" by WhitespaceSplit then a Metaspace with
// the "first" scheme gives "▁a" and "b".
void PreTokenizerSequence::forEachPieceWithin(std::string_view text, PreTokenizerOptions options,
                                              std::size_t maxBytes,
                                              const std::function<void(std::string&&)>& sink) const {
  const std::size_t count = preTokenizers_.size();
  if (count == 0) return sink(std::string(text));
  std::vector<std::size_t> given(count, 0);  // the bytes of each stage's pieces so far
  auto counted = [&](std::size_t stage, const std::string& piece) {
    given[stage] += piece.size();
    if (given[stage] > maxBytes) throwTooLong(maxBytes);
  };
  // Per stage: whether its next piece is the first of a text that starts the whole text.
  std::vector<char> startsText(count, 0);
  auto run = [&](std::size_t stage, std::string_view input, PreTokenizerOptions inputOptions,
                 const std::function<void(std::string&&)>& stageSink) {
    const bool first = inputOptions.contains(PreTokenizerOption::firstSection);
    startsText[stage] = first && readsFirstFrom_[stage + 1] && preTokenizers_[stage]->firstPieceStartsText(input);
    preTokenizers_[stage]->forEachPieceWithin(input, inputOptions, maxBytes, stageSink);
  };
  std::vector<std::function<void(std::string&&)>> sinks(count);
  for (std::size_t i = 0; i + 1 < count; ++i)
    sinks[i] = [&, i](std::string&& piece) {
      counted(i, piece);
      const PreTokenizerOptions next = startsText[i] ? PreTokenizerOptions{PreTokenizerOption::firstSection}
                                                     : PreTokenizerOptions{};
      startsText[i] = 0;
      run(i + 1, piece, next, sinks[i + 1]);
    };
  sinks[count - 1] = [&](std::string&& piece) {
    counted(count - 1, piece);
    sink(std::move(piece));
  };
  run(0, text, options, sinks[0]);
}

// The first piece of each stage, taken through the next: the first piece of the whole starts the
// text when each of them starts its stage's text.
bool PreTokenizerSequence::firstPieceStartsText(std::string_view text) const {
  std::string piece(text);
  for (const auto& stage : preTokenizers_) {
    if (!stage->firstPieceStartsText(piece)) return false;
    auto pieces = stage->preTokenize(piece, {PreTokenizerOption::firstSection});
    if (pieces.empty()) return false;
    piece = std::move(pieces.front());
  }
  return true;
}

ByteLevelPreTokenizer::ByteLevelPreTokenizer(const hub::Config& config)
    : addPrefixSpace_(config["addPrefixSpace"].boolean(false)),
      useRegex_(config["useRegex"].boolean(true)) {}

std::vector<std::string> ByteLevelPreTokenizer::preTokenize(std::string_view text, PreTokenizerOptions options) const {
  return collectedPieces(text, options);
}

void ByteLevelPreTokenizer::forEachPieceWithin(std::string_view text, PreTokenizerOptions, std::size_t,
                                               const std::function<void(std::string&&)>& sink) const {
  platform::text::requireValidUtf8(text);
  auto map = [&](std::string_view piece) {
    std::string mapped;
    if (addPrefixSpace_ && (piece.empty() || piece.front() != ' ')) detail::appendByteEncoded(mapped, " ");
    detail::appendByteEncoded(mapped, piece);
    sink(std::move(mapped));
  };
  if (useRegex_) {
    detail::forEachByteLevelPiece(text, map);
  } else {
    map(text);
  }
}

std::vector<std::string> WhitespacePreTokenizer::preTokenize(std::string_view text, PreTokenizerOptions options) const {
  return collectedPieces(text, options);
}

void WhitespacePreTokenizer::forEachPieceWithin(std::string_view text, PreTokenizerOptions options, std::size_t,
                                                const std::function<void(std::string&&)>& sink) const {
  if (!platform::text::isValidUtf8(text)) {
    for (auto& piece : RegexPreTokenizer::preTokenize(text, options)) sink(std::move(piece));
    return;
  }
  std::size_t offset = 0, pieceStart = std::string_view::npos;
  while (offset < text.size()) {
    const std::size_t at = offset;
    const auto byte = static_cast<unsigned char>(text[offset]);
    bool space;
    if (byte < 0x80) {
      space = byte == ' ' || (byte >= '\t' && byte <= '\r');
      ++offset;
    } else {
      space = platform::text::isWhitespace(platform::text::nextScalar(text, offset));
    }
    if (space) {
      if (pieceStart != std::string_view::npos) sink(std::string(text.substr(pieceStart, at - pieceStart)));
      pieceStart = std::string_view::npos;
    } else if (pieceStart == std::string_view::npos) {
      pieceStart = at;
    }
  }
  if (pieceStart != std::string_view::npos) sink(std::string(text.substr(pieceStart)));
}

namespace {

bool isWordScalar(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return platform::text::isAlphabetic(c) || platform::text::isMark(c) || platform::text::isDecimalDigit(c) ||
         platform::text::generalCategory(c) == platform::text::GeneralCategory::Pc || c == 0x200C || c == 0x200D;
}

bool isSpaceScalar(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return platform::text::isWhitespace(c);
}

// Whether the text begins with a scalar that is not White_Space, where a whitespace split's first
// piece begins.
bool beginsWithPiece(std::string_view text) {
  if (text.empty() || (static_cast<unsigned char>(text[0]) >= 0x80 && !platform::text::isValidUtf8(text))) return false;
  std::size_t offset = 0;
  return !isSpaceScalar(platform::text::nextScalar(text, offset));
}

}  // namespace

bool WhitespacePreTokenizer::firstPieceStartsText(std::string_view text) const { return beginsWithPiece(text); }

std::vector<std::string> WordPunctuationPreTokenizer::preTokenize(std::string_view text, PreTokenizerOptions options) const {
  return collectedPieces(text, options);
}

void WordPunctuationPreTokenizer::forEachPieceWithin(std::string_view text, PreTokenizerOptions, std::size_t,
                                                     const std::function<void(std::string&&)>& sink) const {
  platform::text::requireValidUtf8(text);
  enum Kind : char { space, word, other };
  std::size_t offset = 0, pieceStart = 0;
  Kind current = space;
  while (offset < text.size()) {
    const std::size_t at = offset;
    const char32_t c = platform::text::nextScalar(text, offset);
    const Kind kind = isSpaceScalar(c) ? space : isWordScalar(c) ? word : other;
    if (kind == current) continue;
    if (current != space) sink(std::string(text.substr(pieceStart, at - pieceStart)));
    current = kind;
    pieceStart = at;
  }
  if (current != space) sink(std::string(text.substr(pieceStart)));
}

bool WordPunctuationPreTokenizer::firstPieceStartsText(std::string_view text) const { return beginsWithPiece(text); }

PunctuationPreTokenizer::PunctuationPreTokenizer(SplitDelimiterBehavior behavior)
    : re_(kPattern), behavior_(behavior) {}

PunctuationPreTokenizer::PunctuationPreTokenizer(const hub::Config& config)
    : PunctuationPreTokenizer(
          behaviorFromConfig(config["behavior"], "Punctuation").value_or(SplitDelimiterBehavior::isolated)) {}

std::vector<std::string> PunctuationPreTokenizer::preTokenize(std::string_view text, PreTokenizerOptions) const {
  return behaviorPieces(text, &re_, false, behavior_);
}

bool PunctuationPreTokenizer::firstPieceStartsText(std::string_view text) const {
  return behaviorFirstPieceStartsText(text, &re_, false, behavior_);
}

SplitPreTokenizer::SplitPreTokenizer(const hub::Config& config)
    : invert_(config["invert"].boolean(false)), behavior_(behaviorFromConfig(config["behavior"], "Split")) {
  const hub::Config& pattern = config["pattern"];
  if (auto s = pattern["String"].string()) {
    kind_ = PatternKind::string;
    pattern_ = *s;
    if (behavior_ && !pattern_.empty()) regex_.emplace(compileSearch(pattern_, StringSearch::literal));
  } else if (auto r = pattern["Regex"].string()) {
    kind_ = PatternKind::regexp;
    pattern_ = *r;
    regex_.emplace(compileFromConfig(pattern_));
  }
}

std::vector<std::string> SplitPreTokenizer::preTokenize(std::string_view text, PreTokenizerOptions) const {
  if (kind_ == PatternKind::none) return {std::string(text)};
  if (behavior_) return behaviorPieces(text, regex_ ? &*regex_ : nullptr, invert_, *behavior_);
  if (kind_ == PatternKind::string) return split(text, pattern_, StringSearch::literal, !invert_);
  return toStrings(regex_->split(text, true));
}

bool SplitPreTokenizer::firstPieceStartsText(std::string_view text) const {
  if (kind_ == PatternKind::none || text.empty()) return true;
  if (behavior_) return behaviorFirstPieceStartsText(text, regex_ ? &*regex_ : nullptr, invert_, *behavior_);
  // Without a behavior only an inverted literal pattern drops its matches.
  if (kind_ == PatternKind::regexp || !invert_ || pattern_.empty()) return true;
  return !text.starts_with(pattern_);
}

PrependScheme prependSchemeOf(const hub::Config& config) {
  if (config["addPrefixSpace"].boolean() == false) return PrependScheme::never;
  const std::optional<std::string> scheme = config["prependScheme"].string();
  if (scheme == "first") return PrependScheme::first;
  if (scheme == "never") return PrependScheme::never;
  return PrependScheme::always;
}

MetaspacePreTokenizer::MetaspacePreTokenizer(const hub::Config& config)
    : replacement_(config["replacement"].string(" ")),
      stringReplacement_(config["strRep"].string(replacement_)),
      prependScheme_(prependSchemeOf(config)),
      split_(config["split"].boolean(true)) {
  if (!replacement_.empty()) replacementRegex_.emplace(compileFromConfig(replacement_));
  literalReplacement_ = !replacement_.empty() && replacement_.find_first_of("\\^$.|?*+()[]{}") == std::string::npos;
}

std::vector<std::string> MetaspacePreTokenizer::preTokenize(std::string_view text, PreTokenizerOptions options) const {
  return collectedPieces(text, options);
}

void MetaspacePreTokenizer::forEachPieceWithin(std::string_view text, PreTokenizerOptions options, std::size_t maxBytes,
                                               const std::function<void(std::string&&)>& sink) const {
  std::optional<std::string> replaced = detail::replaceAll(text, " ", stringReplacement_, maxBytes);
  if (!replaced) throwTooLong(maxBytes);
  std::string& whole = *replaced;
  if (whole.empty()) return;
  const bool startsWithReplacement = whole.compare(0, replacement_.size(), replacement_) == 0;
  if (!startsWithReplacement) {
    if (prependScheme_ == PrependScheme::always ||
        (prependScheme_ == PrependScheme::first && options.contains(PreTokenizerOption::firstSection))) {
      if (whole.size() + stringReplacement_.size() > maxBytes) throwTooLong(maxBytes);
      whole.insert(0, stringReplacement_);
    }
  }
  if (!replacementRegex_ || !split_) return sink(std::move(whole));
  if (!literalReplacement_) {
    for (auto piece : replacementRegex_->split(whole, platform::text::SplitBehavior::mergedWithNext))
      sink(std::string(piece));
    return;
  }
  // "▁▁a" => ["▁", "▁a"]: a cut in front of every occurrence but one at the start.
  const std::string_view view = whole;
  std::size_t cut = 0;
  for (std::size_t at = view.find(replacement_); at != std::string_view::npos;
       at = view.find(replacement_, at + replacement_.size())) {
    if (at == 0) continue;
    sink(std::string(view.substr(cut, at - cut)));
    cut = at;
  }
  if (cut == 0) {
    if (!whole.empty()) sink(std::move(whole));
  } else if (cut < view.size()) {
    sink(std::string(view.substr(cut)));
  }
}

}  // namespace tokenizers
