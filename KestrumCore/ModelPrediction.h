// The one prediction path of the engine's model-backed stages, and the face of a component that
// loads its model. A prediction runs to completion on the calling thread (the caller chooses the
// thread); the model's errors pass through unchanged.
//   auto output = asyncPrediction(*model, MLDictionaryFeatureProvider({{"audio", MLFeatureValue(audio)}}));
#pragma once

#include <filesystem>
#include <memory>

#include "platform/ML/MLModel.h"

namespace kestrum {

using platform::ml::MLComputeUnits;
using platform::ml::MLFeatureProvider;
using platform::ml::MLModel;
using platform::ml::MLPredictionOptions;
using platform::ml::MLState;

std::shared_ptr<MLFeatureProvider> asyncPrediction(const MLModel& model, const MLFeatureProvider& input,
                                                   const MLPredictionOptions& options = {});
// Stateful form; the runtime has no stateful models, so this reports the runtime's unsupported error.
std::shared_ptr<MLFeatureProvider> asyncPrediction(const MLModel& model, const MLFeatureProvider& input,
                                                   MLState& state, const MLPredictionOptions& options = {});

// A component that loads its model: `loadModel(url, computeUnits, prewarmMode)`.
class MLModelLoading {
 public:
  virtual ~MLModelLoading() = default;
  virtual void loadModel(const std::filesystem::path& url, MLComputeUnits computeUnits, bool prewarmMode) = 0;
  void loadModel(const std::filesystem::path& url, MLComputeUnits computeUnits) { loadModel(url, computeUnits, false); }
};

}  // namespace kestrum
