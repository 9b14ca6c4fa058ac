// Model folder names for display: the folders of known variants among listed files, each once, in
// variant order, then by name. Stateless; never throws.
//   ["openai_whisper-base/AudioEncoder.mlmodelc", "openai_whisper-tiny", "README.md"]
//     => ["openai_whisper-tiny", "openai_whisper-base"]
#pragma once

#include <string>
#include <vector>

namespace murmel {

struct ModelFolderNames {
  ModelFolderNames() = delete;

  static std::vector<std::string> formatModelFiles(const std::vector<std::string>& modelFiles);
};

}  // namespace murmel
