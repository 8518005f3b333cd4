// The measured side of bench/platform/run.sh and lists.sh:
//   platform_bench dryrun DIR          an offline dry run of DIR against the local platform
//   platform_bench serve BYTES         serves BYTES of generated content, prints its URL and digest
//   platform_bench download URL DIGEST OUT   downloads URL through the knowledge-base action
//   platform_bench catalogue PRODUCTS WORKFLOWS TEMPLATES
//       the fake control plane and the local platform with that many products, and
//       workflows made from that many templates; prints their addresses, the organisation's
//       owner token and the template identifiers, then answers each input line "calls"
//       with the platform calls made so far, until its input closes
#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "base/hash.h"
#include "fakebackend/connect_server.h"
#include "fakebackend/services.h"
#include "harness/platform.h"
#include "localserver/running.h"
#include "platform/apply.h"
#include "platform/knowledge_base_download.h"

namespace {

using namespace qb;

// The options of a client set talking to a local platform without checks.
platform::ActionOpts LocalOpts(fakebackend::ConnectServer& server, frame::ActionsOpts* global) {
  global->logger = base::Logger([](base::Level, std::string_view) {}, false, base::Level::kError);
  auto o = platform::NewActionOpts(global, {.platform_api = server.URL()}, "");
  if (!o) {
    std::cerr << o.error().Message() << "\n";
    std::exit(1);
  }
  return *o;
}

// Deterministic content: byte i is a function of i.
char ByteAt(uint64_t i) { return static_cast<char>((i * 2654435761u) >> 24); }

int DryRun(const std::string& dir) {
  auto server = fakebackend::ConnectServer::Start();
  if (!server) return 1;
  auto model = std::make_shared<fakebackend::Model>();
  fakebackend::InstallPlatformServices(**server, model);
  frame::ActionsOpts global;
  auto opts = LocalOpts(**server, &global);
  auto [result, st] = platform::Apply(opts).Run(base::Context::Background(), dir, true, true, {});
  if (!result) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  std::cout << result->summary.total << " documents, " << (*server)->Calls().size() << " calls\n";
  return st ? 0 : 1;
}

int Serve(uint64_t bytes) {
  httplib::Server srv;
  srv.Get("/blob", [bytes](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(bytes, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::string chunk(std::min<size_t>(length, 1 << 20), '\0');
                               for (size_t i = 0; i < chunk.size(); i++)
                                 chunk[i] = ByteAt(offset + i);
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  base::Sha256 h;
  std::string chunk;
  for (uint64_t at = 0; at < bytes; at += chunk.size()) {
    chunk.resize(std::min<uint64_t>(bytes - at, 1 << 20));
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = ByteAt(at + i);
    h.Update(chunk);
  }
  localserver::Running running(srv);
  std::cout << running.url() << "/blob sha256:" << h.HexDigest() << std::endl;
  std::string line;
  std::getline(std::cin, line);  // runs until its input closes
  return 0;
}

int Download(const std::string& url, const std::string& digest, const std::string& out) {
  auto server = fakebackend::ConnectServer::Start();
  if (!server) return 1;
  (*server)->SetHandler("/backend.v1.KnowledgeBaseService/Download",
                        [url](const fakecp::RecordedCall&, const google::protobuf::Message&,
                              google::protobuf::Message* resp) {
                          auto* r =
                              static_cast<backend::v1::KnowledgeBaseServiceDownloadResponse*>(resp);
                          r->set_url(url);
                          r->set_file_name("blob");
                          return grpc::Status::OK;
                        });
  frame::ActionsOpts global;
  auto opts = LocalOpts(**server, &global);
  auto dest = platform::KnowledgeBaseDownload(opts).Run(base::Context::Background(),
                                                        {.digest = digest, .output = out});
  if (!dest) {
    std::cerr << dest.error().Message() << "\n";
    return 1;
  }
  return 0;
}

int Catalogue(int products, int workflows, int templates) {
  auto cp = harness::FakePlatform::Start({.admin = fakecp::AdminOptions{.org = "demo-org"}});
  auto server = fakebackend::ConnectServer::Start();
  if (!cp || !server) return 1;
  auto model = std::make_shared<fakebackend::Model>(cp->model);
  std::vector<std::string> template_ids;
  {
    std::lock_guard l(model->mu());
    fakecp::FakeOrg* org = cp->model->OrgByName("demo-org");
    if (!org) return 1;
    std::string org_id = org->item.id();
    auto now = fakecp::TimestampOf(fakecp::Clock::now());
    for (int i = 0; i < products; i++) {
      fakebackend::FakeProduct p;
      p.org_id = org_id;
      p.item.set_id(fakecp::NewUUID());
      p.item.set_name("product-" + std::to_string(i));
      p.item.set_description("Product number " + std::to_string(i) + " of the benchmark");
      p.item.set_organization_id(org_id);
      *p.item.mutable_created_at() = now;
      *p.item.mutable_updated_at() = now;
      model->products.push_back(std::move(p));
    }
    for (int i = 0; i < templates; i++) {
      fakebackend::FakeTemplate t;
      t.org_id = org_id;
      t.item.set_id(fakecp::NewUUID());
      t.item.set_name("template-" + std::to_string(i));
      t.item.set_display_name("Template " + std::to_string(i));
      t.item.set_description("A template of the benchmark");
      t.item.add_delivery(backend::v1::PlatformWorkflowTemplate::DELIVERY_MODE_MANAGED);
      template_ids.push_back(t.item.id());
      model->store.templates.push_back(std::move(t));
    }
    for (int i = 0; i < workflows; i++) {
      fakecp::FakeWorkflow w;
      w.id = fakecp::NewUUID();
      w.name = "wf-" + std::to_string(i);
      w.project = "project-" + std::to_string(i % 10);
      w.org_id = org_id;
      w.contract_name = w.name + "-contract";
      w.created_at = fakecp::Clock::now();
      if (templates > 0) {
        w.workflow_template_id = template_ids[static_cast<size_t>(i % templates)];
        backend::v1::WorkflowOnboarding o;
        o.set_workflow_template_id(w.workflow_template_id);
        o.add_modes(backend::v1::PlatformWorkflowTemplate::DELIVERY_MODE_MANAGED);
        (*o.mutable_inputs())["severity"] = "high";
        model->onboardings[w.id] = o;
      }
      cp->model->workflows.push_back(std::move(w));
    }
  }
  fakebackend::InstallPlatformServices(**server, model);
  std::cout << "control-plane " << cp->cp->Address() << "\n"
            << "platform " << (*server)->URL() << "\n"
            << "token " << fakecp::MintUserToken("u-1") << "\n"
            << "templates";
  for (const auto& id : template_ids) std::cout << " " << id;
  std::cout << std::endl;
  std::string line;
  while (std::getline(std::cin, line))
    if (line == "calls") std::cout << (*server)->Calls().size() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dryrun" && argc == 3) return DryRun(argv[2]);
  if (mode == "serve" && argc == 3) return Serve(std::stoull(argv[2]));
  if (mode == "download" && argc == 5) return Download(argv[2], argv[3], argv[4]);
  if (mode == "catalogue" && argc == 5)
    return Catalogue(std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]));
  std::cerr << "usage: platform_bench dryrun DIR | serve BYTES | download URL DIGEST OUT | "
               "catalogue PRODUCTS WORKFLOWS TEMPLATES\n";
  return 2;
}
