/*
 * Prints label and value pairs as a titled two-column table. RenderDetailsTable takes the console
 * width from TerminalWidth, and DetailsValueWidth turns it into the limit at which column 2 wraps.
 */
#include "platformcmd/details_table.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "frame/table_columns.h"
#include "platformcmd/output.h"

namespace qb::platformcmd {

std::function<size_t()>& TerminalWidth() {
  // Never freed, so the returned reference stays valid until the process ends.
  static auto* f = new std::function<size_t()>([]() -> size_t {
    struct winsize ws {};
    if (::isatty(STDOUT_FILENO) != 1 || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 ||
        ws.ws_col < 1)
      return 120;
    return ws.ws_col;
  });
  return *f;
}

size_t DetailsValueWidth(const DetailRows& rows, size_t console_width) {
  size_t label = 0;
  for (const auto& [l, v] : rows) label = std::max(label, l.size());
  // Signed, so a console narrower than the label leaves the floor.
  long width = static_cast<long>(console_width) - static_cast<long>(label) - 7;
  // With a longest label of 7, a console of 120 gives 106; one of 30 gives 16, raised to 20.
  return static_cast<size_t>(std::max(width, 20L));
}

void RenderDetailsTable(const std::string& title, const DetailRows& rows) {
  auto t = NewTable();
  t->SetTitle(title);
  frame::SetColumnConfigs(*t, {{.number = 2,
                                .max_width = DetailsValueWidth(rows, TerminalWidth()()),
                                .wrap = frame::Wrap::kSoft}});
  for (const auto& [l, v] : rows) t->AppendRow({l, v});
  t->Render();
}

}  // namespace qb::platformcmd
