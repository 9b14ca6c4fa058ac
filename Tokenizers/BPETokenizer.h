// The byte-pair-encoding vocabulary model, built from "tokenizer.json" (model.vocab, model.merges,
// model.continuing_subword_prefix, model.end_of_word_suffix, model.unk_token, model.fuse_unk,
// model.byte_fallback, model.ignore_merges) and "tokenizer_config.json" (unk_token, bos_token,
// eos_token, fuse_unk). Each scalar of a piece is a symbol, decorated with the prefix unless it is
// the first and with the suffix when it is the last; symbols merge one pair at a time, the pair of
// the lowest rank first and the leftmost of equal ones, each merge at once making the pairs of its
// neighbours candidates (32 "▁" whose merges rank longer runs first give 31 "▁" and one, not two
// runs of 16). A symbol missing from the vocabulary becomes its "<0xNN>" byte tokens when
// model.byte_fallback is on and the vocabulary holds all of them, else the unknown token
// (model.unk_token, or tokenizer_config.json's when the model names none), a run of them one when
// model.fuse_unk is on; without an unknown token it is left out, as the reference leaves it out.
// Symbols compare by exact text, no Unicode equivalence. Immutable after construction; thread-safe.
// Construction throws TokenizerError: missingVocab; mismatchedConfig "BPETokenizer requires
// merges", for a merge whose parts or result are not in the vocabulary, or for dropout (random
// merges) above 0.
//   merges "a b", "ab c": bpe("abc") == "abc";  with the suffix "</w>", "a" => ["a</w>"]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Tokenizers/Tokenizer.h"
#include "Tokenizers/detail/ExactVocabulary.h"
#include "Tokenizers/detail/PairTable.h"
#include "Tokenizers/detail/Text.h"

namespace tokenizers {

// Two adjacent symbols, compared by exact text.
struct BytePair {
  std::string a;
  std::string b;
  friend bool operator==(const BytePair&, const BytePair&) = default;
};

class BPETokenizer : public TokenizingModel {
 public:
  BPETokenizer(const hub::Config& tokenizerConfig, const hub::Config& tokenizerData, const AddedTokens& addedTokens);

  // The merge list: a string cut at every space (empty parts kept) or an array's strings; other
  // elements skipped. Nothing when the value is not an array.
  static std::optional<std::vector<std::vector<std::string>>> mergesFromConfig(const hub::Config& config);

  // The merged symbols of one piece joined by single spaces.
  std::string bpe(std::string_view token) const;
  std::vector<std::string> tokenize(std::string_view text) const override;
  // One "<0xNN>" token per UTF-8 byte.
  static std::vector<std::string> hexaEncode(std::string_view text);

  // The rank of a merge.
  std::optional<std::int64_t> rank(const BytePair& pair) const;

  std::optional<TokenId> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(TokenId id) const override;
  bool fuseUnknownTokens() const override { return fuseUnknownTokens_; }

 private:
  // A symbol of the merge tables, by its text; -1 for a symbol no merge knows.
  using SymbolId = std::int32_t;
  using Merge = detail::PairTable::Value;
  struct Symbol {
    std::size_t begin;  // byte range in the piece
    std::size_t end;
    SymbolId id;
  };

  static constexpr std::size_t kRescanLimit = 48;  // longer pieces merge through a heap

  SymbolId symbolId(std::string_view text) const;
  SymbolId internSymbol(const std::string& text);
  const Merge* findMerge(SymbolId left, SymbolId right) const;
  std::string decorated(std::string_view piece, std::size_t begin, std::size_t end) const;
  std::vector<Symbol> initialSymbols(std::string_view token) const;
  std::vector<Symbol> merge(std::string_view token) const;
  void mergeByRescan(std::vector<Symbol>& symbols) const;
  void mergeWithHeap(std::vector<Symbol>& symbols) const;
  // A symbol the vocabulary lacks: its byte tokens, the unknown token (once for a run, when
  // fused), or nothing. `unknownRun`: the last token is such an unknown token.
  void appendMissing(std::string_view symbol, std::vector<std::string>& tokens, bool& unknownRun) const;

  detail::StringMap<SymbolId> symbols_;                              // text => symbol
  std::vector<SymbolId> scalarSymbols_;                              // symbol of each scalar below U+0300
  detail::PairTable merges_;                                         // (left, right) symbols => merge
  detail::ExactVocabulary vocabulary_;
  bool fuseUnknownTokens_ = false;
  std::string continuingSubwordPrefix_;  // before every symbol but a piece's first: "##"
  std::string endOfWordSuffix_;          // after a piece's last symbol: "</w>"
  std::optional<std::string> modelUnknown_;  // what an unknown symbol becomes; none: it is left out
  bool fuseModelUnknown_ = false;            // a run of unknown symbols gives one unknown token
  bool byteFallback_ = false;                // an unknown symbol becomes its byte tokens when all exist
  std::vector<bool> byteTokenKnown_;         // per byte value, with byteFallback_: "<0xNN>" is in the vocabulary
  bool ignoreMerges_ = false;                // a piece that is a token is that token, unmerged
};

}  // namespace tokenizers
