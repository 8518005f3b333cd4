#include <fmt/format.h>

#include <iostream>

#include "admin/cas_backend.h"
#include "admin/cmd_util.h"
#include "admin/commands.h"
#include "admin/workflow.h"
#include "frame/confirm.h"
#include "frame/output.h"

namespace qb::admin {

namespace {

using cmd::Given;
using cmd::Log;
using cmd::Opts;
using cmd::Output;

struct CommonFlags {
  bool is_default = false, fallback = false;
  std::string description, name, max_bytes;
};

// A refusal ends the command successfully, with this notice on standard
// error outside the logger.
base::Status Abort(const cli::Command& cmd) {
  cmd.Err() << "INFO msg=Aborting...\n";
  cmd.Err().flush();
  return base::Ok();
}

base::Result<bool> ConfirmDefaultOverride(const frame::ActionsOpts& o, const std::string& name) {
  auto list = CASBackendList(o);
  if (!list) return base::Fail(base::Wrap("failed to list existing CAS backends", list.error()));
  for (const auto& b : *list) {
    if (!b.is_default) continue;
    if (b.name != name)
      return frame::ConfirmationPrompt(
          "You are changing the default CAS backend in your organization", std::cin,
          frame::Stdout());
    break;
  }
  return true;
}

base::Result<bool> ConfirmDefaultUnset(const frame::ActionsOpts& o, const std::string& name,
                                       const std::string& question) {
  auto list = CASBackendList(o);
  if (!list) return base::Fail(base::Wrap("failed to list existing CAS backends", list.error()));
  for (const auto& b : *list)
    if (b.is_default && b.name == name)
      return frame::ConfirmationPrompt(question, std::cin, frame::Stdout());
  return true;
}

base::Status PrintBackend(const std::optional<CASBackendItem>& b) {
  if (!b) return base::Ok();
  return frame::EncodeOutput<CASBackendItem>(
      Output(), *b, [](const CASBackendItem& v) { return CASBackendListTableOutput({v}, false); });
}

// Location flags of the add commands, by name.
struct LocationFlags {
  std::string repo, storage_account, container, endpoint, bucket;
};

// The provider commands read the flags of their parent (add or update).
using SharedFlags = std::shared_ptr<const CommonFlags>;

std::unique_ptr<cli::Command> NewAddProviderCmd(const std::string& which, SharedFlags common) {
  auto creds = std::make_shared<std::map<std::string, std::string>>();
  auto loc = std::make_shared<LocationFlags>();
  auto max_bytes = std::make_shared<std::optional<int64_t>>();
  std::string short_help = which == "oci"          ? "Register a OCI CAS Backend"
                           : which == "azure-blob" ? "Register a Azure Blob Storage CAS Backend"
                                                   : "Register a AWS S3 storage bucket";
  auto c = cli::Command::New({
      .use = which,
      .short_help = short_help,
      .pre_run = [common, max_bytes](cli::Command&, const cli::Args&) -> base::Status {
        *max_bytes = TRY(ParseMaxBytesOption(common->max_bytes));
        return base::Ok();
      },
      .run = [which, common, creds, loc, max_bytes](cli::Command& self,
                                                    const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        const CommonFlags& f = *common;
        if (f.is_default && !TRY(ConfirmDefaultOverride(*o, ""))) return Abort(self);
        CASBackendAddOpts a{f.name,       "",         "", f.description,
                            f.is_default, f.fallback, {}, *max_bytes};
        auto cred = [&](const std::string& flag, const std::string& key) {
          a.credentials[key] = (*creds)[flag];
        };
        if (which == "oci") {
          a.provider = "OCI";
          a.location = loc->repo;
          cred("username", "username");
          cred("password", "password");
        } else if (which == "azure-blob") {
          a.provider = "AzureBlob";
          a.location =
              loc->endpoint.empty()
                  ? fmt::format("{}/{}", loc->storage_account, loc->container)
                  : fmt::format("{}/{}/{}", loc->endpoint, loc->storage_account, loc->container);
          cred("tenant", "tenantID");
          cred("client-id", "clientID");
          cred("client-secret", "clientSecret");
        } else {
          a.provider = "AWS-S3";
          a.location = loc->endpoint.empty() ? loc->bucket
                                             : fmt::format("{}/{}", loc->endpoint, loc->bucket);
          cred("access-key-id", "accessKeyID");
          cred("secret-access-key", "secretAccessKey");
          cred("region", "region");
        }
        return PrintBackend(TRY(CASBackendAdd(*o, a)));
      },
  });
  auto& fl = c->Flags();
  auto s = [&](const std::string& name, const std::string& sh, const std::string& help,
               bool required) {
    auto& flag = fl.StringVar(&(*creds)[name], name, sh, "", help);
    if (required) flag.Required();
  };
  if (which == "oci") {
    fl.StringVar(&loc->repo, "repo", "", "", "FQDN repository name, including path").Required();
    s("username", "u", "registry username", true);
    s("password", "p", "registry password", true);
  } else if (which == "azure-blob") {
    fl.StringVar(&loc->storage_account, "storage-account", "", "", "Storage Account Name")
        .Required();
    s("tenant", "", "Active Directory Tenant ID", true);
    s("client-id", "", "Service Principal Client ID", true);
    s("client-secret", "", "Service Principal Client Secret", true);
    fl.StringVar(&loc->container, "container", "", "quillbeam", "Storage Container Name");
    fl.StringVar(&loc->endpoint, "endpoint", "", "",
                 "Custom Azure Blob Storage endpoint suffix, e.g. blob.core.usgovcloudapi.net for "
                 "the Azure US Government cloud (the public Azure cloud endpoint is used when "
                 "none is given)");
  } else {
    fl.StringVar(&loc->bucket, "bucket", "", "", "S3 bucket name").Required();
    s("access-key-id", "", "AWS Access Key ID", true);
    s("secret-access-key", "", "AWS Secret Access Key", true);
    s("region", "", "AWS region for the bucket", false);
    fl.StringVar(&loc->endpoint, "endpoint", "", "",
                 "Custom Endpoint URL for other S3 compatible backends i.e MinIO");
  }
  return c;
}

std::unique_ptr<cli::Command> NewUpdateProviderCmd(const std::string& which, SharedFlags common) {
  auto creds = std::make_shared<std::map<std::string, std::string>>();
  auto name = std::make_shared<std::string>();
  auto max_bytes = std::make_shared<std::optional<int64_t>>();
  std::string short_help =
      which == "oci"
          ? "Update a OCI CAS Backend description, credentials, default status, or max bytes"
      : which == "inline"
          ? "Update the Inline CAS Backend description, default status, or fallback status"
      : which == "azure-blob"
          ? "Update a AzureBlob CAS Backend description, credentials, default status, or max bytes"
          : "Update a AWS S3 CAS Backend description, credentials, default status, or max bytes";
  // Credential flags and their keys, in the provider's order.
  std::vector<std::pair<std::string, std::string>> keys;
  if (which == "oci") keys = {{"username", "username"}, {"password", "password"}};
  if (which == "azure-blob")
    keys = {{"tenant", "tenantID"}, {"client-id", "clientID"}, {"client-secret", "clientSecret"}};
  if (which == "aws-s3")
    keys = {{"access-key-id", "accessKeyID"},
            {"secret-access-key", "secretAccessKey"},
            {"region", "region"}};
  auto c = cli::Command::New({
      .use = which,
      .short_help = short_help,
      .pre_run = [which, common, max_bytes](cli::Command&, const cli::Args&) -> base::Status {
        if (which != "inline") *max_bytes = TRY(ParseMaxBytesOption(common->max_bytes));
        return base::Ok();
      },
      .run = [which, common, keys, creds, name, max_bytes](cli::Command& self,
                                                           const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        const CommonFlags& f = *common;
        CASBackendUpdateOpts u;
        u.name = *name;
        if (Given(self, "default")) u.is_default = f.is_default;
        if (Given(self, "fallback")) u.fallback = f.fallback;
        if (Given(self, "description")) u.description = f.description;
        if (u.is_default) {
          bool ok = *u.is_default
                        ? TRY(ConfirmDefaultOverride(*o, *name))
                        : TRY(ConfirmDefaultUnset(
                              *o, *name, "You are setting the default CAS backend to false"));
          if (!ok) return Abort(self);
        }
        bool any = false;
        std::map<std::string, std::string> cred;
        for (const auto& [flag, key] : keys) {
          cred[key] = (*creds)[flag];
          any = any || !(*creds)[flag].empty();
        }
        if (any) u.credentials = cred;
        if (which != "inline") u.max_bytes = *max_bytes;
        return PrintBackend(TRY(CASBackendUpdate(*o, u)));
      },
  });
  auto& fl = c->Flags();
  fl.StringVar(name.get(), "name", "", "", "CAS Backend name").Required();
  std::map<std::string, std::pair<std::string, std::string>> help = {
      {"username", {"u", "registry username"}},
      {"password", {"p", "registry password"}},
      {"tenant", {"", "Active Directory Tenant ID"}},
      {"client-id", {"", "Service Principal Client ID"}},
      {"client-secret", {"", "Service Principal Client Secret"}},
      {"access-key-id", {"", "AWS Access Key ID"}},
      {"secret-access-key", {"", "AWS Secret Access Key"}},
      {"region", {"", "AWS region for the bucket"}}};
  for (const auto& [flag, key] : keys)
    fl.StringVar(&(*creds)[flag], flag, help[flag].first, "", help[flag].second);
  return c;
}

void AddCommonFlags(cli::Command& c, CommonFlags& f, bool update) {
  auto& p = c.PersistentFlags();
  p.BoolVar(&f.is_default, "default", "", false, "set the backend as default in your organization");
  p.BoolVar(&f.fallback, "fallback", "", false, "set the backend as fallback in your organization");
  p.StringVar(&f.description, "description", "", "",
              "descriptive information for this registration");
  auto& n = p.StringVar(&f.name, "name", "", "", "CAS backend name");
  if (!update) n.Required();
  p.StringVar(&f.max_bytes, "max-bytes", "", "",
              update
                  ? "Maximum size for each blob stored in this backend (e.g., 100MB, 1GB). Note: "
                    "not supported for inline backends."
                  : "Maximum size for each blob stored in this backend (e.g., 100MB, 1GB)");
}

}  // namespace

std::unique_ptr<cli::Command> NewCASBackendCmd() {
  auto g = cli::Command::New(
      {.use = "cas-backend", .short_help = "Operations on Artifact CAS backends"});
  auto full = std::make_shared<bool>(false);
  auto list = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List CAS Backends from your organization",
      .run = [full](cli::Command&, const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        auto l = TRY(CASBackendList(*o));
        return frame::EncodeOutput<std::vector<CASBackendItem>>(
            Output(), l, [&](const std::vector<CASBackendItem>& v) {
              return CASBackendListTableOutput(v, *full);
            });
      },
  });
  list->Flags().BoolVar(full.get(), "full", "", false, "show the full output");
  g->AddCommand(std::move(list));

  auto add = cli::Command::New({.use = "add", .short_help = "Add a new Artifact CAS backend"});
  auto add_flags = std::make_shared<CommonFlags>();
  AddCommonFlags(*add, *add_flags, false);
  for (const char* p : {"oci", "azure-blob", "aws-s3"})
    add->AddCommand(NewAddProviderCmd(p, add_flags));
  g->AddCommand(std::move(add));

  auto update = cli::Command::New(
      {.use = "update",
       .short_help = "Update a CAS backend description, credentials, default status, fallback "
                     "status, or max bytes"});
  auto update_flags = std::make_shared<CommonFlags>();
  AddCommonFlags(*update, *update_flags, true);
  for (const char* p : {"oci", "inline", "azure-blob", "aws-s3"})
    update->AddCommand(NewUpdateProviderCmd(p, update_flags));
  g->AddCommand(std::move(update));

  auto delete_name = std::make_shared<std::string>();
  auto del = cli::Command::New({
      .use = "delete",
      .aliases = {"rm"},
      .short_help = "Delete a CAS Backend from your organization",
      .run = [delete_name](cli::Command& self, const cli::Args&) -> base::Status {
        auto* o = TRY(Opts());
        if (!TRY(
                ConfirmDefaultUnset(*o, *delete_name, "You are deleting the default CAS backend.")))
          return Abort(self);
        TRY(CASBackendDelete(*o, *delete_name));
        Log().Info("Backend deleted");
        return base::Ok();
      },
  });
  del->Flags().StringVar(delete_name.get(), "name", "", "", "CAS Backend name").Required();
  g->AddCommand(std::move(del));
  return g;
}

}  // namespace qb::admin
