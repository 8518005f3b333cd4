// Integrations of the platform: the catalogue on offer (each with the JSON
// schemas of its registration and attachment options), the organisation's
// registrations, and attachments of a registration to a target (the
// organisation, a product, a project or a workflow) with the events,
// triggers, it reacts to. Trigger and target names are matched exactly.
// These actions return a missing client and the backend's failures as they
// came. Every call runs under the caller's context, so a stalled backend
// never holds a command past its deadline.
//
//   platform::AttachedIntegrationAttach a(opts);
//   auto item = TRY(a.Run(ctx, {.registration_id = id, .target_type = "project",
//                               .target_id = pid, .triggers = {"finding-created"}}));
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admin/integration.h"
#include "admin/schema.h"
#include "backend/v1/integrations.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/options.h"

namespace qb::platform {

struct AttachedIntegrationItem {
  std::string id, registration_id, integration_id, target_type, target_id;
  std::optional<base::Json> config;  // an object
  std::vector<std::string> triggers;
  std::optional<std::string> registration_error;
  std::optional<base::TimePoint> created_at, updated_at;
  std::optional<admin::RegisteredIntegrationItem> registration;  // filled by the list only
};
struct AttachedIntegrationListResult {
  std::vector<AttachedIntegrationItem> result;
};
struct AttachedIntegrationDescribeResult {
  AttachedIntegrationItem result;
};

struct AvailableIntegrationItem {
  std::string id, version, description;
  std::optional<admin::JSONSchema> registration, attachment;
  std::optional<std::vector<std::string>> subscribed_inputs;
};
struct AvailableIntegrationListResult {
  std::vector<AvailableIntegrationItem> result;
};
struct AvailableIntegrationDescribeResult {
  AvailableIntegrationItem result;
};

base::Json ToJson(const AttachedIntegrationItem& v);
base::Json ToJson(const AttachedIntegrationListResult& v);
base::Json ToJson(const AttachedIntegrationDescribeResult& v);
base::Json ToJson(const AvailableIntegrationItem& v);
base::Json ToJson(const AvailableIntegrationListResult& v);
base::Json ToJson(const AvailableIntegrationDescribeResult& v);

// "unknown trigger %q" for a name outside the table.
base::Result<backend::v1::AttachmentTriggerType> ParseTriggerName(const std::string& name);
base::Result<backend::v1::IntegrationServiceTarget> ParseTargetTypeName(const std::string& name);
// The table's name; else the value's name, or its digits when unnamed.
std::string TriggerName(int v);
std::string TargetTypeName(int v);

// "nil input" for an absent record; options that are no JSON object fail.
base::Result<AttachedIntegrationItem> AttachmentOf(const backend::v1::IntegrationAttachment* a);
base::Result<AvailableIntegrationItem> AvailableIntegrationOf(const backend::v1::Integration* i);
base::Result<admin::RegisteredIntegrationItem> RegisteredIntegrationOf(
    const backend::v1::IntegrationRegistration* r);
// A compact JSON object, its keys (at every depth) in ascending order.
base::Result<std::string> CompactSortedJSON(const std::map<std::string, base::Json>& table);

class AvailableIntegrationList {
 public:
  explicit AvailableIntegrationList(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Result<AvailableIntegrationListResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
};

class AvailableIntegrationDescribe {
 public:
  explicit AvailableIntegrationDescribe(const ActionOpts& cfg) : cfg_(cfg) {}
  // None when no integration has exactly this identifier.
  base::Result<std::optional<AvailableIntegrationDescribeResult>> Run(const base::Context& ctx,
                                                                      const std::string& id) const;

 private:
  ActionOpts cfg_;
};

class RegisteredIntegrationAdd {
 public:
  explicit RegisteredIntegrationAdd(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Result<admin::RegisteredIntegrationItem> Run(
      const base::Context& ctx, const std::string& integration_id, const std::string& name,
      const std::string& description, const std::map<std::string, base::Json>& options) const;

 private:
  ActionOpts cfg_;
};

class RegisteredIntegrationList {
 public:
  explicit RegisteredIntegrationList(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Result<std::vector<admin::RegisteredIntegrationItem>> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
};

class RegisteredIntegrationDescribe {
 public:
  explicit RegisteredIntegrationDescribe(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Result<admin::RegisteredIntegrationItem> Run(const base::Context& ctx,
                                                     const std::string& id) const;

 private:
  ActionOpts cfg_;
};

class RegisteredIntegrationDelete {
 public:
  explicit RegisteredIntegrationDelete(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Status Run(const base::Context& ctx, const std::string& id) const;

 private:
  ActionOpts cfg_;
};

struct AttachedIntegrationAttachOpts {
  std::string registration_id, target_type, target_id;
  std::optional<std::map<std::string, base::Json>> config;
  std::vector<std::string> triggers;
};

class AttachedIntegrationAttach {
 public:
  explicit AttachedIntegrationAttach(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Result<AttachedIntegrationItem> Run(const base::Context& ctx,
                                            const AttachedIntegrationAttachOpts& opts) const;

 private:
  ActionOpts cfg_;
};

class AttachedIntegrationDescribe {
 public:
  explicit AttachedIntegrationDescribe(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Result<AttachedIntegrationDescribeResult> Run(const base::Context& ctx,
                                                      const std::string& id) const;

 private:
  ActionOpts cfg_;
};

class AttachedIntegrationDetach {
 public:
  explicit AttachedIntegrationDetach(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Status Run(const base::Context& ctx, const std::string& id) const;

 private:
  ActionOpts cfg_;
};

class AttachedIntegrationList {
 public:
  explicit AttachedIntegrationList(const ActionOpts& cfg) : cfg_(cfg) {}
  base::Result<AttachedIntegrationListResult> Run(const base::Context& ctx,
                                                  const std::string& target_type,
                                                  const std::string& target_id) const;

 private:
  ActionOpts cfg_;
};

// Names to the identifiers the backend expects.
base::Result<std::string> ResolveProjectByName(const base::Context& ctx,
                                               const platformapi::ProjectsServiceClient& projects,
                                               const std::string& name);
base::Result<backend::v1::IntegrationRegistration> ResolveRegistrationByName(
    const base::Context& ctx, const platformapi::IntegrationsServiceClient& integrations,
    const std::string& name);
// The "organization" setting's organisation among the caller's
// memberships, else the default one.
base::Result<std::string> ResolveCurrentOrgID(const base::Context& ctx, const ActionOpts& cfg);
base::Result<std::string> ResolveWorkflowByName(const base::Context& ctx, const ActionOpts& cfg,
                                                const std::string& project,
                                                const std::string& workflow);

}  // namespace qb::platform
