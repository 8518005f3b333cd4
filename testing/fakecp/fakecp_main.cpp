// qb-fakecp: the fake control plane and artifact store as a process, for
// manual runs, demos and benchmarks. Prints one line per server
// ("control-plane 127.0.0.1:P", "artifact-cas 127.0.0.1:Q") and serves until
// it is terminated (SIGTERM or SIGINT).
//
//   qb-fakecp [--tls-dir DIR] [--blob-dir DIR] [--version V] [--org NAME] [--email E]
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "fakecp/fakecp.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::string tls_dir, blob_dir, version = "0.0.0-fake", org, email = "dev@example.com";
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
    else {
      std::cerr << "usage: qb-fakecp [--tls-dir DIR] [--blob-dir DIR] [--version V] [--org NAME] "
                   "[--email E]\n";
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
  (*cp)->SetCASCredentials("fake-cas-token");
  std::cout << "control-plane " << (*cp)->Address() << "\n"
            << "artifact-cas " << (*cas)->Address() << "\n";
  if (!tls_dir.empty()) std::cout << "ca " << opts.tls->ca_file.string() << "\n";
  std::cout.flush();

  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
