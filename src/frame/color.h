// Whether log output is coloured, decided once from the environment and
// whether standard error is a console.
//
//   bool off = LogColorDisabled();
//   bool off2 = LogColorDisabledFor(getenv_fn, /*stderr_is_tty=*/false);   // tests
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qb::frame {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

bool LogColorDisabledFor(const EnvLookup& env, bool stderr_is_console);
bool LogColorDisabled();

// Whether tables on standard output may carry colour codes: FORCE_COLOR set
// to anything but "", "0" or "false" turns them on; otherwise NO_COLOR set
// to anything but "" or "0", or TERM=dumb, turns them off; and standard
// output must be a console.
bool TableColorEnabledFor(const EnvLookup& env, bool stdout_is_console);
bool TableColorEnabled();

// Terminal foreground colours of table cells.
inline constexpr int kBrightRed = 91, kBrightGreen = 92, kBrightYellow = 93, kGrey = 90,
                     kYellow = 33, kFaint = 2;

// `text` wrapped in the colour code when tables may carry colour, else as is.
std::string Colorize(int code, std::string_view text);

// The real environment: none when the variable is absent.
std::optional<std::string> LookupEnv(const std::string& name);

}  // namespace qb::frame
