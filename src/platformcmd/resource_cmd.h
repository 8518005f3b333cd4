// The forms the policy, policy-group, framework and requirement groups
// share, each driven by one row of its group: the describe output with its
// "schema" form, the hidden deprecated `apply` and the guarded `delete`.
//
//   return EncodeDescribe<PolicyDescribeResult>(opts, kPolicyDescribe, r, r.builtin,
//                                               r.raw_content, PrintPolicyDescribe);
//   group->AddCommand(NewHiddenApplyCmd(kPolicyApply));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/command.h"
#include "frame/output.h"
#include "platform/apply_single.h"
#include "platform/options.h"
#include "platformcmd/output.h"

namespace qb::platformcmd {

// How one describe command answers `--output schema`.
struct DescribeForm {
  const char* hint;           // logged unless the format is "schema" or the item is builtin
  const char* builtin_error;  // "schema" of a builtin item
  const char* missing_error;  // "schema" of an item without a stored document
  bool as_yaml;  // the stored JSON as YAML and a line end; else the stored text as it is
};

// The stored document as `form` prints it, or the form's errors.
base::Status PrintStoredDocument(const DescribeForm& form, bool builtin, const std::string& raw);

// The describe output: the hint, then the output switch; a format that the
// switch refuses is the schema form when it is "schema", else the refusal.
template <class T>
base::Status EncodeDescribe(const platform::ActionOpts& opts, const DescribeForm& form,
                            const T& result, bool builtin, const std::string& raw,
                            const std::function<base::Status(const T&)>& table) {
  const std::string format = OutputFormat(opts);
  if (format != "schema" && !builtin) opts.Logger().Info(form.hint);
  base::Status s = EncodeOutput<T>(opts, result, table);
  if (s || format != "schema" || !base::Is(s.error(), frame::ErrFormatNotImplemented())) return s;
  return PrintStoredDocument(form, builtin, raw);
}

// A stored JSON (or YAML) document as YAML: four-space indentation, keys
// sorted, ending with a line end. A document that cannot be read, that
// nests deeper than 64 levels or uses more than 64 aliases comes back as
// it was, so a hostile one can neither blow up the output nor the stack.
std::string ConvertJSONToYAML(std::string_view stored);

using ApplyFileFunc = std::function<base::Result<platform::AppliedFile>(
    const platform::ActionOpts&, const base::Context&, const std::string& path)>;

struct ApplyForm {
  const char* short_help;
  const char* file_help;
  const char* kind;  // the log line is "<kind>/<name> applied|unchanged"
  ApplyFileFunc apply;
};

// `apply -f FILE`: hidden and deprecated in favour of the top-level apply.
std::unique_ptr<cli::Command> NewHiddenApplyCmd(const ApplyForm& form);

using DeleteFunc = std::function<base::Status(const platform::ActionOpts&, const base::Context&,
                                              const std::string& name)>;

struct DeleteForm {
  const char* short_help;
  const char* name_help;
  const char* example;
  const char* question;  // each of these three holds one "{}" for the name
  const char* success;
  const char* cancel;  // printed on standard output when the answer is no
  DeleteFunc del;
};

// `delete --name N`: asked through the guarded prompt (the global --yes
// answers it; no console refuses it).
std::unique_ptr<cli::Command> NewConfirmedDeleteCmd(const DeleteForm& form);

}  // namespace qb::platformcmd

namespace qb::platform {
struct PolicyItem;
struct PolicyDescribeResult;
}  // namespace qb::platform

namespace qb::platformcmd {

// The list table of policies and of policy groups (the same records), or
// `empty_line` when there are none.
base::Status PrintPolicyItems(const std::vector<platform::PolicyItem>& items,
                              std::string_view empty_line);
// The describe table of a policy or a policy group under `title`.
base::Status PrintPolicyDescribeTable(const platform::PolicyDescribeResult& r,
                                      const std::string& title);

}  // namespace qb::platformcmd

namespace qb::platformcmd {

// `create` or `update -f FILE`: the action's Run with the file path, then
// `done` at info level.
template <class Action>
std::unique_ptr<cli::Command> NewFileActionCmd(const char* use, const char* short_help,
                                               const char* example, const char* file_help,
                                               const char* done) {
  auto file = std::make_shared<std::string>();
  auto cmd = cli::Command::New({
      .use = use,
      .short_help = short_help,
      .example = example,
      .run = [file, done](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        TRY(Action(opts).Run(base::Context::Background(), *file));
        opts.Logger().Info(done);
        return base::Ok();
      },
  });
  cmd->Flags().StringVar(file.get(), "file", "f", "", file_help).Required();
  return cmd;
}

}  // namespace qb::platformcmd
