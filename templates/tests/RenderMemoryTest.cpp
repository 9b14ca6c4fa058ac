// What a render holds at most, measured by the test binary's allocation functions: values, the
// arguments being gathered, the strings a built-in builds on the way and the text it returns stay
// within the render's memory budget plus a little, or the render ends with the budget's error.
#include <string>

#include <gtest/gtest.h>

#include "templates/JinjaError.h"
#include "templates/Template.h"
#include "templates/tests/TestAllocator.h"

namespace jinja {
namespace {

constexpr std::size_t budget = std::size_t{8} << 20;

struct Measured {
  std::string outcome;
  std::size_t peak;
};

Measured renderMeasured(const std::string& source, const Template::Context& context) {
  const Template compiled(source);
  Measured measured;
  const test::HeapPeak peak;
  try {
    measured.outcome = compiled.render(context, {.timeLimit = {}, .memoryLimit = budget});
  } catch (const JinjaError& e) {
    measured.outcome = e.what();
  }
  measured.peak = peak.bytes();
  return measured;
}

// Each render builds or holds several times the budget: of words, lines, escaped text, small
// arrays and strings grown in place. What it held at most stays within the budget plus half of it
// (room for one built-in's working copy of its input), whether it renders or ends in the error.
TEST(RenderMemoryTest, HostileRendersHoldNoMoreThanTheirBudget) {
  if (!test::allocatorReplaced) GTEST_SKIP() << "the sanitizer's allocation functions are not counted";
  std::string words, wide;
  for (int i = 0; i < 1 << 19; ++i) words += "a ";
  for (int i = 0; i < 1 << 19; ++i) wide += "\xc3\xa9";  // é
  Value::Array ints;
  for (int i = 0; i < 200'000; ++i) ints.emplace_back(i);
  const Template::Context context{{"words", Value(words)},
                                  {"lines", Value(std::string(2 << 20, '\n'))},
                                  {"wide", Value(wide)},
                                  {"tags", Value(std::string(2 << 20, '<'))},
                                  {"ints", Value(std::move(ints))}};
  std::string growInPlace = "{% set c = 'x' * 100000 %}";
  for (char name = 'm'; name < 'u'; ++name) growInPlace += std::string("{% set ") + name + " = '' %}";
  growInPlace += "{% for i in range(30) %}";
  for (char name = 'm'; name < 'u'; ++name) growInPlace += std::string("{% set ") + name + " = " + name + " ~ c %}";
  growInPlace += "{% endfor %}";
  const std::string sources[] = {
      "{{ words | striptags | length }}",
      "{{ words | wordwrap(3) | length }}",
      "{{ words | replace(' ', '') | wordwrap(1) | length }}",
      "{{ words.split() | length }}",
      "{{ words.split(' ') | length }}",
      "{{ lines | indent(1, blank=true) | length }}",
      "{{ wide | urlencode | length }}",
      "{{ wide | tojson | length }}",
      // Texts that grow as they are built.
      "{{ tags | e | length }}",
      "{{ tags | urlencode | length }}",
      "{{ tags | xmlattr | length }}{{ {'a': tags} | xmlattr | length }}",
      "{{ ints | map('list') | length }}",
      "{{ ints | batch(1) | length }}",
      "{{ ints | slice(200000) | length }}",
      "{{ range(400000) | length }}",
      "{% set xs = ['x' * 1000000] * 7 %}{{ xs[::-1] | length }}",
      "{{ [{}, {}] | sort(attribute=',abcdefghijklmnopq' * 150000) | length }}",
      // Function values and what they keep: joiners, cyclers over copies, methods holding their string.
      "{{ range(60000) | map('string') | map('joiner') | list | length }}",
      "{% set xs = ['x' * 100000] * 20 %}{% set ns = namespace(l=[]) %}{% for i in range(8) %}"
      "{% set ns.l = ns.l + [cycler(*xs)] %}{% endfor %}",
      "{% set s = 'x' * 1000000 %}{% set ns = namespace(l=[]) %}{% for i in range(12) %}"
      "{% set ns.l = ns.l + [s.upper] %}{% endfor %}",
      "{% for c in words %}{% endfor %}",
      "{% set x = 'x' * 1000000 %}{{ ([x] * 5) | map('upper') | list | length }}",
      "{% set x = 'x' * 1000000 %}{{ ([x] * 5) | sort | length }}",
      growInPlace,
  };
  for (const std::string& source : sources) {
    const Measured measured = renderMeasured(source, context);
    EXPECT_LE(measured.peak, budget + budget / 2) << source << " => " << measured.outcome;
  }
}

// A chain whose text would pass the string cap ends before the output grows past it, also when the
// budget is far larger: the render holds the variable and at most a capped output, never the longer text.
TEST(RenderMemoryTest, AChainPastTheStringCapEndsBeforeTheOutputGrowsPastIt) {
  if (!test::allocatorReplaced) GTEST_SKIP() << "the sanitizer's allocation functions are not counted";
  constexpr std::size_t half = 40'000'000;
  const Template compiled("{% set s = 'x' * " + std::to_string(half) + " %}{{ s ~ s }}");
  const test::HeapPeak peak;
  std::string outcome;
  try {
    outcome = compiled.render({}, {.timeLimit = {}});
  } catch (const JinjaError& e) {
    outcome = e.what();
  }
  EXPECT_EQ(outcome, "Runtime error: String result longer than 64 MiB");
  EXPECT_LE(peak.bytes(), half + Value::maxStringBytes);
}

}  // namespace
}  // namespace jinja
