#include "attestation/event_cmd.h"

#include <cerrno>
#include <cstdlib>

#include "api/validate.h"
#include "attestation/action.h"
#include "attestation/attestation_cmd.h"
#include "attestation/v1/crafting_state.pb.h"
#include "base/gotext.h"
#include "frame/connection.h"
#include "frame/errors.h"

namespace qb::attestation {

namespace {

struct StatusName {
  const char* name;
  RunEventStatus status;
};
constexpr StatusName kStatusNames[] = {
    {"started", RunEvent::STATUS_STARTED}, {"succeeded", RunEvent::STATUS_SUCCEEDED},
    {"failed", RunEvent::STATUS_FAILED},   {"canceled", RunEvent::STATUS_CANCELED},
    {"skipped", RunEvent::STATUS_SKIPPED},
};

// Go's strconv.ParseInt(s, 10, 64) and its error texts.
base::Result<int64_t> ParseInt64(const std::string& s) {
  auto fail = [&](const char* why) {
    return base::Fail(base::Error::New("strconv.ParseInt: parsing " + base::Quote(s) + ": " + why));
  };
  if (s.empty()) return fail("invalid syntax");
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return fail("invalid syntax");
  for (size_t j = i; j < s.size(); j++)
    if (s[j] < '0' || s[j] > '9') return fail("invalid syntax");
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return fail("value out of range");
  return static_cast<int64_t>(v);
}

struct EventFlags {
  std::string step, status, message, current, total;
};

}  // namespace

std::string RunEventStatusNames() {
  std::string out;
  for (const auto& s : kStatusNames) {
    if (!out.empty()) out += ", ";
    out += s.name;
  }
  return out;
}

base::Result<RunEventStatus> ParseRunEventStatus(const std::string& name) {
  for (const auto& s : kStatusNames)
    if (name == s.name) return s.status;
  return base::Failf("invalid status {}, valid options are {}", base::Quote(name),
                     RunEventStatusNames());
}

base::Result<std::optional<RunEventProgress>> ParseRunEventProgress(bool current_given,
                                                                    bool total_given,
                                                                    const std::string& current,
                                                                    const std::string& total) {
  if (!current_given && !total_given) return std::optional<RunEventProgress>();
  if (current_given != total_given) return base::Fail("set both --current and --total, or neither");
  auto c = ParseInt64(current);
  if (!c) return base::Fail(base::Wrap("invalid --current " + base::Quote(current), c.error()));
  auto t = ParseInt64(total);
  if (!t) return base::Fail(base::Wrap("invalid --total " + base::Quote(total), t.error()));
  RunEventProgress p;
  p.set_current(*c);
  p.set_total(*t);
  return std::optional<RunEventProgress>(p);
}

base::Status ValidateRunEventProgress(const RunEventProgress& p) {
  if (auto st = api::Validate(p); !st)
    return base::Fail(base::Wrap("invalid progress", st.error()));
  return base::Ok();
}

base::Result<::attestation::v1::CraftingState> AttestationEvent::LocalState() {
  CrafterStateOpts so{false, local_state_path_};
  auto built = NewCrafter(&so, opts_->cp_connection, {crafter::WithLogger(opts_->logger)});
  if (!built) return base::Fail(base::Wrap("failed to load crafter", built.error()));
  auto init = built->store->Initialized(NoDeadline(), "");
  if (!init)
    return base::Fail(base::Wrap("checking if attestation is already initialized", init.error()));
  if (!*init) return base::Fail(ErrAttestationNotInitialized());
  if (auto st = built->crafter->LoadCraftingState(NoDeadline(), ""); !st)
    return base::Fail(base::Wrap("loading existing attestation", st.error()));
  return *built->crafter->crafting_state()->get();
}

base::Result<bool> AttestationEvent::Run(const std::string& attestation_id, const std::string& key,
                                         RunEventStatus status,
                                         const std::optional<RunEventProgress>& progress,
                                         const std::string& message) {
  RunEvent ev;
  ev.set_type(RunEvent::TYPE_CUSTOM);
  ev.set_key(key);
  ev.set_status(status);
  ev.set_message(message);
  if (progress) {
    TRY(ValidateRunEventProgress(*progress));
    *ev.mutable_progress() = *progress;
  }
  // The recorder's own failures come back as the command's warning, so its
  // logger stays silent.
  RunEventRecorder rec;
  if (!attestation_id.empty()) {
    rec = RunEventRecorder(opts_->cp_connection, attestation_id, base::Logger(),
                           std::chrono::seconds(2));
  } else {
    auto state = TRY(LocalState());
    if (state.dry_run()) return false;
    rec = NewRunEventRecorderFromState(opts_->cp_connection, &state, base::Logger());
  }
  TRY(rec.Record(ev));
  return true;
}

std::unique_ptr<cli::Command> NewAttestationEventCmd(const SharedGroupFlags& group) {
  auto flags = std::make_shared<EventFlags>();
  EventFlags& f = *flags;
  auto cmd = cli::Command::New({
      .use = "event",
      .short_help = "record a custom step of the pipeline in the progress of the attestation",
      .long_help =
          "Record a custom step of the pipeline, for example a security scan, in the timeline of "
          "the attestation in progress.\n"
          "The step shows in \"quillbeam workflow run describe\" while the attestation is in "
          "progress, and as history after the push.\n"
          "\n"
          "Events are progress information only. They are not part of the signed attestation.\n"
          "The step uses letters, digits, \"_\" and \"-\", up to 64 characters. Events with the "
          "same step are one step of the timeline.\n"
          "To show a material in the step that adds it, use the same step in \"quillbeam "
          "attestation add --step\".\n"
          "A long step can report its progress with --current and --total, for example 240 of "
          "500 commits, in repeated started events.\n"
          "If the event cannot be recorded, the command shows a warning and exits with success, "
          "so it never breaks the pipeline.",
      .example = R"(  # Record the start and the end of a step
  quillbeam attestation event --step sast-scan --status started --message "Semgrep, ruleset p/ci"
  quillbeam attestation add --name sast-report --value report.sarif --step sast-scan
  quillbeam attestation event --step sast-scan --status succeeded

  # Report the progress of a long step with repeated started events
  quillbeam attestation event --step classify-commits --status started --current 0 --total 500
  quillbeam attestation event --step classify-commits --status started --current 240 --total 500

  # Record a step that did not run
  quillbeam attestation event --step dast-scan --status skipped --message "no web target")",
      .run = [flags, group](cli::Command& self, const cli::Args& args) -> base::Status {
        const base::Logger& log = frame::ProcessLogger();
        const EventFlags& given = *flags;
        if (!args.empty()) {
          std::string list = "[";
          for (size_t i = 0; i < args.size(); i++) list += (i ? " " : "") + base::Quote(args[i]);
          list += "]";
          log.Warn("the event was not recorded: unexpected arguments " + list +
                   ", set the step with --step");
          return base::Ok();
        }
        if (given.step.empty()) {
          log.Warn("the event was not recorded: --step is required");
          return base::Ok();
        }
        auto status = ParseRunEventStatus(given.status);
        if (!status) {
          log.Warn("the event was not recorded", {{"error", status.error()}});
          return base::Ok();
        }
        auto progress = ParseRunEventProgress(self.Flags().Lookup("current")->Changed(),
                                              self.Flags().Lookup("total")->Changed(),
                                              given.current, given.total);
        if (!progress) {
          log.Warn("the event was not recorded", {{"error", progress.error()}});
          return base::Ok();
        }
        const frame::ActionsOpts* opts = frame::GlobalActionOpts();
        if (!opts) {
          log.Warn("the event was not recorded", {{"error", "missing global action options"}});
          return base::Ok();
        }
        AttestationEvent action(opts, group->local_state_path);
        auto recorded =
            action.Run(group->attestation_id, given.step, *status, *progress, given.message);
        if (!recorded)
          log.Warn("the event was not recorded", {{"error", recorded.error()}});
        else if (*recorded)
          log.Info("event recorded");
        else
          log.Info("dry run, the event was not recorded");
        return base::Ok();
      },
      .annotations = {{frame::kWithAPITokenAuth, "true"}, {frame::kSupportsFederatedAuth, "true"}},
  });
  cli::FlagSet& fl = cmd->Flags();
  fl.StringVar(&f.step, "step", "", "",
               "key of the step (required), with letters, digits, _ and -, up to 64 characters");
  fl.StringVar(&f.status, "status", "", "",
               "status of the step (required), valid options are " + RunEventStatusNames())
      .CompletionValues([] {
        std::vector<std::string> names;
        for (const auto& s : kStatusNames) names.emplace_back(s.name);
        return names;
      });
  fl.StringVar(&f.message, "message", "", "", "message of the event, up to 1 KB");
  fl.StringVar(&f.current, "current", "", "",
               "progress of the step: the work done so far, from 0 to --total. Requires --total");
  fl.StringVar(&f.total, "total", "", "",
               "progress of the step: the total work, more than 0. Requires --current");
  FlagAttestationID(*cmd, *group);
  return cmd;
}

}  // namespace qb::attestation
