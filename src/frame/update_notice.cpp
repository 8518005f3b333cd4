/*
 * Decides after a command whether to tell the user of a newer platform version, and prepares the
 * answer for later runs. New fills a Notifier from the settings and the running process.
 * AfterCommand then reads the state file and either prints the box from a stored answer less than
 * a day old, or stamps the entry and starts a detached child to ask again. Record stores an answer
 * under the same platform URL, so a notice comes from a later command than the one that started
 * the check. Runs share the state through that file, which SaveState replaces whole by a rename.
 */
#include "frame/update_notice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <random>

#include "base/files.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/process.h"
#include "base/url_credentials.h"
#include "frame/color.h"
#include "frame/root.h"
#include "frame/settings.h"
#include "frame/table.h"

namespace qb::frame::update {

namespace fs = std::filesystem;
using std::chrono::hours;

namespace {

constexpr const char* kChangelogURL = "https://docs.quillbeam.dev/changelog";

// Variables whose presence marks an automated run. Enabled reads them through the injected getenv
// and treats an empty value, "0" or "false" as not set.
constexpr const char* kCIMarkers[] = {"CI",
                                      "BUILD_NUMBER",
                                      "RUN_ID",
                                      "TF_BUILD",
                                      "JENKINS_URL",
                                      "GITHUB_ACTIONS",
                                      "GITLAB_CI",
                                      "CIRCLECI",
                                      "BUILDKITE",
                                      "TEAMCITY_VERSION",
                                      "CODEBUILD_BUILD_ID"};

// Takes plain decimal digits with no leading zero: "0" and "10" pass, "01" does not. The limit of
// 18 digits keeps the value inside int64_t, so std::stoll cannot throw. On false, *out is left
// untouched.
bool ParseNumber(const std::string& s, int64_t* out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0') || s.size() > 18) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  *out = std::stoll(s);
  return true;
}

// Checks dot-separated parts made of letters, digits and hyphens. An empty part fails even at the
// end: for "rc." start becomes s.size() after "rc", and the <= in the loop gives one more round
// that finds "".
bool ValidIdentifiers(const std::string& s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    if (part.empty()) return false;
    bool digits = true;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
    }
    // Numeric pre-release parts are compared by value, so "rc.01" is refused. Build parts are
    // never compared, and ParseSemVer passes false for them.
    if (numeric_no_leading_zero && digits && part.size() > 1 && part[0] == '0') return false;
    start = end + 1;
  }
  return true;
}

// Orders two pre-release strings part by part; the first part that differs decides.
int ComparePrerelease(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  // A release ranks above its own pre-releases, so an empty string is the greater one: v1.3.0
  // comes after v1.3.0-rc.1.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  size_t i = 0, j = 0;
  while (true) {
    // Past the last part an index stands at size() + 1, hence > and not >=. The side that runs out
    // first is lower, so "rc" comes before "rc.1".
    if (i > a.size() && j > b.size()) return 0;
    if (i > a.size()) return -1;
    if (j > b.size()) return 1;
    size_t ei = a.find('.', i), ej = b.find('.', j);
    if (ei == std::string::npos) ei = a.size();
    if (ej == std::string::npos) ej = b.size();
    std::string x = a.substr(i, ei - i), y = b.substr(j, ej - j);
    int64_t nx, ny;
    bool dx = ParseNumber(x, &nx), dy = ParseNumber(y, &ny);
    // Two numbers compare by value, which puts rc.2 before rc.10 where text order would reverse
    // them. A number ranks below a word. nx and ny are set only when their parse succeeded, so
    // they are read only when both did.
    if (dx && dy) {
      if (nx != ny) return nx < ny ? -1 : 1;
    } else if (dx != dy) {
      return dx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
    i = ei + 1;
    j = ej + 1;
  }
}

// Writes the form that ParseState reads back with ParseRFC3339.
std::string TimeText(std::chrono::system_clock::time_point t) {
  return base::FormatRFC3339Nano(base::TimePoint(t.time_since_epoch()));
}

// Both standard output and standard error must be terminals, so piping either one turns the notice
// off.
bool IsTerminal() { return isatty(1) == 1 && isatty(2) == 1; }

}  // namespace

// Only adds the prefix and checks nothing else: "banana" becomes "vbanana". Callers pass the
// result to ParseSemVer to learn whether it is a version.
std::string NormalizeVersion(const std::string& v) {
  if (v.empty() || v == "unknown" || v == "dev" || v[0] == 'v') return v;
  return "v" + v;
}

std::optional<SemVer> ParseSemVer(const std::string& v) {
  if (v.size() < 2 || v[0] != 'v') return std::nullopt;
  std::string s = v.substr(1);
  // The build part is cut off before the search for '-', because it may hold hyphens itself: in
  // "v1.0.0+a-b" the "-b" is not a pre-release. It is checked but not kept, so it plays no part in
  // comparisons.
  if (auto plus = s.find('+'); plus != std::string::npos) {
    if (!ValidIdentifiers(s.substr(plus + 1), false)) return std::nullopt;
    s.resize(plus);
  }
  SemVer out;
  // The first hyphen ends the numeric core and later ones belong to the pre-release: "1.3.0-rc-1"
  // gives "rc-1". A hyphen with nothing after it fails, since ValidIdentifiers refuses an empty
  // string.
  if (auto dash = s.find('-'); dash != std::string::npos) {
    out.prerelease = s.substr(dash + 1);
    if (!ValidIdentifiers(out.prerelease, true)) return std::nullopt;
    s.resize(dash);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits the core at dots and keeps empty pieces, so "1..2" yields an empty part that
  // ParseNumber then refuses.
  while (true) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 3) return std::nullopt;
  // The short forms carry neither pre-release nor build parts.
  if (parts.size() < 3 && (!out.prerelease.empty() || v.find('+') != std::string::npos))
    return std::nullopt;
  // Fields with no part keep their default of zero, which makes "v1.2" equal to "v1.2.0".
  int64_t* fields[] = {&out.major, &out.minor, &out.patch};
  for (size_t i = 0; i < parts.size(); i++)
    if (!ParseNumber(parts[i], fields[i])) return std::nullopt;
  return out;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return ComparePrerelease(a.prerelease, b.prerelease);
}

namespace {

// The host of "host", "host:port", "[v6]:port" or a URL's authority, and
// its port (empty when none is written).
std::pair<std::string_view, std::string_view> HostAndPort(std::string_view s) {
  // The order of cuts matters: the path, query and fragment go before the search for '@', so an
  // '@' in a path is not taken for the end of the user name and password. The views returned point
  // into the caller's text and must not outlive it.
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  // A bracketed IPv6 host keeps its brackets, as IsLoopbackHost compares with "[::1]". Its inner
  // colons must not be read as the start of a port.
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos) return {s, {}};
    std::string_view rest = s.substr(close + 1);
    return {s.substr(0, close + 1), rest.starts_with(':') ? rest.substr(1) : std::string_view()};
  }
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return {s, {}};
  return {s.substr(0, colon), s.substr(colon + 1)};
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = base::AsciiLower(host);
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8, written as four decimal octets.
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  for (size_t i = 0; i <= h.size();) {
    size_t dot = h.find('.', i);
    if (dot == std::string::npos) dot = h.size();
    std::string_view octet(h.data() + i, dot - i);
    // At most three digits are let through before std::stoi, so it cannot overflow. In
    // "127.0.0.1.example.com" the part "example" fails here, so a name that merely begins like a
    // loopback address is not taken for one.
    if (octet.empty() || octet.size() > 3 ||
        !std::all_of(octet.begin(), octet.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(octet)) > 255)
      return false;
    parts++;
    i = dot + 1;
  }
  // Short spellings such as "127.1" have too few parts and count as remote.
  return parts == 4;
}

// Only s is lowered, so scheme must be passed in lower case.
bool HasScheme(std::string_view s, std::string_view scheme) {
  return s.size() >= scheme.size() && base::AsciiLower(s.substr(0, scheme.size())) == scheme;
}

}  // namespace

// The setting is not checked beyond being non-empty; a scheme is put in front only when it has
// none.
base::Result<std::string> PlatformURL(const std::string& setting) {
  if (setting.empty()) return base::Fail("platform API endpoint is required");
  if (HasScheme(setting, "http://") || HasScheme(setting, "https://")) return setting;
  // Plain http only where nothing leaves the machine: a loopback host on any
  // port but the TLS one. Everything else is reached over TLS.
  auto [host, port] = HostAndPort(setting);
  // The whole port is compared, so "localhost:4430" gets http and "localhost:443" gets https. With
  // no port written the view is empty and a loopback host gets http.
  bool plain = IsLoopbackHost(host) && port != "443";
  return (plain ? "http://" : "https://") + setting;
}

bool IsPlainHTTPToRemote(std::string_view url) {
  return HasScheme(url, "http://") && !IsLoopbackHost(HostAndPort(url).first);
}

base::Status RefuseCredentialsOverPlainHTTP(std::string_view url) {
  if (!IsPlainHTTPToRemote(url)) return base::Ok();
  return base::Failf("refusing to send credentials over plain http to {}",
                     base::MaskUrlPasswords(url));
}

base::Result<State> LoadState(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return State();
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(base::Wrap("reading state file", text.error()));
  return ParseState(*text);
}

base::Result<State> ParseState(std::string_view text) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line turns into an error.
  base::Json j = base::Json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Fail("decoding state file: invalid JSON");
  if (!j.is_object()) return base::Fail("decoding state file: not an object");
  State st;
  auto platforms = j.find("platforms");
  if (platforms == j.end() || platforms->is_null()) return st;
  if (!platforms->is_object())
    return base::Fail("decoding state file: \"platforms\" is not an object");
  // One malformed entry fails the whole parse, even if it belongs to another platform.
  // AfterCommand then stays silent and Record leaves the file as it is.
  for (const auto& [url, e] : platforms->items()) {
    if (!e.is_object()) return base::Failf("decoding state file: entry {} is not an object", url);
    Entry entry;
    // An absent or null key reads as an empty string, while a value of another type is an error
    // that TRY passes up to the caller.
    auto text_of = [&](const char* k) -> base::Result<std::string> {
      auto it = e.find(k);
      if (it == e.end() || it->is_null()) return std::string();
      if (!it->is_string()) return base::Failf("decoding state file: {} is not a string", k);
      return it->get<std::string>();
    };
    entry.latest_version = TRY(text_of("latest_version"));
    for (auto [key, slot] : {std::pair{"checked_at", &entry.checked_at},
                             std::pair{"notified_at", &entry.notified_at}}) {
      std::string t = TRY(text_of(key));
      // An empty time leaves the slot unset, which AfterCommand reads as "never".
      if (t.empty()) continue;
      auto parsed = base::ParseRFC3339(t);
      if (!parsed) return base::Fail(base::Wrap("decoding state file", parsed.error()));
      *slot = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              parsed->time_since_epoch()));
    }
    st[url] = entry;
  }
  return st;
}

// Writes a temporary file and renames it over the target, so a reader sees either the old state or
// the new one, not half of each. The whole map is written, and entries of other platforms survive
// only because callers load it first.
base::Status SaveState(const std::string& path, const State& state) {
  base::Json platforms = base::Json::object();
  for (const auto& [url, e] : state) {
    base::Json j = base::Json::object();
    // Unset fields are left out, and ParseState reads them back as empty or unset.
    if (!e.latest_version.empty()) j["latest_version"] = e.latest_version;
    if (e.checked_at) j["checked_at"] = TimeText(*e.checked_at);
    if (e.notified_at) j["notified_at"] = TimeText(*e.notified_at);
    platforms[url] = j;
  }
  std::string text = base::EncodeJSON(base::Json{{"platforms", platforms}});
  fs::path target(path);
  // The temporary file sits in the target's directory, since rename cannot cross file systems.
  // mkstemp fills in the X's inside tmpl, so from then on tmpl is the real name that cleanup and
  // rename use.
  std::string tmpl = (target.parent_path() / (std::string(kStateFileName) + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0)
    return base::Fail(
        base::Wrap("creating temporary state file", base::Error::New(std::strerror(errno))));
  bool renamed = false;
  auto cleanup = [&] {
    if (!renamed) ::unlink(tmpl.c_str());
  };
  struct stat st;
  // mkstemp creates the file readable and writable by its owner alone. An existing state file
  // hands its mode on to the replacement; a first one keeps the mkstemp mode.
  if (::stat(path.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) {
    ::close(fd);
    cleanup();
    return base::Fail(
        base::Wrap("setting state file mode", base::Error::New(std::strerror(errno))));
  }
  // write may take only part of the text, so off moves by what was accepted. An interrupted call
  // is repeated from the same place.
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      cleanup();
      return base::Fail(
          base::Wrap("writing temporary state file", base::Error::New(std::strerror(errno))));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the result is checked before the old
  // file is replaced.
  if (::close(fd) != 0) {
    cleanup();
    return base::Fail(
        base::Wrap("closing temporary state file", base::Error::New(std::strerror(errno))));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    cleanup();
    return base::Fail(base::Wrap("replacing state file", base::Error::New(std::strerror(errno))));
  }
  renamed = true;
  return base::Ok();
}

std::string ShellQuote(const std::string& s, std::string_view safe_punctuation) {
  // An empty string counts as unsafe and becomes '', otherwise the argument would vanish from the
  // command line.
  bool safe = !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           safe_punctuation.find(c) != std::string_view::npos;
  });
  if (safe) return s;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Any one failed condition turns the notice off. A version that does not parse, such as "dev" or
// "unknown", cannot be compared and counts as off too.
bool Notifier::Enabled(bool skip) const {
  if (skip || platform_url.empty() || state_path.empty()) return false;
  if (!ParseSemVer(NormalizeVersion(cli_version))) return false;
  // Any non-empty value opts out, even "0", unlike the CI markers below.
  if (auto v = getenv(kNoNotifierEnv); v && !v->empty()) return false;
  for (const char* name : kCIMarkers) {
    auto v = getenv(name);
    std::string l = v ? base::AsciiLower(*v) : "";
    if (!(l.empty() || l == "0" || l == "false")) return false;
  }
  return is_terminal && is_terminal();
}

std::string Notifier::UpgradeCommand() const {
  std::string base = platform_url;
  if (base.rfind("https://", 0) != 0) return "";
  std::string rest = base.substr(8);
  size_t slash = rest.find('/');
  std::string host = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  if (host.size() > 4 && host.compare(host.size() - 4, 4, ":443") == 0)
    host.resize(host.size() - 4);
  base = "https://" + host + path;
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::string cmd = "curl -sfL " + base + "/cli/install.sh | bash -s";
  if (!executable_dir.empty() && executable_dir != "/usr/local/bin")
    cmd += " -- --path " + ShellQuote(executable_dir);
  return cmd;
}

// Builds the lines first and measures them after, since the widest one sets the frame.
// DisplayWidth is used in place of size() because colour codes take no columns and characters such
// as "→" take several bytes.
std::string Notifier::Box(const std::string& header, bool opt_out_line) const {
  const std::string bold_yellow = "\x1b[1;33m", bold_cyan = "\x1b[1;36m", underline = "\x1b[4m",
                    faint = "\x1b[2m", reset = "\x1b[0m";
  std::vector<std::string> lines = {
      "", bold_yellow + "A new version is available:" + reset + " " + header, ""};
  std::string upgrade = UpgradeCommand();
  if (!upgrade.empty()) {
    lines.push_back("To upgrade, just run:");
    lines.push_back("");
    lines.push_back("  " + bold_cyan + upgrade + reset);
    lines.push_back("");
  }
  lines.push_back("What's new: " + underline + kChangelogURL + reset);
  if (opt_out_line)
    lines.push_back(faint + fmt::format("To turn off this notice, set {}=1", kNoNotifierEnv) +
                    reset);
  lines.push_back("");
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, DisplayWidth(l));
  std::string rule;
  // The extra 4 are the two spaces on either side of the text. The rule grows by appending because
  // "─" is several bytes long and does not fit std::string's fill character.
  for (size_t i = 0; i < width + 4; i++) rule += "─";
  std::string box = "\n╭" + rule + "╮\n";
  for (const auto& l : lines)
    box += "│  " + l + std::string(width - DisplayWidth(l), ' ') + "  │\n";
  box += "╰" + rule + "╯\n";
  return box;
}

// Runs after the user's command, so every failure ends quietly. One call either shows a box,
// starts a refresh or does nothing; it does not show a box and refresh together, as notify
// requires a fresh answer.
void Notifier::AfterCommand(bool skip) const {
  if (!Enabled(skip)) return;
  auto state = LoadState(state_path);
  if (!state) return;
  auto t = now();
  // Adds an empty entry on first use. The reference points into the map, so the changes below are
  // what SaveState writes.
  Entry& e = (*state)[platform_url];
  // Compared as points, not differences: a time from the file may lie
  // centuries away, and their difference would not fit in nanoseconds.
  const auto day_ago = t - hours(24);
  // An answer exactly 24 hours old is already stale, and a notice exactly 24 hours old may be
  // repeated.
  bool fresh = e.checked_at && *e.checked_at > day_ago;
  auto latest = ParseSemVer(e.latest_version);
  auto mine = ParseSemVer(NormalizeVersion(cli_version));
  bool notify = fresh && latest && mine && CompareSemVer(*latest, *mine) > 0 &&
                (!e.notified_at || *e.notified_at <= day_ago);
  if (notify) {
    e.notified_at = t;
  } else if (fresh) {
    return;
  }
  std::string latest_version = e.latest_version;
  if (!fresh) {
    // Stamped before the child has answered, so commands run in the meantime do not each start
    // another. The cleared version keeps them from showing the old answer until Record stores a
    // new one.
    e.checked_at = t;
    e.latest_version.clear();
  }
  // Saving comes before any output or child. If the file cannot be written, going on would repeat
  // the box or the refresh after every command.
  if (!SaveState(state_path, *state)) return;
  if (notify && out) {
    std::string header =
        NormalizeVersion(cli_version) + " → \x1b[1;32m" + latest_version + "\x1b[0m";
    *out << Box(header, true) << std::flush;
  }
  if (!fresh && spawn_refresh) (void)spawn_refresh();
}

// Changes only the version and the check time. notified_at stays, so recording a new answer does
// not bring the next box sooner. A state file that does not parse makes this fail and is not
// overwritten.
base::Status Notifier::Record(const std::string& version) const {
  std::string v = NormalizeVersion(version);
  if (!ParseSemVer(v)) return base::Failf("invalid platform version {}", base::Quote(version));
  if (state_path.empty() || platform_url.empty())
    return base::Fail("state path and platform URL are required");
  State state = TRY(LoadState(state_path));
  Entry& e = state[platform_url];
  e.latest_version = v;
  e.checked_at = now();
  return SaveState(state_path, state);
}

// Also records the server's version, so later commands can use it without a check of their own. A
// failed save is ignored, as the line printed here does not depend on it. Nothing is printed when
// the server is older than the client.
void Notifier::PrintVersionStatus(std::ostream& w, const std::string& server_version) const {
  std::string v = NormalizeVersion(server_version);
  auto server = ParseSemVer(v);
  if (!Enabled(false) || !server) return;
  (void)Record(v);
  auto mine = ParseSemVer(NormalizeVersion(cli_version));
  if (!mine) return;
  int c = CompareSemVer(*server, *mine);
  if (c == 0)
    w << "\n  \x1b[32mThe CLI is up to date with the server.\x1b[0m\n";
  else if (c > 0)
    w << Box("\x1b[1;32m" + v + "\x1b[0m", false);
}

namespace {

// The running executable's path. The kernel's link already names the file
// by its resolved, absolute path, so one readlink gives what canonical()
// gives at a readlink a path element; a file since removed reads as
// "<path> (deleted)" and, as with canonical(), counts as not found.
fs::path ExecutablePath(std::error_code& ec) {
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  if (!exe.is_absolute() || !fs::exists(exe, ec)) {
    // exists() leaves ec clear when the file is merely absent, so an error is set here and callers
    // need to test ec alone.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
  }
  return exe;
}

}  // namespace

// Facts that cannot be found are left empty and do not fail: with no platform URL or no config
// file Enabled returns false, and with no executable path only the refresh fails. The state file
// lives beside the config file.
Notifier New(const std::string& cli_version) {
  Notifier n;
  n.cli_version = cli_version;
  auto url = PlatformURL(Settings::Global().GetString("platform.API"));
  if (url) n.platform_url = *url;
  std::error_code ec;
  fs::path exe = ExecutablePath(ec);
  if (!ec) n.executable_dir = exe.parent_path().string();
  const fs::path& cfg = Settings::Global().ConfigFileUsed();
  if (!cfg.empty()) n.state_path = (cfg.parent_path() / kStateFileName).string();
  n.out = &std::cerr;
  n.now = [] { return std::chrono::system_clock::now(); };
  n.getenv = [](const std::string& k) { return LookupEnv(k); };
  n.is_terminal = IsTerminal;
  std::string exe_path = ec ? "" : exe.string();
  std::string platform = n.platform_url, state = n.state_path;
  // Captures copies, so the callback stays valid when the Notifier is returned or copied. Later
  // changes to its platform_url or state_path do not reach the child.
  n.spawn_refresh = [exe_path, platform, state]() -> base::Status {
    if (exe_path.empty()) return base::Fail("locating executable: not found");
    std::vector<std::string> argv = {exe_path, "__update-check", "--platform",
                                     platform, "--state-file",   state};
    std::string ca = Settings::Global().GetString("platform.api-ca");
    if (!ca.empty()) {
      argv.push_back("--platform-ca");
      argv.push_back(ca);
    }
    return base::SpawnDetached(argv);
  };
  return n;
}

// Walks up to the root, so a rule on a command also covers its subcommands: "completion" rules out
// everything below it.
bool ShouldRunAfter(const cli::Command& cmd) {
  for (const cli::Command* c = &cmd; c; c = c->Parent()) {
    std::string n = c->Name();
    if (n == "__complete" || n == "__completeNoDesc" || n == "completion") return false;
    if (c->Annotation(kSkipUpdateNotifier) == "true") return false;
  }
  return true;
}

}  // namespace qb::frame::update
