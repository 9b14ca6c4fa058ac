// Template source text to tokens. Stateless; safe on any thread. Throws JinjaError (lexer case).
// Positions count code points of the source, whose ill-formed UTF-8 is read as U+FFFD; markers
// and delimiters are single code points, so a combining mark after "}}" is text. A "-"
// whitespace-control marker trims the text token beside its tag:
//   "a  {%- if x -%}  b" => text "a", the tag, text "b";  "{#- c -#}" => comment " c "
// The line options act on tags likewise, never on text inside a string literal. String literals
// decode Python's escapes ('\x41', '\u00e9', '\N{BULLET}'); one that names no character is an error.
//   Lexer::tokenize("{{ x }}") => openExpression "{{"@0, identifier "x"@3, closeExpression "}}"@5, eof@7
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "templates/Token.h"

namespace jinja {

class Lexer {
 public:
  using Table = std::unordered_map<std::string_view, Token::Kind>;

  // The line options of Template::Options, applied to the tags as they are read.
  struct Options {
    bool lstripBlocks = false;  // drop the white space between a line start and "{%" or "{#"
    bool trimBlocks = false;    // drop the line feed right after "%}" or "#}"
  };

  // The token list, always ending with one `eof` token.
  static std::vector<Token> tokenize(std::string_view source);
  static std::vector<Token> tokenize(std::string_view source, Options options);

  // Word to kind (30 entries, case-sensitive) and operator text to kind (16 entries).
  static const Table& keywords();
  static const Table& operators();
};

}  // namespace jinja
