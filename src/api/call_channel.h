// Calls over an open gRPC connection: what an API client needs of the
// connection it is handed (its channel, a fresh per-call context carrying the
// connection's credentials, its way of turning a failed status into an
// error), and generic unary and streaming helpers over the generated stubs.
//
//   auto info = TRY(api::Call(conn, &pb::StatusService::Stub::Infoz, pb::InfozRequest{}));
//   auto reader = TRY(api::OpenReader(conn, &bs::ByteStream::Stub::Read, req));
//   while (TRY(reader.Read(&msg))) use(msg);        // false: the stream ended normally
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace qb::api {

// What the caller asks of one call: a deadline, or none.
struct CallContext {
  std::optional<std::chrono::system_clock::time_point> deadline;

  static CallContext WithTimeout(std::chrono::milliseconds d) {
    return {std::chrono::system_clock::now() + d};
  }
  // The same deadline for code that takes a cancellation context.
  base::Context AsContext() const {
    base::Context c = base::Context::Background();
    if (!deadline) return c;
    auto left = *deadline - std::chrono::system_clock::now();
    if (left > std::chrono::hours(24 * 365 * 100)) return c;  // no deadline to speak of
    return c.WithTimeout(std::chrono::duration_cast<base::Context::Clock::duration>(left));
  }
};

class CallChannel {
 public:
  virtual ~CallChannel() = default;
  virtual std::shared_ptr<grpc::Channel> Channel() const = 0;
  // A context for one call, with the connection's metadata set. Fails when
  // the connection's token source fails.
  virtual base::Result<std::unique_ptr<grpc::ClientContext>> NewContext(
      const CallContext& ctx = {}) const = 0;
  // The error of a failed call; `status` must not be OK.
  virtual base::Error CallError(const grpc::Status& status) const = 0;
};

// One unary call through a stub method, e.g. &Service::Stub::Method.
template <class Stub, class Req, class Resp>
base::Result<Resp> Call(const CallChannel& ch,
                        grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                        const Req& req, const CallContext& cctx = {}) {
  auto ctx = TRY(ch.NewContext(cctx));
  Stub stub(ch.Channel());
  Resp resp;
  grpc::Status st = (stub.*method)(ctx.get(), req, &resp);
  if (!st.ok()) return base::Fail(ch.CallError(st));
  return resp;
}

// A server stream. Read gives true with a message, false at the normal end
// of the stream, or the call's failure.
template <class Resp>
class StreamReader {
 public:
  StreamReader(const CallChannel* ch, std::shared_ptr<void> stub,
               std::unique_ptr<grpc::ClientContext> ctx,
               std::unique_ptr<grpc::ClientReader<Resp>> reader)
      : ch_(ch), stub_(std::move(stub)), ctx_(std::move(ctx)), reader_(std::move(reader)) {}
  StreamReader(StreamReader&&) = default;
  StreamReader& operator=(StreamReader&&) = default;
  ~StreamReader() {
    // Leaving early: tell the server, then drain the call.
    if (reader_ && !done_) {
      ctx_->TryCancel();
      Resp skip;
      while (reader_->Read(&skip)) {
      }
      (void)reader_->Finish();
    }
  }

  base::Result<bool> Read(Resp* msg) {
    if (done_) return false;
    if (reader_->Read(msg)) return true;
    done_ = true;
    grpc::Status st = reader_->Finish();
    if (!st.ok()) return base::Fail(ch_->CallError(st));
    return false;
  }
  void Cancel() { ctx_->TryCancel(); }

 private:
  const CallChannel* ch_;
  std::shared_ptr<void> stub_;
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReader<Resp>> reader_;
  bool done_ = false;
};

template <class Stub, class Req, class Resp>
base::Result<StreamReader<Resp>> OpenReader(
    const CallChannel& ch,
    std::unique_ptr<grpc::ClientReader<Resp>> (Stub::*method)(grpc::ClientContext*, const Req&),
    const Req& req, const CallContext& cctx = {}) {
  auto ctx = TRY(ch.NewContext(cctx));
  auto stub = std::make_shared<Stub>(ch.Channel());
  auto reader = ((*stub).*method)(ctx.get(), req);
  return StreamReader<Resp>(&ch, stub, std::move(ctx), std::move(reader));
}

// A client stream. Write gives false once the stream has ended (the server
// answered early or the call broke); Finish then gives the call's outcome.
template <class Req, class Resp>
class StreamWriter {
 public:
  StreamWriter(const CallChannel* ch, std::shared_ptr<void> stub,
               std::unique_ptr<grpc::ClientContext> ctx)
      : ch_(ch), stub_(std::move(stub)), ctx_(std::move(ctx)) {}
  StreamWriter(StreamWriter&&) = default;
  StreamWriter& operator=(StreamWriter&&) = default;
  ~StreamWriter() {
    if (writer_ && !done_) {
      ctx_->TryCancel();
      (void)writer_->Finish();
    }
  }

  bool Write(const Req& msg) { return !done_ && writer_->Write(msg); }
  // Half-closes the stream and waits for the answer.
  base::Result<Resp> Finish() {
    if (done_) return base::Fail("stream already finished");
    done_ = true;
    writer_->WritesDone();
    grpc::Status st = writer_->Finish();
    if (!st.ok()) return base::Fail(ch_->CallError(st));
    return std::move(*resp_);
  }
  void Cancel() { ctx_->TryCancel(); }
  grpc::ClientContext* Context() { return ctx_.get(); }

  void Attach(std::unique_ptr<grpc::ClientWriter<Req>> w) { writer_ = std::move(w); }
  Resp* Response() { return resp_.get(); }

 private:
  const CallChannel* ch_;
  std::shared_ptr<void> stub_;
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<Resp> resp_ = std::make_unique<Resp>();
  std::unique_ptr<grpc::ClientWriter<Req>> writer_;
  bool done_ = false;
};

template <class Stub, class Req, class Resp>
base::Result<StreamWriter<Req, Resp>> OpenWriter(
    const CallChannel& ch,
    std::unique_ptr<grpc::ClientWriter<Req>> (Stub::*method)(grpc::ClientContext*, Resp*),
    const CallContext& cctx = {}) {
  auto ctx = TRY(ch.NewContext(cctx));
  auto stub = std::make_shared<Stub>(ch.Channel());
  StreamWriter<Req, Resp> w(&ch, stub, std::move(ctx));
  w.Attach(((*stub).*method)(w.Context(), w.Response()));
  return w;
}

}  // namespace qb::api
