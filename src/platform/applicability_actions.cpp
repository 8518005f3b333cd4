/*
 * Carries out the describe, set, reset and remove commands for the applicability of a product
 * version. Each takes its clients, turns product and version names into ids and loads the version
 * message, whose attached frameworks and projects the later steps work from. Set and Reset then
 * share ResolveApplicabilityTarget and ApplyApplicabilityChange, which reads the matrix, compares
 * it and writes it back whole if it differs. Attaching and detaching a framework go through
 * EditVersionFrameworks instead, and return no matrix. TRY leaves a function at its first error,
 * so a failed lookup means nothing is written.
 */
#include "platform/applicability_actions.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/rpc_status.h"

namespace qb::platform {

namespace pb = backend::v1;

namespace {

// The number gRPC gives NOT_FOUND. DescribeFrameworkByName turns this one failure into a hint with
// framework names.
constexpr int kCodeNotFound = 5;

// Plain pointers that this struct does not own or free; they are null until
// TakeApplicabilityClients has filled them.
struct ApplicabilityClients {
  const platformapi::ProductsServiceClient* products = nullptr;
  const platformapi::FrameworksServiceClient* frameworks = nullptr;
};

base::Result<ApplicabilityClients> TakeApplicabilityClients(const ActionOpts& cfg) {
  ApplicabilityClients c;
  c.products = TRY_WRAP("create products client", cfg.GetProductsClient());
  c.frameworks = TRY_WRAP("create frameworks client", cfg.GetFrameworksClient());
  return c;
}

// The product id travels with the version because EditVersion needs both ids.
struct ApplicabilityVersion {
  std::string product_id;
  pb::ProductVersion version;
};

// The order is fixed: the version name is looked up within a product, so the product id must come
// first. GetVersion then fetches the full message with its frameworks and project versions.
base::Result<ApplicabilityVersion> ProductVersionForApplicability(const base::Context& ctx,
                                                                  const ApplicabilityClients& c,
                                                                  const std::string& product,
                                                                  const std::string& version) {
  ApplicabilityVersion out;
  out.product_id = TRY(ResolveProductByName(ctx, *c.products, product));
  std::string version_id =
      TRY(ResolveProductVersionByName(ctx, *c.products, out.product_id, version));
  pb::ProductsServiceGetVersionRequest req;
  req.set_product_id(out.product_id);
  req.set_version_id(version_id);
  auto resp = TRY_WRAP("get product version", c.products->GetVersion(ctx, req));
  out.version = resp.version();
  return out;
}

// Copies the messages out of the response, so the snapshot can outlive it.
ApplicabilitySnapshot ApplicabilitySnapshotOf(
    const google::protobuf::RepeatedPtrField<pb::ProductApplicability>& product,
    const google::protobuf::RepeatedPtrField<pb::ProjectApplicability>& projects) {
  return {{product.begin(), product.end()}, {projects.begin(), projects.end()}};
}

base::Result<ApplicabilitySnapshot> GetApplicabilitySnapshot(const base::Context& ctx,
                                                             const ApplicabilityClients& c,
                                                             const std::string& version_id) {
  pb::ProductsServiceGetFrameworkApplicabilityExceptionsRequest req;
  req.set_version_id(version_id);
  auto resp = TRY_WRAP("get framework applicability",
                       c.products->GetFrameworkApplicabilityExceptions(ctx, req));
  return ApplicabilitySnapshotOf(resp.product_applicability(), resp.projects_applicability());
}

// Views and requirement lookups read the framework's requirements, so it is fetched by id and not
// taken from the version message.
base::Result<pb::Framework> DescribeFrameworkWithRequirements(const base::Context& ctx,
                                                              const ApplicabilityClients& c,
                                                              const std::string& id) {
  pb::FrameworksServiceDescribeRequest req;
  req.set_framework_id(id);
  auto resp = TRY_WRAP("describe framework", c.frameworks->Describe(ctx, req));
  return resp.framework();
}

// ids is the complete list wanted after the edit, not a difference: to add f3 to f1 and f2, pass
// all three. The error comes back without context, which the callers add as "attach" or "detach".
base::Status EditVersionFrameworks(const base::Context& ctx, const ApplicabilityClients& c,
                                   const ApplicabilityVersion& v,
                                   const std::vector<std::string>& ids) {
  pb::ProductsServiceEditVersionRequest req;
  req.set_product_id(v.product_id);
  req.set_version_id(v.version.id());
  for (const auto& id : ids) req.add_framework_ids(id);
  // An empty repeated field cannot be told from an unset one in protobuf, so removing the last
  // framework needs this flag.
  req.set_clear_all_frameworks(ids.empty());
  TRY(c.products->EditVersion(ctx, req));
  return base::Ok();
}

// One snapshot serves all frameworks, while each framework costs a Describe call: three attached
// frameworks mean one snapshot read and three calls. A single failure gives up the whole result.
base::Result<ProductVersionApplicabilityResult> DescribeApplicabilityOf(
    const base::Context& ctx, const ApplicabilityClients& c, const pb::ProductVersion& v) {
  ApplicabilitySnapshot snap = TRY(GetApplicabilitySnapshot(ctx, c, v.id()));
  ProductVersionApplicabilityResult out;
  for (const auto& f : v.frameworks()) {
    pb::Framework fw = TRY(DescribeFrameworkWithRequirements(ctx, c, f.id()));
    out.frameworks.push_back(FrameworkApplicabilityView(fw, v.project_versions(), snap));
  }
  return out;
}

// words follows "is being" in the sentence, so it has to read like "attached to" or "detached
// from".
std::string FrameworkChangeNotice(const std::string& framework, const char* words,
                                  const std::string& version) {
  return fmt::format(
      "framework {} is being {} product version {}. The change takes effect shortly: check it "
      "with \"quillbeam product version applicability describe\"",
      base::Quote(framework), words, base::Quote(version));
}

// project_id is empty when no project was named and also when the framework is not attached, so
// check attached before relying on it.
struct ApplicabilityTarget {
  ApplicabilityClients c;
  ApplicabilityVersion v;
  pb::Framework framework;
  bool attached = false;
  std::string project_id;
};

base::Result<ApplicabilityTarget> ResolveApplicabilityTarget(
    const base::Context& ctx, const ActionOpts& cfg, const std::string& product,
    const std::string& version, const std::string& framework, const std::string& project,
    bool unattached_allowed) {
  ApplicabilityTarget t;
  t.c = TRY(TakeApplicabilityClients(cfg));
  t.v = TRY(ProductVersionForApplicability(ctx, t.c, product, version));
  const pb::Framework* found = TRY(AttachedFrameworkByName(t.v.version, framework));
  // Null here means "not attached" and is not an error; lookup errors have already left through
  // TRY.
  if (found) {
    t.attached = true;
    // The project is resolved only for an attached framework. Otherwise its name goes unchecked
    // and the caller must decide what to do with it.
    if (!project.empty()) {
      const pb::Project* p = TRY(AttachedProjectByName(t.v.version, project));
      t.project_id = p->id();
    }
    t.framework = TRY(DescribeFrameworkWithRequirements(ctx, t.c, found->id()));
    return t;
  }
  if (!unattached_allowed)
    return base::Fail(FrameworkNotAttachedError(product, t.v.version, framework));
  // Separates a framework that exists but is not attached, returned with attached false, from an
  // unknown name, which fails.
  t.framework = TRY(DescribeFrameworkByName(ctx, *t.c.frameworks, t.v.version, framework));
  return t;
}

// The target must be an attached framework. The snapshot covers all frameworks of the version, as
// the write needs, but the result shows only the one that was changed.
base::Result<ProductVersionApplicabilityResult> ApplyApplicabilityChange(
    const base::Context& ctx, const ActionOpts& cfg, const ApplicabilityTarget& t,
    const ApplicabilityChange& change) {
  ApplicabilitySnapshot snap = TRY(GetApplicabilitySnapshot(ctx, t.c, t.v.version.id()));
  ApplicabilitySnapshot lists;
  if (IsApplicabilityUnchanged(snap, change)) {
    cfg.Logger().Info("the applicability is already set, nothing changed");
    lists = std::move(snap);
  } else {
    auto resp = TRY_WRAP("set framework applicability",
                         t.c.products->SetFrameworkApplicabilityExceptions(
                             ctx, MergeApplicability(t.v.version, snap, change)));
    // The view is built from the lists in the write's reply, so no second read is needed.
    lists = ApplicabilitySnapshotOf(resp.product_applicability(), resp.projects_applicability());
  }
  ProductVersionApplicabilityResult out;
  out.frameworks.push_back(
      FrameworkApplicabilityView(t.framework, t.v.version.project_versions(), lists));
  return out;
}

// Translates the options into stored form. "applicable" leaves the exceptions empty, "partial"
// adds one per requirement, and "not-applicable" adds a single one without a requirement id.
// Naming a project sets custom, so "applicable" for a project becomes custom with no exceptions,
// which ProjectApplicability reads back as "applicable" and not "inherited".
base::Result<ApplicabilityChange> NewApplicabilityChange(const pb::Framework& fw,
                                                         const std::string& project_id,
                                                         const ApplicabilitySetOpts& opts) {
  bool project_given = !project_id.empty();
  auto parsed = TRY(opts.Validate(project_given));
  ApplicabilityChange change{fw.id(), project_id, project_given, {}};
  if (parsed.state == "partial") {
    for (const auto& r : parsed.requirements) {
      // Names become ids before anything is sent, so one that cannot be resolved stops the command
      // with the matrix untouched.
      const pb::Requirement* req = TRY(RequirementByName(fw, r.name, project_given));
      pb::FrameworkApplicabilityException e;
      e.set_requirement_id(req->id());
      e.set_reason(r.reason);
      change.exceptions.push_back(std::move(e));
    }
  } else if (parsed.state == "not-applicable") {
    // The requirement id is left unset on purpose: ProjectApplicability recognises the
    // whole-framework case by its absence.
    pb::FrameworkApplicabilityException e;
    e.set_reason(parsed.reason);
    change.exceptions.push_back(std::move(e));
  }
  return change;
}

}  // namespace

base::Result<pb::Framework> DescribeFrameworkByName(
    const base::Context& ctx, const platformapi::FrameworksServiceClient& frameworks,
    const pb::ProductVersion& version, const std::string& name) {
  pb::FrameworksServiceDescribeRequest req;
  req.set_framework_name(name);
  auto resp = frameworks.Describe(ctx, req);
  if (!resp) {
    const base::RpcStatus* st = base::RpcStatusOf(resp.error());
    // st is null when the error carries no RPC status, so it is tested first. Failures other than
    // NOT_FOUND keep their own error, wrapped with the framework name.
    if (st && st->code == kCodeNotFound)
      return base::Failf(
          "framework {} not found. Attached frameworks of product version {}: {}. Run "
          "\"quillbeam framework list\" to see framework names",
          base::Quote(name), base::Quote(version.name()), AttachedFrameworkNames(version));
    return base::Fail(base::Wrapf(resp.error(), "describe framework {}: {}", base::Quote(name)));
  }
  return resp->framework();
}

base::Result<ProductVersionApplicabilityResult> ProductVersionApplicabilityDescribe::Run(
    const base::Context& ctx) const {
  ApplicabilityClients c = TRY(TakeApplicabilityClients(cfg_));
  ApplicabilityVersion v = TRY(ProductVersionForApplicability(ctx, c, product_, version_));
  return DescribeApplicabilityOf(ctx, c, v.version);
}

base::Result<std::optional<ProductVersionApplicabilityResult>> ProductVersionApplicabilitySet::Run(
    const base::Context& ctx) const {
  // Checks the options before any client is created or call made. NewApplicabilityChange validates
  // again because it needs the parsed result.
  TRY(opts_.Validate(!project_.empty()));
  ApplicabilityTarget t =
      TRY(ResolveApplicabilityTarget(ctx, cfg_, product_, version_, framework_, project_,
                                     /*unattached_allowed=*/true));
  if (t.attached) {
    ApplicabilityChange change = TRY(NewApplicabilityChange(t.framework, t.project_id, opts_));
    return TRY(ApplyApplicabilityChange(ctx, cfg_, t, change));
  }
  // Product-level "applicable" is the one request that attaches a framework. A project state, or
  // any other default, ends in AttachFirstError below.
  if (project_.empty() && opts_.state == "applicable") {
    std::vector<std::string> ids;
    // The present ids must be sent along with the new one, or the edit would drop the frameworks
    // already attached.
    for (const auto& f : t.v.version.frameworks()) ids.push_back(f.id());
    ids.push_back(t.framework.id());
    if (auto st = EditVersionFrameworks(ctx, t.c, t.v, ids); !st)
      return base::Fail(
          base::Wrapf(st.error(), "attach framework {}: {}", base::Quote(t.framework.name())));
    cfg_.Logger().Info(
        FrameworkChangeNotice(t.framework.name(), "attached to", t.v.version.name()));
    // A success that holds an empty optional; callers must not read it as a failure.
    return std::optional<ProductVersionApplicabilityResult>();
  }
  return base::Fail(AttachFirstError(product_, t.v.version, t.framework.name()));
}

base::Result<ProductVersionApplicabilityResult> ProductVersionApplicabilityReset::Run(
    const base::Context& ctx) const {
  ApplicabilityTarget t =
      TRY(ResolveApplicabilityTarget(ctx, cfg_, product_, version_, framework_, project_,
                                     /*unattached_allowed=*/false));
  // With custom false and no exceptions, a named project returns to inheriting the defaults. With
  // an empty project id the product-level exceptions are cleared, so all requirements apply by
  // default.
  return ApplyApplicabilityChange(ctx, cfg_, t, {t.framework.id(), t.project_id, false, {}});
}

base::Result<std::optional<ProductVersionApplicabilityResult>>
ProductVersionApplicabilityRemove::Run(const base::Context& ctx) const {
  ApplicabilityClients c = TRY(TakeApplicabilityClients(cfg_));
  ApplicabilityVersion v = TRY(ProductVersionForApplicability(ctx, c, product_, version_));
  const pb::Framework* found = TRY(AttachedFrameworkByName(v.version, framework_));
  if (!found) {
    // Called only for its error: a misspelled name fails here, while a known framework that is not
    // attached goes on to the "nothing changed" answer.
    TRY(DescribeFrameworkByName(ctx, *c.frameworks, v.version, framework_));
    cfg_.Logger().Info(
        fmt::format("framework {} is not attached to product version {}, nothing changed",
                    base::Quote(framework_), base::Quote(v.version.name())));
    return TRY(DescribeApplicabilityOf(ctx, c, v.version));
  }
  std::string id = found->id(), name = found->name();
  std::vector<std::string> ids;
  // Keeps every other framework. If this was the only one, ids stays empty and
  // EditVersionFrameworks sets the clear flag.
  for (const auto& f : v.version.frameworks())
    if (f.id() != id) ids.push_back(f.id());
  // Sends no applicability lists. Entries the backend may still hold for the detached framework
  // are left out by MergeApplicability at the next change that is written.
  if (auto st = EditVersionFrameworks(ctx, c, v, ids); !st)
    return base::Fail(base::Wrapf(st.error(), "detach framework {}: {}", base::Quote(name)));
  cfg_.Logger().Info(FrameworkChangeNotice(name, "detached from", v.version.name()));
  return std::optional<ProductVersionApplicabilityResult>();
}

}  // namespace qb::platform
