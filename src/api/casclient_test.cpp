// The artifact-store client against the fake artifact store.
#include "api/casclient.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "api/error_reason.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/rpc_status.h"
#include "fakecp/fakecp.h"
#include "google/bytestream/bytestream.pb.h"

namespace qb::api {
namespace {

using fakecp::FakeServer;

// A plaintext channel with no credentials, standing in for the frame's
// connection.
class PlainChannel : public CallChannel {
 public:
  // A max_recv of zero leaves gRPC's own receive limit in place. A positive value caps the size of
  // a single incoming message, which the receive-limit case further down depends on.
  explicit PlainChannel(const std::string& addr, int max_recv = 0) {
    grpc::ChannelArguments args;
    if (max_recv > 0) args.SetMaxReceiveMessageSize(max_recv);
    ch_ = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
  }
  std::shared_ptr<grpc::Channel> Channel() const override { return ch_; }
  // Builds a fresh context per call, because gRPC does not allow a ClientContext to be reused.
  // Only the deadline is taken from ctx; when it is unset the call has no time limit.
  base::Result<std::unique_ptr<grpc::ClientContext>> NewContext(
      const CallContext& ctx) const override {
    auto c = std::make_unique<grpc::ClientContext>();
    if (ctx.deadline) c->set_deadline(*ctx.deadline);
    return c;
  }
  base::Error CallError(const grpc::Status& st) const override { return FromGrpcStatus(st); }

 private:
  std::shared_ptr<grpc::Channel> ch_;
};

// Produces repeatable content whose pattern has a period of 251 bytes: 7, 138, 18 and so on.
// 1048576 is not a multiple of 251, so neighbouring 1 MiB chunks start at different points of the
// pattern, and a swapped or repeated chunk changes the digest.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

std::string DigestOf(const std::string& data) { return "sha256:" + base::Sha256Hex(data); }

// Collects six bits per character and emits a byte whenever eight are available. "TWE=" gives M
// after the second character and a after the third, then stops at the padding with two bits left
// over.
std::string Base64Decode(const std::string& in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* p = std::strchr(tbl, c);
    if (c == '=' || !p) break;
    // Old bits are shifted out at the top of the unsigned accumulator. That loses nothing, since
    // at most the low 13 bits are still needed here.
    acc = (acc << 6) | static_cast<uint32_t>(p - tbl);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string Hex(std::string_view s) { return base::HexEncode(s); }

// Gives each test its own store, channel and client. Members are destroyed in reverse order, so
// the client goes first, then the channel it was built on, and the server last; keep the
// declarations in this order.
class CASClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeServer::Start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the three
    // pointers without checking them.
    ASSERT_TRUE(f.has_value());
    fake_ = std::move(*f);
    conn_ = std::make_unique<PlainChannel>(fake_->Address());
    client_ = std::make_unique<CASClient>(*conn_);
  }
  std::unique_ptr<FakeServer> fake_;
  std::unique_ptr<PlainChannel> conn_;
  std::unique_ptr<CASClient> client_;
};

// Pins how content is split: data messages of at most 1048576 bytes, then an empty message that
// carries finish_write. 3 * 1048576 + 5 bytes therefore take five messages, and empty content
// takes just the finishing one.
TEST_F(CASClientTest, UploadSendsChunksThenFinish) {
  struct Case {
    size_t size;
    std::vector<size_t> data_messages;
  } cases[] = {
      {0, {}},
      {1, {1}},
      {1048576, {1048576}},
      {1048577, {1048576, 1}},
      {3 * 1048576 + 5, {1048576, 1048576, 1048576, 5}},
  };
  for (const auto& c : cases) {
    // The cases share one server, so earlier calls are dropped to make Writes() hold this upload
    // alone.
    fake_->ClearCalls();
    std::string data = Bytes(c.size);
    std::istringstream in(data);
    auto st = client_->Upload({}, in, "a.txt", DigestOf(data));
    ASSERT_TRUE(st.has_value()) << c.size << ": " << st.error().Message();
    EXPECT_EQ(st->filename, "a.txt");
    EXPECT_EQ(st->digest, DigestOf(data));
    EXPECT_EQ(st->processed_bytes, static_cast<int64_t>(c.size));

    auto writes = fake_->Writes();
    ASSERT_EQ(writes.size(), c.data_messages.size() + 1) << c.size;
    auto want_name = EncodeResourceName("a.txt", DigestOf(data));
    for (size_t i = 0; i < writes.size(); i++) {
      EXPECT_EQ(writes[i].resource_name, *want_name);
      // The expected offset is zero on every message, including those after the first chunk.
      EXPECT_EQ(writes[i].write_offset, 0);
      bool last = i + 1 == writes.size();
      EXPECT_EQ(writes[i].finish_write, last) << c.size << " #" << i;
      // The finishing message has no entry in data_messages. Testing last first keeps the index
      // inside the vector.
      EXPECT_EQ(writes[i].data_size, last ? 0 : c.data_messages[i]) << c.size << " #" << i;
    }
    // The fake store looks blobs up by bare hex, without the "sha256:" prefix.
    EXPECT_EQ(fake_->Blob(base::Sha256Hex(data)), data);
  }
}

// Compares the encoded name byte by byte, since the store has to decode exactly this layout. For
// a.txt the 135 raw bytes are 58 of type definition, 12 up to the digest, 64 hex digits and a
// closing zero. 135 is divisible by three, so base64 gives 180 characters with no padding.
TEST_F(CASClientTest, ResourceNameBytes) {
  std::string hex(64, 'a');
  auto name = EncodeResourceName("a.txt", "sha256:" + hex);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->size(), 180u);
  std::string raw = Base64Decode(*name);
  ASSERT_EQ(raw.size(), 135u);
  EXPECT_EQ(Hex(raw.substr(0, 58)),
            "397f0301010b4341535265736f7572636501ff80000103010846696c654e616d65010c0001064469"
            "67657374010c00010453697a650104000000");
  EXPECT_EQ(Hex(raw.substr(58, 12)), "4cff800105612e7478740140");
  // A sha512 digest: 128 digits, their count written as FF 80.
  auto long_digest = EncodeResourceName("a.txt", "sha512:" + std::string(128, 'b'));
  ASSERT_TRUE(long_digest.has_value());
  EXPECT_NE(Base64Decode(*long_digest).find("\x01\xff\x80" + std::string(128, 'b')),
            std::string::npos);
  EXPECT_EQ(raw.back(), '\0');

  // Every name starts with the base64 of the first 57 bytes of the type
  // definition.
  auto other = EncodeResourceName("report.json", "sha256:" + std::string(64, '0'));
  // 76 characters cover 57 bytes. The 58th byte shares its base64 group with two bytes of the
  // value that follows, so later characters may differ between names.
  EXPECT_EQ(other->substr(0, 76), name->substr(0, 76));

  // These cases sit on both sides of the point where the length prefix grows. The five-letter name
  // above gives 4c, which is 76, and each further letter adds one: 56 letters give 127, which fits
  // one byte as 7f, while 57 give 128, which needs ff80.
  struct Case {
    size_t name_len;
    std::string digest;
    std::string want_len_hex;
  } cases[] = {
      {56, "sha256:" + hex, "7f"},
      {57, "sha256:" + hex, "ff80"},
  };
  for (const auto& c : cases) {
    auto n = EncodeResourceName(std::string(c.name_len, 'f'), c.digest);
    ASSERT_TRUE(n.has_value());
    std::string r = Base64Decode(*n);
    // Two hex digits stand for one raw byte, hence the halved length.
    EXPECT_EQ(Hex(r.substr(58, c.want_len_hex.size() / 2)), c.want_len_hex) << c.name_len;
    auto back = fakecp::DecodeResourceName(*n);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->file_name, std::string(c.name_len, 'f'));
    // Skips the seven characters of "sha256:", because the decoded name holds only the digits.
    EXPECT_EQ(back->digest, c.digest.substr(7));
  }
}

// Malformed input has to be refused locally, with the same digest message from Upload, Download
// and Describe. The final check that the server saw no calls proves that nothing was sent.
TEST_F(CASClientTest, BadDigestsAndNames) {
  std::string hex(64, 'a');
  // The digest cases differ in which check they trip: a missing or empty part, an uppercase digit
  // in a string of the right length, an unknown algorithm, and too few digits.
  struct Case {
    std::string file, digest, want;
  } cases[] = {
      {"a", "abc", "decoding digest: cannot parse hash: \"abc\""},
      {"a", ":abc", "decoding digest: cannot parse hash: \":abc\""},
      {"a", "sha256:", "decoding digest: cannot parse hash: \"sha256:\""},
      {"a", "sha256:" + std::string(63, 'a') + "A",
       "decoding digest: found non-hex character in hash: A"},
      {"a", "md5:" + hex, "decoding digest: unsupported hash: \"md5\""},
      {"a", "sha256:abcd", "decoding digest: wrong number of hex digits for sha256: abcd"},
      {"", "sha256:" + hex, "encoding resource name: file name is empty"},
  };
  for (const auto& c : cases) {
    std::istringstream in("x");
    auto st = client_->Upload({}, in, c.file, c.digest);
    ASSERT_FALSE(st.has_value()) << c.digest;
    EXPECT_EQ(st.error().Message(), c.want);
    // The case with an empty file name has a valid digest, so it concerns Upload alone; the other
    // two methods take no file name.
    if (!c.file.empty()) {
      std::ostringstream out;
      auto d = client_->Download({}, out, c.digest);
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().Message(), c.want);
      auto desc = client_->Describe({}, c.digest);
      ASSERT_FALSE(desc.has_value());
      EXPECT_EQ(desc.error().Message(), c.want);
    }
  }
  EXPECT_TRUE(fake_->Calls().empty());
}

// The digest is well formed and passes the local checks, so the refusal comes from the store. Code
// 3 is gRPC's INVALID_ARGUMENT, and it must still be reachable through the client's error.
TEST_F(CASClientTest, StoreRefusesWrongContent) {
  std::istringstream in("not what the digest says");
  auto st = client_->Upload({}, in, "a.txt", DigestOf("something else"));
  ASSERT_FALSE(st.has_value());
  const base::RpcStatus* rpc = base::RpcStatusOf(st.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->code, 3);
}

TEST_F(CASClientTest, DownloadDescribeReady) {
  std::string data = Bytes(2 * 1048576 + 17);
  std::string hex = fake_->PutBlob(data, "blob.bin");

  std::ostringstream out;
  ASSERT_TRUE(client_->Download({}, out, "sha256:" + hex).has_value());
  EXPECT_EQ(base::Sha256Hex(out.str()), hex);
  auto reads = fake_->Calls(fakecp::kByteStreamRead);
  // The blob spans more than two 1 MiB chunks but must arrive through a single streaming Read.
  ASSERT_EQ(reads.size(), 1u);
  auto req = reads[0].Request<google::bytestream::ReadRequest>();
  // Reads name the blob by its bare hex, unlike uploads, which use the encoded name. Offset and
  // limit of zero ask for the whole blob.
  EXPECT_EQ(req.resource_name(), hex);
  EXPECT_EQ(req.read_offset(), 0);
  EXPECT_EQ(req.read_limit(), 0);

  auto info = client_->Describe({}, "sha256:" + hex);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->digest, hex);
  EXPECT_EQ(info->filename, "blob.bin");
  EXPECT_EQ(info->size, static_cast<int64_t>(data.size()));

  std::string unknown = DigestOf("nope");
  auto missing = client_->Describe({}, unknown);
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 is a prefix test, so the server's own wording after the code is left
  // open.
  EXPECT_EQ(missing.error().Message().rfind("contacting API to get resource Info: rpc error: code "
                                            "= NotFound",
                                            0),
            0u)
      << missing.error().Message();
  std::ostringstream none;
  EXPECT_FALSE(client_->Download({}, none, unknown).has_value());

  auto ready = client_->IsReady({});
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(*ready);
  auto statusz = fake_->Calls(fakecp::kCASStatusz);
  // Counted before the fault is set, since the second IsReady makes another call.
  ASSERT_EQ(statusz.size(), 1u);
  fake_->SetFault(fakecp::kCASStatusz, {.code = grpc::StatusCode::UNAVAILABLE, .message = "down"});
  auto not_ready = client_->IsReady({});
  ASSERT_FALSE(not_ready.has_value());
  EXPECT_EQ(not_ready.error().Message(),
            "contacting API to get status: rpc error: code = Unavailable desc = down");
}

// The recorded name must be the last path element, without the directories, and the digest is
// worked out from the file's content.
TEST_F(CASClientTest, UploadFileNamesTheLastPathElement) {
  auto dir = base::TempDir::Create("qb-cas");
  ASSERT_TRUE(dir.has_value());
  auto sub = dir->path() / "dir" / "sub";
  std::filesystem::create_directories(sub);
  std::string data = Bytes(5000);
  ASSERT_TRUE(base::WriteFileAtomic(sub / "report.json", data).has_value());
  auto st = client_->UploadFile({}, (sub / "report.json").string());
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->filename, "report.json");
  EXPECT_EQ(st->digest, DigestOf(data));
  auto name = fakecp::DecodeResourceName(fake_->Writes().at(0).resource_name);
  EXPECT_EQ(name->file_name, "report.json");

  auto missing = client_->UploadFile({}, (sub / "missing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message().rfind("can't open file to upload: ", 0), 0u);
}

// Digest has to put the stream back at its start. Otherwise an upload from the same stream after
// hashing would find nothing left to read.
TEST_F(CASClientTest, DigestRewinds) {
  std::stringstream s("hello");
  auto d = Digest(s);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, DigestOf("hello"));
  std::string rest;
  s >> rest;
  EXPECT_EQ(rest, "hello");
}

TEST_F(CASClientTest, ProgressReachesAWaitingReceiver) {
  std::string data = Bytes(8 * 1048576);
  // Written by the receiver thread and read by the test thread, hence atomic.
  std::atomic<int64_t> last{0};
  std::atomic<int> seen{0};
  std::thread rx([&] {
    while (auto s = client_->ProgressStatus().Receive()) {
      last = s->processed_bytes;
      seen++;
    }
  });
  std::istringstream in(data);
  auto st = client_->Upload({}, in, "big", DigestOf(data));
  ASSERT_TRUE(st.has_value());
  std::ostringstream out;
  ASSERT_TRUE(client_->Download({}, out, DigestOf(data)).has_value());
  // Close ends the receive loop. It must come before join, which would otherwise wait for a thread
  // still blocked in Receive.
  client_->ProgressStatus().Close();
  rx.join();
  // Offers made while the receiver is busy can be dropped, so the number seen depends on timing
  // and only a minimum is checked.
  EXPECT_GT(seen.load(), 0);
  EXPECT_LE(last.load(), static_cast<int64_t>(data.size()));
  // With nobody listening, offers are dropped and nothing blocks.
  ProgressStatusChan lonely;
  EXPECT_FALSE(lonely.Offer({"f", "d", 1}));
}

// Runs each failure as a closure and checks that the gRPC code survives in the error and that the
// call returns in time. The closures share fake_ and run in table order, so each one sets its
// fault just before its own call.
TEST_F(CASClientTest, FaultsGiveClearErrorsWithoutHanging) {
  std::string data = Bytes(4 * 1048576);
  std::string hex = fake_->PutBlob(data);
  // This server sends 2 MiB chunks, while the limited channel accepts 1 MiB plus 1024 bytes. The
  // first chunk is thus already too large and gives code 8, RESOURCE_EXHAUSTED.
  auto big_chunks = FakeServer::Start({.read_chunk_size = 2 * 1048576});
  ASSERT_TRUE(big_chunks.has_value());
  std::string big_hex = (*big_chunks)->PutBlob(data);
  // Starting a server and shutting it down yields an address of the right form where this server
  // no longer listens, so the upload gets code 14, UNAVAILABLE.
  auto down = FakeServer::Start();
  std::string down_addr = (*down)->Address();
  (*down)->Shutdown();

  struct Case {
    std::string name;
    std::function<base::Status()> run;
    int want_code;
  };
  PlainChannel limited((*big_chunks)->Address(), 1048576 + 1024);
  CASClient limited_client(limited);
  PlainChannel unreachable(down_addr);
  CASClient unreachable_client(unreachable);
  std::vector<Case> cases = {
      {"write reset mid-stream",
       [&]() -> base::Status {
         fake_->SetFault(fakecp::kByteStreamWrite, {.code = grpc::StatusCode::UNAVAILABLE,
                                                    .message = "reset",
                                                    .after_bytes = 2 * 1048576,
                                                    .times = 1});
         std::istringstream in(data);
         auto r = client_->Upload({}, in, "x", DigestOf(data));
         // Upload returns a value on success, so the result is reduced to a plain status to fit
         // the table.
         if (!r) return base::Fail(r.error());
         return base::Ok();
       },
       14},
      {"read reset mid-stream",
       [&]() -> base::Status {
         fake_->SetFault(fakecp::kByteStreamRead, {.code = grpc::StatusCode::INTERNAL,
                                                   .message = "reset",
                                                   .after_bytes = 1048576,
                                                   .times = 1});
         std::ostringstream out;
         return client_->Download({}, out, "sha256:" + hex);
       },
       13},
      {"read over the receive limit",
       [&]() -> base::Status {
         std::ostringstream out;
         return limited_client.Download({}, out, "sha256:" + big_hex);
       },
       8},
      {"store unreachable",
       [&]() -> base::Status {
         std::istringstream in(data);
         auto r = unreachable_client.Upload({}, in, "x", DigestOf(data));
         if (!r) return base::Fail(r.error());
         return base::Ok();
       },
       14},
      {"deadline",
       [&]() -> base::Status {
         // The five-second delay far exceeds the 200 ms deadline, so the client must give up with
         // code 4, DEADLINE_EXCEEDED.
         fake_->SetFault(fakecp::kByteStreamRead, {.delay = std::chrono::seconds(5), .times = 1});
         std::ostringstream out;
         return client_->Download(CallContext::WithTimeout(std::chrono::milliseconds(200)), out,
                                  "sha256:" + hex);
       },
       4},
  };
  for (auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    base::Status st = c.run();
    ASSERT_FALSE(st.has_value()) << c.name;
    const base::RpcStatus* rpc = base::RpcStatusOf(st.error());
    ASSERT_NE(rpc, nullptr) << c.name << ": " << st.error().Message();
    EXPECT_EQ(rpc->code, c.want_code) << c.name << ": " << st.error().Message();
    // A generous bound that catches hangs without measuring speed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
  }
}

TEST_F(CASClientTest, FailingSourceAndSink) {
  // An istream catches what its buffer throws and sets badbit. The client therefore sees a failed
  // stream, not an exception, and must tell that apart from a normal end of content.
  struct Broken : std::streambuf {
    int_type underflow() override { throw std::runtime_error("disk gone"); }
  } broken;
  std::istream in(&broken);
  auto st = client_->Upload({}, in, "x", DigestOf(""));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("reading content: ", 0), 0u) << st.error().Message();

  std::string hex = fake_->PutBlob("payload");
  std::ostringstream out;
  // A stream with badbit set discards writes silently, so Download has to check the sink's state
  // to report the failure.
  out.setstate(std::ios::badbit);
  auto d = client_->Download({}, out, "sha256:" + hex);
  EXPECT_FALSE(d.has_value());
}

}  // namespace
}  // namespace qb::api
