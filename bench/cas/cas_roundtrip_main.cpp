// qb-cas-roundtrip: one upload or download through the artifact-store client,
// for measuring memory and throughput on large blobs. It authenticates as
// `artifact upload` and `download` do: the control plane, called with the
// token of QUILLBEAM_TOKEN, hands out a credential for the one digest, which
// the store is then called with. Both servers are spoken to in plain text
// (a local server such as qb-fakecp).
//
//   QUILLBEAM_TOKEN=... qb-cas-roundtrip CONTROL_PLANE CAS upload FILE    # prints the digest
//   QUILLBEAM_TOKEN=... qb-cas-roundtrip CONTROL_PLANE CAS download DIGEST OUT
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "api/casclient.h"
#include "controlplane/v1/cas_credentials.grpc.pb.h"
#include "frame/connection.h"

namespace {

namespace pb = controlplane::v1;
using Role = pb::CASCredentialsServiceGetRequest::Role;

// What the client lets a download hold in flight, as `artifact download` does.
constexpr int64_t kReadAhead = 8 << 20;

base::Result<std::shared_ptr<qb::frame::Connection>> StoreConn(const std::string& cp_addr,
                                                               const std::string& cas_addr,
                                                               const std::string& token, Role role,
                                                               const std::string& digest) {
  auto cp = TRY(qb::frame::New(cp_addr, token, {qb::frame::WithInsecure(true)}));
  pb::CASCredentialsServiceGetRequest req;
  req.set_role(role);
  req.set_digest(digest);
  req.set_scope_to_digest(true);
  auto creds = cp->Call(&pb::CASCredentialsService::Stub::Get, req,
                        qb::api::CallContext::WithTimeout(std::chrono::seconds(30)));
  (void)cp->Close();
  if (!creds) return base::Fail(base::Wrap("getting the artifact store credential", creds.error()));
  return qb::frame::New(
      cas_addr, creds->result().token(),
      {qb::frame::WithInsecure(true), qb::frame::WithStreamReadAhead(kReadAhead)});
}

}  // namespace

int main(int argc, char** argv) {
  const char* token = std::getenv("QUILLBEAM_TOKEN");
  if (argc < 5 || !token || !*token) {
    std::cerr << "usage: QUILLBEAM_TOKEN=... qb-cas-roundtrip CONTROL_PLANE CAS upload FILE | "
                 "download DIGEST OUT\n";
    return 2;
  }
  std::string cp_addr = argv[1], cas_addr = argv[2], op = argv[3];
  // The transfer's 1 MiB buffers stay mapped, as the commands keep them.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  auto start = std::chrono::steady_clock::now();
  int64_t bytes = 0;
  auto fail = [](const base::Error& e) {
    std::cerr << e.Message() << "\n";
    return 1;
  };
  if (op == "upload") {
    std::ifstream file(argv[4], std::ios::binary);
    if (!file) return fail(base::Error::New(std::string("can't open ") + argv[4]));
    auto digest = qb::api::Digest(file);
    if (!digest) return fail(digest.error());
    auto conn = StoreConn(cp_addr, cas_addr, token,
                          pb::CASCredentialsServiceGetRequest::ROLE_UPLOADER, *digest);
    if (!conn) return fail(conn.error());
    qb::api::CASClient client(**conn);
    auto st = client.Upload({}, file, std::filesystem::path(argv[4]).filename().string(), *digest);
    (void)(*conn)->Close();
    if (!st) return fail(st.error());
    bytes = st->processed_bytes;
    std::cout << st->digest << "\n";
  } else if (op == "download" && argc >= 6) {
    auto conn = StoreConn(cp_addr, cas_addr, token,
                          pb::CASCredentialsServiceGetRequest::ROLE_DOWNLOADER, argv[4]);
    if (!conn) return fail(conn.error());
    qb::api::CASClient client(**conn);
    std::ofstream out(argv[5], std::ios::binary | std::ios::trunc);
    auto st = client.Download({}, out, argv[4]);
    out.close();
    (void)(*conn)->Close();
    if (!st) return fail(st.error());
    if (!out) return fail(base::Error::New(std::string("can't write ") + argv[5]));
    std::ifstream in(argv[5], std::ios::binary | std::ios::ate);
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
