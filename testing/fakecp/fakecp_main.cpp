// qb-fakecp: the fake control plane and artifact store as a process, for
// manual runs, demos and benchmarks; a local development server that keeps
// every state in memory and listens on 127.0.0.1 only. Prints one line per
// server ("control-plane 127.0.0.1:P", "artifact-cas 127.0.0.1:Q") and
// serves until it is terminated (SIGTERM or SIGINT). The attestation road
// (workflows, runs, upload credentials, store, cancel, run events, remote
// state) answers as the control plane would.
//
//   qb-fakecp [--tls-dir DIR] [--blob-dir DIR] [--version V] [--org NAME] [--email E]
//             [--upload-token-ttl SECONDS]
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "fakecp/attestation_fake.h"
#include "fakecp/fakecp.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::string tls_dir, blob_dir, version = "0.0.0-fake", org, email = "dev@example.com";
  int token_ttl = 300;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--tls-dir")
      tls_dir = value();
    else if (a == "--blob-dir")
      blob_dir = value();
    else if (a == "--version")
      version = value();
    else if (a == "--org")
      org = value();
    else if (a == "--email")
      email = value();
    else if (a == "--upload-token-ttl")
      token_ttl = std::stoi(value());
    else {
      std::cerr << "usage: qb-fakecp [--tls-dir DIR] [--blob-dir DIR] [--version V] [--org NAME] "
                   "[--email E] [--upload-token-ttl SECONDS]\n";
      return 2;
    }
  }
  qb::fakecp::ServerOptions opts;
  if (!tls_dir.empty()) {
    auto pki = qb::fakecp::MakeTestPKI(tls_dir);
    if (!pki) {
      std::cerr << pki.error().Message() << "\n";
      return 1;
    }
    opts.tls = *pki;
  }
  auto cp = qb::fakecp::FakeServer::Start(opts);
  opts.blob_dir = blob_dir;
  auto cas = qb::fakecp::FakeServer::Start(opts);
  if (!cp || !cas) {
    std::cerr << (cp ? cas.error() : cp.error()).Message() << "\n";
    return 1;
  }
  (*cp)->SetInfoz(version);
  (*cp)->SetCurrentContext(email, org);
  (*cp)->SetCASCredentials(qb::fakecp::MintUploadToken(
      "local", std::chrono::system_clock::now() + std::chrono::hours(24 * 365)));
  auto attestation =
      qb::fakecp::AttestationFake::Install(**cp, cas->get(),
                                           {.organization = org.empty() ? "demo-org" : org,
                                            .cas_address = (*cas)->Address(),
                                            .upload_token_ttl = std::chrono::seconds(token_ttl)});
  std::cout << "control-plane " << (*cp)->Address() << "\n"
            << "artifact-cas " << (*cas)->Address() << "\n";
  if (!tls_dir.empty()) std::cout << "ca " << opts.tls->ca_file.string() << "\n";
  std::cout.flush();

  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
