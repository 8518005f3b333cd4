// `organization update` extended with the platform's compliance settings of
// the organisation.
#include "backend/v1/organization_settings.pb.h"
#include "frame/settings.h"
#include "platform/client.h"
#include "platform/options.h"
#include "platformapi/organization_settings_client.h"
#include "platformcmd/commands.h"

namespace qb::platformcmd {

namespace {

struct SettingFlag {
  const char* name;
  const char* help;
  void (backend::v1::OrganizationSettingsServiceUpdateRequest::*set)(bool);
};
const SettingFlag kSettingFlags[] = {
    {"disable-requirements-auto-matching", "disable requirements auto-matching",
     &backend::v1::OrganizationSettingsServiceUpdateRequest::set_disable_auto_matching},
    {"frameworks-built-in", "enable built-in compliance frameworks",
     &backend::v1::OrganizationSettingsServiceUpdateRequest::set_built_in},
    {"frameworks-preview", "enable preview compliance frameworks",
     &backend::v1::OrganizationSettingsServiceUpdateRequest::set_preview},
    {"force-review", "force all manual evidence and overrides to pass through review workflow",
     &backend::v1::OrganizationSettingsServiceUpdateRequest::set_force_manual_evidence_review},
};

// A settings client that addresses the organisation named by `--name`: the
// platform applies the settings to the organisation of the request's
// header, and the core update just changed that one, not necessarily the
// current organisation.
base::Status SendSettings(const std::string& org,
                          const backend::v1::OrganizationSettingsServiceUpdateRequest& req) {
  platform::ActionOpts opts = TRY(platform::NewActionOpts());
  platform::ClientSettings s = platform::ClientSettings::FromSettings();
  auto failed = [](const base::Error& e) {
    return base::Fail(base::Wrap("failed to create platform client", e));
  };
  auto url = platform::PlatformURL(s);
  if (!url) return failed(url.error());
  auto http = platform::CreateHTTPClient(s);
  if (!http) return failed(http.error());
  std::string token = opts.global ? opts.global->auth_token_raw : "";
  auto client = platformapi::NewOrganizationSettingsServiceClient(
      *http, *url,
      {connectproto::WithInterceptor(
          platform::NewRequestInterceptor(token, org, *url, s.insecure))});
  TRY(client->Update(base::Context::Background(), req));
  return base::Ok();
}

}  // namespace

void ExtendOrgUpdate(cli::Command& update) {
  for (const SettingFlag& f : kSettingFlags) update.Flags().Bool(f.name, "", false, f.help);
  cli::RunFunc core = update.Run();
  update.SetRun([core](cli::Command& self, const cli::Args& args) -> base::Status {
    backend::v1::OrganizationSettingsServiceUpdateRequest req;
    bool any = false;
    for (const SettingFlag& f : kSettingFlags) {
      const cli::Flag* flag = self.Flags().Lookup(f.name);
      if (!flag->Changed()) continue;
      (req.*f.set)(*flag->Get<bool>());
      any = true;
    }
    if (core) TRY(core(self, args));
    if (!any) return base::Ok();
    std::string org = TRY(self.GetString("name"));
    return SendSettings(org, req);
  });
}

}  // namespace qb::platformcmd
