#include "platform/Net/PathMonitor.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace platform::net {
namespace {

TEST(PathMonitorTest, StartReportsTheCurrentPathOnce) {
  std::mutex mutex;
  std::condition_variable reported;
  int reports = 0;
  NetworkPath last;
  PathMonitor monitor;
  monitor.setUpdateHandler([&](const NetworkPath& path) {
    std::lock_guard lock(mutex);
    ++reports;
    last = path;
    reported.notify_all();
  });
  monitor.start();
  monitor.start();  // already running: no second thread, no second report
  std::unique_lock lock(mutex);
  ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(5), [&] { return reports > 0; }));
  EXPECT_EQ(last.status, currentNetworkPath().status);
  EXPECT_FALSE(last.isExpensive);
  EXPECT_FALSE(last.isConstrained);
  lock.unlock();
  monitor.cancel();
  lock.lock();
  EXPECT_EQ(reports, 1);
}

TEST(PathMonitorTest, NoReportAfterCancelReturns) {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> lateReport{false};
  {
    PathMonitor monitor;
    monitor.setUpdateHandler([&](const NetworkPath&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (cancelled) lateReport = true;
    });
    monitor.start();
    monitor.cancel();
    cancelled = true;
    monitor.cancel();  // twice is harmless
  }
  EXPECT_FALSE(lateReport);
}

TEST(PathMonitorTest, CancelFromTheHandlerEndsTheThread) {
  std::atomic<int> reports{0};
  PathMonitor monitor;
  monitor.setUpdateHandler([&](const NetworkPath&) {
    ++reports;
    monitor.cancel();
  });
  monitor.start();
  for (int i = 0; i < 500 && reports == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(reports, 1);
  // Cancelled: starting again runs a new thread that reports again.
  monitor.setUpdateHandler([&](const NetworkPath&) { ++reports; });
  monitor.start();
  for (int i = 0; i < 500 && reports < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(reports, 2);
}

TEST(PathMonitorTest, HostsOnThisMachineAreKnownWithoutALookUp) {
  struct Case {
    std::string host;
    bool local;
  };
  const Case cases[] = {
      {"localhost", true},        {"LocalHost.", true},         {"hub.localhost", true},
      {"127.0.0.1", true},        {"127.45.0.9", true},         {"[::1]", true},
      {"::1", true},              {"[::ffff:127.0.0.1]", true}, {"localhost.example.com", false},
      {"huggingface.co", false},  {"[::ffff:10.0.0.1]", false}, {"128.0.0.1", false},
      {"", false},                {"[]", false},                {"notlocalhost", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isOnThisMachine(c.host), c.local) << c.host;

  // Every address an interface of this machine holds (its own, reached through loopback).
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP)) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[NI_MAXHOST];
    const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(entry->ifa_addr, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    const std::string address(text);
    if (address.find('%') != std::string::npos) continue;  // a link-local address names its link too
    EXPECT_TRUE(isOnThisMachine(address)) << entry->ifa_name << " " << address;
    if (family == AF_INET6) {
      EXPECT_TRUE(isOnThisMachine("[" + address + "]")) << entry->ifa_name << " " << address;
    }
  }
  freeifaddrs(list);
}

TEST(PathMonitorTest, DestroyingAMonitorNeverStartedOrStillRunningReturns) {
  { PathMonitor idle; }
  {
    PathMonitor running;
    running.start();
  }
  SUCCEED();
}

}  // namespace
}  // namespace platform::net
