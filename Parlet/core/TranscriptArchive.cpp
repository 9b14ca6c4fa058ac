#include "Parlet/core/TranscriptArchive.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Parlet/core/detail/Files.h"
#include "Parlet/core/detail/InternetDateTime.h"
#include "platform/System/RegularFile.h"
#include "Parlet/core/detail/Text.h"
#include "platform/System/Folders.h"
#include "platform/System/HeldFolder.h"
#include "platform/System/Json.h"

namespace parlet {
namespace json = platform::json;
namespace {

const std::string& stringMember(const json::Value& object, std::string_view key) {
  return object.at(key).asString();
}

}  // namespace

std::filesystem::path TranscriptArchive::defaultLocation(const LogSink& log) {
  const LogSink& say = log ? log : ParletLog::sink();
  auto folderIn = [](const std::filesystem::path& base) {
    std::filesystem::path folder = base / "Parlet";
    std::filesystem::create_directories(folder);
    return folder;
  };
  try {
    return platform::system::applicationDataDirectory() / "transcripts.json";
  } catch (const std::exception& error) {
    say(std::string("archive: cannot make its folder: ") + error.what());
  }
  // Never a folder that other users can reach: the private folder, else nowhere.
  try {
    std::filesystem::path folder = folderIn(platform::system::privateTemporaryDirectory());
    say("archive: keeping transcripts in " + folder.string() + " instead");
    return folder / "transcripts.json";
  } catch (const std::exception& error) {
    say(std::string("archive: cannot make a folder in the private temporary folder either: ") + error.what() +
        "; keeping transcripts in memory only");
  }
  return {};
}

TranscriptArchive& TranscriptArchive::shared() {
  static TranscriptArchive archive(defaultLocation());
  return archive;
}

TranscriptArchive::TranscriptArchive(std::filesystem::path url) : TranscriptArchive(std::move(url), Options{}) {}

TranscriptArchive::TranscriptArchive(std::filesystem::path url, Options options)
    : url_(std::move(url)), options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return Clock::now(); };
  if (!options_.makeId) options_.makeId = [] { return UUID(); };
  if (!options_.log) options_.log = ParletLog::sink();
  load();
}

std::string TranscriptArchive::encode(const std::vector<Entry>& entries) {
  json::Array array;
  array.reserve(entries.size());
  for (const Entry& entry : entries) {
    array.emplace_back(json::Object{{"date", json::Value(detail::internetDateTime(entry.date))},
                                    {"id", json::Value(entry.id.uuidString())},
                                    {"text", json::Value(entry.text)}});
  }
  return json::write(json::Value(std::move(array)), {.pretty = true, .sortedKeys = true, .escapeSlashes = true});
}

std::vector<TranscriptArchive::Entry> TranscriptArchive::decode(std::string_view text) {
  json::Value root = json::parse(text);
  std::vector<Entry> entries;
  for (const json::Value& item : root.asArray()) {
    if (item.kind() != json::Value::Kind::object)
      throw json::DecodingError(json::DecodingError::Kind::typeMismatch, "Expected an entry object");
    Entry entry;
    auto id = UUID::parse(stringMember(item, "id"));
    if (!id)
      throw json::DecodingError(json::DecodingError::Kind::dataCorrupted,
                                "Attempted to decode UUID from invalid UUID string.");
    entry.id = *id;
    const std::string& date = stringMember(item, "date");
    const auto parsed = detail::parseInternetDateTime(date);
    if (!parsed)
      throw json::DecodingError(json::DecodingError::Kind::dataCorrupted,
                                "Expected date string to be ISO8601-formatted: " + date);
    entry.date = *parsed;
    entry.text = stringMember(item, "text");
    if (entry.text.size() > maxEntryBytes)
      throw json::DecodingError(json::DecodingError::Kind::dataCorrupted,
                                "An entry's text holds " + std::to_string(entry.text.size()) + " bytes, more than the " +
                                    std::to_string(maxEntryBytes >> 10) + " KiB an entry may hold");
    entries.push_back(std::move(entry));
  }
  return entries;
}

void TranscriptArchive::load() {
  if (url_.empty()) return;
  if (!holdFolder()) return;
  if (std::size_t removed = detail::removeStaleTemporaries(url_)) {
    options_.log("archive: removed " + std::to_string(removed) + " temporary files left by an interrupted write");
  }
  std::string bytes;
  try {
    bytes = detail::readOwnFile(url_, options_.fileBytes);
  } catch (const detail::ForeignFileError& error) {
    // Another user's entries, or entries another user could have changed: never taken as the user's.
    options_.log(detail::setAsideForeign(url_, "archive", error, unreadableFile_));
    return;
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return;  // first run
    unreadableFile_ = true;
    options_.log("archive: cannot read " + url_.string() + ": " + error.what() +
                 "; it will be set aside before the next write");
    return;
  }
  try {
    entries_ = decode(bytes);
  } catch (const std::exception& error) {
    entries_.clear();
    unreadableFile_ = true;
    options_.log("archive: cannot decode " + url_.string() + ": " + error.what() +
                 "; it will be set aside before the next write");
  }
}

bool TranscriptArchive::holdFolder() {
  const std::filesystem::path folder = url_.parent_path().empty() ? std::filesystem::path(".") : url_.parent_path();
  std::error_code missing;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, missing))) return true;  // writes will say so
  std::string problem;
  try {
    // The data folder itself was made private already (applicationDataDirectory).
    auto found = platform::system::inspectOwnFolderOrOwnLink(folder, 022, 022);
    if (found.usable) {
      if (!found.note.empty()) options_.log("archive: " + found.note);
      folder_ = platform::system::HeldFolder::hold(std::move(found.folder), found.target, {folder});
      return true;
    }
    problem = found.note;
  } catch (const std::exception& error) {
    problem = std::string("cannot be checked: ") + error.what();
  }
  options_.log("archive: folder " + folder.string() + " " + problem + "; transcripts are kept in memory only");
  url_.clear();
  return false;
}

bool TranscriptArchive::setAsideUnreadableFile() {
  try {
    if (auto target = detail::setAsideUnreadable(url_)) {
      options_.log("archive: set aside unreadable " + url_.string() + " as " + target->string());
    }
  } catch (const std::exception& error) {
    options_.log(std::string("archive: ") + error.what() + "; not writing");
    return false;
  }
  unreadableFile_ = false;
  return true;
}

void TranscriptArchive::persist() {
  if (url_.empty()) return;  // in memory only
  std::string bytes;
  try {
    bytes = encodeWithinBound();
  } catch (const std::exception& error) {
    options_.log(std::string("archive: encoding failed: ") + error.what());
    return;
  }
  if (unreadableFile_ && !setAsideUnreadableFile()) return;
  try {
    detail::writeFileAtomically(url_, bytes);
  } catch (const std::exception& error) {
    options_.log(std::string("archive: write failed: ") + error.what());
  }
}

// The file's text, after dropping the oldest entries while it would be larger than load() reads.
std::string TranscriptArchive::encodeWithinBound() {
  std::string bytes = encode(entries_);
  std::size_t dropped = 0;
  while (bytes.size() > options_.fileBytes && !entries_.empty()) {
    // An entry encoded alone takes a few bytes more than its share of the whole: drop what covers
    // the excess, then measure again.
    std::uintmax_t excess = bytes.size() - options_.fileBytes;
    do {
      const std::size_t share = encode({entries_.back()}).size();
      excess = share >= excess ? 0 : excess - share;
      entries_.pop_back();
      ++dropped;
    } while (excess > 0 && !entries_.empty());
    bytes = encode(entries_);
  }
  if (dropped > 0) {
    const std::uintmax_t bound = options_.fileBytes;
    const std::string boundText = bound % (1u << 20) == 0 ? std::to_string(bound >> 20) + " MiB"
                                                           : std::to_string(bound >> 10) + " KiB";
    options_.log("archive: dropped the oldest " + std::to_string(dropped) +
                 " entries, since the file would be larger than the " + boundText + " it may hold");
  }
  return bytes;
}

void TranscriptArchive::willChange() {
  // A copy, so that an observer may add or remove observers.
  auto observers = observers_;
  for (auto& [id, callback] : observers) callback();
}

TranscriptArchive::ObserverId TranscriptArchive::observe(std::function<void()> callback) {
  observers_.emplace_back(++lastObserver_, std::move(callback));
  return lastObserver_;
}

void TranscriptArchive::removeObserver(ObserverId id) {
  std::erase_if(observers_, [&](const auto& observer) { return observer.first == id; });
}

void TranscriptArchive::add(std::string_view text) {
  std::string trimmed = detail::trimmingWhitespaceAndNewlines(text);
  if (trimmed.empty()) return;
  if (trimmed.size() > maxEntryBytes) {
    options_.log("archive: a transcript of " + std::to_string(trimmed.size()) + " bytes is more than the " +
                 std::to_string(maxEntryBytes >> 10) + " KiB an entry may hold; it is not archived");
    return;
  }
  willChange();
  entries_.insert(entries_.begin(), Entry{options_.makeId(), options_.now(), std::move(trimmed)});
  if (entries_.size() > maxEntries) entries_.resize(maxEntries);
  persist();
}

void TranscriptArchive::remove(const std::unordered_set<UUID>& ids) {
  if (ids.empty()) return;
  auto matches = [&](const Entry& entry) { return ids.count(entry.id) != 0; };
  if (std::none_of(entries_.begin(), entries_.end(), matches)) return;
  willChange();
  std::erase_if(entries_, matches);
  persist();
}

void TranscriptArchive::remove(const Entry& entry) {
  willChange();
  UUID id = entry.id;  // `entry` may be an element of entries_
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
  persist();
}

void TranscriptArchive::clear() {
  willChange();
  entries_.clear();
  persist();
}

}  // namespace parlet
