// The one mechanism every backend service client is made by: the
// service's methods, found by name in the schema of its proto file, each
// get a Connect method client for the base URL (all trailing "/" removed,
// nothing else changed) followed by the method's procedure path, with the
// method's descriptor and then the caller's options. Nothing else is set:
// no header, time-out, codec or retry beyond what the options say.
//
//   ServiceMethods m(http, base_url, StatusServiceTable(), options);
//   return m.Call<pb::InfozResponse>(0, ctx, req);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "connect/unary.h"

namespace google::protobuf {
class FileDescriptor;
class Message;
}  // namespace google::protobuf

namespace qb::platformapi {

// A service as its client knows it: the name, the file that declares it
// and its methods in declaration order.
struct ServiceTable {
  std::string_view name;  // "StatusService"
  const google::protobuf::FileDescriptor* (*file)();
  std::vector<std::string_view> methods;

  std::string FullName() const { return "backend.v1." + std::string(name); }
};

// Every service the system makes a client of, in a fixed order.
const std::vector<const ServiceTable*>& ClientServices();

// The base URL less every trailing "/".
std::string StripTrailingSlashes(std::string_view base_url);

class ServiceMethods {
 public:
  ServiceMethods(const connectproto::HttpClient& http, std::string_view base_url,
                 const ServiceTable& table, std::vector<connectproto::ClientOption> options);

  const connectproto::UnaryMethod& method(size_t i) const { return methods_[i]; }
  size_t size() const { return methods_.size(); }

  template <class Resp>
  base::Result<Resp> Call(size_t i, const base::Context& ctx,
                          const google::protobuf::Message& req) const {
    Resp resp;
    TRY(methods_[i].Call(ctx, req, &resp));
    return resp;
  }

 private:
  std::vector<connectproto::UnaryMethod> methods_;
};

}  // namespace qb::platformapi
