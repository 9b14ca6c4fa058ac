#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Hub/HubApi.h"
#include "Hub/NetworkMonitor.h"
#include "testsupport/Fixtures.h"
#include "testsupport/HubTestServer.h"
#include "testsupport/RunProgram.h"

namespace hub {
namespace {

using testsupport::EnvironmentGuard;
using platform::net::NetworkPath;

NetworkPath path(NetworkPath::Status status, bool expensive = false, bool constrained = false) {
  NetworkPath p;
  p.status = status;
  p.isExpensive = expensive;
  p.isConstrained = constrained;
  return p;
}

TEST(OfflineDetectionTest, StateIsOnlineUntilTheFirstReport) {
  EnvironmentGuard env;
  env.set("CI_DISABLE_NETWORK_MONITOR", std::nullopt);
  NetworkStateActor state;
  EXPECT_TRUE(state.isConnected());
  EXPECT_FALSE(state.shouldUseOfflineMode());
}

TEST(OfflineDetectionTest, DecisionFollowsThePathTheOverrideAndTheCallersChoice) {
  using S = NetworkPath::Status;
  struct Case {
    const char* name;
    NetworkPath path;
    std::optional<std::string> override;  // CI_DISABLE_NETWORK_MONITOR
    std::optional<bool> useOfflineMode;
    bool offline;
  };
  const std::vector<Case> cases = {
      {"satisfied", path(S::satisfied), std::nullopt, std::nullopt, false},
      {"unsatisfied", path(S::unsatisfied), std::nullopt, std::nullopt, true},
      {"needs a connection", path(S::requiresConnection), std::nullopt, std::nullopt, true},
      {"expensive and constrained but satisfied", path(S::satisfied, true, true), std::nullopt, std::nullopt, false},
      {"override 1 ignores the path", path(S::unsatisfied), "1", std::nullopt, false},
      {"override 0 lets the path decide", path(S::unsatisfied), "0", std::nullopt, true},
      {"override true lets the path decide", path(S::unsatisfied), "true", std::nullopt, true},
      {"caller says online", path(S::unsatisfied), std::nullopt, false, false},
      {"caller says offline", path(S::satisfied), std::nullopt, true, true},
      {"caller says offline, override 1", path(S::satisfied), "1", true, true},
  };
  for (const Case& c : cases) {
    EnvironmentGuard env;
    env.set("CI_DISABLE_NETWORK_MONITOR", c.override);
    NetworkStateActor state;
    state.update(c.path);
    EXPECT_EQ(offlineDecision(c.useOfflineMode, state), c.offline) << c.name;
    // A repository on this machine needs no network path; the caller's choice still stands.
    EXPECT_EQ(offlineDecision(c.useOfflineMode, state, true), c.useOfflineMode.value_or(false)) << c.name;
  }
}

// With no usable network path, a client whose endpoint is on this machine is online; one on
// another host is offline.
TEST(OfflineDetectionTest, AnEndpointOnThisMachineIsOnlineWithoutANetworkPath) {
  EnvironmentGuard env;
  env.set("CI_DISABLE_NETWORK_MONITOR", std::nullopt);
  const std::shared_ptr<NetworkMonitor>& shared = NetworkMonitor::shared();
  // The monitor's own readings (its first one, and one at each change of links or addresses) replace
  // the test's report: they are counted, the test waits for the first, and asks again should one
  // come while it asks. Its watchers hear a reading on the monitor's thread, or at once in watch().
  std::mutex mutex;
  std::condition_variable heard;
  int readings = 0;
  bool watching = true;
  const std::thread::id self = std::this_thread::get_id();
  const NetworkMonitor::WatchId id = shared->watch([&](bool) {
    std::lock_guard lock(mutex);
    if (watching || std::this_thread::get_id() != self) ++readings;
    heard.notify_all();
  });
  const auto readingsSoFar = [&] {
    shared->unwatch(0);  // takes the monitor's lock: a reading that changed the state has reached the watcher
    std::lock_guard lock(mutex);
    return readings;
  };
  bool read = false;
  {
    std::unique_lock lock(mutex);
    watching = false;
    read = heard.wait_for(lock, std::chrono::seconds(60), [&] { return readings > 0; });
  }
  if (!read) {
    shared->unwatch(id);
    FAIL() << "the monitor never read the network path";
  }
  const std::vector<std::pair<std::string, bool>> endpoints = {
      {"http://127.0.0.1:8080", false}, {"http://localhost:8080/hub", false}, {"http://[::1]:9", false},
      {"https://huggingface.co", true}};
  std::vector<std::pair<std::string, bool>> answers;
  bool callerSaysOffline = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int before = readingsSoFar();
    shared->report(path(NetworkPath::Status::unsatisfied));
    answers.clear();
    for (const auto& endpoint : endpoints)
      answers.emplace_back(endpoint.first,
                           HubApi(std::filesystem::path("/tmp/unused"), std::string(), endpoint.first).isOffline());
    callerSaysOffline =
        HubApi(std::filesystem::path("/tmp/unused"), std::string(), "http://127.0.0.1:8080", false, true).isOffline();
    if (readingsSoFar() == before) break;
  }
  shared->unwatch(id);
  EXPECT_EQ(answers, endpoints);
  EXPECT_TRUE(callerSaysOffline);
  shared->report(platform::net::currentNetworkPath());
}

// Brings the loopback interface of this network namespace up; false when it cannot.
bool loopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// In a network namespace of its own that holds only the loopback interface (a machine whose every
// link is down, or that has none), the machine has no network path; a repository on 127.0.0.1 is
// asked all the same, and its files come down. The test runs itself again inside `unshare -rn`.
// Started by an ordinary user, the namespace shows the system's folders as nobody's, and the cache
// rightly refuses to lie in them: then the files are only listed.
TEST(OfflineDetectionTest, ARepositoryOn127001IsAskedWhenLoopbackIsTheOnlyInterface) {
  constexpr const char* inside = "PARLET_TEST_LOOPBACK_ONLY";
  if (!platform::system::environmentVariable(inside)) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string unshare = "/usr/bin/unshare";
    if (::access(unshare.c_str(), X_OK) != 0) unshare = "/bin/unshare";
    const auto result = testsupport::runProgram(
        {unshare, "-rn", self, "--gtest_filter=OfflineDetectionTest.ARepositoryOn127001IsAskedWhenLoopbackIsTheOnlyInterface"},
        {{inside, "1"}});
    if (result.status != 0 && result.out.find("[==========]") == std::string::npos)
      GTEST_SKIP() << "no network namespace of our own (unshare -rn): " << result.err;
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
    return;
  }
  ASSERT_TRUE(loopbackUp());
  EnvironmentGuard env;
  env.set("CI_DISABLE_NETWORK_MONITOR", std::nullopt);
  ASSERT_EQ(platform::net::currentNetworkPath().status, NetworkPath::Status::unsatisfied) << "another interface is up";
  for (int i = 0; i < 500 && NetworkMonitor::shared()->state().isConnected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the monitor's first report
  ASSERT_FALSE(NetworkMonitor::shared()->state().isConnected());

  testsupport::HubTestServer server;
  server.addRepository("models", "o/r");
  server.addFile("models", "o/r", "config.json", "{}");
  testsupport::TempDir dir;
  const HubApi client(dir.path() / "cache", std::nullopt, server.endpoint());
  const Hub::Repo repo{"o/r", Hub::RepoType::models};
  EXPECT_EQ(client.getFilenames(repo, "main", std::vector<std::string>{}), std::vector<std::string>{"config.json"});
  struct stat top {};
  if (::stat("/", &top) != 0 || top.st_uid != ::geteuid()) return;
  const std::filesystem::path folder = client.snapshot(repo, "main", std::vector<std::string>{});
  std::ifstream config(folder / "config.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(config), {}), "{}");
}

TEST(OfflineDetectionTest, ReportsReplaceAllThreeFlags) {
  NetworkStateActor state;
  state.update(path(NetworkPath::Status::satisfied, true, true));
  EXPECT_TRUE(state.isExpensive());
  EXPECT_TRUE(state.isConstrained());
  state.update(path(NetworkPath::Status::unsatisfied));
  EXPECT_FALSE(state.isConnected());
  EXPECT_FALSE(state.isExpensive());
  EXPECT_FALSE(state.isConstrained());
}

// These machines have only loopback, so the shared monitor reports no usable path; the
// environment override is how tests (and CI) keep the client online.
TEST(OfflineDetectionTest, ClientIsOnlineWhenForcedWhateverTheMachinesPath) {
  EnvironmentGuard env;
  env.set("CI_DISABLE_NETWORK_MONITOR", "1");
  EXPECT_FALSE(HubApi(std::filesystem::path("/tmp/unused"), std::string()).isOffline());
  EXPECT_TRUE(HubApi(std::filesystem::path("/tmp/unused"), std::string(), std::nullopt, false, true).isOffline());
  env.set("CI_DISABLE_NETWORK_MONITOR", std::nullopt);
  EXPECT_FALSE(HubApi(std::filesystem::path("/tmp/unused"), std::string(), std::nullopt, false, false).isOffline());
}

TEST(OfflineDetectionTest, EveryClientSharesTheOneMonitor) {
  HubApi a(std::filesystem::path("/tmp/unused"), std::string());
  HubApi b(std::filesystem::path("/tmp/unused"), std::string());
  EXPECT_EQ(a.networkMonitor(), b.networkMonitor());
  EXPECT_EQ(a.networkMonitor(), NetworkMonitor::shared());
}

TEST(OfflineDetectionTest, MonitorFeedsItsStateFromThePathMonitor) {
  EnvironmentGuard env;
  env.set("CI_DISABLE_NETWORK_MONITOR", std::nullopt);
  NetworkMonitor monitor;
  bool expectedOffline = platform::net::currentNetworkPath().status != NetworkPath::Status::satisfied;
  // The first report arrives from the monitor's thread shortly after the start.
  for (int i = 0; i < 500 && monitor.state().shouldUseOfflineMode() != expectedOffline; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(monitor.state().shouldUseOfflineMode(), expectedOffline);
}

// A watcher hears each report only after the state has taken it in, with the offline decision's
// own verdict, so that a load started on "online" is never judged offline by a stale state.
TEST(OfflineDetectionTest, WatchersHearTheVerdictTheOfflineDecisionReads) {
  using S = NetworkPath::Status;
  EnvironmentGuard env;
  env.set("CI_DISABLE_NETWORK_MONITOR", std::nullopt);
  NetworkMonitor monitor;
  std::mutex mutex;
  std::vector<std::pair<bool, bool>> heard;  // (verdict, the decision at that moment)
  std::promise<void> first;
  auto watcher = [&](bool online) {
    std::lock_guard lock(mutex);
    heard.emplace_back(online, !offlineDecision(std::nullopt, monitor.state()));
    if (heard.size() == 1) first.set_value();
  };
  const NetworkMonitor::WatchId id = monitor.watch(watcher);
  first.get_future().wait();  // the path monitor's own first report

  monitor.report(path(S::satisfied));
  monitor.report(path(S::unsatisfied));
  env.set("CI_DISABLE_NETWORK_MONITOR", "1");
  monitor.report(path(S::unsatisfied));  // the override keeps the decision online
  env.set("CI_DISABLE_NETWORK_MONITOR", std::nullopt);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(heard.size(), 4u);
    for (const auto& [verdict, decision] : heard) EXPECT_EQ(verdict, decision);
    EXPECT_EQ(heard[1].first, true);
    EXPECT_EQ(heard[2].first, false);
    EXPECT_EQ(heard[3].first, true);
  }

  // A later watcher hears the current verdict at once; an ended one hears nothing more.
  std::vector<bool> late;
  const NetworkMonitor::WatchId lateId = monitor.watch([&](bool online) { late.push_back(online); });
  EXPECT_EQ(late, std::vector<bool>{false});
  monitor.unwatch(id);
  monitor.report(path(S::satisfied));
  EXPECT_EQ(late, (std::vector<bool>{false, true}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard.size(), 4u);
  monitor.unwatch(lateId);
}

}  // namespace
}  // namespace hub
