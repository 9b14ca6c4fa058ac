// Absolute paths from what a user types: a leading "~" is the home folder, a relative path joins the
// current folder. Links are kept and the path is not standardised. Safe from any thread; never throws.
//   FileManager::resolveAbsolutePath("~/Models") == "$HOME/Models"
#pragma once

#include <string>
#include <string_view>

namespace kestrum {

struct FileManager {
  // "~/x" => "$HOME/x"; "/a" => "/a"; "a/b" => "<current dir>/a/b".
  static std::string resolveAbsolutePath(std::string_view path);
};

}  // namespace kestrum
