// The audio file loader's error: a file it cannot load, as WhisperError's loadAudioFailed case (so
// callers that match the case keep working), with `what()` naming the file first, "<file>: <problem>".
// A caller that must tell a bad audio file from other failures catches this type; a file the
// platform cannot open at all is platform::audio::AudioFileError, which names the file too.
//   try { loadAudioAsFloatArray(path); } catch (const AudioLoadError& e) { report(e.file(), e.what()); }
#pragma once

#include <filesystem>
#include <string>

#include "Murmel/common/WhisperError.h"

namespace murmel {

class AudioLoadError : public WhisperError {
 public:
  // "<file>: <problem>".
  AudioLoadError(const std::filesystem::path& file, const std::string& problem)
      : WhisperError(Kind::loadAudioFailed, file.string() + ": " + problem), file_(file) {}

  // The same for a message that names `file` already (the file layer's, and the prefixed
  // "Failed to ...: <cause>" of a loader), kept as it is.
  static AudioLoadError naming(const std::filesystem::path& file, const std::string& message) {
    return AudioLoadError(file, message, Named{});
  }

  // "Resource path does not exist <path>": nothing is at the path.
  static AudioLoadError missingFile(const std::filesystem::path& path) {
    return naming(path, "Resource path does not exist " + path.string());
  }

  // The file the error is about.
  const std::filesystem::path& file() const { return file_; }

 private:
  struct Named {};
  AudioLoadError(const std::filesystem::path& file, const std::string& message, Named)
      : WhisperError(Kind::loadAudioFailed, message), file_(file) {}
  std::filesystem::path file_;
};

}  // namespace murmel
