#!/usr/bin/python3
# Regenerates Jinja2Cases.json with Jinja2 (Debian python3-jinja2): every case's template is
# rendered by Jinja2 in the setting chat-template hosts use (sandboxed, trim_blocks, lstrip_blocks,
# loop controls, a tojson that takes json.dumps' arguments, raise_exception and strftime_now), and
# its output or error is written beside it. The tests read the JSON file only; run this script again
# (/usr/bin/python3 templates/tests/jinja2_cases.py) after changing the cases.
#
# A case is (template, context) or (template, context, refusal): a refusal is the text that the
# engine's error names for a construct it leaves out, where Jinja2 renders something.
#
# The second part renders the real chat templates of ../shared/fixtures/chat-templates over a few
# conversations. Their outputs copy much of the fixtures' text, so only digests of them are stored:
# SHA-256 of the output, and of the output without spaces and line ends (for the renders whose
# layout differs by design). The tests read the templates from the fixtures.
import datetime
import hashlib
import json
import os
import sys

import jinja2
from jinja2.sandbox import ImmutableSandboxedEnvironment

HERE = os.path.dirname(os.path.abspath(__file__))
FIXED_DATE = datetime.datetime(2026, 1, 1, 12, 0, 0)


def environment():
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True,
                                        extensions=["jinja2.ext.loopcontrols"])

    def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
        return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)

    def raise_exception(message):
        raise jinja2.exceptions.TemplateError(message)

    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = lambda fmt: FIXED_DATE.strftime(fmt)
    return env


def run(env, source, context):
    try:
        return {"output": env.from_string(source).render(**context)}
    except Exception as e:  # noqa: BLE001 - every failure is an expected error row
        return {"error": type(e).__name__}


def digests(outcome):
    if "output" not in outcome:
        return outcome
    output = outcome["output"]
    sha = lambda text: hashlib.sha256(text.encode("utf-8")).hexdigest()  # noqa: E731
    return {"outputSha256": sha(output), "bareOutputSha256": sha(output.replace(" ", "").replace("\n", ""))}


XS = {"xs": [1, 2, 3]}
ROWS = [{"k": "a", "v": 1}, {"k": "b", "v": 2}, {"k": "a", "v": 3}]

CASES = [
    # Filtered loops count the items that pass the test.
    ("{% for x in [1,2,3] if x != 3 %}{{ x }}{{ ',' if not loop.last }}{% endfor %}", {}),
    ("{% for x in [10,20,30] if x != 10 %}{{ loop.index }}/{{ loop.length }}{{ 'F' if loop.first }} {% endfor %}", {}),
    ("{% for x in range(6) if x is even %}{{ loop.revindex }}{{ loop.index0 }}{{ loop.revindex0 }} {% endfor %}", {}),
    ("{% for x in [1,2] if x > 5 %}a{% else %}none{% endfor %}", {}),
    ("{% for x in xs if x > 1 %}{{ loop.cycle('a', 'b') }}{% endfor %}", XS),
    ("{% for k, v in {'a': 1, 'b': 2, 'c': 3}.items() if v != 2 %}{{ k }}{{ loop.index }}{% endfor %}", {}),
    ("{% for a in [1,2] %}{% for b in [1,2,3] if b != loop.index %}{{ b }}{% endfor %};{% endfor %}", {}),
    ("{% for c in 'abc' if c != 'a' %}{{ c }}{{ loop.index }}{% endfor %}", {}),
    ("{% for x in xs if x != 2 %}{% if x == 3 %}{% break %}{% endif %}{{ x }}{% endfor %}", XS),
    # Arguments of built-ins.
    ("{{ {'b': 1, 'a': [1, 2]}|tojson(sort_keys=true, separators=(',', ':')) }}", {}),
    ("{{ {'a': 1, 'b': 'x'}|tojson(separators=(',', ':')) }}", {}),
    ("{{ [1, 2]|tojson(separators=(';', '=')) }}", {}),
    ("{{ [[1, 2]]|map('tojson', indent=2)|join }}", {}),
    ("{{ [1.26, 3.14159]|map('round', 2)|join(' ') }}", {}),
    ("{{ [1.26]|map('round', 1)|join }}", {}),
    ("{{ ['aXa', 'bab']|map('replace', 'a', 'b')|join(',') }}", {}),
    ("{{ [['a', 'b'], ['c']]|map('join', '=')|join(';') }}", {}),
    ("{{ ['ab', 'cd']|map('upper')|join }}", {}),
    ("{{ [{'n': 'x'}, {}]|map(attribute='n', default='?')|join }}", {}),
    ("{{ ''|default('empty', true) }}|{{ 0|default('zero', true) }}|{{ 'x'|default('y', true) }}", {}),
    ("{{ []|default('none', boolean=true) }}|{{ undefined_name|default('u') }}|{{ ''|default('kept') }}", {}),
    ("{% set d = dict({'a': 1}, b=2) %}{{ d.a }}{{ d.b }}{{ d|length }}", {}),
    ("{% set d = dict([['x', 1], ['y', 2]]) %}{{ d.x }}{{ d.y }}", {}),
    ("{% set d = dict(o, b=2) %}{% for k, v in d.items() %}{{ k }}{{ v }}{% endfor %}", {"o": {"a": 1, "c": 3}}),
    ("{% set d = dict(b=2, a=1) %}{{ d|length }}{{ d.a }}", {}),
    # Macros fill varargs and kwargs, and refuse surplus arguments when the body reads neither.
    ("{% macro m(a) %}{{ a }}{{ varargs|join(',') }}{% endmacro %}{{ m(1, 2, 3) }}", {}),
    ("{% macro m(a) %}{{ a }}{% for k, v in kwargs|dictsort %}{{ k }}={{ v }}{% endfor %}{% endmacro %}{{ m(1, y=2, x=3) }}", {}),
    ("{% macro m() %}{{ varargs|length }}{{ kwargs|length }}{% endmacro %}{{ m() }}", {}),
    ("{% macro m(a, b=2) %}{{ a }}{{ b }}{% endmacro %}{{ m(b=3, a=1) }}", {}),
    ("{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}", {}),
    ("{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, b=2) }}", {}),
    ("{% macro m(a) %}[{{ caller() }}{{ a }}]{% endmacro %}{% call m(1) %}x{% endcall %}", {}),
    # Line ends.
    ("{% if true %}\r\nx{% endif %}", {}),
    ("a\r\nb\rc\nd", {}),
    ("{% for x in [1,2] %}\r\n{{ x }}\r\n{% endfor %}", {}),
    ("  {% if true %}\r\n  x\r\n  {% endif %}\r\n", {}),
    ("x\r\n", {}),
    ("{{ 'a\r\nb' }}", {}),
    ("{# c #}\r\nx", {}),
    # truncate counts its end within the length.
    ("{{ ('ab cd ' * 10)|truncate(9) }}", {}),
    ("{{ 'hello world foo'|truncate(8, leeway=0) }}", {}),
    ("{{ 'abcdefghijkl'|truncate(6, true, leeway=0) }}", {}),
    ("{{ 'abcdefghij'|truncate(5, leeway=0) }}", {}),
    ("{{ 'short'|truncate(3) }}", {}),
    ("{{ 'one two three four'|truncate(12, end='~', leeway=0) }}", {}),
    ("{{ 'one\ttwo three'|truncate(10, leeway=0) }}", {}),
    ("{{ 'abcdefghij'|truncate(2) }}", {}),
    # Constructs that the engine implements.
    ("{{ 1e3 }} {{ 2.5e-3 }} {{ 1E2 }} {{ 1e20 }} {{ 1.5e+2 }}", {}),
    ("{{ '%s-%d' % ('a', 3) }}|{{ '%05.1f' % 3.14159 }}|{{ '%x' % 255 }}|{{ '%s' % 'x' }}", {}),
    ("{{ '%(name)s is %(age)d' % {'name': 'Ann', 'age': 7} }}|{{ '100%%' % () }}|{{ '%-4s|' % 'ab' }}", {}),
    ("{{ '%3d|%-3d|%+d|%i' % (5, 5, 5, 7) }}|{{ '%.2e' % 12345.678 }}|{{ '%o' % 8 }}", {}),
    ("{{ '%s %s' % 'x' }}", {}),
    ("{{ '%d' % 'x' }}", {}),
    ("{{ ([1, 2] * 2)|join(',') }}|{{ (2 * ['a'])|join }}|{{ ([1] * 0)|length }}", {}),
    ("{{ 'hELLO wORLD'|capitalize }}", {}),
    ("{{ '%s and %d'|format('a', 2) }}|{{ '%.2f'|format(3.14159) }}|{{ '%5s|'|format('ab') }}", {}),
    ("{{ 'xxaxx'.strip('x') }}|{{ '--a-'.lstrip('-') }}|{{ 'a..'.rstrip('.') }}|{{ ' a '.strip() }}|{{ 'abcba'.strip('ab') }}", {}),
    ("{% for key, items in rows|groupby('k') %}{{ key }}:{{ items|map(attribute='v')|join(',') }};{% endfor %}", {"rows": ROWS}),
    ("{% for g in rows|groupby('k') %}{{ g.grouper }}{{ g.list|length }};{% endfor %}", {"rows": ROWS}),
    ("{% for s in [1,2,3,4,5]|slice(2) %}{{ s|join(',') }};{% endfor %}", {}),
    ("{% for s in [1,2,3,4,5]|slice(2, 0) %}{{ s|join(',') }};{% endfor %}", {}),
    ("{% for s in range(7)|slice(3) %}{{ s|join(',') }};{% endfor %}", {}),
    ("{% for s in [1,2]|slice(4) %}{{ s|join(',') }};{% endfor %}", {}),
    ("{{ -7 // 2 }} {{ 7 // -2 }} {{ -7 % 3 }} {{ 7 % -3 }} {{ 7.5 % 2 }} {{ -7.5 // 2 }} {{ 7 // 2.0 }} {{ -1 % 5.0 }}", {}),
    ("{{ '<b>a &amp; b</b> &lt;3 &#39;q&#39; &#x41;&quot;'|striptags }}", {}),
    ("{{ '<p>Hello <b>world</b>\n bye </p>'|striptags }}", {}),
    ("{% set k = 'a' %}{% set d = {k: 1, 'b': 2} %}{{ d.a }}{{ d.b }}{{ d|length }}", {}),
    ("{% set d = {'x': 1, ('a' ~ 'b'): 2} %}{{ d.ab }}{% for k in d %}{{ k }}{% endfor %}", {}),
    # Loop members of neighbouring items, undefined at the ends; changed() remembers its last arguments.
    ("{% for x in [1,1,2,3,3] %}{% if loop.changed(x) %}{{ x }}{% endif %}{% endfor %}", {}),
    ("{% for x in [1,2,3] if x != 2 %}{{ loop.previtem }}/{{ loop.nextitem }};{% endfor %}", {}),
    ("{% for c in 'abc' %}{{ 'p' if loop.previtem is defined else '-' }}{{ loop.nextitem|default('-') }}{% endfor %}", {}),
    ("{% for k in {'a': 1, 'b': 2} %}{{ loop.previtem }}{{ k }}{{ loop.nextitem }};{% endfor %}", {}),
    ("{% for m in messages %}{% if loop.previtem and loop.previtem.role != 'tool' %}[{{ m.role }}]{% endif %}"
     "{% if loop.changed(m.role, 1) %}*{% endif %}{% endfor %}",
     {"messages": [{"role": "user"}, {"role": "tool"}, {"role": "tool"}, {"role": "assistant"}]}),
    ("{% for x in [1, 2] %}{% for y in 'ab' %}{{ loop.previtem }}{{ 'c' if loop.changed(x) }}{% endfor %}{% endfor %}", {}),
    # Whitespace control strips the whole run after a literal brace too.
    ("a{ {{- 'x' -}} }b", {}),
    ("a{\n{{- 'x' }}", {}),
    ("a{ {%- if true %}x{% endif %}", {}),
    ("a{  {#- c #}b", {}),
    ("{{ {'k': 1}|length -}}  {", {}),
    ("{{ 'a -}}  ' }}|{{ ' {%- ' }}", {}),
    # Filters and methods over what a loop would visit, with the arguments Python takes.
    ("{{ 'hello'|max }}|{{ 'hello'|min }}|{{ {'b': 1, 'a': 2}|max }}|{{ 'aBc'|max(case_sensitive=true) }}", {}),
    ("{{ 'a  b c '.split(none, 1)|join('|') }}|{{ '  a b '.split(none, 0)|join('|') }}|{{ ' x '.split(none, 5)|join('|') }}", {}),
    ("{{ 'y' if 'abc'.endswith(('c', 'd')) else 'n' }}{{ 'y' if 'abc'.startswith(('x', 'y')) else 'n' }}"
     "{{ 'y' if 'abc'.startswith(()) else 'n' }}", {}),
    ("{{ [' a', 1]|trim }}|{{ 12|trim }}|{{ [1, 2]|trim('[]') }}", {}),
    # Item pairs come only from a mapping: a tool call's arguments given as a JSON string fail.
    ("{% for k, v in call.arguments|items %}{{ k }}={{ v }};{% endfor %}",
     {"call": {"arguments": "{\"city\": \"Paris\"}", "name": "f"}}),
    ("{{ [['a', 1]]|items|list }}", {}),
    ("{{ none|items|list }}", {}),
    ("{{ nothing|items|list|length }}|{% for k, v in {'b': 1, 'a': 2}|items %}{{ k }}{{ v }}{% endfor %}", {}),
    # None prints as None, also inside a list, joined, formatted and concatenated; undefined as nothing.
    ("{{ none }}|{{ none ~ 'x' }}|{{ none|string }}|{{ x }}|{{ [none, 1] }}|{{ nothing }}{{ nothing|string }}|", {"x": None}),
    ("{{ [1, none]|join(',') }}|{{ '%s' % none }}|{{ none|default('d') }}|{{ 'a' ~ x ~ nothing }}", {"x": None}),
    # startswith and endswith take start and end positions, and a string or a tuple of strings.
    ("{{ 'y' if 'abcd'.startswith('b', 1) else 'n' }}{{ 'y' if 'abcd'.startswith('a', 1) else 'n' }}"
     "{{ 'y' if 'abcd'.endswith('b', 0, 2) else 'n' }}{{ 'y' if 'abcd'.endswith('d', 0, 2) else 'n' }}"
     "{{ 'y' if 'abcd'.startswith('cd', -2) else 'n' }}{{ 'y' if 'abcd'.endswith('bc', -3, -1) else 'n' }}", {}),
    ("{{ 'y' if 'abcd'.startswith('', 4) else 'n' }}{{ 'y' if 'abcd'.startswith('', 5) else 'n' }}"
     "{{ 'y' if 'abcd'.endswith('', 3, 2) else 'n' }}{{ 'y' if 'abcd'.startswith('a', none, 1) else 'n' }}"
     "{{ 'y' if 'abcd'.startswith('abcd', 0, 99) else 'n' }}{{ 'y' if 'abcd'.startswith('a', -99) else 'n' }}"
     "{{ 'y' if 'abcd'.startswith('b', true) else 'n' }}", {}),
    ("{% set p = ('x', 'c') %}{{ 'y' if 'abcd'.endswith(p, 0, 3) else 'n' }}"
     "{{ 'y' if 'abcd'.startswith(('b', 'c'), 1) else 'n' }}{{ 'y' if 'abcd'.startswith(('a', 1)) else 'n' }}"
     "{{ 'y' if 'abcd'.startswith(('x',) + ('a',)) else 'n' }}", {}),
    ("{{ 'abc'.startswith(['a']) }}", {}),
    ("{{ 'abc'.endswith(('c', 1), 0, 2) }}", {}),
    ("{{ 'abc'.startswith('a', '1') }}", {}),
    # Booleans are the integers 1 and 0 in arithmetic.
    ("{{ true + 1 }}|{{ true * 3 }}|{{ false - 1 }}|{{ true + true }}|{{ true / 2 }}|{{ -true }}|{{ +true }}|"
     "{{ 'ab' * true }}|{{ [true, true]|sum }}|{{ 7 // true }}|{{ true ** 2 }}|{{ 3 % true }}|{{ true + 1.5 }}", {}),
    ("{{ 1 / false }}", {}),
    # lstrip_blocks strips any white space (str.isspace) between a line start and a block or comment
    # tag; lines start after line feeds only, not after the other separators.
    ("a\n\u00a0{% if true %}b{% endif %}", {}),
    ("a\n\v\f\x1f{% if true %}b{% endif %}", {}),
    ("a\u2028  {% if true %}b{% endif %}", {}),
    (" \u3000\t{# c #}x\n\u0085\u2028 {% if true %}y{% endif %}", {}),
    ("a\n\u200b{% if true %}b{% endif %}|\n\u00a0{{ 'c' }}", {}),
    # A string added to a safe one is escaped, on either side; ~ joins without escaping.
    ("{{ '<b>'|safe + '<i>' }}|{{ '<i>' + '<b>'|safe }}|{{ '<b>'|safe ~ '<i>' }}|{{ ('a'|safe + '&') ~ '<' }}|"
     "{{ '<b>'|safe + '<i>'|safe }}", {}),
    ("{{ '<b>'|safe|e }}|{{ '<b>'|e|e }}|{{ '<b>'|e + '<' }}|{{ '<b>'|forceescape|forceescape }}|"
     "{{ 'y' if '<b>'|safe is escaped else 'n' }}{{ 'y' if '<b>' is escaped else 'n' }}", {}),
    ("{% for t in tools %}{{ \"Use the function '\"|safe + t.name + \"' to '\"|safe + t.description + \"'\\n\"|safe }}"
     "{% endfor %}", {"tools": [{"description": "Say \"hi\" & <b>'bye'</b>", "name": "f<x>"}]}),
    ("{% set x = '<a>'|safe %}{% set x = x + '<b>' %}{% set y = '<c>' %}{% set y = y + x %}"
     "{% set z = x ~ '<' %}{{ x }}|{{ y }}|{{ z + '<' }}", {}),
    ("{{ 'a' ~ '<' + '<b>'|safe + '&' }}|{{ '<b>'|safe + 'x' ~ '<' }}|{% set s = '<' %}{{ s + s|safe }}", {}),
    # Booleans are the integers 1 and 0 in comparisons, conversions and positions too.
    ("{{ true|int }}|{{ false|int }}|{{ true|float }}|{{ true|abs }}|{{ ['a', 'b'][true] }}|{{ 'abc'[true:] }}|"
     "{{ [true, 2, false]|max }}|{{ [3, true, 0.5]|min }}|{{ [1, true, 0.5, false]|sort|map('float')|join(',') }}", {}),
    ("{{ 'y' if true == 1 else 'n' }}{{ 'y' if false == 0.0 else 'n' }}{{ 'y' if true != 1 else 'n' }}"
     "{{ 'y' if 1 in [true] else 'n' }}{{ 'y' if true in [1.0] else 'n' }}{{ 'y' if 1 in [1.0] else 'n' }}"
     "{{ 'y' if 2 in [true] else 'n' }}{{ 'y' if [true] == [1] else 'n' }}", {}),
    ("{{ 'y' if true > 0 else 'n' }}{{ 'y' if false < true else 'n' }}{{ 'y' if 0.5 < true else 'n' }}"
     "{{ 'y' if true >= 1.0 else 'n' }}{{ 'y' if true <= 0 else 'n' }}{{ [1, 2, 3]|select('equalto', true)|join }}", {}),
    # None goes through the text filters as the text "None".
    ("{{ none|upper }}|{{ none|lower }}|{{ none|replace('o', '0') }}|{{ none|center(8) }}|{{ none|title }}|"
     "{{ none|capitalize }}|{{ none|wordcount }}|{{ none|lower|length }}|{{ x|upper }}", {"x": None}),
    ("{{ none|escape }}|{{ none|e }}|{{ none|forceescape }}|{{ none|striptags }}|{{ none|urlencode }}|"
     "{{ none|trim }}|{{ nothing|upper }}|{{ 5|center(5) }}|{{ 2.5|replace('.', ',') }}", {}),
    # Whitespace control belongs to the tags: their markers in string literals and plain text are text.
    ("{{ 'a%}\nb' }}|{{ 'c#}\nd' }}|{% set s = 'e%}\nf' %}{{ s }}", {}),
    ("x\n  {{ '  {% y' }}|{{ '\n\t{# z' }}\n50%}\nw", {}),
    ("{% if true %}\n  a\n  {% endif %}\n  {# c #}\nb {% if true %}c{% endif %}\n", {}),
    # The string method format: positional, numbered and named fields, steps and specifications.
    ("{{ '<{}|{}>'.format('a', 1) }}|{{ '{0}{1}{0}'.format('x', 'y') }}|{{ '{name}-{n}'.format(name='ab', n=2) }}|"
     "{{ '{{}}{}'.format(none) }}|{{ '{0[1]}{d.k}{d[k]}'.format([1, 2], d={'k': 'v'}) }}", {}),
    ("{{ '{:>6.2f}|{:08.3f}|{:,.2f}|{:e}|{:g}|{:-^9}|{:=+6d}'.format(3.14159, -2.5, 1234567.891, 12345.678, 0.0001, 'x', 42) }}|"
     "{{ '{:x<6}|{:^7}|{:+d}|{:#x}|{:b}|{:.1%}|{:05}|{:.3}'.format('ab', 'mid', 5, 255, 5, 0.256, 42, 'abcdef') }}|"
     "{{ '{}|{}|{:5}|{:<5}|{!r}|{!s}'.format(1.5, 2.0, 7, 7, 'q', 'q') }}", {}),
    ("{{ '{:.0}|{:.3}|{:#.3}|{:#}|{:8.2}'.format(3.14159, 0.0001, 2.5, 1e20, 1234567.891) }}|"
     "{{ '{:^011F}|{:>-011g}|{:=08}|{:07,}|{:08,}|{:010_x}|{:_b}|{:#_x}'.format(-2.5, 255, -7, 42, -1.5, 0, 255, 65535) }}", {}),
    ("{{ '{:,b}'.format(5) }}", {}),
    ("{{ '{:,}'.format('ab') }}", {}),
    ("{{ '{} {}'.format(1) }}", {}),
    ("{{ '{a}'.format(b=1) }}", {}),
    ("{{ '{0}{}'.format(1, 2) }}", {}),
    ("{{ 'a}b'.format() }}", {}),
    ("{{ '{:d}'.format(1.5) }}", {}),
    # Dictionary keys that are numbers, booleans or none; 1, true and 1.0 are one key.
    ("{% set d = {0: 'a', 512: 'b', 1: 'c'} %}{{ d[0] }}{{ d[512] }}{{ d[1] }}|{{ d[true] }}{{ d[1.0] }}{{ d[false] }}|"
     "{{ d|length }}|{% for k in d %}{{ k + 1 }},{% endfor %}|{{ d.keys()|sum }}", {}),
    ("{% set d = {1: 'a', true: 'b', 1.0: 'c'} %}{{ d|length }}{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}|"
     "{% set e = {true: 'a', 1: 'b'} %}{{ e[1] }}{% for k in e %}{{ 'y' if k is sameas true else 'n' }}{% endfor %}", {}),
    ("{% set d = {none: 'n', 2: 'x', '2': 'y'} %}{{ d[none] }}{{ d[2] }}{{ d['2'] }}{{ d.get(2) }}{{ d.get(3, 'z') }}|"
     "{{ 'y' if 2 in d else 'n' }}{{ 'y' if 3 in d else 'n' }}{{ 'y' if none in d else 'n' }}{{ 'y' if '2' in d else 'n' }}|"
     "{{ {'1': 5}.get(1) }}", {}),
    ("{% for k, v in {16384: 1, 0: 2, 512: 3}|dictsort %}{{ k }}:{{ v }},{% endfor %}|"
     "{% for k, v in {2: 'a', 1: 'b'}|items %}{{ k + 1 }}{{ v }}{% endfor %}|{{ {1: none}|tojson|replace(' ', '') }}{{ {true: 1}|tojson|replace(' ', '') }}|"
     "{% set d = dict([[1, 'p'], [true, 'q']]) %}{{ d[1] }}{{ d|length }}|{{ {1.5: 'a'}[1.5] }}{{ {0: 'z'}[-0.0] }}|"
     "{{ [{0: 'a'}, {0: 'b'}]|map(attribute=0)|join }}", {}),
    ("{% set d = {'a': 1} %}{{ {d: 1} }}", {}),
    # Constructs that the engine leaves out fail with an error naming them.
    ("{% for x in [1, [2, 3]] recursive %}{% if x is iterable %}{{ loop(x) }}{% else %}{{ x }}{% endif %}{% endfor %}", {},
     "Recursive loops"),
    ("{% for x in [1] %}{{ loop.depth }}{% endfor %}", {}, "loop.depth"),
    ("  {%+ if true %}x{% endif %}", {}, "'{%+'"),
    ("{% if true +%}\nx{% endif %}", {}, "'+%}'"),
    ("{% set x | upper %}abc{% endset %}{{ x }}", {}, "Filters on set blocks"),
    ("{{ {(1, 2): 'x'}[(1, 2)] }}", {}, "Tuple dictionary keys"),
    ("{{ '{:{w}}|'.format('a', w=3) }}", {}, "Nested fields"),
    ("{{ 'a,b,c'.rsplit(',', 1)|join('|') }}", {}, "rsplit"),
    ("{{ 'hello'.capitalize() }}", {}, "capitalize"),
    ("{{ 'abc'.find('c') }}", {}, "find"),
    ("{{ [1, 2].index(2) }}", {}, "List method 'index'"),
    ("{{ {'a': 1}.copy()|length }}", {}, "Dictionary method 'copy'"),
    # Where the two agree already.
    ("{% set ns = namespace(n=0) %}{% for x in xs %}{% set ns.n = ns.n + x %}{% endfor %}{{ ns.n }}", XS),
    ("{% for x in xs %}{% if loop.first %}[{% endif %}{{ x }}{% if not loop.last %}, {% endif %}{% if loop.last %}]{% endif %}{% endfor %}", XS),
    ("{{ xs|join('-') }}|{{ xs|first }}{{ xs|last }}|{{ xs|length }}|{{ xs|sum }}|{{ xs|max }}{{ xs|min }}", XS),
    ("{{ 'Hello'|upper }}{{ 'Hello'|lower }}|{{ 'a b c'.split()|join(',') }}|{{ 'a,b'.split(',')|length }}", {}),
    ("{{ 'abcdef'[1:3] }}|{{ 'abc'[::-1] }}|{{ xs[-1] }}|{{ xs[1:]|join }}", XS),
    ("{{ 'x' if xs else 'y' }}{{ 'z' if not xs }}|{{ 'd' if xs is defined }}|{{ 'u' if nothing is not defined }}", XS),
    ("{%- if true -%}  a  {%- endif -%}  |  {{- 'b' -}}  ", {}),
    ("{% for i in range(3) %}{{ i }}{% endfor %}|{% for i in range(1, 10, 4) %}{{ i }}{% endfor %}", {}),
    ("{{ [3, 1, 2]|sort|join }}|{{ ['b', 'A', 'a']|sort|join }}|{{ [1, 2, 2, 3]|unique|join }}", {}),
    ("{% for k, v in {'b': 1, 'a': 2}|dictsort %}{{ k }}{{ v }}{% endfor %}|{{ {'a': 1}|items|list|length }}", {}),
    ("{{ rows|selectattr('k', 'equalto', 'a')|map(attribute='v')|join }}|{{ rows|rejectattr('v', 'odd')|map(attribute='k')|join }}", {"rows": ROWS}),
    ("{{ xs|select('odd')|join }}|{{ xs|reject('odd')|join }}|{{ [0, 1, '', 'a']|select|list|length }}", XS),
    ("{{ '  a  '|trim }}|{{ 'xxaxx'|trim('x') }}|{{ 'a\nb'|indent(2) }}|{{ 'a b'|replace(' ', '_') }}|{{ 'ab'|center(6) }}|", {}),
    ("{{ 'hello world'|title }}|{{ 'one two'|wordcount }}|{{ 'a&b<c>'|e }}|{{ 'a b/c'|urlencode }}", {}),
    ("{{ 42|string ~ 'x' }}|{{ '42'|int + 1 }}|{{ '3.5'|float }}|{{ 3.7|int }}|{{ -3|abs }}|{{ 2.567|round(1) }}", {}),
    ("{{ [1, 2, 3, 4, 5]|batch(2)|map('join', ',')|join(';') }}|{{ [1, 2, 3]|batch(2, 0)|map('join')|join(';') }}", {}),
    ("{% macro greet(name, greeting='Hi') %}{{ greeting }} {{ name }}{% endmacro %}{{ greet('Ann') }}, {{ greet('Bo', greeting='Yo') }}", {}),
    ("{% filter upper %}abc{% endfilter %}|{% set x %}in{{ 1 }}{% endset %}{{ x }}", {}),
    ("{% for x in xs %}{% if x == 2 %}{% continue %}{% endif %}{{ x }}{% endfor %}", XS),
    ("{{ 2 ** 10 }} {{ 7 / 2 }} {{ 4 / 2 }} {{ 1 + 2 * 3 }} {{ 'a' ~ 1 ~ 'b' }} {{ 10 - 3 }}", {}),
    ("{{ messages[0].content }}|{{ messages|length }}|{% for m in messages %}{{ m.role }}:{{ m['content'] }};{% endfor %}",
     {"messages": [{"content": "Hi", "role": "user"}, {"content": "Hello", "role": "assistant"}]}),
    ("{{ raise_exception('stop') }}", {}),
    ("{{ 's' if 'x' is string }}{{ 'n' if 1 is number }}{{ 'o' if none is none }}{{ 'd' if 4 is divisibleby 2 }}", {}),
]

# Cases by behaviour: each group is a test of its own (Jinja2CasesTest.<group>).
NAN = {"n": "nan"}
GROUPS = [
    # Tag ends, quotes and string contents are read by code points: a combining mark, a joiner or a
    # variation selector after them is a character of its own.
    ("MarksAfterTags", [
        ("{{ 'a' }}\u0301|{% if true %}\u0301{% endif %}|{# c #}\u0301|{{ 'x' }}\u200d|{{ 'x' }}\ufe0f", {}),
        ("{{ 'e' ~ '\u0301' }}|{{ '\u05d1' ~ \"\u05b7\" }}|{{ '\u0301x'|length }}", {}),
        ("{% for x in [1] %}\u0301{{ x }}\u0301{% endfor %}\n\u0301", {}),
    ]),
    # String literals decode Python's escapes; an unknown escape keeps its backslash.
    ("StringEscapes", [
        ("{{ '\\x41|\\u00e9|\\U0001F600|\\101|\\N{BULLET}|\\N{bullet}|\\q|\\8|\\1234|\\777|\\d' }}", {}),
        ("{{ '\\a'|length }}|{{ '\\0'|length }}|{{ 'a\\\nb' }}|{{ \"\\x7e\\'\\\"\" }}|{{ 'é\\q' }}", {}),
        ("{{ '\\xZ1' }}", {}),
        ("{{ '\\u12' }}", {}),
        ("{{ '\\N{NO SUCH NAME}' }}", {}),
        ("{{ '\\U00110000' }}", {}),
    ]),
    # The format types n (d or g) and c (the character), odd centring, NaN without a sign.
    ("FormatTypes", [
        ("{{ '{:n}|{:n}|{:20n}|{:n}|{:n}|{:.3n}|{:#n}|{:n}|{:08n}|{:=+8n}|{:n}'.format(1234.5, 1234, 2.5, 2.0, 1e20, "
         "1234.5, 2.0, true, -3.5, -3, 123456789.0) }}", {}),
        ("{{ '{:c}|{:5c}|{:<3c}|{:c}'.format(65, 65, 233, 128512) }}", {}),
        ("{{ '[{:^5}|{:*^6}|{:^6}|{:^4}|{:-^8}]'.format('ab', 'abc', 7, 1.5, 'abc') }}", {}),
        ("{% set x = n|float %}{{ '{:E}|{:e}|{:G}|{:F}|{:+E}|{:n}|{:%}|{:.2}|{}'.format(x, -x, -x, -x, -x, -x, -x, -x, -x) }}|"
         "{{ '%E|%f|%+g|%s' % (-x, -x, -x, -x) }}|{{ -x }}", NAN),
        ("{{ '{:,n}'.format(1234) }}", {}),
        ("{{ '{:+c}'.format(65) }}", {}),
        ("{{ '{:c}'.format(-1) }}", {}),
        ("{{ '{:c}'.format(2.5) }}", {}),
        ("{{ '{:n}'.format('a') }}", {}),
    ]),
    # Field names: a step of digits in brackets is an integer, ":" and "!" in brackets belong to the
    # key, a step that finds nothing is undefined; !r writes Python's repr of a string.
    ("FormatFields", [
        ("{{ '{0[512]}'.format({512: 'z'}) }}|{{ '{0[1]}'.format({1: 'a', '1': 'b'}) }}|{{ '{0[1]}'.format('abc') }}|"
         "{{ '{0.zz}'.format({}) }}|{{ '{0[a:b]}'.format({'a:b': 1}) }}|{{ '{0[a!r]}'.format({'a!r': 2}) }}", {}),
        ("{{ '{0[1]}'.format({'1': 'b'}) }}|{{ '{0[5]}'.format([1]) }}|{{ '{0[1]}'.format([1, 2]) }}|"
         "{{ '{0.1}'.format({1: 'x', '1': 'y'}) }}|{{ '{0[00]}'.format([5]) }}|{{ '{0.a}'.format(none) }}|"
         "{{ '{0[1]}'.format({true: 't'}) }}|{{ '{0[x]:>3}'.format({'x': 'q'}) }}", {}),
        ("{{ '{!r}|{!r}|{!r}|{!r}|{!r}'.format(\"it's\", 'a\nb', 'q\"\\'', '\\\\', '\u00e9\u200b\x7f\t') }}|"
         "{{ '{!r:>8}|'.format('ab') }}|{{ '{0[a]!r}'.format({'a': 'x'}) }}|{{ '{!r}'.format(7) }}|{{ '{0[1]!r}'.format({}) }}", {}),
        ("{{ '{0.a.b}'.format({}) }}", {}),
        ("{{ '{0[]}'.format({}) }}", {}),
        ("{{ '{0[a}'.format({}) }}", {}),
        ("{{ '{0.zz:>3}|'.format({}) }}", {}),
        ("{{ '{0[9999999999999999999999]}'.format({}) }}", {}),
    ]),
    # sameas is identity: the same kind and value.
    ("Identity", [
        ("{% for a, b in [[none, none], [1, true], [true, true], [1, 1], ['a', 'a'], [1, 1.0], [false, 0], [x, none],"
         " [nothing, none], [0, none]] %}{{ 'y' if a is sameas b else 'n' }}{% endfor %}|{{ [none, none]|sort|join(',') }}",
         {"x": None}),
    ]),
    # Booleans are numbers, and integers stay integers through round.
    ("BooleansAndNumbers", [
        ("{{ 'y' if true is number else 'n' }}{{ 'y' if false is number else 'n' }}|{{ 2|round }}|{{ false|round }}|"
         "{{ true|round }}|{{ 3|round(1) }}|{{ 1234|round(-2) }}|{{ 2.4|round }}|{{ range(true)|join(',') }}|"
         "{{ range(false, 3, true)|join(',') }}|{{ -7|round }}", {}),
    ]),
    # Mappings give their keys to the filters that take a sequence; attributes may be integers or
    # names of digits, which find integer keys and indexes.
    ("Mappings", [
        ("{{ {'b': 1, 'a': 2}|sort|join(',') }}|{{ {'a': 1}|map('upper')|join }}|{{ {'b': 1, 'a': 2}|sort(reverse=true)|join }}|"
         "{{ {'b': 1, 'a': 2}|join('-') }}|{{ {2: 'x', 1: 'y'}|sum }}|"
         "{{ {'a': 0, 'b': 1}|select|join }}|{{ {1: 'a', 2: 'b', 3: 'c'}|reject('odd')|join }}|{{ {'a': 1, 'b': 2}|batch(1)|list|length }}|"
         "{{ {'b': 1, 'a': 2}|first }}{{ {'b': 1, 'a': 2}|last }}|{{ {1: 'x', 0: 'y'}|sort(attribute=0)|join }}|"
         "{{ 'cab'|sort(attribute='k')|join }}",
         {}),
        ("{{ [{0: 'b'}, {0: 'a'}]|sort(attribute=0)|map(attribute=0)|join }}|{{ [{0: 2}, {0: 3}]|sum(attribute=0) }}|"
         "{{ [{0: 2}, {0: 3}]|selectattr(0, 'even')|map(attribute=0)|join }}|"
         "{% for k, g in [{0: 'x'}, {0: 'x'}, {0: 'y'}]|groupby(0) %}{{ k }}{{ g|length }}{% endfor %}|"
         "{{ [[1, 2], [0, 4]]|rejectattr(0)|map(attribute=1)|join }}", {}),
        ("{{ [{0: 'b'}, {0: 'a'}]|sort(attribute='0')|map(attribute='0')|join }}|{{ [{0: 2}, {0: 3}]|sum(attribute='0') }}|"
         "{{ [{1: 'a'}]|map(attribute='1')|join }}|{{ [[5, 1], [2, 9]]|map(attribute='0')|join }}|"
         "{{ [[1, 2], [3, 4]]|max(attribute=1)|join }}|{{ ['ab']|map(attribute=0)|join }}|"
         "{{ [{'a': {1: 'i', '1': 's'}}]|map(attribute='a.1')|join }}|{{ [[1, 2], [3, 4]]|join(',', attribute='1') }}", {}),
    ]),
    # Text filters.
    ("TextFilters", [
        ("[{{ 'ab'|center(5) }}]|[{{ 'abc'|center(6) }}]|[{{ 'a'|center(4) }}]|[{{ 'ab'|center(7) }}]|[{{ 'abc'|center(8) }}]|"
         "[{{ 'e\u0301'|center(5) }}]", {}),
        ("{{ 'x-y'|title }}|{{ 'a_b c.d e/f (g) 3x \u00e9a-\u00dfb'|title }}|{{ 'hELLO-wORLD [x] {y <z \"q'|title }}|"
         "{{ \"they're\"|title }}", {}),
        ("{{ '\u00dfa'|capitalize }}|{{ '\u01c6a'|capitalize }}|{{ '\ufb01x'|capitalize }}|{{ 'x-Y'|capitalize }}", {}),
        ("{{ 'cab'|sort|join }}|{{ 'abca'|unique|join }}|{{ 'ab'|map('upper')|join }}|{{ 'ab'|join('-') }}", {}),
        ("{{ 'a,b c'|urlencode }}|{{ {'a b': 'c d,e', 'x': 1}|urlencode }}|{{ [('a b', 'c&d'), ('e', 2)]|urlencode }}|"
         "{{ 'a/b?c=d&e'|urlencode }}|{{ {'k/': '/v?'}|urlencode }}|{{ '\u00e9~!$*()'|urlencode }}|{{ [['k', 'v']]|urlencode }}", {}),
        ("{{ 1.5|wordcount }}|{{ 'a-b c.d'|wordcount }}|{{ 'ab_c d'|wordcount }}|{{ '1,5 x'|wordcount }}|{{ ' - '|wordcount }}|"
         "{{ 'e\u0301a \u00b2'|wordcount }}", {}),
        ("[{{ '  ab  '|trim('') }}]|[{{ 'xabx'|trim('') }}]|{{ [1, 2]|truncate }}|{{ {'a': 1}|truncate(3)|length }}", {}),
        ("{{ 'abc'.split('') }}", {}),
        ("{{ none|indent }}", {}),
        ("{{ 5|indent }}", {}),
        ("{{ 5|truncate }}", {}),
        ("{{ none|truncate }}", {}),
        ("{{ none|wordwrap }}", {}),
        ("{{ 5|wordwrap(3) }}", {}),
    ]),
    # A member of digits is an integer subscript.
    ("IntegerMembers", [
        ("{{ [5, 6].1 }}|{{ {0: 'a'}.0 }}|{% set xs = [[1, 2], [3]] %}{{ xs.0.1 }}{{ xs.1.0 }}|{{ 'abc'.1 }}|{{ [5].7 }}|"
         "{{ {'0': 's'}.0 }}", {}),
    ]),
    # Calls spread a sequence with * and a mapping with **.
    ("Unpacking", [
        ("{{ range(*[3])|join }}|{% macro m(a, b=2) %}{{ a }}{{ b }}{% endmacro %}{{ m(**{'a': 1}) }}|{{ m(*range(1, 3)) }}|"
         "{{ m(1, **{'b': 5}) }}|{{ m(*(7,)) }}|{{ 'ab'.replace(*['a', 'c']) }}|{{ dict(**{'x': 1})|length }}", {}),
    ]),
]

TOOLS = [{
    "function": {
        "description": "Current weather for a city",
        "name": "get_weather",
        "parameters": {"properties": {"city": {"description": "City name", "type": "string"}},
                       "required": ["city"], "type": "object"},
        "return": {"description": "The weather", "type": "string"},
    },
    "type": "function",
}]

CONVERSATIONS = {
    "plain": {
        "add_generation_prompt": True,
        "bos_token": "<s>",
        "date_string": "26 Jul 2024",
        "eos_token": "</s>",
        "messages": [
            {"content": "Be brief.", "role": "system"},
            {"content": "Hi!", "role": "user"},
            {"content": "Hello.", "role": "assistant"},
            {"content": "Weather?", "role": "user"},
        ],
    },
    "user-only": {
        "add_generation_prompt": True,
        "bos_token": "<s>",
        "eos_token": "</s>",
        "messages": [{"content": "What is the weather in Paris?", "role": "user"}],
    },
    "tools": {
        "add_generation_prompt": True,
        "bos_token": "<s>",
        "date_string": "26 Jul 2024",
        "eos_token": "</s>",
        "messages": [{"content": "Weather in Paris?", "role": "user"}],
        "tools": TOOLS,
    },
    "system-tool-call": {
        "add_generation_prompt": True,
        "bos_token": "<s>",
        "date_string": "26 Jul 2024",
        "eos_token": "</s>",
        "messages": [
            {"content": "Be brief.", "role": "system"},
            {"content": "Weather in Paris?", "role": "user"},
            {"content": "", "role": "assistant",
             "tool_calls": [{"function": {"arguments": {"city": "Paris"}, "name": "get_weather"},
                             "id": "call12345", "type": "function"}]},
            {"content": "sunny", "name": "get_weather", "role": "tool", "tool_call_id": "call12345"},
        ],
        "tools": TOOLS,
    },
    "tool-call": {
        "add_generation_prompt": True,
        "bos_token": "<s>",
        "date_string": "26 Jul 2024",
        "eos_token": "</s>",
        "messages": [
            {"content": "Weather in Paris?", "role": "user"},
            {"content": "", "role": "assistant",
             "tool_calls": [{"function": {"arguments": "{\"city\": \"Paris\"}", "name": "get_weather"},
                             "id": "call12345", "type": "function"}]},
            {"content": "sunny", "name": "get_weather", "role": "tool", "tool_call_id": "call12345"},
        ],
        "tools": TOOLS,
    },
}


def sorted_keys(value):
    # The engine reads host objects with their keys in ascending order; the contexts are written
    # so, and Jinja2 then iterates them in the same order.
    if isinstance(value, dict):
        assert list(value) == sorted(value), value
        for v in value.values():
            sorted_keys(v)
    elif isinstance(value, list):
        for v in value:
            sorted_keys(v)


def main():
    env = environment()
    cases = []
    for case in CASES:
        source, context = case[0], case[1]
        sorted_keys(context)
        row = {"template": source, "context": context}
        row.update(run(env, source, context))
        if len(case) > 2:
            row["refused"] = case[2]
        cases.append(row)
    for group, rows in GROUPS:
        for case in rows:
            source, context = case[0], case[1]
            sorted_keys(context)
            row = {"group": group, "template": source, "context": context}
            row.update(run(env, source, context))
            if len(case) > 2:
                row["refused"] = case[2]
            cases.append(row)
    renders = []
    folder = os.path.join(HERE, "..", "..", "..", "shared", "fixtures", "chat-templates")
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".jinja"):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            source = f.read()
        for conversation, context in CONVERSATIONS.items():
            sorted_keys(context)
            row = {"file": name, "conversation": conversation}
            row.update(digests(run(env, source, context)))
            renders.append(row)
    document = {
        "jinja2": jinja2.__version__,
        # What strftime_now gave, by format, for the tests to put in place of today's date.
        "dates": {f: FIXED_DATE.strftime(f) for f in ("%Y-%m-%d", "%B %d, %Y", "%d %b %Y")},
        "conversations": CONVERSATIONS,
        "cases": cases,
        "chatTemplates": renders,
    }
    with open(os.path.join(HERE, "Jinja2Cases.json"), "w", encoding="utf-8") as f:
        json.dump(document, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print(f"{len(cases)} cases, {len(renders)} chat-template renders with Jinja2 {jinja2.__version__}", file=sys.stderr)


if __name__ == "__main__":
    main()
