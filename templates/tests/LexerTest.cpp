#include "templates/Lexer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "templates/JinjaError.h"

namespace jinja {
namespace {

// "kind:value@position" for each token.
std::vector<std::string> describe(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  for (const Token& t : tokens)
    out.push_back(std::string(kindName(t.kind())) + ":" + std::string(t.value()) + "@" + std::to_string(t.position()));
  return out;
}

struct LexCase {
  const char* source;
  std::vector<std::string> tokens;
};

class LexerStreamTest : public testing::TestWithParam<LexCase> {};

TEST_P(LexerStreamTest, ProducesTheTokenStream) {
  EXPECT_EQ(describe(Lexer::tokenize(GetParam().source)), GetParam().tokens);
}

INSTANTIATE_TEST_SUITE_P(
    Templates, LexerStreamTest,
    testing::Values(
        LexCase{"", {"eof:@0"}},
        LexCase{"Hello", {"text:Hello@0", "eof:@5"}},
        LexCase{"{{ x }}", {"openExpression:{{@0", "identifier:x@3", "closeExpression:}}@5", "eof:@7"}},
        LexCase{"{{ {'a': 1}}}",
                {"openExpression:{{@0", "openBrace:{@3", "string:a@4", "colon::@7", "number:1@9", "closeBrace:}@10",
                 "closeExpression:}}@11", "eof:@13"}},
        LexCase{"{{ a//b**c }}",
                {"openExpression:{{@0", "identifier:a@3", "floorDivide://@4", "identifier:b@6", "power:**@7",
                 "identifier:c@9", "closeExpression:}}@11", "eof:@13"}},
        LexCase{"{{ x not in y }}",
                {"openExpression:{{@0", "identifier:x@3", "not:not@5", "in:in@9", "identifier:y@12",
                 "closeExpression:}}@14", "eof:@16"}},
        LexCase{"{{ x is not none }}",
                {"openExpression:{{@0", "identifier:x@3", "is:is@5", "not:not@8", "null:none@12",
                 "closeExpression:}}@17", "eof:@19"}},
        LexCase{"{{True true False false None none null Null TRUE}}",
                {"openExpression:{{@0", "boolean:True@2", "boolean:true@7", "boolean:False@12", "boolean:false@18",
                 "null:None@24", "null:none@29", "null:null@34", "identifier:Null@39", "identifier:TRUE@44",
                 "closeExpression:}}@48", "eof:@50"}},
        LexCase{"{{ 'it\\'s' \"a\\tb\" 'q\\q\\u0041' }}",
                {"openExpression:{{@0", "string:it's@3", "string:a\tb@11", "string:q\\qA@18",
                 "closeExpression:}}@30", "eof:@32"}},
        LexCase{"{{ \"say 'hi'\" }}", {"openExpression:{{@0", "string:say 'hi'@3", "closeExpression:}}@14", "eof:@16"}},
        LexCase{"{{ -5 1.2.3 1e5 1.}}",
                {"openExpression:{{@0", "minus:-@3", "number:5@4", "number:1.2@6", "dot:.@9", "number:3@10",
                 "number:1e5@12", "number:1.@16", "closeExpression:}}@18", "eof:@20"}},
        LexCase{"{{ 1ex 2E+3 }}",
                {"openExpression:{{@0", "number:1@3", "identifier:ex@4", "number:2E+3@7", "closeExpression:}}@12", "eof:@14"}},
        LexCase{"{{ a!=b==c<=d>=e<f>g=h|i~j%k }}",
                {"openExpression:{{@0", "identifier:a@3", "notEqual:!=@4", "identifier:b@6", "equal:==@7",
                 "identifier:c@9", "lessEqual:<=@10", "identifier:d@12", "greaterEqual:>=@13", "identifier:e@15",
                 "less:<@16", "identifier:f@17", "greater:>@18", "identifier:g@19", "equals:=@20", "identifier:h@21",
                 "pipe:|@22", "identifier:i@23", "concat:~@24", "identifier:j@25", "modulo:%@26", "identifier:k@27",
                 "closeExpression:}}@29", "eof:@31"}},
        LexCase{"{%if x%}{%endif%}",
                {"openStatement:{%@0", "if:if@2", "identifier:x@5", "closeStatement:%}@6", "openStatement:{%@8",
                 "endif:endif@10", "closeStatement:%}@15", "eof:@17"}},
        LexCase{"{#- x -#}", {"comment: x @0", "eof:@9"}},
        LexCase{"a{##}b", {"text:a@0", "comment:@1", "text:b@5", "eof:@6"}},
        LexCase{"{{ a }}  {{ b }}",
                {"openExpression:{{@0", "identifier:a@3", "closeExpression:}}@5", "text:  @7", "openExpression:{{@9",
                 "identifier:b@12", "closeExpression:}}@14", "eof:@16"}},
        // Outside a tag, text runs until an opener: closers there are text.
        LexCase{"a }} b", {"text:a }} b@0", "eof:@6"}},
        LexCase{"a %} b", {"text:a %} b@0", "eof:@6"}},
        LexCase{"{\"a\": {\"b\": 1}}%}{{ x }}#}", {"text:{\"a\": {\"b\": 1}}%}@0", "openExpression:{{@17",
                                                 "identifier:x@20", "closeExpression:}}@22", "text:#}@24", "eof:@26"}},
        LexCase{"a } b 50% {x #", {"text:a } b 50% {x #@0", "eof:@14"}},
        // Outside a tag "#}", and "}}" inside an open brace, are text.
        LexCase{"a #} b", {"text:a #} b@0", "eof:@6"}},
        LexCase{"{%if {'a':1%} }} x",
                {"openStatement:{%@0", "if:if@2", "openBrace:{@5", "string:a@6", "colon::@9", "number:1@10",
                 "closeStatement:%}@11", "text: }} x@13", "eof:@18"}},
        // Inside a tag "{{" and "{#" keep their meaning.
        LexCase{"{{ {# c #} }}",
                {"openExpression:{{@0", "comment: c @3", "closeExpression:}}@11", "eof:@13"}},
        // Positions count code points.
        LexCase{"e\u0301\r\n{{ x }}",
                {"text:e\u0301\r\n@0", "openExpression:{{@4", "identifier:x@7", "closeExpression:}}@9", "eof:@11"}},
        // A combining mark, ZWJ or variation selector after a marker or a quote is a character of its own.
        LexCase{"{{ x }}\u0301{% if y %}\u200d{# c #}\ufe0f",
                {"openExpression:{{@0", "identifier:x@3", "closeExpression:}}@5", "text:\u0301@7", "openStatement:{%@8",
                 "if:if@11", "identifier:y@14", "closeStatement:%}@16", "text:\u200d@18", "comment: c @19",
                 "text:\ufe0f@26", "eof:@27"}},
        LexCase{"{{ '\u0301' ~ \"\u05b7\" }}",
                {"openExpression:{{@0", "string:\u0301@3", "concat:~@7", "string:\u05b7@9", "closeExpression:}}@13",
                 "eof:@15"}},
        LexCase{"{{ cafe\u0301 }}", {"openExpression:{{@0", "identifier:cafe\u0301@3", "closeExpression:}}@9", "eof:@11"}},
        LexCase{"{{ gr\u00f6\u00dfe \u00bd _x1 }}",
                {"openExpression:{{@0", "identifier:gr\u00f6\u00dfe@3", "number:\u00bd@9", "identifier:_x1@11",
                 "closeExpression:}}@15", "eof:@17"}},
        // White_Space beyond ASCII separates tokens inside a tag.
        LexCase{"{{\u00a0x\u3000}}", {"openExpression:{{@0", "identifier:x@3", "closeExpression:}}@5", "eof:@7"}},
        // Whitespace-control markers belong to their tags; positions count the source's characters.
        LexCase{"a  {%- if x -%}  b",
                {"text:a@0", "openStatement:{%@3", "if:if@7", "identifier:x@10", "closeStatement:%}@13", "text:b@17",
                 "eof:@18"}},
        LexCase{"{  {%- x %}", {"text:{@0", "openStatement:{%@3", "identifier:x@7", "closeStatement:%}@9", "eof:@11"}},
        LexCase{"{{ x", {"openExpression:{{@0", "identifier:x@3", "eof:@4"}}));

struct ErrorCase {
  const char* source;
  const char* message;
};

class LexerErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(LexerErrorTest, ThrowsLexerError) {
  try {
    Lexer::tokenize(GetParam().source);
    FAIL() << "no error";
  } catch (const JinjaError& e) {
    EXPECT_EQ(e.kind(), JinjaError::Kind::lexer);
    EXPECT_EQ(e.message(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Templates, LexerErrorTest,
    testing::Values(ErrorCase{"{{ a ! b }}", "Unexpected character '!' at position 5"},
                    ErrorCase{"{{ a ; }}", "Unexpected character ';' at position 5"},
                    ErrorCase{"{{ 'abc }}", "Unclosed string at position 3"},
                    ErrorCase{"{{ 'abc\\", "Unclosed string at position 3"},
                    ErrorCase{"{# note", "Unclosed comment at position 0"},
                    ErrorCase{"ab{#}", "Unclosed comment at position 2"},
                    ErrorCase{"{#", "Unclosed comment at position 0"},
                    ErrorCase{"e\u0301\u00e9 {{ @ }}", "Unexpected character '@' at position 7"},
                    ErrorCase{"{{ =\u0301 }}", "Unexpected character '\u0301' at position 4"},
                    // Counted in the source.
                    ErrorCase{"x  {%- 'a %}", "Unclosed string at position 7"},
                    // Escapes that name no character a text can hold.
                    ErrorCase{"{{ '\\ud800' }}", "The escape '\\ud800' names no character in the string at position 3"},
                    ErrorCase{"{{ 'a\\x4' }}", "The escape '\\x' takes 2 hexadecimal digits in the string at position 3"},
                    ErrorCase{"{{ '\\N{NO SUCH}' }}", "No character is named 'NO SUCH' in the string at position 3"},
                    ErrorCase{"{{ '\\N{BULLET' }}", "The escape '\\N' takes a name in braces in the string at position 3"}));

TEST(LexerTest, IllFormedUtf8IsReadAsReplacementCharacter) {
  auto tokens = Lexer::tokenize("a\xff{{ x }}");
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(tokens[0].value(), "a\uFFFD");
  EXPECT_EQ(tokens[2].position(), 5);
}

TEST(LexerTest, TokensViewOneSharedBufferThatOutlivesTheLexer) {
  std::vector<Token> tokens = Lexer::tokenize("{{ alpha + beta }}");
  std::vector<Token> kept(tokens.begin() + 1, tokens.begin() + 4);
  tokens.clear();
  EXPECT_EQ(kept[0].value(), "alpha");
  EXPECT_EQ(kept[2].value(), "beta");
  EXPECT_EQ(kept[0].value().data() + 8, kept[2].value().data());
}

// Whitespace control: the text and comment tokens that remain, in order.
struct TrimCase {
  const char* source;
  std::vector<std::string> texts;
};

class LexerWhitespaceControlTest : public testing::TestWithParam<TrimCase> {};

TEST_P(LexerWhitespaceControlTest, TrimsTheTextBesideMarkedTags) {
  std::vector<std::string> texts;
  for (const Token& t : Lexer::tokenize(GetParam().source))
    if (t.kind() == Token::Kind::text || t.kind() == Token::Kind::comment)
      texts.push_back(std::string(kindName(t.kind())) + ":" + std::string(t.value()));
  EXPECT_EQ(texts, GetParam().texts) << GetParam().source;
}

INSTANTIATE_TEST_SUITE_P(
    Templates, LexerWhitespaceControlTest,
    testing::Values(TrimCase{"a  {%- if x -%}  b", {"text:a", "text:b"}},
                    TrimCase{"  {%- x %}", {}},
                    TrimCase{"\n\n{%- if true %}", {}},
                    TrimCase{"\n\t{{- x }}\n", {"text:\n"}},
                    TrimCase{"A {#- c -#} B", {"text:A", "comment: c ", "text:B"}},
                    TrimCase{"{#-#} x", {"comment:", "text: x"}},
                    TrimCase{" \n {#- c #}{{ x }}", {"comment: c "}},
                    TrimCase{"a\u00a0\u3000{%- x -%}\u2028b", {"text:a", "text:b"}},
                    // A literal "{" before the tag stays text of its own and loses the run after it.
                    TrimCase{"{  {%- x %}", {"text:{"}},
                    TrimCase{"a{ {{- 'x' -}} }b", {"text:a{", "text:}b"}},
                    TrimCase{"{\n{#- c #}", {"text:{", "comment: c "}},
                    // Markers inside strings and comments are not whitespace control.
                    TrimCase{"{{ '-}}  ' }} x", {"text: x"}},
                    TrimCase{"{# a  {%- b #}  c", {"comment: a  {%- b ", "text:  c"}},
                    // Only the text next to the tag: a tag in between keeps what lies beyond it.
                    TrimCase{"a {{ x -}}{{ y }} b {{- z }}", {"text:a ", "text: b"}},
                    TrimCase{"x -%}\n\n -}} y", {"text:x -%}\n\n -}} y"}},
                    // Ill-formed UTF-8 comes out as U+FFFD.
                    TrimCase{"a\xff  {%- x -%} \xe2\x82", {"text:a\ufffd", "text:\ufffd"}}));

TEST(LexerTest, KeywordAndOperatorTables) {
  EXPECT_EQ(Lexer::keywords().size(), 30u);
  EXPECT_EQ(Lexer::operators().size(), 16u);
  EXPECT_EQ(Lexer::keywords().count("Null"), 0u);
  EXPECT_EQ(Lexer::keywords().at("endgeneration"), Token::Kind::endgeneration);
}

}  // namespace
}  // namespace jinja
