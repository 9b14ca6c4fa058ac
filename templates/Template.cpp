#include "templates/Template.h"

#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <variant>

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

// A check of the standard library that failed inside the engine is a fault of the engine: the
// author gets the engine's own error, never the library's message ("std::get: wrong index ...").
template <class Work>
auto withoutLibraryMessages(JinjaError (*error)(std::string), const char* stage, Work&& work) {
  try {
    return work();
  } catch (const JinjaError&) {
    throw;
  } catch (const std::logic_error&) {
  } catch (const std::bad_variant_access&) {
  } catch (const std::bad_optional_access&) {
  } catch (const std::bad_function_call&) {
  }
  throw error(std::string("An internal fault of the template engine stopped the ") + stage);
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
  nodes_ = withoutLibraryMessages(&JinjaError::parser, "compilation",
                                  [&] { return Parser::parse(Lexer::tokenize(source, lines)); });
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
    return withoutLibraryMessages(&JinjaError::runtime, "render", [&] {
      return Interpreter::renderRoot(nodes_, root, options.timeLimit, options.memoryLimit);
    });
  } catch (const std::bad_alloc&) {
    throw JinjaError::runtime("Rendering ran out of memory");
  }
}

}  // namespace jinja
