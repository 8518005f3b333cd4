// The measured side of bench/platform/run.sh:
//   platform_bench dryrun DIR          an offline dry run of DIR against the local platform
//   platform_bench serve BYTES         serves BYTES of generated content, prints its URL and digest
//   platform_bench download URL DIGEST OUT   downloads URL through the knowledge-base action
#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "base/hash.h"
#include "fakebackend/connect_server.h"
#include "fakebackend/services.h"
#include "localserver/running.h"
#include "platform/apply.h"
#include "platform/knowledge_base_download.h"

namespace {

using namespace qb;

// The options of a client set talking to a local platform without checks.
platform::ActionOpts LocalOpts(fakebackend::ConnectServer& server, frame::ActionsOpts* global) {
  global->logger = base::Logger([](std::string_view) {}, false, base::Level::kError);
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

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dryrun" && argc == 3) return DryRun(argv[2]);
  if (mode == "serve" && argc == 3) return Serve(std::stoull(argv[2]));
  if (mode == "download" && argc == 5) return Download(argv[2], argv[3], argv[4]);
  std::cerr << "usage: platform_bench dryrun DIR | serve BYTES | download URL DIGEST OUT\n";
  return 2;
}
