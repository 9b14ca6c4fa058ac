#include "Parlet/core/UserSettings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <system_error>

#include "Parlet/core/detail/Files.h"
#include "platform/System/RegularFile.h"
#include "platform/System/Folders.h"
#include "platform/System/HeldFolder.h"
#include "platform/System/Trimming.h"

namespace parlet {
namespace json = platform::json;

std::optional<std::int64_t> UserSettings::integer(const std::string& key) const {
  std::optional<json::Value> stored = value(key);
  if (!stored) return std::nullopt;
  auto kind = stored->kind();
  if (kind != json::Value::Kind::integer && kind != json::Value::Kind::unsignedInteger) return std::nullopt;
  try {
    return stored->asInt();
  } catch (const json::DecodingError&) {
    return std::nullopt;
  }
}

bool UserSettings::boolean(const std::string& key) const {
  std::optional<json::Value> stored = value(key);
  return stored && stored->kind() == json::Value::Kind::boolean && stored->asBool();
}

const HotkeyManager::Key& currentKey(const UserSettings& settings) {
  return HotkeyManager::presetForKeyCode(settings.integer(UserSettings::triggerKeyCodeKey));
}

std::optional<json::Value> InMemorySettings::value(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void InMemorySettings::setValue(const std::string& key, json::Value value) { values_[key] = std::move(value); }

namespace {

// The settings folder is checked as the data folder is (ours, no one else writes; a link of ours
// only to such a folder, where no one else could change it): another user's settings are neither
// loaded nor written over. The folder checked is held from then on. A missing folder is fine.
struct CheckedFolder {
  bool foreign = false;
  std::shared_ptr<const platform::system::HeldFolder> held;
};

CheckedFolder checkFolder(const std::filesystem::path& folder, const LogSink& log) {
  std::error_code missing;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, missing))) return {};
  std::string problem;
  try {
    auto found = platform::system::inspectOwnFolderOrOwnLink(folder, 022, 022);
    if (found.usable) {
      if (!found.note.empty()) log("settings: " + found.note);
      return {false, platform::system::HeldFolder::hold(std::move(found.folder), found.target, {folder})};
    }
    problem = found.note;
  } catch (const std::exception& error) {
    problem = std::string("cannot be checked: ") + error.what();
  }
  log("settings: folder " + folder.string() + " " + problem + "; settings are kept in memory only");
  return {true, nullptr};
}

// ".TriggerKeyCode", or for a key of other characters its JSON text, shortened: "[\"a b\\n\"]".
std::string memberStep(const std::string& key) {
  const std::string shown = platform::system::shortenedForMessage(key);
  std::string step;
  if (!key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; })) {
    step.push_back('.');
    step.append(shown);
    return step;
  }
  step.push_back('[');
  json::appendString(step, shown, false);
  step.push_back(']');
  return step;
}

// The first number of a settings document that no setting can hold (1e999 reads as infinity, a
// "NaN" literal as no number), named by its place: "the number at $.TriggerKeyCode reads as
// infinity: it is beyond the range of numbers". Nothing when there is none.
std::optional<std::string> unusableNumber(const json::Value& value, const std::string& path) {
  switch (value.kind()) {
    case json::Value::Kind::floating: {
      const double number = value.asDouble();
      if (std::isnan(number)) return "the value at " + path + " is NaN, not a number";
      if (std::isinf(number))
        return "the number at " + path + " reads as " + (number < 0 ? "-infinity" : "infinity") +
               ": it is beyond the range of numbers";
      return std::nullopt;
    }
    case json::Value::Kind::array:
      for (std::size_t i = 0; i < value.asArray().size(); ++i)
        if (auto found = unusableNumber(value.asArray()[i], path + "[" + std::to_string(i) + "]")) return found;
      return std::nullopt;
    case json::Value::Kind::object:
      for (const auto& [key, member] : value.asObject())
        if (auto found = unusableNumber(member, path + memberStep(key))) return found;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::filesystem::path JsonFileSettings::defaultLocation() {
  return platform::system::settingsDirectory() / "settings.json";
}

JsonFileSettings::JsonFileSettings(std::filesystem::path url, LogSink log)
    : url_(std::move(url)), log_(std::move(log)), values_(json::Object{}) {
  if (!log_) log_ = ParletLog::sink();
  CheckedFolder folder = checkFolder(url_.parent_path(), log_);
  if ((foreignFolder_ = folder.foreign)) return;
  folder_ = std::move(folder.held);
  if (std::size_t removed = detail::removeStaleTemporaries(url_)) {
    log_("settings: removed " + std::to_string(removed) + " temporary files left by an interrupted write");
  }
  try {
    json::Value parsed = json::parse(detail::readOwnFile(url_, maxFileBytes));
    if (parsed.kind() != json::Value::Kind::object) throw json::DecodingError(json::DecodingError::Kind::typeMismatch, "not an object");
    // What cannot be written back (1e400 reads as infinity) would make every later save fail.
    if (auto problem = unusableNumber(parsed, "$"))
      throw json::DecodingError(json::DecodingError::Kind::dataCorrupted, *problem);
    values_ = std::move(parsed);
  } catch (const detail::ForeignFileError& error) {
    // Someone else's settings, or settings someone else could have changed: never taken as the user's.
    log_(detail::setAsideForeign(url_, "settings", error, unreadableFile_));
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return;
    unreadableFile_ = true;
    log_("settings: cannot read " + url_.string() + ": " + error.what());
  } catch (const std::exception& error) {
    unreadableFile_ = true;
    log_("settings: cannot decode " + url_.string() + ": " + error.what() +
         "; it will be set aside before the next write");
  }
}

std::optional<json::Value> JsonFileSettings::value(const std::string& key) const {
  if (const json::Value* found = values_.find(key)) return *found;
  return std::nullopt;
}

void JsonFileSettings::setValue(const std::string& key, json::Value value) {
  json::Value values = values_;
  values.set(key, std::move(value));
  std::string text;
  try {
    text = json::write(values, {.pretty = true, .sortedKeys = true});
  } catch (const std::exception& error) {
    // Kept out, so that the settings stay writable.
    log_("settings: " + key + " has no JSON form and is not stored: " + error.what());
    return;
  }
  values_ = std::move(values);
  if (foreignFolder_) return;
  // A file the reader would refuse, and set aside at the next start, must never be written: the
  // file keeps its earlier settings and the change lasts for this run only.
  if (text.size() > maxFileBytes) {
    log_("settings: " + key + " is not saved: the settings would take " + std::to_string(text.size()) +
         " bytes, more than the 4 MiB a settings file may hold; " + url_.string() + " keeps its earlier settings");
    return;
  }
  try {
    platform::system::createFolders(url_.parent_path());  // closed to others whatever the umask
    CheckedFolder folder = checkFolder(url_.parent_path(), log_);
    if ((foreignFolder_ = folder.foreign)) return;
    folder_ = std::move(folder.held);
    if (unreadableFile_) {
      if (auto aside = detail::setAsideUnreadable(url_)) {
        log_("settings: set aside unreadable " + url_.string() + " as " + aside->string());
      }
      unreadableFile_ = false;
    }
    detail::writeFileAtomically(url_, text);
  } catch (const std::exception& error) {
    log_(std::string("settings: write failed: ") + error.what());
  }
}

}  // namespace parlet
