// radamsa_bench gen <path> <records>   writes a radamsa -M log whose lines
//                                      look like radamsa's own (~220 bytes)
// radamsa_bench inspect <path>         counts it with InspectReport
// radamsa_bench parse <path>           reads it whole and parses it with
//                                      ParseReportBytes
// radamsa_bench limits [dir]           the record limit and a gzip log at
//                                      the gzip limit's full size, exactly at
//                                      and one above, through both roads (the
//                                      policy input and the crafter's count;
//                                      dir holds the log the count reads)
// Each reading prints one JSON line with its time and count.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <type_traits>

#include "base/files.h"
#include "materials/radamsa/radamsa.h"

namespace {

int Gen(const char* path, long records) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(20261217);
  static const char* kMutators[] = {"bd", "bf", "bi", "br", "bp", "bei", "bed", "ber", "sr",
                                    "sd", "lp", "lr", "li", "ls", "num", "ft",  "fn",  "fo"};
  for (long i = 0; i < records; ++i) {
    out << "case: " << i << ", output: \"out/" << i << ".bin\", length: " << rng() % 65536
        << ", mutations: \"" << kMutators[rng() % 18] << "," << kMutators[rng() % 18] << ","
        << kMutators[rng() % 18] << "\", generator: \"file\", pattern: \"once-dec\", hash: \""
        << std::hex << rng() << rng() << std::dec << "\", nth: " << rng() % 1000
        << ", note: \"run of the nightly fuzzing job\"\n";
  }
  return out ? 0 : 1;
}

template <class F>
int Timed(const char* what, F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  auto n = f();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!n) {
    std::fprintf(stderr, "%s\n", n.error().Message().c_str());
    return 1;
  }
  std::printf("{\"mode\":\"%s\",\"seconds\":%.3f,\"records\":%lld}\n", what, s,
              static_cast<long long>(*n));
  return 0;
}

// A gzip member of `head` followed by `newlines` bytes of blank lines (64 KiB
// each), compressed in chunks so the content is never held whole.
std::string GzipNewlines(const std::string& head, long long newlines) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out, chunk(1 << 20, ' '), buf(1 << 20, '\0');
  for (size_t i = 65535; i < chunk.size(); i += 65536) chunk[i] = '\n';
  auto feed = [&](const char* p, size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(head.data(), head.size(), Z_NO_FLUSH);
  while (newlines > 0) {
    size_t n =
        static_cast<size_t>(std::min<long long>(newlines, static_cast<long long>(chunk.size())));
    newlines -= static_cast<long long>(n);
    feed(chunk.data(), n, newlines == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  deflateEnd(&z);
  return out;
}

// What a reading gave: its records, or its refusal; a refusal that is not
// kErrInvalidReport (a file that could not be read) is marked.
template <class T>
std::string Outcome(const base::Result<T>& got) {
  namespace r = qb::materials::radamsa;
  if (!got) {
    return (base::Is(got.error(), r::kErrInvalidReport) ? "" : "not an invalid report: ") +
           got.error().Message();
  }
  int64_t n = 0;
  if constexpr (std::is_same_v<T, r::Report>) {
    n = static_cast<int64_t>(got->size());
  } else {
    n = *got;
  }
  return "accepted, " + std::to_string(n) + (n == 1 ? " record" : " records");
}

// Each case names what it expects: acceptance, or the one refusal that
// bounds it, message for message (an earlier or later bound is WRONG).
int Limits(const std::filesystem::path& dir) {
  namespace r = qb::materials::radamsa;
  bool ok = true;
  auto check = [&](const std::string& what, const std::string& want, const std::string& seen) {
    bool pass = seen == want;
    ok = ok && pass;
    std::printf("%s: %s (%s)\n", what.c_str(), pass ? "as expected" : "WRONG", seen.c_str());
    if (!pass) std::printf("  expected: %s\n", want.c_str());
  };
  const std::string invalid = r::kErrInvalidReport.Message() + ": ";
  const r::Limits limits;
  std::string log;
  for (int i = 0; i < 5'000'000; ++i) log += "c: 1\n";
  check("5,000,000 records", "accepted, 5000000 records", Outcome(r::ParseReportBytes(log)));
  log += "c: 1\n";
  check("5,000,001 records", invalid + "exceeds 5000000 records",
        Outcome(r::ParseReportBytes(log)));
  log.clear();
  log.shrink_to_fit();

  // A gzip log of 1 GiB is more than the policy input holds of a report of
  // its size, so the held bound refuses it there, naming both sizes; the
  // crafter's count streams it and meets only the gzip limit.
  const long long gib = 1LL << 30;
  const std::string gzip_limit =
      invalid + "gzip content exceeds " + std::to_string(limits.max_gzip_bytes) + " bytes";
  for (long long extra : {0, 1}) {
    std::string gz = GzipNewlines("c: 1\n", gib - 5 + extra);
    const std::string size = extra ? "1 GiB + 1" : "1 GiB";
    const size_t held = gz.size() * limits.held_per_byte + limits.held_floor;
    check("policy input, gzip content of " + size,
          extra ? gzip_limit
                : invalid + "logs of more than " + std::to_string(held) +
                      " bytes, the most a policy input holds of a report of " +
                      std::to_string(gz.size()) + " bytes",
          Outcome(r::ParseReportBytes(gz)));
    const auto path = dir / "limits.log.gz";
    if (auto st = base::WriteFileAtomic(path, gz, 0600); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
    gz = std::string();
    check("crafter's count, gzip content of " + size, extra ? gzip_limit : "accepted, 1 record",
          Outcome(r::InspectReport(path)));
    std::filesystem::remove(path);
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace r = qb::materials::radamsa;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) return Gen(argv[2], std::atol(argv[3]));
  if (mode == "inspect" && argc == 3)
    return Timed("inspect", [&] { return r::InspectReport(argv[2]); });
  if (mode == "parse" && argc == 3) {
    return Timed("parse", [&]() -> base::Result<int64_t> {
      std::string bytes = TRY(base::ReadFile(argv[2]));
      auto report = TRY(r::ParseReportBytes(bytes));
      return static_cast<int64_t>(report.size());
    });
  }
  if (mode == "limits" && argc <= 3)
    return Limits(argc == 3 ? argv[2] : std::filesystem::temp_directory_path());
  std::fprintf(
      stderr,
      "usage: radamsa_bench gen <path> <records> | inspect <path> | parse <path> | limits [dir]\n");
  return 2;
}
