// A coverage-guided fuzz driver for targets written against the libFuzzer
// entry point, for g++ (which has no -fsanitize=fuzzer; clang 14 cannot
// compile this code base's std::expected).
//
//   qb-fuzz-x seeds/ -seconds=5                 # mutate the seeds for 5 s
//   qb-fuzz-x crash-input                       # replay files, then stop
//   qb-fuzz-x corpus/ seeds/ -seconds=600 -corpus=corpus/ -crashes=crashes/
//   qb_y_test --qb-fuzz=x seeds/ -seconds=1     # a target a test executable carries
//
// Code compiled with -fsanitize-coverage=trace-pc,trace-cmp calls the
// callbacks below: every basic block lands in a fixed-size edge map (the
// block's address hashed with the previous one's), and every comparison
// hands its operands over as mutation material. An input joins the corpus
// only when it reaches an edge, or an edge's hit-count bucket, never seen
// before. Without instrumentation (the quick run of every test run) the map
// stays empty and the driver mutates blindly, keeping every 64th input.
//
// Flags: -seconds=N (default 5; 0 with only files given), -seed=N,
// -corpus=DIR (new inputs are written there), -crashes=DIR (a failing input
// is written there before the process dies), -timeout=S (one input may run
// this long, default 10), -max_len=N (default 64 KiB).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "fuzz_driver.h"

#define QB_UNTRACED __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined")))

namespace {

constexpr size_t kMapSize = 1 << 16;
uint8_t g_edges[kMapSize];
thread_local uintptr_t t_previous;

// Operands of recent comparisons: integers by width, and byte strings seen
// by memcmp/strcmp.
constexpr size_t kCmpSlots = 1024;
// Plain fields under __atomic builtins: the callbacks may call no function
// that instrumented code could have emitted (an out-of-line std::atomic
// member instantiated in a traced file would call back into us forever).
struct CmpPair {
  uint64_t a, b;
  uint8_t width;
};
CmpPair g_cmps[kCmpSlots];
uint32_t g_cmp_next;

constexpr size_t kWordSlots = 256;
constexpr size_t kWordMax = 32;
struct Word {
  uint8_t size;
  char bytes[kWordMax];
};
Word g_words[kWordSlots];
uint32_t g_word_next;
bool g_running;

#define QB_LOAD(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define QB_STORE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

QB_UNTRACED inline uintptr_t Mix(uintptr_t pc) {
  pc ^= pc >> 17;
  pc *= 0xed5ad4bbu;
  return pc ^ (pc >> 11);
}

QB_UNTRACED void RecordCmp(uint64_t a, uint64_t b, uint8_t width) {
  if (a == b || !QB_LOAD(g_running)) return;
  auto& slot = g_cmps[__atomic_fetch_add(&g_cmp_next, 1, __ATOMIC_RELAXED) % kCmpSlots];
  QB_STORE(slot.a, a);
  QB_STORE(slot.b, b);
  QB_STORE(slot.width, width);
}

QB_UNTRACED void RecordWord(const void* p, size_t n) {
  if (n < 2 || !QB_LOAD(g_running)) return;
  if (n > kWordMax) n = kWordMax;
  auto& w = g_words[__atomic_fetch_add(&g_word_next, 1, __ATOMIC_RELAXED) % kWordSlots];
  QB_STORE(w.size, uint8_t{0});
  __builtin_memcpy(w.bytes, p, n);
  __atomic_store_n(&w.size, static_cast<uint8_t>(n), __ATOMIC_RELEASE);
}

}  // namespace

// The callbacks instrumented code calls. They must not be instrumented
// themselves (QB_UNTRACED, and the driver is compiled without the flag).
extern "C" {
QB_UNTRACED void __sanitizer_cov_trace_pc() {
  uintptr_t here = Mix(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  uint8_t& c = g_edges[(here ^ t_previous) % kMapSize];
  if (c != 255) ++c;
  t_previous = here >> 1;
}
QB_UNTRACED void __sanitizer_cov_trace_cmp1(uint8_t a, uint8_t b) { RecordCmp(a, b, 1); }
QB_UNTRACED void __sanitizer_cov_trace_cmp2(uint16_t a, uint16_t b) { RecordCmp(a, b, 2); }
QB_UNTRACED void __sanitizer_cov_trace_cmp4(uint32_t a, uint32_t b) { RecordCmp(a, b, 4); }
QB_UNTRACED void __sanitizer_cov_trace_cmp8(uint64_t a, uint64_t b) { RecordCmp(a, b, 8); }
QB_UNTRACED void __sanitizer_cov_trace_const_cmp1(uint8_t a, uint8_t b) { RecordCmp(a, b, 1); }
QB_UNTRACED void __sanitizer_cov_trace_const_cmp2(uint16_t a, uint16_t b) { RecordCmp(a, b, 2); }
QB_UNTRACED void __sanitizer_cov_trace_const_cmp4(uint32_t a, uint32_t b) { RecordCmp(a, b, 4); }
QB_UNTRACED void __sanitizer_cov_trace_const_cmp8(uint64_t a, uint64_t b) { RecordCmp(a, b, 8); }
QB_UNTRACED void __sanitizer_cov_trace_cmpf(float, float) {}
QB_UNTRACED void __sanitizer_cov_trace_cmpd(double, double) {}
// cases[0]: number of cases, cases[1]: operand width in bits, then values.
QB_UNTRACED void __sanitizer_cov_trace_switch(uint64_t value, uint64_t* cases) {
  uint8_t width = static_cast<uint8_t>(cases[1] / 8);
  for (uint64_t i = 0; i < cases[0] && i < 16; ++i) RecordCmp(value, cases[2 + i], width);
}
// AddressSanitizer's memcmp/strcmp interceptors report through these.
QB_UNTRACED void __sanitizer_weak_hook_memcmp(void*, const void* a, const void* b, size_t n,
                                              int result) {
  if (result == 0) return;
  RecordWord(a, n);
  RecordWord(b, n);
}
QB_UNTRACED void __sanitizer_weak_hook_strncmp(void*, const char* a, const char* b, size_t n,
                                               int result) {
  if (result == 0) return;
  RecordWord(a, strnlen(a, n));
  RecordWord(b, strnlen(b, n));
}
QB_UNTRACED void __sanitizer_weak_hook_strcmp(void*, const char* a, const char* b, int result) {
  if (result == 0) return;
  RecordWord(a, strlen(a));
  RecordWord(b, strlen(b));
}
QB_UNTRACED void __sanitizer_weak_hook_strstr(void*, const char*, const char* needle, char*) {
  RecordWord(needle, strlen(needle));
}
// Present in sanitizer runtimes; absent otherwise.
__attribute__((weak)) void __sanitizer_set_death_callback(void (*)());
}

namespace {

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// FNV-1a as a file name: stable, short, no dependency.
std::string NameOf(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The input being run, for the handlers that save it when the process dies.
std::string g_crash_dir;
const std::string* g_current = nullptr;
volatile sig_atomic_t g_saving = 0;

// Runs of this process so far, for the line that tells how far it got
// before the failure.
uint64_t g_runs = 0;

void SaveCurrent(const char* kind) {
  if (g_saving) return;
  g_saving = 1;
  std::fprintf(stderr, "fuzz: %llu runs before the %s\n", static_cast<unsigned long long>(g_runs),
               kind);
  if (g_crash_dir.empty() || !g_current) return;
  std::string path = g_crash_dir + "/" + kind + "-" + NameOf(*g_current);
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(g_current->data(), 1, g_current->size(), f);
    std::fclose(f);
    std::fprintf(stderr, "fuzz: %s input saved to %s\n", kind, path.c_str());
  }
}
void OnDeath() { SaveCurrent("crash"); }
void OnSignal(int sig) {
  if (sig != SIGALRM) {
    static const char kMsg[] = "fuzz: deadly signal\n";
    (void)!write(2, kMsg, sizeof kMsg - 1);
  }
  SaveCurrent(sig == SIGALRM ? "timeout" : "crash");
  if (sig == SIGALRM) {
    static const char kMsg[] = "fuzz: an input ran past the time limit\n";
    (void)!write(2, kMsg, sizeof kMsg - 1);
    _exit(70);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// AFL's hit-count buckets: a loop running 5 times or 50 is a new behaviour,
// 50 or 51 is not.
uint8_t Bucket(uint8_t n) {
  if (n <= 3) return n == 3 ? 4 : n;
  if (n <= 7) return 8;
  if (n <= 15) return 16;
  if (n <= 31) return 32;
  if (n <= 127) return 64;
  return 128;
}

class Coverage {
 public:
  // Folds the edges of the last run into what was seen; true when new.
  bool Merge() {
    bool fresh = false;
    for (size_t i = 0; i < kMapSize; ++i) {
      if (!g_edges[i]) continue;
      uint8_t b = Bucket(g_edges[i]);
      if (!seen_[i]) ++edges_;
      if ((seen_[i] | b) != seen_[i]) {
        seen_[i] |= b;
        fresh = true;
      }
      g_edges[i] = 0;
    }
    return fresh;
  }
  size_t edges() const { return edges_; }

 private:
  uint8_t seen_[kMapSize] = {};
  size_t edges_ = 0;
};

void StoreLE(std::string& s, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width && at + i < s.size(); ++i)
    s[at + i] = static_cast<char>(v >> (8 * i));
}

// Some recorded comparison operand, as little-endian bytes or as decimal text.
std::string Operand(std::mt19937_64& rng) {
  auto& slot = g_cmps[rng() % kCmpSlots];
  uint8_t width = QB_LOAD(slot.width);
  if (!width) return {};
  uint64_t v = (rng() & 1) ? QB_LOAD(slot.a) : QB_LOAD(slot.b);
  if (rng() % 3 == 0) return std::to_string(v);
  std::string out(width, '\0');
  StoreLE(out, 0, v, width);
  if (width == 1) return out;
  if (rng() & 1) std::reverse(out.begin(), out.end());
  return out;
}

std::string WordOf(std::mt19937_64& rng) {
  auto& w = g_words[rng() % kWordSlots];
  uint8_t n = __atomic_load_n(&w.size, __ATOMIC_ACQUIRE);
  return std::string(w.bytes, n);
}

void Mutate(std::string& s, const std::vector<std::string>& corpus, std::mt19937_64& rng,
            size_t max_len) {
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  static const char kInteresting[] = {0,    1,   0x7f, '\xff', '\x80', '"',
                                      '\\', '{', '[',  ':',    '\n',   ' '};
  switch (rng() % 11) {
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
      if (!s.empty()) {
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
    case 6:  // insert a comparison operand
      s.insert(pick(s.size() + 1), Operand(rng));
      break;
    case 7: {  // overwrite with a comparison operand
      std::string op = Operand(rng);
      if (!s.empty() && !op.empty()) s.replace(pick(s.size()), op.size(), op);
      break;
    }
    case 8: {  // a compared-against word, inserted or overwriting
      std::string w = WordOf(rng);
      if (w.empty()) break;
      if (rng() & 1 || s.empty())
        s.insert(pick(s.size() + 1), w);
      else
        s.replace(pick(s.size()), w.size(), w);
      break;
    }
    case 9: {  // where one side of a comparison occurs, put the other
      auto& slot = g_cmps[rng() % kCmpSlots];
      uint8_t width = QB_LOAD(slot.width);
      if (!width || s.size() < width) break;
      std::string from(width, '\0'), to(width, '\0');
      StoreLE(from, 0, QB_LOAD(slot.a), width);
      StoreLE(to, 0, QB_LOAD(slot.b), width);
      size_t at = s.find(from, pick(s.size()));
      if (at == std::string::npos) at = s.find(from);
      if (at != std::string::npos) s.replace(at, width, to);
      break;
    }
    default:
      s.insert(pick(s.size() + 1), 1, static_cast<char>(rng()));
  }
  if (s.size() > max_len) s.resize(max_len);
}

struct Options {
  double seconds = 5;
  bool seconds_given = false;
  bool dirs_given = false;
  uint64_t seed = 1;
  unsigned timeout = 10;
  size_t max_len = 64 * 1024;
  std::string corpus_dir;
  std::vector<std::string> inputs;
};

bool Flag(const std::string& a, const char* name, std::string* value) {
  size_t n = std::strlen(name);
  if (a.compare(0, n, name) != 0) return false;
  *value = a.substr(n);
  return true;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], v;
    if (Flag(a, "-seconds=", &v)) {
      o.seconds = std::stod(v);
      o.seconds_given = true;
    } else if (Flag(a, "-seed=", &v)) {
      o.seed = std::stoull(v);
    } else if (Flag(a, "-timeout=", &v)) {
      o.timeout = static_cast<unsigned>(std::stoul(v));
    } else if (Flag(a, "-max_len=", &v)) {
      o.max_len = std::stoull(v);
    } else if (Flag(a, "-corpus=", &v)) {
      o.corpus_dir = v;
    } else if (Flag(a, "-crashes=", &v)) {
      g_crash_dir = v;
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "fuzz: unknown flag " << a << "\n";
      std::exit(2);
    } else if (std::filesystem::is_directory(a)) {
      o.dirs_given = true;
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::recursive_directory_iterator(a))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) o.inputs.push_back(ReadAll(f));
    } else if (std::filesystem::is_regular_file(a)) {
      o.inputs.push_back(ReadAll(a));
    } else {
      std::cerr << "fuzz: no such input " << a << "\n";
      std::exit(2);
    }
  }
  // Files alone are a replay, as with libFuzzer.
  if (!o.seconds_given && !o.dirs_given && !o.inputs.empty()) o.seconds = 0;
  return o;
}

void Run(fuzz::Entry entry, const std::string& s, unsigned timeout) {
  g_current = &s;
  alarm(timeout);
  QB_STORE(g_running, true);
  entry(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  QB_STORE(g_running, false);
  alarm(0);
  t_previous = 0;
}

}  // namespace

int fuzz::RunDriver(int argc, char** argv, Entry entry) {
  Options o = Parse(argc, argv);
  // A sanitizer runtime reports faults itself and then calls OnDeath; its
  // handlers must stay in place, or a crash would die without a report. It
  // leaves abort() and traps alone by default, though: a signal nobody
  // handles yet gets ours, so a failed check still saves its input.
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(OnDeath);
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
      signal(sig, OnSignal);
  }
  signal(SIGALRM, OnSignal);
  if (!g_crash_dir.empty()) std::filesystem::create_directories(g_crash_dir);
  if (!o.corpus_dir.empty()) std::filesystem::create_directories(o.corpus_dir);

  Coverage cov;
  std::vector<std::string> corpus;
  for (const auto& in : o.inputs) {
    Run(entry, in, o.timeout);
    if (cov.Merge()) corpus.push_back(in);
  }
  const bool guided = cov.edges() > 0;
  if (!guided) corpus = o.inputs;
  if (corpus.empty()) corpus.emplace_back();
  std::cerr << "fuzz: " << o.inputs.size() << " inputs replayed, corpus " << corpus.size()
            << ", edges " << cov.edges() << (guided ? "" : " (not instrumented)") << "\n";

  std::mt19937_64 rng(o.seed);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(o.seconds);
  auto next_report = start + std::chrono::seconds(30);
  uint64_t& runs = g_runs;
  while (std::chrono::steady_clock::now() < end) {
    // Newer corpus entries are the frontier: favour them a little.
    size_t i = rng() % corpus.size();
    if (guided && rng() % 4 == 0)
      i = corpus.size() - 1 - (rng() % std::min<size_t>(corpus.size(), 16));
    std::string s = corpus[i];
    int rounds = 1 + static_cast<int>(rng() % 8);
    for (int r = 0; r < rounds; ++r) Mutate(s, corpus, rng, o.max_len);
    Run(entry, s, o.timeout);
    ++runs;
    bool keep = guided ? cov.Merge() : (runs % 64 == 0 && s.size() < 4096 && corpus.size() < 4096);
    if (keep) {
      corpus.push_back(s);
      if (!o.corpus_dir.empty()) {
        std::ofstream(std::filesystem::path(o.corpus_dir) / NameOf(s), std::ios::binary) << s;
      }
    }
    if (guided && std::chrono::steady_clock::now() >= next_report) {
      next_report += std::chrono::seconds(30);
      std::cerr << "fuzz: " << runs << " runs, corpus " << corpus.size() << ", edges "
                << cov.edges() << "\n";
    }
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cerr << "fuzz: " << runs << " runs in " << static_cast<int>(took) << " s, corpus "
            << corpus.size() << ", edges " << cov.edges() << ", no failure\n";
  return 0;
}
