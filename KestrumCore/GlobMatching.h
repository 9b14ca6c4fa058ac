// Shell-style glob matching of names, as fnmatch(3) with flags 0: "*" and "?" also match "/" and a
// leading ".", a backslash escapes the next character. A pure function; never throws.
//   matching({"openai_whisper-tiny", "distil/whisper-tiny", "README.md"}, "*tiny")
//     => {"openai_whisper-tiny", "distil/whisper-tiny"}
#pragma once

#include <string>
#include <vector>

namespace kestrum {

// The names that match `glob`, in their given order.
std::vector<std::string> matching(const std::vector<std::string>& names, const std::string& glob);

}  // namespace kestrum
