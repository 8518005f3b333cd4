#include "frame/telemetry.h"
#include "base/gotext.h"

#include <fmt/format.h>
#include <openssl/hmac.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>

#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/rpc_status.h"
#include "frame/build_info.h"
#include "frame/root.h"
#include "frame/settings.h"
#include "frame/token.h"
#include "http/client.h"

#ifndef QB_TELEMETRY_ENDPOINT
#define QB_TELEMETRY_ENDPOINT ""
#endif
#ifndef QB_TELEMETRY_WRITE_KEY
#define QB_TELEMETRY_WRITE_KEY ""
#endif

namespace qb::frame::telemetry {

namespace {

constexpr size_t kMaxRecordBytes = 65536;
constexpr long kDeliveryTimeoutMs = 2000;

const char* CodeName(int code) {
  static const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code < 0 || code >= static_cast<int>(std::size(kNames))) return "Unknown";
  return kNames[code];
}

std::string GoArch() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  if (m == "i686" || m == "i386") return "386";
  return m;
}

bool LoopbackHost(const std::string& url) {
  for (const char* p : {"http://127.", "http://localhost:", "http://localhost/", "http://[::1]"})
    if (url.rfind(p, 0) == 0) return true;
  return false;
}

}  // namespace

static const auto kProcessStart = std::chrono::steady_clock::now();

std::chrono::nanoseconds ElapsedSinceStart() {
  return std::chrono::steady_clock::now() - kProcessStart;
}

Config& BuildConfig() {
  static Config* c =
      new Config{QB_TELEMETRY_ENDPOINT, QB_TELEMETRY_WRITE_KEY, Version(), Edition()};
  return *c;
}

bool Disabled(const char* do_not_track, const std::string& version) {
  if (version == "dev") return true;
  if (!do_not_track) return false;
  std::string v = base::AsciiLower(do_not_track);
  return !(v.empty() || v == "0" || v == "false");
}

std::string EncodeCompletedCommand(const CompletedCommand& c) {
  base::Json j = base::Json::object();
  j["command"] = c.command;
  j["duration_ms"] = c.duration_ms;
  j["success"] = c.success;
  if (!c.error_kind.empty()) j["error_kind"] = c.error_kind;
  j["cp_url"] = c.cp_url;
  if (!c.organization_name.empty()) j["organization_name"] = c.organization_name;
  if (!c.token_type.empty()) j["token_type"] = c.token_type;
  if (!c.user_id.empty()) j["user_id"] = c.user_id;
  if (!c.org_id.empty()) j["org_id"] = c.org_id;
  return j.dump();
}

base::Result<CompletedCommand> DecodeCompletedCommand(std::string_view text) {
  if (text.size() > kMaxRecordBytes)
    return base::Failf("record of more than {} bytes", kMaxRecordBytes);
  base::Json j = base::Json::parse(text, nullptr, false);
  if (!j.is_object()) return base::Fail("not a JSON object");
  CompletedCommand c;
  for (const auto& [key, value] : j.items()) {
    std::string* s = key == "command"             ? &c.command
                     : key == "error_kind"        ? &c.error_kind
                     : key == "cp_url"            ? &c.cp_url
                     : key == "organization_name" ? &c.organization_name
                     : key == "token_type"        ? &c.token_type
                     : key == "user_id"           ? &c.user_id
                     : key == "org_id"            ? &c.org_id
                                                  : nullptr;
    if (s) {
      if (!value.is_string()) return base::Failf("field {} is not a string", key);
      *s = value.get<std::string>();
    } else if (key == "duration_ms") {
      if (!value.is_number_integer()) return base::Fail("field duration_ms is not an integer");
      c.duration_ms = value.get<int64_t>();
    } else if (key == "success") {
      if (!value.is_boolean()) return base::Fail("field success is not a boolean");
      c.success = value.get<bool>();
    } else {
      return base::Failf("unknown field {}", base::Quote(key));
    }
  }
  return c;
}

std::string CommandPath(const cli::Command& cmd) {
  std::vector<std::string> parts;
  for (const cli::Command* c = &cmd; c && c->Parent() && c->Use() != "quillbeam"; c = c->Parent())
    parts.push_back(c->Use());
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += (out.empty() ? "" : " ") + *it;
  return out;
}

std::string ErrorKind(const base::Status& status) {
  if (status) return "";
  if (const base::RpcStatus* s = base::RpcStatusOf(status.error())) return CodeName(s->code);
  return "other";
}

bool ShouldReport(const cli::Command* cmd) {
  if (!cmd) return false;
  for (const cli::Command* c = cmd; c; c = c->Parent()) {
    if (c->Use() == "telemetry") return false;
    std::string n = c->Name();
    if (n == "__complete" || n == "__completeNoDesc" || n == "completion") return false;
  }
  if (AnnotationOn(*cmd, kSkipActionOptsInit) && !AnnotationOn(*cmd, kReportTelemetryAnyway))
    return false;
  return true;
}

std::string RedactedURL(const std::string& url) {
  std::string out = url;
  if (auto q = out.find_first_of("?#"); q != std::string::npos) out.resize(q);
  size_t host = 0;
  if (auto s = out.find("://"); s != std::string::npos) host = s + 3;
  size_t end = out.find('/', host);
  if (auto at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
      at != std::string::npos && at >= host)
    out.erase(host, at + 1 - host);
  return out;
}

std::string ProtectedMachineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto id = base::ReadFile(path);
    if (!id) continue;
    std::string key = *id;
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    if (key.empty()) continue;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    static constexpr std::string_view kApp = "quillbeam";
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(kApp.data()), kApp.size(), mac, &len))
      return "";
    return base::HexEncode(std::string_view(reinterpret_cast<char*>(mac), len));
  }
  return "";
}

std::optional<CompletedCommand> BuildRecord(const cli::Command* cmd,
                                            std::chrono::nanoseconds elapsed,
                                            const base::Status& status) {
  const Config& cfg = BuildConfig();
  if (Disabled(std::getenv("DO_NOT_TRACK"), cfg.version) || !ShouldReport(cmd)) return std::nullopt;
  ProcessLogger().Debug("Telemetry enabled, to disable it use DO_NOT_TRACK=1");
  CompletedCommand c;
  c.command = CommandPath(*cmd);
  if (c.command.empty()) return std::nullopt;
  c.duration_ms = elapsed.count() / 1000000;
  c.success = static_cast<bool>(status);
  c.error_kind = ErrorKind(status);
  // Only the address: a user name, password or query in it stays here.
  // What the command used: the flag, else the variable, else the settings
  // file, else the default (and the organisation an attestation runs in).
  c.cp_url = RedactedURL(Settings::Global().GetString(kKeyControlPlaneAPI));
  c.organization_name = EffectiveOrganization(*cmd);
  if (const ActionsOpts* opts = GlobalActionOpts()) {
    auto parsed = ParseToken(opts->auth_token_raw);
    if (!parsed) {
      ProcessLogger().Debug("parsing token for telemetry", {{"error", parsed.error()}});
    } else if (*parsed) {
      c.token_type = ::attestation::v1::Attestation_Auth_AuthType_Name((*parsed)->token_type);
      c.user_id = (*parsed)->id;
      c.org_id = (*parsed)->org_id;
    }
  }
  return c;
}

void Report(const cli::Command* cmd, std::chrono::nanoseconds elapsed, const base::Status& status) {
  const Config& cfg = BuildConfig();
  // Nothing could be delivered without both.
  if (cfg.endpoint.empty() || cfg.write_key.empty()) return;
  auto record = BuildRecord(cmd, elapsed, status);
  if (!record) return;
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || exe.empty()) {
    ProcessLogger().Debug("sending command to telemetry",
                          {{"error", "locating executable: not found"}});
    return;
  }
  if (auto st = base::SpawnDetached({exe, "telemetry", "flush"}, EncodeCompletedCommand(*record));
      !st)
    ProcessLogger().Debug("sending command to telemetry",
                          {{"error", base::Wrap("starting telemetry flush", st.error())}});
}

base::Status Tracker::TrackEvent(const std::string& event, const std::string& distinct_id,
                                 const base::Json& tags) {
  if (endpoint_.rfind("https://", 0) != 0 && !LoopbackHost(endpoint_))
    return base::Fail("failed to track event: the analytics endpoint must use https");
  base::Json batch = base::Json::array();
  auto tag = [&](const char* k) {
    auto it = tags.find(k);
    return it != tags.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string machine = tag("machine_id");
  bool interactive = tag("token_type") == "AUTH_TYPE_USER" && tag("ci") == "false";
  if (interactive && !machine.empty() && distinct_id != machine && distinct_id != "unrecognised")
    batch.push_back({{"event", "$create_alias"},
                     {"distinct_id", distinct_id},
                     {"properties", {{"distinct_id", distinct_id}, {"alias", machine}}}});
  base::Json props = tags;
  base::Json groups = base::Json::object();
  if (!tag("cp_url_hash").empty()) groups["cp_installation"] = tag("cp_url_hash");
  if (!tag("org_id").empty()) groups["organization"] = tag("org_id");
  if (!groups.empty()) props["$groups"] = groups;
  batch.push_back({{"event", event}, {"distinct_id", distinct_id}, {"properties", props}});
  std::string body = base::Json({{"api_key", write_key_}, {"batch", batch}}).dump();

  std::string url = endpoint_;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/batch/";
  // The answer is not read: its first bytes are kept only to bound it.
  auto resp = http::Fetch(base::Context::Background(),
                          {.method = "POST",
                           .url = url,
                           .headers = {{"Content-Type", "application/json"}},
                           .body = body},
                          {.timeout = std::chrono::milliseconds(kDeliveryTimeoutMs),
                           .max_body = 4096,
                           .truncate_body = true});
  if (!resp) return base::Failf("failed to track event: {}", http::ShortText(resp.error()));
  if (resp->status < 200 || resp->status > 299)
    return base::Failf("failed to track event: HTTP {}", resp->status);
  return base::Ok();
}

base::Result<std::unique_ptr<Client>> NewClient(const std::string& write_key,
                                                const std::string& endpoint) {
  if (write_key.empty() || endpoint.empty())
    return base::Fail("invalid configuration, API Key and endpoint URL are required");
  return std::unique_ptr<Client>(std::make_unique<Tracker>(write_key, endpoint));
}

RunnerDetector& DetectRunner() {
  static RunnerDetector* d = new RunnerDetector();
  return *d;
}

base::Status CommandTracker::Track(const std::string& command, base::Json tags) {
  if (!client_) return base::Ok();
  utsname u{};
  std::string os = uname(&u) == 0 ? base::AsciiLower(u.sysname) : "linux";
  base::Json all = {{"os", os}, {"arch", GoArch()}};
  std::optional<std::string> runner = DetectRunner() ? DetectRunner()() : std::nullopt;
  all["ci"] = runner ? "true" : "false";
  if (runner) all["runner"] = *runner;
  for (const auto& [k, v] : tags.items()) all[k] = v;
  all["command"] = command;
  std::string machine = ProtectedMachineID();
  all["machine_id"] = machine;
  std::string distinct = "unrecognised";
  if (auto it = all.find("user_id");
      it != all.end() && it->is_string() && !it->get<std::string>().empty())
    distinct = it->get<std::string>();
  else if (!machine.empty())
    distinct = machine;
  return client_->TrackEvent("command_executed", distinct, all);
}

void Flush(std::string_view input, std::unique_ptr<Client> client) {
  const Config& cfg = BuildConfig();
  const base::Logger& log = ProcessLogger();
  if (!client) return;
  auto record = DecodeCompletedCommand(input);
  if (!record) {
    log.Debug("delivering telemetry event",
              {{"error", base::Wrap("decoding telemetry payload", record.error())}});
    return;
  }
  base::Json tags = {{"cli_version", cfg.version},
                     {"edition", cfg.edition},
                     {"cp_url_hash", base::Sha256Hex(record->cp_url)},
                     {"cp_installation_url", record->cp_url},
                     {"quillbeam_source", "cli"},
                     {"duration_ms", record->duration_ms},
                     {"success", record->success}};
  auto add = [&](const char* k, const std::string& v) {
    if (!v.empty()) tags[k] = v;
  };
  add("error_kind", record->error_kind);
  add("organization_name", record->organization_name);
  add("token_type", record->token_type);
  add("user_id", record->user_id);
  add("org_id", record->org_id);
  CommandTracker tracker(std::move(client));
  if (auto st = tracker.Track(record->command, tags); !st)
    log.Debug("delivering telemetry event", {{"error", base::Wrap("sending event", st.error())}});
}

std::unique_ptr<cli::Command> NewTelemetryCmd() {
  auto group = cli::Command::New({
      .use = "telemetry",
      .short_help = "Internal: deliver CLI telemetry",
      .hidden = true,
      .annotations = {{kSkipActionOptsInit, "true"}},
  });
  group->AddCommand(cli::Command::New({
      .use = "flush",
      .short_help = "Internal: deliver a single telemetry event read from stdin",
      .hidden = true,
      .run = [](cli::Command&, const cli::Args&) -> base::Status {
        const Config& cfg = BuildConfig();
        if (Disabled(std::getenv("DO_NOT_TRACK"), cfg.version)) return base::Ok();
        auto client = NewClient(cfg.write_key, cfg.endpoint);
        if (!client) {
          ProcessLogger().Debug("creating telemetry client", {{"error", client.error()}});
          return base::Ok();
        }
        // One byte more than the limit tells an oversized record apart.
        std::string input(kMaxRecordBytes + 1, '\0');
        std::cin.read(input.data(), static_cast<std::streamsize>(input.size()));
        input.resize(static_cast<size_t>(std::cin.gcount()));
        Flush(input, std::move(*client));
        return base::Ok();
      },
      .annotations = {{kSkipActionOptsInit, "true"}},
  }));
  return group;
}

}  // namespace qb::frame::telemetry
