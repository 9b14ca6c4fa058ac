#include "Murmel/data/TranscriptionTimings.h"

#include <tuple>

#include "Murmel/data/detail/JsonFields.h"

namespace murmel {

namespace {

using detail::Field;

// Declaration order is the JSON key order.
constexpr std::tuple kFields{
    Field{"pipelineStart", &TranscriptionTimings::pipelineStart},
    Field{"firstTokenTime", &TranscriptionTimings::firstTokenTime},
    Field{"inputAudioSeconds", &TranscriptionTimings::inputAudioSeconds},
    Field{"modelLoading", &TranscriptionTimings::modelLoading},
    Field{"prewarmLoadTime", &TranscriptionTimings::prewarmLoadTime},
    Field{"encoderLoadTime", &TranscriptionTimings::encoderLoadTime},
    Field{"decoderLoadTime", &TranscriptionTimings::decoderLoadTime},
    Field{"encoderSpecializationTime", &TranscriptionTimings::encoderSpecializationTime},
    Field{"decoderSpecializationTime", &TranscriptionTimings::decoderSpecializationTime},
    Field{"tokenizerLoadTime", &TranscriptionTimings::tokenizerLoadTime},
    Field{"audioLoading", &TranscriptionTimings::audioLoading},
    Field{"audioProcessing", &TranscriptionTimings::audioProcessing},
    Field{"logmels", &TranscriptionTimings::logmels},
    Field{"encoding", &TranscriptionTimings::encoding},
    Field{"prefill", &TranscriptionTimings::prefill},
    Field{"decodingInit", &TranscriptionTimings::decodingInit},
    Field{"decodingLoop", &TranscriptionTimings::decodingLoop},
    Field{"decodingPredictions", &TranscriptionTimings::decodingPredictions},
    Field{"decodingFiltering", &TranscriptionTimings::decodingFiltering},
    Field{"decodingSampling", &TranscriptionTimings::decodingSampling},
    Field{"decodingFallback", &TranscriptionTimings::decodingFallback},
    Field{"decodingWindowing", &TranscriptionTimings::decodingWindowing},
    Field{"decodingKvCaching", &TranscriptionTimings::decodingKvCaching},
    Field{"decodingWordTimestamps", &TranscriptionTimings::decodingWordTimestamps},
    Field{"decodingNonPrediction", &TranscriptionTimings::decodingNonPrediction},
    Field{"totalAudioProcessingRuns", &TranscriptionTimings::totalAudioProcessingRuns},
    Field{"totalLogmelRuns", &TranscriptionTimings::totalLogmelRuns},
    Field{"totalEncodingRuns", &TranscriptionTimings::totalEncodingRuns},
    Field{"totalDecodingLoops", &TranscriptionTimings::totalDecodingLoops},
    Field{"totalKVUpdateRuns", &TranscriptionTimings::totalKVUpdateRuns},
    Field{"totalTimestampAlignmentRuns", &TranscriptionTimings::totalTimestampAlignmentRuns},
    Field{"totalDecodingFallbacks", &TranscriptionTimings::totalDecodingFallbacks},
    Field{"totalDecodingWindows", &TranscriptionTimings::totalDecodingWindows},
    Field{"fullPipeline", &TranscriptionTimings::fullPipeline},
};

}  // namespace

platform::json::Value TranscriptionTimings::toJson() const { return detail::writeFields(*this, kFields); }

TranscriptionTimings TranscriptionTimings::fromJson(const platform::json::Value& json) {
  return detail::readFields<TranscriptionTimings>(json, kFields);
}

}  // namespace murmel
