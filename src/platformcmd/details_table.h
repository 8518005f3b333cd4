// A titled table of label and value rows whose value column fits the
// console: values wider than what is left of it wrap softly at words.
//
//   RenderDetailsTable("Finding Details", {{"ID", id}, {"Package", purl}});
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qb::platformcmd {

using DetailRows = std::vector<std::pair<std::string, std::string>>;

// Columns of the console behind standard output; 120 when there is none or
// its width cannot be read. Tests replace it.
std::function<size_t()>& TerminalWidth();

// The width the values get: the console less the longest label and the
// borders, never below 20.
size_t DetailsValueWidth(const DetailRows& rows, size_t console_width);

void RenderDetailsTable(const std::string& title, const DetailRows& rows);

}  // namespace qb::platformcmd
