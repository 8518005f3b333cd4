// The line diff against the reference diff-match-patch (Debian's Python
// package) on generated edits: both must give the same operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/files.h"
#include "base/json.h"
#include "trace/attribution/edit.h"
#include "trace/attribution/random_edits_test.h"

namespace qb::trace::attribution {
namespace {

constexpr const char* kPeerScript = R"PY(
import json, sys
from diff_match_patch import diff_match_patch
cases = json.load(open(sys.argv[1]))
out = []
for before, after in cases:
    dmp = diff_match_patch()
    dmp.Diff_Timeout = 1.0
    chars1, chars2, lines = dmp.diff_linesToChars(before, after)
    diffs = dmp.diff_main(chars1, chars2, False)
    dmp.diff_cleanupSemantic(diffs)
    dmp.diff_charsToLines(diffs, lines)
    out.append([[op, text] for op, text in diffs])
json.dump(out, open(sys.argv[2], "w"))
)PY";

std::string FindPeer() {
  for (const char* py : {"python3", "/usr/bin/python3"}) {
    std::string cmd = std::string(py) + " -c 'import diff_match_patch' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return py;
  }
  return "";
}

TEST(LineDiffPeer, SameOperationsAsTheReference) {
  std::string python = FindPeer();
  if (python.empty()) GTEST_SKIP() << "python3-diff-match-patch is not installed";
  auto dir = base::TempDir::Create("qb-dmp");
  ASSERT_TRUE(dir);
  std::mt19937 rng(20261217);
  base::Json cases = base::Json::array();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 2000; ++i) pairs.push_back(testing::RandomEdit(rng));
  // Texts sharing a head or a tail that ends or starts inside a line, one
  // the other's beginning or ending, without final line feeds.
  const std::pair<const char*, const char*> kEdges[] = {
      {"a\nb\nc\n", "a\nb\nc\n"},
      {"a\nb", "a\nb\n"},
      {"a\nb\n", "a\nbc\n"},
      {"a\nb\nc", "a\nb"},
      {"x\ny", "z\ny"},
      {"x\ny\n", "zx\ny\n"},
      {"\n\n\n", "\n\n"},
      {"a\n\nb\n", "a\nb\n\nb\n"},
      {"", "a\n"},
      {"a\n", ""},
      {"}\n}\n", "}\n \n}\n"},
      {"ab\nc\n", "b\nc\n"},
      {"a\nb\na\nb\n", "a\nb\n"},
      {"p\nq\nr", "p\nr"},
      {"p\n q\nr\n", "p\nq\nr\n"},
  };
  for (const auto& [before, after] : kEdges) pairs.emplace_back(before, after);
  for (const auto& [before, after] : pairs) cases.push_back({before, after});
  auto in = dir->path() / "cases.json", out = dir->path() / "out.json",
       script = dir->path() / "peer.py";
  ASSERT_TRUE(base::WriteFileAtomic(in, cases.dump()));
  ASSERT_TRUE(base::WriteFileAtomic(script, kPeerScript));
  std::string cmd = python + " " + script.string() + " " + in.string() + " " + out.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto text = base::ReadFile(out);
  ASSERT_TRUE(text);
  auto want = nlohmann::json::parse(*text);
  ASSERT_EQ(want.size(), pairs.size());
  int mismatches = 0;
  for (size_t i = 0; i < pairs.size() && mismatches < 5; ++i) {
    auto got = DiffLines(pairs[i].first, pairs[i].second);
    std::vector<std::pair<int, std::string>> expected;
    for (const auto& op : want[i])
      expected.emplace_back(op[0].get<int>(), op[1].get<std::string>());
    std::vector<std::pair<int, std::string>> ours;
    for (const auto& [op, t] : got) ours.emplace_back(int(op), t);
    if (ours != expected) {
      ++mismatches;
      std::string msg;
      for (const auto& [op, t] : expected)
        msg += "  peer " + std::to_string(op) + " " + base::Json(t).dump() + "\n";
      for (const auto& [op, t] : ours)
        msg += "  ours " + std::to_string(op) + " " + base::Json(t).dump() + "\n";
      ADD_FAILURE() << "case " << i << "\n" << msg;
    }
  }
}

}  // namespace
}  // namespace qb::trace::attribution
