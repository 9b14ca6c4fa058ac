#include "Tokenizers/BPETokenizer.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>

#include "Hub/Config.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/detail/Text.h"
#include "platform/System/NumberText.h"
#include "platform/Text/Unicode.h"

namespace tokenizers {

namespace {

// "a  b" => ["a", "", "b"]
std::vector<std::string> splitAtSpaces(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t space = text.find(' ', start);
    std::string_view part = text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    parts.emplace_back(part);
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return parts;
}

}  // namespace

std::optional<std::vector<std::vector<std::string>>> BPETokenizer::mergesFromConfig(const hub::Config& config) {
  const auto* elements = config.array();
  if (!elements) return std::nullopt;
  std::vector<std::vector<std::string>> merges;
  merges.reserve(elements->size());
  for (const auto& element : *elements) {
    if (auto s = element.string()) {
      merges.push_back(splitAtSpaces(*s));
    } else if (element.array()) {
      merges.push_back(element.stringArray({}));
    }
  }
  return merges;
}

BPETokenizer::SymbolId BPETokenizer::internSymbol(const std::string& text) {
  auto [it, inserted] = symbols_.try_emplace(text, static_cast<SymbolId>(symbols_.size()));
  return it->second;
}

BPETokenizer::BPETokenizer(const hub::Config& tokenizerConfig, const hub::Config& tokenizerData,
                           const AddedTokens& addedTokens) {
  const hub::Config& model = tokenizerData["model"];
  auto merges = mergesFromConfig(model["merges"]);
  if (!merges) throw TokenizerError::mismatchedConfig("BPETokenizer requires merges");
  vocabulary_ = detail::ExactVocabulary(model["vocab"], addedTokens);

  // Symbols after the first of a piece carry model.continuing_subword_prefix ("##b"), the last one
  // model.end_of_word_suffix ("c</w>"); a merge joins its right part without the prefix.
  continuingSubwordPrefix_ = model["continuingSubwordPrefix"].string("");
  endOfWordSuffix_ = model["endOfWordSuffix"].string("");

  // A merge of fewer than two parts is outside the format: skipped, its position unused. A merge
  // whose parts or result the vocabulary lacks would make tokens without ids: the file is broken.
  // Ranks must fit the 32 bits the long-piece merge keeps of them.
  if (merges->size() >= std::numeric_limits<std::uint32_t>::max())
    throw TokenizerError::mismatchedConfig("model.merges holds more merges than a rank of 32 bits counts");
  symbols_.reserve(merges->size() * 2);
  for (std::size_t i = 0; i < merges->size(); ++i) {
    const auto& parts = (*merges)[i];
    if (parts.size() < 2) continue;
    const std::string_view second = parts[1];
    const std::string joined =
        parts[0] + std::string(second.starts_with(continuingSubwordPrefix_) ? second.substr(continuingSubwordPrefix_.size())
                                                                            : second);
    for (const std::string* token : {&parts[0], &parts[1], &joined}) {
      if (!vocabulary_.contains(*token))
        throw TokenizerError::mismatchedConfig("merge \"" + parts[0] + " " + parts[1] + "\" at model.merges[" +
                                               std::to_string(i) + "] names \"" + *token +
                                               "\", which is not in the vocabulary");
    }
    SymbolId left = internSymbol(parts[0]);
    SymbolId right = internSymbol(parts[1]);
    SymbolId merged = internSymbol(joined);
    merges_.insert(left, right, Merge{static_cast<std::int64_t>(i), merged});
  }

  scalarSymbols_.assign(0x300, -1);
  for (char32_t c = 0; c < 0x300; ++c) {
    std::string ch;
    platform::text::appendUtf8(ch, c);
    if (auto found = symbols_.find(ch); found != symbols_.end()) scalarSymbols_[c] = found->second;
  }

  special_ = detail::specialTokensOf(tokenizerConfig, detail::specialTokenText(tokenizerConfig["unkToken"]), vocabulary_);
  fuseUnknownTokens_ = tokenizerConfig["fuseUnk"].boolean(false);

  // What the model itself makes of a symbol it lacks; an unknown token outside the vocabulary
  // would have no id, so it counts as none.
  modelUnknown_ = model["unkToken"].string();
  if (!modelUnknown_) modelUnknown_ = special_.unknown;
  if (modelUnknown_ && !vocabulary_.contains(*modelUnknown_)) modelUnknown_.reset();
  fuseModelUnknown_ = model["fuseUnk"].boolean(false);
  byteFallback_ = model["byteFallback"].boolean(false);
  if (byteFallback_) {
    byteTokenKnown_.resize(256);
    for (int byte = 0; byte < 256; ++byte)
      byteTokenKnown_[static_cast<std::size_t>(byte)] = vocabulary_.contains(hexaEncode(std::string(1, static_cast<char>(byte)))[0]);
  }
  ignoreMerges_ = model["ignoreMerges"].boolean(false);
  if (const auto dropout = model["dropout"].floating(); dropout && *dropout > 0)
    throw TokenizerError::mismatchedConfig("model.dropout is " + platform::system::shortestText(*dropout) +
                                           ": a BPE model that drops merges at random is not supported");
}

BPETokenizer::SymbolId BPETokenizer::symbolId(std::string_view text) const {
  auto found = symbols_.find(text);
  return found == symbols_.end() ? -1 : found->second;
}

const BPETokenizer::Merge* BPETokenizer::findMerge(SymbolId left, SymbolId right) const {
  if (left < 0 || right < 0) return nullptr;
  return merges_.find(left, right);
}

std::optional<std::int64_t> BPETokenizer::rank(const BytePair& pair) const {
  const Merge* m = findMerge(symbolId(pair.a), symbolId(pair.b));
  if (!m) return std::nullopt;
  return m->rank;
}

// The text of the symbol or token that spans [begin, end) of a piece of `size` bytes: the prefix
// unless it starts the piece, the suffix when it ends it.
std::string BPETokenizer::decorated(std::string_view piece, std::size_t begin, std::size_t end) const {
  std::string out;
  if (begin > 0) out += continuingSubwordPrefix_;
  out.append(piece.substr(begin, end - begin));
  if (end == piece.size()) out += endOfWordSuffix_;
  return out;
}

// One symbol per scalar; below U+0300 the symbol comes from a table, unless a prefix or suffix
// makes its text another.
std::vector<BPETokenizer::Symbol> BPETokenizer::initialSymbols(std::string_view token) const {
  std::vector<Symbol> symbols;
  symbols.reserve(token.size());
  const bool plainMiddle = continuingSubwordPrefix_.empty();
  std::size_t i = 0;
  while (i < token.size()) {
    const std::size_t begin = i;
    const char32_t scalar = platform::text::nextScalar(token, i);
    const bool plain = (begin == 0 || plainMiddle) && (i < token.size() || endOfWordSuffix_.empty());
    SymbolId id;
    if (!plain) id = symbolId(decorated(token, begin, i));
    else if (scalar < 0x300) id = scalarSymbols_[scalar];
    else id = symbolId(token.substr(begin, i - begin));
    symbols.push_back(Symbol{begin, i, id});
  }
  return symbols;
}

// One merge at a time: the lowest-ranked pair, the leftmost of equal ones, until no pair has a rank.
// "▁▁▁" with the merge "▁ ▁" => ["▁▁", "▁"].
std::vector<BPETokenizer::Symbol> BPETokenizer::merge(std::string_view token) const {
  platform::text::requireValidUtf8(token);
  std::vector<Symbol> symbols = initialSymbols(token);
  if (symbols.size() < 2) return symbols;
  // Short pieces (nearly all) rescan their pairs; long ones use a heap, O(n log n).
  if (symbols.size() <= kRescanLimit) {
    mergeByRescan(symbols);
  } else {
    mergeWithHeap(symbols);
  }
  return symbols;
}

// The lowest-ranked pair, the leftmost of equal ones, merges, and its new pairs with both
// neighbours join the candidates at once. Short pieces keep each pair's rank in an array, link the
// symbols still standing and scan them.
void BPETokenizer::mergeByRescan(std::vector<Symbol>& symbols) const {
  const std::size_t n = symbols.size();
  constexpr std::int64_t kNoMerge = std::numeric_limits<std::int64_t>::max();
  std::int64_t ranks[kRescanLimit];  // of the pair that symbol i starts
  SymbolId merged[kRescanLimit];
  std::uint8_t next[kRescanLimit], previous[kRescanLimit];  // the neighbours standing; n: none after
  auto rankPair = [&](std::size_t i) {
    const Merge* m = next[i] < n ? findMerge(symbols[i].id, symbols[next[i]].id) : nullptr;
    ranks[i] = m ? m->rank : kNoMerge;
    if (m) merged[i] = m->merged;
  };
  for (std::size_t i = 0; i < n; ++i) {
    next[i] = static_cast<std::uint8_t>(i + 1);
    previous[i] = static_cast<std::uint8_t>(i == 0 ? 0 : i - 1);
  }
  for (std::size_t i = 0; i < n; ++i) rankPair(i);
  while (true) {
    // Symbol 0 always stands: a merge keeps its left symbol.
    std::size_t best = n;
    std::int64_t bestRank = kNoMerge;
    for (std::size_t i = 0; i < n; i = next[i])
      if (ranks[i] < bestRank) bestRank = ranks[i], best = i;
    if (best == n) break;
    const std::size_t right = next[best];
    symbols[best].end = symbols[right].end;
    symbols[best].id = merged[best];
    next[best] = next[right];
    if (next[right] < n) previous[next[right]] = static_cast<std::uint8_t>(best);
    rankPair(best);
    if (best > 0) rankPair(previous[best]);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; i = next[i]) symbols[kept++] = symbols[i];
  symbols.resize(kept);
}

// The same order driven by a heap of (rank, position), O(n log n). Each position keeps the rank of
// the pair it starts, renewed whenever that pair changes, so an entry whose rank is no longer its
// position's is stale and skipped without a lookup.
void BPETokenizer::mergeWithHeap(std::vector<Symbol>& symbols) const {
  const std::size_t n = symbols.size();
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::length_error("BPE model: a piece of 2 Gi symbols or more");
  constexpr std::uint32_t kNoMerge = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::int32_t> next(n), previous(n);
  for (std::size_t i = 0; i < n; ++i) {
    next[i] = i + 1 < n ? static_cast<std::int32_t>(i + 1) : -1;
    previous[i] = static_cast<std::int32_t>(i) - 1;
  }
  std::vector<std::uint32_t> pairRank(n, kNoMerge);
  std::vector<SymbolId> pairMerged(n);
  // An entry is the rank in the high half and the position in the low one: they order as the pairs.
  std::vector<std::uint64_t> heap;
  heap.reserve(n);
  auto rankPair = [&](std::int32_t left) {
    const Merge* m = next[left] >= 0 ? findMerge(symbols[left].id, symbols[next[left]].id) : nullptr;
    pairRank[left] = m ? static_cast<std::uint32_t>(m->rank) : kNoMerge;
    if (!m) return false;
    pairMerged[left] = m->merged;
    heap.push_back(std::uint64_t{pairRank[left]} << 32 | static_cast<std::uint32_t>(left));
    return true;
  };
  for (std::size_t i = 0; i + 1 < n; ++i) rankPair(static_cast<std::int32_t>(i));
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  auto push = [&](std::int32_t left) {
    if (rankPair(left)) std::push_heap(heap.begin(), heap.end(), std::greater<>());
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const std::uint64_t entry = heap.back();
    heap.pop_back();
    const auto left = static_cast<std::int32_t>(entry & 0xFFFFFFFFu);
    if (pairRank[left] != entry >> 32) continue;
    const std::int32_t right = next[left];
    symbols[left].end = symbols[right].end;
    symbols[left].id = pairMerged[left];
    pairRank[right] = kNoMerge;
    next[left] = next[right];
    if (next[right] >= 0) previous[next[right]] = left;
    if (previous[left] >= 0) push(previous[left]);
    push(left);
  }

  std::vector<Symbol> out;
  for (std::int32_t i = 0; i >= 0; i = next[i]) out.push_back(symbols[i]);
  symbols = std::move(out);
}

std::string BPETokenizer::bpe(std::string_view token) const {
  std::string out;
  for (const auto& s : merge(token)) {
    if (!out.empty()) out.push_back(' ');
    out += decorated(token, s.begin, s.end);
  }
  return out;
}

std::vector<std::string> BPETokenizer::tokenize(std::string_view text) const {
  std::vector<std::string> tokens;
  if (ignoreMerges_ && vocabulary_.contains(text)) return {std::string(text)};
  bool unknownRun = false;
  const bool plain = continuingSubwordPrefix_.empty() && endOfWordSuffix_.empty();
  std::string decoratedSymbol;
  for (const auto& s : merge(text)) {
    std::string_view symbol = text.substr(s.begin, s.end - s.begin);
    if (!plain) symbol = decoratedSymbol = decorated(text, s.begin, s.end);
    if (vocabulary_.contains(symbol)) {
      tokens.emplace_back(symbol);
      unknownRun = false;
    } else {
      appendMissing(symbol, tokens, unknownRun);
    }
  }
  return tokens;
}

void BPETokenizer::appendMissing(std::string_view symbol, std::vector<std::string>& tokens, bool& unknownRun) const {
  const bool bytesKnown = byteFallback_ && std::all_of(symbol.begin(), symbol.end(), [&](char c) {
                            return byteTokenKnown_[static_cast<unsigned char>(c)];
                          });
  if (bytesKnown) {
    for (auto& t : hexaEncode(symbol)) tokens.push_back(std::move(t));
    unknownRun = false;
    return;
  }
  if (!modelUnknown_) return;
  if (!(fuseModelUnknown_ && unknownRun)) tokens.push_back(*modelUnknown_);
  unknownRun = true;
}

// The GPT-2 split that this fallback applies first matches every character, so its matches cover
// the text in order and the result is simply every byte.
std::vector<std::string> BPETokenizer::hexaEncode(std::string_view text) {
  std::vector<std::string> out;
  out.reserve(text.size());
  char buffer[8];
  for (char c : text) {
    std::snprintf(buffer, sizeof buffer, "<0x%02X>", static_cast<unsigned>(static_cast<unsigned char>(c)));
    out.emplace_back(buffer);
  }
  return out;
}

std::optional<TokenId> BPETokenizer::convertTokenToId(std::string_view token) const {
  if (auto id = vocabulary_.find(token)) return id;
  return special_.unknownId;
}

std::optional<std::string> BPETokenizer::convertIdToToken(TokenId id) const { return vocabulary_.text(id); }

}  // namespace tokenizers
