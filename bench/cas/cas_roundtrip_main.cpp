// qb-cas-roundtrip: one upload or download through the artifact-store client,
// for measuring memory and throughput on large blobs.
//
//   qb-cas-roundtrip ADDRESS upload FILE          # prints the digest
//   qb-cas-roundtrip ADDRESS download DIGEST OUT
#include <grpcpp/create_channel.h>

#include <chrono>
#include <fstream>
#include <iostream>

#include "api/casclient.h"
#include "api/error_reason.h"

namespace {

// Plaintext, no credentials: the fake store asks for none.
class PlainChannel : public qb::api::CallChannel {
 public:
  explicit PlainChannel(const std::string& addr)
      : ch_(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials())) {}
  std::shared_ptr<grpc::Channel> Channel() const override { return ch_; }
  base::Result<std::unique_ptr<grpc::ClientContext>> NewContext(
      const qb::api::CallContext&) const override {
    return std::make_unique<grpc::ClientContext>();
  }
  base::Error CallError(const grpc::Status& st) const override {
    return qb::api::FromGrpcStatus(st);
  }

 private:
  std::shared_ptr<grpc::Channel> ch_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: qb-cas-roundtrip ADDRESS upload FILE | download DIGEST OUT\n";
    return 2;
  }
  std::string addr = argv[1], op = argv[2];
  PlainChannel conn(addr);
  qb::api::CASClient client(conn);
  auto start = std::chrono::steady_clock::now();
  int64_t bytes = 0;
  if (op == "upload") {
    auto st = client.UploadFile({}, argv[3]);
    if (!st) {
      std::cerr << st.error().Message() << "\n";
      return 1;
    }
    bytes = st->processed_bytes;
    std::cout << st->digest << "\n";
  } else if (op == "download" && argc >= 5) {
    std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
    auto st = client.Download({}, out, argv[3]);
    out.close();
    if (!st) {
      std::cerr << st.error().Message() << "\n";
      return 1;
    }
    std::ifstream in(argv[4], std::ios::binary | std::ios::ate);
    bytes = in.tellg();
  } else {
    std::cerr << "unknown operation " << op << "\n";
    return 2;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cerr << op << ": " << bytes << " bytes in " << secs << " s ("
            << (secs > 0 ? bytes / secs / (1 << 20) : 0) << " MiB/s)\n";
  return 0;
}
