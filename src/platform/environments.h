// Environments (where software runs, of five types) and logical
// environments (a name and a description): create, describe, list, update
// and delete. The backend resolves names itself; updates send the
// identifier a describe returned and never change a name.
//
//   platform::EnvironmentCreate create(opts, "prod", "kubernetes", std::nullopt);
//   auto r = TRY(create.Run(ctx));   // r.environment->type == "kubernetes"
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/v1/environments.pb.h"
#include "backend/v1/logical_environments.pb.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/options.h"

namespace qb::platform {

struct EnvironmentItem {
  std::string id, name, description, type, organization_id, created_at, updated_at;
};
struct LogicalEnvironmentItem {
  std::string id, name, description, created_at, updated_at;
};

struct EnvironmentDescribeResult {
  std::optional<EnvironmentItem> environment;
};
struct EnvironmentListResult {
  std::vector<EnvironmentItem> environments;
  std::optional<PaginationInfo> pagination;
};
struct EnvironmentDeleteResult {
  bool success = false;
};
struct LogicalEnvironmentDescribeResult {
  std::optional<LogicalEnvironmentItem> logical_environment;
};
struct LogicalEnvironmentListResult {
  std::vector<LogicalEnvironmentItem> logical_environments;
  std::optional<PaginationInfo> pagination;
};
struct LogicalEnvironmentDeleteResult {
  bool success = false;
};

base::Json ToJson(const EnvironmentItem& v);
base::Json ToJson(const LogicalEnvironmentItem& v);
base::Json ToJson(const EnvironmentDescribeResult& v);
base::Json ToJson(const EnvironmentListResult& v);
base::Json ToJson(const EnvironmentDeleteResult& v);
base::Json ToJson(const LogicalEnvironmentDescribeResult& v);
base::Json ToJson(const LogicalEnvironmentListResult& v);
base::Json ToJson(const LogicalEnvironmentDeleteResult& v);

// "kubernetes", "ecs", "server", "lambda", "custom" exactly; else
// "unknown environment type: <text>".
base::Result<backend::v1::EnvironmentType> StringToEnvironmentType(const std::string& text);
// The text of a type; "unknown" for 0 and values outside the table.
std::string EnvironmentTypeText(int type);
std::optional<EnvironmentItem> EnvironmentOf(const backend::v1::Environment* e);
std::optional<LogicalEnvironmentItem> LogicalEnvironmentOf(
    const backend::v1::LogicalEnvironment* e);

class EnvironmentCreate {
 public:
  EnvironmentCreate(const ActionOpts& cfg, std::string name, std::string type,
                    std::optional<std::string> description)
      : cfg_(cfg),
        name_(std::move(name)),
        type_(std::move(type)),
        description_(std::move(description)) {}
  base::Result<EnvironmentDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string name_, type_;
  std::optional<std::string> description_;
};

class EnvironmentDelete {
 public:
  EnvironmentDelete(const ActionOpts& cfg, std::string name) : cfg_(cfg), name_(std::move(name)) {}
  base::Result<EnvironmentDeleteResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string name_;
};

class EnvironmentDescribe {
 public:
  EnvironmentDescribe(const ActionOpts& cfg, std::string name)
      : cfg_(cfg), name_(std::move(name)) {}
  base::Result<EnvironmentDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string name_;
};

class EnvironmentList {
 public:
  EnvironmentList(const ActionOpts& cfg, std::optional<std::string> query)
      : cfg_(cfg), query_(std::move(query)) {}
  base::Result<EnvironmentListResult> Run(const base::Context& ctx, int32_t page,
                                          int32_t page_size) const;

 private:
  ActionOpts cfg_;
  std::optional<std::string> query_;
};

class EnvironmentUpdate {
 public:
  EnvironmentUpdate(const ActionOpts& cfg, std::string name,
                    std::optional<std::string> new_description, std::optional<std::string> new_type)
      : cfg_(cfg),
        name_(std::move(name)),
        new_description_(std::move(new_description)),
        new_type_(std::move(new_type)) {}
  base::Result<EnvironmentDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string name_;
  std::optional<std::string> new_description_, new_type_;
};

class LogicalEnvironmentCreate {
 public:
  LogicalEnvironmentCreate(const ActionOpts& cfg, std::string name,
                           std::optional<std::string> description)
      : cfg_(cfg), name_(std::move(name)), description_(std::move(description)) {}
  base::Result<LogicalEnvironmentDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string name_;
  std::optional<std::string> description_;
};

class LogicalEnvironmentDelete {
 public:
  LogicalEnvironmentDelete(const ActionOpts& cfg, std::string name)
      : cfg_(cfg), name_(std::move(name)) {}
  base::Result<LogicalEnvironmentDeleteResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string name_;
};

class LogicalEnvironmentDescribe {
 public:
  LogicalEnvironmentDescribe(const ActionOpts& cfg, std::string name)
      : cfg_(cfg), name_(std::move(name)) {}
  base::Result<LogicalEnvironmentDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string name_;
};

class LogicalEnvironmentList {
 public:
  LogicalEnvironmentList(const ActionOpts& cfg, std::optional<std::string> query)
      : cfg_(cfg), query_(std::move(query)) {}
  base::Result<LogicalEnvironmentListResult> Run(const base::Context& ctx, int32_t page,
                                                 int32_t page_size) const;

 private:
  ActionOpts cfg_;
  std::optional<std::string> query_;
};

class LogicalEnvironmentUpdate {
 public:
  LogicalEnvironmentUpdate(const ActionOpts& cfg, std::string name,
                           std::optional<std::string> new_description)
      : cfg_(cfg), name_(std::move(name)), new_description_(std::move(new_description)) {}
  base::Result<LogicalEnvironmentDescribeResult> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  std::string name_;
  std::optional<std::string> new_description_;
};

}  // namespace qb::platform
