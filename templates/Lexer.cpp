#include "templates/Lexer.h"

#include <memory>
#include <utility>

#include <unicode/uchar.h>

#include "platform/Text/Unicode.h"
#include "templates/JinjaError.h"

namespace jinja {
namespace {

using Kind = Token::Kind;
using platform::text::isAlphabetic;
using platform::text::isMark;
using platform::text::isNumeric;
using platform::text::isWhitespace;
using platform::text::nextScalar;

// ---- scanning ----------------------------------------------------------------------------------

// The length of the white space character at `at` that may indent a tag (what Python's str.isspace
// holds but the line feed and the carriage return, which end lines), or 0.
std::size_t indentLength(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1F)) return 1;
  if (c < 0xC2) return 0;
  const std::string_view rest = text.substr(at, 3);
  if (rest.starts_with("\u0085") || rest.starts_with("\u00a0")) return 2;
  if (rest == "\u1680" || rest == "\u2028" || rest == "\u2029" || rest == "\u202f" || rest == "\u205f" ||
      rest == "\u3000")
    return 3;
  // U+2000 to U+200A: E2 80 80 to E2 80 8A.
  const bool enSpaceToHairSpace =
      rest.size() == 3 && rest[0] == '\xE2' && rest[1] == '\x80' && static_cast<unsigned char>(rest[2]) <= 0x8A;
  return enSpaceToHairSpace ? 3 : 0;
}

// The byte offset of every code point of a well-formed text, and the text's length.
std::vector<std::size_t> codePointBoundaries(std::string_view text) {
  std::vector<std::size_t> bounds;
  bounds.reserve(text.size() + 1);
  for (std::size_t at = 0; at < text.size(); ++at)
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) bounds.push_back(at);
  bounds.push_back(text.size());
  return bounds;
}

class Scanner {
 public:
  Scanner(std::string source, Lexer::Options options)
      : buffer_(std::make_shared<const std::string>(std::move(source))),
        text_(*buffer_),
        bounds_(codePointBoundaries(text_)),
        count_(bounds_.size() - 1),
        options_(options) {}

  std::vector<Token> run();

 private:
  std::string_view character(std::size_t k) const { return text_.substr(bounds_[k], bounds_[k + 1] - bounds_[k]); }
  bool is(std::size_t k, char c) const {
    return k < count_ && bounds_[k + 1] - bounds_[k] == 1 && text_[bounds_[k]] == c;
  }
  bool pairIs(std::size_t k, char a, char b) const { return is(k, a) && is(k + 1, b); }
  char32_t codePoint(std::size_t k) const {
    std::size_t at = bounds_[k];
    return nextScalar(text_, at);
  }
  Token slice(Kind kind, std::size_t from, std::size_t to) const {
    return Token(kind, buffer_, text_.substr(bounds_[from], bounds_[to] - bounds_[from]), static_cast<std::int64_t>(from));
  }

  std::size_t skipWhitespace(std::size_t k) const {
    while (k < count_ && isWhitespace(codePoint(k))) ++k;
    return k;
  }
  // A token, where the scan goes on, and the "-" markers on it: "{%-" trims the whitespace before
  // the tag, "-%}" the whitespace after it (likewise "{{-", "-}}", "{#-", "-#}").
  struct Scanned {
    Token token;
    std::size_t next;
    bool trimBefore = false;
    bool trimAfter = false;
  };
  Scanned extractToken(std::size_t k, bool inTag, int curlyBracketDepth) const;
  std::pair<Token, std::size_t> extractCommentToken(std::size_t k) const;
  // Drops the whitespace at the end of `tokens`' last token when it is text that ends at `end`, and
  // the token with it when nothing else is left.
  void trimTrailingWhitespace(std::vector<Token>& tokens, std::size_t end) const;
  // With lstripBlocks: drops the white space between a line start and the end of `tokens`' last
  // token when it is text, and the token with it when nothing else is left.
  void stripBlockIndent(std::vector<Token>& tokens) const;
  std::pair<Token, std::size_t> extractTextToken(std::size_t k) const;
  std::pair<Token, std::size_t> extractStringToken(std::size_t k) const;
  // Decodes the escape whose backslash is at k onto `value`; returns the index after it.
  std::size_t decodeEscape(std::size_t k, std::size_t start, std::string& value) const;
  std::pair<Token, std::size_t> extractNumberToken(std::size_t k) const;
  std::pair<Token, std::size_t> extractIdentifierToken(std::size_t k) const;

  std::shared_ptr<const std::string> buffer_;
  std::string_view text_;
  std::vector<std::size_t> bounds_;  // code point k spans bytes [bounds_[k], bounds_[k + 1])
  std::size_t count_;                // number of code points
  Lexer::Options options_;
};

// Whitespace control works on the tokens, as Jinja2's does: a "-" marker trims the text token
// beside the tag, so a literal "{" before "{{-" stays a character of the text ("a{ {{- x }}" =>
// text "a{", then the expression) and markers inside strings and comments are text. The line
// options act on the tags alike: lstripBlocks on the text before "{%" and "{#", trimBlocks on the
// line feed after "%}" and "#}", never inside a string literal or on "%}" in plain text.
std::vector<Token> Scanner::run() {
  std::vector<Token> tokens;
  tokens.reserve(count_ / 4);
  std::size_t index = 0;
  bool inTag = false;
  bool trimNext = false;  // the last tag closed with "-"
  int depth = 0;
  while (index < count_) {
    if (inTag || trimNext) {
      index = skipWhitespace(index);
      if (index >= count_) break;
    }
    auto [token, next, trimBefore, trimAfter] = extractToken(index, inTag, depth);
    const Kind kind = token.kind();
    const bool block = kind == Kind::openStatement || kind == Kind::comment;
    if (trimBefore) trimTrailingWhitespace(tokens, index);
    else if (block && options_.lstripBlocks) stripBlockIndent(tokens);
    trimNext = trimAfter;
    index = next;
    // "%}" or "#}" then a line feed: the line feed goes.
    if (options_.trimBlocks && !trimAfter && (kind == Kind::closeStatement || kind == Kind::comment) && is(index, '\n'))
      ++index;
    switch (token.kind()) {
      case Kind::text:
        if (token.value().empty()) continue;
        break;
      case Kind::openExpression:
      case Kind::openStatement:
        inTag = true;
        depth = 0;
        break;
      case Kind::closeExpression:
      case Kind::closeStatement: inTag = false; break;
      case Kind::openBrace: ++depth; break;
      case Kind::closeBrace: --depth; break;
      default: break;
    }
    bool done = token.kind() == Kind::eof;
    tokens.push_back(std::move(token));
    if (done) break;
  }
  if (tokens.empty() || tokens.back().kind() != Kind::eof)
    tokens.emplace_back(Kind::eof, buffer_, std::string_view(), static_cast<std::int64_t>(count_));
  return tokens;
}

void Scanner::trimTrailingWhitespace(std::vector<Token>& tokens, std::size_t end) const {
  if (tokens.empty() || tokens.back().kind() != Kind::text) return;
  const auto start = static_cast<std::size_t>(tokens.back().position());
  while (end > start && isWhitespace(codePoint(end - 1))) --end;
  if (end == start) {
    tokens.pop_back();
  } else {
    tokens.back() = slice(Kind::text, start, end);
  }
}

//   "a\n  " => "a\n";  "  " at a line start => nothing;  "a  " or "\n x " => unchanged
void Scanner::stripBlockIndent(std::vector<Token>& tokens) const {
  if (tokens.empty() || tokens.back().kind() != Kind::text) return;
  const std::string_view value = tokens.back().value();
  const std::size_t lineFeed = value.rfind('\n');
  std::size_t from = lineFeed == std::string_view::npos ? 0 : lineFeed + 1;
  if (lineFeed == std::string_view::npos) {
    const auto start = static_cast<std::size_t>(tokens.back().position());
    if (start > 0 && !is(start - 1, '\n')) return;  // the text does not start a line
  }
  for (std::size_t at = from, n; at < value.size(); at += n)
    if ((n = indentLength(value, at)) == 0) return;
  if (from == 0) {
    tokens.pop_back();
  } else {
    tokens.back() = Token(Kind::text, buffer_, value.substr(0, from), tokens.back().position());
  }
}

Scanner::Scanned Scanner::extractToken(std::size_t k, bool inTag, int curlyBracketDepth) const {
  if (k >= count_) return {Token(Kind::eof, buffer_, std::string_view(), static_cast<std::int64_t>(k)), k};
  if (is(k, '{') && k + 1 < count_) {
    const bool trim = is(k + 2, '-');
    if (is(k + 1, '{')) return {slice(Kind::openExpression, k, k + 2), k + (trim ? 3 : 2), trim};
    if (is(k + 1, '%')) {
      if (is(k + 2, '+'))
        throw JinjaError::lexer("'{%+' (keeping the indentation before a tag) is not supported, at position " +
                                std::to_string(k));
      return {slice(Kind::openStatement, k, k + 2), k + (trim ? 3 : 2), trim};
    }
    if (is(k + 1, '#')) {
      auto [comment, next] = extractCommentToken(k);
      const std::size_t close = next - 2;  // the "#}"
      return {std::move(comment), next, trim, close > k + (trim ? 3 : 2) && is(close - 1, '-')};
    }
  }
  if (!inTag) {
    auto [text, next] = extractTextToken(k);
    return {std::move(text), next};
  }
  if (is(k, '-') && pairIs(k + 1, '}', '}') && curlyBracketDepth == 0)
    return {slice(Kind::closeExpression, k + 1, k + 3), k + 3, false, true};
  if (is(k, '-') && pairIs(k + 1, '%', '}')) return {slice(Kind::closeStatement, k + 1, k + 3), k + 3, false, true};
  if (pairIs(k, '}', '}') && curlyBracketDepth == 0) return {slice(Kind::closeExpression, k, k + 2), k + 2};
  if (pairIs(k, '%', '}')) return {slice(Kind::closeStatement, k, k + 2), k + 2};

  std::string_view c = character(k);
  if (c.size() == 1) {
    Kind kind;
    bool single = true;
    switch (c[0]) {
      case '(': kind = Kind::openParen; break;
      case ')': kind = Kind::closeParen; break;
      case '[': kind = Kind::openBracket; break;
      case ']': kind = Kind::closeBracket; break;
      case '{': kind = Kind::openBrace; break;
      case '}': kind = Kind::closeBrace; break;
      case ',': kind = Kind::comma; break;
      case '.': kind = Kind::dot; break;
      case ':': kind = Kind::colon; break;
      case '|': kind = Kind::pipe; break;
      default: single = false; kind = Kind::eof; break;
    }
    if (single) return {slice(kind, k, k + 1), k + 1};
  }
  if (is(k, '+') && pairIs(k + 1, '%', '}'))
    throw JinjaError::lexer("'+%}' (keeping the line end after a tag) is not supported, at position " + std::to_string(k));
  if (c.size() == 1 && std::string_view("+-*/%~=!<>|").find(c[0]) != std::string_view::npos) {
    for (std::size_t length : {2u, 1u}) {
      std::size_t end = std::min(k + length, count_);
      std::string_view candidate = text_.substr(bounds_[k], bounds_[end] - bounds_[k]);
      auto found = Lexer::operators().find(candidate);
      if (found != Lexer::operators().end()) return {slice(found->second, k, end), end};
    }
  }
  auto scanned = [](std::pair<Token, std::size_t> extracted) {
    return Scanned{std::move(extracted.first), extracted.second};
  };
  if (c == "'" || c == "\"") return scanned(extractStringToken(k));
  char32_t first = codePoint(k);
  if (isNumeric(first)) return scanned(extractNumberToken(k));
  if (isAlphabetic(first) || c == "_") return scanned(extractIdentifierToken(k));
  throw JinjaError::lexer("Unexpected character '" + std::string(c) + "' at position " + std::to_string(k));
}

// The value is the text between the markers, without a "-" of whitespace control on either side:
// "{#- c -#}" => " c ".
std::pair<Token, std::size_t> Scanner::extractCommentToken(std::size_t start) const {
  const std::size_t from = is(start + 2, '-') ? start + 3 : start + 2;
  std::size_t k = from;
  while (k < count_) {
    std::size_t here = k++;
    if (k >= count_) break;  // taking the last character leaves no room for "#}"
    if (is(here, '#') && is(k, '}')) {
      const std::size_t end = here > from && is(here - 1, '-') ? here - 1 : here;
      const std::string_view value = text_.substr(bounds_[from], bounds_[end] - bounds_[from]);
      return {Token(Kind::comment, buffer_, value, static_cast<std::int64_t>(start)), k + 1};
    }
  }
  throw JinjaError::lexer("Unclosed comment at position " + std::to_string(start));
}

// Outside a tag the text runs until "{{", "{%" or "{#": closers there ("}}", "%}", "#}", as in
// JSON written into a prompt) are text.
std::pair<Token, std::size_t> Scanner::extractTextToken(std::size_t start) const {
  std::size_t k = start;
  while (k < count_) {
    if (k + 1 < count_ && (pairIs(k, '{', '{') || pairIs(k, '{', '%') || pairIs(k, '{', '#'))) break;
    ++k;
  }
  return {slice(Kind::text, start, k), k};
}

std::pair<Token, std::size_t> Scanner::extractStringToken(std::size_t start) const {
  const char delimiter = text_[bounds_[start]];
  std::string value;
  std::size_t k = start + 1;
  while (k < count_) {
    if (is(k, delimiter)) return {Token(Kind::string, value, static_cast<std::int64_t>(start)), k + 1};
    if (is(k, '\\')) {
      k = decodeEscape(k, start, value);
    } else {
      value += character(k);
      ++k;
    }
  }
  throw JinjaError::lexer("Unclosed string at position " + std::to_string(start));
}

// The escapes of Python's string literals; an unknown one keeps its backslash:
//   \x41 \101 \u0041 \U00000041 \N{LATIN CAPITAL LETTER A} => "A";  \q => "\q";  \ then a line end => ""
std::size_t Scanner::decodeEscape(std::size_t k, std::size_t start, std::string& value) const {
  const std::size_t at = k + 1;
  if (at >= count_) throw JinjaError::lexer("Unclosed string at position " + std::to_string(start));
  auto fail = [&](const std::string& what) -> JinjaError {
    return JinjaError::lexer(what + " in the string at position " + std::to_string(start));
  };
  auto add = [&](char32_t scalar, std::string_view escape) {
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
      throw fail("The escape '\\" + std::string(escape) + "' names no character");
    platform::text::appendUtf8(value, scalar);
  };
  auto hexValue = [this](std::size_t i) -> int {
    if (i >= count_ || bounds_[i + 1] - bounds_[i] != 1) return -1;
    const char c = text_[bounds_[i]];
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto octalValue = [this](std::size_t i) -> int {
    return i < count_ && bounds_[i + 1] - bounds_[i] == 1 && text_[bounds_[i]] >= '0' && text_[bounds_[i]] <= '7'
               ? text_[bounds_[i]] - '0'
               : -1;
  };
  const std::string_view escaped = character(at);
  const char c = escaped.size() == 1 ? escaped[0] : '\0';
  switch (c) {
    case 'n': value += '\n'; return at + 1;
    case 't': value += '\t'; return at + 1;
    case 'r': value += '\r'; return at + 1;
    case 'b': value += '\b'; return at + 1;
    case 'f': value += '\f'; return at + 1;
    case 'v': value += '\v'; return at + 1;
    case 'a': value += '\a'; return at + 1;
    case '\\':
    case '\'':
    case '"': value += c; return at + 1;
    case '\n': return at + 1;
    case '\r': return is(at + 1, '\n') ? at + 2 : at + 1;
    case 'x':
    case 'u':
    case 'U': {
      const std::size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      char32_t scalar = 0;
      for (std::size_t i = 0; i < digits; ++i) {
        const int digit = hexValue(at + 1 + i);
        if (digit < 0)
          throw fail("The escape '\\" + std::string(1, c) + "' takes " + std::to_string(digits) + " hexadecimal digits");
        scalar = scalar * 16 + static_cast<char32_t>(digit);
      }
      add(scalar, text_.substr(bounds_[at], bounds_[at + 1 + digits] - bounds_[at]));
      return at + 1 + digits;
    }
    case 'N': {
      std::size_t close = at + 2;
      while (close < count_ && !is(close, '}') && !is(close, text_[bounds_[start]])) ++close;
      if (!is(at + 1, '{') || !is(close, '}') || close == at + 2) throw fail("The escape '\\N' takes a name in braces");
      const std::string name(text_.substr(bounds_[at + 2], bounds_[close] - bounds_[at + 2]));
      UErrorCode status = U_ZERO_ERROR;
      UChar32 scalar = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &status);
      if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        scalar = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &status);
      }
      if (U_FAILURE(status) || scalar < 0) throw fail("No character is named '" + name + "'");
      add(static_cast<char32_t>(scalar), "N{" + name + "}");
      return close + 1;
    }
    default: break;
  }
  if (octalValue(at) >= 0) {
    char32_t scalar = 0;
    std::size_t i = at;
    for (; i < at + 3 && octalValue(i) >= 0; ++i) scalar = scalar * 8 + static_cast<char32_t>(octalValue(i));
    add(scalar, text_.substr(bounds_[at], bounds_[i] - bounds_[at]));
    return i;
  }
  value += '\\';  // not an escape: the backslash stays, and the character is read as usual
  return at;
}

// "1.2.3" => "1.2"; "1." => "1."; no sign, exponent or separators.
// "12", "1.5", "1." and, with an exponent of ASCII digits, "1e3", "2.5E-3", "1e+2".
// After a dot the number is a member's digits alone: "xs.0.1" => xs . 0 . 1.
std::pair<Token, std::size_t> Scanner::extractNumberToken(std::size_t start) const {
  std::size_t k = start;
  bool seenDot = start > 0 && is(start - 1, '.');
  while (k < count_) {
    if (is(k, '.')) {
      if (seenDot) break;
      seenDot = true;
    } else if (!isNumeric(codePoint(k))) {
      break;
    }
    ++k;
  }
  auto digit = [this](std::size_t at) {
    return at < count_ && bounds_[at + 1] - bounds_[at] == 1 && text_[bounds_[at]] >= '0' && text_[bounds_[at]] <= '9';
  };
  if (is(k, 'e') || is(k, 'E')) {
    std::size_t exponent = k + 1;
    if (is(exponent, '+') || is(exponent, '-')) ++exponent;
    if (digit(exponent)) {
      k = exponent;
      while (digit(k)) ++k;
    }
  }
  return {slice(Kind::number, start, k), k};
}

std::pair<Token, std::size_t> Scanner::extractIdentifierToken(std::size_t start) const {
  std::size_t k = start;
  while (k < count_) {
    char32_t c = codePoint(k);
    if (!(isAlphabetic(c) || isNumeric(c) || isMark(c) || is(k, '_'))) break;
    ++k;
  }
  Token word = slice(Kind::identifier, start, k);
  auto found = Lexer::keywords().find(word.value());
  if (found == Lexer::keywords().end()) return {std::move(word), k};
  return {slice(found->second, start, k), k};
}

}  // namespace

std::vector<Token> Lexer::tokenize(std::string_view source) { return tokenize(source, Options{}); }

std::vector<Token> Lexer::tokenize(std::string_view source, Options options) {
  Scanner scanner(platform::text::repairUtf8(source), options);
  return scanner.run();
}

const Lexer::Table& Lexer::keywords() {
  static const Table table = {
      {"if", Kind::if_},         {"else", Kind::else_},        {"elif", Kind::elif},
      {"endif", Kind::endif},    {"for", Kind::for_},          {"endfor", Kind::endfor},
      {"in", Kind::in},          {"not", Kind::not_},          {"and", Kind::and_},
      {"or", Kind::or_},         {"is", Kind::is},             {"set", Kind::set},
      {"endset", Kind::endset},  {"macro", Kind::macro},       {"endmacro", Kind::endmacro},
      {"true", Kind::boolean},   {"false", Kind::boolean},     {"null", Kind::null},
      {"none", Kind::null},      {"break", Kind::break_},      {"continue", Kind::continue_},
      {"call", Kind::call},      {"endcall", Kind::endcall},   {"filter", Kind::filter},
      {"endfilter", Kind::endfilter}, {"generation", Kind::generation},
      {"endgeneration", Kind::endgeneration}, {"True", Kind::boolean},
      {"False", Kind::boolean},  {"None", Kind::null},
  };
  return table;
}

const Lexer::Table& Lexer::operators() {
  static const Table table = {
      {"+", Kind::plus},      {"-", Kind::minus},         {"*", Kind::multiply},  {"/", Kind::divide},
      {"//", Kind::floorDivide}, {"**", Kind::power},     {"%", Kind::modulo},    {"~", Kind::concat},
      {"==", Kind::equal},    {"!=", Kind::notEqual},     {"<", Kind::less},      {"<=", Kind::lessEqual},
      {">", Kind::greater},   {">=", Kind::greaterEqual}, {"=", Kind::equals},    {"|", Kind::pipe},
  };
  return table;
}

}  // namespace jinja
