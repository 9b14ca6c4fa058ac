// The front end's output does not depend on how many threads share its work: the same bits for a
// 30 s window's mel spectrogram and encoder output in this process (every processor) and in
// children on one and on three processors, where the encoder's blocks of 48, 24 and 12 rows (twice
// as many on the tiles) fall elsewhere and the spectrum's products take other rows, on each
// path whose products are the runtime's own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ML/MLModel.h"
#include "platform/ML/ModelFolders.h"
#include "platform/ML/tests/ChildProcess.h"
#include "platform/ML/tests/InstructionSets.h"
#include "platform/ML/tests/NumpyReference.h"

namespace platform::ml::testing {
namespace {

// A 30 s window (1500 frames) of 80 bands; heads of 16 channels. With one thread the blocks are of
// 48 rows, with eight they are 48, 24 and 12 towards the end.
WhisperDimensions threadsDimensions() {
  WhisperDimensions d;
  d.nMels = 80;
  d.nAudioCtx = 1500;
  d.nAudioState = d.nTextState = 64;
  d.nAudioHead = d.nTextHead = 4;
  d.nAudioLayer = d.nTextLayer = 2;
  d.nVocab = 64;
  d.nTextCtx = 16;
  d.nFf = 128;
  d.kvCacheLength = 8;
  return d;
}

// The mel spectrogram [80 × 3000] of 30 s of two tones and a little noise, then the encoder's
// output of it [64 × 1500].
std::vector<float> melAndEncoded(const std::filesystem::path& models) {
  constexpr std::int64_t kSamples = 480000;
  auto audio = MLMultiArray::make({kSamples}, MLMultiArrayDataType::float32);
  std::uint32_t noise = 1;
  for (std::int64_t i = 0; i < kSamples; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000;
    audio->setValue(i, 0.3 * std::sin(2 * M_PI * 440 * t) * std::sin(2 * M_PI * 0.7 * t) +
                           0.1 * std::sin(2 * M_PI * 2500 * t) + 0.01 * (static_cast<double>(noise >> 8) / 0x1p24 - 0.5));
  }
  auto mel = MLModel::load(models / "MelSpectrogram.mlmodelc")
                 ->prediction(MLDictionaryFeatureProvider({{"audio", MLFeatureValue(audio)}}))
                 ->featureValue("melspectrogram_features")
                 ->multiArrayValue();
  auto out = mel->toFloats();
  const auto encoded = MLModel::load(models / "AudioEncoder.mlmodelc")
                           ->prediction(MLDictionaryFeatureProvider({{"melspectrogram_features", MLFeatureValue(mel)}}))
                           ->featureValue("encoder_output_embeds")
                           ->multiArrayValue()
                           ->toFloats();
  out.insert(out.end(), encoded.begin(), encoded.end());
  return out;
}

// Run by the next test in a child process: with the models of PARLET_ENCODER_MODELS on the kernel
// set PARLET_ML_INSTRUCTION_SET names, writes the mel spectrogram and the encoder output to
// PARLET_ENCODER_OUTPUT.
TEST(EncoderThreadsTest, ChildSide) {
  const char *models = std::getenv("PARLET_ENCODER_MODELS"), *output = std::getenv("PARLET_ENCODER_OUTPUT");
  if (!models || !output) GTEST_SKIP() << "runs inside OutputDoesNotDependOnTheNumberOfThreads";
  writeFloatFile(output, melAndEncoded(models));
}

TEST(EncoderThreadsTest, OutputDoesNotDependOnTheNumberOfThreads) {
  if (std::getenv("PARLET_ENCODER_OUTPUT")) GTEST_SKIP() << "already the child";
  testsupport::TempDir dir;
  writeModelFolders(dir.path(), threadsDimensions(), randomWeights(threadsDimensions(), 29));
  const auto chosen = detail::instructionSet();
  for (const auto set : detail::availableInstructionSets()) {
    // The portable set's weight products are the BLAS's, whose bits for a row may depend on how
    // many rows share its call.
    if (set == detail::InstructionSet::portable) continue;
    SCOPED_TRACE(detail::instructionSetName(set));
    detail::setInstructionSet(set);
    const auto expected = melAndEncoded(dir.path());
    detail::setInstructionSet(chosen);
    expectSameOnFewerProcessors(expected, "EncoderThreadsTest.ChildSide", dir.path(), "PARLET_ENCODER_OUTPUT",
                                {"PARLET_ENCODER_MODELS=" + dir.path().string(),
                                 std::string("PARLET_ML_INSTRUCTION_SET=") + detail::instructionSetName(set)});
  }
}

}  // namespace
}  // namespace platform::ml::testing
