// Absolute paths for the engine's callers: the core library's resolution under the engine's name.
// Never throws.   resolveAbsolutePath("~/x") == "$HOME/x"
#pragma once

#include <string>
#include <string_view>

#include "KestrumCore/Paths.h"

namespace murmel {

// "~/x" => "$HOME/x"; "/a" => "/a"; "a/b" => "<current dir>/a/b".
inline std::string resolveAbsolutePath(std::string_view path) { return kestrum::FileManager::resolveAbsolutePath(path); }

}  // namespace murmel
