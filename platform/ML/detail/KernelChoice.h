// How the kernel set of each kind of work (the products, the attention) is chosen: from the sets
// the processor can run and the rates it shows, never from the order of the sets. `chooseKernels`
// is a pure function of them; at its first kernel the process measures the rates on one thread
// (`probeProcessor`, a few milliseconds) and feeds them to it (Vector.h).
//   products   the tiles where the process may use them and they beat the vectors; else bfloat16
//              dot products where they give at least the flops of float multiply-adds (at equal
//              rates their halved weights win); else the widest float set
//   attention  the tiles as for the products (their attention takes every factor as two bfloat16
//              halves, near float's precision); else bfloat16 dot products only at 1.5 times the
//              float rate or more: it rounds its weights anew for every block of keys, which the
//              rate must pay for
// PARLET_ML_INSTRUCTION_SET names one set for both kinds; a name the processor cannot run (or an
// unknown one) is refused, with the reason in `refused`, and the rates choose.
#pragma once

#include <string>
#include <vector>

#include "platform/ML/detail/Vector.h"

namespace platform::ml::detail {

// GFLOP/s per thread of processor time; 0 where the processor lacks the instructions.
struct MeasuredRates {
  double fma = 0;    // float multiply-adds of the widest vectors (avx512, else avx2)
  double bf16 = 0;   // vdpbf16ps on 16 lanes, two products each
  double tiles = 0;  // tdpbf16ps on 16 × 16 tiles (only measured where permitted)
};

struct ProcessorKernels {
  std::vector<InstructionSet> vectorSets;  // of portable, avx2, avx512, avx512bf16
  bool tilesPresent = false;               // AMX tiles with bfloat16 products
  bool tilesPermitted = false;             // the system let this process use them
  MeasuredRates rates;
  std::string override;  // PARLET_ML_INSTRUCTION_SET, empty when unset
};

struct KernelChoice {
  InstructionSet products = InstructionSet::portable, attention = InstructionSet::portable;
  std::string productsWhy, attentionWhy;
  std::string refused;  // why the override was not taken; empty when there was none or it was
};

KernelChoice chooseKernels(const ProcessorKernels& processor);

// The sets the processor can run, whether it has tiles and may use them (asking the system for
// them once), and the rates of one thread over about a millisecond per loop.
ProcessorKernels probeProcessor();

// The choice this process made at its first kernel (tests may override the sets since).
const KernelChoice& processChoice();

}  // namespace platform::ml::detail
