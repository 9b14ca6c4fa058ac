#include "templates/Template.h"

#include <new>

#include "templates/Interpreter.h"
#include "templates/JinjaError.h"
#include "templates/Lexer.h"
#include "templates/Parser.h"
#include "templates/detail/Text.h"

namespace jinja {

namespace {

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

// A run of white space between a line start (the text's start or after a line feed) and a
// statement or comment tag goes; before an output tag or after other text it stays.
//   "  {% x %}\n\u00a0{# c #}\n  {{ y }}" => "{% x %}\n{# c #}\n  {{ y }}"
std::string stripBlockIndents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t lineStart = 0;;) {
    std::size_t tag = lineStart;
    for (std::size_t n; tag < text.size() && (n = indentLength(text, tag)) > 0;) tag += n;
    const bool blockTag = tag + 1 < text.size() && text[tag] == '{' && (text[tag + 1] == '%' || text[tag + 1] == '#');
    const std::size_t from = blockTag ? tag : lineStart;
    const std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) {
      out.append(text.substr(from));
      return out;
    }
    out.append(text.substr(from, lineEnd + 1 - from));
    lineStart = lineEnd + 1;
  }
}

std::string dropNewlineAfter(std::string_view text, std::string_view tag) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(tag, from);
    if (at == std::string_view::npos) break;
    out.append(text, from, at + tag.size() - from);
    from = at + tag.size();
    if (from < text.size() && text[from] == '\n') ++from;
  }
  out.append(text.substr(from));
  return out;
}

// Every line end as a line feed, as a template reads them: "a\r\nb\rc" => "a\nb\nc".
std::string withLineFeeds(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] != '\r') {
      out.push_back(source[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
  }
  return out;
}

// The source without its final line feed, which a template does not render: "a\n\n" => "a\n".
std::string_view withoutFinalLineEnd(std::string_view source) {
  return source.ends_with('\n') ? source.substr(0, source.size() - 1) : source;
}

}  // namespace

std::string Template::applyOptions(std::string_view source, Options options) {
  std::string text(source);
  if (options.lstripBlocks) text = stripBlockIndents(text);
  if (options.trimBlocks) text = dropNewlineAfter(dropNewlineAfter(text, "%}"), "#}");
  return text;
}

Template::Template(std::string_view source) : Template(source, Options{}) {}

Template::Template(std::string_view source, Options options) {
  const bool hasCarriageReturns = source.find('\r') != std::string_view::npos;
  std::string normalized;
  if (hasCarriageReturns) {
    normalized = withLineFeeds(source);
    source = normalized;
  }
  source = withoutFinalLineEnd(source);
  if (options.lstripBlocks || options.trimBlocks) {
    nodes_ = Parser::parse(Lexer::tokenize(applyOptions(source, options)));
  } else {
    nodes_ = Parser::parse(Lexer::tokenize(source));
  }
}

std::string Template::render(const Context& context, const RenderOptions& options,
                             const EnvironmentRef& environment) const {
  try {
    EnvironmentRef root;
    if (environment) {
      for (const auto& [name, value] : context) environment->set(name, value);
      root = Environment::rootFrom(*environment);
    } else {
      root = Environment::over(context);
    }
    return Interpreter::renderRoot(nodes_, root, options.timeLimit, options.memoryLimit);
  } catch (const std::bad_alloc&) {
    throw JinjaError::runtime("Rendering ran out of memory");
  }
}

}  // namespace jinja
