#include "Parlet/desktop/PermissionText.h"

#include <cctype>

namespace parlet {

std::string keepPathsTogether(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    const bool next = i + 1 < text.size() && (std::isalnum(static_cast<unsigned char>(text[i + 1])) ||
                                              text[i + 1] == '.' || text[i + 1] == '_' || text[i + 1] == '-');
    if (text[i] == '/' && next) out += "\u2060";
  }
  return out;
}

}  // namespace parlet
