// Templates rendered against Jinja2's own outputs (Jinja2Cases.json, written by jinja2_cases.py with
// Jinja2 in the setting chat-template hosts use: sandboxed, trim_blocks, lstrip_blocks, loop
// controls). Each case renders byte for byte as Jinja2 does, fails where Jinja2 fails, or, for a
// construct the engine leaves out, fails with an error that names it. The real chat templates' renders
// are held as digests of Jinja2's outputs, which copy much of the fixtures' text.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/Net/Sha256.h"
#include "platform/System/Json.h"
#include "templates/JinjaError.h"
#include "templates/Template.h"
#include "templates/TemplateException.h"
#include "testsupport/Fixtures.h"

namespace jinja {
namespace {

namespace json = platform::json;

const Template::Options chatOptions{.lstripBlocks = true, .trimBlocks = true};

const json::Value& document() {
  static const json::Value doc =
      json::parseFile((testsupport::sourceDir() / "templates" / "tests" / "Jinja2Cases.json").string());
  return doc;
}

Template::Context contextOf(const json::Value& object) {
  Template::Context context;
  for (const auto& [key, value] : object.asObject()) context[key] = Value::fromAny(value);
  return context;
}

struct Outcome {
  bool failed = false;
  std::string text;  // the output, or the error's message
};

Outcome renderCase(const std::string& source, const Template::Context& context) {
  try {
    return {false, Template(source, chatOptions).render(context)};
  } catch (const JinjaError& e) {
    return {true, e.what()};
  } catch (const TemplateException& e) {
    return {true, e.what()};
  }
}

// The group a case belongs to; the cases written before the groups have none.
std::string groupOf(const json::Value& row) {
  const json::Value* group = row.find("group");
  return group ? group->asString() : std::string();
}

// Renders the cases of one group and compares each with Jinja2's outcome.
void checkGroup(const std::string& group) {
  int equal = 0, refused = 0, failedAlike = 0, total = 0;
  for (const json::Value& row : document().at("cases").asArray()) {
    if (groupOf(row) != group) continue;
    ++total;
    const std::string source = row.at("template").asString();
    const Outcome ours = renderCase(source, contextOf(row.at("context")));
    if (const json::Value* refusal = row.find("refused")) {
      EXPECT_TRUE(ours.failed) << source << "\nrendered " << ours.text << " instead of refusing";
      EXPECT_NE(ours.text.find(refusal->asString()), std::string::npos)
          << source << "\nerror " << ours.text << " does not name " << refusal->asString();
      refused += ours.failed && ours.text.find(refusal->asString()) != std::string::npos ? 1 : 0;
    } else if (const json::Value* error = row.find("error")) {
      EXPECT_TRUE(ours.failed) << source << "\nrendered " << ours.text << "; Jinja2: " << error->asString();
      failedAlike += ours.failed ? 1 : 0;
    } else {
      const std::string& expected = row.at("output").asString();
      EXPECT_FALSE(ours.failed) << source << "\n" << ours.text;
      EXPECT_EQ(ours.text, expected) << source;
      equal += !ours.failed && ours.text == expected ? 1 : 0;
    }
  }
  EXPECT_GT(total, 0) << "no cases in group " << group;
  std::cout << equal << " cases render byte for byte as Jinja2, " << failedAlike << " fail where it fails, "
            << refused << " are refused by name, of " << total << "\n";
}

const std::set<std::string> groups = {"",         "MarksAfterTags",     "StringEscapes", "FormatTypes",
                                      "FormatFields", "Identity",       "BooleansAndNumbers", "Mappings",
                                      "TextFilters",  "IntegerMembers", "Unpacking"};

TEST(Jinja2CasesTest, EveryGroupOfCasesHasItsTest) {
  for (const json::Value& row : document().at("cases").asArray())
    EXPECT_TRUE(groups.contains(groupOf(row))) << "group " << groupOf(row) << " has no test here";
}

TEST(Jinja2CasesTest, CasesRenderAsJinja2OrNameWhatIsLeftOut) { checkGroup(""); }
// Tag ends, quotes and string contents followed by a combining mark, a joiner or a variation selector.
TEST(Jinja2CasesTest, MarksAfterTags) { checkGroup("MarksAfterTags"); }
TEST(Jinja2CasesTest, StringEscapes) { checkGroup("StringEscapes"); }
TEST(Jinja2CasesTest, FormatTypes) { checkGroup("FormatTypes"); }
TEST(Jinja2CasesTest, FormatFields) { checkGroup("FormatFields"); }
TEST(Jinja2CasesTest, Identity) { checkGroup("Identity"); }
TEST(Jinja2CasesTest, BooleansAndNumbers) { checkGroup("BooleansAndNumbers"); }
TEST(Jinja2CasesTest, Mappings) { checkGroup("Mappings"); }
TEST(Jinja2CasesTest, TextFilters) { checkGroup("TextFilters"); }
TEST(Jinja2CasesTest, IntegerMembers) { checkGroup("IntegerMembers"); }
TEST(Jinja2CasesTest, Unpacking) { checkGroup("Unpacking"); }

std::string read(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Renders that differ from Jinja2 by design. This engine's tojson writes compact or two-space
// `"key" : value` JSON where the hosts' tojson writes `"key": value`: those renders agree once
// white space is left out (the contexts hold their keys in ascending order, the order tojson writes).
// A member of an undefined name is undefined here, where Jinja2 fails, and a string added to a
// dictionary takes its printed form (the tool call arguments of system-tool-call are a mapping).
const std::map<std::string, std::string>& byDesign() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> rows;
    for (const char* conversation : {"plain", "user-only", "tools", "tool-call", "system-tool-call"})
      rows[std::string("firefunction-v2.jinja ") + conversation] = "undefined";
    for (const char* file : {"deepseek-v3.1", "functionary-medium-v3.2"})
      rows[std::string(file) + ".jinja system-tool-call"] = "undefined";
    for (const char* file : {"command-r-plus-tool-use", "command-r7b-12-2024-tool-use", "granite-3.3-2b-instruct",
                             "kimi-k2", "llama-3.1-8b-instruct", "llama-3.2-3b-instruct", "mistral-nemo-instruct-2407",
                             "mistral-small-3.2-24b-instruct-2506", "qwen2.5-7b-instruct", "qwen3-0.6b", "qwq-32b",
                             "hermes-2-pro-llama-3-8b-tool-use", "tencent-hy3"})
      for (const char* conversation : {"tools", "tool-call", "system-tool-call"})
        rows[std::string(file) + ".jinja " + conversation] = "tojson";
    rows["gpt-oss-120b.jinja system-tool-call"] = "tojson";
    return rows;
  }();
  return table;
}

// Renders that reach a construct the engine leaves out, with the text its error names.
const std::map<std::string, std::string>& refusedRenders() {
  static const std::map<std::string, std::string> table = {};
  return table;
}

std::string withoutWhiteSpace(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\n') out.push_back(c);
  return out;
}

std::string sha256(const std::string& text) {
  platform::net::Sha256 digest;
  digest.update(text);
  return digest.finalizeHex();
}

// Our output with today's date, as strftime_now writes it, replaced by the fixture's fixed date in
// each format the templates use.
std::string withFixedDate(std::string out, const json::Value& dates) {
  for (const auto& [format, fixed] : dates.asObject()) {
    const std::string& fixedText = fixed.asString();
    const std::string today = Template("{{ strftime_now('" + format + "') }}").render({});
    for (std::size_t at = out.find(today); at != std::string::npos; at = out.find(today, at + fixedText.size()))
      out.replace(at, today.size(), fixedText);
  }
  return out;
}

TEST(Jinja2CasesTest, RealChatTemplatesRenderAsJinja2) {
  const std::filesystem::path folder = testsupport::fixturesDir() / "chat-templates";
  PARLET_REQUIRE_FIXTURE(folder);
  const json::Value& conversations = document().at("conversations");
  const json::Value& dates = document().at("dates");
  int equal = 0, failedAlike = 0, differing = 0, refused = 0, total = 0;
  for (const json::Value& row : document().at("chatTemplates").asArray()) {
    const std::string file = row.at("file").asString(), conversation = row.at("conversation").asString();
    const std::string label = file + " " + conversation;
    const std::filesystem::path path = folder / file;
    if (!std::filesystem::exists(path)) {
      ADD_FAILURE() << "missing fixture " << path;
      continue;
    }
    ++total;
    Outcome ours = renderCase(read(path), contextOf(conversations.at(conversation)));
    if (!ours.failed) ours.text = withFixedDate(ours.text, dates);
    if (auto refusal = refusedRenders().find(label); refusal != refusedRenders().end()) {
      EXPECT_TRUE(ours.failed && ours.text.find(refusal->second) != std::string::npos) << label << ": " << ours.text;
      ++refused;
      continue;
    }
    auto reason = byDesign().find(label);
    if (reason != byDesign().end() && reason->second == "undefined") {
      EXPECT_FALSE(ours.failed) << label << ": " << ours.text;
      ++differing;
      continue;
    }
    if (const json::Value* error = row.find("error")) {
      EXPECT_TRUE(ours.failed) << label << " rendered; Jinja2: " << error->asString();
      failedAlike += ours.failed ? 1 : 0;
      continue;
    }
    EXPECT_FALSE(ours.failed) << label << ": " << ours.text;
    if (reason != byDesign().end()) {
      EXPECT_EQ(sha256(withoutWhiteSpace(ours.text)), row.at("bareOutputSha256").asString()) << label << ":\n" << ours.text;
      ++differing;
      continue;
    }
    const bool same = sha256(ours.text) == row.at("outputSha256").asString();
    EXPECT_TRUE(same) << label << " differs from Jinja2's output (its digest); ours:\n" << ours.text;
    equal += same ? 1 : 0;
  }
  std::cout << equal << " chat-template renders equal Jinja2's byte for byte, " << failedAlike
            << " fail where it fails, " << differing << " differ by design, " << refused << " are refused by name, of "
            << total << "\n";
}

}  // namespace
}  // namespace jinja
