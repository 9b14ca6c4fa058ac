// Redacting every URL of one log line (platform::net::redactUrls) in lines of 4 KiB and 1 MiB made
// of the shapes that make a scan go back over the line: many short "scheme:/" URLs without an "@",
// words of quoted pieces, and schemeless "user:pw@host" words. Bytes per second stay the same at
// both sizes when the scan is linear.
#include <string>

#include <benchmark/benchmark.h>

#include "bench/BenchmarkMain.h"
#include "platform/Net/Url.h"

namespace {

std::string repeated(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

void redact(benchmark::State& state, const std::string& unit) {
  const std::string line = repeated(unit, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(platform::net::redactUrls(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}

void RedactShortUrlsWithoutUserInformation(benchmark::State& state) { redact(state, "a:/ "); }
void RedactQuotedPieces(benchmark::State& state) { redact(state, "'a:b"); }
void RedactUserPasswordWords(benchmark::State& state) { redact(state, "u:p'w@h/a "); }

BENCHMARK(RedactShortUrlsWithoutUserInformation)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(RedactQuotedPieces)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(RedactUserPasswordWords)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarks(argc, argv); }
