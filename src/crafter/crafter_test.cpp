#include "crafter/crafter.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "api/validate.h"
#include "base/files.h"
#include "crafter/memory_store_for_test.h"
#include "crafter/state_filesystem.h"
#include "crafter/statement.h"
#include "fakeregistry/fake_registry.h"
#include "materials/upload.h"
#include "oci/reference.h"
#include "sigstore/dsse.h"
#include "sigstore/encoding.h"

namespace qb::crafter {
namespace {

namespace av = ::attestation::v1;
namespace wc = workflowcontract::v1;
namespace fs = std::filesystem;

// Policy verifiers whose answers the test scripts.
struct FakePolicies : PolicyVerifierFactory {
  using MaterialFn = std::function<base::Result<std::vector<av::PolicyEvaluation>>(
      const api::CraftedMaterial&, const PolicyVerifierOptions&)>;
  using StatementFn = std::function<base::Result<std::vector<av::PolicyEvaluation>>()>;
  MaterialFn policy_material, group_material;
  StatementFn policy_statement, group_statement;
  std::vector<PolicyVerifierOptions> seen;

  struct Verifier : PolicyVerifier {
    MaterialFn m;
    StatementFn s;
    PolicyVerifierOptions o;
    base::Result<std::vector<av::PolicyEvaluation>> VerifyMaterial(
        Deadline, const api::CraftedMaterial& mat, std::string_view,
        const std::optional<std::string>&, const rego::Value&) override {
      if (!m) return std::vector<av::PolicyEvaluation>{};
      return m(mat, o);
    }
    base::Result<std::vector<av::PolicyEvaluation>> VerifyStatement(
        Deadline, const in_toto_attestation::v1::Statement&) override {
      if (!s) return std::vector<av::PolicyEvaluation>{};
      return s();
    }
  };
  std::unique_ptr<PolicyVerifier> NewPolicyVerifier(const wc::Policies*, const AttestationClient&,
                                                    const base::Logger&,
                                                    const PolicyVerifierOptions& o) override {
    seen.push_back(o);
    auto v = std::make_unique<Verifier>();
    v->m = policy_material;
    v->s = policy_statement;
    v->o = o;
    return v;
  }
  std::unique_ptr<PolicyVerifier> NewPolicyGroupVerifier(
      const google::protobuf::RepeatedPtrField<wc::PolicyGroupAttachment>&, const wc::Policies*,
      const AttestationClient&, const base::Logger&, const PolicyVerifierOptions& o) override {
    seen.push_back(o);
    auto v = std::make_unique<Verifier>();
    v->m = group_material;
    v->s = group_statement;
    v->o = o;
    return v;
  }
  void LogPolicyEvaluations(const std::vector<av::PolicyEvaluation>&,
                            const base::Logger&) override {}
};

av::PolicyEvaluation Eval(std::string name, std::string material = "",
                          std::map<std::string, std::string> with = {}, std::string message = "") {
  av::PolicyEvaluation ev;
  ev.set_name(name);
  ev.set_material_name(material);
  ev.mutable_policy_reference()->set_name(name);
  for (auto& [k, v] : with) (*ev.mutable_with())[k] = v;
  if (!message.empty()) {
    auto* viol = ev.add_violations();
    viol->set_subject(name);
    viol->set_message(message);
  }
  return ev;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "crafter-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

wc::CraftingSchema Contract(const char* text = "") {
  wc::CraftingSchema c;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &c));
  return c;
}

av::WorkflowMetadata Workflow() {
  av::WorkflowMetadata wf;
  wf.set_name("build");
  wf.set_project("shop");
  wf.set_workflow_id("wf-1");
  wf.set_schema_revision("1");
  wf.set_organization("acme");
  wf.set_contract_name("c");
  wf.mutable_version()->set_version("v2");
  wf.set_project_version("old");
  return wf;
}

// References that name no registry go to this fake, never to the public
// registry.
fakeregistry::FakeRegistry& DefaultRegistry() {
  static auto* reg = new fakeregistry::FakeRegistry();
  return *reg;
}
const bool kDefaultRegistryRedirected = [] {
  oci::SetDefaultRegistryForTesting(DefaultRegistry().host());
  return true;
}();

struct Fixture {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<FakePolicies> policies = std::make_shared<FakePolicies>();
  TempDir dir;
  std::unique_ptr<Crafter> crafter;
  runners::Generic runner;
  wc::CraftingSchema contract;
  av::WorkflowMetadata wf = Workflow();

  explicit Fixture(const char* contract_text = "", std::vector<NewOpt> extra = {})
      : contract(Contract(contract_text)) {
    std::vector<NewOpt> new_opts = {WithPolicyVerifierFactory(policies),
                                    WithWorkingDir(dir.path().string())};
    for (auto& o : extra) new_opts.push_back(std::move(o));
    crafter = NewCrafter(store, nullptr, new_opts).value();
    InitOpts opts{
        .wf_info = &wf, .schema_v1 = &contract, .attestation_id = "att", .runner = &runner};
    auto st = crafter->Init(kNoDeadline, opts);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
  const av::Attestation& att() { return crafter->crafting_state()->get()->attestation(); }
};

const api::CASBackend kInline{};

TEST(Crafter, EveryOperationNeedsAState) {
  auto store = std::make_shared<MemoryStore>();
  auto c = NewCrafter(store, nullptr).value();
  TempDir dir;
  WriteFile(dir.path() / "a.txt", "x");
  ASSERT_EQ(Shell("cd " + dir.path().string() + " && tar -cf a.tar a.txt"), 0);
  struct Case {
    const char* name;
    std::function<base::Status()> op;
    const char* want;
  };
  const Case cases[] = {
      {"validate", [&] { return c->ValidateAttestation(); }, "crafting state not loaded"},
      {"environment", [&] { return c->ResolveEnvVars(kNoDeadline, "att"); },
       "crafting state not loaded"},
      {"from contract",
       [&]() -> base::Status {
         TRY(c->AddMaterialFromContract(kNoDeadline, "att", "m", "v", kInline, {}));
         return base::Ok();
       },
       "adding materials outisde from contract: crafting state not loaded"},
      {"contract free",
       [&]() -> base::Status {
         TRY(c->AddMaterialContractFree(kNoDeadline, "att", "STRING", "m", "v", kInline, {}));
         return base::Ok();
       },
       "adding materials outisde the contract: crafting state not loaded"},
      {"archive",
       [&]() -> base::Status {
         TRY(c->AddMaterialsFromArchive(
             kNoDeadline, "att", "ARTIFACT", "m", (dir.path() / "a.tar").string(),
             materials::Format::kTar, kInline, {}, {.max_entries = 10, .max_total_size = 1 << 20}));
         return base::Ok();
       },
       "adding materials from archive: crafting state not loaded"},
      {"statement policies",
       [&] { return c->EvaluateAttestationPolicies(kNoDeadline, "att", {}, EvalPhase::kInit); },
       "evaluating policies in statement: crafting state not loaded"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = tc.op();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), tc.want);
    EXPECT_TRUE(base::Is(st.error(), ErrStateNotLoaded()));
  }
  // Detection tries every kind, each refused for the missing state.
  auto detected =
      c->AddMaterialContactFreeWithAutoDetectedKind(kNoDeadline, "att", "m", "v", kInline, {});
  ASSERT_FALSE(detected.has_value());
  EXPECT_EQ(detected.error().Message(), "failed to auto-discover material kind");
  EXPECT_FALSE(c->IsMaterialInContract("m"));
  EXPECT_EQ(store->writes, 0);
}

TEST(Crafter, InitInGitRepositoryWritesTheLocalState) {
  TempDir repo;
  const std::string r = repo.path().string();
  ASSERT_EQ(Shell("cd " + r +
                  " && git init -q . && git -c user.name=Dev -c user.email=dev@acme.test commit -q "
                  "--allow-empty -m 'first commit' && git remote add origin "
                  "https://user:secret@example.com/acme/shop.git"),
            0);
  TempDir state_dir;
  std::shared_ptr<Filesystem> store = Filesystem::New(state_dir.path() / "state.json").value();
  auto c = NewCrafter(store, nullptr, {WithWorkingDir(r)}).value();
  runners::Generic runner;
  wc::CraftingSchema contract = Contract(R"pb(schema_version: "v1"
                                              materials { type: STRING name: "note" })pb");
  av::WorkflowMetadata wf = Workflow();
  auto st = c->Init(kNoDeadline, {.wf_info = &wf,
                                  .schema_v1 = &contract,
                                  .attestation_id = "att",
                                  .runner = &runner,
                                  .pr_mode = true});
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  auto text = base::ReadFile(store->path());
  ASSERT_TRUE(text.has_value());
  av::CraftingState stored;
  ASSERT_TRUE(DecodeStateFile(*text, &stored).has_value());
  const av::Attestation& att = stored.attestation();
  EXPECT_TRUE(stored.has_input_schema());
  ASSERT_TRUE(att.has_head());
  EXPECT_EQ(att.head().hash().size(), 40u);
  EXPECT_EQ(att.head().author_name(), "Dev");
  ASSERT_EQ(att.head().remotes_size(), 1);
  EXPECT_EQ(att.head().remotes(0).url().find("secret"), std::string::npos);
  EXPECT_EQ(att.annotations().size(), 1u);
  EXPECT_EQ(att.annotations().at("quillbeam.dev/is-pull-request"), "true");
  EXPECT_EQ(att.runner_environment().environment(), "unknown");
  EXPECT_TRUE(att.has_signing_options());
  EXPECT_TRUE(att.has_initialized_at());
  // The crafter holds what the store gave back, with a rebuilt runner.
  ASSERT_NE(c->crafting_state(), nullptr);
  EXPECT_EQ(c->crafting_state()->get()->attestation().head().hash(), att.head().hash());
  ASSERT_NE(c->runner(), nullptr);
  EXPECT_EQ(c->runner()->ID(), wc::CraftingSchema::Runner::RUNNER_TYPE_UNSPECIFIED);
  // A state that misses the required material is not complete yet.
  auto valid = c->ValidateAttestation();
  ASSERT_FALSE(valid.has_value());
  EXPECT_NE(valid.error().Message().find("some materials have not been crafted yet: note"),
            std::string::npos);
  EXPECT_TRUE(c->AlreadyInitialized(kNoDeadline, "att").value());
  ASSERT_TRUE(c->Reset(kNoDeadline, "att").has_value());
  EXPECT_FALSE(c->AlreadyInitialized(kNoDeadline, "att").value());
}

TEST(Crafter, InitOptions) {
  runners::Generic runner;
  wc::CraftingSchema v1 = Contract();
  wc::CraftingSchema gated = Contract("policies { gate: true }");
  wc::CraftingSchemaV2 v2;
  v2.mutable_metadata()->set_name("v2");
  av::WorkflowMetadata wf = Workflow();
  struct Case {
    const char* name;
    InitOpts opts;
    const char* want_error;  // empty: success
    std::function<void(const av::CraftingState&)> check;
  };
  const Case cases[] = {
      {"both contracts keep the second version",
       {.wf_info = &wf, .schema_v1 = &v1, .schema_v2 = &v2, .runner = &runner},
       "",
       [](const av::CraftingState& s) {
         EXPECT_TRUE(s.has_schema_v2());
         EXPECT_FALSE(s.has_input_schema());
       }},
      {"no contract and no metadata", {.runner = &runner}, "schema is nil", nullptr},
      {"no metadata", {.schema_v1 = &v1, .runner = &runner}, "workflow metadata is nil", nullptr},
      {"no runner",
       {.wf_info = &wf, .schema_v1 = &v1},
       "initializing crafting state: required init options not provided",
       nullptr},
      {"outside a repository, no PR mode, no signing options",
       {.wf_info = &wf, .schema_v1 = &v1, .runner = &runner},
       "",
       [](const av::CraftingState& s) {
         EXPECT_FALSE(s.attestation().has_head());
         EXPECT_TRUE(s.attestation().annotations().empty());
         EXPECT_TRUE(s.attestation().has_signing_options());
         EXPECT_EQ(s.attestation().signing_options().signing_ca(), "");
         EXPECT_FALSE(s.attestation().block_on_policy_violation());
       }},
      {"contract gate blocks",
       {.wf_info = &wf, .schema_v1 = &gated, .runner = &runner},
       "",
       [](const av::CraftingState& s) {
         EXPECT_TRUE(s.attestation().block_on_policy_violation());
       }},
      {"explicit blocking",
       {.wf_info = &wf,
        .schema_v1 = &v1,
        .dry_run = true,
        .runner = &runner,
        .block_on_policy_violation = true,
        .signing_options =
            SigningOpts{.timestamp_authority_url = "https://tsa", .signing_ca_name = "ca"},
        .policies_allowed_hostnames = {"a.example"},
        .ui_dashboard_url = "https://ui"},
       "",
       [](const av::CraftingState& s) {
         EXPECT_TRUE(s.attestation().block_on_policy_violation());
         EXPECT_TRUE(s.dry_run());
         EXPECT_EQ(s.ui_dashboard_url(), "https://ui");
         EXPECT_EQ(s.attestation().signing_options().timestamp_authority_url(), "https://tsa");
         EXPECT_EQ(s.attestation().policies_allowed_hostnames(0), "a.example");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    auto store = std::make_shared<MemoryStore>();
    auto c = NewCrafter(store, nullptr, {WithWorkingDir(dir.path().string())}).value();
    auto st = c->Init(kNoDeadline, tc.opts);
    if (*tc.want_error) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), tc.want_error);
      EXPECT_EQ(store->writes, 0);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    ASSERT_TRUE(store->stored.has_value());
    tc.check(*store->stored);
  }
}

TEST(Crafter, FailedLoadLeavesAnEmptyState) {
  auto store = std::make_shared<MemoryStore>();
  auto c = NewCrafter(store, nullptr).value();
  auto st = c->LoadCraftingState(kNoDeadline, "att");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "failed to load crafting state: state not found");
  ASSERT_NE(c->crafting_state(), nullptr);
  // The completeness check now runs on the empty state, which has no
  // contract and so lacks nothing.
  auto valid = c->ValidateAttestation();
  EXPECT_TRUE(valid.has_value()) << valid.error().Message();
}

TEST(Crafter, LoadRebuildsTheRecordedRunner) {
  struct Case {
    int kind;
    wc::CraftingSchema::Runner::RunnerType want;
  };
  const Case cases[] = {
      {wc::CraftingSchema::Runner::JENKINS_JOB, wc::CraftingSchema::Runner::JENKINS_JOB},
      {0, wc::CraftingSchema::Runner::RUNNER_TYPE_UNSPECIFIED},
      {77, wc::CraftingSchema::Runner::RUNNER_TYPE_UNSPECIFIED},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.kind);
    auto store = std::make_shared<MemoryStore>();
    store->stored.emplace();
    store->stored->mutable_attestation()->set_runner_type(
        static_cast<wc::CraftingSchema::Runner::RunnerType>(tc.kind));
    auto c = NewCrafter(store, nullptr).value();
    ASSERT_TRUE(c->LoadCraftingState(kNoDeadline, "att").has_value());
    ASSERT_NE(c->runner(), nullptr);
    EXPECT_EQ(c->runner()->ID(), tc.want);
  }
}

TEST(Crafter, NewCrafterStopsAtTheFirstFailingOption) {
  auto c = NewCrafter(std::make_shared<MemoryStore>(), nullptr,
                      {WithAuthRawToken("t"), WithOCIAuth("ghcr.io", "", "")});
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Message().starts_with("failed to load OCI credentials: "));
}

TEST(Crafter, AddMaterials) {
  Fixture f(R"pb(schema_version: "v1"
                 materials {
                   type: STRING
                   name: "fixed"
                   annotations { name: "owner" value: "core" }
                 }
                 materials {
                   type: STRING
                   name: "needs"
                   annotations { name: "a" }
                   annotations { name: "b" }
                 })pb");
  f.policies->policy_material = [](const api::CraftedMaterial& m, const PolicyVerifierOptions& o) {
    EXPECT_EQ(o.project_name, "shop");
    EXPECT_EQ(o.project_version_name, "v2");
    return base::Result<std::vector<av::PolicyEvaluation>>(
        std::vector<av::PolicyEvaluation>{Eval("p-" + m.id(), m.id())});
  };
  f.policies->group_material = [](const api::CraftedMaterial& m, const PolicyVerifierOptions& o) {
    EXPECT_EQ(o.runtime_inputs, nullptr);
    return base::Result<std::vector<av::PolicyEvaluation>>(
        std::vector<av::PolicyEvaluation>{Eval("g-" + m.id(), m.id())});
  };
  auto add = [&](std::string name, std::string value, RuntimeAnnotations ann = {},
                 std::vector<AddOpt> opts = {}) {
    return f.crafter->AddMaterialContractFree(kNoDeadline, "att", "STRING", name, value, kInline,
                                              ann, opts);
  };

  ASSERT_TRUE(add("note", "one", {{"extra", "x"}}).has_value());
  EXPECT_EQ(f.att().materials().at("note").annotations().at("extra"), "x");
  EXPECT_EQ(f.store->stored->attestation().materials().at("note").string().value(), "one");
  // Group evaluations come before the contract's own.
  ASSERT_EQ(f.att().policy_evaluations_size(), 2);
  EXPECT_EQ(f.att().policy_evaluations(0).name(), "g-note");
  EXPECT_EQ(f.att().policy_evaluations(1).name(), "p-note");

  auto dup = add("note", "two");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "material already exists in the attestation: \"note\"");
  EXPECT_TRUE(base::Is(dup.error(), ErrMaterialExists()));

  ASSERT_TRUE(add("other", "o").has_value());
  ASSERT_TRUE(add("note", "two", {}, {WithReplace(true)}).has_value());
  EXPECT_EQ(f.att().materials().at("note").string().value(), "two");
  // The replaced material's evaluations left; the new ones are at the end.
  ASSERT_EQ(f.att().policy_evaluations_size(), 4);
  EXPECT_EQ(f.att().policy_evaluations(0).material_name(), "other");
  EXPECT_EQ(f.att().policy_evaluations(3).name(), "p-note");

  auto fixed = f.crafter->AddMaterialFromContract(kNoDeadline, "att", "fixed", "v", kInline,
                                                  {{"owner", "me"}});
  ASSERT_TRUE(fixed.has_value()) << fixed.error().Message();
  EXPECT_EQ(fixed->annotations().at("owner"), "core");

  auto missing = f.crafter->AddMaterialFromContract(kNoDeadline, "att", "needs", "v", kInline, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "annotations [\"a\"] required for material \"needs\"");
  auto given = f.crafter->AddMaterialFromContract(kNoDeadline, "att", "needs", "v", kInline,
                                                  {{"a", "1"}, {"b", "2"}});
  ASSERT_TRUE(given.has_value()) << given.error().Message();

  auto unknown = f.crafter->AddMaterialFromContract(kNoDeadline, "att", "nope", "v", kInline, {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "material with id \"nope\" not found in the schema");

  auto lower =
      f.crafter->AddMaterialContractFree(kNoDeadline, "att", "string", "x", "v", kInline, {});
  ASSERT_FALSE(lower.has_value());
  EXPECT_TRUE(lower.error().Message().starts_with(
      "\"string\" kind not found. Available options are [\"ARTIFACT\" "))
      << lower.error().Message();

  auto unnamed = add("", "v");
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_TRUE(unnamed->id().starts_with("material-")) << unnamed->id();
  EXPECT_TRUE(f.crafter->IsMaterialInContract("fixed"));
  EXPECT_FALSE(f.crafter->IsMaterialInContract("note"));
}

TEST(Crafter, AutoDetection) {
  Fixture f;
  TempDir dir;
  WriteFile(dir.path() / "bin",
            "\x7f"
            "ELF...");
  // Not a file and no resolvable image: kept as text.
  auto text = f.crafter->AddMaterialContactFreeWithAutoDetectedKind(kNoDeadline, "att", "t",
                                                                    "plain value", kInline, {});
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  EXPECT_EQ(text->material_type(), wc::CraftingSchema::Material::STRING);
  auto file = f.crafter->AddMaterialContactFreeWithAutoDetectedKind(
      kNoDeadline, "att", "b", (dir.path() / "bin").string(), kInline, {});
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_EQ(file->material_type(), wc::CraftingSchema::Material::ARTIFACT);
  // A policy failure ends detection at once.
  f.policies->policy_material = [](const api::CraftedMaterial&, const PolicyVerifierOptions&) {
    return base::Result<std::vector<av::PolicyEvaluation>>(base::Fail("engine broke"));
  };
  auto failed = f.crafter->AddMaterialContactFreeWithAutoDetectedKind(kNoDeadline, "att", "c",
                                                                      "plain", kInline, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "error applying policies to material: engine broke");
  EXPECT_FALSE(f.att().materials().contains("c"));
}

TEST(Crafter, AutoDetectionKeepsLocalPathsOffTheRegistry) {
  Fixture f;
  TempDir dir;
  WriteFile(dir.path() / "notes.txt", "notes");
  std::filesystem::create_directories(dir.path() / "folder");
  const size_t before = DefaultRegistry().Requests().size();
  auto file = f.crafter->AddMaterialContactFreeWithAutoDetectedKind(
      kNoDeadline, "att", "n", (dir.path() / "notes.txt").string(), kInline, {});
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_EQ(file->material_type(), wc::CraftingSchema::Material::ARTIFACT);
  // "notes.txt" relative to the working folder is a valid reference too.
  std::error_code ec;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto relative = f.crafter->AddMaterialContactFreeWithAutoDetectedKind(kNoDeadline, "att", "r",
                                                                        "notes.txt", kInline, {});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative.has_value()) << relative.error().Message();
  EXPECT_EQ(relative->material_type(), wc::CraftingSchema::Material::ARTIFACT);
  EXPECT_EQ(DefaultRegistry().Requests().size(), before);

  // A plain word still asks the default registry, then ends as text.
  auto word = f.crafter->AddMaterialContactFreeWithAutoDetectedKind(kNoDeadline, "att", "w",
                                                                    "plainword", kInline, {});
  ASSERT_TRUE(word.has_value()) << word.error().Message();
  EXPECT_EQ(word->material_type(), wc::CraftingSchema::Material::STRING);
  bool asked = false;
  for (const auto& r : DefaultRegistry().Requests())
    asked |= r == "GET /v2/plainword/manifests/latest";
  EXPECT_TRUE(asked);
}

// Registry logins reach the image crafter: the given server's login, the
// user's login file without one, anonymous access elsewhere, and no
// password in the debug log.
TEST(Crafter, RegistryCredentials) {
  fakeregistry::FakeRegistry reg({.auth = "basic", .user = "alice", .password = "s3cret"});
  reg.Put("app",
          fakeregistry::ImageManifest("application/vnd.oci.image.config.v1+json",
                                      "sha256:" + std::string(64, 'c')),
          "application/vnd.oci.image.manifest.v1+json", "1.0");
  TempDir login_dir;
  WriteFile(login_dir.path() / "config.json",
            R"({"auths":{")" + reg.host() + R"(":{"auth":"YWxpY2U6czNjcmV0"}}})");  // alice:s3cret
  TempDir empty_dir;
  struct Case {
    const char* name;
    std::vector<std::string> oci_auth;  // server, user, password; empty: none
    const std::filesystem::path* docker_config;
    bool ok;
  };
  const Case kCases[] = {
      {"flags", {reg.host(), "alice", "s3cret"}, &empty_dir.path(), true},
      {"no login", {}, &empty_dir.path(), false},
      {"login for another server", {"ghcr.io", "alice", "s3cret"}, &login_dir.path(), false},
      {"login file", {}, &login_dir.path(), true},
  };
  for (const auto& c : kCases) {
    setenv("DOCKER_CONFIG", c.docker_config->c_str(), 1);
    setenv("REGISTRY_AUTH_FILE", (empty_dir.path() / "none.json").c_str(), 1);
    std::vector<std::string> lines;
    std::vector<NewOpt> extra = {
        WithLogger(base::Logger([&](base::Level, std::string_view l) { lines.emplace_back(l); },
                                false, base::Level::kDebug))};
    if (!c.oci_auth.empty()) {
      extra.push_back(WithOCIAuth(c.oci_auth[0], c.oci_auth[1], c.oci_auth[2]));
    }
    Fixture f("", std::move(extra));
    auto m = f.crafter->AddMaterialContractFree(kNoDeadline, "att", "CONTAINER_IMAGE", "img",
                                                reg.host() + "/app:1.0", kInline, {});
    EXPECT_EQ(m.has_value(), c.ok) << c.name << ": " << (m ? "" : m.error().Message());
    if (!m) {
      EXPECT_NE(m.error().Message().find("UNAUTHORIZED"), std::string::npos) << c.name;
    }
    for (const auto& l : lines)
      EXPECT_EQ(l.find("s3cret"), std::string::npos) << c.name << ": " << l;
  }
  unsetenv("DOCKER_CONFIG");
  unsetenv("REGISTRY_AUTH_FILE");
}

TEST(Crafter, AutoDetectionStopsAtAnAcceptedButUnstorableValue) {
  Fixture f;
  auto statement = RendererV02(&f.att(), {}).Statement();
  ASSERT_TRUE(statement.has_value());
  sigstore::Envelope env{.payload_type = std::string(sigstore::kInTotoPayloadType),
                         .payload = sigstore::Base64Encode(StatementPayload(*statement).value()),
                         .signatures = {{.keyid = "", .sig = sigstore::Base64Encode("sig")}}};
  TempDir dir;
  const std::string path = (dir.path() / "att.json").string();
  WriteFile(path, sigstore::EnvelopeToJson(env));

  const api::CASBackend small{.max_size = 16, .name = "tiny"};
  auto refused = f.crafter->AddMaterialContactFreeWithAutoDetectedKind(kNoDeadline, "att", "a",
                                                                       path, small, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), materials::kErrUploadAndCraft))
      << refused.error().Message();
  EXPECT_FALSE(f.att().materials().contains("a"));

  auto accepted = f.crafter->AddMaterialContactFreeWithAutoDetectedKind(kNoDeadline, "att", "a",
                                                                        path, kInline, {});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
  EXPECT_EQ(accepted->material_type(), wc::CraftingSchema::Material::ATTESTATION);
}

TEST(Crafter, ArchiveImport) {
  TempDir src;
  WriteFile(src.path() / "reports/a.json", "{\"r\":1}");
  WriteFile(src.path() / "other/a.json", "{\"o\":1}");
  WriteFile(src.path() / "z/b.json", "{\"b\":1}");
  fs::create_directories(src.path() / "emptydir");
  WriteFile(src.path() / "empty/e.json", "");
  const std::string s = src.path().string();
  ASSERT_EQ(Shell("cd " + s + " && tar -czf all.tgz reports other z emptydir empty"), 0);
  ASSERT_EQ(Shell("cd " + s + " && tar -cf nothing.tar emptydir empty"), 0);
  const materials::Limits limits{.max_entries = 100, .max_total_size = 1 << 20};

  struct Case {
    const char* name;
    std::vector<std::string> existing;
    const char* material_name;
    bool evidence;
    std::vector<std::string> want;  // entry materials in order
    const char* want_evidence;
  };
  const Case cases[] = {
      {"same base names", {}, "scan", false, {"scan", "scan-1", "scan-2"}, ""},
      {"name taken", {"scan"}, "scan", false, {"scan-1", "scan-2", "scan-3"}, ""},
      {"cleaned name and evidence",
       {},
       "My Scan!",
       true,
       {"my-scan", "my-scan-1", "my-scan-2"},
       "my-scan-archive"},
      {"empty name", {}, "", true, {"material", "material-1", "material-2"}, "material-archive"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    for (const auto& n : tc.existing) {
      ASSERT_TRUE(
          f.crafter->AddMaterialContractFree(kNoDeadline, "att", "STRING", n, "v", kInline, {})
              .has_value());
    }
    const int writes = f.store->writes;
    std::vector<AddOpt> opts;
    if (tc.evidence) opts.push_back(WithSourceArchiveEvidence());
    auto got = f.crafter->AddMaterialsFromArchive(kNoDeadline, "att", "ARTIFACT", tc.material_name,
                                                  s + "/all.tgz", materials::Format::kTarGz,
                                                  kInline, {{"team", "core"}}, limits, opts);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(f.store->writes, writes + 1);
    std::vector<std::string> ids;
    for (const auto& m : *got) ids.push_back(m.id());
    EXPECT_EQ(ids, tc.want);
    // Sorted by path: other/a.json, reports/a.json, z/b.json.
    EXPECT_EQ(f.att().materials().at(tc.want[0]).artifact().name(), "a.json");
    EXPECT_EQ(f.att().materials().at(tc.want[1]).artifact().content(), "{\"r\":1}");
    EXPECT_EQ(f.att().materials().at(tc.want[2]).annotations().at("team"), "core");
    if (tc.evidence) {
      const auto& ev = f.att().materials().at(tc.want_evidence);
      EXPECT_EQ(ev.material_type(), wc::CraftingSchema::Material::EVIDENCE);
      EXPECT_EQ(ev.annotations().at("quillbeam.material.references"),
                tc.want[0] + "," + tc.want[1] + "," + tc.want[2]);
      EXPECT_FALSE(ev.annotations().contains("team"));
      for (const auto& n : tc.want) {
        EXPECT_EQ(f.att().materials().at(n).annotations().at("quillbeam.material.references"),
                  tc.want_evidence);
      }
    }
  }

  Fixture f;
  auto none =
      f.crafter->AddMaterialsFromArchive(kNoDeadline, "att", "ARTIFACT", "scan", s + "/nothing.tar",
                                         materials::Format::kTar, kInline, {}, limits);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "archive \"" + s + "/nothing.tar\" contains no processable entries");
  auto kind = f.crafter->AddMaterialsFromArchive(kNoDeadline, "att", "NOPE", "scan", s + "/all.tgz",
                                                 materials::Format::kTarGz, kInline, {}, limits);
  ASSERT_FALSE(kind.has_value());
  EXPECT_TRUE(kind.error().Message().starts_with("\"NOPE\" kind not found."));
}

TEST(Crafter, ArchiveImportIsAllOrNothing) {
  TempDir src;
  WriteFile(src.path() / "a.json", "{}");
  WriteFile(src.path() / "b.json", "{}");
  WriteFile(src.path() / "c.json", "{}");
  const std::string s = src.path().string();
  ASSERT_EQ(Shell("cd " + s + " && zip -q all.zip a.json b.json c.json"), 0);
  const materials::Limits limits{.max_entries = 100, .max_total_size = 1 << 20};

  struct Case {
    const char* name;
    const char* kind;
    std::function<void(Fixture&)> arrange;
    const char* want_prefix;
  };
  const Case cases[] = {
      {"a policy refuses the second entry", "ARTIFACT",
       [](Fixture& f) {
         f.policies->policy_material = [](const api::CraftedMaterial& m,
                                          const PolicyVerifierOptions&) {
           if (m.id() == "scan-1") {
             return base::Result<std::vector<av::PolicyEvaluation>>(base::Fail("policy broke"));
           }
           return base::Result<std::vector<av::PolicyEvaluation>>(
               std::vector<av::PolicyEvaluation>{Eval("p", m.id())});
         };
         f.policies->group_material = [](const api::CraftedMaterial& m,
                                         const PolicyVerifierOptions&) {
           return base::Result<std::vector<av::PolicyEvaluation>>(
               std::vector<av::PolicyEvaluation>{Eval("g", m.id())});
         };
       },
       "staging entry \"b.json\" as material \"scan-1\": error applying policies to material: "
       "policy broke"},
      {"the kind refuses the entries", "ATTESTATION", [](Fixture&) {},
       "staging entry \"a.json\" as material \"scan\": "},
      {"the write fails", "ARTIFACT", [](Fixture& f) { f.store->fail_writes = true; },
       "failed to persist crafting state: disk full"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    ASSERT_TRUE(
        f.crafter->AddMaterialContractFree(kNoDeadline, "att", "STRING", "keep", "v", kInline, {})
            .has_value());
    const auto before_materials = f.att().materials().size();
    const auto before_evals = f.att().policy_evaluations_size();
    const int writes = f.store->writes;
    tc.arrange(f);
    auto got = f.crafter->AddMaterialsFromArchive(kNoDeadline, "att", tc.kind, "scan",
                                                  s + "/all.zip", materials::Format::kZip, kInline,
                                                  {}, limits, {WithSourceArchiveEvidence()});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(tc.want_prefix)) << got.error().Message();
    EXPECT_EQ(f.att().materials().size(), before_materials);
    EXPECT_EQ(f.att().policy_evaluations_size(), before_evals);
    EXPECT_EQ(f.store->writes, writes);
  }
}

TEST(Crafter, StatementPolicyMerge) {
  struct Case {
    const char* name;
    std::vector<av::PolicyEvaluation> before;
    std::vector<av::PolicyEvaluation> direct;
    std::vector<av::PolicyEvaluation> grouped;
    // name/material/message of the result, in order.
    std::vector<std::string> want;
  };
  auto key = [](const av::PolicyEvaluation& e) {
    return e.name() + "/" + e.material_name() + "/" +
           (e.violations().empty() ? "" : e.violations(0).message());
  };
  const Case cases[] = {
      {"nothing new keeps the list, deduplicating statement results",
       {Eval("m", "mat"), Eval("s"), Eval("s")},
       {},
       {},
       {"m/mat/", "s//"}},
      {"push result replaces init result, before material results",
       {Eval("m", "mat"), Eval("s", "", {}, "init")},
       {Eval("s", "", {}, "push")},
       {},
       {"s//push", "m/mat/"}},
      {"different arguments are kept apart",
       {Eval("s", "", {{"x", "1"}})},
       {Eval("s", "", {{"x", "2"}})},
       {},
       {"s//", "s//"}},
      {"first of matching new evaluations wins, groups after direct",
       {},
       {Eval("s", "", {}, "direct"), Eval("s", "", {}, "again")},
       {Eval("s", "", {}, "group"), Eval("g")},
       {"s//direct", "g//"}},
      {"a kept material result shadows a later statement result",
       {Eval("s", "mat"), Eval("s")},
       {},
       {},
       {"s/mat/"}},
      {"material results are never deduplicated",
       {Eval("m", "mat"), Eval("m", "mat")},
       {Eval("m")},
       {},
       {"m//", "m/mat/", "m/mat/"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    auto* att = f.crafter->crafting_state()->get()->mutable_attestation();
    for (const auto& e : tc.before) *att->add_policy_evaluations() = e;
    f.policies->policy_statement = [&] {
      return base::Result<std::vector<av::PolicyEvaluation>>(tc.direct);
    };
    f.policies->group_statement = [&] {
      return base::Result<std::vector<av::PolicyEvaluation>>(tc.grouped);
    };
    const int writes = f.store->writes;
    auto st = f.crafter->EvaluateAttestationPolicies(kNoDeadline, "att", {}, EvalPhase::kPush);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(f.store->writes, writes + 1);
    std::vector<std::string> got;
    for (const auto& e : f.att().policy_evaluations()) got.push_back(key(e));
    EXPECT_EQ(got, tc.want);
    EXPECT_EQ(f.policies->seen.back().eval_phase, EvalPhase::kPush);
  }

  Fixture f;
  *f.crafter->crafting_state()->get()->mutable_attestation()->add_policy_evaluations() = Eval("s");
  f.policies->group_statement = [] {
    return base::Result<std::vector<av::PolicyEvaluation>>(base::Fail("group broke"));
  };
  auto st = f.crafter->EvaluateAttestationPolicies(kNoDeadline, "att", {}, EvalPhase::kInit);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "evaluating policy groups in statement: group broke");
  EXPECT_EQ(f.att().policy_evaluations_size(), 1);
}

TEST(Crafter, DefaultPolicyEngineRefusesAttachedPolicies) {
  auto store = std::make_shared<MemoryStore>();
  TempDir dir;
  auto c = NewCrafter(store, nullptr, {WithWorkingDir(dir.path().string())}).value();
  runners::Generic runner;
  wc::CraftingSchema contract =
      Contract(R"pb(policies { materials { ref: "quillbeam://sbom-check" } })pb");
  av::WorkflowMetadata wf = Workflow();
  ASSERT_TRUE(c->Init(kNoDeadline, {.wf_info = &wf, .schema_v1 = &contract, .runner = &runner})
                  .has_value());
  auto m = c->AddMaterialContractFree(kNoDeadline, "att", "STRING", "n", "v", kInline, {});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(),
            "error applying policies to material: no policy engine available to evaluate the "
            "contract's policies");
}

struct FakeCollector : Collector {
  std::string id;
  std::function<base::Status(Crafter&)> run;
  int calls = 0;
  base::Status Collect(Deadline, Crafter& c, std::string_view, const api::CASBackend&) override {
    ++calls;
    return run(c);
  }
  std::string ID() const override { return id; }
};

TEST(Crafter, Collectors) {
  std::vector<std::string> lines;
  base::Logger log([&](base::Level, std::string_view l) { lines.emplace_back(l); }, false,
                   base::Level::kDebug);
  Fixture f;
  auto failing = std::make_shared<FakeCollector>();
  failing->id = "broken";
  failing->run = [](Crafter&) -> base::Status { return base::Fail("no platform"); };
  auto adding = std::make_shared<FakeCollector>();
  adding->id = "adder";
  adding->run = [](Crafter& c) -> base::Status {
    TRY(c.AddMaterialContractFree(kNoDeadline, "att", "STRING", "collected", "v", kInline, {}));
    return base::Ok();
  };
  auto c = NewCrafter(f.store, nullptr, {WithLogger(log)}).value();
  c->RegisterCollectors({failing, adding});
  c->RunCollectors(kNoDeadline, "att", kInline);
  EXPECT_EQ(failing->calls, 1);
  EXPECT_EQ(adding->calls, 1);
  // Reloaded after the collectors: the crafter holds what they stored.
  EXPECT_TRUE(c->crafting_state()->get()->attestation().materials().contains("collected"));
  bool warned = false;
  for (const auto& l : lines) {
    if (l.find("collector failed") != std::string::npos && l.find("broken") != std::string::npos)
      warned = true;
  }
  EXPECT_TRUE(warned);

  // Without a stored state no collector runs.
  auto empty = NewCrafter(std::make_shared<MemoryStore>(), nullptr).value();
  empty->RegisterCollectors({adding});
  empty->RunCollectors(kNoDeadline, "att", kInline);
  EXPECT_EQ(adding->calls, 1);
}

TEST(Crafter, RuntimeInputsReachOnlyTheContractPolicies) {
  Fixture f;
  auto holder = std::make_shared<int>(0);
  // The inputs are only handed through, so any address stands for them.
  std::shared_ptr<const policies::RuntimeInputs> inputs(
      holder, reinterpret_cast<const policies::RuntimeInputs*>(holder.get()));
  std::vector<const policies::RuntimeInputs*> policy_seen, group_seen;
  f.policies->policy_material = [&](const api::CraftedMaterial&, const PolicyVerifierOptions& o) {
    policy_seen.push_back(o.runtime_inputs.get());
    return base::Result<std::vector<av::PolicyEvaluation>>(std::vector<av::PolicyEvaluation>{});
  };
  f.policies->group_material = [&](const api::CraftedMaterial&, const PolicyVerifierOptions& o) {
    group_seen.push_back(o.runtime_inputs.get());
    return base::Result<std::vector<av::PolicyEvaluation>>(std::vector<av::PolicyEvaluation>{});
  };
  ASSERT_TRUE(f.crafter
                  ->AddMaterialContractFree(kNoDeadline, "att", "STRING", "n", "v", kInline, {},
                                            {WithRuntimeInputs(inputs)})
                  .has_value());
  ASSERT_EQ(policy_seen.size(), 1u);
  EXPECT_EQ(policy_seen[0], inputs.get());
  ASSERT_EQ(group_seen.size(), 1u);
  EXPECT_EQ(group_seen[0], nullptr);
}

TEST(Crafter, ResolveEnvVarsWritesTheState) {
  Fixture f("env_allow_list: \"QB_CRAFTER_TEST_VAR\"");
  ::setenv("QB_CRAFTER_TEST_VAR", "yes", 1);
  const int writes = f.store->writes;
  auto st = f.crafter->ResolveEnvVars(kNoDeadline, "att");
  ::unsetenv("QB_CRAFTER_TEST_VAR");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(f.store->writes, writes + 1);
  EXPECT_EQ(f.store->stored->attestation().env_vars().at("QB_CRAFTER_TEST_VAR"), "yes");
}

TEST(Crafter, FailedWriteFailsTheAdd) {
  Fixture f;
  f.store->fail_writes = true;
  auto m = f.crafter->AddMaterialContractFree(kNoDeadline, "att", "STRING", "n", "v", kInline, {});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "failed to persist crafting state: disk full");
  EXPECT_FALSE(f.store->stored->attestation().materials().contains("n"));
}

TEST(Crafter, StatementOfInitialisedStateRenders) {
  Fixture f;
  RendererV02 r(&f.att(), {});
  auto st = r.Statement();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->subject(0).name(), "quillbeam.workflow.build");
}

}  // namespace
}  // namespace qb::crafter
