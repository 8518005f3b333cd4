// CERT/CC Dranzer reports: the plain-text account of the COM objects a run
// instantiated, the faults it met and its table of counts. `Parse` reads one
// report (never failing: text that is no report gives an empty one);
// `ParseBundle` reads a material (one report, or a zip, tar or tar.gz of the
// reports of one run) into one merged `Bundle`, the policy input of
// CERTCC_DRANZER; `Inspect` counts the reports of a file for the crafter.
//
//   dranzer::Bundle b = TRY(dranzer::ParseBundle(bytes));
//   std::string json = b.JSON();   // {"tool":{...},"objects":[...],...,"reports":[...]}
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qb::materials::dranzer {

// "no dranzer report found".
extern const base::Error kErrNoDranzerReport;

struct Tool {
  std::string name = "dranzer";
  std::string version;  // the test engine's revision
};

struct Object {
  std::string source;
  std::string clsid;
  std::string description;
  std::map<std::string, std::string> metadata;
};

struct Finding {
  std::string source;
  std::string clsid;
  std::string class_name;
  std::string method;
  std::string error_code;
  std::string error_message;
  std::string address;
  std::string access_type;  // "read" or "write"
};

struct Summary {
  int64_t object_count = 0;
  int64_t kill_bit = 0;
  int64_t passed = 0;
  int64_t failed = 0;
  int64_t hung = 0;
  std::map<std::string, int64_t> counters;
};

struct Report {
  std::string source;  // the entry name within an archive
  Tool tool;
  std::vector<Object> objects;
  std::vector<Finding> findings;
  Summary summary;
  std::string raw;  // the whole text, invalid UTF-8 dropped

  bool LooksLikeDranzer() const;
  base::Json JSON() const;
};

// One report of a bundle.
struct Entry {
  std::string source;
  Tool tool;
  Summary summary;
};

// The merged reports of one material: a Report's fields plus "reports".
struct Bundle : Report {
  std::vector<Entry> reports;
  base::Json JSON() const;
};

struct Inspection {
  int64_t reports = 0;
  std::string version;
};

// The bounds of an archive material; tests lower them.
struct Limits {
  int64_t max_entries = 256;
  int64_t max_bytes = 16 << 20;
  // A single report file is read whole, up to this size.
  int64_t max_single_file = int64_t{512} << 20;
};

Report Parse(std::string_view bytes);
base::Result<Bundle> ParseBundle(std::string_view bytes, const Limits& limits = {});
base::Result<Inspection> Inspect(const std::filesystem::path& path, const Limits& limits = {});

namespace detail {
std::string NormalizeKey(std::string_view name);
}  // namespace detail

}  // namespace qb::materials::dranzer
