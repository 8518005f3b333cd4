#include "platformcmd/output.h"

#include <unistd.h>

#include <fmt/format.h>

#include <iostream>

#include "cli/flag_groups.h"
#include "frame/confirm.h"
#include "frame/prompter.h"
#include "frame/root.h"

namespace qb::platformcmd {

namespace {
std::istream* g_stdin = nullptr;
}

std::string OutputFormat(const platform::ActionOpts& opts) {
  return opts.global ? opts.global->output_format : std::string("table");
}

base::Status CheckFormat(const platform::ActionOpts& opts,
                         std::initializer_list<std::string_view> allowed) {
  std::string format = OutputFormat(opts);
  for (std::string_view a : allowed)
    if (format == a) return base::Ok();
  return std::unexpected(frame::ErrFormatNotImplemented());
}

std::unique_ptr<frame::TableWriter> NewTable() {
  return frame::NewTableWriterWithWriter(frame::Stdout());
}

void PageFlags::AddFlags(cli::Command& cmd) {
  cmd.Flags().IntVar(&page, "page", "", 1, "page number (starts at 1)");
  cmd.Flags().IntVar(&limit, "limit", "", 50, "number of items per page");
}

base::Status PageFlags::Check() const {
  if (page < 1) return base::Fail("page must be greater than or equal to 1");
  if (limit < 1) return base::Fail("limit must be greater than or equal to 1");
  return base::Ok();
}

void PrintPageFooter(const std::optional<platform::PaginationInfo>& pagination,
                     std::string_view noun) {
  if (!pagination) return;
  frame::Stdout() << fmt::format("\nPage {} of {} (Total: {} {})\n", pagination->page,
                                 pagination->total_pages, pagination->total_count, noun);
}

void LogPageRange(const platform::ActionOpts& opts,
                  const std::optional<platform::PaginationInfo>& pagination, size_t received) {
  if (!pagination || OutputFormat(opts) != "table") return;
  int64_t page = pagination->page, size = pagination->page_size;
  int64_t first = size * (page - 1) + 1;
  int64_t last = size * (page - 1) + static_cast<int64_t>(received);
  if (received == 0)
    opts.Logger().Info(fmt::format("Showing 0 of {} results", pagination->total_count));
  else
    opts.Logger().Info(
        fmt::format("Showing {} to {} of {} results", first, last, pagination->total_count));
  if (page * size < pagination->total_count)
    opts.Logger().Info(fmt::format("Next page available: --page {}", page + 1));
}

std::function<bool()>& StdinIsConsole() {
  static auto* f = new std::function<bool()>([] { return ::isatty(STDIN_FILENO) == 1; });
  return *f;
}

void SetStdin(std::istream* in) { g_stdin = in; }

bool ConfirmationPrompt(const std::string& question) {
  return frame::ConfirmationPrompt(question, g_stdin ? *g_stdin : std::cin, frame::Stdout());
}

base::Result<bool> ConfirmOrAbort(const cli::Command& cmd, const std::string& question) {
  if (auto yes = cmd.GetBool("yes"); yes && *yes) return true;
  if (!StdinIsConsole()())
    return base::Fail(
        "refusing to prompt for confirmation in a non-interactive context; re-run with --yes to "
        "confirm");
  return ConfirmationPrompt(question);
}

YesNoQuestion& AskYesNoWith() {
  static auto* ask = new YesNoQuestion(
      [](const std::string& question) { return frame::Prompter().Confirm(question); });
  return *ask;
}

base::Result<bool> AskYesNo(const std::string& question) { return AskYesNoWith()(question); }

void ChecksAfterPreRun(cli::Command& cmd) {
  cli::SetFlagChecksAfterPreRun(cmd, true);
  for (cli::Command* c : cmd.Commands()) ChecksAfterPreRun(*c);
}

}  // namespace qb::platformcmd
