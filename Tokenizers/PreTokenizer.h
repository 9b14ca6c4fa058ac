// Pre-tokenizers cut one (normalized) text section into the pieces that the vocabulary model
// tokenizes one by one. PreTokenizerFactory::fromConfig builds one from the "pre_tokenizer" object
// of "tokenizer.json" by its "type"; it gives nullptr for a null configuration or one without a
// string "type", and throws StageConfigurationError for one it cannot build. The pieces of one
// text hold at most 16 times its bytes plus 4 KiB (a Sequence's, at every stage): past it,
// pre-tokenizing throws TokenizerError::tooLong rather than growing without end. Immutable after
// construction; one instance may serve several threads. Texts must be well-formed UTF-8.
//   ByteLevel: "Hello world" => ["Hello", "Ġworld"]
//   Metaspace (scheme always): "Hey friend" => ["▁Hey", "▁friend"]
#pragma once

#include <functional>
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

enum class PreTokenizerOption : unsigned { firstSection = 1 };
std::optional<PreTokenizerOption> preTokenizerOptionFromRawValue(std::string_view raw);  // "firstSection"

// A set of PreTokenizerOption values.
class PreTokenizerOptions {
 public:
  PreTokenizerOptions() = default;
  PreTokenizerOptions(std::initializer_list<PreTokenizerOption> options) {
    for (auto o : options) bits_ |= static_cast<unsigned>(o);
  }
  bool contains(PreTokenizerOption o) const { return (bits_ & static_cast<unsigned>(o)) != 0; }

 private:
  unsigned bits_ = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const = 0;
  // The pieces of preTokenize handed over one at a time, so that a long text needs no list of them.
  void forEachPiece(std::string_view text, PreTokenizerOptions options,
                    const std::function<void(std::string&&)>& sink) const;
  // The same, the pieces together never longer than maxBytes: TokenizerError::tooLong instead.
  // Only a replacement grows a text by more than a few bytes a character; the others leave the
  // bound to the Sequence that holds them.
  virtual void forEachPieceWithin(std::string_view text, PreTokenizerOptions options, std::size_t maxBytes,
                                  const std::function<void(std::string&&)>& sink) const;
  // Whether the first piece of `text` begins where `text` does: false when the pre-tokenizer drops
  // what lies in front of it ("  a" by whitespace). A Sequence hands firstSection on to the first
  // piece of a stage only when it does, so that only the piece that starts the whole text counts
  // as first.
  virtual bool firstPieceStartsText(std::string_view text) const;
  // Whether the pieces depend on firstSection (a Metaspace with the "first" scheme, or a Sequence
  // holding one).
  virtual bool readsFirstSection() const { return false; }
  // Each text in order with the same options, the pieces concatenated.
  std::vector<std::string> preTokenize(const std::vector<std::string>& texts, PreTokenizerOptions options = {}) const;
  std::vector<std::string> operator()(std::string_view text, PreTokenizerOptions options = {}) const {
    return preTokenize(text, options);
  }
  std::vector<std::string> operator()(const std::vector<std::string>& texts, PreTokenizerOptions options = {}) const {
    return preTokenize(texts, options);
  }

 protected:
  // The pieces of forEachPiece as a list: preTokenize of the pre-tokenizers that stream them.
  std::vector<std::string> collectedPieces(std::string_view text, PreTokenizerOptions options) const;
};

struct PreTokenizerFactory {
  static std::unique_ptr<PreTokenizer> fromConfig(const hub::Config& config);
};

// ---- String splitting ----------------------------------------------------------------------------

// How the matches of a split join the text between them. `contiguous` keeps runs of matches (and
// runs of text between them) together: "a--b" by "-" => ["a", "--", "b"].
enum class SplitDelimiterBehavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

// The search options of the splits: a literal, case-sensitive search, or a regular expression.
enum class StringSearch { literal, regularExpression };

// The matches of `pattern`, in text order; after an empty match the next search starts one
// character on. A pattern that does not compile throws platform::text::RegexError.
std::vector<platform::text::ByteRange> ranges(std::string_view text, std::string_view pattern, StringSearch search);
// Separator split, never yielding empty pieces: "a-b" by "-" => ["a", "-", "b"] with separators.
std::vector<std::string> split(std::string_view text, std::string_view pattern, StringSearch search,
                               bool includeSeparators);
std::vector<std::string> split(std::string_view text, std::string_view pattern, StringSearch search,
                               SplitDelimiterBehavior behavior);
// Capture-group split: "a <tok> b" by "\s*(<tok>)\s*" => ["a", "<tok>", "b"]; no match gives [text].
std::vector<std::string> split(std::string_view text, const platform::text::Regex& regex);

// ---- The pre-tokenizers ------------------------------------------------------------------------

// A pre-tokenizer whose pieces are the matches of one fixed expression; text between matches drops.
class RegexPreTokenizer : public PreTokenizer {
 public:
  explicit RegexPreTokenizer(std::string_view re) : re_(re) {}
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const override;
  using PreTokenizer::preTokenize;
  bool firstPieceStartsText(std::string_view text) const override;

 private:
  platform::text::Regex re_;
};

// "Hello, world!" => ["Hello", ",", "world", "!"]
class BertPreTokenizer : public RegexPreTokenizer {
 public:
  static constexpr std::string_view kPattern =
      "[^\\s\\p{P}\\u0021-\\u002F\\u003A-\\u0040\\u005B-\\u0060\\u007B-\\u007E]+|"
      "[\\p{P}\\u0021-\\u002F\\u003A-\\u0040\\u005B-\\u0060\\u007B-\\u007E]";
  BertPreTokenizer() : RegexPreTokenizer(kPattern) {}
  explicit BertPreTokenizer(const hub::Config&) : BertPreTokenizer() {}
};

// "WhitespaceSplit": "a, b" => ["a,", "b"]: the runs of scalars without the White_Space
// property, which is what kPattern matches; cut without the regular expression.
class WhitespacePreTokenizer : public RegexPreTokenizer {
 public:
  static constexpr std::string_view kPattern = "\\S+";
  WhitespacePreTokenizer() : RegexPreTokenizer(kPattern) {}
  explicit WhitespacePreTokenizer(const hub::Config&) : WhitespacePreTokenizer() {}
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const override;
  using PreTokenizer::preTokenize;
  void forEachPieceWithin(std::string_view text, PreTokenizerOptions options, std::size_t maxBytes,
                          const std::function<void(std::string&&)>& sink) const override;
  bool firstPieceStartsText(std::string_view text) const override;
};

// "Whitespace": words apart from the punctuation beside them, "Hello, world!" => ["Hello", ",",
// "world", "!"], "it's" => ["it", "'", "s"]: the runs of word scalars (Alphabetic, marks, decimal
// digits, connector punctuation, joiners) and the runs of other scalars that are not White_Space,
// which is what kPattern matches; cut without the regular expression.
class WordPunctuationPreTokenizer : public RegexPreTokenizer {
 public:
  static constexpr std::string_view kPattern = "\\w+|[^\\w\\p{White_Space}]+";
  WordPunctuationPreTokenizer() : RegexPreTokenizer(kPattern) {}
  explicit WordPunctuationPreTokenizer(const hub::Config&) : WordPunctuationPreTokenizer() {}
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const override;
  using PreTokenizer::preTokenize;
  void forEachPieceWithin(std::string_view text, PreTokenizerOptions options, std::size_t maxBytes,
                          const std::function<void(std::string&&)>& sink) const override;
  bool firstPieceStartsText(std::string_view text) const override;
};

// Cuts at every punctuation scalar (general category P, or ASCII punctuation), each a match of
// its own, placed by "behavior" as Split places its matches (default "Isolated"): "a...b" =>
// ["a", ".", ".", ".", "b"]; "Contiguous" => ["a", "...", "b"]; "Hello, world!" => ["Hello", ",",
// " world", "!"].
class PunctuationPreTokenizer : public PreTokenizer {
 public:
  static constexpr std::string_view kPattern =
      "[\\p{P}\\u0021-\\u002F\\u003A-\\u0040\\u005B-\\u0060\\u007B-\\u007E]";
  explicit PunctuationPreTokenizer(SplitDelimiterBehavior behavior = SplitDelimiterBehavior::isolated);
  explicit PunctuationPreTokenizer(const hub::Config& config);
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const override;
  using PreTokenizer::preTokenize;
  bool firstPieceStartsText(std::string_view text) const override;

 private:
  platform::text::Regex re_;
  SplitDelimiterBehavior behavior_;
};

// "abc123" => ["abc", "123"], or ["abc", "1", "2", "3"] with individual digits.
class DigitsPreTokenizer : public RegexPreTokenizer {
 public:
  explicit DigitsPreTokenizer(const hub::Config& config);
};

class PreTokenizerSequence : public PreTokenizer {
 public:
  explicit PreTokenizerSequence(const hub::Config& config);
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const override;
  using PreTokenizer::preTokenize;
  void forEachPieceWithin(std::string_view text, PreTokenizerOptions options, std::size_t maxBytes,
                          const std::function<void(std::string&&)>& sink) const override;
  bool firstPieceStartsText(std::string_view text) const override;
  bool readsFirstSection() const override { return readsFirstFrom_.front(); }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> preTokenizers_;
  std::vector<bool> readsFirstFrom_;  // per stage: whether it or a later one reads firstSection; one more, false
};

// Splits with the GPT-2 expression and shows every UTF-8 byte of a piece as its byte-encoder
// character: "don't" => ["don", "'t"]; "é" => ["Ã©"].
class ByteLevelPreTokenizer : public PreTokenizer {
 public:
  static constexpr std::string_view kPattern =
      "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";
  explicit ByteLevelPreTokenizer(const hub::Config& config);
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const override;
  using PreTokenizer::preTokenize;
  void forEachPieceWithin(std::string_view text, PreTokenizerOptions options, std::size_t maxBytes,
                          const std::function<void(std::string&&)>& sink) const override;

 private:
  bool addPrefixSpace_ = false;  // a space in front of every piece that lacks one
  bool useRegex_ = true;         // off: the whole text is one piece
};

// Cuts at the matches of a "String" or "Regex" pattern; "behavior" ("Removed", "Isolated",
// "MergedWithPrevious", "MergedWithNext", "Contiguous") says where the matches go, and "invert"
// swaps matches and the text between them: CLIP's words by "[\p{L}]+|..." with Removed, invert
// true: "a  b" => ["a", "b"]. Without a behavior, a literal pattern keeps its matches unless
// inverted and a regular expression always keeps them. Pieces are never empty.
class SplitPreTokenizer : public PreTokenizer {
 public:
  explicit SplitPreTokenizer(const hub::Config& config);
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const override;
  using PreTokenizer::preTokenize;
  bool firstPieceStartsText(std::string_view text) const override;

 private:
  enum class PatternKind { none, string, regexp };
  PatternKind kind_ = PatternKind::none;
  std::string pattern_;
  bool invert_ = false;
  std::optional<SplitDelimiterBehavior> behavior_;  // none: the file names no behavior
  std::optional<platform::text::Regex> regex_;
};

// The scheme by which a Metaspace stage puts a replacement in front of a text: "always", "first"
// (the piece that starts the whole text only) or "never". "add_prefix_space": false means never,
// whatever "prepend_scheme" says; otherwise "prepend_scheme" holds (another name: always), and
// without it the scheme is always.
enum class PrependScheme { first, never, always };
PrependScheme prependSchemeOf(const hub::Config& config);

// Spaces become the replacement ("▁"), a prefix replacement is added by the prepend scheme to a
// text that is not empty, and (unless "split" is false) the text is cut in front of every
// replacement: "Hey friend" => ["▁Hey", "▁friend"]; "" => [].
class MetaspacePreTokenizer : public PreTokenizer {
 public:
  using PrependScheme = tokenizers::PrependScheme;
  explicit MetaspacePreTokenizer(const hub::Config& config);
  std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const override;
  using PreTokenizer::preTokenize;
  void forEachPieceWithin(std::string_view text, PreTokenizerOptions options, std::size_t maxBytes,
                          const std::function<void(std::string&&)>& sink) const override;
  bool readsFirstSection() const override { return prependScheme_ == PrependScheme::first; }

 private:
  std::string replacement_ = " ";
  std::string stringReplacement_ = " ";
  PrependScheme prependScheme_ = PrependScheme::always;
  bool split_ = true;  // off: the text stays one piece
  std::optional<platform::text::Regex> replacementRegex_;
  bool literalReplacement_ = false;  // no metacharacter: cut by plain search
};

}  // namespace tokenizers
