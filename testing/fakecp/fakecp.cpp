/*
 * Runs a gRPC server inside the process that answers calls from a script and logs what it
 * received. ByteStream and the resource service's Describe get real implementations backed by a
 * blob store; calls that no registered service claims land in a generic handler that looks up
 * answers by method path. The server object and the services share one State, whose mutex guards
 * the script, the log and the blob maps, so tests may change the script while calls run. A unary
 * call passes its fault, then the gate, then its handler or fixed response. Helpers at the end
 * decode upload names and make tokens and certificates for tests.
 */
#include "fakecp/fakecp.h"

#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "api/error_reason.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"
#include "cas/v1/resource.grpc.pb.h"
#include "controlplane/v1/cas_credentials.pb.h"
#include "controlplane/v1/context.pb.h"
#include "controlplane/v1/status.pb.h"
#include "google/bytestream/bytestream.grpc.pb.h"

namespace qb::fakecp {

namespace fs = std::filesystem;
namespace bs = google::bytestream;

// The match is exact and gRPC delivers metadata keys in lower case, so "Authorization" finds
// nothing where "authorization" does.
std::string RecordedCall::Header(const std::string& name) const {
  auto it = metadata.find(name);
  return it == metadata.end() ? "" : it->second;
}

// Everything the server and its services share. The mutex isn't recursive: code holding mu must
// not call Record, CheckAccess, TakeFault or Sleep, which lock it themselves. The services are
// owned here yet each holds a shared_ptr back to this struct, a cycle that Shutdown breaks.
struct FakeServer::State {
  ServerOptions opts;
  mutable std::mutex mu;
  std::condition_variable stop_cv;
  // Set once by Shutdown under mu and not reset; from then on Sleep returns at once.
  bool stopping = false;
  // Serialized answers by method path; an entry in handlers for the same path takes precedence.
  std::map<std::string, std::string> responses;
  std::map<std::string, Handler> handlers;
  Handler access_check;
  std::function<int64_t(const RecordedCall&)> write_limit;
  Handler call_gate;
  std::map<std::string, Fault> faults;
  std::vector<RecordedCall> calls;
  std::vector<WriteRecord> writes;
  std::map<std::string, std::string> blobs;       // hex -> data (memory store)
  std::map<std::string, std::string> blob_names;  // hex -> file name
  // Describe answers from this map, which Write and PutBlobUnchecked fill. A file that was already
  // in blob_dir can be read but not described.
  std::map<std::string, int64_t> blob_sizes;

  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<grpc::CallbackGenericService> generic;
  std::unique_ptr<bs::ByteStream::Service> bytestream;
  std::unique_ptr<cas::v1::ResourceService::Service> resource;
  int port = 0;

  void Record(RecordedCall c) {
    std::lock_guard l(mu);
    calls.push_back(std::move(c));
  }
  // Runs the access check on a copy taken under the lock. The check itself runs unlocked, so it
  // may call back into the server, for example to read Calls, without deadlocking on mu.
  grpc::Status CheckAccess(const RecordedCall& call) {
    Handler check;
    {
      std::lock_guard l(mu);
      check = access_check;
    }
    if (!check) return grpc::Status::OK;
    std::string unused;
    return check(call, &unused);
  }
  // The fault for this call, consuming one of its uses.
  std::optional<Fault> TakeFault(const std::string& method) {
    std::lock_guard l(mu);
    auto it = faults.find(method);
    if (it == faults.end()) return std::nullopt;
    Fault f = it->second;
    // With times = 2 the first call leaves 1 and the second reaches 0 and erases the entry, so the
    // third call finds no fault. A count of -1 isn't above zero and stays as it is. The copy is
    // made first because the erase invalidates the iterator.
    if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
    return f;
  }
  // Waits, unless the server stops first.
  void Sleep(std::chrono::milliseconds d) {
    std::unique_lock l(mu);
    // The predicate is tested before waiting and after each wakeup, so a stop that came earlier
    // isn't missed and a spurious wakeup doesn't cut the delay short.
    stop_cv.wait_for(l, d, [&] { return stopping; });
  }
};

namespace {

// An OK code yields OK even when a message or reason is set, which lets a fault carry just a
// delay.
grpc::Status FaultStatus(const Fault& f) {
  if (f.code == grpc::StatusCode::OK) return grpc::Status::OK;
  if (!f.reason.empty())
    return api::StatusWithReason(f.code, f.message, f.reason, f.reason_metadata);
  return grpc::Status(f.code, f.message);
}

// Copies gRPC's metadata into owned strings. Keys and values are views without a terminating null,
// hence the explicit sizes; repeated keys are kept, as the result is a multimap.
template <class Map>
std::multimap<std::string, std::string> MetadataOf(const Map& md) {
  std::multimap<std::string, std::string> out;
  for (const auto& [k, v] : md)
    out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

// Joins the buffer's slices into one string, since a message may arrive in several pieces. A
// buffer that can't be dumped gives an empty string.
std::string BufferText(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Any unary method: record, then answer from the script.
class UnaryReactor : public grpc::ServerGenericBidiReactor {
 public:
  // The read starts here and completes in OnReadDone, which may run on another thread; the members
  // it uses are declared without further setup for that reason.
  UnaryReactor(std::shared_ptr<FakeServer::State> st, grpc::GenericCallbackServerContext* ctx)
      : st_(std::move(st)), ctx_(ctx) {
    StartRead(&in_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "fake: no request"));
      return;
    }
    // The call is logged before its fault is taken, so a call that is made to fail still shows up
    // in Calls.
    call_.method = ctx_->method();
    call_.metadata = MetadataOf(ctx_->client_metadata());
    call_.request = BufferText(in_);
    st_->Record(call_);
    fault_ = st_->TakeFault(call_.method);
    if (fault_ && fault_->delay.count() > 0) {
      // The delay runs on its own thread so that it doesn't block a gRPC callback thread. Using
      // `this` there is sound because OnDone, which deletes the reactor, comes after the Finish or
      // final write that Respond issues.
      std::thread([this] {
        st_->Sleep(fault_->delay);
        Respond();
      }).detach();
      return;
    }
    Respond();
  }
  // gRPC calls this last, once the status is sent and no operation is pending, so the reactor can
  // free itself. Nothing may touch it after that.
  void OnDone() override { delete this; }

 private:
  // Decides the answer and ends the call. Each path issues exactly one Finish or
  // StartWriteAndFinish, after which members must not be used, as the reactor may already be gone.
  void Respond() {
    if (fault_) {
      grpc::Status s = FaultStatus(*fault_);
      // A fault with an OK code has done its work with the delay; the call goes on to its normal
      // answer.
      if (!s.ok()) {
        Finish(s);
        return;
      }
    }
    std::string resp;
    Handler handler, gate;
    {
      std::lock_guard l(st_->mu);
      // The gate and the handler are copied out under the lock and run without it, so they can use
      // the server's own methods.
      gate = st_->call_gate;
    }
    if (gate) {
      std::string unused;
      grpc::Status s = gate(call_, &unused);
      if (!s.ok()) {
        Finish(s);
        return;
      }
    }
    {
      std::lock_guard l(st_->mu);
      // A handler wins over a fixed response. With neither, resp stays empty, and zero bytes parse
      // as a protobuf message with default values.
      if (auto it = st_->handlers.find(call_.method); it != st_->handlers.end())
        handler = it->second;
      else if (auto r = st_->responses.find(call_.method); r != st_->responses.end())
        resp = r->second;
    }
    if (handler) {
      grpc::Status s = handler(call_, &resp);
      if (!s.ok()) {
        Finish(s);
        return;
      }
    }
    grpc::Slice slice(resp);
    out_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
  }

  std::shared_ptr<FakeServer::State> st_;
  grpc::GenericCallbackServerContext* ctx_;
  // Members, not locals, because the read and the write finish after the calls that start them
  // have returned; the buffers must live until then.
  grpc::ByteBuffer in_, out_;
  RecordedCall call_;
  std::optional<Fault> fault_;
};

class GenericService : public grpc::CallbackGenericService {
 public:
  explicit GenericService(std::shared_ptr<FakeServer::State> st) : st_(std::move(st)) {}
  // One heap-allocated reactor per call; it deletes itself in OnDone, so nothing here keeps track
  // of it.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new UnaryReactor(st_, ctx);
  }

 private:
  std::shared_ptr<FakeServer::State> st_;
};

// The blob store behind ByteStream: memory or one file per digest.
class BlobSink {
 public:
  virtual ~BlobSink() = default;
  virtual void Append(const std::string& data) = 0;
};

class ByteStreamService : public bs::ByteStream::Service {
 public:
  explicit ByteStreamService(std::shared_ptr<FakeServer::State> st) : st_(std::move(st)) {}

  // Takes an upload message by message into memory or a temporary file, hashing on the way, and
  // publishes it under its digest once the stream is finished and the hash matches the name. Each
  // early return after the temporary file is opened runs cleanup first, so a failed upload leaves
  // no blob behind.
  grpc::Status Write(grpc::ServerContext* ctx, grpc::ServerReader<bs::WriteRequest>* reader,
                     bs::WriteResponse* resp) override {
    RecordedCall call{kByteStreamWrite, MetadataOf(ctx->client_metadata()), ""};
    // This first check sees the metadata but an empty request, as no message has been read. An
    // access check therefore runs twice for a Write that gets past it, and must cope with the
    // empty request. A refusal here comes before the fault is taken and doesn't use it up.
    if (grpc::Status denied = st_->CheckAccess(call); !denied.ok()) {
      st_->Record(call);
      return denied;
    }
    std::optional<Fault> fault = st_->TakeFault(kByteStreamWrite);
    bs::WriteRequest req;
    bool first = true;
    int64_t received = 0;
    int64_t limit = 0;
    base::Sha256 hash;
    std::string memory;
    fs::path tmp;
    std::ofstream file;
    if (!st_->opts.blob_dir.empty()) {
      // The process id separates processes that share a folder, and the counter, shared by all
      // servers in this process, separates uploads running at once. The temporary file sits in
      // blob_dir itself so that the later rename stays within one directory.
      static std::atomic<int> seq{0};
      tmp = st_->opts.blob_dir /
            (".upload-" + std::to_string(getpid()) + "-" + std::to_string(seq++));
      file.open(tmp, std::ios::binary | std::ios::trunc);
    }
    // Does nothing for an in-memory upload, where tmp is empty. The error_code form of remove
    // keeps a failed removal from throwing over the status being returned.
    auto cleanup = [&] {
      if (!tmp.empty()) {
        file.close();
        std::error_code ec;
        fs::remove(tmp, ec);
      }
    };
    if (fault && fault->delay.count() > 0) st_->Sleep(fault->delay);
    // A negative after_bytes fails the call before any message is read. Past this point a failing
    // fault has after_bytes of zero or more.
    if (fault && fault->after_bytes < 0 && fault->code != grpc::StatusCode::OK) {
      st_->Record(call);
      cleanup();
      return FaultStatus(*fault);
    }
    std::string resource_name;
    bool finished = false;
    while (reader->Read(&req)) {
      // Each message is noted before any check on it, so Writes also shows the one that got an
      // upload refused. The offset is just recorded; bytes are taken in arrival order.
      WriteRecord rec{req.resource_name(), req.write_offset(), req.finish_write(),
                      req.data().size()};
      {
        std::lock_guard l(st_->mu);
        st_->writes.push_back(rec);
      }
      if (first) {
        // The logged request keeps the name, offset and finish flag but not the payload, so it
        // still parses as a WriteRequest without holding blob data in the call log.
        bs::WriteRequest head = req;
        head.clear_data();
        call.request = head.SerializeAsString();
        st_->Record(call);
        first = false;
        resource_name = req.resource_name();
        // Checked again now that the blob it writes is known.
        if (grpc::Status denied = st_->CheckAccess(call); !denied.ok()) {
          cleanup();
          return denied;
        }
        std::function<int64_t(const RecordedCall&)> limit_of;
        {
          std::lock_guard l(st_->mu);
          limit_of = st_->write_limit;
        }
        // Asked once per upload, after the first message, so the limit can depend on the resource
        // name in call.request.
        if (limit_of) limit = limit_of(call);
      }
      received += static_cast<int64_t>(req.data().size());
      // Tested before the message is hashed or stored. With a limit of 100, messages of 60 and 40
      // bytes pass, while 60 and 41 are refused at the second.
      if (limit > 0 && received > limit) {
        cleanup();
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "fake: the blob is larger than the backend's limit of " +
                                std::to_string(limit) + " bytes");
      }
      hash.Update(req.data());
      if (file.is_open()) {
        file.write(req.data().data(), static_cast<std::streamsize>(req.data().size()));
      } else {
        memory += req.data();
      }
      // Tested after the message is taken in, so failure falls on message boundaries: with
      // after_bytes = 10 and messages of 4 bytes, the counts run 4, 8, 12 and the third one fails.
      // An upload that ends below the mark succeeds, though the fault's use is spent.
      if (fault && fault->code != grpc::StatusCode::OK && received >= fault->after_bytes) {
        cleanup();
        return FaultStatus(*fault);
      }
      if (req.finish_write()) {
        finished = true;
        break;
      }
    }
    // A stream that closed without sending a message hasn't been logged yet; its request stays
    // empty.
    if (first) st_->Record(call);
    // The loop also ends when the client closes or breaks the stream. Without finish_write the
    // content counts as partial and is dropped.
    if (!finished) {
      cleanup();
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "fake: upload not finished");
    }
    // The name is decoded after the data has come in, so a malformed one is reported at the end of
    // an otherwise complete upload.
    auto name = DecodeResourceName(resource_name);
    if (!name) {
      cleanup();
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "fake: bad resource name: " + name.error().Message());
    }
    std::string got = hash.HexDigest();
    // A plain string comparison: the digest in the name must use the same letter case as
    // HexDigest.
    if (got != name->digest) {
      cleanup();
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "fake: digest mismatch: content is " + got);
    }
    // Held across the rename and the map updates, so Describe, which takes the same lock, can't
    // report a blob before its content is in place.
    std::lock_guard l(st_->mu);
    if (file.is_open()) {
      // Closing flushes buffered data before the file gets its final name.
      file.close();
      fs::rename(tmp, st_->opts.blob_dir / got);
    } else {
      st_->blobs[got] = std::move(memory);
    }
    // Names are kept per digest, so uploading the same content under another file name replaces
    // the earlier name.
    st_->blob_names[got] = name->file_name;
    st_->blob_sizes[got] = received;
    resp->set_committed_size(received);
    return grpc::Status::OK;
  }

  // Streams a blob in chunks. Unlike Write, it takes the bare digest as resource name, not the
  // encoded form, and logs the call before the access check, so refused reads are recorded with
  // their full request.
  grpc::Status Read(grpc::ServerContext* ctx, const bs::ReadRequest* req,
                    grpc::ServerWriter<bs::ReadResponse>* writer) override {
    st_->Record({kByteStreamRead, MetadataOf(ctx->client_metadata()), req->SerializeAsString()});
    if (grpc::Status denied = st_->CheckAccess(
            {kByteStreamRead, MetadataOf(ctx->client_metadata()), req->SerializeAsString()});
        !denied.ok())
      return denied;
    std::optional<Fault> fault = st_->TakeFault(kByteStreamRead);
    if (fault && fault->delay.count() > 0) st_->Sleep(fault->delay);
    if (fault && fault->after_bytes < 0 && fault->code != grpc::StatusCode::OK)
      return FaultStatus(*fault);
    const std::string& hex = req->resource_name();
    std::optional<std::string> memory;
    fs::path path;
    {
      std::lock_guard l(st_->mu);
      // The blob is copied so that streaming goes on without the lock, and a PutBlob meanwhile
      // doesn't alter what this reader gets.
      if (auto it = st_->blobs.find(hex); it != st_->blobs.end()) memory = it->second;
    }
    // Memory comes first, so a blob set with PutBlob hides a file of the same digest. A name with
    // a slash is answered as not found before the folder is consulted.
    if (!memory) {
      if (st_->opts.blob_dir.empty() || hex.find('/') != std::string::npos ||
          !fs::exists(st_->opts.blob_dir / hex))
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "fake: no such blob " + hex);
      path = st_->opts.blob_dir / hex;
    }
    std::ifstream in;
    if (!memory) in.open(path, std::ios::binary);
    // At least one byte: a chunk of 0 would make n zero in the first round and end the stream with
    // nothing sent.
    size_t chunk = std::max<size_t>(1, st_->opts.read_chunk_size);
    std::string buf(chunk, '\0');
    int64_t sent = 0;
    size_t pos = 0;
    while (true) {
      size_t n;
      if (memory) {
        // For a blob of 10 bytes and a chunk of 4, n is 4, 4, 2 and then 0, which ends the loop.
        // An empty blob sends no message and returns OK.
        n = std::min(chunk, memory->size() - pos);
        buf.assign(*memory, pos, n);
        pos += n;
      } else {
        // Grown back each round because the resize below may have shrunk it. A short read at the
        // end of the file puts the stream in a failed state, so the next read counts 0 bytes and
        // the loop stops.
        buf.resize(chunk);
        in.read(buf.data(), static_cast<std::streamsize>(chunk));
        n = static_cast<size_t>(in.gcount());
        buf.resize(n);
      }
      if (n == 0) break;
      bs::ReadResponse r;
      r.set_data(buf);
      if (!writer->Write(r)) return grpc::Status(grpc::StatusCode::CANCELLED, "fake: reader gone");
      sent += static_cast<int64_t>(n);
      // Counted after each chunk is sent: with chunks of 4 and after_bytes = 5, the client gets 8
      // bytes before the failure. A blob shorter than after_bytes is read in full without an
      // error.
      if (fault && fault->code != grpc::StatusCode::OK && sent >= fault->after_bytes)
        return FaultStatus(*fault);
    }
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<FakeServer::State> st_;
};

class ResourceService : public cas::v1::ResourceService::Service {
 public:
  explicit ResourceService(std::shared_ptr<FakeServer::State> st) : st_(std::move(st)) {}
  grpc::Status Describe(grpc::ServerContext* ctx,
                        const cas::v1::ResourceServiceDescribeRequest* req,
                        cas::v1::ResourceServiceDescribeResponse* resp) override {
    st_->Record({kCASDescribe, MetadataOf(ctx->client_metadata()), req->SerializeAsString()});
    if (grpc::Status denied = st_->CheckAccess(
            {kCASDescribe, MetadataOf(ctx->client_metadata()), req->SerializeAsString()});
        !denied.ok())
      return denied;
    // after_bytes plays no part here, as there is no stream. The delay must be over before mu is
    // locked below, since Sleep locks it too.
    if (auto fault = st_->TakeFault(kCASDescribe)) {
      if (fault->delay.count() > 0) st_->Sleep(fault->delay);
      if (fault->code != grpc::StatusCode::OK) return FaultStatus(*fault);
    }
    std::lock_guard l(st_->mu);
    auto it = st_->blob_sizes.find(req->digest());
    if (it == st_->blob_sizes.end())
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "fake: no such blob " + req->digest());
    auto* r = resp->mutable_result();
    r->set_digest(req->digest());
    r->set_file_name(st_->blob_names[req->digest()]);
    r->set_size(it->second);
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<FakeServer::State> st_;
};

}  // namespace

base::Result<std::unique_ptr<FakeServer>> FakeServer::Start(ServerOptions opts) {
  // The constructor is private, which make_unique can't reach, hence the plain new.
  auto fake = std::unique_ptr<FakeServer>(new FakeServer());
  auto st = std::make_shared<State>();
  st->opts = opts;
  if (!opts.blob_dir.empty()) {
    std::error_code ec;
    fs::create_directories(opts.blob_dir, ec);
  }
  st->generic = std::make_unique<GenericService>(st);
  st->bytestream = std::make_unique<ByteStreamService>(st);
  st->resource = std::make_unique<ResourceService>(st);

  std::shared_ptr<grpc::ServerCredentials> creds;
  if (opts.tls) {
    grpc::SslServerCredentialsOptions ssl;
    // The pair's order is private key first, then certificate chain.
    ssl.pem_key_cert_pairs.push_back({opts.tls->key_pem, opts.tls->cert_pem});
    creds = grpc::SslServerCredentials(ssl);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  // The last server or channel of a process to go takes gRPC down with it,
  // and that waits for the transport's backup poller, which after a big
  // write sits out its 10-second poll on a busy machine. Fakes come and go
  // test by test, so the library stays up until the process ends.
  static const bool kGrpcKeptUp = (grpc_init(), true);
  (void)kGrpcKeptUp;
  grpc::ServerBuilder b;
  // Port 0 lets the system pick a free one, so several fakes can run side by side. The chosen
  // number is written to st->port by BuildAndStart and isn't valid before it.
  b.AddListeningPort("127.0.0.1:0", creds, &st->port);
  b.SetMaxReceiveMessageSize(opts.max_recv_msg_size);
  b.SetMaxSendMessageSize(std::numeric_limits<int>::max());
  // The builder takes raw pointers; State keeps the services alive and Shutdown frees them after
  // the server.
  b.RegisterService(st->bytestream.get());
  b.RegisterService(st->resource.get());
  // Gets the calls whose method no service registered above claims, which is how a new service can
  // be scripted without code.
  b.RegisterCallbackGenericService(st->generic.get());
  st->server = b.BuildAndStart();
  if (!st->server || st->port == 0) return base::Fail("fake server: could not listen on 127.0.0.1");
  fake->state_ = st;
  return fake;
}

FakeServer::~FakeServer() { Shutdown(); }

// Safe to repeat: a second call, such as the destructor's after an explicit one, finds no server
// and returns. State itself remains, so Calls, Blob and Port still work afterwards.
void FakeServer::Shutdown() {
  if (!state_ || !state_->server) return;
  {
    std::lock_guard l(state_->mu);
    // Sleepers are released before the server is asked to stop; otherwise a call in a long fault
    // delay would hold up Wait. The flag changes under mu so a thread about to wait can't miss it.
    state_->stopping = true;
  }
  state_->stop_cv.notify_all();
  // Running calls get two seconds to end before gRPC cancels them; Wait then blocks until the
  // server has fully stopped.
  state_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  state_->server->Wait();
  // The server goes before the services because it refers to them by raw pointer.
  state_->server.reset();
  // The services hold the state too; let it go with them.
  state_->generic.reset();
  state_->bytestream.reset();
  state_->resource.reset();
}

int FakeServer::Port() const { return state_->port; }
std::string FakeServer::Address() const { return "127.0.0.1:" + std::to_string(state_->port); }

void FakeServer::SetResponseBytes(const std::string& method, std::string bytes) {
  std::lock_guard l(state_->mu);
  state_->responses[method] = std::move(bytes);
}
// Replaces the current check; an empty function removes it. The write limit and the call gate work
// the same way.
void FakeServer::SetAccessCheck(Handler check) {
  std::lock_guard l(state_->mu);
  state_->access_check = std::move(check);
}

void FakeServer::SetWriteLimit(std::function<int64_t(const RecordedCall&)> limit) {
  std::lock_guard l(state_->mu);
  state_->write_limit = std::move(limit);
}

void FakeServer::SetCallGate(Handler gate) {
  std::lock_guard l(state_->mu);
  state_->call_gate = std::move(gate);
}

void FakeServer::SetHandler(const std::string& method, Handler handler) {
  std::lock_guard l(state_->mu);
  // An empty handler still hides a response set for the same method, which then answers with an
  // empty message. Write, Read and Describe have their own code and don't look at handlers or
  // responses.
  state_->handlers[method] = std::move(handler);
}
void FakeServer::SetFault(const std::string& method, Fault fault) {
  std::lock_guard l(state_->mu);
  // Replaces any earlier fault for the method, including what was left of its count.
  state_->faults[method] = std::move(fault);
}
void FakeServer::ClearFault(const std::string& method) {
  std::lock_guard l(state_->mu);
  state_->faults.erase(method);
}

void FakeServer::SetInfoz(const std::string& version, const std::string& ui_dashboard_url,
                          const std::string& login_url) {
  controlplane::v1::InfozResponse r;
  r.set_version(version);
  if (!ui_dashboard_url.empty()) r.set_ui_dashboard_url(ui_dashboard_url);
  if (!login_url.empty()) {
    r.set_login_url(login_url);
    r.set_login_legacy_callback_allowed(true);
  }
  SetResponse(kInfoz, r);
}

void FakeServer::SetCurrentContext(const std::string& email, const std::string& org,
                                   const std::string& user_id) {
  controlplane::v1::ContextServiceCurrentResponse r;
  auto* res = r.mutable_result();
  res->mutable_current_user()->set_id(user_id);
  res->mutable_current_user()->set_email(email);
  if (!org.empty()) {
    auto* m = res->mutable_current_membership();
    // The ids are derived from the name: org "acme" gives membership "m-acme" and organization
    // "o-acme". With an empty org no membership is set at all.
    m->set_id("m-" + org);
    m->set_current(true);
    m->mutable_org()->set_id("o-" + org);
    m->mutable_org()->set_name(org);
  }
  SetResponse(kContextCurrent, r);
}

void FakeServer::SetCASCredentials(const std::string& token) {
  controlplane::v1::CASCredentialsServiceGetResponse r;
  r.mutable_result()->set_token(token);
  SetResponse(kCASCredentialsGet, r);
}

// Returns copies, so the result doesn't change as further calls arrive.
std::vector<RecordedCall> FakeServer::Calls(const std::string& method) const {
  std::lock_guard l(state_->mu);
  if (method.empty()) return state_->calls;
  std::vector<RecordedCall> out;
  for (const auto& c : state_->calls)
    if (c.method == method) out.push_back(c);
  return out;
}

// Clears both logs, calls and write records; the script and the stored blobs stay.
void FakeServer::ClearCalls() {
  std::lock_guard l(state_->mu);
  state_->calls.clear();
  state_->writes.clear();
}

std::string FakeServer::PutBlob(const std::string& data, const std::string& file_name) {
  std::string hex = base::Sha256Hex(data);
  PutBlobUnchecked(hex, data, file_name);
  return hex;
}

// Goes to memory even when blob_dir is set, and Read and Blob look there first. The size comes
// from the data, whatever digest it is filed under.
void FakeServer::PutBlobUnchecked(const std::string& hex, const std::string& data,
                                  const std::string& file_name) {
  std::lock_guard l(state_->mu);
  state_->blobs[hex] = data;
  state_->blob_names[hex] = file_name;
  state_->blob_sizes[hex] = static_cast<int64_t>(data.size());
}

// Looks in the same order as Read: memory, then the folder. A file that can't be read gives
// nullopt, the same as an absent blob.
std::optional<std::string> FakeServer::Blob(const std::string& hex) const {
  std::lock_guard l(state_->mu);
  if (auto it = state_->blobs.find(hex); it != state_->blobs.end()) return it->second;
  if (!state_->opts.blob_dir.empty() && hex.find('/') == std::string::npos) {
    auto text = base::ReadFile(state_->opts.blob_dir / hex);
    if (text) return *text;
  }
  return std::nullopt;
}

std::vector<WriteRecord> FakeServer::Writes() const {
  std::lock_guard l(state_->mu);
  return state_->writes;
}

// ---- Resource names.

namespace {

// Decodes the standard alphabet or, with url set, the one using '-' and '_'. Decoding stops at the
// first '=' and ignores the rest; any other foreign character, whitespace included, fails it.
// "TWE=" yields 18 bits: the bytes 4D 61 ("Ma") and 2 leftover bits, which are dropped.
std::optional<std::string> DecodeBase64(std::string_view text, bool url) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == (url ? '-' : '+'))
      v = 62;
    else if (c == (url ? '_' : '/'))
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    // Old bits fall off the top of acc harmlessly: fewer than 8 are pending before each step, so
    // the low 14 are all that matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string EncodeBase64URL(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size, not i < size - 2, because the unsigned subtraction would wrap for
  // inputs shorter than 2.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {tbl[n >> 18], tbl[(n >> 12) & 63], tbl[(n >> 6) & 63], tbl[n & 63]};
  }
  // One or two leftover bytes become two or three characters, without '=' padding, as JWT
  // requires. The single byte "M" (4D) gives indexes 19 and 16, so "TQ".
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {tbl[n >> 18], tbl[(n >> 12) & 63]};
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {tbl[n >> 18], tbl[(n >> 12) & 63], tbl[(n >> 6) & 63]};
  }
  return out;
}

// A cursor over bytes in Go's gob encoding. It holds a view, so the underlying string must outlive
// it. After a failed read pos may have moved, so callers give up instead of retrying.
struct GobReader {
  std::string_view b;
  size_t pos = 0;
  std::optional<uint64_t> Uint() {
    if (pos >= b.size()) return std::nullopt;
    uint8_t c = static_cast<uint8_t>(b[pos++]);
    if (c <= 0x7F) return c;
    // Values up to 7F are a single byte. Otherwise the first byte holds the negated count of
    // big-endian bytes that follow: FE 01 00 means 256 - 254 = 2 bytes, value 256.
    int n = 256 - c;
    if (n > 8 || pos + n > b.size()) return std::nullopt;
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | static_cast<uint8_t>(b[pos++]);
    return v;
  }
  std::optional<int64_t> Int() {
    auto u = Uint();
    if (!u) return std::nullopt;
    // The low bit marks a complemented value and the rest holds the magnitude bits: 4 reads as 2,
    // and 3 reads as ~1, which is -2.
    if (*u & 1) return ~static_cast<int64_t>(*u >> 1);
    return static_cast<int64_t>(*u >> 1);
  }
  std::optional<std::string> Text() {
    auto n = Uint();
    if (!n || pos + *n > b.size()) return std::nullopt;
    std::string s(b.substr(pos, *n));
    pos += *n;
    return s;
  }
};

}  // namespace

base::Result<ResourceName> DecodeResourceName(const std::string& name) {
  auto raw = DecodeBase64(name, false);
  if (!raw) return base::Fail("not base64");
  GobReader r{*raw};
  // Each round is one message: its length, a type number, then the body. Type definitions have
  // negative numbers and are skipped by jumping to end; the first value message decides the
  // result.
  while (r.pos < r.b.size()) {
    auto len = r.Uint();
    if (!len || r.pos + *len > r.b.size()) return base::Fail("truncated message");
    size_t end = r.pos + *len;
    auto type = r.Int();
    if (!type) return base::Fail("bad type number");
    if (*type < 0) {  // a type definition: not needed to read the value
      r.pos = end;
      continue;
    }
    // On the wire this number is FF 80: one following byte, value 128, whose low bit is clear, so
    // 128 >> 1 = 64.
    if (*type != 64) return base::Failf("unexpected type {}", *type);
    ResourceName out;
    // Fields are sent as steps from the previous number, starting at -1, and gob leaves out zero
    // values. Steps 1, 1, 1 mean fields 0, 1, 2; an empty file name makes the first step 2, which
    // lands on the digest.
    int64_t field = -1;
    while (r.pos < end) {
      auto delta = r.Uint();
      if (!delta) return base::Fail("bad field");
      // A step of 0 ends the record. A field that was left out stays an empty string in the
      // result.
      if (*delta == 0) return out;
      field += static_cast<int64_t>(*delta);
      if (field == 0 || field == 1) {
        auto t = r.Text();
        if (!t) return base::Fail("bad text");
        (field == 0 ? out.file_name : out.digest) = *t;
      } else if (field == 2) {
        // The size has to be consumed to reach the next step; its value isn't kept.
        if (!r.Int()) return base::Fail("bad size");
      } else {
        return base::Failf("unknown field {}", field);
      }
    }
    return base::Fail("record not ended");
  }
  return base::Fail("no value message");
}

// ---- Tokens.

std::string MintJWT(const base::Json& claims) {
  // The token has the usual three parts, but the last is encoded fixed text instead of a
  // signature. Code that just decodes the claims accepts it, while verifying the signature fails.
  base::Json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  return EncodeBase64URL(header.dump()) + "." + EncodeBase64URL(claims.dump()) + "." +
         EncodeBase64URL("not-signed");
}

std::string MintUserToken(const std::string& user_id) {
  // The expiry lies far in the future so that tests don't run into it.
  return MintJWT({{"aud", "user-auth.quillbeam"}, {"user_id", user_id}, {"exp", 4102444800}});
}

std::string MintAPIToken(const std::string& jti, const std::string& org_id,
                         const std::string& org_name, const std::string& token_name) {
  // The audience is an array here and a plain string in the other two kinds; JWT allows both
  // forms.
  return MintJWT({{"aud", base::Json::array({"api-token-auth.quillbeam"})},
                  {"jti", jti},
                  {"org_id", org_id},
                  {"org_name", org_name},
                  {"token_name", token_name}});
}

std::string MintFederatedToken(const std::string& issuer, const std::string& subject) {
  return MintJWT({{"aud", "quillbeam"}, {"iss", issuer}, {"sub", subject}});
}

// ---- Test authority.

base::Result<TestPKI> MakeTestPKI(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Runs one command in dir, so the bare file names below resolve there. A non-zero exit becomes
  // an error carrying openssl's stderr, and TRY then ends MakeTestPKI at that step.
  auto run = [&](std::vector<std::string> argv) -> base::Status {
    auto r = TRY(base::RunProcess(
        {.argv = std::move(argv), .cwd = dir.string(), .timeout = std::chrono::seconds(60)}));
    if (r.exit_code != 0) return base::Failf("openssl failed: {}", r.stderr_text);
    return base::Ok();
  };
  // The steps depend on each other: this one makes the self-signed authority that signs the server
  // certificate in the last. The -nodes option leaves the key unencrypted, so openssl doesn't ask
  // for a passphrase.
  TRY(run({"openssl",
           "req",
           "-x509",
           "-newkey",
           "ec",
           "-pkeyopt",
           "ec_paramgen_curve:prime256v1",
           "-nodes",
           "-keyout",
           "ca.key",
           "-out",
           "ca.pem",
           "-days",
           "2",
           "-subj",
           "/CN=quillbeam test authority",
           "-addext",
           "basicConstraints=critical,CA:TRUE",
           "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"}));
  // Clients match the address they dial against the subject alternative names, so both the IP and
  // localhost are listed.
  TRY(run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", "-addext",
           "subjectAltName=IP:127.0.0.1,DNS:localhost"}));
  // Signing a request drops its extensions by default; -copy_extensions carries the alternative
  // names into the certificate, without which clients would reject the host.
  TRY(run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
           "-CAcreateserial", "-out", "server.pem", "-days", "2", "-copy_extensions", "copy"}));
  TestPKI pki;
  pki.ca_pem = TRY(base::ReadFile(dir / "ca.pem"));
  pki.cert_pem = TRY(base::ReadFile(dir / "server.pem"));
  pki.key_pem = TRY(base::ReadFile(dir / "server.key"));
  pki.ca_file = dir / "ca.pem";
  return pki;
}

}  // namespace qb::fakecp
