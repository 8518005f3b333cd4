/*
 * Gives policies functions that query platform services, download artifacts and run AI evaluations
 * while a policy is being evaluated. RegisterBuiltins declares each function to the engine and
 * pairs it with an Impl, a closure over a copy of the action options. When a policy calls one, the
 * matching call function checks the operands, builds a protobuf request, sends it and passes the
 * answer to the result callback as a rego value. Bad operands are refused before a client is
 * obtained. A failed remote call fails the built-in, except that a failed effective-assessments
 * lookup normally yields an empty array.
 */
#include "platform/builtins/builtins.h"

#include <google/protobuf/util/json_util.h>

#include <cctype>
#include <cstdlib>
#include <thread>

#include "api/call_channel.h"
#include "backend/v1/agents.pb.h"
#include "backend/v1/assessment.pb.h"
#include "backend/v1/async_operations.pb.h"
#include "backend/v1/compliance.pb.h"
#include "backend/v1/evidence.pb.h"
#include "base/utf8.h"
#include "controlplane/v1/cas_redirect.grpc.pb.h"
#include "frame/connection.h"
#include "http/client.h"
#include "membudget/budget.h"
#include "platform/builtins/field_json.h"
#include "rego/json.h"
#include "sigstore/encoding.h"

namespace qb::platform::builtins {

namespace pb = backend::v1;
using policies::engine::builtins::ContextOf;
using policies::engine::builtins::ResultCallback;
using ::rego::Kind;
using ::rego::Value;

namespace {

// A request object's value, as the query built-ins read it.
struct Arg {
  // ReadRequest sets exactly one of the three, by the kind of the value; the readers below tell
  // the kinds apart by which one is set.
  std::optional<std::string> text;
  std::optional<bool> flag;
  std::optional<std::vector<std::string>> list;
};

// Collects the fields of the first operand by key. Strings, arrays and, with flags, booleans are
// accepted; a number or null fails the whole call, even under a key that is not read later. A key
// no caller asks for passes unnoticed if its value is of an accepted kind. So {"limit": "10"} is
// read and {"limit": 10} is refused.
base::Result<std::map<std::string, Arg>> ReadRequest(std::span<const Value> ops, bool flags) {
  if (ops.empty() || !ops[0].Is(Kind::kObject)) return base::Fail("request must be an object");
  std::map<std::string, Arg> out;
  for (const auto& [k, v] : ops[0].Fields()) {
    if (!k.Is(Kind::kString)) return base::Fail("request keys must be strings");
    Arg a;
    if (v.Is(Kind::kString)) {
      a.text = v.AsString();
    } else if (flags && v.Is(Kind::kBool)) {
      a.flag = v.IsTrue();
    } else if (v.Is(Kind::kArray)) {
      // The list is created before the loop so that an empty array still counts as present.
      // Elements that are not strings are dropped: ["a", 1, "b"] becomes a and b.
      a.list.emplace();
      for (const auto& e : v.Items())
        if (e.Is(Kind::kString)) a.list->push_back(e.AsString());
    } else {
      return base::Fail("not supported type");
    }
    out.emplace(k.AsString(), std::move(a));
  }
  return out;
}

// A known key holding a value of another kind than its table says.
base::Status WrongKind(const std::string& key) {
  return base::Failf("{} has an unsupported type", key);
}

// Keeps a missing key apart from a mistyped one: the first gives an empty optional, which callers
// leave out of the request, the second an error. An empty string counts as present and is set.
base::Result<std::optional<std::string>> TextOf(const std::map<std::string, Arg>& req,
                                                const std::string& key) {
  auto it = req.find(key);
  if (it == req.end()) return std::optional<std::string>();
  if (!it->second.text) return base::Fail(WrongKind(key).error());
  return it->second.text;
}

// Callers test the optional and not the flag in it, so an explicit false is still set on the
// request, unlike a missing key.
base::Result<std::optional<bool>> FlagOf(const std::map<std::string, Arg>& req,
                                         const std::string& key) {
  auto it = req.find(key);
  if (it == req.end()) return std::optional<bool>();
  if (!it->second.flag) return base::Fail(WrongKind(key).error());
  return it->second.flag;
}

// Text or list of text (a flag is ignored); none when absent.
std::optional<std::vector<std::string>> ListOf(const std::map<std::string, Arg>& req,
                                               const std::string& key) {
  auto it = req.find(key);
  if (it == req.end()) return std::nullopt;
  if (it->second.text) return std::vector<std::string>{*it->second.text};
  return it->second.list;
}

// An optionally signed decimal integer at the start of the text (blanks
// skipped, the rest ignored), as its low 32 bits.
std::optional<int32_t> LeadingInt(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
  bool neg = false;
  // The sign is consumed whether it is plus or minus, and must be followed directly by a digit:
  // "+25abc" gives 25, "- 3" gives nothing.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); i++)
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  // Negation in unsigned arithmetic, which wraps where signed arithmetic could overflow. For "-3",
  // v becomes 2^64 - 3, whose low 32 bits read as -3.
  if (neg) v = ~v + 1;
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// The last step of the evidence and compliance calls. The callback's status becomes the status of
// the built-in, so a failure to take the value is passed on.
base::Status Deliver(const ResultCallback& result, const google::protobuf::Message& m) {
  return result(::rego::FromJson(FieldTagJSON(m)));
}

// No key is required: those present are copied to the request and an empty object sends an empty
// request. A wrong kind under a text or flag key, such as a list under search, ends the call
// before anything is sent.
base::Status EvidenceCall(const ActionOpts& opts, const ::rego::BuiltinContext& bctx,
                          std::span<const Value> ops, const ResultCallback& result) {
  auto req = TRY(ReadRequest(ops, /*flags=*/true));
  pb::EvidenceServiceListRequest r;
  if (auto v = TRY(TextOf(req, "project_name"))) r.set_project_name(*v);
  if (auto v = TRY(TextOf(req, "project_version_name"))) r.set_project_version_name(*v);
  if (auto v = TRY(FlagOf(req, "latest"))) r.set_latest(*v);
  if (auto v = TRY(TextOf(req, "search"))) r.set_search(*v);
  if (auto v = TRY(FlagOf(req, "hide_attestation"))) r.set_hide_attestation(*v);
  if (auto v = TRY(TextOf(req, "product_id"))) r.set_product_id(*v);
  if (auto v = TRY(TextOf(req, "product_version_id"))) r.set_product_version_id(*v);
  if (auto it = req.find("kind"); it != req.end()) {
    pb::MaterialType t;
    // An unknown name is treated differently by form. As a single string it is sent as enum number
    // 0, while inside a list it is dropped, so "NOPE" adds one entry and ["NOPE"] adds none.
    if (it->second.text) {
      r.add_kind(pb::MaterialType_Parse(*it->second.text, &t) ? t : pb::MaterialType(0));
    } else if (it->second.list) {
      for (const auto& k : *it->second.list)
        if (pb::MaterialType_Parse(k, &t)) r.add_kind(t);
    }
  }
  if (auto names = ListOf(req, "workflow_name"))
    for (const auto& n : *names) r.add_workflow_name(n);
  // The limit has to arrive as text, because ReadRequest refuses numbers. Text without a leading
  // integer leaves the limit unset and raises no error.
  if (auto v = TRY(TextOf(req, "limit"))) {
    if (auto n = LeadingInt(*v)) r.mutable_pagination()->set_limit(*n);
  }
  if (auto v = TRY(TextOf(req, "cursor"))) r.mutable_pagination()->set_cursor(*v);
  auto client = TRY(opts.GetEvidenceClient());
  auto resp = client->List(ContextOf(bctx), r);
  if (!resp) return base::Fail(base::Wrap("failed to call evidence endpoint", resp.error()));
  return Deliver(result, *resp);
}

// Built like EvidenceCall, but booleans are refused under any key, as this request reads no flags.
// A single string under framework_ids counts as a list of one.
base::Status ComplianceCall(const ActionOpts& opts, const ::rego::BuiltinContext& bctx,
                            std::span<const Value> ops, const ResultCallback& result) {
  auto req = TRY(ReadRequest(ops, /*flags=*/false));
  pb::GetFrameworkComplianceRequest r;
  if (auto v = TRY(TextOf(req, "project_version_id"))) r.set_project_version_id(*v);
  if (auto v = TRY(TextOf(req, "project_name"))) r.set_project_name(*v);
  if (auto v = TRY(TextOf(req, "project_version_name"))) r.set_project_version_name(*v);
  if (auto ids = ListOf(req, "framework_ids"))
    for (const auto& id : *ids) r.add_framework_ids(id);
  auto client = TRY(opts.GetComplianceClient());
  auto resp = client->GetFrameworkCompliance(ContextOf(bctx), r);
  if (!resp)
    return base::Fail(base::Wrap("failed to call project compliance endpoint", resp.error()));
  return Deliver(result, *resp);
}

// Reads the operand itself instead of using ReadRequest, because lookups holds nested objects and
// because unknown keys are errors here, at both levels. Fields may come in any order, so the
// required ones are checked only after the loop.
base::Status EffectiveCall(const ActionOpts& opts, const ::rego::BuiltinContext& bctx,
                           std::span<const Value> ops, const ResultCallback& result) {
  if (ops.empty() || !ops[0].Is(Kind::kObject)) return base::Fail("request must be an object");
  pb::AssessmentServiceListEffectiveRequest r;
  bool has_lookups = false;
  for (const auto& [k, v] : ops[0].Fields()) {
    if (!k.Is(Kind::kString)) return base::Fail("request keys must be strings");
    const std::string& key = k.AsString();
    if (key == "lookups") {
      if (!v.Is(Kind::kArray)) return base::Fail("lookups must be an array");
      for (const auto& e : v.Items()) {
        if (!e.Is(Kind::kObject)) return base::Fail("each lookup entry must be an object");
        pb::EffectiveAssessmentLookup l;
        for (const auto& [lk, lv] : e.Fields()) {
          if (!lk.Is(Kind::kString)) return base::Fail("lookup keys must be strings");
          const std::string& name = lk.AsString();
          if (!lv.Is(Kind::kString)) return base::Failf("{} must be a string", name);
          if (name == "external_id") {
            l.set_external_id(lv.AsString());
          } else if (name == "identity") {
            l.set_identity(lv.AsString());
          } else {
            return base::Failf("unsupported field {} in lookup entry", base::Quote(name));
          }
        }
        // An unset protobuf string reads as empty, so this one test covers both a missing key and
        // an explicit empty string.
        if (l.external_id().empty() || l.identity().empty())
          return base::Fail("each lookup entry must set external_id and identity");
        *r.add_lookups() = std::move(l);
        has_lookups = true;
      }
      continue;
    }
    if (key != "finding_type" && key != "project_name" && key != "project_version_name")
      return base::Failf("unsupported field {} in quillbeam.effective_assessments request",
                         base::Quote(key));
    if (!v.Is(Kind::kString)) return base::Failf("{} must be a string", key);
    const std::string& text = v.AsString();
    if (key == "finding_type") {
      // The name is tried as written and then with the prefix, so both FINDING_TYPE_X and the
      // short X are accepted for one enum value.
      pb::FindingType t;
      if (!pb::FindingType_Parse(text, &t) && !pb::FindingType_Parse("FINDING_TYPE_" + text, &t))
        return base::Failf("unknown finding_type {}", base::Quote(text));
      r.set_finding_type(t);
    } else if (key == "project_name") {
      r.set_project_name(text);
    } else {
      r.set_project_version_name(text);
    }
  }
  if (r.project_name().empty()) return base::Fail("project_name is required");
  // Zero is the value of an unset enum field, so a name that parses to number 0 is refused like a
  // missing one.
  if (r.finding_type() == 0) return base::Fail("finding_type is required");
  // A missing lookups key and an empty array both end here without a remote call. This comes after
  // the required fields are checked, so an incomplete request fails even when it has nothing to
  // look up.
  if (!has_lookups) return result(Value::Array({}));
  base::Context ctx = ContextOf(bctx);
  auto client = TRY(opts.GetAssessmentsClient());
  auto resp = client->ListEffective(ctx, r);
  if (!resp) {
    // The context is asked first because a cancelled or expired evaluation has to stop with an
    // error. For other failures the policy goes on with an empty array, as if there were no
    // assessments, and only a debug line tells of it.
    if (auto err = ctx.Err()) return base::Fail(*err);
    opts.Logger().Debug(
        "quillbeam.effective_assessments lookup failed, continuing without assessment suppression",
        {{"error", resp.error()}});
    return result(Value::Array({}));
  }
  google::protobuf::util::JsonPrintOptions jo;
  // The printer's default is lowerCamelCase, which would turn a field like external_id into
  // externalId; policies see the names as the proto file spells them.
  jo.preserve_proto_field_names = true;
  std::vector<Value> entries;
  for (const auto& e : resp->results()) {
    std::string json;
    if (auto st = google::protobuf::util::MessageToJsonString(e, &json, jo); !st.ok())
      return base::Fail(base::Wrap("failed to marshal effective assessment entry",
                                   base::Error::New(std::string(st.message()))));
    entries.push_back(TRY(::rego::ParseJson(json)));
  }
  return result(Value::Array(std::move(entries)));
}

// Applied to the URL the control plane returns, and also handed to the fetch as its own URL check.
// A URL that does not parse gets the same error as one with another scheme.
base::Status CheckHTTPURL(const std::string& url) {
  auto p = http::ParseUrl(url);
  if (!p || (p->scheme != "http" && p->scheme != "https"))
    return base::Fail("only http and https download URLs are supported");
  return base::Ok();
}

// Works in two steps: the control plane gives a download URL for the digest, then the content is
// fetched from that URL over HTTP.
base::Status DownloadCall(const ActionOpts& opts, const ::rego::BuiltinContext& bctx,
                          std::span<const Value> ops, const ResultCallback& result) {
  if (ops.empty() || !ops[0].Is(Kind::kString)) return base::Fail("digest must be a string");
  const std::string& digest = ops[0].AsString();
  // Checked at the time of the call and not at registration, so policies that never download can
  // run without a connection.
  if (!opts.global || !opts.global->cp_connection)
    return base::Fail("no connection to the control plane: run quillbeam auth login");
  namespace cp = controlplane::v1;
  cp::GetDownloadURLRequest req;
  req.set_digest(digest);
  req.set_scope_to_digest(true);
  base::Context ctx = ContextOf(bctx);
  api::CallContext cctx;
  // The two deadlines are on different clocks, so the time left is measured on the context's clock
  // and added to the system time: 30 seconds left at 12:00:00 gives 12:00:30. Without a deadline
  // cctx keeps its default.
  if (ctx.HasDeadline())
    cctx.deadline = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        ctx.Deadline() - base::Context::Clock::now());
  auto resp = api::Call(*opts.global->cp_connection, &cp::CASRedirectService::Stub::GetDownloadURL,
                        req, cctx);
  if (!resp) return base::Fail(base::Wrap("CAS GetDownloadURL call failed", resp.error()));
  const std::string& url = resp->result().url();
  if (url.empty()) return base::Failf("empty download URL returned for digest {}", digest);
  TRY_WRAP("failed to download artifact", CheckHTTPURL(url));
  // The evaluation's context does not bound the download, nor its memory
  // bound the transfer: the download's own limit does. What the policy is
  // handed counts against the evaluation again.
  auto got = [&] {
    // The guard lives until the lambda returns, which is why the fetch is wrapped in one: the
    // exemption ends before the body is checked and converted.
    membudget::Unbounded own_limit;
    return http::Fetch(base::Context::Background(), {.url = url},
                       {.timeout = kDownloadTimeout,
                        .max_body = static_cast<size_t>(kMaxArtifactBytes) + 1,
                        .max_error_body = 64 << 10,
                        .truncate_body = true,
                        .max_redirects = 10,
                        .check_url = CheckHTTPURL});
  }();
  if (!got) return base::Fail(base::Wrap("failed to download artifact", got.error()));
  if (got->status != 200) return base::Failf("failed to download artifact: HTTP {}", got->status);
  // The fetch may read one byte more than the maximum and then truncates, so a longer body shows
  // that the artifact is too large without reading it whole. A body of exactly kMaxArtifactBytes
  // is accepted.
  if (static_cast<int64_t>(got->body.size()) > kMaxArtifactBytes)
    return base::Failf("artifact exceeds maximum download size ({} bytes)", kMaxArtifactBytes);
  // A policy string holds text, so content that is not valid UTF-8 is returned as base64. The
  // result does not say which form it has.
  if (base::IsValidUtf8(got->body)) return result(Value::Str(std::move(got->body)));
  return result(Value::Str(sigstore::Base64Encode(got->body)));
}

// Writes 125 seconds as 2m5s. Hours are not split off, so 3600 seconds becomes 60m0s.
std::string FormatWait(std::chrono::seconds s) {
  auto m = s.count() / 60;
  return fmt::format("{}m{}s", m, s.count() % 60);
}

// Starts an evaluation on the platform and blocks until the operation ends, fails or exceeds
// kPromptMaxWait. Time and waiting both come from clock, so a caller can supply one that does not
// really sleep.
base::Status PromptCall(const ActionOpts& opts, const WaitClock& clock,
                        const ::rego::BuiltinContext& bctx, std::span<const Value> ops,
                        const ResultCallback& result) {
  // The engine's operands are the arguments and, when the call's value is
  // used, the term that receives it; the message counts them less one.
  size_t operands = ops.size() + (bctx.result_used ? 1 : 0);
  if (operands != 3)
    return base::Failf("expected 2 arguments (evidence, prompt), got {}", operands - 1);
  // Three operands mean that ops holds at least two entries, so both reads are in range.
  if (!ops[0].Is(Kind::kString)) return base::Fail("evidence must be a string");
  if (!ops[1].Is(Kind::kString)) return base::Fail("prompt must be a string");
  base::Context ctx = ContextOf(bctx);
  pb::AgentsServiceEvaluateEvidenceRequest req;
  const std::string& evidence = ops[0].AsString();
  // The prefix alone decides: text beginning with sha256: is sent as a digest, anything else as
  // the evidence itself.
  if (evidence.starts_with("sha256:")) {
    req.set_digest(evidence);
  } else {
    req.set_content(evidence);
  }
  req.set_prompt(ops[1].AsString());
  req.set_policy_structured_result(true);
  auto agents = TRY(opts.GetAgentsClient());
  auto started = agents->EvaluateEvidence(ctx, req);
  if (!started) return base::Fail(base::Wrap("failed to start AI evaluation", started.error()));
  const std::string& op_id = started->operation_id();
  opts.Logger().Info("Policy evaluation started, waiting for results...",
                     {{"operation_id", op_id}});
  auto ops_client = TRY(opts.GetAsyncOperationsClient());
  // Counted from after the start call. The limit is tested only between polls, so it does not cut
  // short a request or a wait already under way.
  auto deadline = clock.now() + kPromptMaxWait;
  while (clock.now() <= deadline) {
    pb::AsyncOperationsServiceGetOperationRequest get;
    get.set_operation_id(op_id);
    auto st = ops_client->GetOperation(ctx, get);
    if (!st) return base::Fail(base::Wrap("failed to get operation status", st.error()));
    if (!st->has_operation()) return base::Fail("operation status answer holds no operation");
    const auto& op = st->operation();
    switch (op.status()) {
      case pb::ASYNC_OPERATION_STATUS_PENDING:
      case pb::ASYNC_OPERATION_STATUS_RUNNING:
      case pb::ASYNC_OPERATION_STATUS_QUEUED:
        TRY(clock.wait(ctx, kPromptPollInterval));
        // This continues the while loop, not the switch: the status is asked for again after the
        // wait. A cancelled context makes the wait fail, and TRY ends the call with that error.
        continue;
      case pb::ASYNC_OPERATION_STATUS_COMPLETED: {
        opts.Logger().Info("Policy evaluation completed", {{"operation_id", op_id}});
        if (!op.has_output()) return base::Fail("operation completed but output is empty");
        // Parsing with exceptions turned off gives a discarded value for malformed text, so the
        // failure is tested here and not caught.
        auto out = base::Json::parse(op.output(), nullptr, false);
        if (out.is_discarded() || !out.is_object())
          return base::Fail(base::Wrap("failed to unmarshal evaluation result",
                                       base::Error::New("the output is not a JSON object")));
        std::string text;
        // The output is an envelope whose response field holds the agent's reply as a string. A
        // missing field leaves the text empty; one of another type is an error.
        if (auto r = out.find("response"); r != out.end()) {
          if (!r->is_string())
            return base::Fail(base::Wrap("failed to unmarshal evaluation result",
                                         base::Error::New("\"response\" is not a string")));
          text = r->get<std::string>();
        }
        // A reply that is itself JSON reaches the policy as a structured value, so {"ok": true}
        // becomes an object whose fields can be read. Any other text is passed on as a plain
        // string.
        if (auto v = ::rego::ParseJson(text); v) return result(std::move(*v));
        return result(Value::Str(std::move(text)));
      }
      case pb::ASYNC_OPERATION_STATUS_FAILED:
        return base::Failf("AI evaluation failed: {}",
                           op.has_error_message() && !op.error_message().empty()
                               ? op.error_message()
                               : std::string("unknown error"));
      case pb::ASYNC_OPERATION_STATUS_SKIPPED:
        return base::Fail("AI evaluation skipped because a required prerequisite is unavailable");
      default: {
        // The generated name function returns an empty string for a number outside the enum, in
        // which case the number itself is reported.
        const std::string& name = pb::AsyncOperationStatus_Name(op.status());
        return base::Failf("unexpected operation status: {}",
                           name.empty() ? std::to_string(op.status()) : name);
      }
    }
  }
  return base::Failf("AI evaluation timed out after {}", FormatWait(kPromptMaxWait));
}

// Gives the generic lambdas below the fixed signature of an Impl. The callable is copied into the
// closure together with everything it captured.
template <class F>
Impl Bind(F f) {
  return [f](const ::rego::BuiltinContext& bctx, std::span<const Value> ops,
             const ResultCallback& result) { return f(bctx, ops, result); };
}

}  // namespace

// Uses the steady clock, so that a change of the system time neither shortens nor lengthens a
// wait.
WaitClock WaitClock::Real() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](const base::Context& ctx, std::chrono::steady_clock::duration d) -> base::Status {
            auto until = std::chrono::steady_clock::now() + d;
            while (std::chrono::steady_clock::now() < until) {
              // The context is checked before each slice of at most 50 ms, so a cancellation is
              // noticed soon even in a long wait. The last slice is only what remains: 120 ms is
              // slept as roughly 50, 50 and 20.
              if (auto err = ctx.Err()) return base::Fail(*err);
              std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                  until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
            }
            // Catches a cancellation during the last slice, and one before a wait of zero length,
            // which never enters the loop.
            if (auto err = ctx.Err()) return base::Fail(*err);
            return base::Ok();
          }};
}

// The options are captured by value because the Impl is used after this function returns, when a
// reference could dangle. The factories below do the same.
Impl EvidenceImpl(const ActionOpts& opts) {
  return Bind([opts](const auto& b, auto o, const auto& r) { return EvidenceCall(opts, b, o, r); });
}
Impl ProjectComplianceImpl(const ActionOpts& opts) {
  return Bind(
      [opts](const auto& b, auto o, const auto& r) { return ComplianceCall(opts, b, o, r); });
}
Impl EffectiveAssessmentsImpl(const ActionOpts& opts) {
  return Bind(
      [opts](const auto& b, auto o, const auto& r) { return EffectiveCall(opts, b, o, r); });
}
Impl DownloadArtifactImpl(const ActionOpts& opts) {
  return Bind([opts](const auto& b, auto o, const auto& r) { return DownloadCall(opts, b, o, r); });
}
// The clock is copied along with the options, so each registered function keeps the one it was
// given.
Impl EvidencePromptImpl(const ActionOpts& opts, WaitClock clock) {
  return Bind([opts, clock](const auto& b, auto o, const auto& r) {
    return PromptCall(opts, clock, b, o, r);
  });
}

// Registers the functions one after another and stops at the first failure, returning its error;
// those registered before it are not withdrawn here.
base::Status RegisterBuiltins(const ActionOpts& opts, BuiltinsOptions options) {
  namespace reg = policies::engine::builtins;
  struct Operand {
    std::string name, type, description;
  };
  // Splits the operands into the parallel lists of a declaration, where index i of each list
  // describes argument i. The order of the arguments must match the order in which the call
  // function reads ops.
  auto decl = [](std::string name, std::string desc, std::vector<Operand> args, Operand result) {
    ::rego::BuiltinDecl d;
    d.name = std::move(name);
    d.description = std::move(desc);
    for (auto& a : args) {
      d.args.push_back(std::move(a.type));
      d.arg_names.push_back(std::move(a.name));
      d.arg_descriptions.push_back(std::move(a.description));
    }
    d.result = std::move(result.type);
    d.result_name = std::move(result.name);
    d.result_description = std::move(result.description);
    // The answers depend on remote state, so equal operands may give different values at different
    // times, and the engine is told so.
    d.nondeterministic = true;
    return d;
  };
  // The request is declared with values of any type; EvidenceCall does the finer checks and
  // reports them in its own words.
  TRY(reg::Register(
      decl("quillbeam.evidence", "Returns evidence data by calling the Evidence platform service",
           {{"request", "object[string: any]", ""}},
           {"response", "any", "response object as in the Evidence API output"}),
      EvidenceImpl(opts)));
  TRY(reg::Register(
      decl("quillbeam.project_compliance",
           "Gets project-level compliance data by calling the Compliance platform service",
           {{"request", "object[string: any]", ""}},
           {"response", "any", "response object as in the Compliance API output"}),
      ProjectComplianceImpl(opts)));
  TRY(reg::Register(
      decl("quillbeam.evidence_prompt",
           "Evaluates evidence using AI-powered analysis. The first argument can be a CAS digest "
           "(sha256:...) or raw evidence content.",
           {{"evidence", "string", "CAS digest (sha256:...) or raw evidence content to evaluate"},
            {"prompt", "string", "the prompt to be passed on to the AI agent"}},
           {"response", "any", "response object with AI evaluation result"}),
      EvidencePromptImpl(opts, options.clock)));
  TRY(reg::Register(
      decl("quillbeam.download_artifact",
           "Downloads artifact content by SHA256 digest from the CAS backend via the Control Plane",
           {{"digest", "string", "SHA256 digest of the artifact (e.g., sha256:abc123...)"}},
           {"content", "string", "the downloaded artifact content as a string"}),
      DownloadArtifactImpl(opts)));
  // This type text repeats the field names that EffectiveCall accepts. A new field has to be added
  // in both places, since the call refuses names it does not know.
  TRY(reg::Register(
      decl("quillbeam.effective_assessments",
           "Looks up matching assessments and the precedence-resolved effective status for one or "
           "more (external_id, identity) lookups of a given finding type by calling "
           "AssessmentService.ListEffective.",
           {{"request",
             "object<finding_type: string, lookups: array[object<external_id: string, identity: "
             "string>], project_name: string, project_version_name: string>",
             "project context, finding type, and lookups"}},
           {"response", "array[any]", "per-lookup results, index-aligned with request.lookups"}),
      EffectiveAssessmentsImpl(opts)));
  return base::Ok();
}

}  // namespace qb::platform::builtins
