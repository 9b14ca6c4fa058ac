// The products of packed weights on every instruction-set path against double precision: row
// counts on both sides of each path's register tile (6 or 12 rows; on amx tiles of 16 rows, two at
// a time, several pairs over each chunk of 256 depths), column counts on both sides of its panel
// (16 or 32 columns), depths odd (bfloat16 works in pairs) and on both sides of a slice of the
// depth (2048) and of amx's chunk, weights from halves and from floats, with and without a bias,
// writing and adding to y, whose rows are wider than the product; on avx512bf16 and amx also in
// single precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "platform/ML/detail/Gemm.h"
#include "platform/ML/detail/Ops.h"
#include "platform/ML/tests/InstructionSets.h"
#include "platform/ML/tests/RandomFloats.h"

namespace platform::ml::testing {
namespace {

using namespace detail;
using GemmTest = EveryInstructionSet;

// The bound on a product's error: bfloat16 rounds each factor to 8 significant bits (a product
// off by up to 2⁻⁷ of itself), two of them split on amx to about 16 (2⁻¹⁵ with room); every path
// then sums k float products.
double tolerance(std::size_t k, double magnitude, Precision precision) {
  const bool rounded = instructionSet() >= InstructionSet::avx512bf16 && precision == Precision::bfloat16;
  const bool split = instructionSet() == InstructionSet::amx && precision == Precision::single;
  const double rounding = rounded ? 0x1p-7 : split ? 0x1p-15 : 0.0;
  return (rounding + static_cast<double>(k + 2) * 0x1p-23) * magnitude + 1e-30;
}

struct Size {
  std::size_t m, n, k;
};

std::vector<Size> sizes() {
  std::vector<Size> all;
  for (std::size_t m : {1, 5, 6, 7, 12, 13, 16, 25, 33, 48})
    for (std::size_t n : {1, 15, 16, 17, 32, 33, 70})
      for (std::size_t k : {1, 2, 3, 128, 257, 600}) all.push_back({m, n, k});
  for (std::size_t k : {2047, 2048, 2049, 4100}) all.push_back({13, 33, k});
  for (std::size_t k : {256, 600}) all.push_back({100, 70, k});  // several pairs of amx row tiles per chunk of depth
  all.push_back({13, 33, 0});                                     // no depth: y is the bias (and y)
  return all;
}

TEST_P(GemmTest, ProductsMatchDoublePrecisionAcrossTilesPanelsAndDepthSlices) {
  const bool twoPrecisions = GetParam() >= InstructionSet::avx512bf16;
  for (const auto [m, n, k] : sizes())
    for (const auto precision : {Precision::bfloat16, Precision::single}) {
      if (precision == Precision::single && !twoPrecisions) continue;
      SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n) + " x " + std::to_string(k) +
                   (precision == Precision::single ? " in single precision" : ""));
      const std::size_t ldx = k + 3, ldy = n + 5;
      const auto x = randomFloats(m * ldx, 1.0f, static_cast<std::uint32_t>(m * 7 + n * 11 + k));
      const auto floats = randomFloats(n * k, 1.0f, static_cast<std::uint32_t>(k * 13 + n));
      std::vector<Float16> halves(n * k);
      for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<Float16>(floats[i]);
      const auto bias = randomFloats(n, 1.0f, 5);
      const auto before = randomFloats(m * ldy, 1.0f, 9);
      const bool fromHalves = (m + n + k) % 2 == 0;
      PackedWeights w(n, k, fromHalves ? Elements::halves : Elements::floats, precision);
      if (fromHalves)
        w.packAll(halves.data());
      else
        w.packAll(floats.data());
      const auto weight = [&](std::size_t j, std::size_t i) {
        return fromHalves ? static_cast<double>(toFloat(halves[j * k + i])) : double{floats[j * k + i]};
      };
      for (const bool withBias : {false, true})
        for (const bool accumulate : {false, true}) {
          auto y = before;
          multiply(x.data(), ldx, m, w, withBias ? bias.data() : nullptr, y.data(), ldy, accumulate);
          for (std::size_t r = 0; r < m; ++r) {
            for (std::size_t j = 0; j < n; ++j) {
              const double added = withBias ? bias[j] : 0.0, kept = accumulate ? before[r * ldy + j] : 0.0;
              double expected = added + kept, magnitude = std::abs(added) + std::abs(kept);
              for (std::size_t i = 0; i < k; ++i) {
                const double product = x[r * ldx + i] * weight(j, i);
                expected += product;
                magnitude += std::abs(product);
              }
              ASSERT_NEAR(y[r * ldy + j], expected, tolerance(k, magnitude, precision))
                  << "row " << r << ", column " << j << (withBias ? ", bias" : "") << (accumulate ? ", adding" : "");
            }
            for (std::size_t j = n; j < ldy; ++j)
              ASSERT_EQ(y[r * ldy + j], before[r * ldy + j]) << "row " << r << " written past its width";
          }
        }
    }
}

// The MLP's two products through GELU give exactly what two multiply calls and geluInPlace give,
// whether the path fuses them or not: row counts on both sides of a tile and of a pair of tiles,
// hidden widths short of a panel and over several chunks of depth, weights from halves and, in
// single precision (split on amx, so not fused there), from floats.
TEST_P(GemmTest, ProductsThroughGeluMatchTheStepsOneByOne) {
  struct Case {
    std::size_t m, k, hidden, n;
  };
  for (const auto [m, k, hidden, n] : std::vector<Case>{
           {1, 40, 70, 33}, {16, 64, 32, 16}, {17, 64, 600, 15}, {33, 512, 96, 40}, {100, 3, 257, 33}})
    for (const auto elements : {Elements::halves, Elements::floats}) {
      const bool halves = elements == Elements::halves;
      SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(k) + " -> " + std::to_string(hidden) + " -> " +
                   std::to_string(n) + (halves ? ", weights from halves" : ", weights from floats"));
      const std::size_t ldx = k + 3, ldy = n + 5;
      const auto x = randomFloats(m * ldx, 1.0f, static_cast<std::uint32_t>(m + k));
      const auto w1 = randomFloats(hidden * k, 0.2f, 3), w2 = randomFloats(n * hidden, 0.2f, 4);
      const auto b1 = randomFloats(hidden, 1.0f, 5), b2 = randomFloats(n, 1.0f, 6);
      const auto before = randomFloats(m * ldy, 1.0f, 7);
      const auto precision = halves ? Precision::bfloat16 : Precision::single;
      PackedWeights first(hidden, k, elements, precision), second(n, hidden, elements, precision);
      if (halves) {
        const auto toHalves = [](const std::vector<float>& v) {
          std::vector<Float16> out(v.size());
          std::transform(v.begin(), v.end(), out.begin(), [](float f) { return static_cast<Float16>(f); });
          return out;
        };
        first.packAll(toHalves(w1).data());
        second.packAll(toHalves(w2).data());
      } else {
        first.packAll(w1.data());
        second.packAll(w2.data());
      }
      for (const bool withBias : {false, true})
        for (const bool accumulate : {false, true}) {
          const float *bias1 = withBias ? b1.data() : nullptr, *bias2 = withBias ? b2.data() : nullptr;
          auto expected = before, y = before;
          std::vector<float> mid(m * hidden);
          multiply(x.data(), ldx, m, first, bias1, mid.data(), hidden);
          geluInPlace(mid.data(), mid.size());
          multiply(mid.data(), hidden, m, second, bias2, expected.data(), ldy, accumulate);
          multiplyThroughGelu(x.data(), ldx, m, first, bias1, second, bias2, y.data(), ldy, accumulate);
          for (std::size_t i = 0; i < y.size(); ++i)
            ASSERT_EQ(y[i], expected[i]) << "row " << i / ldy << ", column " << i % ldy << (withBias ? ", bias" : "")
                                         << (accumulate ? ", adding" : "");
        }
    }
  PackedWeights first(64, 8), second(16, 63);  // the second takes one input fewer than the first gives
  std::vector<float> x(8), y(16);
  EXPECT_THROW(multiplyThroughGelu(x.data(), 8, 1, first, nullptr, second, nullptr, y.data(), 16, false),
               std::logic_error);
}

TEST_P(GemmTest, WeightsPackedForAnotherPathOrGivenOtherElementsAreRefused) {
  const std::vector<float> floats(64 * 8, 0.5f), x(8, 1.0f);
  const std::vector<Float16> halves(64 * 8, static_cast<Float16>(0.5f));
  std::vector<float> y(64);
  PackedWeights w(64, 8, Elements::floats);
  EXPECT_THROW(w.pack(halves.data(), 0), std::logic_error);
  w.packAll(floats.data());
  for (const auto other : availableInstructionSets()) {
    const auto chosen = instructionSet();
    setInstructionSet(other);
    if (other == GetParam()) {
      EXPECT_NO_THROW(multiply(x.data(), 8, 1, w, nullptr, y.data(), 64));
      EXPECT_EQ(y[63], 4.0f);
    } else {
      EXPECT_THROW(multiply(x.data(), 8, 1, w, nullptr, y.data(), 64), std::logic_error) << instructionSetName(other);
    }
    setInstructionSet(chosen);
  }
}

PARLET_ON_EVERY_INSTRUCTION_SET(GemmTest);

}  // namespace
}  // namespace platform::ml::testing
