#include "KestrumCore/ModelPrediction.h"

#include <gtest/gtest.h>

#include "platform/ML/MLMultiArray.h"
#include "platform/ML/ModelFolders.h"
#include "testsupport/Fixtures.h"

namespace kestrum {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

TEST(ModelPredictionTest, PredictionOnAPoolThreadPassesErrorsThrough) {
  testsupport::TempDir dir;
  platform::ml::WhisperDimensions dims;
  dims.nMels = 4, dims.nAudioCtx = 4, dims.nAudioState = dims.nTextState = 8, dims.nAudioHead = dims.nTextHead = 2;
  dims.nAudioLayer = dims.nTextLayer = 1, dims.nVocab = 10, dims.nTextCtx = 8, dims.nFf = 8, dims.kvCacheLength = 8;
  platform::ml::writeModelFolders(dir.path(), dims, platform::ml::randomWeights(dims, 1));
  auto model = MLModel::load(dir.path() / "MelSpectrogram.mlmodelc");
  auto audio = MLMultiArray::make({1280}, MLMultiArrayDataType::float32);
  MLDictionaryFeatureProvider input({{"audio", MLFeatureValue(audio)}});
  auto out = asyncPrediction(*model, input);
  EXPECT_EQ(out->featureValue("melspectrogram_features")->multiArrayValue()->shape(),
            (std::vector<std::int64_t>{1, 4, 1, 8}));
  EXPECT_THROW(asyncPrediction(*model, MLDictionaryFeatureProvider()), platform::ml::MLModelError);
  MLState state;
  EXPECT_THROW(asyncPrediction(*model, input, state), platform::ml::MLModelError);
}

}  // namespace
}  // namespace kestrum
