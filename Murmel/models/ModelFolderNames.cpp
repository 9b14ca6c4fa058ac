#include "Murmel/models/ModelFolderNames.h"

#include <algorithm>
#include <set>

#include "KestrumCore/Text.h"
#include "Murmel/data/ModelVariant.h"

namespace murmel {

std::vector<std::string> ModelFolderNames::formatModelFiles(const std::vector<std::string>& modelFiles) {
  const auto& variants = allModelVariants();
  std::vector<std::string> searchTerms;
  for (auto variant : variants) {
    std::string term = description(variant);
    if (term.find("large") == std::string::npos) term += "/";
    searchTerms.push_back(std::move(term));
  }
  std::set<std::string> heads;
  for (const auto& file : modelFiles) {
    const std::string head = file.substr(0, file.find('/')) + "/";
    if (std::any_of(searchTerms.begin(), searchTerms.end(),
                    [&](const std::string& term) { return head.find(term) != std::string::npos; }))
      heads.insert(head);
  }
  std::vector<std::string> names;
  for (const auto& head : heads) names.push_back(kestrum::trimmingFromEnd(head, '/', 1));

  // The first variant description a name contains; names without one come last.
  auto group = [&](const std::string& name) {
    for (std::size_t i = 0; i < variants.size(); ++i)
      if (name.find(description(variants[i])) != std::string::npos) return i;
    return variants.size();
  };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const auto ga = group(a), gb = group(b);
    return ga != gb ? ga < gb : a < b;
  });
  return names;
}

}  // namespace murmel
