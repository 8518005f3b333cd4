#include "converters/cwedesc/cwedesc.h"

#include <gtest/gtest.h>

#include <string>

namespace cw = qb::converters::cwedesc;

TEST(CWECatalogue, Lookup) {
  struct Case {
    const char* id;
    const char* name;  // null: not found
  };
  const Case kCases[] = {
      {"79",
       "Improper Neutralization of Input During Web Page Generation ('Cross-site Scripting')"},
      {"5", "J2EE Misconfiguration: Data Transmission Without Encryption"},
      {"16", nullptr},    // a category
      {"1000", nullptr},  // a view
      {"CWE-79", nullptr},
      {" 79", nullptr},
      {"079", nullptr},
      {"79 ", nullptr},
      {"", nullptr},
      {"-79", nullptr},
      {"99999999999999999999", nullptr},
  };
  for (const auto& c : kCases) {
    auto got = cw::Lookup(c.id);
    if (!c.name) {
      EXPECT_FALSE(got) << c.id;
      continue;
    }
    ASSERT_TRUE(got) << c.id;
    EXPECT_EQ(got->name, c.name);
    EXPECT_FALSE(got->description.empty());
  }
}

TEST(CWECatalogue, Table) {
  const cw::Entry* e = cw::Entries();
  size_t n = cw::EntryCount();
  ASSERT_GT(n, 0u);
  EXPECT_EQ(e[0].id, 5);
  int deprecated = 0, multiline = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i) {
      EXPECT_LT(e[i - 1].id, e[i].id);
    }
    if (std::string(e[i].name).rfind("DEPRECATED: ", 0) == 0) ++deprecated;
    if (std::string(e[i].description).find('\n') != std::string::npos) ++multiline;
    EXPECT_NE(std::string(e[i].description), "");
    // Every row is found by its own id.
    EXPECT_TRUE(cw::Lookup(std::to_string(e[i].id)));
  }
  EXPECT_EQ(deprecated, 25);
  // The whitespace of the list's source text is kept: lines and indentation.
  EXPECT_GT(multiline, 80);
}
