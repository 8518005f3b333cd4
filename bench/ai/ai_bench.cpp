// ai_bench gen <file> <MB> <seed>: writes a coding-session document of
//   about that size, a transcript of messages with a few planted tokens.
// ai_bench craft <file>: crafts it as QUILLBEAM_AI_CODING_SESSION with
//   redaction on and prints {"seconds", "count", "bytes"} as JSON.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "materials/ai/crafters.h"
#include "materials/craft_with.h"

namespace {

using nlohmann::ordered_json;

int Gen(const std::string& path, double mb, unsigned seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"refactor", "the",  "parser", "so",    "that", "tests", "pass", "and",
                         "errors",   "wrap", "their",  "cause", "fix",  "lint",  "in",   "module"};
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[rng() % 16];
    }
    return s;
  };
  const std::string token_head = std::string("gh") + "p_";
  const char* alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  ordered_json messages = ordered_json::array();
  size_t bytes = 0;
  const size_t want = size_t(mb * 1e6);
  int planted = 0;
  for (int i = 0; bytes < want; ++i) {
    std::string text = sentence(20 + int(rng() % 60));
    if (i % 20000 == 7 && planted < 8) {
      std::string token = token_head;
      for (int k = 0; k < 36; ++k) token += alnum[rng() % 62];
      text += " token " + token;
      planted++;
    }
    ordered_json m = {{"type", i % 2 ? "assistant" : "user"},
                      {"uuid", "m-" + std::to_string(i)},
                      {"message", {{"role", i % 2 ? "assistant" : "user"}, {"content", text}}}};
    bytes += text.size() + 90;
    messages.push_back(std::move(m));
  }
  ordered_json doc = {
      {"quillbeam.material.evidence.id", "QUILLBEAM_AI_CODING_SESSION"},
      {"schema", "https://schemas.quillbeam.dev/aicodingsession/0.1/ai-coding-session.schema.json"},
      {"data",
       {{"schema_version", "v1"},
        {"agent", {{"name", "claude-code"}, {"version", "2.0"}}},
        {"session",
         {{"id", "s-1"}, {"started_at", "2026-01-01T00:00:00Z"}, {"duration_seconds", 60}}},
        {"model", {{"primary", "opus"}}},
        {"raw_session", {{"main", messages}}}}}};
  std::ofstream(path, std::ios::binary) << doc.dump();
  std::fprintf(stderr, "planted %d tokens\n", planted);
  return 0;
}

int CraftOne(const std::string& path) {
  qb::materials::ContractMaterial m;
  m.set_type(workflowcontract::v1::CraftingSchema::Material::QUILLBEAM_AI_CODING_SESSION);
  m.set_name("session");
  m.set_skip_upload(true);
  auto start = std::chrono::steady_clock::now();
  const qb::api::CASBackend backend{nullptr, 0, "bench"};
  const base::Logger logger;
  auto res = qb::materials::CraftWith({}, m, path, [&] {
    return qb::materials::NewQuillbeamAICodingSessionCrafter(m, backend, logger);
  });
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!res) {
    std::cerr << res.error().Message() << "\n";
    return 1;
  }
  std::cout << ordered_json{{"seconds", s},
                            {"count",
                             res->material.annotations().at("quillbeam.material.redaction.count")},
                            {"bytes", res->content.size()}}
                   .dump()
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 5)
    return Gen(argv[2], std::atof(argv[3]), unsigned(std::atoi(argv[4])));
  if (mode == "craft" && argc == 3) return CraftOne(argv[2]);
  std::cerr << "usage: ai_bench gen <file> <MB> <seed> | ai_bench craft <file>\n";
  return 2;
}
