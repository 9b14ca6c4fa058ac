// The encoder's self-attention on every instruction-set path against double precision: frame
// counts on both sides of the bfloat16 key block (32), of the first run of values summed apart
// (256) and odd ones (values go in pairs of frames),
// head widths odd, below, at and past a vector of 16 and past four (the bfloat16 values go four
// vectors of channels at a time, then one; the matrix tiles hold four tiles of 16 channels at a
// time and queries of up to 128 channels in place), query rows on both sides of the tiles (6, 12;
// 16 on the matrix tiles),
// keys and values stored in one call or in blocks of 7 frames that split the pairs. On avx512bf16
// the reference rounds the inputs to bfloat16 as the kernel does, so that the tolerance need only
// cover the rounding of the softmax weights; the matrix tiles, which take every factor as two
// bfloat16 halves, are held to nearly float's bound against the inputs as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/ML/detail/Attention.h"
#include "platform/ML/detail/Bf16Kernels.h"
#include "platform/ML/tests/InstructionSets.h"
#include "platform/ML/tests/RandomFloats.h"

namespace platform::ml::testing {
namespace {

using namespace detail;
using AttentionTest = EveryInstructionSet;

// x rounded to the nearest bfloat16 (8 significant bits), ties to even.
double bfloat16Of(float x) {
  auto bits = std::bit_cast<std::uint32_t>(x);
  bits = (bits + 0x7fffu + ((bits >> 16) & 1u)) & 0xffff0000u;
  return std::bit_cast<float>(bits);
}

// Stores the keys and values of qkv (frame t's query, key and value side by side, `ld` apart, as
// the encoder's stacked projections leave them; in blocks of 7 frames when `inBlocks`), attends
// with its first `rows` queries and holds every output against double precision.
void expectMatchesDoublePrecision(const std::vector<float>& qkv, std::size_t ld, std::size_t frames, std::size_t heads,
                                  std::size_t dh, std::size_t rows, bool inBlocks) {
  const bool bfloat16 = attentionSet() == InstructionSet::avx512bf16, halves = attentionSet() == InstructionSet::amx;
  const std::size_t width = heads * dh, ldo = width + 3;
  SelfAttention attention(frames, width, heads);
  for (std::size_t begin = 0; begin < frames; begin += inBlocks ? 7 : frames) {
    const std::size_t end = std::min(frames, begin + (inBlocks ? 7 : frames));
    attention.store(&qkv[begin * ld + width], &qkv[begin * ld + 2 * width], ld, begin, end);
  }
  std::vector<float> out(rows * ldo, -9.0f);
  attention.attend(qkv.data(), ld, rows, out.data(), ldo);
  // bfloat16 rounds the queries, keys and values (so does the reference here) and the softmax
  // weights before they multiply the values: each term of an output is off by up to 2⁻⁸ of
  // itself, an output by up to 2⁻⁸ of the largest value.
  const auto input = [&](std::size_t i) { return bfloat16 ? bfloat16Of(qkv[i]) : double{qkv[i]}; };
  const double scale = 1.0 / std::sqrt(static_cast<double>(dh));
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t h = 0; h < heads; ++h) {
      std::vector<double> w(frames);
      double top = -1e300, sum = 0, largest = 0, magnitude = 0;  // the largest Σ|qᵢ·kᵢ| · scale
      for (std::size_t t = 0; t < frames; ++t) {
        double dot = 0, absolute = 0;
        for (std::size_t c = 0; c < dh; ++c) {
          const double product = input(i * ld + h * dh + c) * input(t * ld + width + h * dh + c);
          dot += product, absolute += std::abs(product);
          largest = std::max(largest, std::abs(input(t * ld + 2 * width + h * dh + c)));
        }
        top = std::max(top, w[t] = dot * scale);
        magnitude = std::max(magnitude, absolute * scale);
      }
      for (auto& x : w) sum += x = std::exp(x - top);
      for (std::size_t c = 0; c < dh; ++c) {
        double expected = 0;
        for (std::size_t t = 0; t < frames; ++t) expected += w[t] / sum * input(t * ld + 2 * width + h * dh + c);
        // A score is off by its rounding, a share of the magnitude of its products (2⁻²⁴ in
        // float; 2⁻¹⁹ from two halves, where factors rounded once are off by 2⁻¹³ of it), and a
        // weight by as much of itself; two halves leave a value or a weight off by 2⁻¹⁶ of itself.
        const double floats = 2e-5 * (1 + std::abs(expected));
        const double tolerance = bfloat16 ? 0x1p-8 * largest + 1e-5
                                 : halves ? (0x1p-14 + 0x1p-19 * magnitude) * largest + floats
                                          : 0x1p-24 * magnitude * largest + floats;
        ASSERT_NEAR(out[i * ldo + h * dh + c], expected, tolerance)
            << "row " << i << ", head " << h << ", channel " << c;
      }
    }
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t c = width; c < ldo; ++c)
      ASSERT_EQ(out[i * ldo + c], -9.0f) << "row " << i << " written past its width";
}

TEST_P(AttentionTest, EveryHeadMatchesDoublePrecision) {
  for (std::size_t frames : {1, 7, 31, 32, 33, 65, 150, 256, 300})
    for (std::size_t dh : {3, 4, 16, 17, 64, 72, 136})
      for (std::size_t heads : {1, 3})
        for (std::size_t rows : {1, 5, 12, 13, 25}) {
          SCOPED_TRACE(std::to_string(frames) + " frames, " + std::to_string(heads) + " heads of " +
                       std::to_string(dh) + ", " + std::to_string(rows) + " rows");
          const std::size_t ld = 3 * heads * dh + 5;
          const auto qkv =
              randomFloats(std::max(frames, rows) * ld, 1.5f, static_cast<std::uint32_t>(frames * 31 + dh));
          expectMatchesDoublePrecision(qkv, ld, frames, heads, dh, rows, (frames + dh) % 2 == 1);
        }
}

// Scores that climb from block to block of keys by far more than a softmax may let its running
// maximum lag (every block rescales what the earlier ones summed), that fall as far (the weights
// of the last frames are below the smallest float), and that do both in one head.
TEST_P(AttentionTest, ScoresFarApartMatchDoublePrecision) {
  constexpr std::size_t frames = 200, heads = 2, dh = 16, rows = 13, width = heads * dh, ld = 3 * width;
  auto qkv = randomFloats(frames * ld, 1.0f, 7);
  for (std::size_t t = 0; t < frames; ++t) {
    float* frame = &qkv[t * ld];
    std::fill(frame, frame + 2 * width, 0.0f);
    frame[width] = 0.5f * static_cast<float>(t);                                      // head 0: rising keys
    frame[width + dh] = 0.5f * static_cast<float>(t < 100 ? t : 200 - t);             // head 1: up, then down
    if (t < rows) frame[0] = frame[dh] = t % 2 ? 8.0f : -8.0f;                          // queries for and against
  }
  expectMatchesDoublePrecision(qkv, ld, frames, heads, dh, rows, false);
}

// Sharp softmaxes of queries and keys off the bfloat16 grid (scores some tens apart, where
// products rounded once move weights by percents), over keys in a last block part full and heads
// past one tile of channels.
TEST_P(AttentionTest, SharpScoresMatchDoublePrecision) {
  constexpr std::size_t frames = 77, heads = 2, rows = 19;
  for (std::size_t dh : {24, 64}) {
    SCOPED_TRACE("heads of " + std::to_string(dh));
    const std::size_t width = heads * dh, ld = 3 * width;
    auto qkv = randomFloats(frames * ld, 1.0f, static_cast<std::uint32_t>(dh + 3));
    for (std::size_t t = 0; t < frames; ++t)
      for (std::size_t c = 0; c < 2 * width; ++c) qkv[t * ld + c] = 8.0f * qkv[t * ld + c] + 1.0f / 3.0f;
    expectMatchesDoublePrecision(qkv, ld, frames, heads, dh, rows, false);
  }
}

// A query row's output is the same bits whether it is attended alone, beside a few rows or beside
// many (the encoder's threads split its rows into blocks of 48, 24 and 12 wherever their number
// puts them): over two runs of values and a last tile of keys part full (300 frames), with heads
// of whole vectors and of a few channels past them.
TEST_P(AttentionTest, ARowsOutputDoesNotDependOnTheRowsBesideIt) {
  constexpr std::size_t frames = 300, heads = 2, rows = 48;
  for (std::size_t dh : {17, 64}) {
    SCOPED_TRACE("heads of " + std::to_string(dh));
    const std::size_t width = heads * dh, ld = 3 * width;
    const auto qkv = randomFloats(frames * ld, 1.5f, static_cast<std::uint32_t>(dh));
    SelfAttention attention(frames, width, heads);
    attention.store(&qkv[width], &qkv[2 * width], ld, 0, frames);
    std::vector<float> together(rows * width);
    attention.attend(qkv.data(), ld, rows, together.data(), width);
    for (std::size_t split : {1, 5, 24}) {
      std::vector<float> apart(rows * width);
      for (std::size_t first = 0; first < rows; first += split)
        attention.attend(&qkv[first * ld], ld, std::min(split, rows - first), &apart[first * width], width);
      for (std::size_t i = 0; i < rows; ++i)
        ASSERT_EQ(std::memcmp(&apart[i * width], &together[i * width], width * sizeof(float)), 0)
            << "row " << i << " attended " << split << " rows at a time";
    }
  }
}

TEST_P(AttentionTest, AnotherPathIsRefused) {
  SelfAttention attention(4, 8, 2);
  const std::vector<float> rows(4 * 24, 0.5f);
  std::vector<float> out(4 * 8);
  attention.store(rows.data() + 8, rows.data() + 16, 24, 0, 4);
  const auto chosen = instructionSet();
  for (const auto other : availableInstructionSets()) {
    if (other == chosen) continue;
    setInstructionSet(other);
    EXPECT_THROW(attention.attend(rows.data(), 24, 4, out.data(), 8), std::logic_error) << instructionSetName(other);
    setInstructionSet(chosen);
  }
  attention.attend(rows.data(), 24, 4, out.data(), 8);
  EXPECT_FLOAT_EQ(out[0], 0.5f);
}

PARLET_ON_EVERY_INSTRUCTION_SET(AttentionTest);

// The bfloat16 stores are left unwritten when made: once every frame is stored, in one call or in
// blocks of 7 that split the pairs of frames, no value may be left as it was (here a NaN, which
// would spoil every output it meets, even with a weight of zero) for any head width, padded to
// vectors of 16 or not, and frame count, filling its last block or not, with the keys' pairs of
// channels padded to whole tiles or not.
TEST(AttentionStoresTest, StoringEveryFrameWritesEveryValue) {
  const auto sets = availableInstructionSets();
  if (std::find(sets.begin(), sets.end(), InstructionSet::avx512bf16) == sets.end())
    GTEST_SKIP() << "the processor lacks AVX-512 BF16";
  constexpr std::uint16_t kUnwritten = 0x7fc1;  // a bfloat16 NaN
  for (std::size_t frames : {7, 31, 32, 33, 64, 150})
    for (std::size_t dh : {3, 16, 17, 64, 72})
      for (std::size_t step : {std::size_t{7}, frames})
        for (const bool tiles : {false, true}) {
          SCOPED_TRACE(std::to_string(frames) + " frames, heads of " + std::to_string(dh) + ", stored " +
                       std::to_string(step) + " at a time" + (tiles ? ", for tiles" : ""));
          const bf16::AttentionShape shape{.frames = frames, .heads = 2, .headWidth = dh, .tiles = tiles};
          const std::size_t ld = 2 * shape.heads * dh;
          const auto keysValues = randomFloats(frames * ld, 1.0f, static_cast<std::uint32_t>(frames + dh));
          std::vector<std::uint16_t> keys(shape.heads * shape.keysPerHead(), kUnwritten),
              values(shape.heads * shape.valuesPerHead(), kUnwritten);
          for (std::size_t begin = 0; begin < frames; begin += step)
            bf16::storeKeysValues(shape, &keysValues[begin * ld], &keysValues[begin * ld + shape.heads * dh], ld, begin,
                                  std::min(frames, begin + step), keys.data(), values.data());
          EXPECT_EQ(std::count(keys.begin(), keys.end(), kUnwritten), 0);
          EXPECT_EQ(std::count(values.begin(), values.end(), kUnwritten), 0);
        }
}

}  // namespace
}  // namespace platform::ml::testing
