// What every platform command shares: the output switch, the paging
// flags and their check, and the three ways of confirming a destructive
// operation.
//
//   auto opts = TRY(platform::NewActionOpts());
//   auto r = TRY(platform::ProductList(opts, filter).Run(ctx, page->page, page->limit));
//   return EncodeOutput(opts, r, PrintProductList);   // "json", "table", else the format error
#pragma once

#include <functional>
#include <initializer_list>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command.h"
#include "frame/output.h"
#include "frame/table.h"
#include "platform/options.h"

namespace qb::platformcmd {

// The output format of the options ("table" without global options).
std::string OutputFormat(const platform::ActionOpts& opts);

// "json": the record as three-space JSON on standard output; "table": the
// command's table function; anything else (compared exactly) the core's
// "format not implemented", with nothing printed.
template <class T>
base::Status EncodeOutput(const platform::ActionOpts& opts, const T& result,
                          const std::function<base::Status(const T&)>& table) {
  return frame::EncodeOutput<T>(OutputFormat(opts), result, table);
}

// Fails with the core's format error unless the format is one of `allowed`.
base::Status CheckFormat(const platform::ActionOpts& opts,
                         std::initializer_list<std::string_view> allowed = {"json", "table"});

// A table on standard output in the system's style.
std::unique_ptr<frame::TableWriter> NewTable();

// `--page` (default 1) and `--limit` (default 50) of an offset-paged list.
struct PageFlags {
  int page = 1;
  int limit = 50;
  void AddFlags(cli::Command& cmd);
  // "page must be greater than or equal to 1", then the limit's message.
  base::Status Check() const;
};

// After a list table: an empty line and "Page P of N (Total: T <noun>)",
// when the answer carried paging.
void PrintPageFooter(const std::optional<platform::PaginationInfo>& pagination,
                     std::string_view noun);

// With the "table" format and a paged answer, logs at info level
// "Showing F to L of T results" and, when more pages follow, "Next page
// available: --page N". Counted in 64 bits, so hostile paging numbers
// cannot wrap around.
void LogPageRange(const platform::ActionOpts& opts,
                  const std::optional<platform::PaginationInfo>& pagination, size_t received);

// Prints the question and "Please confirm to continue y/N" to standard
// output and reads one word of the answer from standard input, whatever it
// is connected to: yes only for "y" or "Y".
bool ConfirmationPrompt(const std::string& question);

// The guarded prompt: yes without asking when the command's `yes` flag
// (its own or the root's) is true; asked with ConfirmationPrompt when
// standard input is a console; else "refusing to prompt for confirmation in
// a non-interactive context; re-run with --yes to confirm".
base::Result<bool> ConfirmOrAbort(const cli::Command& cmd, const std::string& question);

// The form question: a terminal yes/no with no as its default answer; fails
// where no terminal can be used.
base::Result<bool> AskYesNo(const std::string& question);
// What AskYesNo asks through; tests put their own answers in its place.
using YesNoQuestion = std::function<base::Result<bool>(const std::string& question)>;
YesNoQuestion& AskYesNoWith();

// Whether standard input is an interactive console; tests replace it.
std::function<bool()>& StdinIsConsole();
// Where prompts read from; tests replace it (null: std::cin).
void SetStdin(std::istream* in);

// The text when it is not empty: update commands send only what was given.
inline std::optional<std::string> IfGiven(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Every command of a platform group parses its own flags, runs its
// pre-run, and only then has its required flags and groups checked.
void ChecksAfterPreRun(cli::Command& cmd);

}  // namespace qb::platformcmd
