#include "fakebackend/connect_server.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "api/validate.h"
#include "base/rpc_status.h"
#include "connect/error_body.h"
#include "connect/gzip.h"
#include "localserver/running.h"
#include "protoreg/protoreg.h"

namespace qb::fakebackend {
namespace {

bool AcceptsGzip(const httplib::Request& req) {
  std::string v = req.get_header_value("Accept-Encoding");
  return v.find("gzip") != std::string::npos;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

struct ProcedureFault {
  int code = 0;
  std::string message;
};

struct ConnectServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::optional<localserver::Running> running;
  std::string url;
  mutable std::mutex mu;
  std::map<std::string, Handler> handlers;
  std::map<std::string, std::string> scripts;  // procedure → answer, binary
  std::map<std::string, ProcedureFault> faults;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::vector<ConnectCall> calls;

  void Serve(const httplib::Request& req, httplib::Response& res);
  void Answer(const httplib::Request& req, httplib::Response& res, Codec codec,
              const google::protobuf::Message& msg);
  void Error(httplib::Response& res, int code, const std::string& message);
};

std::optional<Codec> CodecOf(std::string_view content_type) {
  std::string t = Lower(std::string(content_type.substr(0, content_type.find(';'))));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  if (t == "application/proto") return Codec::kProto;
  if (t == "application/json") return Codec::kJson;
  return std::nullopt;
}

base::Status DecodeRequest(Codec codec, std::string_view body, google::protobuf::Message* out) {
  if (codec == Codec::kProto) {
    if (!out->ParseFromArray(body.data(), static_cast<int>(body.size())))
      return base::Failf("unmarshal into {}: the message does not decode", out->GetTypeName());
    return {};
  }
  google::protobuf::util::JsonParseOptions jo;
  jo.ignore_unknown_fields = false;
  auto st = google::protobuf::util::JsonStringToMessage(std::string(body), out, jo);
  if (!st.ok())
    return base::Failf("unmarshal into {}: {}", out->GetTypeName(), std::string(st.message()));
  return {};
}

const google::protobuf::MethodDescriptor* FindProcedure(std::string_view path) {
  if (!path.starts_with("/backend.v1.")) return nullptr;
  std::string_view rest = path.substr(1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return nullptr;
  protoreg::RegisterAll();
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
      std::string(rest.substr(0, slash)));
  if (!service) return nullptr;
  return service->FindMethodByName(std::string(rest.substr(slash + 1)));
}

void ConnectServer::Impl::Error(httplib::Response& res, int code, const std::string& message) {
  nlohmann::json body = {{"code", base::ConnectCodeName(code)}};
  if (!message.empty()) body["message"] = message;
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  res.status = connectproto::HttpStatusOfCode(code);
  // cpp-httplib compresses JSON itself for callers that accept gzip.
  res.set_content(text, "application/json");
}

void ConnectServer::Impl::Answer(const httplib::Request& req, httplib::Response& res, Codec codec,
                                 const google::protobuf::Message& msg) {
  std::string body;
  if (codec == Codec::kJson)
    (void)google::protobuf::util::MessageToJsonString(msg, &body);
  else
    msg.SerializeToString(&body);
  // cpp-httplib compresses JSON by itself for callers that accept gzip, but
  // not application/proto.
  if (codec == Codec::kProto && AcceptsGzip(req)) {
    res.set_header("Content-Encoding", "gzip");
    body = connectproto::Gzip(body);
  }
  res.status = 200;
  res.set_content(body, codec == Codec::kJson ? "application/json" : "application/proto");
}

void ConnectServer::Impl::Serve(const httplib::Request& req, httplib::Response& res) {
  const google::protobuf::MethodDescriptor* method = FindProcedure(req.path);
  if (!method) {
    res.status = 404;
    return;
  }
  std::optional<Codec> codec = CodecOf(req.get_header_value("Content-Type"));
  if (!codec) {
    res.status = 415;
    res.set_header("Accept-Post", "application/json, application/proto");
    return;
  }
  ConnectCall record;
  record.procedure = req.path;
  record.content_type = req.get_header_value("Content-Type");
  record.call.method = req.path;
  for (const auto& [k, v] : req.headers) record.call.metadata.emplace(Lower(k), v);

  // The generated classes, so handlers may take the typed messages.
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  std::unique_ptr<google::protobuf::Message> in(factory->GetPrototype(method->input_type())->New());
  std::unique_ptr<google::protobuf::Message> out(
      factory->GetPrototype(method->output_type())->New());
  auto finish = [&](int code, const std::string& message) {
    record.code = code;
    {
      std::lock_guard lock(mu);
      calls.push_back(record);
    }
    if (code == 0)
      Answer(req, res, *codec, *out);
    else
      Error(res, code, message);
  };
  if (auto st = DecodeRequest(*codec, req.body, in.get()); !st)
    return finish(3, st.error().Message());
  record.call.request = in->SerializeAsString();
  if (auto st = api::Validate(*in); !st) return finish(3, st.error().Message());

  Handler handler;
  std::optional<std::string> script;
  ProcedureFault fault;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mu);
    if (auto it = handlers.find(req.path); it != handlers.end()) handler = it->second;
    if (auto it = scripts.find(req.path); it != scripts.end()) script = it->second;
    if (auto it = faults.find(req.path); it != faults.end()) fault = it->second;
    if (auto it = delays.find(req.path); it != delays.end()) delay = it->second;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (fault.code != 0) return finish(fault.code, fault.message);
  if (handler) {
    grpc::Status st = handler(record.call, *in, out.get());
    if (!st.ok()) return finish(static_cast<int>(st.error_code()), st.error_message());
    return finish(0, "");
  }
  if (script) {
    out->ParseFromString(*script);
    return finish(0, "");
  }
  finish(12, fmt::format("{} is not implemented", method->full_name()));
}

ConnectServer::ConnectServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnectServer::~ConnectServer() {
  if (impl_ && impl_->running) impl_->running->Stop();
}

base::Result<std::unique_ptr<ConnectServer>> ConnectServer::Start(ServerOptions opts) {
  protoreg::RegisterAll();
  auto impl = std::make_unique<Impl>();
  if (opts.tls) {
    auto dir = opts.tls->ca_file.parent_path();
    auto ssl = std::make_unique<httplib::SSLServer>((dir / "server.pem").c_str(),
                                                    (dir / "server.key").c_str());
    if (!ssl->is_valid()) return base::Fail("cannot load the platform server's certificate");
    impl->server = std::move(ssl);
  } else {
    impl->server = std::make_unique<httplib::Server>();
  }
  // Clients keep their connections: one per client for any number of calls.
  impl->server->set_keep_alive_max_count(1 << 30);
  // A kept connection holds its worker until it has been idle for the
  // keep-alive time, so callers running side by side need a worker each.
  impl->server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  impl->server->set_tcp_nodelay(true);
  impl->server->set_payload_max_length(64u << 20);
  Impl* raw = impl.get();
  impl->server->Post(
      ".*", [raw](const httplib::Request& req, httplib::Response& res) { raw->Serve(req, res); });
  impl->running.emplace(*impl->server);
  if (impl->running->port() <= 0) return base::Fail("cannot bind the platform server");
  impl->url = impl->running->url();
  return std::unique_ptr<ConnectServer>(new ConnectServer(std::move(impl)));
}

std::string ConnectServer::URL() const { return impl_->url; }

void ConnectServer::SetHandler(const std::string& procedure, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[procedure] = std::move(handler);
}

void ConnectServer::Script(const std::string& procedure, const google::protobuf::Message& answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[procedure] = answer.SerializeAsString();
}

void ConnectServer::SetFault(const std::string& procedure, int code, std::string message) {
  std::lock_guard lock(impl_->mu);
  if (code == 0)
    impl_->faults.erase(procedure);
  else
    impl_->faults[procedure] = {code, std::move(message)};
}

void ConnectServer::SetDelay(const std::string& procedure, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delays[procedure] = delay;
}

std::vector<ConnectCall> ConnectServer::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<ConnectCall> ConnectServer::CallsOf(const std::string& procedure) const {
  std::vector<ConnectCall> out;
  for (auto& c : Calls())
    if (c.procedure == procedure) out.push_back(std::move(c));
  return out;
}

}  // namespace qb::fakebackend
