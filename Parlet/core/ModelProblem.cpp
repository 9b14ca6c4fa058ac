#include "Parlet/core/ModelProblem.h"

#include <cstring>

namespace parlet {
namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The repository client's words for a cache folder it does not use (another user's, or open to others).
constexpr const char* kCacheRefused = "Cache folder not used: ";
// How a message shows a URL the transfer library refuses, before its reason.
constexpr const char* kInvalidUrl = "(an invalid URL: ";
// How a start under offline mode prefixes the repository client's error.
constexpr const char* kOfflinePrefix = "HF_HUB_OFFLINE is set: ";

bool underOfflineMode(const std::string& error) { return contains(error, "HF_HUB_OFFLINE"); }

// "cannot load model: /home/a/.cache/x/AudioEncoder.mlmodelc/weights.safetensors: tensor …"
//   => "cannot load model: AudioEncoder.mlmodelc/weights.safetensors: tensor …"
std::string withShortPaths(const std::string& line) {
  std::string result;
  std::size_t at = 0;
  while (at < line.size()) {
    const bool starts = line[at] == '/' && (at == 0 || line[at - 1] == ' ' || line[at - 1] == '(' || line[at - 1] == '"');
    if (!starts) {
      result += line[at++];
      continue;
    }
    std::size_t end = line.find_first_of(" :\"),", at);
    if (end == std::string::npos) end = line.size();
    const std::string path = line.substr(at, end - at);
    const std::size_t last = path.rfind('/', path.size() > 1 ? path.size() - 2 : 0);
    const std::size_t before = last == 0 || last == std::string::npos ? std::string::npos : path.rfind('/', last - 1);
    result += before == std::string::npos ? path : path.substr(before + 1);
    at = end;
  }
  return result;
}

}  // namespace

// Only a model missing from the cache is offline mode's doing; a refused or damaged cache is not.
bool isOfflineModeProblem(const std::string& error) {
  return underOfflineMode(error) && (contains(error, "local copy of model") || contains(error, "not available locally"));
}

bool isConnectionProblem(const std::string& error) {
  return !underOfflineMode(error) &&
         (contains(error, "Download failed: ") || contains(error, "Network error: ") || contains(error, "(offline)") ||
          contains(error, "(repository unreachable)"));
}

std::string plainModelProblem(const std::string& given) {
  if (isOfflineModeProblem(given))
    return "offline mode is on (HF_HUB_OFFLINE), and the speech model has not been downloaded yet.";
  // Any other cause is told as it would be online.
  const std::size_t offline = given.rfind(kOfflinePrefix, 0) == 0 ? std::strlen(kOfflinePrefix) : 0;
  const std::string error = given.substr(offline);
  // An address no connection can reach: the transfer failed before any was tried.
  if (const auto at = error.find(kInvalidUrl); at != std::string::npos) {
    const std::size_t from = at + std::strlen(kInvalidUrl);
    return "the model repository's address (HF_ENDPOINT) is not a valid URL (" +
           error.substr(from, error.find(')', from) - from) + ").";
  }
  if (isConnectionProblem(error))
    return "no connection to the model repository, and the speech model has not been downloaded yet.";
  if (contains(error, "HTTP error with status code: ") || contains(error, "Authorization") ||
      contains(error, "authorization"))
    return "the model repository refused the download.";
  // A cache folder refused: why comes last, after its paths, and is what a menu's width keeps.
  if (const auto at = error.find(kCacheRefused); at != std::string::npos) {
    std::string why = error.substr(at + std::strlen(kCacheRefused));
    why = why.substr(0, why.find('\n'));
    if (why.size() > 120) why = "..." + why.substr(why.size() - 117);
    return "the model cache folder is not used (" + why + ").";
  }
  // Anything else: the error's first line, fitted to a menu's width: its paths cut to the file and
  // its folder, then the middle left out, so that the file and the cause after it both show.
  std::string line = error.substr(0, error.find('\n'));
  if (line.size() > 120) line = withShortPaths(line);
  if (line.size() > 120) line = line.substr(0, 64) + "..." + line.substr(line.size() - 53);
  return "the speech model could not be loaded (" + line + ").";
}

std::string modelProblemTitle(const std::string& problem) { return "Speech model unavailable: " + problem; }

}  // namespace parlet
