#include "tracecmd/prepush_rule.h"

#include "frame/root.h"
#include "trace/config/settings.h"
#include "tracecmd/push/push.h"

namespace qb::tracecmd {

base::Status ApplyPrePushPolicy(cli::Command* cmd, base::Status status) {
  if (status || !cmd || !frame::AnnotationOn(*cmd, frame::kPrePushHook)) return status;
  // Read again after the failure: a settings file the command could not
  // read counts as "not required".
  bool required = trace::config::LoadTraceRequiredFromYML(".");
  return push::PrePushFailure(status, required, frame::ProcessLogger());
}

}  // namespace qb::tracecmd
