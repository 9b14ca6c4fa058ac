#include <gtest/gtest.h>

#include "Tokenizers/Decoder.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/tests/TokenizerTestSupport.h"

namespace tokenizers {
namespace {

using testing::json;
using Tokens = std::vector<std::string>;

TEST(DecoderTest, DecodesByKind) {
  const struct {
    const char* config;
    Tokens tokens;
    Tokens expected;
  } cases[] = {
      {R"({"type": "ByteLevel"})", {"Hello", "\u0120world"}, {"Hello world"}},
      {R"({"type": "ByteLevel"})", {"\u00C3", "\u00A9"}, {"\u00E9"}},  // é split across two tokens
      {R"({"type": "ByteLevel"})", {"\u00C3"}, {"\uFFFD"}},
      {R"({"type": "ByteLevel"})", {}, {}},
      {R"({"type": "WordPiece", "prefix": "##"})", {"un", "##aff", "##able"}, {"un", "aff", "able"}},
      {R"({"type": "WordPiece", "prefix": "##"})", {"hello", "world"}, {"hello", " world"}},
      {R"({"type": "WordPiece", "prefix": ""})", {"a", "b"}, {"a", "b"}},
      {R"({"type": "WordPiece", "prefix": "##", "cleanup": true})", {"hi", ",", "I do not"}, {"hi", ",", " I don't"}},
      {R"({"type": "WordPiece", "prefix": "##"})", {}, {}},
      {R"({"type": "ByteFallback"})", {"a", "<0x41>", "b"}, {"a", "A", "b"}},
      {R"({"type": "ByteFallback"})", {"<0xE2>", "<0x96>", "<0x81>"}, {"▁"}},
      {R"({"type": "ByteFallback"})", {"<0xE2>", "x"}, {"\uFFFD", "x"}},
      {R"({"type": "ByteFallback"})", {"<0xZZ>", "<0x4>", "<0x+A>", "<0x-1>"}, {"<0xZZ>", "<0x4>", "\n", "<0x-1>"}},
      {R"({"type": "ByteFallback"})", {"x", "<0x41>"}, {"x", "A"}},
      {R"({"type": "Fuse"})", {"a", "b", "c"}, {"abc"}},
      {R"({"type": "Fuse"})", {}, {""}},
      {R"({"type": "Strip", "content": " ", "start": 1, "stop": 0})", {" hello", "  hello", "hello "}, {"hello", " hello", "hello "}},
      {R"({"type": "Strip", "content": " ", "start": 0, "stop": 2})", {"a   ", "a"}, {"a ", "a"}},
      {R"({"type": "Metaspace", "replacement": "▁", "add_prefix_space": true})", {"▁Hey", "▁friend"}, {"Hey", " friend"}},
      {R"({"type": "Metaspace", "replacement": "▁", "add_prefix_space": false})", {"▁Hey", "▁friend"}, {" Hey", " friend"}},
      // Only the one space the prefix added goes: "▁▁▁", "Hey" decodes to "  Hey", the text it encodes.
      {R"({"type": "Metaspace", "replacement": "▁", "add_prefix_space": true})", {"▁▁▁", "Hey"}, {"  ", "Hey"}},
      // Without a scheme or a prefix flag the scheme is "always"; "_" replaces by default.
      {R"({"type": "Metaspace"})", {"_a▁b", "_c"}, {"a▁b", " c"}},
      // The scheme the pre-tokenizer reads: only "never" keeps the first space, and
      // "add_prefix_space": false means never whatever the scheme says.
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always"})", {"▁U", "hello"}, {"U", "hello"}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"})", {"▁Hey", "▁you"}, {"Hey", " you"}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "never"})", {"▁Hey", "▁you"}, {" Hey", " you"}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "add_prefix_space": false})",
       {"▁Hey"}, {" Hey"}},
      {R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "add_prefix_space": true})",
       {"Hey", "▁you"}, {"Hey", " you"}},
      {R"({"type": "Replace", "pattern": {"String": "▁"}, "content": " "})", {"▁Hey"}, {" Hey"}},
      {R"j({"type": "Replace", "pattern": {"Regex": "(\\d)"}, "content": "[$1]"})j", {"a1", "2"}, {"a[1]", "[2]"}},
      {R"({"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "▁"}, "content": " "},
          {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]})",
       {"▁Hi", "<0x21>", "▁", "<0xF0>", "<0x9F>", "<0x98>", "<0x80>"}, {"Hi! 😀"}},
  };
  for (const auto& c : cases) {
    auto d = DecoderFactory::fromConfig(json(c.config));
    ASSERT_NE(d, nullptr) << c.config;
    EXPECT_EQ(d->decode(c.tokens), c.expected) << c.config;
  }
}

// A decoder's output is bounded by 16 times its input plus 4 KiB: a chain that keeps doubling the
// texts or a huge replacement fails with tooLong instead of exhausting memory (a chain of 40 took
// 12 GB and more), while real decoders stay within it.
TEST(DecoderTest, OutputIsBoundedByAMultipleOfTheInput) {
  auto replace = [](const std::string& content) {
    return R"({"type": "Replace", "pattern": {"String": "a"}, "content": ")" + content + "\"}";
  };
  auto chain = [](int count, const std::string& member) {
    std::string members;
    for (int i = 0; i < count; ++i) members += (i ? ", " : "") + member;
    return R"({"type": "Sequence", "decoders": [)" + members + "]}";
  };
  const std::string bound(4112, 'a');  // 16 times one byte plus 4096
  const struct {
    std::string config;
    Tokens tokens;
    bool fits;
  } cases[] = {
      {chain(40, replace("aa")), {"a"}, false},  // 2^40 bytes from one
      {chain(12, replace("aa")), {"a"}, true},   // 4096 bytes
      {replace(bound), {"a"}, true},
      {replace(bound + "a"), {"a"}, false},
      {replace(std::string(21, 'b')), Tokens(1000, "a"), false},  // 21,000 bytes from 1,000
      {replace(std::string(20, 'b')), Tokens(1000, "a"), true},
      {chain(8, R"({"type": "WordPiece", "prefix": "##"})"), Tokens(1000, "x"), true},
      {chain(40, R"({"type": "ByteLevel"})"), {"\u0100\u0100"}, true},
  };
  for (const auto& c : cases) {
    auto d = DecoderFactory::fromConfig(json(c.config));
    ASSERT_NE(d, nullptr) << c.config.substr(0, 120);
    if (c.fits) {
      EXPECT_NO_THROW(d->decode(c.tokens)) << c.config.substr(0, 120);
      continue;
    }
    try {
      const Tokens out = d->decode(c.tokens);
      ADD_FAILURE() << "gave " << out.size() << " texts: " << c.config.substr(0, 120);
    } catch (const TokenizerError& e) {
      EXPECT_EQ(e.kind(), TokenizerError::Kind::tooLong);
      EXPECT_NE(std::string(e.what()).find("a decoder's output is bounded by 16 times its input plus 4 KiB"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(DecoderTest, ByteLevelKeepsAddedTokensOnlyAtTopLevel) {
  const std::unordered_set<std::string> added{"<|endoftext|>"};
  auto top = DecoderFactory::fromConfig(json(R"({"type": "ByteLevel"})"), &added);
  EXPECT_EQ(top->decode({"Hi", "<|endoftext|>", "\u0120there"}), (Tokens{"Hi", "<|endoftext|>", " there"}));
  // Nested in a Sequence, the added tokens are not known and go through the byte table: "|" is
  // itself, "<" and ">" too, so only the table's own characters change.
  auto nested = DecoderFactory::fromConfig(json(R"({"type": "Sequence", "decoders": [{"type": "ByteLevel"}]})"), &added);
  EXPECT_EQ(nested->decode({"Hi", "<|\u0120|>"}), (Tokens{"Hi<| |>"}));
}

TEST(DecoderTest, FactoryGivesNothingOrRejectsInKeyOrder) {
  EXPECT_EQ(DecoderFactory::fromConfig(hub::Config()), nullptr);
  EXPECT_EQ(DecoderFactory::fromConfig(json(R"({"prefix": "##"})")), nullptr);
  const struct {
    const char* config;
    const char* message;
  } rejected[] = {
      {R"({"type": "CTC"})", "Unsupported Decoder type: CTC"},
      {R"({"type": "Sequence"})", "No decoders in Sequence"},
      {R"({"type": "WordPiece"})", "Missing `prefix` configuration for WordPieceDecoder."},
      {R"({"type": "Strip", "start": "x"})", "Incorrect StripDecoder configuration: can't parse `content`."},
      {R"({"type": "Strip", "content": " ", "stop": 0})", "Incorrect StripDecoder configuration: can't parse `start`."},
      {R"({"type": "Strip", "content": " ", "start": 1, "stop": 0.5})", "Incorrect StripDecoder configuration: can't parse `stop`."},
      {R"({"type": "Replace", "pattern": {"Regex": "*"}, "content": ""})", "Cannot build regexp from *"},
  };
  for (const auto& r : rejected) {
    try {
      DecoderFactory::fromConfig(json(r.config));
      ADD_FAILURE() << "accepted " << r.config;
    } catch (const StageConfigurationError& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
}

}  // namespace
}  // namespace tokenizers
