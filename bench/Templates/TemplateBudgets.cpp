// Hostile templates against the render budgets: each runs in a child process of its own and
// reports how long the render took against its time limit and the child's peak resident memory
// against the 1 GiB memory budget; "ok" marks a case within both targets (the limit plus 0.5 s,
// the budget plus 64 MiB). Prints the processor, instruction set and load.
//   bench_template_budgets            (all cases)
//   bench_template_budgets sort       (the cases whose name holds "sort")
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/MachineFacts.h"
#include "bench/ProcessStatus.h"
#include "templates/JinjaError.h"
#include "templates/Template.h"

namespace {

struct Hostile {
  const char* name;
  std::string source;
  std::chrono::milliseconds limit;
};

std::string repeated(const std::string& piece, int times, const std::string& separator = "") {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? separator : "") + piece;
  return out;
}

const std::string big = "{% set s = 'a' * 67108864 %}";
const std::string bigWide = "{% set s = '\xc3\xa9' * 33554432 %}";
const std::string mid = "{% set s = 'a' * 60000000 %}";  // room to append
const std::string words = "{% set w = 'a ' * 33554432 %}";
const std::string hold = "{% set hold = ['x' * 60000000] * 9 %}";  // about half the budget

// 30 variables each grown to 60 MB by `set v = v ~ c`, which appends where v is stored.
std::string grownInPlace() {
  std::string source = "{% set c = 'x' * 1000000 %}", loop = "{% for i in range(60) %}";
  for (char first = 'a'; first < 'g'; ++first)
    for (char second = 'a'; second < 'f'; ++second) {
      const std::string name{'v', first, second};
      source += "{% set " + name + " = '' %}";
      loop += "{% set " + name + " = " + name + " ~ c %}";
    }
  return source + loop + "{% endfor %}";
}

std::vector<Hostile> cases() {
  using ms = std::chrono::milliseconds;
  return {
      {"12 x upper, 1 ms", big + repeated("{{ s | upper | length }}", 12), ms(1)},
      {"30 upper/lower in one tag", big + "{{ s" + repeated(" | upper | lower", 15) + " | length }}", ms(10'000)},
      {"12 x lower of non-ASCII, 1 ms", bigWide + repeated("{{ s | lower | length }}", 12), ms(1)},
      {"trim, strip, truncate, e, 1 ms",
       mid + "{{ (s ~ ' ') | trim | length }}{{ (' ' ~ s).strip() | length }}{{ s | truncate(59000000) | length }}"
             "{{ s | e | length }}{{ s | urlencode | length }}{{ s | string | length }}",
       ms(1)},
      {"tojson and format, 1 ms", mid + "{{ s | tojson | length }}{{ '%s' | format(s) | length }}", ms(1)},
      {"~ * == in, 1 ms",
       mid + repeated("{{ (s[1:] ~ 'b') | length }}{{ ('ab' * 33554432) | length }}{{ s == s[1:] ~ 'a' }}{{ 'b' in s }}", 4),
       ms(1)},
      {"array literal of 30 big strings", big + "{{ [" + repeated("s | upper", 30, ", ") + "] | length }}", ms(10'000)},
      {"call of 30 big arguments", mid + "{{ dict(" + repeated("[s ~ 'x']", 30, ", ") + ") }}", ms(10'000)},
      {"filter arguments", mid + "{{ s | replace(s ~ 'x', s ~ 'y', 1) | replace(s ~ 'z', s ~ 'w') | length }}",
       ms(10'000)},
      {"nested macro outputs",
       "{% macro m(n) %}{% if n > 0 %}{{ 'a' * 33554432 }}{{ m(n - 1) }}{% endif %}{% endmacro %}{{ m(40) | length }}",
       ms(10'000)},
      // Built-ins whose work or result grows with their input, at the largest inputs.
      {"words: striptags, wordwrap", words + "{{ w | striptags | length }}{{ w | wordwrap(3) | length }}", ms(10'000)},
      {"one-letter lines of a word", "{{ ('a' * 60000000) | wordwrap(1) | length }}", ms(10'000)},
      {"indent of empty lines", "{{ ('\n' * 60000000) | indent(1, blank=true) | length }}", ms(10'000)},
      {"split into 4M pieces", "{{ ('abcdefghijklmno ' * 4000000).split(' ') | length }}", ms(10'000)},
      {"urlencode, xmlattr, tojson, 1 ms",
       bigWide + "{{ s | urlencode | length }}{{ {'a': s} | xmlattr | length }}{{ s | tojson | length }}", ms(1)},
      {"sort 4M strings, 1 s", "{{ range(4000000) | map('string') | sort | length }}", ms(1'000)},
      {"4M one-element batches, held",
       "{% set b = range(4000000) | batch(1) %}{% set c = range(4000000) | batch(1) %}"
       "{% set d = range(4000000) | batch(1) %}{{ b | length }}",
       ms(10'000)},
      {"map over big strings, full budget",
       hold + "{% set x = 'x' * 60000000 %}{{ [x, x, x, x] | map('upper') | map('length') | join(',') }}", ms(10'000)},
      {"select and sort copies, full budget",
       hold + "{% set x = 'x' * 60000000 %}{{ [x, x, x, x] | select | list | length }}{{ [x, x, x, x] | sort | length }}",
       ms(10'000)},
      {"30 strings grown in place", grownInPlace(), ms(10'000)},
      {"dictsort by value, full budget",
       hold + "{% set x = 'x' * 56000000 %}{{ dict(a=x, b=x, c=x) | dictsort(by='value') | length }}", ms(10'000)},
      {"sum of 100,000 arrays, 1 s", "{{ ([[1]] * 100000) | sum(start=[]) | length }}", ms(1'000)},
      {"strftime_now of a long format", "{{ strftime_now('x%' * 10000000) | length }}", ms(1'000)},
      {"loop over 4M characters, full budget",
       "{% set hold = ['x' * 60000000] * 15 %}{% for c in ('ab' * 2000000) %}{% endfor %}", ms(10'000)},
      {"2M cyclers held", "{% set a = range(2000000) | map('cycler') | list %}{{ a | length }}", ms(10'000)},
      {"20 methods holding a big string",
       "{% set ns = namespace(l=[]) %}{% set s = 'x' * 60000000 %}{% for i in range(20) %}"
       "{% set ns.l = ns.l + [s.upper] %}{% endfor %}{{ ns.l | length }}",
       ms(10'000)},
      {"tojson of a doubled array",
       "{% set ns = namespace(a=[1]) %}{% for i in range(40) %}{% set ns.a = [ns.a, ns.a] %}{% endfor %}"
       "{{ ns.a | tojson | length }}",
       ms(10'000)},
  };
}

constexpr double budgetMiB = 1024;  // the render's default memory budget

struct Report {
  double seconds;
  long peakKilobytes;
  char message[160];
};

Report runCase(const Hostile& hostile) {
  Report report{};
  const auto start = std::chrono::steady_clock::now();
  try {
    std::string out = jinja::Template(hostile.source).render({}, {.timeLimit = hostile.limit});
    std::snprintf(report.message, sizeof report.message, "rendered %zu bytes", out.size());
  } catch (const jinja::JinjaError& e) {
    std::snprintf(report.message, sizeof report.message, "%s", e.what());
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  report.peakKilobytes = statusKilobytes("VmHWM:");
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  std::printf("processor: %s\ninstruction set: %s\nload before: %s\n", processorName().c_str(),
              instructionSet().c_str(), loadAveragesText().c_str());
  std::printf("%-36s %8s %8s %9s %4s  %s\n", "case", "limit s", "took s", "peak MiB", "", "outcome");
  for (const Hostile& hostile : cases()) {
    if (std::string(hostile.name).find(only) == std::string::npos) continue;
    int pipe[2];
    if (::pipe(pipe) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe[0]);
      const Report report = runCase(hostile);
      const ssize_t written = ::write(pipe[1], &report, sizeof report);
      ::_exit(written == sizeof report ? 0 : 1);
    }
    ::close(pipe[1]);
    Report report{};
    const bool read = ::read(pipe[0], &report, sizeof report) == sizeof report;
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!read) {
      std::printf("%-36s crashed (status %d)\n", hostile.name, status);
      continue;
    }
    const double limit = hostile.limit.count() / 1000.0, peak = report.peakKilobytes / 1024.0;
    const bool within = report.seconds <= limit + 0.5 && peak <= budgetMiB + 64;
    std::printf("%-36s %8.3f %8.3f %9.1f %4s  %s\n", hostile.name, limit, report.seconds, peak, within ? "ok" : "OVER",
                report.message);
  }
  std::printf("load after: %s\n", loadAveragesText().c_str());
  return 0;
}
