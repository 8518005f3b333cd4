// JUnit XML test results: one XML file, a zip archive or a gzip-compressed
// tar archive of XML files, read into test suites.
//
//   auto results = TRY(junit::Ingest("build/test-results.zip"));
//   for (const auto& s : *results) log.Debug("suite", {{"name", s.name}});
//
// Archives go through the archive reader with the add command's limits, and
// each XML document is capped at kMaxDocumentSize. Document type
// declarations are skipped and never fetched; only the five predefined
// entities and character references are resolved.
//
// The records' strings are views: into the document where it says a value
// as it is, else into text the reader rewrote. Both live in the Results
// that hold the suites, so a large report costs little more than its size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"

namespace qb::materials::junit {

inline constexpr int64_t kMaxDocumentSize = int64_t(256) << 20;
// Suites nested deeper than this are refused as they are read ("JUnit
// suites exceed the maximum nesting depth of 1000"): a document of nothing
// but nested suites would otherwise cost hundreds of bytes a level. (The
// policy input holds at most half as many levels.)
inline constexpr size_t kMaxSuiteDepth = 1000;

// A name and its value; a record's properties are sorted by name, each name
// once.
using Property = std::pair<std::string_view, std::string_view>;
using Properties = std::span<const Property>;

struct Error {
  std::string_view message;
  std::string_view type;
  std::string_view body;
};

struct Test {
  std::string_view name;
  std::string_view classname;
  int64_t duration_ns = 0;
  std::string_view status = "passed";  // "passed", "skipped", "failed" or "error"
  std::string_view message;
  std::optional<Error> error;
  Properties properties;
  std::string_view stdout_text;
  std::string_view stderr_text;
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

  std::string_view name;
  std::string_view package;
  Properties properties;
  std::vector<Test> tests;
  std::vector<Suite> suites;
  std::string_view stdout_text;
  std::string_view stderr_text;
  Totals totals;
};

// What suites' strings view: the documents read and the text rewritten
// from them, kept in one arena.
class Storage {
 public:
  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // The document, kept as long as the storage; its bytes.
  std::string_view Keep(base::MappedFile file);
  std::string_view Keep(std::string bytes);

  std::string_view Copy(std::string_view s);
  // The properties sorted by name, the last of a name kept; sorts `props`
  // in place, so a reader's scratch list keeps its room for the next.
  Properties Copy(std::vector<Property>& props);

 private:
  std::pmr::monotonic_buffer_resource arena_{size_t(64) << 10};
  std::vector<std::unique_ptr<base::MappedFile>> files_;
  std::vector<std::unique_ptr<std::string>> buffers_;
};

// Suites with the storage their strings view; moved, never copied.
class Results {
 public:
  Results() : storage_(std::make_unique<Storage>()) {}
  Results(std::unique_ptr<Storage> storage, std::vector<Suite> suites)
      : storage_(std::move(storage)), suites_(std::move(suites)) {}

  const std::vector<Suite>& suites() const { return suites_; }
  auto begin() const { return suites_.begin(); }
  auto end() const { return suites_.end(); }
  const Suite* data() const { return suites_.data(); }
  size_t size() const { return suites_.size(); }
  bool empty() const { return suites_.empty(); }
  const Suite& operator[](size_t i) const { return suites_[i]; }
  const Suite& at(size_t i) const { return suites_.at(i); }

 private:
  // Declared first so the suites go before what they view.
  std::unique_ptr<Storage> storage_;
  std::vector<Suite> suites_;
};

// The suites of one XML document: every "testsuite" not inside another, in
// document order, each with its direct child suites. Fails on a document
// that is not well-formed UTF-8 or that declares another encoding.
base::Result<Results> ReadXML(std::string bytes);

// The suites of the file at `path`, by its sniffed content type.
base::Result<Results> Ingest(const std::filesystem::path& path);

// "passed" and so on; a testcase's "time" attribute read as a duration:
// seconds (commas dropped, whole microseconds kept), else a duration with
// units ("1.5s", "250ms"), else 0.
int64_t ParseTestTime(std::string_view text);

// The suites as policies see them.
base::Json SuitesJSON(std::span<const Suite> suites);

}  // namespace qb::materials::junit
