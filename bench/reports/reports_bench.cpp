// Reads one large report and prints how long it took:
//
//   reports_bench junit <path>        JUnit ingest (file, zip or tar.gz)
//   reports_bench trufflehog <path>   TruffleHog findings (array or JSON lines)
//
// Prints one JSON line: {"mode":…,"seconds":…,"items":…}.
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "materials/junit/junit.h"
#include "materials/trufflehog/trufflehog.h"

namespace {

size_t CountTests(const qb::materials::junit::Results& suites) {
  size_t n = 0;
  std::vector<const qb::materials::junit::Suite*> stack;
  for (const auto& s : suites) stack.push_back(&s);
  while (!stack.empty()) {
    const auto* s = stack.back();
    stack.pop_back();
    n += s->tests.size();
    for (const auto& c : s->suites) stack.push_back(&c);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: reports_bench junit|trufflehog <path>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string path = argv[2];
  auto start = std::chrono::steady_clock::now();
  size_t items = 0;
  if (mode == "junit") {
    auto suites = qb::materials::junit::Ingest(path);
    if (!suites) {
      std::fprintf(stderr, "%s\n", suites.error().Message().c_str());
      return 1;
    }
    items = CountTests(*suites);
  } else if (mode == "trufflehog") {
    // Read as the TRUFFLEHOG_JSON crafter reads it.
    auto file = base::MappedFile::Open(path);
    if (!file) {
      std::fprintf(stderr, "%s\n", file.error().Message().c_str());
      return 1;
    }
    auto findings = qb::materials::trufflehog::Parse(file->bytes());
    if (!findings) {
      std::fprintf(stderr, "%s\n", findings.error().Message().c_str());
      return 1;
    }
    items = findings->size();
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{{\"mode\":\"{}\",\"seconds\":{:.3f},\"items\":{}}}\n", mode, secs, items);
  return 0;
}
