// Validates a SARIF document against the published 2.1.0 schema with
// python3-jsonschema, a validator of its own; the test is skipped where the
// validator or the fetched schema is absent.
//
//   EXPECT_SARIF_VALID(doc_text);
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/process.h"

namespace qb::converters::testing {

// Empty when valid; "skip: ..." when it cannot be checked; else the failure.
inline std::string ValidateSARIF(const std::string& doc) {
  const char* schema = std::getenv("QB_SARIF_SCHEMA");
  if (!schema || !base::PathExists(schema)) return "skip: SARIF schema not fetched";
  auto dir = base::TempDir::Create("qb-sarif");
  if (!dir) return "skip: no temporary folder";
  auto path = dir->path() / "doc.sarif";
  if (!base::WriteFileAtomic(path, doc)) return "skip: cannot write";
  static const char* kScript =
      "import json,sys\n"
      "try:\n import jsonschema\nexcept ImportError:\n sys.exit(3)\n"
      "s=json.load(open(sys.argv[1]))\nd=json.load(open(sys.argv[2]))\n"
      "errs=list(jsonschema.Draft7Validator(s).iter_errors(d))\n"
      "for e in errs[:5]: print(list(e.absolute_path), e.message)\n"
      "sys.exit(1 if errs else 0)\n";
  auto r = base::RunProcess({.argv = {"python3", "-c", kScript, schema, path.string()}});
  if (!r) return "skip: python3 not runnable";
  if (r->exit_code == 3) return "skip: python3-jsonschema not installed";
  if (r->exit_code != 0) return "invalid SARIF: " + r->stdout_text + r->stderr_text;
  return "";
}

}  // namespace qb::converters::testing

#define EXPECT_SARIF_VALID(doc)                                       \
  do {                                                                \
    std::string why_ = ::qb::converters::testing::ValidateSARIF(doc); \
    if (why_.rfind("skip:", 0) == 0) {                                \
      std::cerr << why_ << "\n";                                      \
    } else {                                                          \
      EXPECT_EQ(why_, "");                                            \
    }                                                                 \
  } while (0)
