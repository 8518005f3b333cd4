// Integrations in their three stages: available (offered by the control
// plane, with registration and attachment schemas), registered (an
// organisation's configured instance) and attached (bound to a workflow).
//
//   const frame::ActionsOpts& opts = *frame::GlobalActionOpts();
//   auto item = TRY(admin::AvailableIntegrationDescribe(opts, "dependency-track"));
//   if (!item) return base::Ok();   // not offered
//   base::Json settings = TRY(admin::ParseAndValidateOpts({"apiKey=k"}, item->registration));
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "admin/schema.h"
#include "admin/workflow.h"
#include "base/error.h"
#include "base/json.h"
#include "frame/root.h"

namespace controlplane::v1 {
class IntegrationAvailableItem;
class RegisteredIntegrationItem;
class IntegrationAttachmentItem;
}  // namespace controlplane::v1

namespace qb::admin {

struct AvailableIntegrationItem {
  std::string name;
  std::string version;
  std::string description;
  JSONSchema registration;
  JSONSchema attachment;
  std::vector<std::string> subscribed_inputs;
};

struct RegisteredIntegrationItem {
  std::string id;
  std::string name;
  std::string kind;
  std::string description;
  base::TimePoint created_at{};
  base::Json config;  // an object, or null
};

struct AttachedIntegrationItem {
  std::string id;
  base::TimePoint created_at{};
  base::Json config;
  RegisteredIntegrationItem integration;
  WorkflowItem workflow;
};

base::Json ToJson(const AvailableIntegrationItem& v);
base::Json ToJson(const RegisteredIntegrationItem& v);
base::Json ToJson(const AttachedIntegrationItem& v);

// Secret settings shown as "[REDACTED]": those a schema marks writeOnly and
// those whose name holds secret, password, token or apikey in any case.
inline constexpr const char* kRedacted = "[REDACTED]";
bool IsSecretOptionName(const std::string& name);
// Names of the properties a raw schema marks "writeOnly": true, at any depth.
std::set<std::string> WriteOnlyProperties(const std::string& raw_schema);
base::Json RedactConfig(const base::Json& config, const std::set<std::string>& write_only);

// None for a variant other than fan-out (the actions log that they skip it).
base::Result<std::optional<AvailableIntegrationItem>> AvailableIntegrationItemOf(
    const controlplane::v1::IntegrationAvailableItem* m);
base::Result<RegisteredIntegrationItem> RegisteredIntegrationItemOf(
    const controlplane::v1::RegisteredIntegrationItem* m);
base::Result<AttachedIntegrationItem> AttachedIntegrationItemOf(
    const controlplane::v1::IntegrationAttachmentItem* m);

// The integration actions; each asks the control plane once.
base::Result<std::vector<AvailableIntegrationItem>> AvailableIntegrationList(
    const frame::ActionsOpts& opts);
base::Result<std::optional<AvailableIntegrationItem>> AvailableIntegrationDescribe(
    const frame::ActionsOpts& opts, const std::string& name);
base::Result<std::vector<RegisteredIntegrationItem>> RegisteredIntegrationList(
    const frame::ActionsOpts& opts);
base::Result<RegisteredIntegrationItem> RegisteredIntegrationDescribe(
    const frame::ActionsOpts& opts, const std::string& name);
base::Result<RegisteredIntegrationItem> RegisteredIntegrationAdd(const frame::ActionsOpts& opts,
                                                                 const std::string& integration,
                                                                 const std::string& name,
                                                                 const std::string& description,
                                                                 const base::Json& options);
base::Status RegisteredIntegrationDelete(const frame::ActionsOpts& opts, const std::string& name);
base::Result<std::vector<AttachedIntegrationItem>> AttachedIntegrationList(
    const frame::ActionsOpts& opts, const std::string& project, const std::string& workflow);
base::Result<AttachedIntegrationItem> AttachedIntegrationAdd(const frame::ActionsOpts& opts,
                                                             const std::string& registration,
                                                             const std::string& workflow,
                                                             const std::string& project,
                                                             const base::Json& options);
base::Status AttachedIntegrationDelete(const frame::ActionsOpts& opts, const std::string& id);

base::Status AvailableIntegrationListTableOutput(const std::vector<AvailableIntegrationItem>& l);
// `full` adds the raw JSON schemas.
base::Status AvailableIntegrationDescribeTableOutput(const std::vector<AvailableIntegrationItem>& l,
                                                     bool full);
// `write_only`: setting names to redact besides the secret-looking ones.
base::Status RegisteredIntegrationListTableOutput(const std::vector<RegisteredIntegrationItem>& l,
                                                  const std::set<std::string>& write_only = {});
base::Status AttachedIntegrationListTableOutput(const std::vector<AttachedIntegrationItem>& l,
                                                const std::set<std::string>& write_only = {});

}  // namespace qb::admin
