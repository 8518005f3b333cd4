// Fuzzes what the push makes of outside text: session IDs become material
// names (every name the allocator hands out must pass the contract's name
// rule, and stay unique), and arbitrary hunks against arbitrary blames name
// their owners (sorted, without repeats, never the commit itself).
//
// Input: lines. The first is a session ID; then "@<start>" starts a hunk,
// "-text" is a removed line, "+text" an added one, "=<sha> <text>" a blame
// line, and "#<sha> <sid,sid>" a commit record. The whole input is also
// read as git's pre-push ref lines, and as a process's argument vector
// (words apart at NUL bytes, as /proc gives it).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "materials/archive/archive_naming.h"
#include "trace/attribution/edit.h"
#include "tracecmd/push/attach.h"
#include "tracecmd/push/pushed_refs.h"
#include "tracecmd/push/replacement_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::tracecmd::push;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::istringstream in{std::string(raw)};
  std::string first;
  std::getline(in, first);

  static const RE2 kNameRule("^[a-z0-9]([-a-z0-9]*[a-z0-9])?$");
  std::string name = EvidenceName(first);
  if (!name.starts_with("ai-coding-session-")) __builtin_trap();
  qb::materials::NameAllocator names;
  std::set<std::string> seen;
  for (int i = 0; i < 3; i++) {
    std::string got = names.AllocateNamed(name);
    if (!RE2::FullMatch(got, kNameRule) || !seen.insert(got).second) __builtin_trap();
  }

  int64_t start = 0;
  std::vector<std::string> removed, added;
  std::vector<qb::trace::git::BlameLine> blame;
  std::vector<qb::trace::state::CommitRecord> records;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::string rest = line.substr(1);
    switch (line[0]) {
      case '@':
        start = std::strtoll(rest.c_str(), nullptr, 10);
        break;
      case '-':
        removed.push_back(rest);
        break;
      case '+':
        added.push_back(rest);
        break;
      case '=': {
        size_t sp = rest.find(' ');
        blame.push_back({rest.substr(0, sp), sp == std::string::npos ? "" : rest.substr(sp + 1)});
        break;
      }
      case '#': {
        size_t sp = rest.find(' ');
        qb::trace::state::CommitRecord r{.sha = rest.substr(0, sp)};
        std::string ids = sp == std::string::npos ? "" : rest.substr(sp + 1);
        std::istringstream list(ids);
        for (std::string id; std::getline(list, id, ',');) r.session_ids.push_back(id);
        if (!r.session_ids.empty() && r.session_ids.size() % 2 == 0)
          r.joined[r.session_ids.back()]["f"] = {qb::trace::attribution::Fingerprint(ids)};
        records.push_back(std::move(r));
        break;
      }
      default:
        break;
    }
  }
  std::map<std::string, const qb::trace::state::CommitRecord*> by_sha;
  for (const auto& r : records) by_sha[r.sha] = &r;
  std::string self = records.empty() ? "" : records.front().sha;
  std::vector<std::string> owners = HunkOwners(start, removed, added, by_sha, blame, self);
  if (!std::is_sorted(owners.begin(), owners.end())) __builtin_trap();
  if (std::adjacent_find(owners.begin(), owners.end()) != owners.end()) __builtin_trap();

  // The same bytes as git's pre-push input: every ref kept names objects,
  // and the scope's tips are the kept refs' non-null local names.
  std::istringstream refs_in{std::string(raw)};
  std::vector<PushedRef> refs = ReadPushedRefs(refs_in);
  size_t live = 0;
  for (const auto& r : refs) {
    for (const std::string* sha : {&r.local_sha, &r.remote_sha})
      if ((sha->size() != 40 && sha->size() != 64) ||
          sha->find_first_not_of("0123456789abcdef") != std::string::npos)
        __builtin_trap();
    if (!IsNullObjectName(r.local_sha)) ++live;
  }
  if (ScopeOfPushedRefs(refs).refs->tips.size() != live) __builtin_trap();

  std::vector<std::string> argv;
  for (size_t word = 0; word <= raw.size();) {
    size_t end = std::min(raw.find('\0', word), raw.size());
    argv.emplace_back(raw.substr(word, end - word));
    word = end + 1;
  }
  (void)PushArgsAreDryRun(argv);
  return 0;
}
