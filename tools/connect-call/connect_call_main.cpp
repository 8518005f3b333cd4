// qb-connect-call: one unary Connect call of a backend.v1 procedure from the
// command line, for trying the local platform server or a real backend.
//
//   qb-connect-call [--json] [--timeout-ms N] [-H 'Name: value']... [--ca FILE]
//                   BASE_URL PROCEDURE [REQUEST_JSON]
//   qb-connect-call --list-clients [BASE_URL]
//   qb-connect-call --check MESSAGE [JSON]
//
// PROCEDURE is like "backend.v1.StatusService/Infoz"; the request is "{}"
// unless given. Prints the response as JSON on one line and exits 0; a
// failed call prints its error on stderr and exits 1; an unknown procedure
// or a usage error exits 2. --list-clients prints the procedure URL of every
// method of every client the system makes, in declaration order. Header
// values and bodies are never printed except the response itself.
// --check decodes JSON (default "{}") strictly as the backend.v1 message
// MESSAGE ("backend.v1.PlatformFramework"), checks its field rules and, for
// a framework, its section names and references: "ok" and exit 0, or the
// failure on stdout and exit 1; an unknown message exits 2.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "api/validate.h"
#include "backend/v1/shared_messages.pb.h"
#include "base/context.h"
#include "connect/unary.h"
#include "platformapi/descriptors.h"
#include "platformapi/service_client.h"
#include "platformapi/shared_messages.h"
#include "protoreg/protoreg.h"

namespace {

constexpr const char* kUsage =
    "usage: qb-connect-call [--json] [--timeout-ms N] [-H 'Name: value']... [--ca FILE] "
    "BASE_URL PROCEDURE [REQUEST_JSON]\n"
    "       qb-connect-call --list-clients [BASE_URL]\n"
    "       qb-connect-call --check MESSAGE [JSON]\n";

int Usage(const std::string& why) {
  if (!why.empty()) std::cerr << "qb-connect-call: " << why << "\n";
  std::cerr << kUsage;
  return 2;
}

int ListClients(const std::string& base_url) {
  std::string base = qb::platformapi::StripTrailingSlashes(base_url);
  for (const auto* table : qb::platformapi::ClientServices())
    for (std::string_view method : table->methods)
      std::cout << base << qb::platformapi::ProcedurePath(table->FullName(), method) << "\n";
  return 0;
}

int CheckMessage(const std::string& name, const std::string& json) {
  protoreg::RegisterAll();
  (void)::backend::v1::PlatformFramework::descriptor();
  const google::protobuf::Descriptor* desc =
      name.starts_with("backend.v1.")
          ? google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name)
          : nullptr;
  if (desc == nullptr) {
    std::cerr << "qb-connect-call: unknown message " << name << "\n";
    return 2;
  }
  std::unique_ptr<google::protobuf::Message> msg(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc)->New());
  // Strict: unknown keys and malformed values are refused, not dropped.
  if (auto st = google::protobuf::util::JsonStringToMessage(json, msg.get()); !st.ok()) {
    std::cout << "decoding " << name << ": " << st.message() << "\n";
    return 1;
  }
  if (auto st = qb::api::Validate(*msg); !st) {
    std::cout << st.error().Message() << "\n";
    return 1;
  }
  if (desc == ::backend::v1::PlatformFramework::descriptor()) {
    const auto* fw = static_cast<const ::backend::v1::PlatformFramework*>(msg.get());
    if (auto st = qb::platformapi::ValidateFramework(fw); !st) {
      std::cout << st.error().Message() << "\n";
      return 1;
    }
  }
  std::cout << "ok\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--list-clients") {
    if (args.size() > 2) return Usage("--list-clients takes at most a base URL");
    return ListClients(args.size() == 2 ? args[1] : "");
  }
  if (!args.empty() && args[0] == "--check") {
    if (args.size() < 2 || args.size() > 3) return Usage("--check takes a message and its JSON");
    return CheckMessage(args[1], args.size() == 3 ? args[2] : "{}");
  }
  bool json = false;
  long timeout_ms = 0;
  http::Headers headers;
  std::string ca;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--json") {
      json = true;
    } else if (a == "--timeout-ms") {
      if (!value(&v)) return Usage("--timeout-ms needs a value");
      try {
        size_t used = 0;
        timeout_ms = std::stol(v, &used);
        if (used != v.size() || timeout_ms <= 0) throw std::invalid_argument(v);
      } catch (const std::exception&) {
        return Usage("--timeout-ms needs a positive number of milliseconds");
      }
    } else if (a == "-H") {
      if (!value(&v)) return Usage("-H needs 'Name: value'");
      size_t colon = v.find(':');
      if (colon == std::string::npos || colon == 0) return Usage("-H needs 'Name: value'");
      std::string name = v.substr(0, colon);
      size_t start = v.find_first_not_of(" \t", colon + 1);
      headers.emplace_back(name, start == std::string::npos ? "" : v.substr(start));
    } else if (a == "--ca") {
      if (!value(&ca)) return Usage("--ca needs a file");
    } else if (a.starts_with("-") && a != "-") {
      return Usage("unknown flag " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() < 2 || positional.size() > 3) return Usage("");
  std::string procedure = positional[1];
  if (!procedure.starts_with("/")) procedure = "/" + procedure;
  std::string request_json = positional.size() == 3 ? positional[2] : "{}";

  protoreg::RegisterAll();
  const google::protobuf::MethodDescriptor* method = nullptr;
  if (procedure.starts_with("/backend.v1.")) {
    size_t slash = procedure.find('/', 1);
    if (slash != std::string::npos) {
      const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
          procedure.substr(1, slash - 1));
      if (service) method = service->FindMethodByName(procedure.substr(slash + 1));
    }
  }
  if (!method) {
    std::cerr << "qb-connect-call: unknown procedure " << positional[1] << "\n";
    return 2;
  }
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  std::unique_ptr<google::protobuf::Message> req(
      factory->GetPrototype(method->input_type())->New());
  std::unique_ptr<google::protobuf::Message> resp(
      factory->GetPrototype(method->output_type())->New());
  if (auto st = google::protobuf::util::JsonStringToMessage(request_json, req.get()); !st.ok()) {
    std::cerr << "qb-connect-call: the request is not a " << method->input_type()->full_name()
              << " in JSON: " << st.message() << "\n";
    return 2;
  }

  connectproto::HttpClient http({.ca_file = ca});
  std::vector<connectproto::ClientOption> options = {
      connectproto::WithSchema(method),
      connectproto::WithCodec(json ? connectproto::Codec::kJson : connectproto::Codec::kProto)};
  if (!headers.empty())
    options.push_back(connectproto::WithInterceptor(
        [headers](const google::protobuf::MethodDescriptor*, http::Headers& h) -> base::Status {
          h.insert(h.end(), headers.begin(), headers.end());
          return {};
        }));
  connectproto::UnaryMethod call(
      http, qb::platformapi::StripTrailingSlashes(positional[0]) + procedure, options);
  base::Context ctx = base::Context::Background();
  if (timeout_ms > 0) ctx = ctx.WithTimeout(std::chrono::milliseconds(timeout_ms));
  if (auto st = call.Call(ctx, *req, resp.get()); !st) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  std::string out;
  if (auto st = google::protobuf::util::MessageToJsonString(*resp, &out); !st.ok()) {
    std::cerr << "qb-connect-call: printing the response: " << st.message() << "\n";
    return 1;
  }
  std::cout << out << "\n";
  return 0;
}
