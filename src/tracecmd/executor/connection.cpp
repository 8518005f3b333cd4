#include "tracecmd/executor/connection.h"

#include <vector>

#include "frame/root.h"
#include "frame/settings.h"

namespace qb::tracecmd::executor {

base::Result<std::shared_ptr<frame::Connection>> NewControlPlaneConnection(
    const std::string& token, const std::string& organization) {
  frame::Settings& s = frame::Settings::Global();
  std::vector<frame::Option> opts = {
      frame::WithSettingFlags("--control-plane", "--control-plane-ca")};
  if (frame::InsecureSetting()) opts.push_back(frame::WithInsecure(true));
  if (!organization.empty()) opts.push_back(frame::WithOrgName(organization));
  for (auto& o : frame::CAOption(s.GetString(frame::kKeyControlPlaneCA)))
    opts.push_back(std::move(o));
  return frame::New(s.GetString(frame::kKeyControlPlaneAPI), token, opts);
}

}  // namespace qb::tracecmd::executor
