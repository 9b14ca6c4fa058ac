#include "platform/ML/detail/ModelDimensions.h"

namespace platform::ml::detail {

namespace {

// "n_audio_state" or "n_text_state"
std::string hyperName(Stack stack, const char* what) {
  return std::string(stack == Stack::encoder ? "n_audio_" : "n_text_") + what;
}

std::string layersPrefix(Stack stack) { return stack == Stack::encoder ? "model.encoder.layers" : "model.decoder.layers"; }

}  // namespace

StackDimensions StackDimensions::read(const ModelManifest& manifest, Stack stack) {
  StackDimensions d;
  d.stack = stack;
  const std::string width = hyperName(stack, "state"), heads = hyperName(stack, "head");
  d.width = static_cast<std::size_t>(manifest.hyper(width, 1));
  d.heads = static_cast<std::size_t>(manifest.hyper(heads, 1));
  if (d.width % d.heads)
    manifest.fail("hyperparameter \"" + width + "\" is " + std::to_string(d.width) + ", not a multiple of " + heads + " (" +
                  std::to_string(d.heads) + ")");
  d.layers = static_cast<std::size_t>(manifest.hyper(hyperName(stack, "layer")));
  d.context = static_cast<std::size_t>(manifest.hyper(hyperName(stack, "ctx"), 1));
  return d;
}

std::string StackDimensions::layerName(std::size_t i) const { return layersPrefix(stack) + "." + std::to_string(i); }

void StackDimensions::requireLayers(const ModelManifest& manifest, const Weights& weights) const {
  if (const auto stored = weights.layerCount(layersPrefix(stack)); stored != static_cast<std::int64_t>(layers))
    manifest.fail(hyperName(stack, "layer") + " is " + std::to_string(layers) + ", the weights hold " + std::to_string(stored) +
                  " layers");
}

}  // namespace platform::ml::detail
