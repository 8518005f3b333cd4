// Interoperability with the Connect protocol's own runtime: a connect-node
// server written here over the backend's descriptor set (Infoz, and
// ListIncidents made to throw each code, sleep or echo the request headers)
// called by our clients in both codecs, and the local platform server called
// by buf curl. Skipped without node or without the fetched packages
// (scripts/fetch-schemas).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "base/process.h"
#include "base/rpc_status.h"
#include "fakebackend/connect_server.h"
#include "fakebackend/status_fake.h"
#include "platformapi/feature_flag_client.h"
#include "platformapi/instance_api_token_client.h"
#include "platformapi/projects_client.h"
#include "platformapi/saml_idp_client.h"
#include "platformapi/status_client.h"

namespace qb::platformapi {
namespace {

namespace fs = std::filesystem;
namespace pb = backend::v1;
using namespace std::chrono_literals;

// The script needs no generated code: it builds the services from the descriptor set whose path
// arrives as process.argv[2]. Listening on port 0 lets the system pick a free port, and the single
// "listening <port>" line on stdout is how NodeServer::Start learns it, so that text and the
// parsing there must change together.
constexpr const char* kServer = R"JS(
import http from "node:http";
import { readFileSync } from "node:fs";
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { ConnectError } from "@connectrpc/connect";
import { connectNodeAdapter } from "@connectrpc/connect-node";

const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(process.argv[2])));
const service = registry.getService("backend.v1.StatusService");
const projects = registry.getService("backend.v1.ProjectsService");
let connections = 0;
const handler = connectNodeAdapter({
  routes(router) {
    router.service(service, {
      async infoz() {
        return { version: "node-1.0", commit: "c0ffee", chartVersion: "2.0.0", backendDbOk: true,
                 samlEnabled: true };
      },
      async statusz() { return {}; },
      // page 1..16: throw that code; page 100: sleep page_size ms; else echo the headers.
      async listIncidents(req, ctx) {
        const page = req.pagination?.page ?? 0, size = req.pagination?.pageSize ?? 0;
        if (page >= 1 && page <= 16) throw new ConnectError("thrown " + page, page);
        if (page === 100) await new Promise((r) => setTimeout(r, size));
        const results = [];
        for (const [k, v] of ctx.requestHeader) results.push({ title: k + ": " + v });
        results.push({ title: "connections: " + connections });
        return { results, pagination: { page, pageSize: size } };
      },
    });
    // A list item whose products (8) and updated_at (9) are numbered the
    // other way round from a project's.
    router.service(projects, {
      async list() {
        return { results: [{ id: "p1", name: "web", products: [{ id: "pr1", name: "shop" }],
                             updatedAt: { seconds: 1700000000n, nanos: 5 } }],
                 pagination: { page: 1, pageSize: 1, totalCount: 1, totalPages: 1 } };
      },
    });
  },
});
const server = http.createServer(handler);
server.on("connection", () => { connections++; });
server.listen(0, "127.0.0.1", () => console.log("listening " + server.address().port));
)JS";

// A non-empty skip is the reason the tests can't run and is checked before anything else; the
// paths are filled in either way.
struct Peers {
  std::string skip;
  fs::path npm, binpb, buf;
};

Peers FindPeers() {
  Peers p;
  // Without QB_BINARY_DIR the current directory counts as the build directory.
  const char* bin = std::getenv("QB_BINARY_DIR");
  fs::path build = bin ? bin : ".";
  p.npm = build / "npm";
  p.binpb = build / "proto" / "backend.binpb";
  p.buf = p.npm / "node_modules/@bufbuild/buf-linux-x64/bin/buf";
  if (base::LookPath("node").empty()) {
    p.skip = "node not found: skipping the Connect interoperability test";
    return p;
  }
  // Each package directory must hold a .complete marker, so a directory without one counts as
  // missing. The first package that fails names itself in the skip message; an absent node_modules
  // is reported the same way, under the first package's name.
  for (const char* pkg : {"@connectrpc__connect-node@2.1.1", "@connectrpc__connect@2.1.1",
                          "@bufbuild__protobuf@2.10.0", "@bufbuild__buf-linux-x64@1.75.0"})
    if (!fs::exists(p.npm / pkg / ".complete") || !fs::exists(p.npm / "node_modules")) {
      p.skip = std::string(pkg) + " is not in " + p.npm.string() +
               " (scripts/fetch-schemas fetches it): skipping the Connect interoperability test";
      return p;
    }
  return p;
}

// The connect-node server as a child process, stopped with the object.
class NodeServer {
 public:
  // Returns null with *error set on failure. On success the server is already listening, and the
  // returned pointer owns both the process and the script's directory.
  static std::unique_ptr<NodeServer> Start(const Peers& peers, std::string* error) {
    // std::make_unique can't reach the private constructor. Creating the object first also means
    // each early return below runs the destructor, which removes the directory and stops a child
    // that was already started.
    auto s = std::unique_ptr<NodeServer>(new NodeServer);
    // Beside node_modules, so the script's imports resolve.
    s->dir_ = peers.npm / (".connect-interop-" + std::to_string(::getpid()));
    // The process id in the name keeps test processes that run at the same time and share the npm
    // directory from overwriting or deleting each other's script.
    fs::create_directories(s->dir_);
    if (auto st = base::WriteFileAtomic(s->dir_ / "server.mjs", kServer, 0644); !st) {
      *error = st.error().Message();
      return nullptr;
    }
    // Both ends close by themselves when the child execs. Only the copy that dup2 puts on
    // descriptor 1 lacks the close-on-exec flag, so it alone survives as node's stdout.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      *error = "pipe failed";
      return nullptr;
    }
    // Built before the fork, so the child has only dup2, execlp and _exit left to call and needs
    // no allocation, which could deadlock if another thread held the heap lock at the fork.
    std::string script = (s->dir_ / "server.mjs").string(), binpb = peers.binpb.string();
    s->pid_ = ::fork();
    if (s->pid_ == 0) {
      ::dup2(out[1], 1);
      // Node takes --no-warnings for itself, so the script sees its own path as argv[1] and the
      // descriptor set as argv[2].
      execlp("node", "node", "--no-warnings", script.c_str(), binpb.c_str(), nullptr);
      // Reached only if exec fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process; the parent then sees end of file on the pipe.
      _exit(127);
    }
    ::close(out[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The line may arrive in pieces, so reads are joined until a newline shows up. Polling in 200
    // ms slices lets the 20 s deadline be checked even when node prints nothing.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{out[0], POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      // End of file means no writer is left, since the parent has closed its own write end: node
      // exited early, or the fork failed. The loop stops at once instead of waiting out the
      // deadline.
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (!line.starts_with("listening ")) {
      *error = "the connect-node server did not start: " + line;
      return nullptr;
    }
    // "listening " is 10 characters long. For "listening 41234\n" the newline is at 15, so
    // substr(10, 5) gives "41234".
    s->url_ = "http://127.0.0.1:" + line.substr(10, line.find('\n') - 10);
    return s;
  }
  // The pid_ > 0 test matters: kill with -1 would signal every process the user may signal.
  // Waiting reaps the child and ensures it has ended before its directory goes.
  ~NodeServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& url() const { return url_; }

 private:
  NodeServer() = default;
  pid_t pid_ = -1;
  fs::path dir_;
  std::string url_;
};

// The page number selects what the script's listIncidents does; size matters as the sleep in
// milliseconds when page is 100, and is otherwise just echoed back.
pb::StatusServiceListIncidentsRequest Page(int page, int size = 1) {
  pb::StatusServiceListIncidentsRequest r;
  r.mutable_pagination()->set_page(page);
  r.mutable_pagination()->set_page_size(size);
  return r;
}

TEST(ConnectInterop, OurClientsAgainstConnectNode) {
  Peers peers = FindPeers();
  if (!peers.skip.empty()) GTEST_SKIP() << peers.skip;
  std::string error;
  auto node = NodeServer::Start(peers, &error);
  ASSERT_TRUE(node) << error;
  connectproto::HttpClient http({.use_proxy_env = false});
  auto ctx = base::Context::Background();
  for (auto codec : {connectproto::Codec::kProto, connectproto::Codec::kJson}) {
    SCOPED_TRACE(codec == connectproto::Codec::kJson ? "json" : "proto");
    // This base URL ends in a slash and the one for the projects client below doesn't, so both
    // forms are exercised.
    auto client = NewStatusServiceClient(http, node->url() + "/", {connectproto::WithCodec(codec)});
    auto info = client->Infoz(ctx, {});
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->version(), "node-1.0");
    EXPECT_EQ(info->commit(), "c0ffee");
    EXPECT_EQ(info->chart_version(), "2.0.0");
    EXPECT_TRUE(info->backend_db_ok());
    EXPECT_TRUE(info->saml_enabled());
    // The script leaves this field out of its answer, so it must read as the default.
    EXPECT_FALSE(info->emails_enabled());
    // Connect's codes run from 1 (canceled) to 16 (unauthenticated). Page(7), for instance, must
    // come back as code 7 with the message "thrown 7", without any prefix.
    for (int code = 1; code <= 16; code++) {
      auto r = client->ListIncidents(ctx, Page(code));
      ASSERT_FALSE(r) << code;
      const base::RpcStatus* s = base::RpcStatusOf(r.error());
      ASSERT_NE(s, nullptr) << r.error().Message();
      EXPECT_EQ(s->code, code) << r.error().Message();
      EXPECT_EQ(s->message, "thrown " + std::to_string(code));
    }
    // The headers the call sent, and the deadline among them.
    auto echoed = client->ListIncidents(ctx.WithTimeout(5s), Page(50));
    ASSERT_TRUE(echoed) << echoed.error().Message();
    // Titles look like "connect-timeout-ms: 5000"; cutting at the first colon leaves the header
    // name. The script's closing "connections: N" entry lands in the set too and does no harm.
    std::set<std::string> names;
    for (const auto& inc : echoed->results())
      names.insert(inc.title().substr(0, inc.title().find(':')));
    EXPECT_TRUE(names.count("connect-protocol-version"));
    EXPECT_TRUE(names.count("connect-timeout-ms"));
    // The client was given no credentials, so it must not send this header.
    EXPECT_FALSE(names.count("authorization"));

    // The server sleeps 2000 ms and the deadline is 300 ms. The 1 s bound lies between them, so it
    // holds only if the call gives up near its deadline instead of waiting for the answer. Code 4
    // is deadline_exceeded.
    auto start = std::chrono::steady_clock::now();
    auto slow = client->ListIncidents(ctx.WithTimeout(300ms), Page(100, 2000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_FALSE(slow);
    EXPECT_EQ(base::RpcStatusOf(slow.error())->code, 4) << slow.error().Message();

    auto projects = NewProjectsServiceClient(http, node->url(), {connectproto::WithCodec(codec)});
    auto list = projects->List(ctx, {});
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->results_size(), 1);
    const pb::ProjectListItem& item = list->results(0);
    EXPECT_EQ(item.name(), "web");
    ASSERT_EQ(item.products_size(), 1);
    EXPECT_EQ(item.products(0).name(), "shop");
    // Binary decoding goes by field number, so reading the item with a project's numbering would
    // break products and updated_at in the proto pass; JSON goes by name. Five nanoseconds needs
    // all nine fractional digits in the JSON timestamp.
    EXPECT_EQ(item.updated_at().seconds(), 1700000000);
    EXPECT_EQ(item.updated_at().nanos(), 5);
    EXPECT_EQ(list->pagination().total_pages(), 1);
  }
}

TEST(ConnectInterop, BufCurlAgainstTheLocalPlatformServer) {
  Peers peers = FindPeers();
  if (!peers.skip.empty()) GTEST_SKIP() << peers.skip;
  auto srv = fakebackend::ConnectServer::Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  auto cp = std::make_shared<fakecp::Model>();
  // The listing below carries no credentials and is expected to be refused for that, while Infoz
  // must still answer.
  cp->enforce = true;
  fakebackend::InstallStatus(**srv, std::make_shared<fakebackend::Model>(cp), {.version = "4.2.0"});
  auto tmp = base::TempDir::Create("qb-buf-curl");
  ASSERT_TRUE(tmp);
  // Passing the descriptor set as the schema spares buf from asking the server for it by
  // reflection. HOME and the cache point into the temporary directory, so the run neither depends
  // on nor changes the user's own buf files.
  auto curl = [&](const std::string& procedure, const std::string& data) {
    auto r = base::RunProcess(
        {.argv = {peers.buf.string(), "curl", "--schema", peers.binpb.string(), "--data", data,
                  (*srv)->URL() + procedure},
         .env = std::vector<std::string>{"HOME=" + tmp->path().string(),
                                         "BUF_CACHE_DIR=" + (tmp->path() / "cache").string(),
                                         "PATH=/usr/bin:/bin"},
         .timeout = 60s});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  };
  auto info = curl(fakebackend::kInfoz, "{}");
  ASSERT_EQ(info.exit_code, 0) << info.stderr_text;
  // The keys read here are the proto field names, while the requests below use pageSize; proto
  // JSON parsers accept both spellings.
  auto j = nlohmann::json::parse(info.stdout_text);
  EXPECT_EQ(j["version"], "4.2.0");
  EXPECT_EQ(j["backend_db_ok"], true);
  auto denied = curl(fakebackend::kListIncidents, R"({"pagination":{"page":1,"pageSize":1}})");
  EXPECT_NE(denied.exit_code, 0);
  EXPECT_NE(denied.stderr_text.find("unauthenticated"), std::string::npos) << denied.stderr_text;
  // This call has no credentials either, yet page 0 must yield invalid_argument, so the request's
  // rules are applied before authentication.
  auto invalid = curl(fakebackend::kListIncidents, R"({"pagination":{"page":0,"pageSize":1}})");
  EXPECT_NE(invalid.exit_code, 0);
  EXPECT_NE(invalid.stderr_text.find("invalid_argument"), std::string::npos) << invalid.stderr_text;
  auto calls = (*srv)->Calls();
  ASSERT_FALSE(calls.empty());
  // The first recorded call is the Infoz one. Although --data is JSON, buf must have sent it in
  // binary form.
  EXPECT_EQ(calls.front().content_type, "application/proto");
}

// The success or the error of a call, without its answer.
template <class R>
base::Status Outcome(const R& r) {
  // Dropping the answer gives results of different types one common type, so the case table can
  // hold them all in the same std::function.
  if (r) return {};
  return std::unexpected(r.error());
}

// buf curl, reading the schema from the descriptor set alone, and our
// clients get the same answers from the local platform server for requests
// its rules refuse or let through.
TEST(ConnectInterop, BufCurlAndOurClientsAgreeOnTheRules) {
  Peers peers = FindPeers();
  if (!peers.skip.empty()) GTEST_SKIP() << peers.skip;
  auto srv = fakebackend::ConnectServer::Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  auto tmp = base::TempDir::Create("qb-buf-curl");
  ASSERT_TRUE(tmp);
  connectproto::HttpClient http({.use_proxy_env = false});
  base::Context ctx;
  auto flags = NewFeatureFlagServiceClient(http, (*srv)->URL());
  auto idps = NewSAMLIDPServiceClient(http, (*srv)->URL());
  auto tokens = NewInstanceAPITokenServiceClient(http, (*srv)->URL());
  // One request written twice: json goes to buf curl and ours sends the same message through our
  // client. Both must end in code, spelled as Connect names it, so a change to one form needs the
  // same change in the other.
  struct Case {
    const char* procedure;
    const char* json;
    const char* code;
    std::function<base::Status()> ours;
  };
  // The first two requests break a rule. The token request passes the rules and gets unimplemented
  // instead, which shows that a zero duration is let through. The lambdas capture the clients and
  // ctx by reference, so those must outlive the table.
  const Case kCases[] = {
      {"/backend.v1.FeatureFlagService/Set", "{}", "invalid_argument",
       [&] { return Outcome(flags->Set(ctx, {})); }},
      {"/backend.v1.SAMLIDPService/Create", R"({"name":"idp","emailDomains":["example.com"]})",
       "invalid_argument",
       [&] {
         pb::SAMLIDPServiceCreateRequest req;
         req.set_name("idp");
         req.add_email_domains("example.com");
         return Outcome(idps->Create(ctx, req));
       }},
      {"/backend.v1.InstanceAPITokenService/Create", R"({"name":"t","expiresIn":"0s"})",
       "unimplemented",
       [&] {
         pb::InstanceAPITokenServiceCreateRequest req;
         req.set_name("t");
         // Touching the mutable accessor marks the field as present with a zero duration, the same
         // as "0s" in the JSON; without it the field would be absent, which is a different
         // request.
         req.mutable_expires_in();
         return Outcome(tokens->Create(ctx, req));
       }},
  };
  for (const auto& c : kCases) {
    auto r = base::RunProcess(
        {.argv = {peers.buf.string(), "curl", "--schema", peers.binpb.string(), "--data", c.json,
                  (*srv)->URL() + c.procedure},
         .env = std::vector<std::string>{"HOME=" + tmp->path().string(),
                                         "BUF_CACHE_DIR=" + (tmp->path() / "cache").string(),
                                         "PATH=/usr/bin:/bin"},
         .timeout = 60s});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_NE(r->exit_code, 0) << c.procedure;
    EXPECT_NE(r->stderr_text.find(c.code), std::string::npos)
        << c.procedure << ": " << r->stderr_text;
    base::Status ours = c.ours();
    ASSERT_FALSE(ours) << c.procedure;
    const auto* st = base::RpcStatusOf(ours.error());
    ASSERT_NE(st, nullptr) << ours.error().Message();
    // The numeric code is turned into its name, 3 into "invalid_argument" for example, so our
    // client is held to the same string that was looked for in buf's stderr.
    EXPECT_EQ(base::ConnectCodeName(st->code), c.code) << c.procedure;
  }
}

}  // namespace
}  // namespace qb::platformapi
