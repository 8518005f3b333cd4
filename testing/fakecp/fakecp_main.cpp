// qb-fakecp: the fake control plane and artifact store as a process, for
// manual runs, demos and benchmarks; a local development server that keeps
// every state in memory and listens on 127.0.0.1 only. Prints one line per
// server ("control-plane 127.0.0.1:P", "artifact-cas 127.0.0.1:Q",
// "platform http://127.0.0.1:R", https with --tls-dir) and
// serves until it is terminated (SIGTERM or SIGINT). The attestation road
// (workflows, runs, upload credentials, store, cancel, run events, remote
// state), the single-transfer CAS credentials, the download addresses of
// stored blobs (served over plain HTTP on 127.0.0.1 for five minutes) and the
// referrer discovery of pushed attestations answer as the control plane would, and so do the
// administration services (workflows, contracts, organisations, members,
// invitations, API tokens, CAS backends, integrations) over one shared
// model: --org names the seeded organisation, owned by the --email user
// ("u-1"), with an admin and a viewer, a default CAS backend and the
// fan-out integration "dependency-track". After the address lines it prints
// "user-token JWT", a login token of the owner. With --signing-ca the signing
// service certifies keyless signing requests with a CA generated at start and
// publishes it as the trusted root; --timestamp-authority also starts an
// RFC 3161 timestamp authority on 127.0.0.1 that new attestations are told to
// use (its address is printed as "timestamp-authority URL"). The platform
// server answers the backend's Connect procedures over the same model; its
// Infoz reports --platform-version (default: --version); its catalogue
// (products, projects with the versions the runs named, environments,
// deployment records) starts empty but for two built-in frameworks with
// their requirements, the built-in workflow template "sast-scan" and the
// "dependency-track" integration; applied requirements, frameworks and
// workflow templates join it as the backend keeps them; evidence and
// findings come from the attestations pushed (one finding per vulnerability
// and package of a CycloneDX SBOM); knowledge-base files are kept in the
// artifact store and downloaded through signed addresses.
// --dashboard-url is the dashboard address that Infoz and the attestation
// Init answer report. Infoz also names a login page on 127.0.0.1, so that
// `auth login` can be tried: it sends the owner's login token to the
// command's callback on the loopback address, or shows it to paste. The
// policies and policy groups applied to the platform answer the control
// plane's GetPolicy and GetPolicyGroup.
//
//   qb-fakecp [--tls-dir DIR] [--blob-dir DIR] [--version V] [--platform-version V]
//             [--org NAME] [--email E] [--upload-token-ttl SECONDS]
//             [--signing-ca [--timestamp-authority]] [--dashboard-url URL]
#include <httplib.h>

#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "fakebackend/connect_server.h"
#include "fakebackend/seeds.h"
#include "fakebackend/services.h"
#include "fakebackend/signed_blobs.h"
#include "fakebackend/status_fake.h"
#include "fakecp/admin_fake.h"
#include "fakecp/attestation_fake.h"
#include "fakecp/cas_redirect_fake.h"
#include "fakecp/fakecp.h"
#include "fakecp/referrer_fake.h"
#include "fakecp/signing_fake.h"
#include "localserver/running.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::string tls_dir, blob_dir, version = "0.0.0-fake", org, email = "dev@example.com";
  std::optional<std::string> dashboard_url;
  std::optional<std::string> platform_version;
  int token_ttl = 300;
  bool signing_ca = false, timestamp_authority = false;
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
    else if (a == "--platform-version")
      platform_version = value();
    else if (a == "--org")
      org = value();
    else if (a == "--email")
      email = value();
    else if (a == "--upload-token-ttl")
      token_ttl = std::stoi(value());
    else if (a == "--signing-ca")
      signing_ca = true;
    else if (a == "--timestamp-authority")
      timestamp_authority = true;
    else if (a == "--dashboard-url")
      dashboard_url = value();
    else {
      std::cerr << "usage: qb-fakecp [--tls-dir DIR] [--blob-dir DIR] [--version V] "
                   "[--platform-version V] [--org NAME] [--email E] [--upload-token-ttl SECONDS] "
                   "[--signing-ca [--timestamp-authority]] [--dashboard-url URL]\n";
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
  // The login page: the owner's token to the caller's loopback callback (the
  // legacy callback form, which Infoz allows), else shown on the page.
  const std::string user_token = qb::fakecp::MintUserToken("u-1");
  httplib::Server login_page;
  login_page.Get("/auth/login", [user_token](const httplib::Request& req, httplib::Response& res) {
    std::string callback = req.get_param_value("callback");
    if (callback.starts_with("http://127.0.0.1:") || callback.starts_with("http://localhost:")) {
      // The login's state goes back with the token, as the callback asks.
      res.set_redirect(
          callback + (callback.find('?') == std::string::npos ? "?" : "&") + "t=" + user_token +
          "&state=" + httplib::detail::encode_query_param(req.get_param_value("state")));
      return;
    }
    res.set_content("Paste this login token into quillbeam auth login:\n\n" + user_token + "\n",
                    "text/plain");
  });
  localserver::Running login_running(login_page);
  (*cp)->SetInfoz(version, dashboard_url.value_or(""), login_running.url() + "/auth/login");
  if (org.empty()) org = "demo-org";
  auto model = std::make_shared<qb::fakecp::Model>();
  qb::fakecp::InstallAdmin(**cp, model,
                           {.org = org, .email = email, .cas_location = (*cas)->Address()});
  qb::fakecp::AttestationFakeOptions attestation_opts{
      .organization = org,
      .cas_address = (*cas)->Address(),
      .upload_token_ttl = std::chrono::seconds(token_ttl),
      .model = model};
  if (dashboard_url) attestation_opts.ui_dashboard_url = *dashboard_url;
  auto attestation = qb::fakecp::AttestationFake::Install(**cp, cas->get(), attestation_opts);
  qb::fakecp::InstallReferrer(**cp, attestation);
  auto redirect = qb::fakecp::CASRedirectFake::Install(**cp, **cas, model);
  auto platform = qb::fakebackend::ConnectServer::Start({.tls = opts.tls});
  if (!platform) {
    std::cerr << platform.error().Message() << "\n";
    return 1;
  }
  auto backend_model = std::make_shared<qb::fakebackend::Model>(model);
  {
    std::lock_guard l(backend_model->mu());
    qb::fakebackend::SeedCatalogue(*backend_model);
    qb::fakebackend::SeedWorkflowTemplates(*backend_model);
    // Findings come from the CycloneDX materials kept in the artifact store.
    backend_model->read_blob = [store = cas->get()](const std::string& hex) {
      return store->Blob(hex);
    };
    // Knowledge-base uploads are recorded once their file is in the store,
    // and downloaded from it through signed addresses.
    backend_model->kb.cas_blob = backend_model->read_blob;
  }
  qb::fakebackend::SignedBlobServer kb_downloads(backend_model);
  qb::fakebackend::InstallStatus(**platform, backend_model,
                                 {.version = platform_version.value_or(version)});
  qb::fakebackend::InstallPlatformServices(**platform, backend_model);
  // The policies and groups applied to the platform are the control plane's.
  qb::fakebackend::InstallControlPlanePolicies(**cp, backend_model);
  std::shared_ptr<qb::fakecp::SigningFake> signing;
  if (signing_ca || timestamp_authority) {
    auto s = qb::fakecp::SigningFake::Install(
        **cp, {.organization = org, .timestamp_authority = timestamp_authority});
    if (!s) {
      std::cerr << s.error().Message() << "\n";
      return 1;
    }
    signing = *s;
    attestation->SetTimestampAuthorityURL(signing->TimestampAuthorityURL());
  }
  std::cout << "control-plane " << (*cp)->Address() << "\n"
            << "artifact-cas " << (*cas)->Address() << "\n"
            << "platform " << (*platform)->URL() << "\n";
  if (!tls_dir.empty()) std::cout << "ca " << opts.tls->ca_file.string() << "\n";
  if (signing && !signing->TimestampAuthorityURL().empty())
    std::cout << "timestamp-authority " << signing->TimestampAuthorityURL() << "\n";
  // A login token of the organisation's owner, for trying any command.
  std::cout << "user-token " << user_token << "\n";
  std::cout.flush();

  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
