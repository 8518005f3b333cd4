// buildlog_bench gen <path> <MiB>   writes an MSBuild console log: a build
//                                   header, then a diagnostic every ~100
//                                   lines drawn from 1,000 distinct ones
// buildlog_bench parse <path>       reads it with ParseFile and prints what
//                                   it found as one JSON line
// buildlog_bench limits             the entry, nested-archive and byte limits
//                                   of an archive material at full size
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "materials/archive/archive_fixture_test.h"
#include "materials/buildlog/buildlog.h"

namespace {

int Gen(const char* path, long mib) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(20261217);
  const long long want = mib << 20;
  long long written = 0;
  auto put = [&](const std::string& s) {
    out << s << "\r\n";
    written += static_cast<long long>(s.size()) + 2;
  };
  put("MSBuild version 17.8.3+195e7f5a3 for .NET");
  put("Build started 1/2/2024 10:00:00 AM.");
  put("Project \"C:\\src\\big\\big.sln\" on node 1 (default targets).");
  long line = 0;
  while (written < want) {
    ++line;
    if (rng() % 100 == 0) {
      unsigned id = static_cast<unsigned>(rng() % 1000);
      put(std::to_string(1 + id % 8) + ">C:\\src\\big\\File" + std::to_string(id) + ".cs(" +
          std::to_string(10 + id) + "," + std::to_string(5 + id % 40) +
          "): " + (id % 7 == 0 ? "error" : "warning") + " CS" + std::to_string(1000 + id) +
          ": The variable 'v" + std::to_string(id) +
          "' is declared but never used [C:\\src\\big\\Proj" + std::to_string(id % 50) +
          ".csproj]");
    } else {
      put("  " + std::to_string(1 + line % 8) + ">CoreCompile: Task \"Csc\" compiling source " +
          std::to_string(line) + " of the build with /noconfig /nowarn:1701,1702 /fullpaths");
    }
  }
  put("Build FAILED.");
  put("    1000 Warning(s)");
  put("    1 Error(s)");
  return out ? 0 : 1;
}

int Parse(const char* path) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = qb::materials::buildlog::ParseFile(path);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf(
      "{\"seconds\":%.3f,\"logs\":%zu,\"diagnostics\":%zu,\"warnings\":%lld,\"errors\":%lld}\n", s,
      r->logs.size(), r->diagnostics.size(), static_cast<long long>(r->summary.warnings),
      static_cast<long long>(r->summary.errors));
  return 0;
}

// A tar.gz of one small log and `zeros` bytes of padding, written in chunks.
std::string TarGzWithPadding(long long zeros) {
  std::string out;
  archive* w = archive_write_new();
  archive_write_set_format_pax_restricted(w);
  archive_write_add_filter_gzip(w);
  archive_write_set_filter_option(w, "gzip", "compression-level", "1");
  archive_write_open(w, &out, nullptr, qb::materials::testing::AppendToString, nullptr);
  auto add = [&](const char* name, long long size, const std::string& head) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, size);
    archive_write_header(w, e);
    archive_write_data(w, head.data(), head.size());
    std::string chunk(1 << 20, '\0');
    for (long long left = size - static_cast<long long>(head.size()); left > 0;) {
      size_t n =
          static_cast<size_t>(std::min<long long>(left, static_cast<long long>(chunk.size())));
      archive_write_data(w, chunk.data(), n);
      left -= static_cast<long long>(n);
    }
    archive_entry_free(e);
  };
  const std::string log = "Build started.\n";
  add("a.log", static_cast<long long>(log.size()), log);
  add("zeros.bin", zeros, "");
  archive_write_close(w);
  archive_write_free(w);
  return out;
}

int Limits() {
  namespace bl = qb::materials::buildlog;
  namespace t = qb::materials::testing;
  bool ok = true;
  auto check = [&](const char* what, bool want_ok, const base::Result<bl::Report>& got) {
    bool pass = got.has_value() == want_ok;
    ok = ok && pass;
    std::printf("%s: %s (%s)\n", what, pass ? "as expected" : "WRONG",
                got ? ("accepted, " + std::to_string(got->logs.size()) + " logs").c_str()
                    : got.error().Message().c_str());
    std::fflush(stdout);
  };
  std::vector<t::ArchiveEntry> logs;
  for (int i = 0; i < 1024; ++i)
    logs.push_back({"l" + std::to_string(i) + ".log", "Build started.\n"});
  check("1024 entries", true, bl::Parse(t::Zip(logs)));
  logs.push_back({"extra.log", "Build started.\n"});
  check("1025 entries", false, bl::Parse(t::Zip(logs)));

  // A tar of one file is its header, the data and the two end blocks.
  const long long nested = 512LL << 20;
  std::string tar = t::Tar({{"pad.bin", std::string(static_cast<size_t>(nested - 1536), '\0')}});
  std::printf("nested tar: %zu bytes\n", tar.size());
  check("nested archive of 512 MiB", true,
        bl::Parse(t::Zip({{"x.log", "Build started.\n"}, {"in.tar", tar}})));
  tar += '\0';
  check("nested archive of 512 MiB + 1", false,
        bl::Parse(t::Zip({{"x.log", "Build started.\n"}, {"in.tar", tar}})));
  tar.clear();
  tar.shrink_to_fit();

  const long long four = 4LL << 30;
  check("4 GiB - 1 MiB read", true, bl::Parse(TarGzWithPadding(four - (1 << 20))));
  check("4 GiB + 1 MiB read", false, bl::Parse(TarGzWithPadding(four + (1 << 20))));
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) return Gen(argv[2], std::atol(argv[3]));
  if (mode == "parse" && argc == 3) return Parse(argv[2]);
  if (mode == "limits") return Limits();
  std::fprintf(stderr, "usage: buildlog_bench gen <path> <MiB> | parse <path> | limits\n");
  return 2;
}
