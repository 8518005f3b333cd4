// JUnit XML test results: one XML file, a zip archive or a gzip-compressed
// tar archive of XML files, read into test suites.
//
//   auto suites = TRY(junit::Ingest("build/test-results.zip"));
//   for (const auto& s : suites) log.Debug("suite", {{"name", s.name}});
//
// Archives go through the archive reader with the add command's limits, and
// each XML document is capped at kMaxDocumentSize. Document type
// declarations are skipped and never fetched; only the five predefined
// entities and character references are resolved.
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

namespace qb::materials::junit {

inline constexpr int64_t kMaxDocumentSize = int64_t(256) << 20;

struct Error {
  std::string message;
  std::string type;
  std::string body;
};

struct Test {
  std::string name;
  std::string classname;
  int64_t duration_ns = 0;
  std::string status = "passed";  // "passed", "skipped", "failed" or "error"
  std::string message;
  std::optional<Error> error;
  std::map<std::string, std::string> properties;
  std::string stdout_text;
  std::string stderr_text;
};

struct Totals {
  int64_t tests = 0;
  int64_t passed = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
  int64_t error = 0;
  int64_t duration_ns = 0;
};

struct Suite {
  Suite() = default;
  Suite(const Suite&) = default;
  Suite(Suite&&) = default;
  Suite& operator=(const Suite&) = default;
  Suite& operator=(Suite&&) = default;
  // Takes nested suites apart one level at a time: a deep tree must not
  // run the stack out.
  ~Suite();

  std::string name;
  std::string package;
  std::map<std::string, std::string> properties;
  std::vector<Test> tests;
  std::vector<Suite> suites;
  std::string stdout_text;
  std::string stderr_text;
  Totals totals;
};

// The suites of one XML document: every "testsuite" not inside another, in
// document order, each with its direct child suites. Fails on a document
// that is not well-formed UTF-8 or that declares another encoding.
base::Result<std::vector<Suite>> ReadXML(std::string_view bytes);

// The suites of the file at `path`, by its sniffed content type.
base::Result<std::vector<Suite>> Ingest(const std::filesystem::path& path);

// "passed" and so on; a testcase's "time" attribute read as a duration:
// seconds (commas dropped, whole microseconds kept), else a duration with
// units ("1.5s", "250ms"), else 0.
int64_t ParseTestTime(std::string_view text);

// The suites as policies see them.
base::Json SuitesJSON(const std::vector<Suite>& suites);

}  // namespace qb::materials::junit
