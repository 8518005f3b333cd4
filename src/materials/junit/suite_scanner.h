// Reading JUnit suites in one pass over the document with XMLScanner, no
// tree built: the common case of ReadXML, which falls back to the tree
// reader wherever the scanner is unsure. Both read the same suites.
//
//   if (auto suites = ScanSuites(text, storage)) return std::move(*suites);
//   return ReadSuitesFromTree(bytes, storage);
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "materials/junit/junit.h"

namespace qb::materials::junit {

// `text` as XMLDocumentBody gives it, its UTF-8 checked as it is read;
// the suites view it where it says a value as it is, so it must outlive
// them. Nothing when the document needs the full parser: a form the
// scanner does not read, or any fault, bytes that are not UTF-8 included
// (the tree reader then reports it).
std::optional<std::vector<Suite>> ScanSuites(std::string_view text, Storage& storage);
std::optional<Results> ScanSuites(std::string_view text);

// The suites from a whole pugixml tree of the document's bytes, their
// strings copied to `storage`: the reader of documents the scanner is
// unsure of, and the one that reports faults.
base::Result<std::vector<Suite>> ReadSuitesFromTree(std::string_view bytes, Storage& storage);
base::Result<Results> ReadSuitesFromTree(std::string_view bytes);

// A suite's totals: one test more, or a child suite's totals added.
void CountTest(Totals& totals, const Test& t);
void AddTotals(Totals& to, const Totals& from);

}  // namespace qb::materials::junit
