#include "Parlet/desktop/StatusMenuModel.h"

#include <algorithm>
#include <cmath>

#include "platform/System/NumberText.h"

namespace parlet {

std::string modelDownloadTitle(double fraction, std::int64_t totalBytes) {
  const double clamped = std::min(std::max(fraction, 0.0), 1.0);
  const int percent = static_cast<int>(std::floor(clamped * 100));
  std::string title = "Downloading speech model\u2026 " + std::to_string(percent) + "%";
  if (totalBytes > 0) {
    // Tenths of a megabyte (10^6 bytes), the done part rounded down so it never shows the total early.
    auto megabytes = [](double bytes, bool down) {
      const double tenths = down ? std::floor(bytes / 1e5) : std::round(bytes / 1e5);
      return platform::system::fixedText(tenths / 10, 1);
    };
    title += " (" + megabytes(clamped * double(totalBytes), true) + " of " + megabytes(double(totalBytes), false) + " MB)";
  }
  return title;
}

std::string modelLine(const StatusMenu& menu) {
  if (menu.modelDownload) return modelDownloadTitle(*menu.modelDownload, menu.modelDownloadBytes);
  if (menu.modelProblem) return modelProblemTitle(*menu.modelProblem);
  return {};
}

std::string retryTitle(const StatusMenu& menu) {
  return menu.offlineMode ? "Offline mode is on (HF_HUB_OFFLINE is set)" : "Try Again";
}

}  // namespace parlet
