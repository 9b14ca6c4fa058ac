#include "platform/ML/detail/KernelChoice.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/ML/detail/AmxKernels.h"
#include "platform/ML/detail/PeakLoops.h"

namespace platform::ml::detail {

namespace {

// The rate attention needs of bfloat16 dot products, as a multiple of the float multiply-adds'.
constexpr double kAttentionBf16Margin = 1.5;

// The better of two timed runs after one to warm the unit up (wide units wake slowly).
double bestOf(double (*loop)(long), long rounds) {
  loop(rounds / 8);
  return std::max(loop(rounds), loop(rounds));
}

bool has(const std::vector<InstructionSet>& sets, InstructionSet set) {
  return std::find(sets.begin(), sets.end(), set) != sets.end();
}

std::string format(const char* pattern, double a, double b = 0, double c = 0) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

// What the rates were, for the reasons.
std::string ratesText(const ProcessorKernels& p, bool tiles, bool bf16) {
  std::string text;
  if (tiles) text += format("tile products %.0f, ", p.rates.tiles);
  else if (p.tilesPresent && !p.tilesPermitted) text += "tiles refused by the system, ";
  text += bf16 ? format("bfloat16 dot products %.0f, ", p.rates.bf16) : std::string("no bfloat16 dot products, ");
  text += format("float multiply-adds %.0f GFLOP/s per thread", p.rates.fma);
  return text;
}

// The set of one kind of work; `margin` is the rate bfloat16 dot products need over the float one.
InstructionSet chooseFor(const ProcessorKernels& p, double margin, std::string& why) {
  const bool bf16 = has(p.vectorSets, InstructionSet::avx512bf16) && p.rates.bf16 > 0;
  const bool tiles = bf16 && p.tilesPresent && p.tilesPermitted && p.rates.tiles > 0;
  const std::string rates = ratesText(p, tiles, bf16);
  if (tiles && p.rates.tiles > std::max(p.rates.fma, p.rates.bf16)) {
    why = "tiles, the fastest (" + rates + ")";
    return InstructionSet::amx;
  }
  if (bf16 && p.rates.bf16 >= margin * p.rates.fma) {
    why = format("bfloat16 dot products at %.2f times the float rate", p.rates.bf16 / p.rates.fma) + " (" + rates + ")";
    return InstructionSet::avx512bf16;
  }
  const InstructionSet widest = has(p.vectorSets, InstructionSet::avx512) ? InstructionSet::avx512
                                : has(p.vectorSets, InstructionSet::avx2) ? InstructionSet::avx2
                                                                           : InstructionSet::portable;
  if (bf16)
    why = format("float multiply-adds: bfloat16 dot products at %.2f times their rate, below %.2f",
                 p.rates.bf16 / p.rates.fma, margin) +
          " (" + rates + ")";
  else
    why = std::string("the widest vectors (") + rates + ")";
  return widest;
}

}  // namespace

KernelChoice chooseKernels(const ProcessorKernels& p) {
  KernelChoice choice;
  choice.products = chooseFor(p, 1.0, choice.productsWhy);
  choice.attention = chooseFor(p, kAttentionBf16Margin, choice.attentionWhy);
  if (p.override.empty()) return choice;
  const InstructionSet everySet[] = {InstructionSet::portable, InstructionSet::avx2, InstructionSet::avx512,
                                     InstructionSet::avx512bf16, InstructionSet::amx};
  const auto named = std::find_if(std::begin(everySet), std::end(everySet),
                                  [&](InstructionSet set) { return p.override == instructionSetName(set); });
  const std::string prefix = "PARLET_ML_INSTRUCTION_SET names \"" + p.override + "\", ";
  if (named == std::end(everySet)) {
    choice.refused = prefix + "which is no kernel set (portable, avx2, avx512, avx512bf16, amx)";
    return choice;
  }
  const bool runs = *named == InstructionSet::amx
                        ? has(p.vectorSets, InstructionSet::avx512bf16) && p.tilesPresent && p.tilesPermitted
                        : has(p.vectorSets, *named);
  if (!runs) {
    choice.refused = prefix + "which this processor cannot run";
    if (*named == InstructionSet::amx && p.tilesPresent) choice.refused += ": the system refused the process its tiles";
    return choice;
  }
  choice.products = choice.attention = *named;
  choice.productsWhy = choice.attentionWhy = "named by PARLET_ML_INSTRUCTION_SET";
  return choice;
}

ProcessorKernels probeProcessor() {
  ProcessorKernels p;
  for (const auto set : availableInstructionSets())
    if (set != InstructionSet::amx) p.vectorSets.push_back(set);
  p.tilesPresent = amx::present();
  p.tilesPermitted = p.tilesPresent && amx::requestTiles();
  if (has(p.vectorSets, InstructionSet::avx512))
    p.rates.fma = bestOf(peak::fmaZmm, 200'000);
  else if (has(p.vectorSets, InstructionSet::avx2))
    p.rates.fma = bestOf(peak::fmaYmm, 200'000);
  if (has(p.vectorSets, InstructionSet::avx512bf16)) p.rates.bf16 = bestOf(peak::dotBf16, 100'000);
  if (p.tilesPermitted && has(p.vectorSets, InstructionSet::avx512bf16)) p.rates.tiles = bestOf(amx::probeRate, 8'000);
  if (const char* named = std::getenv("PARLET_ML_INSTRUCTION_SET")) p.override = named;
  return p;
}

const KernelChoice& processChoice() {
  static const KernelChoice choice = chooseKernels(probeProcessor());
  if (!choice.refused.empty()) throw std::invalid_argument(choice.refused);
  return choice;
}

}  // namespace platform::ml::detail
