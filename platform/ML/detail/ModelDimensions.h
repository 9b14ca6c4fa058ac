// The sizes of a speech model's transformer stack, read once from its description's
// hyperparameters ("n_audio_state", "n_audio_head", "n_audio_layer", "n_audio_ctx" for the
// encoder, "n_text_…" for the decoder) and checked: the width a positive multiple of the heads,
// the context positive. A failed check throws the description's error (ModelManifest::fail) naming
// the hyperparameter and its value.
//   const auto text = StackDimensions::read(manifest, Stack::decoder);  // text.width is D
#pragma once

#include <cstddef>
#include <string>

#include "platform/ML/detail/Kernel.h"

namespace platform::ml::detail {

enum class Stack { encoder, decoder };

struct StackDimensions {
  Stack stack = Stack::encoder;
  std::size_t width = 0;    // D, the residual stream's channels
  std::size_t heads = 0;    // H, each of width / heads channels
  std::size_t layers = 0;   // as the description says; requireLayers checks the weights against it
  std::size_t context = 0;  // encoder frames, or decoder positions

  static StackDimensions read(const ModelManifest& manifest, Stack stack);

  std::size_t headWidth() const { return width / heads; }
  // The prefix of layer i's tensors: "model.encoder.layers.3".
  std::string layerName(std::size_t i) const;
  // Throws the description's error unless the weights hold exactly `layers` layers; before any is
  // read, so an absurd count fails without allocating.
  void requireLayers(const ModelManifest& manifest, const Weights& weights) const;
};

}  // namespace platform::ml::detail
