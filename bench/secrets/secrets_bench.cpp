// secrets_bench gen FILE MB SEED   writes a synthetic coding-session transcript
//                                  (JSON lines: code, logs, tool output, base64
//                                  blobs, a few hundred planted tokens)
// secrets_bench doc FILE           the per-document scanner on the transcript as
//                                  one document: first scan, unchanged rescan,
//                                  rescan after one changed leaf (JSON on stdout)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "base/files.h"
#include "base/json_tree.h"
#include "materials/redaction/scanner.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qb::materials::redaction;

std::string Random(std::mt19937_64& rng, std::string_view set, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(set[rng() % set.size()]);
  return s;
}

constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Token(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0:
      return "ghp_" + Random(rng, kAlnum, 36);
    case 1:
      return "AKIA" + Random(rng, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 16);
    case 2:
      return "xoxb-" + Random(rng, "0123456789", 11) + "-" + Random(rng, "0123456789", 12) + "-" +
             Random(rng, kAlnum, 24);
    case 3:
      return "sk_live_" + Random(rng, kAlnum, 24);
    case 4:
      return "npm_" + Random(rng, kAlnum, 36);
    default:
      return "glpat-" + Random(rng, kAlnum, 20);
  }
}

std::string Content(std::mt19937_64& rng) {
  static const char* kCode[] = {
      "func (s *Server) Handle(w http.ResponseWriter, r *http.Request) {\n\tctx := "
      "r.Context()\n\tif err := s.store.Get(ctx, id); err != nil {\n\t\treturn err\n\t}\n}\n",
      "for (const auto& [key, value] : table) {\n  out.push_back(Format(key, value));\n}\n",
      "def load(path):\n    with open(path) as f:\n        return json.load(f)\n",
      "const config = { retries: 3, timeout: 5000, baseUrl: process.env.API_URL };\n",
  };
  static const char* kLog[] = {
      "2026-12-17T02:11:09Z INFO  build step 4/9 compiled 318 objects in 41.2s\n",
      "npm warn deprecated inflight@1.0.6: This module is not supported\n",
      "--- PASS: TestStoreRoundTrip (0.01s)\n",
      "[ERROR] Failed to execute goal on project core: Could not resolve dependencies\n",
      "Step 7/12 : RUN apt-get update && apt-get install -y curl\n",
  };
  switch (rng() % 4) {
    case 0: {
      std::string s;
      for (int i = 0; i < 4; ++i) s += kCode[rng() % 4];
      return s;
    }
    case 1: {
      std::string s;
      for (int i = 0; i < 8; ++i) s += kLog[rng() % 5];
      return s;
    }
    case 2:
      return "data:image/png;base64," + Random(rng, kB64, 2000 + rng() % 6000);
    default:
      return "The tests pass now. I changed the retry loop so that it waits between attempts and "
             "stops after the third failure; the store keeps its state.";
  }
}

int Gen(const char* path, size_t mb, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary);
  size_t written = 0, planted = 0;
  for (size_t n = 0; written < (mb << 20); ++n) {
    nlohmann::json j = {{"type", n % 2 ? "assistant" : "tool_result"}, {"index", n}};
    std::string content = Content(rng);
    if (rng() % 150 == 0) {
      content += "\nexported " + Token(rng) + " for the deploy step\n";
      ++planted;
    }
    j["message"] = {{"role", n % 2 ? "assistant" : "user"}, {"content", content}};
    std::string line = j.dump() + "\n";
    out << line;
    written += line.size();
  }
  std::fprintf(stderr, "%zu bytes, %zu planted tokens\n", written, planted);
  return 0;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int Doc(const char* path) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return std::fprintf(stderr, "%s\n", bytes.error().Message().c_str()), 1;
  base::JsonArray lines;
  size_t from = 0;
  while (from < bytes->size()) {
    size_t nl = bytes->find('\n', from);
    if (nl == std::string::npos) nl = bytes->size();
    auto v = base::ParseJsonTree(std::string_view(*bytes).substr(from, nl - from));
    if (v) lines.push_back(std::move(*v));
    from = nl + 1;
  }
  base::JsonTree doc(base::JsonObject{{"raw_session", base::JsonTree(std::move(lines))}});
  auto scanner = *NewRuleSetScanner();
  auto per_doc = scanner->ForDocument();
  auto ctx = base::Context::Background();

  std::string rendering = base::EncodeJsonTree(doc, 2);
  auto t = Clock::now();
  size_t found = per_doc->Scan(ctx, rendering)->size();
  double first = Seconds(t);
  int64_t chunks = scanner->chunks_scanned();

  t = Clock::now();
  (void)per_doc->Scan(ctx, rendering);
  double again = Seconds(t);

  // One leaf in the middle changes, as a redaction pass changes it.
  auto& arr = *(*doc.Object())["raw_session"].Array();
  auto& msg = (*(*arr[arr.size() / 2].Object())["message"].Object())["content"];
  *msg.String() += " [edited]";
  std::string edited = base::EncodeJsonTree(doc, 2);
  int64_t before = scanner->chunks_scanned();
  t = Clock::now();
  (void)per_doc->Scan(ctx, edited);
  double changed = Seconds(t);
  nlohmann::json out = {{"bytes", rendering.size()},
                        {"chunks", chunks},
                        {"findings", found},
                        {"first_s", first},
                        {"unchanged_s", again},
                        {"changed_s", changed},
                        {"rescanned_chunks", scanner->chunks_scanned() - before}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 5) return Gen(argv[2], std::stoul(argv[3]), std::stoull(argv[4]));
  if (mode == "doc" && argc == 3) return Doc(argv[2]);
  std::fprintf(stderr, "usage: secrets_bench gen FILE MB SEED | doc FILE\n");
  return 2;
}
