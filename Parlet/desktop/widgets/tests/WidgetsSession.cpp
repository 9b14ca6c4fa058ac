#include "Parlet/desktop/widgets/tests/WidgetsSession.h"

#include <QApplication>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#ifdef PARLET_HAVE_XVFB_SESSION
#include "testsupport/XvfbSession.h"
#else
namespace testsupport {
class XvfbSession {};
}  // namespace testsupport
#endif

namespace parlet::widgets {
namespace {

class Session : public ::testing::Environment {
 public:
  void SetUp() override {
#ifdef PARLET_HAVE_XVFB_SESSION
    xvfb = testsupport::XvfbSession::start({}, whyNot);
    if (xvfb) qputenv("QT_QPA_PLATFORM", "xcb");
    else std::fprintf(stderr, "no Xvfb session (%s): rendering offscreen\n", whyNot.c_str());
#else
    whyNot = "built without the Xvfb session helper";
#endif
    if (!xvfb) qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override {
    app_.reset();  // before its X server
    xvfb.reset();
  }

  std::unique_ptr<testsupport::XvfbSession> xvfb;
  std::string whyNot;

 private:
  int argc_ = 1;
  char name_[16] = "parlet_widgets";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

Session* const session = static_cast<Session*>(::testing::AddGlobalTestEnvironment(new Session));

}  // namespace

testsupport::XvfbSession* widgetsSession() { return session->xvfb.get(); }
const std::string& whyNoSession() { return session->whyNot; }

}  // namespace parlet::widgets
