#include "templates/values/BraceFormat.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/Text/Unicode.h"
#include "templates/JinjaError.h"
#include "templates/detail/RenderClock.h"
#include "templates/detail/Text.h"
#include "templates/values/PercentFormat.h"

namespace jinja::detail {

namespace {

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct Layout {
  std::string_view fill = " ";  // one code point (a view of the format field's text)
  char align = 0;          // '<', '>', '^', '=' or 0 for the value's default
  char sign = 0;           // '+', '-', ' ' or 0
  bool alternate = false;
  std::size_t width = 0;
  char grouping = 0;  // ',', '_' or 0
  std::optional<std::size_t> precision;
  char type = 0;
};

// "[[fill]align][sign][#][0][width][,|_][.precision][type]"
Layout parseLayout(std::string_view text) {
  Layout layout;
  std::size_t i = 0;
  auto isAlign = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  std::size_t first = 0;
  if (!text.empty()) platform::text::nextScalar(text, first);  // the length of the first code point
  bool filled = false;  // a fill character written before the alignment
  if (first < text.size() && isAlign(text[first])) {
    layout.fill = text.substr(0, first);
    layout.align = text[first];
    filled = true;
    i = first + 1;
  } else if (!text.empty() && isAlign(text[0])) {
    layout.align = text[0];
    i = 1;
  }
  if (i < text.size() && (text[i] == '+' || text[i] == '-' || text[i] == ' ')) layout.sign = text[i++];
  if (i < text.size() && text[i] == '#') {
    layout.alternate = true;
    ++i;
  }
  if (i < text.size() && text[i] == '0') {  // zeros fill, after the sign unless aligned otherwise
    if (!filled) layout.fill = "0";
    if (!layout.align) layout.align = '0';  // '=' for numbers, '<' for text
    ++i;
  }
  auto number = [&](std::size_t& into) {
    while (i < text.size() && isDigit(text[i])) {
      into = into * 10 + static_cast<std::size_t>(text[i++] - '0');
      if (into > Value::maxStringBytes) throw JinjaError::runtime("Format width too large");
    }
  };
  number(layout.width);
  if (i < text.size() && (text[i] == ',' || text[i] == '_')) layout.grouping = text[i++];
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i >= text.size() || !isDigit(text[i])) throw JinjaError::runtime("Format specifier missing precision");
    std::size_t precision = 0;
    number(precision);
    layout.precision = precision;
  }
  if (i < text.size()) layout.type = text[i++];
  if (i < text.size()) throw JinjaError::runtime("Invalid format specifier '" + std::string(text) + "'");
  return layout;
}

// `body` padded with the fill to the width; for '=' the fill goes after the first `lead` bytes
// (the sign and the base prefix).
std::string pad(std::string body, const Layout& layout, char align, std::size_t lead) {
  const std::size_t length = codePoints(body);
  if (length >= layout.width) return body;
  const std::size_t missing = layout.width - length;
  checkStringSize(body.size() + missing * layout.fill.size());
  auto fill = [&layout](std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += layout.fill;
    return out;
  };
  switch (align) {
    case '<': return body + fill(missing);
    case '^': return fill(missing / 2) + body + fill(missing - missing / 2);
    case '=': return body.insert(lead, fill(missing));
    default: return fill(missing) + body;
  }
}

// Separators every `every` digits of the first run of digits (after a base prefix):
// "1234567.5" => "1,234,567.5";  "0b11111111", 4 => "0b1111_1111".
std::string grouped(std::string body, char separator, std::size_t every) {
  std::size_t begin = 0;
  while (begin < body.size() && !isDigit(body[begin])) ++begin;
  if (begin + 1 < body.size() && body[begin] == '0' && std::isalpha(static_cast<unsigned char>(body[begin + 1])))
    begin += 2;
  std::size_t end = begin;
  while (end < body.size() && std::isxdigit(static_cast<unsigned char>(body[end])) && (every == 4 || isDigit(body[end])))
    ++end;
  const std::size_t digits = end - begin;
  if (digits <= every) return body;
  std::string out;
  out.reserve(body.size() + (digits - 1) / every);
  out.append(body, 0, begin);
  for (std::size_t k = 0; k < digits; ++k) {
    if (k > 0 && (digits - k) % every == 0) out += separator;
    out += body[begin + k];
  }
  out.append(body, end, std::string::npos);
  return out;
}

std::string typeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::boolean: return "bool";
    case Value::Kind::int_: return "int";
    case Value::Kind::double_: return "float";
    case Value::Kind::string: return "str";
    case Value::Kind::array: return "list";
    case Value::Kind::object: return "dict";
    case Value::Kind::null: return "NoneType";
    case Value::Kind::undefined: return "Undefined";
    default: return "object";
  }
}

// A double with a precision and no type, as Python writes it: 'g' with at least one digit after the
// point of a fixed form, and the scientific form from exponent p - 1 on: 3.14159, .0 => "3e+00".
std::string generalDouble(double d, const Layout& layout) {
  const std::size_t p = std::max<std::size_t>(layout.precision.value_or(0), 1);
  std::string sign = layout.sign == '+' || layout.sign == ' ' ? std::string(1, layout.sign) : "";
  if (layout.alternate) sign += '#';  // keeps the point and the trailing zeros
  if (!std::isfinite(d)) return percentFormat("%" + sign + "g", Value::array({Value(std::isnan(d) ? std::fabs(d) : d)}));
  const std::string scientific = percentFormat("%" + sign + "." + std::to_string(p - 1) + "e", Value::array({Value(d)}));
  const int exponent = std::stoi(scientific.substr(scientific.find('e') + 1));
  auto trimmed = [&layout](std::string text, bool keepOne) {  // trailing zeros of the fraction go
    if (layout.alternate) return text;
    const std::size_t point = text.find('.');
    if (point == std::string::npos) return keepOne ? text + ".0" : text;
    const std::size_t end = text.find_first_of("eE", point);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    std::size_t last = stop;
    while (last > point + 1 && text[last - 1] == '0') --last;
    if (last == point + 1) last = keepOne ? point + 2 : point;
    return text.substr(0, last) + text.substr(stop);
  };
  if (exponent >= -4 && exponent < static_cast<int>(p) - 1) {
    const std::string fixed =
        percentFormat("%" + sign + "." + std::to_string(static_cast<int>(p) - 1 - exponent) + "f", Value::array({Value(d)}));
    return trimmed(fixed, true);
  }
  return trimmed(scientific, false);
}

// The character of code point `n`: 65 => "A".
std::string character(std::int64_t n, const Layout& layout) {
  if (layout.sign) throw JinjaError::runtime("Sign not allowed with integer format specifier 'c'");
  if (layout.alternate) throw JinjaError::runtime("Alternate form (#) not allowed with integer format specifier 'c'");
  if (n < 0 || n > 0x10FFFF) throw JinjaError::runtime("%c arg not in range(0x110000)");
  if (n >= 0xD800 && n <= 0xDFFF) throw JinjaError::runtime("%c arg is a surrogate, which no text can hold");
  std::string out;
  platform::text::appendUtf8(out, static_cast<char32_t>(n));
  return out;
}

std::string formatNumber(const Value& v, const Layout& layout) {
  const bool integer = v.isInt() || v.isBoolean();
  char type = layout.type;
  // 'n' is 'd' or 'g' without a locale's separators.
  if (type == 'n' && layout.grouping) throw JinjaError::runtime("Cannot specify '" + std::string(1, layout.grouping) + "' with 'n'.");
  if (type == 'n') type = integer ? 'd' : 'g';
  if (!type && integer) type = 'd';
  if (layout.grouping && type == 'c')
    throw JinjaError::runtime("Cannot specify '" + std::string(1, layout.grouping) + "' with 'c'.");
  if (layout.grouping == ',' && (type == 'b' || type == 'o' || type == 'x' || type == 'X'))
    throw JinjaError::runtime("Cannot specify ',' with '" + std::string(1, type) + "'.");
  std::string body;
  if (!type && layout.precision) {
    body = generalDouble(v.asDouble(), layout);
  } else if (!type) {
    std::string printed = v.description();  // a double as it prints
    if (layout.alternate && std::isfinite(v.asDouble()) && printed.find('.') == std::string::npos)
      printed.insert(std::min(printed.find('e'), printed.size()), ".");  // 1e+20 => 1.e+20
    const bool signed_ = (layout.sign == '+' || layout.sign == ' ') && !printed.starts_with('-');
    body = signed_ ? std::string(1, layout.sign) + printed : printed;
  } else if (type == 'd' || type == 'x' || type == 'X' || type == 'o' || type == 'b' || type == 'c') {
    if (!integer)
      throw JinjaError::runtime("Unknown format code '" + std::string(1, type) + "' for object of type 'float'");
    if (layout.precision) throw JinjaError::runtime("Precision not allowed in integer format specifier");
    const std::int64_t n = v.isBoolean() ? std::int64_t{v.asBool()} : v.asInt();
    if (type == 'c') {
      body = character(n, layout);
    } else if (type == 'b') {
      std::uint64_t magnitude =
          n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
      std::string digits;
      do {
        digits.insert(digits.begin(), static_cast<char>('0' + (magnitude & 1)));
        magnitude >>= 1;
      } while (magnitude > 0);
      body = std::string(n < 0 ? "-" : layout.sign == '+' ? "+" : layout.sign == ' ' ? " " : "") +
             (layout.alternate ? "0b" : "") + digits;
    } else {
      std::string pattern = "%";
      if (layout.sign == '+' || layout.sign == ' ') pattern += layout.sign;
      if (layout.alternate) pattern += '#';
      pattern += type;
      body = percentFormat(pattern, Value::array({Value(n)}));
    }
  } else if (type == 'e' || type == 'E' || type == 'f' || type == 'F' || type == 'g' || type == 'G' || type == '%') {
    double d = v.isBoolean() ? (v.asBool() ? 1.0 : 0.0) : v.toDouble();
    if (std::isnan(d)) d = std::fabs(d);  // a NaN prints without a sign, whatever its sign bit
    if (type == '%') d *= 100;
    std::string pattern = "%";
    if (layout.sign == '+' || layout.sign == ' ') pattern += layout.sign;
    if (layout.alternate) pattern += '#';
    pattern += '.';
    pattern += std::to_string(layout.precision.value_or(6));
    pattern += type == '%' ? 'f' : type;
    body = percentFormat(pattern, Value::array({Value(d)}));
    if (type == '%') body += '%';
  } else {
    throw JinjaError::runtime("Unknown format code '" + std::string(1, type) + "' for object of type '" + typeName(v) +
                              "'");
  }
  std::size_t lead = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
  const bool prefixed = layout.alternate && body.size() >= lead + 2 && body[lead] == '0' &&
                        std::isalpha(static_cast<unsigned char>(body[lead + 1]));
  if (prefixed) lead += 2;  // after "0x", "0o" or "0b"
  const char align = layout.align == '0' ? '=' : layout.align ? layout.align : '>';
  if (layout.grouping) {
    const std::size_t every = type == 'b' || type == 'o' || type == 'x' || type == 'X' ? 4 : 3;
    // Zeros that pad a grouped number are grouped with its digits: 42, "06," => "00,042".
    if (align == '=' && layout.fill == "0") {
      std::size_t digits = lead;
      while (digits < body.size() && (every == 4 ? std::isxdigit(static_cast<unsigned char>(body[digits])) != 0
                                                 : isDigit(body[digits])))
        ++digits;
      digits -= lead;
      const std::size_t rest = body.size() - digits;
      // The fewest digits that, grouped, fill the width: w + (w - 1) / every >= width - rest.
      const std::size_t target = layout.width > rest ? layout.width - rest : 0;
      std::size_t wanted = std::max(digits, target > 0 ? target - (target - 1) / (every + 1) : 0);
      while (wanted + (wanted - 1) / every < target) ++wanted;
      checkStringSize(wanted);
      body.insert(lead, wanted - digits, '0');
    }
    body = grouped(std::move(body), layout.grouping, every);
  }
  return pad(std::move(body), layout, align, lead);
}

std::string formatField(const Value& v, std::string_view specText) {
  if (specText.empty()) return v.description();
  const Layout layout = parseLayout(specText);
  if (v.isNumeric() || v.isBoolean()) return formatNumber(v, layout);
  if (!v.isString())
    throw JinjaError::runtime("unsupported format string passed to " + typeName(v) + ".__format__");
  if (layout.type && layout.type != 's')
    throw JinjaError::runtime("Unknown format code '" + std::string(1, layout.type) + "' for object of type 'str'");
  if (layout.grouping) throw JinjaError::runtime("Cannot specify '" + std::string(1, layout.grouping) + "' with 's'.");
  if (layout.sign) throw JinjaError::runtime("Sign not allowed in string format specifier");
  if (layout.alternate) throw JinjaError::runtime("Alternate form (#) not allowed in string format specifier");
  if (layout.align == '=') throw JinjaError::runtime("'=' alignment not allowed in string format specifier");
  std::string body = v.asString();
  if (layout.precision) {  // the first `precision` code points
    std::size_t taken = 0, at = 0;
    while (at < body.size() && taken < *layout.precision) {
      ++at;
      while (at < body.size() && (static_cast<unsigned char>(body[at]) & 0xC0) == 0x80) ++at;
      ++taken;
    }
    body.resize(at);
  }
  return pad(std::move(body), layout, layout.align == '0' || !layout.align ? '<' : layout.align, 0);
}

// The value `name` ("0", "", "key", then ".member" and "[key]" steps) stands for.
const Value& fieldValue(std::string_view name, const Arguments& args, const KeywordArguments& kwargs,
                        std::size_t& automatic, bool& numbered, Value& storage) {
  std::size_t end = 0;
  while (end < name.size() && name[end] != '.' && name[end] != '[') ++end;
  const std::string_view head = name.substr(0, end);
  const Value* value;
  if (head.empty() || std::all_of(head.begin(), head.end(), isDigit)) {
    std::size_t index;
    if (head.empty()) {
      if (numbered)
        throw JinjaError::runtime("cannot switch from numbered fields to automatic field numbering");
      index = automatic++;
    } else {
      if (automatic > 0)
        throw JinjaError::runtime("cannot switch from automatic field numbering to numbered fields");
      numbered = true;
      index = 0;
      for (char c : head) {
        index = index * 10 + static_cast<std::size_t>(c - '0');
        if (index > args.size()) break;
      }
    }
    if (index >= args.size())
      throw JinjaError::runtime("Replacement index " + (head.empty() ? std::to_string(index) : std::string(head)) +
                                " out of range for positional args tuple");
    value = &args[index];
  } else {
    const auto found = kwargs.find(std::string(head));
    if (found == kwargs.end()) throw JinjaError::runtime("Format field '" + std::string(head) + "' has no argument");
    value = &found->second;
  }
  // Steps: ".name" reads a member; "[key]" an element or an integer key when the key is all
  // digits, a member otherwise. A step that finds nothing gives undefined, and a step past it fails.
  std::size_t at = end;
  while (at < name.size()) {
    if (value->isUndefined()) throw JinjaError::runtime("Format field '" + std::string(name) + "' steps past an undefined value");
    std::string key;
    bool index = false;
    if (name[at] == '.') {
      std::size_t stop = at + 1;
      while (stop < name.size() && name[stop] != '.' && name[stop] != '[') ++stop;
      key = std::string(name.substr(at + 1, stop - at - 1));
      if (key.empty()) throw JinjaError::runtime("Empty attribute in format string");
      at = stop;
    } else {
      const std::size_t close = name.find(']', at);
      if (close == std::string_view::npos) throw JinjaError::runtime("Missing ']' in format string");
      key = std::string(name.substr(at + 1, close - at - 1));
      if (key.empty()) throw JinjaError::runtime("Empty attribute in format string");
      index = std::all_of(key.begin(), key.end(), isDigit);
      at = close + 1;
      if (at < name.size() && name[at] != '.' && name[at] != '[')
        throw JinjaError::runtime("Only '.' or '[' may follow ']' in format field specifier");
    }
    Value next = Value::undefined();
    if (index) {
      if (key.size() > 18) throw JinjaError::runtime("Too many decimal digits in format string");
      const std::int64_t i = std::stoll(key);
      if (value->isArray()) {
        if (static_cast<std::uint64_t>(i) < value->asArray().size()) next = value->asArray()[static_cast<std::size_t>(i)];
      } else if (value->isString()) {
        if (std::optional<std::string> c = characterAt(value->asString(), i)) next = Value(std::move(*c));
      } else if (value->isObject()) {
        if (const Value* member = Value::findKey(value->asObject(), Value(i))) next = *member;
      }
    } else if (value->isObject()) {
      if (const Value* member = value->asObject().get(key)) next = *member;
    }
    storage = std::move(next);
    value = &storage;
  }
  return *value;
}

// Python's repr of a string: "it's" => "\"it's\"";  "a\nb" => "'a\\nb'".
std::string pythonRepr(std::string_view text) {
  const char quote = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t from = at;
    const char32_t c = platform::text::nextScalar(text, at);
    using platform::text::GeneralCategory;
    const GeneralCategory category = platform::text::generalCategory(c);
    const bool printable = c == ' ' || !(category == GeneralCategory::Cc || category == GeneralCategory::Cf ||
                                         category == GeneralCategory::Cs || category == GeneralCategory::Co ||
                                         category == GeneralCategory::Cn || category == GeneralCategory::Zs ||
                                         category == GeneralCategory::Zl || category == GeneralCategory::Zp);
    if (c == '\\' || c == static_cast<char32_t>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (printable) {
      out.append(text, from, at - from);
    } else {
      char escape[12];
      std::snprintf(escape, sizeof escape, c < 0x100 ? "\\x%02x" : c < 0x10000 ? "\\u%04x" : "\\U%08x",
                    static_cast<unsigned>(c));
      out += escape;
    }
  }
  out += quote;
  return out;
}

}  // namespace

std::string braceFormat(const std::string& format, const Arguments& args, const KeywordArguments& kwargs) {
  std::string out;
  out.reserve(format.size());
  countWork(format.size());
  std::size_t automatic = 0;
  bool numbered = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '}') {
      if (i + 1 < format.size() && format[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw JinjaError::runtime("Single '}' encountered in format string");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    // The field runs to its matching "}"; a "[...]" may hold braces.
    std::size_t close = i + 1;
    for (bool inKey = false; close < format.size(); ++close) {
      if (format[close] == '[') inKey = true;
      else if (format[close] == ']') inKey = false;
      else if (!inKey && (format[close] == '}' || format[close] == '{')) break;
    }
    if (close >= format.size()) throw JinjaError::runtime("Single '{' encountered in format string");
    if (format[close] == '{') throw JinjaError::runtime("Nested fields in a format field's layout are not supported");
    std::string_view field(format.data() + i + 1, close - i - 1);
    // The name ends at the first ':' or '!' outside a "[...]" key: "0[a:b]:>4" => "0[a:b]", ">4".
    std::size_t nameEnd = 0;
    for (bool inKey = false; nameEnd < field.size(); ++nameEnd) {
      if (field[nameEnd] == '[') inKey = true;
      else if (field[nameEnd] == ']') inKey = false;
      else if (!inKey && (field[nameEnd] == ':' || field[nameEnd] == '!')) break;
    }
    std::string_view specText;
    if (const std::size_t colon = field.find(':', nameEnd); colon != std::string_view::npos) {
      specText = field.substr(colon + 1);
      field = field.substr(0, colon);
    }
    char conversion = 0;
    if (nameEnd < field.size() && field[nameEnd] == '!') {
      const std::size_t bang = nameEnd;
      if (bang + 2 != field.size()) throw JinjaError::runtime("expected ':' after conversion specifier");
      conversion = field[bang + 1];
      if (conversion != 's' && conversion != 'r')
        throw JinjaError::runtime("Conversion '!" + std::string(1, conversion) +
                                  "' in format strings is not supported");
      field = field.substr(0, bang);
    }
    Value storage;
    const Value& value = fieldValue(field, args, kwargs, automatic, numbered, storage);
    std::string piece;
    if (conversion) {
      const Value text = conversion == 'r' && value.isString()      ? Value(pythonRepr(value.asString()))
                         : conversion == 'r' && value.isUndefined() ? Value("Undefined")
                                                                    : Value(value.description());
      piece = formatField(text, specText);
    } else {
      piece = formatField(value, specText);
    }
    reserveFor(out, piece.size());
    out += piece;
    i = close;
  }
  return out;
}

}  // namespace jinja::detail
