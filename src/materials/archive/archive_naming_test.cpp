#include "materials/archive/archive_naming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::materials {
namespace {

TEST(ArchiveEntryBaseName, LastElement) {
  struct Case {
    std::string in, want;
  };
  const Case kCases[] = {
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"\\\\", "/"},
      {"report.json", "report.json"},
      {"a/b/c.json", "c.json"},
      {"a\\b\\c.json", "c.json"},
      {"a/b/", "b"},
      {"a\\b\\", "b"},
      {"a\\b/c", "c"},
      {"/abs", "abs"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ArchiveEntryBaseName(c.in), c.want) << c.in;
}

TEST(SanitizeMaterialName, KeepsLowerAsciiLettersAndDigitsWithInnerHyphens) {
  struct Case {
    std::string in, want;
  };
  const Case kCases[] = {
      {"SBOM.CycloneDX.json", "sbom-cyclonedx-json"},
      {"__My Report (Final)__", "my-report-final"},
      {"already-fine-1", "already-fine-1"},
      {"a--b", "a-b"},
      {"-a-", "a"},
      {"!!!...", ""},
      {"", ""},
      {"caf\xc3\xa9 2", "caf-2"},  // non-ASCII letters are separators
      {"\xc3\x89t\xc3\xa9", "t"},  // no ASCII around them: only "t" survives
      {"\xe2\x84\xaa"
       "elvin",
       "kelvin"},  // KELVIN SIGN lower-cases to ASCII k
      {"a\xff"
       "b",
       "a-b"},  // an undecodable byte separates
      {"\xff\xfe", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(SanitizeMaterialName(c.in), c.want) << c.in;
}

TEST(NameAllocator, NumbersRepeatsPerSanitizedBase) {
  struct Case {
    std::string name;
    std::vector<std::string> used;
    std::vector<std::string> bases;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"three times",
       {},
       {"report.json", "report.json", "report.json"},
       {"report-json", "report-json-1", "report-json-2"}},
      {"taken beforehand", {"report-json"}, {"report.json"}, {"report-json-1"}},
      {"nothing left", {}, {"!!!", ""}, {"material", "material-1"}},
      {"shared counter", {}, {"Report.JSON", "report_json"}, {"report-json", "report-json-1"}},
      {"suffix taken",
       {"report-json-1"},
       {"report.json", "report.json"},
       {"report-json", "report-json-2"}},
      {"independent bases", {}, {"a", "b", "a"}, {"a", "b", "a-1"}},
      {"import over existing", {"scan"}, {"scan", "scan"}, {"scan-1", "scan-2"}},
  };
  for (const auto& c : kCases) {
    NameAllocator names({c.used.begin(), c.used.end()});
    std::vector<std::string> got;
    for (const auto& b : c.bases) got.push_back(names.AllocateNamed(b));
    EXPECT_EQ(got, c.want) << c.name;
    for (const auto& g : got) EXPECT_TRUE(names.used().contains(g)) << c.name << ": " << g;
  }
}

}  // namespace
}  // namespace qb::materials
