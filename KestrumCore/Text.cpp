#include "KestrumCore/Text.h"

#include "platform/System/Trimming.h"

namespace kestrum {
namespace {

// End offset (one past) of the last occurrence of any of `marks` in `text`, or npos.
std::size_t lastMarkEnd(std::string_view text, std::initializer_list<std::string_view> marks) {
  std::size_t best = std::string_view::npos;
  for (auto mark : marks) {
    auto at = text.rfind(mark);
    if (at == std::string_view::npos) continue;
    std::size_t end = at + mark.size();
    if (best == std::string_view::npos || end > best) best = end;
  }
  return best;
}

}  // namespace

std::optional<std::string> lastNaturalBoundary(std::string_view text, int minTokenCount,
                                               const std::function<std::vector<int>(const std::string&)>& encode) {
  auto longEnough = [&](const std::string& candidate) {
    return static_cast<long long>(encode(candidate).size()) >= minTokenCount;
  };
  const std::initializer_list<std::string_view> groups[] = {
      {".", "!", "?", "\n"},
      {",", ";", ":", "-", "\u2013"},
  };
  for (const auto& group : groups) {
    std::size_t end = lastMarkEnd(text, group);
    if (end == std::string_view::npos) continue;
    std::string candidate(platform::system::trimmingWhitespace(text.substr(0, end)));
    if (longEnough(candidate)) return candidate;
  }
  auto space = text.rfind(' ');
  if (space != std::string_view::npos) {
    std::string candidate(platform::system::trimmingWhitespace(text.substr(0, space)));
    if (longEnough(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string trimmingFromEnd(std::string_view text, char character, int upto) {
  for (int removed = 0; removed < upto && !text.empty() && text.back() == character; ++removed) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

}  // namespace kestrum
