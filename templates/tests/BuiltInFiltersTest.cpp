// The built-in filters, through templates. Expected outputs are Jinja2's (python3-jinja2 3.1) where
// the dialects agree (booleans printed in lower case); the rows marked "dialect"
// follow this engine's own rules where Jinja2 answers differently.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "templates/BuiltIns.h"
#include "templates/Environment.h"
#include "templates/JinjaError.h"
#include "templates/Template.h"
#include "templates/tests/RenderCase.h"

namespace jinja {
namespace {

using test::Case;
using test::render;

void expectCases(const std::vector<Case>& cases, const Template::Context& context = {}) {
  for (const Case& c : cases) EXPECT_EQ(render(c.source, context), c.expected) << c.source;
}

TEST(BuiltInFiltersTest, SimpleFilters) {
  expectCases({
      {"{{ 'Straße' | upper }}|{{ 'ÀB' | lower }}|{{ 'héllo' | length }}|{{ [1, 2] | count }}|{{ {'a': 1} | length }}|"
       "{{ nope | length }}",
       "STRASSE|àb|5|2|1|0"},
      {"{{ 'e\u0301' | length }}", "1"},  // dialect: characters are grapheme clusters
      {"{{ [1, 'a', none] | join(', ') }}|{{ [{'a': 1}, {'b': 2}] | join('-', attribute='a') }}|"
       "{{ [[1, 2], [3]] | join(',', attribute=1) }}|{{ [] | join('x') }}|{{ ['a','b'] | join }}",
       "1, a, None|1-|2,||ab"},
      {"{{ nope | default('x') }}|{{ false | default('x', true) }}|{{ false | d('x') }}|{{ none | d('x') }}", "x|x|false|None"},
      // dialect: with boolean only false is replaced, not 0 or ''.
      {"{{ 0 | d('x', true) }}|{{ '' | d('x', boolean=true) }}|{{ [] | d('x', true) | length }}", "x|x|1"},
      {"{{ 'abc' | first }}|{{ 'abc' | last }}|{{ [1, 2] | first }}|{{ [1, 2] | last }}|{{ '' | first }}|"
       "{{ [] | last }}|{{ {'k': 1} | random }}|{{ 'ab' | reverse }}|{{ [1, 2, 3] | reverse | join }}",
       "a|c|1|2|||k|ba|321"},
      {"{{ {'a': 5} | attr('a') }}|{{ {'a': 5} | attr('b') }}|{{ 'abc' | attr('upper') is callable }}|{{ 5 | attr('a') }}",
       "5||true|"},
      {"{{ [1, 2, 3] | random in [1, 2, 3] }}|{{ 'xyz' | random in 'xyz' }}|{{ [] | random is defined }}|"
       "{{ 5 | random is defined }}",
       "true|true|false|false"},
  });
}

TEST(BuiltInFiltersTest, CollectionFilters) {
  expectCases({
      {"{{ [3, 1, 2] | sort }}|{{ ['b', 'A', 'a'] | sort }}", "[1, 2, 3]|['A', 'a', 'b']"},
      // dialect: reverse turns the whole ascending result around, ties included.
      {"{{ ['a', 'B', 'A'] | sort(reverse=true) }}", "['B', 'A', 'a']"},
      {"{{ [{'age': 3, 'name': 'b'}, {'age': 1, 'name': 'z'}, {'age': 3, 'name': 'a'}] | sort(attribute='age, name') "
       "| map(attribute='name') | join }}|{{ [2, 1] | sort(attribute=' , ') }}",
       "zab|[1, 2]"},  // dialect: an attribute of commas and spaces sorts without attribute
      {"{{ ['b', 'a', 'B'] | sort(case_sensitive=true) }}|{{ 'cba' | sort }}|{{ {'b': 1} | sort }}",
       "['B', 'a', 'b']|['a', 'b', 'c']|['b']"},
      {"{% for g in [{'city': 'Rome', 'n': 1}, {'n': 2}, {'city': 'rome', 'n': 3}] | groupby('city', default='x', "
       "case_sensitive=true) %}{{ g.grouper }}:{{ g.list | map(attribute='n') | join(',') }};{% endfor %}",
       "Rome:1;rome:3;x:2;"},
      // dialect: keys Rome and rome share a group under the first of them; a missing key groups under
      // undefined, which orders by its printed form (nothing) before the strings.
      {"{% for g in [{'city': 'rome', 'n': 0}, {'city': 'Rome', 'n': 1}, {'n': 2}, {'city': 'Paris', 'n': 4}] | "
       "groupby('city') %}{{ g.grouper }}:{{ g.list | map(attribute='n') | join(',') }};{% endfor %}",
       ":2;Paris:4;rome:0,1;"},
      // Consecutive runs, the shorter ones padded.
      {"{% for s in [1, 2, 3, 4, 5] | slice(2, 'x') %}{{ s | join(',') }};{% endfor %}{{ [] | slice(3) }}",
       "1,2,3;4,5,x;[[], [], []]"},
      {"{% for s in [1, 2, 3, 4, 5] | slice(2) %}{{ s | length }}{{ s | last is none }};{% endfor %}", "3false;2false;"},
      {"{{ ['a', 'b'] | map('upper') | join }}|{{ [{'a': 1}, {}] | map(attribute='a', default=0) | join(',') }}|"
       "{{ [{'a': 1}, {'a': none}, {}] | map(attribute='a') | join(',') }}|{{ [] | map('nosuch') }}|"
       "{{ [] | select('nosuch') }}|{{ [1] | map }}",
       "AB|1,0|1,None,|[]|[]|[]"},
      {"{{ [0, 1, '', 'x'] | select }}|{{ [0, 1, '', 'x'] | reject }}|"
       "{{ [1, 2, 3, 2] | select('equalto', 2) }}|{{ [1, 2, 3] | reject('odd') }}|"
       "{{ [1, 5, 10] | select('gt', 3) }}",
       "[1, 'x']|[0, '']|[2, 2]|[2]|[5, 10]"},
      {"{{ [{'n': 'a', 'active': true}, {'n': 'b'}] | selectattr('active') | map(attribute='n') | join }}|"
       "{{ [{'n': 'a', 'active': true}, {'n': 'b'}] | rejectattr('active') | map(attribute='n') | join }}|"
       "{{ [{'name': 'v'}, {'name': 'w'}] | selectattr('name', 'equalto', 'v') | length }}",
       "a|b|1"},
      {"{{ 'abc' | select }}|{{ none | map('upper') }}", "['a', 'b', 'c']|[]"},
      // dialect: pairs are arrays; by value orders the printed forms, so 10 comes before 9.
      {"{{ {'b': 1, 'a': 2} | dictsort }}|{{ {'b': 1, 'a': 2} | dictsort(reverse=true) }}|"
       "{{ {'x': 9, 'y': 10} | dictsort(by='value') }}|{{ {'B': 1, 'a': 2} | dictsort }}|{{ {'B': 1, 'a': 2} | dictsort(true) }}",
       "[['a', 2], ['b', 1]]|[['b', 1], ['a', 2]]|[['y', 10], ['x', 9]]|[['a', 2], ['B', 1]]|[['B', 1], ['a', 2]]"},
  });
}

TEST(BuiltInFiltersTest, FunctionInScopeTakesPrecedenceInMap) {
  Template::Context context;
  context["upper"] = Value(Function([](const Arguments& args, const KeywordArguments&, const EnvironmentRef&) {
    return Value("<" + args.at(0).asString() + ">");
  }));
  expectCases({{"{{ ['a'] | map('upper') | join }}|{{ ['a'] | map('lower') | join }}", "<a>|a"}}, context);
}

TEST(BuiltInFiltersTest, TextAndMarkupFilters) {
  expectCases({
      {"{{ '<a href=\"x\">Tom & \\'Jerry\\'' | forceescape }}|{{ 'a&amp;' | e }}|{{ 'x' | escape }}",
       "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;|a&amp;amp;|x"},
      // Any other value is escaped in its printed form.
      {"{{ 5 | e }}|{{ none | forceescape }}|{{ [1] | upper }}|{{ 5 | lower }}", "5|None|[1]|5"},
      {"{{ [1, 2] | safe | length }}|{{ 'a<b' | safe }}", "2|a<b"},
      // A safe text (from safe, escape or forceescape) escapes what is added to it, on either side, and
      // is not escaped again by escape; ~ joins without escaping and gives a plain text.
      {"{{ 'a<b' | safe + '<>&\"\\'' }}|{{ '<' + 'b' | safe }}|{{ 'a<b' | e | e }}|{{ 'a<b' | safe | e }}|"
       "{{ 'a<b' | forceescape + '<' }}|{{ ('a' | safe ~ '<') + '<' }}|{{ ('<' | safe) * 2 + '<' }}|"
       "{{ '<' | safe | string + '<' }}",
       "a<b&lt;&gt;&amp;&#34;&#39;|&lt;b|a&lt;b|a<b|a&lt;b&lt;|a<<|<<&lt;|<&lt;"},
      // dialect: other filters give plain text, and a number or none beside a safe text is printed.
      {"{{ '<' | safe | upper + '<' }}|{{ '<' | safe + 1 }}|{{ '<' | safe + none }}", "<<|<1|<None"},
      {"{{ '<p>Hello <b>world</b>\n bye </p>' | striptags }}|{{ 'a < b' | striptags }}|{{ '<\nbr\n>x' | striptags }}",
       "Hello world bye|a < b|x"},
      {"{{ '%s-%s' | format(1, 'x') }}|{{ '%d%%' | format(1) }}|{{ 5 | format }}|{{ '%(x)s!' | format(x=1) }}", "1-x|1%|5|1!"},
      {"{{ 'a%' | format(1, 2) }}", "Runtime error: incomplete format"},
      {"{{ '%s %s' | format(1) }}", "Runtime error: not enough arguments for format string"},
      {"{{ '%s' | format }}", "Runtime error: not enough arguments for format string"},
      {"{{ 5 | format(1) }}", "Runtime error: not all arguments converted during string formatting"},
      {"{{ 'aaa bbb ccc' | wordwrap(7) }}|{{ 'abcdefghij' | wordwrap(4) }}|{{ 'abcdefghij' | wordwrap(4, false) }}|"
       "{{ 'well-known-fact' | wordwrap(6) }}|{{ 'aa bb' | wordwrap(3, wrapstring='<br>') }}",
       "aaa bbb\nccc|abcd\nefgh\nij|abcdefghij|well-\nknown-\nfact|aa<br>bb"},
      {"{{ 'one\n\ntwo' | wordwrap(10) }}|{{ 'ab cd' | wordwrap(0) }}|{{ nothing | wordwrap }}",
       "one\ntwo|ab\ncd|"},  // dialect
      {"{{ 999 | filesizeformat }}|{{ 1023 | filesizeformat }}|{{ 1023 | filesizeformat(true) }}|"
       "{{ 1000 | filesizeformat }}|{{ 1024 | filesizeformat(true) }}|{{ 1500000 | filesizeformat }}|"
       "{{ 999999 | filesizeformat }}",
       "999 Bytes|1.0 kB|1023 Bytes|1.0 kB|1.0 KiB|1.5 MB|1000.0 kB"},
      {"{{ 1 | filesizeformat }}|{{ -5 | filesizeformat }}|{{ 'x' | filesizeformat }}|{{ (10.0 ** 30) | filesizeformat }}",
       "1 Bytes|-5 Bytes||1000000.0 YB"},  // dialect
      {"{{ {'class': 'a', 'id': none, 'n': 3} | xmlattr }}|{{ {'class': 'a'} | xmlattr(false) }}|{{ {'a b': none} | xmlattr }}",
       " class=\"a\" n=\"3\"|class=\"a\"|"},
      {"{{ {'q': 'a\"b\\'c'} | xmlattr }}", " q=\"a&quot;b'c\""},  // dialect: &quot;, apostrophes kept
      {"{{ [1, 'a'] | string }}|{{ '  hi \n' | trim }}|{{ 'xxhixx' | trim('x') }}|{{ '-a-b-' | trim('-') }}|"
       "{{ '\u3000 é\u2028' | trim }}|{{ 5 | trim }}",
       "[1, 'a']|hi|hi|a-b|é|5"},
      // Content given as parts keeps its text (in the engine's printed form) rather than vanishing.
      {"{{ [{'type': 'text', 'text': ' hi '}] | trim }}|{{ none | trim }}", "[{type: text, text:  hi }]|None"},
  });
  expectCases({
      {"{{ {'a b': 1} | xmlattr }}", "Runtime error: Invalid character in XML attribute key: 'a b'"},
      {"{{ 'x' | trim(chars='a', y=1) }}", "Runtime error: Unexpected keyword argument 'y' for filter."},
  });
}

TEST(BuiltInFiltersTest, NumberAndConversionFilters) {
  expectCases({
      {"{{ -3 | abs }}|{{ -2.5 | abs }}|{{ '1e3' | float }}|{{ 'x' | float(2) }}|{{ '  42\n' | int }}|"
       "{{ 'z' | int(base=36) }}|{{ 3.7 | int }}|{{ -3.7 | int }}|{{ 'ff' | int(base=16) }}",
       "3|2.5|1000.0|2|42|35|3|-3|255"},
      // dialect: prefixes are read, a decimal point or surrounding space is no number.
      {"{{ '0b101' | int }}|{{ '0o17' | int }}|{{ '0XfF' | int }}|{{ '0x-1F' | int }}|{{ '0x' | int }}|{{ '3.7' | int }}|"
       "{{ '1_000' | int }}|{{ '12' | int(base=37) }}|{{ true | int }}|{{ '9223372036854775808' | int }}",
       "5|15|255|-31|0|0|0|12|1|0"},
      {"{{ ' 1' | float }}|{{ '1 ' | float }}|{{ 'inf' | float }}|{{ true | float }}|{{ -0.0 | abs }}", "0.0|0.0|inf|1.0|0.0"},
      {"{{ 3.14159 | round(2) }}|{{ 2.7 | round(method='floor') }}|{{ 2.1 | round(method='ceil') }}|"
       "{{ 2.7 | round(method='x') }}|{{ 'a' | round }}",
       "3.14|2.0|3.0|2.7|a"},
      // dialect: half away from zero, and always a double.
      {"{{ 2.5 | round }}|{{ -2.5 | round }}|{{ 3 | round }}|{{ 1234 | round(-2) }}", "3.0|-3.0|3|1200"},
      {"{{ 'ab' | list }}|{{ [1, 2.5] | sum }}|{{ [] | sum }}|{{ [1, 2] | sum(start=10) }}|"
       "{{ [{'n': 2}, {'n': 3}] | sum(attribute='n') }}|{{ [[1], [2]] | sum(start=[]) }}",
       "['a', 'b']|3.5|0|13|5|[1, 2]"},
      {"{{ [true, true, false] | sum }}|{{ [true, 1.5] | sum }}", "2|2.5"},
      {"{{ {'a': 1, 'b': 2} | list }}|{{ {'a': 1} | items }}|{{ nope | items | length }}|{{ 5 | list }}|"
       "{{ ['a', 'b'] | sum }}",
       "[1, 2]|[['a', 1]]|0|[]|0ab"},  // dialect
      {"{{ ['b', 'A', 'c'] | max }}|{{ ['a', 'A'] | max }}|{{ ['a', 'B'] | max(case_sensitive=true) }}|"
       "{{ [3, 1.5, 2] | min }}|{{ ([{'age': 3}, {'age': 7}] | max(attribute='age')).age }}",
       "c|a|a|1.5|7"},
      {"{{ [1, 'x', 3] | max }}|{{ [none, 5] | max is none }}|{{ [] | max is defined }}", "3|true|false"},  // dialect
      {"{{ ['a', 'A', 'b'] | unique }}|{{ ['a', 'A', 'b'] | unique(case_sensitive=true) }}|"
       "{{ [{'k': 1}, {'k': 1}, {'k': 2}] | unique(attribute='k') | length }}",
       "['a', 'b']|['a', 'A', 'b']|2"},
      {"{{ [1, 1.0] | unique | length }}|{{ [1, 2] | unique(attribute=true) }}", "2|[1]"},  // dialect
      {"{{ [1, 2, 3, 4, 5] | batch(2, 0) }}|{{ ([1, 2, 3] | batch(2))[1] | length }}", "[[1, 2], [3, 4], [5, 0]]|1"},
      {"{{ {'a': [1, 'x']} | pprint }}|{{ 'x' | pprint }}|{{ [] | pprint }}|{{ none | pprint }}",
       "{\n  \"a\": [\n    1,\n    \"x\"\n  ]\n}|\"x\"|[]|None"},
  });
  expectCases({
      {"{{ 'x' | abs }}", "Runtime error: abs filter requires number or integer"},
      // Pairs only of a mapping: a JSON text, a list of pairs or none is not one.
      {"{{ '{\"a\": 1}' | items }}", "Runtime error: Can only get item pairs from a mapping."},
      {"{{ [['a', 1]] | items }}", "Runtime error: Can only get item pairs from a mapping."},
      {"{{ none | items }}", "Runtime error: Can only get item pairs from a mapping."},
      {"{{ [1] | batch(0) }}", "Runtime error: batch filter requires positive integer batchSize parameter"},
      {"{{ [1] | batch('2') }}", "Runtime error: batch filter requires positive integer batchSize parameter"},
      {"{{ [{'age': 3}, {}] | max(attribute='age') }}", "Runtime error: Cannot compare values of different types (3 and )"},
  });
}

// JSON with sorted keys, no slash escaping, non-ASCII escaped as UTF-16 units unless asked not to.
TEST(BuiltInFiltersTest, ToJson) {
  Template::Context context;
  context["f"] = Value::array({Value(Function([](const Arguments&, const KeywordArguments&, const EnvironmentRef&) { return Value(); }))});
  expectCases({
      {"{{ {'b': 1, 'a': 'h\u00e9llo/\U0001F600'} | tojson }}", "{\"a\":\"h\\u00e9llo/\\ud83d\\ude00\",\"b\":1}"},
      {"{{ 'h\u00e9' | tojson(ensure_ascii=false) }}|{{ none | tojson }}|{{ nope | tojson }}|{{ [1.5, true] | tojson }}",
       "\"h\u00e9\"|null|null|[1.5,true]"},
      {"{{ {'a': [1]} | tojson(indent=2) }}|{{ {'a': [1]} | tojson(8) }}", "{\n  \"a\" : [\n    1\n  ]\n}|{\n  \"a\" : [\n    1\n  ]\n}"},
      {"{{ {'a': 1} | tojson(indent=0) }}|{{ {'a': 1} | tojson(indent='  ') }}|{{ {'a': 1} | tojson(2.0) }}",
       "{\"a\":1}|{\"a\":1}|{\"a\":1}"},
      {"{{ f | tojson }}", "null"},
      // A namespace assigned into itself holds a copy, not itself: the writer ends.
      {"{% set ns = namespace(a=1) %}{% set ns.me = ns %}{% set ns.me = ns %}{{ ns | tojson }}", "{\"a\":1,\"me\":{\"a\":1,\"me\":{\"a\":1}}}"},
  }, context);
  // The deepest value that can be built is written; the writer is never asked for more.
  auto env = Environment::make();
  Value deep = Value(1);
  for (std::uint32_t i = 0; i < Value::maxDepth; ++i) deep = Value::array({deep});
  std::string text = (*Filters::find("tojson"))({deep}, {}, env).asString();
  EXPECT_EQ(text, std::string(Value::maxDepth, '[') + "1" + std::string(Value::maxDepth, ']'));
}

// Nested values in both layouts, whole (plain values) and where a double or non-ASCII text sits
// inside; expected texts from Python's json.dumps with sort_keys and the same separators.
TEST(BuiltInFiltersTest, ToJsonOrdersAndEscapesNestedValues) {
  Template::Context context;
  context["s"] = Value("q\"\\/\n\t\x01");
#define NESTED "{'b': [1, {}, []], 'B': s, '_': none, 'a': {'y': true, 'x': false}}"
  expectCases({
      {"{{ " NESTED " | tojson }}",
       "{\"B\":\"q\\\"\\\\/\\n\\t\\u0001\",\"_\":null,\"a\":{\"x\":false,\"y\":true},\"b\":[1,{},[]]}"},
      {"{{ " NESTED " | tojson(indent=2) }}",
       "{\n  \"B\" : \"q\\\"\\\\/\\n\\t\\u0001\",\n  \"_\" : null,\n  \"a\" : {\n    \"x\" : false,\n    \"y\" : true\n  },\n"
       "  \"b\" : [\n    1,\n    {},\n    []\n  ]\n}"},
      // Keys already in order, and not.
      {"{{ {'a': 1, 'b': {'c': true, 'd': [{}]}} | tojson }}|{{ {'b': 1, 'a': {'d': 2, 'c': 3}} | tojson }}",
       "{\"a\":1,\"b\":{\"c\":true,\"d\":[{}]}}|{\"a\":{\"c\":3,\"d\":2},\"b\":1}"},
      {"{{ {'b': 'x', 'a': [1, 2.5]} | tojson }}|{{ {'\u00e9': 1, 'a': 2} | tojson }}",
       "{\"a\":[1,2.5],\"b\":\"x\"}|{\"a\":2,\"\\u00e9\":1}"},
  }, context);
#undef NESTED
}

// A macro inside a value is written as the JSON writer lays out the document that toJson makes.
TEST(BuiltInFiltersTest, ToJsonWritesMacrosAsTheWriterDoes) {
  Template source("{% macro m(a, b=1) %}x{{ a }}{% endmacro %}");
  const auto& definition = source.nodes().at(0).statement().as<Statement::Macro>();
  Template::Context context;
  context["v"] = Value::object({{"k", Value::array({Value(definition.value), 1.5})}, {"a", "\u00e9"}});
  for (bool pretty : {false, true}) {
    platform::json::WriteOptions options;
    options.pretty = pretty;
    options.sortedKeys = true;
    options.escapeSlashes = false;
    const std::string written = platform::json::write(context["v"].toJson(), options);
    const std::string out =
        Template(pretty ? "{{ v | tojson(indent=2, ensure_ascii=false) }}" : "{{ v | tojson(ensure_ascii=false) }}")
            .render(context);
    EXPECT_EQ(out, written);
  }
}

TEST(BuiltInFiltersTest, LayoutAndLinkFilters) {
  expectCases({
      {"{{ 'hELLO wORLD' | capitalize }}|{{ 'abc' | center(2) }}|{{ '  one two\nthree  ' | wordcount }}|{{ '' | wordcount }}",
       "Hello world|abc|3|0"},
      // A hyphen starts a word; an odd width puts the odd blank of center on the left; ß title-cases to Ss.
      {"{{ 'hello wORLD-foo' | title }}|[{{ 'ab' | center(7) }}]|{{ 5 | center(9) }}|{{ 5 | capitalize }}|{{ 'ßa' | capitalize }}",
       "Hello World-Foo|[   ab  ]|    5    |5|Ssa"},
      {"{{ 'aaa' | replace('a', 'b', 2) }}|{{ 'abc' | replace('', '-') }}|{{ 'abc' | replace('', '-', 0) }}|"
       "{{ 'aaa' | replace('a', 'b', -1) }}|{{ 5 | replace('a', 'b') }}",
       "bba|-a-b-c-|abc|aaa|5"},
      {"{{ 'abc' | replace('', '-', 2) }}|{{ '' | replace('', '-') }}", "-a-bc|-"},
      {"{{ 'hello world foo' | truncate(8, leeway=0) }}|{{ 'hello world foo' | truncate(8, true, leeway=0) }}|"
       "{{ 'abcdefghij' | truncate(3, leeway=0) }}|{{ 'abc' | truncate(3) }}|{{ 'abcdefghij' | truncate(4, leeway=0) }}",
       "hello...|hello...|...|abc|a..."},
      {"{{ 'a\nb' | indent }}|{{ 'a\n\nb' | indent(2) }}|{{ 'a\n\nb' | indent(2, blank=true) }}|{{ 'a\nb' | indent(2, true) }}|"
       "{{ 'a\nb' | indent('> ') }}|{{ 'a\n' | indent(2) }}|{{ 'a\\r\\nb' | indent(2) }}",
       "a\n    b|a\n\n  b|a\n  \n  b|  a\n  b|a\n> b|a\n|a\r\nb"},
      {"{{ 'a b/?=\u00e9%&' | urlencode }}|{{ {'a': 1, 'b': 'x y', 'c': none} | urlencode }}|{{ [] | urlencode }}",
       "a%20b/%3F%3D%C3%A9%25%26|a=1&b=x+y&c=None|"},
      {"{{ 'see www.x.org.' | urlize }}|{{ '(http://a.b/c)' | urlize }}|{{ 'me@x.org' | urlize }}|{{ 'x.org' | urlize }}|"
       "{{ 'ftp:thing' | urlize }}|{{ 'ftp:thing' | urlize(extra_schemes=['FTP']) }}",
       "see <a href=\"https://www.x.org\">www.x.org</a>.|(<a href=\"http://a.b/c\">http://a.b/c</a>)|"
       "<a href=\"mailto:me@x.org\">me@x.org</a>|x.org|ftp:thing|<a href=\"ftp:thing\">ftp:thing</a>"},
      {"{{ 'http://a.b/?x=1&y=2 a<b' | urlize }}|{{ 'http://abcdefghijkl.org' | urlize(10) }}|"
       "{{ 'http://a.b' | urlize(nofollow=true, rel='x', target='_t') }}|{{ '...' | urlize }}",
       "<a href=\"http://a.b/?x=1&amp;y=2\">http://a.b/?x=1&amp;y=2</a> a<b|<a href=\"http://abcdefghijkl.org\">http://abc...</a>|"
       "<a href=\"http://a.b\" rel=\"nofollow\" target=\"_t\" rel=\"x\">http://a.b</a>|..."},
  });
  expectCases({
      {"{{ 'ab' | center }}", "Runtime error: Missing required argument 'width' for filter."},
      {"{{ 'ab' | center('9') }}", "Runtime error: center filter requires width parameter"},
      {"{{ 'ab' | replace('a', 1) }}", "Runtime error: replace() requires 'old' and 'new' string arguments."},
      // Huge widths stop with an error instead of allocating without bound.
      {"{{ 'ab' | center(9223372036854775807) }}",
       "Runtime error: center width 9223372036854775807 would build a string longer than 67108864 bytes"},
      {"{{ 'a\nb' | indent(9223372036854775807) }}",
       "Runtime error: indent width 9223372036854775807 would build a string longer than 67108864 bytes"},
      {"{{ ('a\n' * 100) | indent(1000000) }}", "Runtime error: String result longer than 64 MiB"},
  });
  EXPECT_EQ(render("{{ 'ab' | center(1000) | length }}|{{ 'a\nb' | indent(1000) | length }}"), "1000|1003");
}

TEST(BuiltInFiltersTest, ErrorsAreRuntimeErrors) {
  expectCases({
      {"{{ none | length }}", "Runtime error: length filter requires string, array, or object"},
      {"{{ 5 | join }}", "Runtime error: join filter requires array"},
      {"{{ [1] | join(5) }}", "Runtime error: join filter requires string separator"},
      {"{{ 5 | first }}", "Runtime error: first filter requires array or string"},
      {"{{ 5 | last }}", "Runtime error: last filter requires array or string"},
      {"{{ 5 | reverse }}", "Runtime error: reverse filter requires array or string"},
      {"{{ [1] | groupby(1.5) }}", "Runtime error: groupby filter requires attribute parameter"},
      {"{{ [1] | slice(0) }}", "Runtime error: slice filter requires positive integer numSlices parameter"},
      {"{{ [1] | slice('2') }}", "Runtime error: slice filter requires positive integer numSlices parameter"},
      {"{{ [1] | map('nosuch') }}", "Runtime error: Unknown filter: nosuch"},
      {"{{ [1] | select('nosuch') }}", "Runtime error: Unknown test: nosuch"},
      {"{{ [1] | selectattr(1.5) }}", "Runtime error: selectattr filter requires attribute parameter"},
      {"{{ [1] | rejectattr(none) }}", "Runtime error: rejectattr filter requires attribute parameter"},
      {"{{ 'x' | attr(1) }}", "Runtime error: attr filter requires attribute parameter"},
      {"{{ [1] | urlencode }}", "Runtime error: urlencode filter takes a list of pairs, not 1"},
      {"{{ 5 | indent }}", "Runtime error: indent filter requires a string, not 5"},
      {"{{ none | truncate }}", "Runtime error: truncate filter requires a string, not None"},
      {"{{ 5 | wordwrap }}", "Runtime error: wordwrap filter requires a string, not 5"},
      {"{{ [1, 'a'] | sort }}", "Runtime error: Cannot compare values of different types (a and 1)"},
      {"{{ nope | default }}", "Runtime error: Missing required argument 'default_value' for filter."},
      {"{{ 'a' | upper(1, x=2) }}", "Runtime error: Unexpected keyword argument 'x' for filter."},
  });
}

TEST(BuiltInFiltersTest, TableHoldsEveryNameAndAlias) {
  const char* names[] = {"upper", "lower", "length", "count", "join", "default", "d", "first", "last", "random",
                         "reverse", "sort", "groupby", "slice", "map", "select", "reject", "selectattr", "rejectattr",
                         "attr", "dictsort", "forceescape", "safe", "striptags", "format", "wordwrap", "filesizeformat",
                         "xmlattr", "string", "trim", "escape", "e", "tojson", "abs", "float",
                         "int", "list", "max", "min", "round", "batch", "sum", "unique", "items", "pprint",
                         "capitalize", "center", "title", "wordcount", "replace", "urlencode", "truncate", "indent",
                         "urlize"};
  std::set<std::string> missing;
  for (const char* name : names)
    if (!Filters::find(name)) missing.insert(name);
  EXPECT_TRUE(missing.empty()) << missing.size() << " filters missing, first: " << *missing.begin();
  EXPECT_EQ(Filters::builtIn().size(), std::size(names));
  EXPECT_EQ(std::size(names), 54u);
}

}  // namespace
}  // namespace jinja
