/*
 * Implements what the policy engines share: inputs, memory limits, options, and the forms of
 * results and errors. An Input either borrows text or holds a parsed value, whose text and size
 * are worked out separately on first request and then kept. Options are functions applied in order
 * to one record, whose common part sits behind a shared pointer so that an engine can hold on to
 * it.
 */
#include "policies/engine/engine.h"

#include <fmt/format.h>

namespace qb::policies::engine {

// Copies of the input share one Lazy, so text made through one copy serves them all.
Input::Input(::rego::Value value, std::function<base::Result<std::string>()> make_text)
    : lazy_(std::make_shared<Lazy>()) {
  lazy_->value = std::move(value);
  lazy_->make_text = std::move(make_text);
}

base::Result<std::string_view> Input::Text() const {
  if (!lazy_) return text_;
  // The outcome is stored even when it is a failure, so a failed conversion is not tried again.
  // The returned view points into the Lazy and lasts as long as some copy of the input does.
  std::call_once(lazy_->once, [&] { lazy_->text = lazy_->make_text(); });
  if (!lazy_->text) return base::Fail(lazy_->text.error());
  return std::string_view(*lazy_->text);
}

namespace {
// About the length of the value's JSON text: its strings, 8 for a number
// and the punctuation around members.
uint64_t TextSizeOf(const ::rego::Value& v) {
  switch (v.kind()) {
    case ::rego::Kind::kNull:
    case ::rego::Kind::kBool:
      return 5;
    case ::rego::Kind::kNumber:
      return 8;
    case ::rego::Kind::kString:
      return v.Size() + 2;  // a big lazy text is counted, not made
    case ::rego::Kind::kArray:
    case ::rego::Kind::kSet: {
      uint64_t n = 2;
      for (const auto& x : v.Items()) n += TextSizeOf(x) + 1;
      return n;
    }
    case ::rego::Kind::kObject: {
      uint64_t n = 2;
      // The 2 stands for the colon and comma. For {"a":1} the sum is 2 + 3 + 8 + 2 = 15, against 7
      // real characters: an estimate, not a length.
      for (const auto& [k, x] : v.Fields()) n += TextSizeOf(k) + TextSizeOf(x) + 2;
      return n;
    }
  }
  return 0;
}
}  // namespace

uint64_t Input::SizeHint() const {
  if (!lazy_) return text_.size();
  // Size has its own once flag, so asking for it neither waits for the text nor makes it.
  std::call_once(lazy_->size_once,
                 [&] { lazy_->size = lazy_->value ? TextSizeOf(lazy_->value) : 0; });
  return lazy_->size;
}

membudget::Pool& SharedEvaluationMemory() {
  // Created on first use and never deleted, so it stays valid for code that still runs while the
  // process exits.
  static membudget::Pool* pool = new membudget::Pool(kMemoryLimit);
  return *pool;
}

uint64_t MemoryLimitFor(uint64_t input_bytes) {
  // Dividing first keeps the product below from overflowing. Say the base were 100, the limit 500
  // and the rate 4: room is 100, so 99 bytes give 496 and 100 or more give 500.
  const uint64_t room = (kMemoryLimit - kBaseMemoryLimit) / kMemoryPerInputByte;
  if (input_bytes >= room) return kMemoryLimit;
  return kBaseMemoryLimit + input_bytes * kMemoryPerInputByte;
}

PolicyType PolicyTypeOf(std::string_view source) {
  static constexpr char kMagic[] = {0x00, 0x61, 0x73, 0x6D};
  // The magic starts with a zero byte, so its length is passed explicitly; read as a C string it
  // would be empty. Sources under 4 bytes count as Rego.
  if (source.size() >= 4 && source.substr(0, 4) == std::string_view(kMagic, 4))
    return PolicyType(kPolicyTypeWasm);
  return PolicyType(kPolicyTypeRego);
}

nlohmann::ordered_json ToJson(const EvaluationResult& r) {
  nlohmann::ordered_json j;
  j["violations"] = nlohmann::ordered_json::array();
  for (const auto& v : r.violations) {
    nlohmann::ordered_json o;
    o["subject"] = v.subject;
    o["violation"] = v.violation;
    // The key is left out for plain violations and for an empty finding.
    if (v.raw_finding && !v.raw_finding->empty()) o["rawFinding"] = *v.raw_finding;
    j["violations"].push_back(std::move(o));
  }
  j["skipped"] = r.skipped;
  j["skipReason"] = r.skip_reason;
  j["ignore"] = r.ignore;
  if (r.raw_data) j["rawData"] = {{"input", r.raw_data->input}, {"output", r.raw_data->output}};
  return j;
}

Option WithAllowedHostnames(std::vector<std::string> hosts) {
  // Host names are added, not replaced, so several such options accumulate. The captured list is
  // copied, which lets one option be applied more than once.
  return [hosts = std::move(hosts)](Options& o) {
    auto& list = o.common->allowed_hostnames;
    list.insert(list.end(), hosts.begin(), hosts.end());
  };
}
Option WithIncludeRawData(bool on) {
  return [on](Options& o) { o.common->include_raw_data = on; };
}
Option WithEnablePrint(bool on) {
  return [on](Options& o) { o.common->enable_print = on; };
}
Option WithExecutionTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Options& o) { o.execution_timeout = timeout; };
}
Option WithLogger(base::Logger logger) {
  return [logger = std::move(logger)](Options& o) { o.logger = logger; };
}
Option WithGRPCConn(ControlPlaneConnection conn) {
  return [conn = std::move(conn)](Options& o) { o.common->control_plane_connection = conn; };
}
Option WithProjectContext(std::string project_name, std::string project_version_name) {
  return [p = std::move(project_name), v = std::move(project_version_name)](Options& o) {
    o.common->project_name = p;
    o.common->project_version_name = v;
  };
}
Option WithPublicTargetsOnly() {
  return [](Options& o) { o.common->public_targets_only = true; };
}

Options ApplyOptions(std::span<const Option> options) {
  Options o;
  // Empty options are skipped, as calling an empty std::function throws.
  for (const auto& opt : options)
    if (opt) opt(o);
  // Appended without a check for duplicates, so a default that the caller also named appears
  // twice.
  for (auto h : kDefaultAllowedHostnames) o.common->allowed_hostnames.emplace_back(h);
  return o;
}

base::Error MakeResultFormatError(std::string field) {
  // The message is formatted first because the next statement moves `field` away.
  std::string msg = fmt::format("Policy result format error: {} not found or wrong format", field);
  return base::Error::WithPayload(ResultFormatError{std::move(field)}, std::move(msg));
}

std::string TypeNameOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    // All number forms share one name, so 1 and 1.5 read alike in messages.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "json.Number";
    default:
      return "interface {}";
  }
}

base::Result<PolicyViolation> NewStructuredViolation(std::string subject,
                                                     const nlohmann::json& object) {
  // A value that is no object, such as an array, takes the same path as an object without
  // "message" and gets the same error.
  auto it = object.is_object() ? object.find("message") : object.end();
  if (it == object.end())
    return base::Fail("missing required \"message\" field in structured violation");
  if (!it->is_string())
    return base::Failf("\"message\" field must be a string, got {}", TypeNameOf(*it));
  return PolicyViolation{std::move(subject), it->get<std::string>(), object};
}

}  // namespace qb::policies::engine
