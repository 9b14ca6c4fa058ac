// Readable names of the compute-unit settings: the setting's own name and the one shown to people.
// Pure functions, any thread.
//   displayName(MLComputeUnits::cpuAndNeuralEngine) == "Neural Engine"
#pragma once

#include <string>

#include "platform/ML/MLModel.h"

namespace kestrum {

using platform::ml::MLComputeUnits;

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"; "unknown" for any other value.
std::string description(MLComputeUnits units);
// "CPU", "GPU", "All", "Neural Engine"; "Unknown" for any other value.
std::string displayName(MLComputeUnits units);

}  // namespace kestrum
