// The local cache: folder layout, download metadata files, file hashes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <locale.h>
#include <random>
#include <system_error>

#include "Hub/HubApi.h"
#include "Hub/detail/Files.h"
#include "Hub/detail/SafeNames.h"
#include "platform/Net/Sha256.h"
#include "platform/System/Folders.h"
#include "platform/System/HeldFolder.h"
#include "platform/System/RegularFile.h"
#include "platform/System/Trimming.h"
#include "platform/Net/Url.h"
#include "platform/Text/Regex.h"
#include "platform/Text/Unicode.h"

namespace hub {
namespace fs = std::filesystem;
using Error = Hub::HubClientError;
using platform::system::LogType;
using detail::writeAtomically;

namespace {

constexpr std::size_t kHashChunkSize = 1 << 20;

// Seconds since 1970 in the shortest form that reads back to the same double, whole numbers with
// ".0".  1765324800.25 => "1765324800.25", 1765324800 => "1765324800.0"
std::string formatTimestamp(double seconds) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  std::string text(buffer, error == std::errc() ? end : buffer);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// strtod in the C locale, the whole text or nothing.
std::optional<double> parseTimestamp(const std::string& text) {
  if (text.empty()) return std::nullopt;
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  double value = strtod_l(text.c_str(), &end, cLocale);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// Splits at every line-break character: LF, VT, FF, CR, NEL, LS, PS. "a\r\nb" => ["a", "", "b"]
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    std::size_t width = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') width = 1;
    else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) width = 2;
    else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
      width = 3;
    if (width) {
      pieces.emplace_back();
      i += width - 1;
    } else {
      pieces.back().push_back(static_cast<char>(c));
    }
  }
  return pieces;
}

// White space and line breaks off both ends, Unicode's among them (NBSP, NEL, LS, PS, ideographic space ...).
std::string trimmed(std::string_view text) {
  auto spaceAt = [&](std::size_t i, bool fromEnd) -> std::size_t {
    static constexpr std::string_view kMultiByte[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
                                                      "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                                      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                                      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    unsigned char c = fromEnd ? text[i - 1] : text[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto s : kMultiByte) {
      if (fromEnd ? text.substr(0, i).ends_with(s) : text.substr(i).starts_with(s)) return s.size();
    }
    return 0;
  };
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t n = spaceAt(begin, false);
    if (!n) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t n = spaceAt(end, true);
    if (!n) break;
    end -= n;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string fileURLText(const fs::path& path) { return "file://" + path.string(); }

// Removes the file, link or empty folder at `path`; the failure, none when it is gone (or was).
std::error_code removeFileOrEmptyFolder(const fs::path& path) {
  try {
    const auto info = platform::system::statAt(path);
    if (info) platform::system::removeAt(path, S_ISDIR(info->st_mode));
    return {};
  } catch (const std::system_error& e) {
    return e.code();
  }
}

// The visible regular files below `folder`, depth first in the order each folder lists them.
void collectFiles(const fs::path& folder, std::vector<fs::path>& files, int depth) {
  if (depth > 64) return;  // deeper than a repository is laid out
  for (const auto& name : platform::system::listFolderAt(folder)) {
    if (name.starts_with(".")) continue;
    const fs::path path = folder / name;
    const auto info = platform::system::statAt(path);
    if (!info) {
      if (errno == ENOENT) continue;  // gone since it was listed
      throw fs::filesystem_error("Cannot read the properties of a file", path, std::error_code(errno, std::generic_category()));
    }
    if (S_ISDIR(info->st_mode)) collectFiles(path, files, depth + 1);
    else if (S_ISREG(info->st_mode)) files.push_back(path);
  }
}

// What makes `path` unusable as a file's name, in a sentence: a name or a path longer than the
// file system allows. Nothing when its length is fine.
std::optional<std::string> nameLengthProblem(const fs::path& path) {
  auto shortened = [](const std::string& text) {
    return detail::escapedForMessage(platform::system::shortenedForMessage(text, 40));
  };
  for (const auto& part : path) {
    const std::string name = part.string();
    if (name.size() > NAME_MAX)
      return "The file name " + shortened(name) + " is " + std::to_string(name.size()) +
             " bytes long, more than the " + std::to_string(NAME_MAX) + " a file name may have";
  }
  if (path.native().size() >= PATH_MAX)
    return "The path " + shortened(path.string()) + " is " + std::to_string(path.native().size()) +
           " bytes long, more than the " + std::to_string(PATH_MAX - 1) + " a path may have";
  return std::nullopt;
}

}  // namespace

fs::path HubApi::localRepoLocation(const Hub::Repo& repo) const {
  return downloadBase_ / std::string(Hub::rawValue(repo.type)) / repo.id;
}

HubApi::CacheFolders HubApi::holdCacheFolders(const Hub::Repo& repo) const {
  using platform::system::HeldFolder;
  // Each level is looked at where the one above it really is: a link met on the way is followed
  // once, here, and what lies below is checked and used inside the folder it led to. `spelled` is
  // the same level as callers name it (through a link, say), which the hold answers to as well.
  const fs::path relative = localRepoLocation(repo).lexically_relative(downloadBase_);
  auto part = relative.begin();
  fs::path folder = downloadBase_, spelled = downloadBase_;
  bool exposed = false;
  auto refuse = [&](const std::string& note) {
    const std::string problem = folder.string() + " " + note;
    log(platform::system::LogType::error, "Model cache folder " + problem + "; it is not used");
    throw EnvironmentError::foreignFolderError(problem);
  };
  for (;;) {
    if (!platform::system::statAt(folder)) {
      // Nothing below it either: it is to be made where the way to it really leads, from the
      // deepest folder that is there.
      auto way = platform::system::inspectWayTo(folder, 022);
      if (!way.usable) refuse(way.note);
      fs::path repository = way.real;
      for (; part != relative.end(); ++part) repository /= *part;
      fs::path existingSpelled = spelled;
      for (auto name = way.missing.begin(); name != way.missing.end(); ++name) existingSpelled = existingSpelled.parent_path();
      return {repository, HeldFolder::hold(std::move(way.folder), way.existing, {existingSpelled})};
    }
    // A level another user could write to (closed by the check below) may have had any entry
    // planted, swapped or renamed: nothing below it is trusted. Its access list is read before the
    // check clears the mask, which would hide an entry that let them in. (One reached through a
    // link is refused when open, never changed.)
    if (const auto level = platform::system::tryOpenFileAt(folder, O_PATH | O_DIRECTORY | O_NOFOLLOW)) {
      struct stat before {};
      if (::fstat(level.get(), &before) == 0)
        exposed = exposed || platform::system::writableByOtherUsers(level.get(), before);
    }
    auto found = platform::system::inspectOwnFolderOrLink(folder, 022);
    if (!found.usable) refuse(found.note);
    if (!found.note.empty()) log(platform::system::LogType::info, "Model cache: " + found.note);
    folder = found.target;
    if (part == relative.end()) {
      auto held = HeldFolder::hold(std::move(found.folder), folder, {spelled});
      // Under umask 002 an older start left files and folders that others may write to: what they
      // could have written, or still write through descriptors kept open, goes to be made again.
      const platform::system::TreeReclaim reclaimed = platform::system::reclaimTree(folder, exposed);
      for (const auto& removed : reclaimed.removed)
        log(platform::system::LogType::info, "Model cache: removed " + removed.string() +
                                                 ", which another user could have written; it is made again");
      if (reclaimed.closed)
        log(platform::system::LogType::info, "Model cache: closed " + std::to_string(reclaimed.closed) +
                                                 " files and folders in " + folder.string() + " to others' writing");
      if (reclaimed.refusal) {
        log(platform::system::LogType::error, "Model cache folder " + folder.string() + " is not used: " + *reclaimed.refusal);
        throw EnvironmentError::foreignFolderError(*reclaimed.refusal);
      }
      return {folder, std::move(held)};
    }
    folder /= *part;
    spelled /= *part++;
  }
}

void HubApi::writeDownloadMetadata(const std::string& commitHash, const std::string& etag,
                                   const fs::path& metadataPath) const {
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string text = commitHash + "\n" + etag + "\n" + formatTimestamp(now) + "\n";
  try {
    platform::system::createFolders(metadataPath.parent_path());
    writeAtomically(metadataPath, text);
  } catch (const std::exception& e) {
    throw EnvironmentError::fileWriteError("Failed to write metadata to " + metadataPath.string() + ": " + e.what());
  }
}

std::optional<HubApi::LocalDownloadFileMetadata> HubApi::readDownloadMetadata(const fs::path& metadataPath) const {
  // A name no file system takes holds no metadata, and cannot be removed either: say why at once.
  if (auto problem = nameLengthProblem(metadataPath)) throw EnvironmentError::invalidMetadataError(*problem);
  std::string problem;
  try {
    // Three short lines; anything far longer is no metadata file of ours. Opened without following
    // a link and without waiting for a writer; whatever is not a regular file is refused like a
    // malformed one.
    constexpr std::size_t kMaxMetadataSize = 64 * 1024;
    std::string text;
    try {
      text = platform::system::readRegularFile(metadataPath, kMaxMetadataSize, platform::system::LastLink::refuse);
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
      throw;
    }
    if (!platform::text::isValidUtf8(text)) throw std::runtime_error("the file is not UTF-8 text");
    auto pieces = splitLines(text);
    if (pieces.size() < 3) {
      problem = EnvironmentError::invalidMetadataError("Metadata file is missing required fields").what();
    } else if (auto timestamp = parseTimestamp(trimmed(pieces[2]))) {
      std::string filename = metadataPath.filename().string();
      for (std::size_t at; (at = filename.find(".metadata")) != std::string::npos;) filename.erase(at, 9);
      return LocalDownloadFileMetadata{trimmed(pieces[0]), trimmed(pieces[1]), filename, *timestamp};
    } else {
      problem = EnvironmentError::invalidMetadataError("Invalid timestamp format").what();
    }
    log(LogType::error, "Invalid metadata file " + fileURLText(metadataPath) + ": " + problem +
                            ". Removing it from disk and continuing.");
  } catch (const std::exception& e) {
    log(LogType::error, "Error reading metadata file " + fileURLText(metadataPath) + ": " + e.what() +
                            ". Removing it from disk and continuing.");
  }
  std::error_code removal = removeFileOrEmptyFolder(metadataPath);
  if (removal == std::errc::directory_not_empty || removal == std::errc::file_exists)
    throw EnvironmentError::invalidMetadataError("A folder that is not empty stands where the metadata file " +
                                                 metadataPath.string() + " belongs; it is left as it is");
  if (removal)
    throw EnvironmentError::invalidMetadataError("Could not remove corrupted metadata file: " + removal.message());
  return std::nullopt;
}

bool HubApi::isValidHash(std::string_view hash, std::string_view pattern) const {
  try {
    return platform::text::Regex(pattern).containsMatch(hash);
  } catch (const std::exception&) {
    return false;
  }
}

std::string HubApi::computeFileHash(const fs::path& file) const {
  // As for metadata: no link followed, no wait for a writer, regular files only (a FIFO would
  // block the read, a device such as /dev/zero never end it).
  platform::system::UniqueFd opened;
  try {
    opened = platform::system::openRegularFile(file, platform::system::LastLink::refuse);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::invalid_argument) throw Error::fileSystemError(file.filename().string() + " is not a regular file");
    throw Error::fileNotFound(file.filename().string());
  }
  const int fd = opened.get();
  platform::net::Sha256 digest;
  std::vector<char> chunk(kHashChunkSize);
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed read ends the digest as the end of the file would
    digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  return digest.finalizeHex();
}

std::vector<fs::path> getFileUrls(const fs::path& folder) {
  std::vector<fs::path> files;
  collectFiles(folder, files, 0);
  return files;
}

}  // namespace hub
