// Lists of results: the outcome of each input of a transcription of several, turned into optional
// result lists, and a look-up of a segment by its start. Pure functions; they never throw.
//   toOptionalArrays([ok([r1]), error, ok([])]) => [[r1], -, []]
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "Murmel/data/TranscriptionResult.h"

namespace murmel {

using TranscriptionResults = std::vector<std::shared_ptr<TranscriptionResult>>;
using TranscriptionResultsOrError = std::variant<TranscriptionResults, std::exception_ptr>;

// Successes become their lists, failures become absent; the errors are dropped.
std::vector<std::optional<TranscriptionResults>> toOptionalArrays(const std::vector<TranscriptionResultsOrError>& results);

// True when some segment starts exactly where `segment` starts; other fields are not compared.
bool contains(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment);

}  // namespace murmel
