#include "templates/Template.h"

#include <new>

#include "templates/Interpreter.h"
#include "templates/JinjaError.h"
#include "templates/Lexer.h"
#include "templates/Parser.h"
#include "templates/detail/Text.h"

namespace jinja {

namespace {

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

Template::Template(std::string_view source) : Template(source, Options{}) {}

Template::Template(std::string_view source, Options options) {
  const bool hasCarriageReturns = source.find('\r') != std::string_view::npos;
  std::string normalized;
  if (hasCarriageReturns) {
    normalized = withLineFeeds(source);
    source = normalized;
  }
  source = withoutFinalLineEnd(source);
  const Lexer::Options lines{.lstripBlocks = options.lstripBlocks, .trimBlocks = options.trimBlocks};
  nodes_ = Parser::parse(Lexer::tokenize(source, lines));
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
