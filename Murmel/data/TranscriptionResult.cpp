#include "Murmel/data/TranscriptionResult.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "KestrumCore/Describe.h"
#include "KestrumCore/Logging.h"
#include "Murmel/data/detail/JsonFields.h"
#include "platform/System/NumberText.h"

namespace murmel {

using platform::json::DecodingError;
using platform::json::Object;
using platform::json::Value;

namespace {

using platform::system::fixedText;

using detail::Field;

using TokenLogProbs = std::vector<std::map<std::int64_t, float>>;

// A decimal id with an optional sign: "50363", "-1", "+7"; anything else is a type mismatch.
std::int64_t tokenKey(const std::string& key) {
  const char* first = key.data();
  const char* last = key.data() + key.size();
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
  std::int64_t token = 0;
  auto [end, error] = std::from_chars(first, last, token);
  if (first == last || error != std::errc() || end != last)
    throw DecodingError(DecodingError::Kind::typeMismatch, "Expected Int key but found String key instead.");
  return token;
}

// A map keyed by token id is an object keyed by the decimal ids: {"50363":-0.25}.
struct TokenLogProbsCoder {
  static Value encode(const TokenLogProbs& maps) {
    platform::json::Array array;
    array.reserve(maps.size());
    for (const auto& map : maps) {
      Object object;
      object.reserve(map.size());
      for (const auto& [token, logProb] : map) object.emplace_back(std::to_string(token), Value(logProb));
      array.emplace_back(std::move(object));
    }
    return Value(std::move(array));
  }
  static TokenLogProbs decode(const Value& json) {
    TokenLogProbs maps;
    for (const Value& element : json.asArray()) {
      std::map<std::int64_t, float> map;
      for (const auto& [key, value] : element.asObject()) {
        map[tokenKey(key)] = value.asFloat();
      }
      maps.push_back(std::move(map));
    }
    return maps;
  }
};

// Field order is the JSON key order.
constexpr std::tuple kWordTimingFields{
    Field{"word", &WordTiming::word},
    Field{"tokens", &WordTiming::tokens},
    Field{"start", &WordTiming::start},
    Field{"end", &WordTiming::end},
    Field{"probability", &WordTiming::probability},
};

constexpr std::tuple kSegmentFields{
    Field{"id", &TranscriptionSegment::id},
    Field{"seek", &TranscriptionSegment::seek},
    Field{"start", &TranscriptionSegment::start},
    Field{"end", &TranscriptionSegment::end},
    Field{"text", &TranscriptionSegment::text},
    Field{"tokens", &TranscriptionSegment::tokens},
    Field{"tokenLogProbs", &TranscriptionSegment::tokenLogProbs, TokenLogProbsCoder{}},
    Field{"temperature", &TranscriptionSegment::temperature},
    Field{"avgLogprob", &TranscriptionSegment::avgLogprob},
    Field{"compressionRatio", &TranscriptionSegment::compressionRatio},
    Field{"noSpeechProb", &TranscriptionSegment::noSpeechProb},
    Field{"words", &TranscriptionSegment::words},  // left out when absent
};

constexpr std::tuple kResultStructFields{
    Field{"text", &TranscriptionResultStruct::text},
    Field{"segments", &TranscriptionResultStruct::segments},
    Field{"language", &TranscriptionResultStruct::language},
    Field{"timings", &TranscriptionResultStruct::timings},
    Field{"seekTime", &TranscriptionResultStruct::seekTime},  // left out when absent
};

}  // namespace

Value WordTiming::toJson() const { return detail::writeFields(*this, kWordTimingFields); }

WordTiming WordTiming::fromJson(const Value& json) { return detail::readFields<WordTiming>(json, kWordTimingFields); }

Value TranscriptionSegment::toJson() const { return detail::writeFields(*this, kSegmentFields); }

TranscriptionSegment TranscriptionSegment::fromJson(const Value& json) {
  return detail::readFields<TranscriptionSegment>(json, kSegmentFields);
}

std::string description(TranscriptionState state) {
  switch (state) {
    case TranscriptionState::convertingAudio: return "Converting Audio";
    case TranscriptionState::transcribing: return "Transcribing";
    case TranscriptionState::finished: return "Finished";
  }
  return {};
}

TranscriptionResult::TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments,
                                         std::string language, TranscriptionTimings timings,
                                         std::optional<float> seekTime)
    : text_(std::move(text)),
      segments_(std::move(segments)),
      language_(std::move(language)),
      timings_(std::move(timings)),
      seekTime_(seekTime) {}

std::vector<WordTiming> TranscriptionResult::allWords() const {
  std::vector<WordTiming> words;
  for (const auto& segment : segments())
    if (segment.words) words.insert(words.end(), segment.words->begin(), segment.words->end());
  return words;
}

void TranscriptionResult::logSegments() const {
  if (kestrum::Logging::shared().logLevel() > kestrum::Logging::LogLevel::debug) return;
  const auto all = segments();
  for (std::size_t i = 0; i < all.size(); ++i) {
    kestrum::Logging::debug("[Segment " + std::to_string(i) + "] [" + fixedText(all[i].start, 2) + " --> " +
                            fixedText(all[i].end, 2) + "] " + all[i].text);
  }
}

std::string TranscriptionResult::timingsReport() const {
  const TranscriptionTimings t = timings();
  const double full = std::max(t.fullPipeline, t.decodingLoop) * 1000;
  std::size_t totalTokens = 0;
  for (const auto& segment : segments()) totalTokens += segment.tokens.size();

  std::string report = "---- Transcription Timings ----";
  auto row = [&](const char* label, double time, double runs) {
    char padded[64];
    std::snprintf(padded, sizeof padded, "%-21s", label);
    report += "\n";
    report += padded;
    report += kestrum::Logging::formatTimeWithPercentage(time, runs, full);
  };
  row("Audio Load:", t.audioLoading, 1);
  row("Audio Processing:", t.audioProcessing, t.totalAudioProcessingRuns);
  row("Mels:", t.logmels, t.totalLogmelRuns);
  row("Encoding:", t.encoding, t.totalEncodingRuns);
  row("Matrices Init:", t.decodingInit, 1);
  row("Prefill:", t.prefill, 1);
  row("Decoding:", t.decodingPredictions, t.totalDecodingLoops);
  row("Non-inference:", t.decodingNonPrediction, t.totalDecodingLoops);
  row("- Logit Filtering:", t.decodingFiltering, t.totalDecodingLoops);
  row("- Sampling:", t.decodingSampling, t.totalDecodingLoops);
  row("- Kv Caching:", t.decodingKvCaching, t.totalKVUpdateRuns);
  row("- Word Timestamps:", t.decodingWordTimestamps, t.totalTimestampAlignmentRuns);
  row("- Windowing:", t.decodingWindowing - t.decodingWordTimestamps, t.totalDecodingWindows);
  row("Fallbacks:", t.decodingFallback, t.totalDecodingFallbacks);
  row("Decoding Full Loop:", t.decodingLoop, t.totalDecodingLoops);
  report += "\n-------------------------------";

  auto line = [&](const char* label, const std::string& value, const char* suffix) {
    char padded[64];
    std::snprintf(padded, sizeof padded, "%-31s", label);
    report += "\n";
    report += padded;
    report += value;
    report += suffix;
  };
  line("Model Load Time:", fixedText(t.modelLoading, 2), " seconds");
  line("- Prewarm:", fixedText(t.prewarmLoadTime, 2), " seconds");
  line("- Encoder:", fixedText(t.encoderLoadTime, 2), " seconds");
  line("- Decoder:", fixedText(t.decoderLoadTime, 2), " seconds");
  line("- Tokenizer:", fixedText(t.tokenizerLoadTime, 2), " seconds");
  line("Inference Duration (Global):", fixedText(t.fullPipeline, 2), " seconds");
  line("- Decoding Loop (Avg/window):", fixedText(t.decodingLoop / t.totalAudioProcessingRuns, 2), " seconds");
  line("- Audio Windows:", fixedText(t.totalAudioProcessingRuns, 2), "");
  line("Time to first token:", fixedText(t.firstTokenTime - t.pipelineStart, 2), " seconds");
  line("Total Tokens:", std::to_string(totalTokens), "");
  line("Tokens per Second:", fixedText(t.totalDecodingLoops / t.fullPipeline, 2), " tok/s");
  line("Real Time Factor:", fixedText(t.fullPipeline / t.inputAudioSeconds, 3), "");
  line("Speed Factor:", fixedText(1 / (t.fullPipeline / t.inputAudioSeconds), 3), "");
  line("Fallbacks:", kestrum::describeDouble(t.totalDecodingFallbacks), "");
  return report;
}

void TranscriptionResult::logTimings() const {
  if (kestrum::Logging::shared().logLevel() > kestrum::Logging::LogLevel::info) return;
  kestrum::Logging::info(timingsReport());
}

Value TranscriptionResult::toJson() const {
  Object o;
  o.emplace_back("text", text_.toJson());
  o.emplace_back("segments", segments_.toJson());
  o.emplace_back("language", language_.toJson());
  o.emplace_back("timings", timings_.toJson());
  o.emplace_back("seekTime", seekTime_.toJson());  // null when absent
  return Value(std::move(o));
}

TranscriptionResult TranscriptionResult::fromJson(const Value& json) {
  const Value& j = detail::keyed(json);
  auto text = detail::required<std::string>(j, "text");
  auto segments = detail::required<std::vector<TranscriptionSegment>>(j, "segments");
  auto language = detail::required<std::string>(j, "language");
  auto timings = detail::required<TranscriptionTimings>(j, "timings");
  auto seekTime = detail::required<std::optional<float>>(j, "seekTime");  // the key must be there
  return TranscriptionResult(std::move(text), std::move(segments), std::move(language), timings, seekTime);
}

Value TranscriptionResultStruct::toJson() const { return detail::writeFields(*this, kResultStructFields); }

TranscriptionResultStruct TranscriptionResultStruct::fromJson(const Value& json) {
  return detail::readFields<TranscriptionResultStruct>(json, kResultStructFields);
}

}  // namespace murmel
