// This test binary run again as a child process on fewer processors, for checks that need a
// process of their own (the shared pool takes its size from the processors when it starts).
//   cpu_set_t three; const std::size_t got = firstProcessors(3, three);
//   EXPECT_EQ(runSelf(three, "Suite.ChildSide", {"NAME=value"}), 0);
//   expectSameOnFewerProcessors(here, "Suite.ChildSide", folder, "OUTPUT", {"NAME=value"});
#pragma once

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ML/tests/NumpyReference.h"

extern char** environ;

namespace platform::ml::testing {

// The first `wanted` processors this thread may use (as `taskset -c` would give), or all if fewer;
// returns how many.
inline std::size_t firstProcessors(std::size_t wanted, cpu_set_t& set) {
  cpu_set_t allowed;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  std::size_t chosen = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && chosen < wanted; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &set), ++chosen;
  return chosen;
}

// Runs the tests `filter` matches in a child on `processors`, with `variables` ("NAME=value") set
// in its environment; returns its exit status (0 when its tests passed), -1 when it could not be run.
inline int runSelf(const cpu_set_t& processors, const std::string& filter, const std::vector<std::string>& variables) {
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& v : variables) replaced |= entry.substr(0, entry.find('=') + 1) == v.substr(0, v.find('=') + 1);
    if (!replaced) env.push_back(*e);
  }
  for (const auto& v : variables) env.push_back(const_cast<char*>(v.c_str()));
  env.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string(), only = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), only.data(), nullptr};
  // A child inherits the affinity of the thread that starts it.
  cpu_set_t original;
  if (sched_getaffinity(0, sizeof original, &original) != 0 ||
      sched_setaffinity(0, sizeof processors, &processors) != 0)
    return -1;
  pid_t child = 0;
  const int spawned = posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, env.data());
  sched_setaffinity(0, sizeof original, &original);
  int status = 0;
  if (spawned != 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `childTest` in children on one and on three processors (fewer where this process may use
// fewer), each with `variables` and `outputVariable` naming a file in `folder` for the floats it
// writes, and expects each child's floats to be `expected`, bit for bit.
inline void expectSameOnFewerProcessors(const std::vector<float>& expected, const std::string& childTest,
                                        const std::filesystem::path& folder, const std::string& outputVariable,
                                        std::vector<std::string> variables) {
  for (const std::size_t wanted : {1, 3}) {
    cpu_set_t processors;
    const std::size_t got = firstProcessors(wanted, processors);
    const auto file = folder / ("child-" + std::to_string(got) + ".f32");
    variables.push_back(outputVariable + "=" + file.string());
    ASSERT_EQ(runSelf(processors, childTest, variables), 0) << "the child failed (its output is above)";
    variables.pop_back();
    const auto actual = readFloatFile(file);
    ASSERT_EQ(actual.size(), expected.size()) << got << " processors";
    const auto differs = std::mismatch(actual.begin(), actual.end(), expected.begin(), [](float a, float b) {
                           return std::memcmp(&a, &b, sizeof a) == 0;
                         }).first;
    EXPECT_TRUE(differs == actual.end()) << "the output on " << got << " processors differs from the one on all, first at "
                                     << differs - actual.begin() << " of " << actual.size();
  }
}

}  // namespace platform::ml::testing
