// The runner-context document: a snapshot of how one repository is protected
// on its hosting service (branches, tags, rules, settings, people), and what
// could not be read. `EncodeDocument` writes it the one way the schema and
// the later attestation expect: compact, members in a fixed order, flags as
// "true"/"false" strings, every list present, one trailing newline.
//
//   fetcher::RunnerContextResponse doc;
//   doc.data.provider = "github";
//   std::string text = fetcher::EncodeDocument(doc);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runnerctx/fetcher/errors.h"

namespace qb::runnerctx::fetcher {

struct SettingContext {
  std::string name;
  std::string value;
  std::string enabled = "true";
  std::vector<std::string> members;  // left out when empty
};

struct BypassConfiguration {
  int64_t actor_id = 0;  // left out when 0
  std::string actor_type;
  std::string bypass_mode;
  std::string actor_name;                             // left out when empty
  std::string actor_login;                            // left out when empty
  std::map<std::string, std::string> actor_metadata;  // left out when empty
};

struct Rule {
  std::string name;
  std::string enabled;
  std::vector<SettingContext> context;
  std::vector<BypassConfiguration> bypass_configuration;
};

struct UserSetting {
  std::string name;
  std::string value;
  std::vector<SettingContext> context;
};

struct User {
  std::string id;
  std::string name;
  std::vector<std::string> roles;
  std::vector<UserSetting> settings;
};

struct Branch {
  std::string name;
  std::vector<Rule> active_rules;
  std::vector<User> users;
  std::vector<std::string> commits;
};

struct Tag {
  std::string name;
  std::vector<Rule> active_rules;
};

struct Setting {
  std::string name;
  std::string value;
  std::vector<SettingContext> context;
};

struct Repo {
  std::string owner;
  std::string repository;
  std::vector<Branch> branches;
  std::vector<Tag> tags;
  std::vector<Setting> settings;
  std::vector<User> users;
};

struct ErrorDetail {
  std::string code;
  std::string message;
};

struct RunnerContextMeta {
  std::string id;
  std::string generated_at;  // left out when empty
  std::vector<ErrorDetail> errors;
};

struct RunnerContextData {
  std::string tool;
  std::string provider;
  std::vector<Repo> repos;
};

struct RunnerContextResponse {
  RunnerContextMeta meta;
  RunnerContextData data;
};

// What a provider fetch gives: the repository (absent only on a fatal
// failure) and the error (none, a PartialDataError beside the repository,
// or the fatal one).
struct FetchResult {
  std::optional<Repo> repo;
  std::optional<base::Error> error;
};

// "quillbeam.dev/runner-context/v0.1": the schema identifier of `meta.id`.
std::string DocumentID();

// "true" or "false".
inline const char* BoolText(bool b) { return b ? "true" : "false"; }

// A `SettingContext` with `enabled` "true".
inline SettingContext Ctx(std::string name, std::string value) {
  return SettingContext{std::move(name), std::move(value), "true", {}};
}

// A rule whose `enabled` tells a boolean setting, with empty lists.
inline Rule BoolRule(std::string name, bool on) {
  return Rule{std::move(name), BoolText(on), {}, {}};
}

// The document as one compact JSON object and a newline. Invalid UTF-8 in
// the provider's texts is replaced, never refused.
std::string EncodeDocument(const RunnerContextResponse& doc);

}  // namespace qb::runnerctx::fetcher
