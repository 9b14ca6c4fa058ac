// The application's folders inside one of the benchmark's own: its settings (XDG_CONFIG_HOME) and a
// private runtime folder (XDG_RUNTIME_DIR, where parlet.log goes), with Qt on the X server. The
// environment comes back and the folder goes with the object; make it before the QApplication.
//   const ApplicationFolders folders;  QApplication app(argc, argv);
#pragma once

#include <QtGlobal>

#include <filesystem>

#include "testsupport/Fixtures.h"

class ApplicationFolders {
 public:
  ApplicationFolders() {
    environment_.set("XDG_CONFIG_HOME", (folder_.path() / "config").string());
    environment_.set("XDG_RUNTIME_DIR", (folder_.path() / "runtime").string());
    std::filesystem::create_directories(folder_.path() / "runtime");
    std::filesystem::permissions(folder_.path() / "runtime", std::filesystem::perms::owner_all);
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  testsupport::TempDir folder_;
  testsupport::EnvironmentGuard environment_;
};
