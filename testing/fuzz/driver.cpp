// A small mutation driver for fuzz targets written against the libFuzzer
// entry point, for toolchains without libFuzzer (clang 14 cannot compile
// this code base's std::expected; g++ has no -fsanitize=fuzzer).
//
//   qb-fuzz-x seeds/ -seconds=5      # mutate the seeds for five seconds
//   qb-fuzz-x crash-input            # replay one input
//
// Mutations: bit flips, byte replacement with interesting values, deletion,
// duplication, truncation and splicing of two inputs. Deterministic for a
// given -seed=N.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Mutate(std::string& s, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  static const char kInteresting[] = {0, 1, 0x7f, '\xff', '\x80', '"', '\\', '{', '[', ':', '\n', ' '};
  switch (rng() % 7) {
    case 0:
      if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
      break;
    case 1:
      if (!s.empty()) s[pick(s.size())] = kInteresting[pick(sizeof kInteresting)];
      break;
    case 2:
      if (!s.empty()) {
        size_t at = pick(s.size());
        s.erase(at, 1 + pick(std::min<size_t>(16, s.size() - at)));
      }
      break;
    case 3:
      if (!s.empty() && s.size() < (1 << 20)) {
        size_t at = pick(s.size());
        size_t len = 1 + pick(std::min<size_t>(64, s.size() - at));
        s.insert(pick(s.size() + 1), s.substr(at, len));
      }
      break;
    case 4:
      s.resize(pick(s.size() + 1));
      break;
    case 5:
      if (!corpus.empty()) {
        const std::string& o = corpus[pick(corpus.size())];
        s = s.substr(0, pick(s.size() + 1)) + o.substr(pick(o.size() + 1));
      }
      break;
    default:
      s.insert(pick(s.size() + 1), 1, static_cast<char>(rng()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  uint64_t seed = 1;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-seconds=", 0) == 0) {
      seconds = std::stod(a.substr(9));
    } else if (a.rfind("-seed=", 0) == 0) {
      seed = std::stoull(a.substr(6));
    } else if (std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(a))
        if (e.is_regular_file()) corpus.push_back(ReadAll(e.path()));
    } else if (std::filesystem::is_regular_file(a)) {
      corpus.push_back(ReadAll(a));
    }
  }
  if (corpus.empty()) corpus.emplace_back();
  for (const auto& c : corpus)
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(c.data()), c.size());
  std::mt19937_64 rng(seed);
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string s = corpus[rng() % corpus.size()];
    int rounds = 1 + static_cast<int>(rng() % 8);
    for (int r = 0; r < rounds; ++r) Mutate(s, corpus, rng);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    if (++runs % 64 == 0 && s.size() < 4096 && corpus.size() < 4096) corpus.push_back(s);
  }
  std::cerr << "fuzz: " << runs << " inputs, no failure\n";
  return 0;
}
