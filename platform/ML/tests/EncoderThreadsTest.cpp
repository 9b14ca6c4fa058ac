// The encoder's output does not depend on how many threads share its blocks of rows: the same bits
// in this process (every processor) and in children on one and on three processors, where the
// blocks of 48, 24 and 12 rows fall elsewhere, on each path whose products are the runtime's own.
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

// 300 frames: with one thread blocks of 48 rows, with eight they are short from the start.
WhisperDimensions threadsDimensions() {
  WhisperDimensions d;
  d.nMels = 16;
  d.nAudioCtx = 300;
  d.nAudioState = d.nTextState = 64;
  d.nAudioHead = d.nTextHead = 4;
  d.nAudioLayer = d.nTextLayer = 2;
  d.nVocab = 64;
  d.nTextCtx = 16;
  d.nFf = 128;
  d.kvCacheLength = 8;
  return d;
}

std::vector<float> encode(const std::filesystem::path& models) {
  const auto d = threadsDimensions();
  auto mel = MLMultiArray::make({1, d.nMels, 1, 2 * d.nAudioCtx}, MLMultiArrayDataType::float32);
  for (std::int64_t i = 0; i < mel->count(); ++i) mel->setValue(i, std::sin(0.37 * static_cast<double>(i)));
  return MLModel::load(models / "AudioEncoder.mlmodelc")
      ->prediction(MLDictionaryFeatureProvider({{"melspectrogram_features", MLFeatureValue(mel)}}))
      ->featureValue("encoder_output_embeds")
      ->multiArrayValue()
      ->toFloats();
}

// Run by the next test in a child process: encodes with the models of PARLET_ENCODER_MODELS on the
// kernel set PARLET_ML_INSTRUCTION_SET names and writes the output to PARLET_ENCODER_OUTPUT.
TEST(EncoderThreadsTest, ChildSide) {
  const char *models = std::getenv("PARLET_ENCODER_MODELS"), *output = std::getenv("PARLET_ENCODER_OUTPUT");
  if (!models || !output) GTEST_SKIP() << "runs inside OutputDoesNotDependOnTheNumberOfThreads";
  writeFloatFile(output, encode(models));
}

TEST(EncoderThreadsTest, OutputDoesNotDependOnTheNumberOfThreads) {
  if (std::getenv("PARLET_ENCODER_OUTPUT")) GTEST_SKIP() << "already the child";
  testsupport::TempDir dir;
  writeModelFolders(dir.path(), threadsDimensions(), randomWeights(threadsDimensions(), 29));
  const auto chosen = detail::instructionSet();
  for (const auto set : detail::availableInstructionSets()) {
    if (set == detail::InstructionSet::portable) continue;  // its products are the BLAS's
    SCOPED_TRACE(detail::instructionSetName(set));
    detail::setInstructionSet(set);
    const auto expected = encode(dir.path());
    detail::setInstructionSet(chosen);
    expectSameOnFewerProcessors(expected, "EncoderThreadsTest.ChildSide", dir.path(), "PARLET_ENCODER_OUTPUT",
                                {"PARLET_ENCODER_MODELS=" + dir.path().string(),
                                 std::string("PARLET_ML_INSTRUCTION_SET=") + detail::instructionSetName(set)});
  }
}

}  // namespace
}  // namespace platform::ml::testing
