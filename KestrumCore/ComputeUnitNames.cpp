#include "KestrumCore/ComputeUnitNames.h"

namespace kestrum {

std::string description(MLComputeUnits units) {
  switch (static_cast<int>(units)) {
    case 0: return "cpuOnly";
    case 1: return "cpuAndGPU";
    case 2: return "all";
    case 3: return "cpuAndNeuralEngine";
    default: return "unknown";
  }
}

std::string displayName(MLComputeUnits units) {
  switch (static_cast<int>(units)) {
    case 0: return "CPU";
    case 1: return "GPU";
    case 2: return "All";
    case 3: return "Neural Engine";
    default: return "Unknown";
  }
}

}  // namespace kestrum
