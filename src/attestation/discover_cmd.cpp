#include "attestation/discover_cmd.h"

#include "admin/referrer.h"
#include "frame/output.h"
#include "frame/root.h"

namespace qb::attestation {

namespace {

struct DiscoverFlags {
  std::string digest, kind;
  frame::PaginationOpts page{.default_limit = 20};
};

}  // namespace

std::unique_ptr<cli::Command> NewReferrerDiscoverCmd() {
  auto flags = std::make_shared<DiscoverFlags>();
  auto cmd = cli::Command::New({
      .use = "discover",
      .short_help = "(Preview) inspect pieces of evidence or artifacts stored through Quillbeam",
      .long_help = "(Preview) inspect pieces of evidence or artifacts stored through Quillbeam.\n\n"
                   "The discovery covers only the current organization. Select another "
                   "organization with --org.",
      .run = [flags](cli::Command&, const cli::Args&) -> base::Status {
        const frame::ActionsOpts* opts = frame::GlobalActionOpts();
        if (!opts) return base::Fail("missing global action options");
        const DiscoverFlags& f = *flags;
        auto res = TRY(admin::ReferrerDiscover(
            *opts, {}, f.digest, f.kind, admin::CursorPage{f.page.limit, f.page.next_cursor}));
        return frame::EncodeJSONToWriter(admin::ToJson(res), frame::Stdout());
      },
  });
  DiscoverFlags& f = *flags;
  cmd->Flags()
      .StringVar(&f.digest, "digest", "d", "",
                 "hash of the attestation, piece of evidence or artifact, i.e sha256:deadbeef")
      .Required();
  cmd->Flags().StringVar(&f.kind, "kind", "k", "",
                         "optional kind of the referrer, used to disambiguate between multiple "
                         "referrers with the same digest");
  f.page.AddFlags(*cmd);
  return cmd;
}

}  // namespace qb::attestation
