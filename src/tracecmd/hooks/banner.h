// What session start tells the user about where the evidence goes: the
// banner of control-plane mode, the dashboard address it names, and the
// credential problem found in the background. Texts that come from the
// control plane or the settings file reach the user and the model, so they
// are filtered first: an address only when it is a plain http(s) URL, an
// organisation or project only up to its first line break.
//
//   std::string url = HookDashboardURL(log);               // "" when unreachable
//   std::string text = SessionStartBanner(url, "acme", "web");
//   std::string problem = SessionAuthProblem(check, "acme", log);
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/log.h"
#include "tracecmd/hooks/session.h"

namespace qb::tracecmd::hooks {

inline constexpr std::chrono::seconds kAuthCheckWait{2};
inline constexpr std::chrono::seconds kDashboardWait{2};
inline constexpr size_t kMaxDashboardURL = 2048;

// "Quillbeam Trace is recording this session." and the line naming where
// the evidence goes and for whom.
std::string SessionStartBanner(const std::string& url, const std::string& organization,
                               const std::string& project);

// Whether the address may be shown: "http://" or "https://" (any case) with
// a host part, printable ASCII only (no white space, no control character),
// at most 2048 bytes.
bool ShowableDashboardURL(std::string_view url);

// The text up to its first line break.
std::string FirstLine(std::string_view text);

// The text of a failed credential check that every push would meet too:
// a refused token, an organisation that does not exist or the user is not
// part of, no organisation at all, an API token of another organisation.
// Empty for anything else (an unreachable server, say).
std::string CredentialProblem(const base::Error& err, const std::string& organization);

// The credential problem to show, or empty: CredentialProblem of a check
// that fails within 2 seconds. A check still running then is
// left behind; it owns what it touches, so finishing later (or while the
// process exits) frees nothing in use.
std::string SessionAuthProblem(const AuthCheck& check, const std::string& organization,
                               const base::Logger& log,
                               std::chrono::milliseconds wait = kAuthCheckWait);

// The dashboard address the control plane's status service reports, over a
// connection of its own closed on every way out; empty on any failure.
std::string HookDashboardURL(const base::Logger& log,
                             std::chrono::milliseconds wait = kDashboardWait);

}  // namespace qb::tracecmd::hooks
