// The driver of bench/trace/store.sh: generates ledgers, files and blames,
// and times the store's replay, the edit diff and commit attribution; `hook`
// is the store's share of one edit hook, `noop` a process that does nothing.
//
//   trace_bench gen-ledger <ledger> <entries> <seed>
//   trace_bench replay <trace-dir> <session> [file...]  → {"seconds": s, "files": n}
//   trace_bench gen-moved <before> <after> <lines> <seed> [small]
//   trace_bench edit <before> <after>                   → {"seconds": s, ...}
//   trace_bench gen-blame <file> <lines> <seed>
//   trace_bench attribute <trace-dir> <file> <sha>      → {"seconds": s, ...}
//   trace_bench fingerprint <file> [rounds]             → {"seconds": s, ...}
//   trace_bench hook <trace-dir> <before> <after>
//   trace_bench noop
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "base/files.h"
#include "trace/attribution/commit.h"
#include "trace/attribution/edit.h"
#include "trace/state/store.h"

namespace {

using namespace qb::trace;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string Read(const char* path) {
  auto r = base::ReadFile(path);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string SourceLine(std::mt19937& rng, int n) {
  static const char* kWords[] = {"value",  "result", "count",  "index", "buffer",
                                 "status", "config", "return", "const", "auto"};
  std::string s(size_t(rng() % 4) * 2, ' ');
  s += fmt::format("{} {}{} = {}({});", kWords[rng() % 10], kWords[rng() % 10], n,
                   kWords[rng() % 10], rng() % 1000);
  return s;
}

// A ledger as a long session leaves it: edits of some 50 files, with
// settle entries and commits between them.
int GenLedger(const char* path, long entries, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  for (long i = 0; i < entries; ++i) {
    state::LedgerEntry e{.session_id = "bench",
                         .file = fmt::format("src/file{}.cc", rng() % 50),
                         .recorded_at = state::LedgerTimestamp(state::SystemNow())};
    int kind = int(rng() % 10);
    std::vector<std::string> fps;
    for (int k = 0; k < 1 + int(rng() % 8); ++k)
      fps.push_back(attribution::Fingerprint(SourceLine(rng, int(rng() % 400))));
    if (kind < 7) {
      e.ranges = {{int64_t(rng() % 300 + 1), int64_t(rng() % 300 + 10), ""}};
      e.has_lines = true;
      e.lines.added = fps;
      if (kind < 3) e.lines.removed = {fps.front()};
      e.lines_added = int64_t(fps.size());
    } else if (kind < 9) {
      e.has_settled = true;
      e.settled.added = {fps.front()};
    } else {
      e.consumed_by = fmt::format("{:040x}", rng());
      e.consumed_seq = i;
      e.has_settled = true;
      e.settled.added = fps;
    }
    out += state::EncodeLedgerEntry(e);
  }
  Write(path, out);
  return 0;
}

// The whole replay, or with files named that of those files alone.
int Replay(const char* trace_dir, const char* session, const std::vector<std::string>& files) {
  state::Store store(trace_dir, false, trace_dir);
  auto t = Clock::now();
  state::AILineAttribution a = files.empty() ? store.LoadAILineAttribution(session)
                                             : store.LoadAILineAttribution(session, files);
  double s = Since(t);
  fmt::print("{{\"seconds\": {}, \"files\": {}}}\n", s, a.files.size());
  return 0;
}

// Two versions of a source file: blocks moved, some lines edited,
// inserted and deleted; or, `small`, a tool call's edit of a few lines.
int GenMoved(const char* before_path, const char* after_path, long lines, unsigned seed,
             bool small) {
  std::mt19937 rng(seed);
  std::vector<std::string> before;
  for (long i = 0; i < lines; ++i) before.push_back(SourceLine(rng, int(i)));
  std::vector<std::string> after = before;
  if (small) {
    for (int e = 0; e < 5; ++e) after[rng() % after.size()] = SourceLine(rng, int(lines + e));
    for (int e = 0; e < 12; ++e)
      after.insert(after.begin() + long(rng() % after.size()), SourceLine(rng, int(2 * lines + e)));
    lines = 0;
  }
  for (int m = 0; m < (small ? 0 : 40); ++m) {
    size_t from = rng() % after.size(), n = std::min(after.size() - from, size_t(20 + rng() % 200));
    std::vector<std::string> block(after.begin() + long(from), after.begin() + long(from + n));
    after.erase(after.begin() + long(from), after.begin() + long(from + n));
    after.insert(after.begin() + long(rng() % after.size()), block.begin(), block.end());
  }
  int n = small ? 0 : 1;
  for (int e = 0; e < 300 * n; ++e) after[rng() % after.size()] = SourceLine(rng, int(lines + e));
  for (int e = 0; e < 200 * n; ++e) after.erase(after.begin() + long(rng() % after.size()));
  for (int e = 0; e < 200 * n; ++e)
    after.insert(after.begin() + long(rng() % after.size()), SourceLine(rng, int(2 * lines + e)));
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& l : v) s += l + "\n";
    return s;
  };
  Write(before_path, join(before));
  Write(after_path, join(after));
  return 0;
}

int EditCmd(const char* before_path, const char* after_path) {
  std::string before = Read(before_path), after = Read(after_path);
  auto t = Clock::now();
  attribution::Edit e = attribution::ComputeEdit(before, after);
  double s = Since(t);
  fmt::print("{{\"seconds\": {}, \"added\": {}, \"removed\": {}}}\n", s, e.added_count,
             e.removed_count);
  return 0;
}

int GenBlame(const char* path, long lines, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  for (long i = 0; i < lines; ++i) out += SourceLine(rng, int(i)) + "\n";
  Write(path, out);
  return 0;
}

// SettleCommit and MarkCommitted for 10,000 changed lines (ten files of a
// thousand) as the post-commit hook makes them (the ledger replayed for the
// commit's files), then Enrich of the session with the file's blame.
int Attribute(const char* trace_dir, const char* file_path, const char* sha) {
  std::string content = Read(file_path);
  auto lines = attribution::SplitLines(content);
  state::Store store(trace_dir, false, trace_dir);
  std::vector<git::FileLines> commit_files;
  for (int f = 0; f < 10; ++f) {
    git::FileLines fl{.path = fmt::format("src/f{}.cc", f)};
    for (int i = 0; i < 1000; ++i) fl.added.emplace_back(lines[size_t(f * 1000 + i)]);
    state::EditRecord rec{.ranges = {{1, 1000, ""}}, .added_count = 1000};
    for (const auto& l : fl.added) rec.lines.added.push_back(attribution::Fingerprint(l));
    if (!store.RecordEdit("bench", fl.path, rec)) return 1;
    commit_files.push_back(std::move(fl));
  }
  git::FileLines big{.path = "big.txt"};
  state::EditRecord big_rec{.ranges = {{1, int64_t(lines.size()), ""}}};
  for (size_t i = 0; i < lines.size(); i += 2) {
    big.added.emplace_back(lines[i]);
    big_rec.lines.added.push_back(attribution::Fingerprint(lines[i]));
  }
  if (!store.RecordEdit("bench", "big.txt", big_rec)) return 1;

  auto t = Clock::now();
  std::vector<std::string> paths;
  for (const auto& fl : commit_files) paths.push_back(fl.path);
  state::AILineAttribution ledger = store.LoadOpenWork("bench", paths);
  std::vector<attribution::SettleFile> inputs;
  for (const auto& fl : commit_files) {
    auto open = ledger.open.find(fl.path);
    inputs.push_back({.open = open == ledger.open.end() ? nullptr : &open->second,
                      .clean = true,
                      .file_lines = &fl});
  }
  std::vector<state::LineSet> answers = attribution::SettleFiles(inputs);
  std::map<std::string, state::LineSet> settled;
  for (size_t i = 0; i < commit_files.size(); ++i)
    settled[commit_files[i].path] = std::move(answers[i]);
  if (!store.MarkCommitted("bench", sha, settled, ledger.pending)) return 1;
  double settle_s = Since(t);

  // The commit's lines and the file's blame are what the git client hands
  // over (the peer's side of the row), so they are made before the clock
  // starts; the session's ledger is read inside it, as the push reads it.
  std::vector<attribution::CommitLines> commits = {
      {.sha = sha, .session_ids = {"bench"}, .files = {big}}};
  std::map<std::string, std::vector<git::BlameLine>> blames;
  auto& blame = blames["big.txt"];
  blame.reserve(lines.size());
  for (auto l : lines) blame.push_back({sha, std::string(l)});
  attribution::CodeChanges changes{
      .files = {{.path = "big.txt", .status = "created", .lines_added = int64_t(lines.size())}}};
  t = Clock::now();
  std::map<std::string, state::AILineAttribution> ledgers;
  ledgers.emplace("bench", store.LoadAILineHistory("bench"));
  attribution::Enrich("bench", ledgers, commits, blames, changes);
  double enrich_s = Since(t);
  fmt::print("{{\"seconds\": {}, \"settle_seconds\": {}, \"enrich_seconds\": {}, \"ai\": {}}}\n",
             settle_s + enrich_s, settle_s, enrich_s, changes.ai_lines_added);
  return 0;
}

// FingerprintKeys of the file's lines on one thread, `rounds` times (the
// row's cost per line without the matching around it): the first round,
// as a process that fingerprints once pays it, the best and the median;
// the keys' sum shows that two builds agree.
int FingerprintCmd(const char* path, int rounds) {
  std::string content = Read(path);
  auto lines = attribution::SplitLines(content);
  std::vector<uint64_t> keys(lines.size());
  std::vector<double> times;
  for (int round = 0; round < std::max(1, rounds); ++round) {
    auto t = Clock::now();
    attribution::FingerprintKeys(lines, keys.data(), 1);
    times.push_back(Since(t));
  }
  uint64_t sum = 0;
  for (uint64_t k : keys) sum += k;
  double first = times.front();
  std::sort(times.begin(), times.end());
  double per_line = 1e9 / double(std::max<size_t>(1, lines.size()));
  fmt::print(
      "{{\"seconds\": {}, \"lines\": {}, \"first_ns\": {:.1f}, \"best_ns\": {:.1f}, "
      "\"median_ns\": {:.1f}, \"sum\": \"{:016x}\"}}\n",
      times.front(), lines.size(), first * per_line, times.front() * per_line,
      times[times.size() / 2] * per_line, sum);
  return 0;
}

// What an edit hook asks of the store: the file's open lines from the
// session's ledger (a file the ledger holds), the diff of the file, the
// edit recorded.
int Hook(const char* trace_dir, const char* before_path, const char* after_path) {
  const std::string file = "src/file0.cc";
  state::Store store(trace_dir, false, trace_dir);
  std::optional<state::OpenLines> open = store.LoadOpenLines("bench", file);
  std::string before = Read(before_path), after = Read(after_path);
  state::LineSet replaced = attribution::ReplacedLines(open ? &*open : nullptr, before);
  if (!store.SettleLines("bench", file, replaced)) return 1;
  attribution::Edit e = attribution::ComputeEdit(before, after);
  if (e.changed && !store.RecordEdit("bench", file, attribution::ToEditRecord(e))) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "noop") return 0;
  if (cmd == "gen-ledger" && argc == 5)
    return GenLedger(argv[2], std::atol(argv[3]), unsigned(std::atol(argv[4])));
  if (cmd == "replay" && argc >= 4)
    return Replay(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
  if (cmd == "gen-moved" && (argc == 6 || argc == 7))
    return GenMoved(argv[2], argv[3], std::atol(argv[4]), unsigned(std::atol(argv[5])),
                    argc == 7 && std::string(argv[6]) == "small");
  if (cmd == "edit" && argc == 4) return EditCmd(argv[2], argv[3]);
  if (cmd == "gen-blame" && argc == 5)
    return GenBlame(argv[2], std::atol(argv[3]), unsigned(std::atol(argv[4])));
  if (cmd == "attribute" && argc == 5) return Attribute(argv[2], argv[3], argv[4]);
  if (cmd == "fingerprint" && (argc == 3 || argc == 4))
    return FingerprintCmd(argv[2], argc == 4 ? std::atoi(argv[3]) : 20);
  if (cmd == "hook" && argc == 5) return Hook(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: see bench/trace/trace_bench.cpp\n");
  return 2;
}
