// The watch over every call of a connection's channel, so that a peer that
// stops answering can never hold a command for ever: a call that sees no
// progress (a message or headers received, a message sent) for `idle` is
// cancelled and fails with DeadlineExceeded, which the commands' retry
// knows; a unary call's only progress is its answer, so for it `idle` is a
// deadline. After `notice` without progress (or half of `idle`, when that is
// shorter), `tell` hears once what is being waited for.
//
//   CallWatchOptions w{.idle = 60s, .notice = 5s, .peer = "the control plane at cp:443",
//                      .tell = [](std::string_view line) { logger.Info(line); }};
//   interceptors.push_back(NewCallWatch(w));
//   grpc::experimental::CreateCustomChannelWithInterceptors(addr, creds, args,
//   std::move(interceptors));
#pragma once

#include <grpcpp/support/client_interceptor.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qb::frame {

struct CallWatchOptions {
  std::chrono::milliseconds idle{60'000};  // zero: calls are not watched
  std::chrono::milliseconds notice{5'000};
  // What the call waits on, for the texts: "the control plane at host:port".
  std::string peer;
  std::function<void(std::string_view)> tell;
};

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewCallWatch(
    CallWatchOptions options);

}  // namespace qb::frame
