#include "Parlet/core/ParletLog.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Parlet/core/detail/Files.h"
#include "platform/Net/Url.h"
#include "platform/System/Folders.h"
#include "platform/System/NumberText.h"

namespace parlet {
namespace {

void writeToStandardError(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The log's folder, opened without following a link, if it is ours and no one else can write to it
// (else someone could have put their own file in place of ours).
platform::system::UniqueFd openOwnFolder(const std::filesystem::path& url) {
  std::filesystem::path parent = url.parent_path();
  platform::system::UniqueFd folder(
      ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!folder || ::fstat(folder.get(), &info) != 0) return {};
  if (info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) return {};
  return folder;
}

// False when the file was deleted (or a short write dropped the line).
bool append(int file, std::string_view bytes) {
  struct stat info {};
  if (::fstat(file, &info) != 0 || info.st_nlink == 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(file, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;  // a failed write is dropped, as any other file error
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Fills `bytes` from `file` at `offset`; false when the file holds fewer.
bool readAt(int file, std::string& bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(file, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

LogFile::LogFile(std::filesystem::path url) : LogFile(std::move(url), Options{}) {}

LogFile::LogFile(std::filesystem::path url, Options options) : url_(std::move(url)), options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return Clock::now(); };
  if (!options_.standardError) options_.standardError = writeToStandardError;
  writer_ = std::thread([this] { run(); });
}

LogFile::~LogFile() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

std::string LogFile::line(Clock::time_point time, std::string_view message) {
  auto sinceEpoch = time.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03d] ", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  std::string out = stamp;
  out.append(message);
  out.push_back('\n');
  return out;
}

std::string LogFile::leftOut(std::uint64_t lines, std::uint64_t bytes) {
  return "===== " + std::to_string(lines) + " lines (" + platform::system::fixedText(bytes / 1e6, 1) +
         " MB) left out here =====\n";
}

std::string LogFile::header(Clock::time_point time) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch());
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&t, &utc);
  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d +0000", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return std::string("===== Parlet launched ") + date + " =====\n";
}

void LogFile::write(std::string_view message) {
  Clock::time_point time = options_.now();
  std::string text = line(time, platform::net::redactUrls(message));
  {
    std::lock_guard<std::mutex> hold(mutex_);
    pending_.push_back({text, time});
    ++submitted_;
  }
  changed_.notify_all();
  options_.standardError(text);
}

void LogFile::flush() {
  std::unique_lock<std::mutex> hold(mutex_);
  std::uint64_t target = submitted_;
  changed_.wait(hold, [&] { return done_ >= target; });
}

void LogFile::run() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, nothing left
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    hold.unlock();
    fileStep(next);
    hold.lock();
    ++done_;
    changed_.notify_all();
  }
}

// Replaces the file at url_ with a new one of ours holding `contents`, kept open for what follows.
void LogFile::startFile(std::string_view contents) {
  file_ = {};
  platform::system::UniqueFd folder = openOwnFolder(url_);
  if (!folder) return;
  try {
    file_ = detail::writeFileAtomicallyAt(folder.get(), url_, contents);
  } catch (...) {
    // The log cannot report its own failure; its lines still reach standard error, and the
    // next line tries the file again.
  }
}

void LogFile::fileStep(const Pending& pending) {
  if (url_.empty()) return;
  if (!didStart_) {
    didStart_ = true;
    detail::removeStaleTemporaries(url_);
    startFile(header(pending.time));  // the header carries the time of the run's first line
  }
  if (!file_ || !append(file_.get(), pending.line)) {
    // Deleted during the run (or never made): start over with this line alone.
    startFile(pending.line);
    startEnd_ = latestBegin_ = leftOutLines_ = leftOutBytes_ = noCutBefore_ = 0;
  }
  keepBound();
}

// The file "start | left out | latest" is written anew with the oldest of the latest lines left out,
// once the latest part has grown to 1.5 × keepEnd: rewriting costs a pass over the file every
// keepEnd / 2 bytes of lines.
void LogFile::keepBound() {
  const std::uint64_t keepStart = options_.keepStart, keepEnd = options_.keepEnd;
  struct stat info {};
  if (!file_ || keepStart == 0 || keepEnd == 0 || ::fstat(file_.get(), &info) != 0) return;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (startEnd_ == 0) {
    if (size >= keepStart) startEnd_ = latestBegin_ = size;  // after a whole line
    return;
  }
  if (size < latestBegin_ || size - latestBegin_ <= keepEnd + keepEnd / 2 || size < noCutBefore_) return;
  std::string start(startEnd_, '\0'), latest(size - latestBegin_, '\0');
  if (!readAt(file_.get(), start, 0) || !readAt(file_.get(), latest, latestBegin_)) return;
  // Whole lines, from the one that holds the keepEnd-th byte before the end. That line goes too when it
  // is longer than keepEnd and a newer one follows: kept, it would hold the latest part over its bound
  // and every later line would read the file again. The newest line stays whole.
  const std::size_t from = latest.size() - keepEnd;
  const std::size_t begins = latest.rfind('\n', from - 1) + 1;  // 0 when there is none (npos + 1)
  const std::size_t newline = latest.find('\n', from);
  const std::size_t ends = newline == std::string::npos ? latest.size() : newline + 1;
  const std::size_t cut = ends - begins > keepEnd && ends < latest.size() ? ends : begins;
  if (cut == 0) {
    // A first line no longer than keepEnd stays until the keepEnd-th byte before the end lies past
    // it: no read before then.
    if (ends < latest.size()) noCutBefore_ = latestBegin_ + ends + keepEnd;
    return;
  }
  noCutBefore_ = 0;
  leftOutLines_ += static_cast<std::uint64_t>(std::count(latest.begin(), latest.begin() + cut, '\n'));
  leftOutBytes_ += cut;
  const std::string note = leftOut(leftOutLines_, leftOutBytes_);
  std::string contents = std::move(start);
  contents += note;
  contents.append(latest, cut);
  startFile(contents);
  latestBegin_ = startEnd_ + note.size();
}

std::filesystem::path ParletLog::url() {
  static const std::filesystem::path location = [] {
    try {
      return platform::system::privateTemporaryDirectory() / "parlet.log";
    } catch (...) {
      // No private folder of ours: the log writes to standard error alone.
      return std::filesystem::path();
    }
  }();
  return location;
}

LogFile& ParletLog::shared() {
  static LogFile log(url());
  return log;
}

void ParletLog::write(std::string_view message) {
  LogFile& log = shared();
  for (const std::string& note : platform::system::takePrivateFolderNotes()) log.write(note);
  log.write(message);
}

LogSink ParletLog::sink() {
  return [](const std::string& message) { write(message); };
}

void ParletLog::adoptLibraryLines(kestrum::Logging::LogLevel level, LogSink sink) {
  if (!sink) sink = ParletLog::sink();
  kestrum::Logging::shared().setLoggingCallback([sink = std::move(sink)](const std::string& line) { sink("engine: " + line); });
  kestrum::Logging::shared().setLogLevel(level);
}

}  // namespace parlet
