// The typed payload of a failed remote call: the status code (gRPC
// numbering, which the Connect protocol shares), the peer's own message and
// the serialized status details. Attached once where a call fails; found
// again through any wrapping with `base::As<RpcStatus>(err)`.
//
//   return Fail(RpcStatusError({RpcProtocol::kGrpc, 5, "workflow not found"}, "finding workflow"));
//   if (auto* s = base::As<base::RpcStatus>(err); s && s->code == 5) ...
#pragma once

#include <string>

#include "base/error.h"

namespace base {

enum class RpcProtocol { kGrpc, kConnect };

struct RpcStatus {
  RpcProtocol protocol = RpcProtocol::kGrpc;
  int code = 0;         // 0 OK, 1 Canceled, ... 16 Unauthenticated
  std::string message;  // the peer's message alone
  std::string details;  // serialized google.rpc.Status (gRPC) or detail list (Connect)

  // "rpc error: code = NotFound desc = x" (gRPC) or "not_found: x" (Connect).
  std::string Text() const;
};

// gRPC code names: "NotFound", "Unavailable"...; Connect names: "not_found"...
std::string RpcCodeName(int code);
std::string ConnectCodeName(int code);

// An error carrying the status; its text is the status text.
Error RpcStatusError(RpcStatus status);

// The first status in the chain, or null.
inline const RpcStatus* RpcStatusOf(const Error& err) { return err.As<RpcStatus>(); }

}  // namespace base
