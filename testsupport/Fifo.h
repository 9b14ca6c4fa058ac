// A FIFO in a file's place, and a bounded wait for the code that reads it: a reader that opens or
// reads a FIFO waits for a writer that never comes, so the wait is bounded here and, past it, the
// reader is let go (the FIFO opened for writing and closed), so that the test fails rather than
// hangs. Header only; any thread.
//   ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
//   const auto error = testsupport::outcomeWithin(std::chrono::seconds(5), [&] { load(file); }, {file});
//   ASSERT_TRUE(error) << "the load waited on the FIFO";
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// What `work` threw (its what()), "" when it threw nothing, or nothing when it had not ended
// within `limit`.
inline std::optional<std::string> outcomeWithin(std::chrono::milliseconds limit, const std::function<void()>& work,
                                                const std::vector<std::filesystem::path>& fifos) {
  std::promise<std::string> outcome;
  std::future<std::string> result = outcome.get_future();
  std::thread reader([&] {
    try {
      work();
      outcome.set_value("");
    } catch (const std::exception& e) {
      outcome.set_value(e.what());
    } catch (...) {
      outcome.set_value("an exception that is no std::exception");
    }
  });
  const bool ended = result.wait_for(limit) == std::future_status::ready;
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    for (const auto& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  reader.join();
  if (!ended) return std::nullopt;
  return result.get();
}

}  // namespace testsupport
