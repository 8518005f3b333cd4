#include "frame/call_watch.h"

#include <fmt/core.h>
#include <grpcpp/client_context.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/gotext.h"

namespace qb::frame {
namespace {

namespace gx = grpc::experimental;
using Clock = std::chrono::steady_clock;
using Hook = gx::InterceptionHookPoints;

int64_t Now() { return Clock::now().time_since_epoch().count(); }

// One call under watch. The call's own thread moves `last` on; the watch's
// thread reads it and cancels the call when it lags.
struct Watched {
  grpc::ClientContext* ctx;
  std::string method;
  bool unary;
  std::shared_ptr<const CallWatchOptions> opts;
  std::atomic<int64_t> last{Now()};
  std::atomic<bool> fired{false};
  bool told = false;  // under the watch's lock
};

// One thread for every watched call of the process, started with the first
// call and left running (detached) until the process ends.
class Watch {
 public:
  static Watch& Get() {
    static Watch* w = new Watch();
    return *w;
  }

  void Add(Watched* w) {
    std::lock_guard l(mu_);
    calls_.insert(w);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
  }
  // Once this returns the watch never touches the call again.
  void Remove(Watched* w) {
    std::lock_guard l(mu_);
    calls_.erase(w);
  }

 private:
  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = now + std::chrono::hours(1);
      std::vector<std::pair<std::function<void(std::string_view)>, std::string>> notices;
      for (Watched* w : calls_) {
        if (w->fired) continue;
        const CallWatchOptions& o = *w->opts;
        const Clock::time_point last{Clock::duration(w->last.load())};
        const Clock::time_point give_up = last + o.idle;
        if (now >= give_up) {
          w->fired = true;
          // Cancelling runs the call's interceptors for the cancel on this
          // thread; they take no lock.
          w->ctx->TryCancel();
          continue;
        }
        // A short limit is told of halfway; a call retried is told of once.
        const auto after = std::min(o.notice, o.idle / 2);
        const Clock::time_point notice = last + after;
        if (!w->told && o.tell && o.notice.count() > 0) {
          if (now >= notice) {
            w->told = true;
            if (told_.insert(o.peer + " " + w->method).second)
              notices.emplace_back(
                  o.tell, fmt::format("waiting for {} ({}): no {} for {}, giving up after {}",
                                      o.peer, w->method, w->unary ? "answer" : "progress",
                                      base::FormatDuration(after), base::FormatDuration(o.idle)));
          } else {
            next = std::min(next, notice);
          }
        }
        next = std::min(next, give_up);
      }
      if (!notices.empty()) {
        l.unlock();
        for (auto& [tell, text] : notices) tell(text);
        l.lock();
        continue;
      }
      cv_.wait_until(l, next);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Watched*> calls_;
  std::set<std::string> told_;  // peer and method of every call told of
  bool started_ = false;
};

class WatchInterceptor : public gx::Interceptor {
 public:
  WatchInterceptor(gx::ClientRpcInfo* info, std::shared_ptr<const CallWatchOptions> opts)
      : call_{.ctx = info->client_context(),
              .method = info->method() ? info->method() : "",
              .unary = info->type() == gx::ClientRpcInfo::Type::UNARY,
              .opts = std::move(opts)} {}
  ~WatchInterceptor() override { Stop(); }

  void Intercept(gx::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(Hook::PRE_SEND_INITIAL_METADATA) && !watching_) {
      call_.last = Now();
      watching_ = true;
      Watch::Get().Add(&call_);
    }
    if (methods->QueryInterceptionHookPoint(Hook::POST_RECV_INITIAL_METADATA) ||
        methods->QueryInterceptionHookPoint(Hook::POST_RECV_MESSAGE) ||
        methods->QueryInterceptionHookPoint(Hook::POST_SEND_MESSAGE))
      call_.last = Now();
    if (methods->QueryInterceptionHookPoint(Hook::POST_RECV_STATUS)) {
      // The call is over: no cancel may reach it any more.
      Stop();
      grpc::Status* st = methods->GetRecvStatus();
      if (call_.fired && st && st->error_code() == grpc::StatusCode::CANCELLED) {
        const CallWatchOptions& o = *call_.opts;
        std::string text = call_.unary ? fmt::format("no answer from {} within {} ({})", o.peer,
                                                     base::FormatDuration(o.idle), call_.method)
                                       : fmt::format("no progress from {} for {} ({})", o.peer,
                                                     base::FormatDuration(o.idle), call_.method);
        *st = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, text);
      }
    }
    methods->Proceed();
  }

 private:
  void Stop() {
    if (!watching_) return;
    watching_ = false;
    Watch::Get().Remove(&call_);
  }

  Watched call_;
  bool watching_ = false;
};

class WatchFactory : public gx::ClientInterceptorFactoryInterface {
 public:
  explicit WatchFactory(CallWatchOptions opts)
      : opts_(std::make_shared<const CallWatchOptions>(std::move(opts))) {}
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo* info) override {
    return new WatchInterceptor(info, opts_);
  }

 private:
  std::shared_ptr<const CallWatchOptions> opts_;
};

}  // namespace

std::unique_ptr<gx::ClientInterceptorFactoryInterface> NewCallWatch(CallWatchOptions options) {
  return std::make_unique<WatchFactory>(std::move(options));
}

}  // namespace qb::frame
