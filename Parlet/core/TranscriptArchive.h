// The archive of past dictations: a list of entries, newest first, kept in "transcripts.json"
// (pretty-printed JSON array, sorted keys, whole-second UTC dates, upper-case ids), rewritten
// atomically on every change. `add` keeps the newest 200. A file that exists but cannot be read or
// decoded is set aside under another name before the first write replaces it; one the user made
// read-only is left as it is; that and any failed write are logged, never thrown. The archive's
// folder is checked as a folder of the user's data (platform::system::inspectOwnFolderOrOwnLink:
// closed to others' writing, or refused, which keeps the archive in memory only) and held open: the file is read
// and written in the folder checked, whatever is put at its name later. A file that is not the
// user's, or that others may write to, is set aside as an unreadable one is and never read; the log
// names it with its owner. Main thread only (no lock); observers hear of a change just before it
// takes effect.
//   TranscriptArchive::shared().add(" Hello \n");   // entries().front().text == "Hello"
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Parlet/core/ParletLog.h"
#include "platform/System/Uuid.h"

namespace platform::system {
class HeldFolder;
}

namespace parlet {

class TranscriptArchive {
 public:
  using Clock = std::chrono::system_clock;
  using UUID = platform::system::UUID;

  struct Entry {
    UUID id;
    Clock::time_point date;
    std::string text;  // trimmed of white space and line breaks
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  static constexpr std::size_t maxEntries = 200;
  // An entry's text holds at most this many bytes (hours of speech hold far less): a longer
  // transcript is not archived (logged), and a file holding one is unreadable. A file over
  // maxFileBytes is unreadable unread. An unreadable file is set aside before the next write.
  // A change whose file would pass maxFileBytes (escaped control characters take six bytes each)
  // drops the oldest entries until it fits, logged.
  static constexpr std::size_t maxEntryBytes = 256u << 10;
  static constexpr std::uintmax_t maxFileBytes = 128u << 20;

  struct Options {
    std::function<Clock::time_point()> now;  // default: the system clock
    std::function<UUID()> makeId;            // default: a random UUID
    LogSink log;                             // default: ParletLog
    std::uintmax_t fileBytes = maxFileBytes; // the largest file read and written
  };

  using ObserverId = std::uint64_t;

  // The process-wide archive at `defaultLocation()`, created on first use.
  static TranscriptArchive& shared();
  // <application support>/Parlet/transcripts.json (the folder is created); the private temporary
  // folder stands in when that folder cannot be made, and when neither can, the result is empty.
  // Each failure goes to `log` (default: ParletLog).
  static std::filesystem::path defaultLocation(const LogSink& log = {});

  // Reads the archive at `url` once, after removing temporaries that interrupted writes left beside
  // it. Never throws for a missing or bad file. An empty `url` keeps the archive in memory only.
  explicit TranscriptArchive(std::filesystem::path url);
  TranscriptArchive(std::filesystem::path url, Options options);
  TranscriptArchive(const TranscriptArchive&) = delete;
  TranscriptArchive& operator=(const TranscriptArchive&) = delete;

  const std::vector<Entry>& entries() const { return entries_; }
  const std::filesystem::path& url() const { return url_; }

  void add(std::string_view text);
  // Writes only when something was removed.
  void remove(const std::unordered_set<UUID>& ids);
  // Removes every entry with `entry.id`; writes even when nothing matched.
  void remove(const Entry& entry);
  // Writes an empty array even when already empty.
  void clear();

  // `willChange` runs before each change of `entries`.
  ObserverId observe(std::function<void()> willChange);
  void removeObserver(ObserverId id);

  // The file's text for these entries. Throws platform::json::EncodingError.
  static std::string encode(const std::vector<Entry>& entries);
  // Entries of an archive file; throws platform::json::ParseError or DecodingError.
  static std::vector<Entry> decode(std::string_view text);

 private:
  void load();
  // Checks and holds the file's folder, when there is one; false, with url_ cleared, when refused.
  bool holdFolder();
  void persist();
  std::string encodeWithinBound();
  bool setAsideUnreadableFile();
  void willChange();

  std::vector<Entry> entries_;
  std::filesystem::path url_;
  Options options_;
  bool unreadableFile_ = false;  // the file at url_ must be set aside before it is replaced
  std::shared_ptr<const platform::system::HeldFolder> folder_;  // the folder checked
  std::vector<std::pair<ObserverId, std::function<void()>>> observers_;
  ObserverId lastObserver_ = 0;
};

}  // namespace parlet
