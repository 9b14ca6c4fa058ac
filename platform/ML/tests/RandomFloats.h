// Normally distributed test values, the same for a seed on every run.
//   const auto x = randomFloats(64, 1.5f, 31);  // 64 values, mean 0, deviation 1.5
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace platform::ml::testing {

inline std::vector<float> randomFloats(std::size_t n, float spread, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, spread);
  std::vector<float> v(n);
  for (auto& x : v) x = normal(rng);
  return v;
}

}  // namespace platform::ml::testing
