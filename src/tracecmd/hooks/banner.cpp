#include "tracecmd/hooks/banner.h"

#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "admin/dashboard.h"
#include "api/error_reason.h"
#include "base/gotext.h"
#include "base/scope.h"
#include "frame/errors.h"
#include "frame/root.h"
#include "frame/settings.h"
#include "tracecmd/executor/connection.h"
#include "tracecmd/executor/executor.h"

namespace qb::tracecmd::hooks {

std::string FirstLine(std::string_view text) {
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

bool ShowableDashboardURL(std::string_view url) {
  // Safety: the address is put before the user and into the model's
  // context; anything but a plain web address could carry a line of its
  // own, a script scheme or an instruction.
  if (url.size() > kMaxDashboardURL) return false;
  auto starts = [&](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  if (!starts("http://") && !starts("https://")) return false;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return true;
}

std::string SessionStartBanner(const std::string& url, const std::string& organization,
                               const std::string& project) {
  // Safety: the settings file is the repository's, and a line break in it
  // would add lines of its own to what the user and the model read.
  // A huge value is cut as every value a message repeats.
  std::string org = base::CutText(FirstLine(organization)),
              proj = base::CutText(FirstLine(project));
  std::string detail;
  if (!org.empty()) detail = "organization: " + org;
  if (!proj.empty()) detail += (detail.empty() ? "" : ", ") + ("project: " + proj);
  std::string second = detail;
  if (ShowableDashboardURL(url)) {
    std::string trimmed = url;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    second = "Evidence will be sent to " + trimmed;
    if (!detail.empty()) second += " (" + detail + ")";
  }
  std::string text = "Quillbeam Trace is recording this session.";
  if (!second.empty()) text += "\n" + second;
  return text;
}

std::string CredentialProblem(const base::Error& err, const std::string& organization) {
  auto [text, recognised] = frame::AuthErrorMessage(err);
  if (recognised) return text;
  // Every push fails the same way until the user acts, as it does for a
  // refused token. Safety: the name comes from the repository's settings
  // file and is shown to the user and the model: one line, cut short.
  std::string org = base::QuoteCut(FirstLine(organization));
  if (api::IsUserNotMemberOfOrgErrorNotInOrg(err)) {
    if (organization.empty())
      return "the organization of your login does not exist or you are not part of it; run "
             "\"quillbeam auth login\"";
    return "organization " + org +
           " does not exist or you are not part of it; fix the organization in .quillbeam.yml "
           "or run \"quillbeam auth login\"";
  }
  if (api::IsUserWithNoMembershipErrorNotInOrg(err))
    return "you are not part of any organization; run \"quillbeam organization create --name "
           "ORG_NAME\" to create one";
  if (base::As<executor::OtherOrganizationToken>(err)) {
    const base::Error* found = nullptr;
    err.Walk([&](const base::Error& e) {
      if (e.Payload<executor::OtherOrganizationToken>()) found = &e;
      return found != nullptr;
    });
    return found ? found->Message() : err.Message();
  }
  return "";
}

namespace {

// What the check's thread and the waiting hook share; the thread holds its
// own reference, so an abandoned check never touches freed memory.
struct CheckState {
  std::mutex mu;
  std::condition_variable done;
  std::optional<base::Status> result;
};

}  // namespace

std::string SessionAuthProblem(const AuthCheck& check, const std::string& organization,
                               const base::Logger& log, std::chrono::milliseconds wait) {
  if (!check) return "";
  base::Context ctx = base::Context::WithCancel(base::Context::Background()).WithTimeout(wait);
  base::ScopeExit cancel([&] { ctx.Cancel(); });
  auto state = std::make_shared<CheckState>();
  try {
    std::thread([state, check, ctx, organization] {
      base::Status s = check(ctx, organization);
      std::lock_guard lock(state->mu);
      state->result = std::move(s);
      state->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    log.Debug("session-start: the auth check failed", {{"error", e.what()}});
    return "";
  }
  std::unique_lock lock(state->mu);
  if (!state->done.wait_for(lock, wait, [&] { return state->result.has_value(); })) {
    log.Debug("session-start: the auth check timed out");
    return "";
  }
  if (*state->result) return "";
  const base::Error& err = state->result->error();
  if (std::string text = CredentialProblem(err, organization); !text.empty()) return text;
  log.Debug("session-start: the auth check failed", {{"error", err}});
  return "";
}

std::string HookDashboardURL(const base::Logger& log, std::chrono::milliseconds wait) {
  // Without an address there is no control plane to ask (and the channel
  // library would only complain on standard error).
  if (frame::Settings::Global().GetString(frame::kKeyControlPlaneAPI).empty()) {
    log.Debug("session-start: no control plane connection for the banner",
              {{"error", "no control plane address is set"}});
    return "";
  }
  auto conn = executor::NewControlPlaneConnection("", "");
  if (!conn) {
    log.Debug("session-start: no control plane connection for the banner",
              {{"error", conn.error()}});
    return "";
  }
  base::ScopeExit close([&] { (void)(*conn)->Close(); });
  return admin::FetchUIDashboardURL(conn->get(), wait);
}

}  // namespace qb::tracecmd::hooks
