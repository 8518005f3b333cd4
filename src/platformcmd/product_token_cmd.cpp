// `product api-token`: tokens scoped to one product. The token itself is
// shown once, by `create`; lists carry the records without it.
#include <fmt/format.h>

#include "cli/duration.h"
#include "frame/root.h"
#include "platform/api_tokens.h"
#include "platformcmd/cell.h"
#include "platformcmd/commands.h"
#include "platformcmd/output.h"

namespace qb::platformcmd {

namespace {

using platform::ProductAPITokenCreateResult;
using platform::ProductAPITokenListResult;

std::string TimeOr(const std::optional<std::string>& t, std::string_view missing) {
  return t ? Cell(*t) : std::string(missing);
}

base::Status PrintProductTokenCreate(const ProductAPITokenCreateResult& r) {
  const auto& t = r.token;
  auto table = NewTable();
  table->AppendHeader({"ID", "Name", "Description", "Product", "Created At", "Expires At",
                       "Revoked At", "Last used at"});
  table->AppendRow({Cell(t.id), Cell(t.name), Cell(t.description), Cell(t.product_name),
                    Cell(t.created_at), TimeOr(t.expires_at, ""), TimeOr(t.revoked_at, ""),
                    TimeOr(t.last_used_at, "")});
  table->Render();
  frame::Stdout() << fmt::format(
      "\nSave the following token since it will not be printed again: \n\n {}\n\n", r.jwt);
  return base::Ok();
}

base::Status PrintProductTokenList(const ProductAPITokenListResult& r) {
  if (r.tokens.empty()) {
    frame::Stdout() << "there are no API tokens for this product\n";
    return base::Ok();
  }
  auto table = NewTable();
  table->AppendHeader({"ID", "Name", "Description", "Product", "Created At", "Expires At",
                       "Revoked At", "Last Used"});
  for (const auto& t : r.tokens) {
    table->AppendRow({Cell(t.id), Cell(t.name), Cell(t.description), Cell(t.product_name),
                      Cell(t.created_at), TimeOr(t.expires_at, "Never"), TimeOr(t.revoked_at, "-"),
                      TimeOr(t.last_used_at, "Never")});
  }
  table->Render();
  return base::Ok();
}

std::unique_ptr<cli::Command> NewProductTokenCreateCmd() {
  struct V {
    std::string product, name, description, expiration;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "create",
      .short_help = "Create a product-scoped API token",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        TRY(CheckFormat(opts, {"json", "table", "token"}));
        std::optional<base::Nanos> expires_in;
        if (!v->expiration.empty()) {
          auto d = cli::ParseDuration(v->expiration);
          if (!d)
            return base::Fail(base::Wrapf(
                d.error(), "invalid expiration format: {} (use format like 168h for 7 days)"));
          expires_in = *d;
        }
        auto r = TRY(
            platform::ProductAPITokenCreate(opts, v->product, v->name, v->description, expires_in)
                .Run(base::Context::Background()));
        if (OutputFormat(opts) == "token") {
          // Alone and without a line break, for scripts to capture.
          frame::Stdout() << r.jwt;
          return base::Ok();
        }
        return EncodeOutput<ProductAPITokenCreateResult>(opts, r, PrintProductTokenCreate);
      },
  });
  cmd->Flags().StringVar(&v->product, "product", "", "", "product name").Required();
  cmd->Flags().StringVar(&v->name, "name", "", "", "token name").Required();
  cmd->Flags().StringVar(&v->description, "description", "", "", "API token description");
  cmd->Flags().StringVar(&v->expiration, "expiration", "", "",
                         "optional API token expiration, in hours i.e 1h, 24h, 168h (week), ...");
  // The global flag, described with the extra "token" format.
  cmd->Flags()
      .StringVar(&frame::Flags().output, "output", "o", "table",
                 "output format, valid options are table, json, token")
      .CompletionValues({"json", "table", "token"});
  return cmd;
}

std::unique_ptr<cli::Command> NewProductTokenListCmd() {
  struct V {
    std::string product;
    bool all = false;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List API tokens for a product",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        auto r = TRY(platform::ProductAPITokenList(opts, v->product, v->all)
                         .Run(base::Context::Background()));
        return EncodeOutput<ProductAPITokenListResult>(opts, r, PrintProductTokenList);
      },
  });
  cmd->Flags().StringVar(&v->product, "product", "", "", "product name").Required();
  cmd->Flags().BoolVar(&v->all, "all", "a", false, "show all API tokens including revoked ones");
  return cmd;
}

std::unique_ptr<cli::Command> NewRevokeCmd() {
  struct V {
    std::string product, id;
    bool confirm = false;
  };
  auto v = std::make_shared<V>();
  auto cmd = cli::Command::New({
      .use = "revoke",
      .short_help = "revoke a product-scoped API token",
      .run = [v](cli::Command&, const cli::Args&) -> base::Status {
        auto opts = TRY(platform::NewActionOpts());
        if (!v->confirm) {
          bool yes = TRY(AskYesNo(fmt::format("Are you sure you want to revoke token {}?", v->id)));
          if (!yes) {
            frame::Stdout() << "Revocation cancelled\n";
            return base::Ok();
          }
        }
        TRY(platform::ProductAPITokenRevoke(opts, v->product, v->id)
                .Run(base::Context::Background()));
        frame::Stdout() << "API token revoked!\n";
        return base::Ok();
      },
  });
  cmd->Flags().StringVar(&v->product, "product", "", "", "product name").Required();
  cmd->Flags().StringVar(&v->id, "id", "", "", "token ID to revoke").Required();
  cmd->Flags().BoolVar(&v->confirm, "confirm", "", false, "skip confirmation prompt");
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewProductAPITokenCmd() {
  auto cmd = cli::Command::New({
      .use = "api-token",
      .aliases = {"token"},
      .short_help = "Product-scoped API token management",
      .long_help = "Manage API tokens scoped to a product",
  });
  cmd->AddCommand(NewProductTokenCreateCmd());
  cmd->AddCommand(NewProductTokenListCmd());
  cmd->AddCommand(NewRevokeCmd());
  return cmd;
}

}  // namespace qb::platformcmd
