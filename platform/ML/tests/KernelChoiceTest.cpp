// The kernel set of each kind of work from what the processor has and the rates it showed: bfloat16
// dot products at half, equal and twice the float rate, none at all, tiles permitted and refused,
// and overrides the processor can and cannot run, the last also refused in a process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/ML/detail/AmxKernels.h"
#include "platform/ML/detail/KernelChoice.h"
#include "platform/ML/tests/ChildProcess.h"

namespace platform::ml::testing {
namespace {

using namespace detail;
using enum InstructionSet;

const std::vector<InstructionSet> kUpToAvx2 = {portable, avx2};
const std::vector<InstructionSet> kUpToAvx512 = {portable, avx2, avx512};
const std::vector<InstructionSet> kUpToBf16 = {portable, avx2, avx512, avx512bf16};

struct Case {
  const char* name;
  ProcessorKernels processor;
  InstructionSet products, attention;
  const char* why;      // in the reason given for the products
  const char* refused;  // in the refusal of the override; "" for none
};

TEST(KernelChoiceTest, EachKindOfWorkGetsTheSetItsRatesFavour) {
  const Case cases[] = {
      {"bf16 at half the float rate", {kUpToBf16, false, false, {205, 105, 0}, ""}, avx512, avx512, "0.51 times", ""},
      {"bf16 at the float rate", {kUpToBf16, false, false, {200, 200, 0}, ""}, avx512bf16, avx512, "1.00 times", ""},
      {"bf16 at twice the float rate", {kUpToBf16, false, false, {100, 200, 0}, ""}, avx512bf16, avx512bf16,
       "2.00 times", ""},
      {"no bf16", {kUpToAvx512, false, false, {200, 0, 0}, ""}, avx512, avx512, "no bfloat16", ""},
      {"eight lanes only", {kUpToAvx2, false, false, {60, 0, 0}, ""}, avx2, avx2, "widest", ""},
      {"tiles permitted", {kUpToBf16, true, true, {205, 105, 2600}, ""}, amx, amx, "tile products 2600", ""},
      {"tiles and bf16 at twice the float rate", {kUpToBf16, true, true, {100, 200, 2600}, ""}, amx, amx,
       "tile products 2600", ""},
      {"tiles refused", {kUpToBf16, true, false, {205, 105, 0}, ""}, avx512, avx512, "tiles refused", ""},
      {"tiles slower than the vectors", {kUpToBf16, true, true, {205, 105, 150}, ""}, avx512, avx512, "0.51 times", ""},
      {"override the processor runs", {kUpToBf16, true, true, {205, 105, 2600}, "avx2"}, avx2, avx2,
       "PARLET_ML_INSTRUCTION_SET", ""},
      {"override of tiles", {kUpToBf16, true, true, {205, 105, 2600}, "amx"}, amx, amx, "PARLET_ML_INSTRUCTION_SET", ""},
      {"override of a set it lacks", {kUpToAvx512, false, false, {200, 0, 0}, "avx512bf16"}, avx512, avx512,
       "no bfloat16", "\"avx512bf16\", which this processor cannot run"},
      {"override of refused tiles", {kUpToBf16, true, false, {205, 105, 0}, "amx"}, avx512, avx512, "tiles refused",
       "the system refused the process its tiles"},
      {"override of no set", {kUpToBf16, false, false, {205, 105, 0}, "avx1024"}, avx512, avx512, "0.51 times",
       "no kernel set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KernelChoice choice = chooseKernels(c.processor);
    EXPECT_EQ(instructionSetName(choice.products), std::string(instructionSetName(c.products)));
    EXPECT_EQ(instructionSetName(choice.attention), std::string(instructionSetName(c.attention)));
    EXPECT_NE(choice.productsWhy.find(c.why), std::string::npos) << choice.productsWhy;
    EXPECT_FALSE(choice.attentionWhy.empty());
    if (*c.refused)
      EXPECT_NE(choice.refused.find(c.refused), std::string::npos) << choice.refused;
    else
      EXPECT_EQ(choice.refused, "");
  }
}

// The process's own choice comes from its own processor: a set it can run for each kind of work.
TEST(KernelChoiceTest, TheProcessChoosesSetsItsProcessorRuns) {
  const ProcessorKernels processor = probeProcessor();
  EXPECT_GT(processor.rates.fma + static_cast<double>(processor.vectorSets.size() == 1), 0.0);
  const KernelChoice choice = chooseKernels(processor);
  const auto sets = availableInstructionSets();
  for (const auto set : {choice.products, choice.attention})
    EXPECT_NE(std::find(sets.begin(), sets.end(), set), sets.end()) << instructionSetName(set);
}

// Where the processor has tiles and the system grants them, the tile set is offered with its
// rate, and the exactness suites of the products, the attention, the encoder and the decoder run
// on it as on every other set.
TEST(KernelChoiceTest, TheTileSetIsOfferedWhereTheSystemGrantsTheTiles) {
  if (!amx::present()) GTEST_SKIP() << "the processor has no AMX tiles: the kernels are tested on its vector sets";
  if (!amx::requestTiles()) GTEST_SKIP() << "the system refused this process the AMX tiles";
  const auto sets = availableInstructionSets();
  EXPECT_NE(std::find(sets.begin(), sets.end(), InstructionSet::amx), sets.end());
  EXPECT_GT(probeProcessor().rates.tiles, 0.0);
}

// Run by the next test in a child whose PARLET_ML_INSTRUCTION_SET names a set it cannot run.
TEST(KernelChoiceTest, RefusalChildSide) {
  const char* expected = std::getenv("PARLET_EXPECTED_REFUSAL");
  if (!expected) GTEST_SKIP() << "runs inside AnOverrideThisProcessorCannotRunIsRefused";
  try {
    instructionSet();
    ADD_FAILURE() << "PARLET_ML_INSTRUCTION_SET=" << std::getenv("PARLET_ML_INSTRUCTION_SET") << " was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
  }
}

// A process told to run a set its processor lacks, or one that does not exist, runs no kernel and
// says why.
TEST(KernelChoiceTest, AnOverrideThisProcessorCannotRunIsRefused) {
  if (std::getenv("PARLET_EXPECTED_REFUSAL")) GTEST_SKIP() << "already the child";
  std::vector<std::pair<std::string, std::string>> overrides{{"avx1024", "which is no kernel set"}};
  const auto sets = availableInstructionSets();
  for (const auto set : {amx, avx512bf16, avx512, avx2})
    if (std::find(sets.begin(), sets.end(), set) == sets.end()) {
      overrides.emplace_back(instructionSetName(set), "which this processor cannot run");
      break;
    }
  cpu_set_t processors;
  firstProcessors(CPU_SETSIZE, processors);
  for (const auto& [name, refusal] : overrides) {
    SCOPED_TRACE(name);
    EXPECT_EQ(runSelf(processors, "KernelChoiceTest.RefusalChildSide",
                      {"PARLET_ML_INSTRUCTION_SET=" + name, "PARLET_EXPECTED_REFUSAL=" + refusal}),
              0)
        << "the child failed (its output is above)";
  }
}

}  // namespace
}  // namespace platform::ml::testing
