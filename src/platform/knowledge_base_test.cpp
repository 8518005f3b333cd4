#include "platform/knowledge_base.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/rpc_status.h"
#include "fakebackend/signed_blobs.h"
#include "localserver/running.h"
#include "platform/backend_fixture_test.h"
#include "platform/knowledge_base_download.h"
#include "platform/knowledge_base_upload.h"

namespace qb::platform {
namespace {

namespace fs = std::filesystem;
namespace pb = backend::v1;

TEST(KnowledgeBaseWordsTest, ParsersAndIdentifiers) {
  EXPECT_EQ(*ParseKnowledgeBaseKind(" Compliance "), pb::KNOWLEDGE_BASE_ITEM_KIND_COMPLIANCE);
  EXPECT_EQ(ParseKnowledgeBaseKind("  ").error().Message(),
            "--kind is required: use one of compliance");
  EXPECT_EQ(ParseKnowledgeBaseKind("x").error().Message(),
            "unsupported kind \"x\": use one of compliance");
  EXPECT_FALSE(ParseKnowledgeBaseKind("unspecified"));
  EXPECT_EQ(KnowledgeBaseTargetRefOf("", "soc2").error().Message(),
            "--target-type is required: use one of framework");
  EXPECT_EQ(KnowledgeBaseTargetRefOf("framework", "").error().Message(), "--target is required");
  EXPECT_EQ(EnumFlagValue("KNOWLEDGE_BASE_UPLOAD_STATUS_READY", "KNOWLEDGE_BASE_UPLOAD_STATUS_"),
            "ready");

  struct Case {
    std::string in, want;
  } cases[] = {
      {"{123E4567-E89B-12D3-A456-426614174000}", "123e4567-e89b-12d3-a456-426614174000"},
      {"urn:uuid:123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614174000"},
      {"123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-426614174000"},
      {"123", "invalid --id \"123\": invalid UUID length: 3"},
      {"(123e4567-e89b-12d3-a456-426614174000)", "invalid bracketed UUID format"},
      {"urn:uuix:123e4567-e89b-12d3-a456-426614174000", "invalid urn prefix: \"urn:uuix:\""},
      {"123e4567-e89b-12d3-a456-42661417400g", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeItemID(c.in);
    std::string got = r ? *r : r.error().Message();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.in << ": " << got;
  }
  EXPECT_EQ(DownloadFileName("docs/policy.pdf", "ab"), "policy.pdf");
  for (const char* hostile : {"", ".", "..", ".bashrc", "a:b", "x\ny", "dir/"})
    EXPECT_EQ(DownloadFileName(hostile, "ab"), "ab") << hostile;
  EXPECT_EQ(ParseDownloadDigest("sha256:AB").error().Message(),
            "found non-hex character in hash: A");
  EXPECT_EQ(ParseDownloadDigest("md5:ab").error().Message(), "unsupported hash: \"md5\"");
  EXPECT_EQ(ParseDownloadDigest("nocolon").error().Message(), "cannot parse hash: \"nocolon\"");
}

class KnowledgeBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-pl-kb");
    ASSERT_TRUE(d);
    tmp_.emplace(std::move(*d));
    std::lock_guard l(be_.model->mu());
    fakebackend::FakeFramework fw{"", {}};
    fw.item.set_id("00000000-0000-0000-0000-0000000000f1");
    fw.item.set_name("soc2");
    be_.model->frameworks.push_back(fw);
    auto blobs = blobs_;
    be_.model->kb.cas_blob = [blobs](const std::string& hex) -> std::optional<std::string> {
      auto it = blobs->find(hex);
      if (it == blobs->end()) return std::nullopt;
      return it->second;
    };
  }
  fs::path dir() const { return tmp_->path(); }
  // Records an upload of `content` as the backend would after the CAS.
  std::string Record(const std::string& name, const std::string& content) {
    std::string hex = base::Sha256Hex(content);
    (*blobs_)[hex] = content;
    pb::KnowledgeBaseServiceRegisterRequest req;
    req.set_kind(pb::KNOWLEDGE_BASE_ITEM_KIND_COMPLIANCE);
    req.mutable_target()->set_type(pb::KNOWLEDGE_BASE_TARGET_TYPE_FRAMEWORK);
    req.mutable_target()->set_name("soc2");
    req.set_file_name(name);
    req.set_digest("sha256:" + hex);
    req.set_size_bytes(static_cast<int64_t>(content.size()));
    req.set_media_type("text/markdown");
    auto client = be_.opts.GetKnowledgeBaseClient();
    auto r = (*client)->Register(ctx_, req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->item().id() : "";
  }
  testing::Backend be_;
  base::Context ctx_ = base::Context::Background();
  std::shared_ptr<std::map<std::string, std::string>> blobs_ =
      std::make_shared<std::map<std::string, std::string>>();
  std::optional<base::TempDir> tmp_;
};

TEST_F(KnowledgeBaseTest, ListDescribeDelete) {
  std::string id = Record("a.md", "# A\n");
  Record("a.md", "# A, again\n");
  auto list = KnowledgeBaseList(be_.opts).Run(
      ctx_,
      {.kind = "compliance", .target_type = "framework", .target = "soc2", .page = 1, .limit = 10});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].kind, "compliance");
  EXPECT_EQ(list->items[0].target->type, "framework");

  auto d = KnowledgeBaseDescribe(be_.opts).Run(ctx_, id);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->uploads.size(), 2u);
  EXPECT_TRUE(d->uploads[1].in_use);
  auto j = ToJson(*d);
  EXPECT_TRUE(j["representation"].is_object()) << j.dump();
  {
    std::lock_guard l(be_.model->mu());
    be_.model->kb.representation_override = "not json";
  }
  auto bad = KnowledgeBaseDescribe(be_.opts).Run(ctx_, id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "the processed representation is not valid JSON");

  ASSERT_TRUE(KnowledgeBaseDelete(be_.opts).Run(ctx_, id));
  auto gone = KnowledgeBaseDelete(be_.opts).Run(ctx_, id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "item not found");
  EXPECT_NE(base::RpcStatusOf(gone.error()), nullptr);
  auto missing = KnowledgeBaseDescribe(be_.opts).Run(ctx_, id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "knowledge base item \"" + id + "\" not found");
  EXPECT_NE(base::RpcStatusOf(missing.error()), nullptr);
}

TEST_F(KnowledgeBaseTest, UploadChecksBeforeAnythingIsSent) {
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir() / name, std::ios::binary) << content;
    return (dir() / name).string();
  };
  std::string big = write("big.md", std::string(kKnowledgeBaseTextLimit + 1, 'a'));
  std::string exact = write("exact.md", std::string(kKnowledgeBaseTextLimit, 'a'));
  std::string fake_pdf = write("doc.pdf", "just some text\n");
  std::string real_pdf = write("doc.PDF", "%PDF-1.7\n...");
  std::string nul = write("n.txt", std::string("a\0b", 3));
  size_t calls = be_.CallCount();
  struct Case {
    std::string file, want;
  } cases[] = {
      {big,
       "file \"big.md\" is 3145729 bytes: Markdown and plain text files have a limit of "
       "3145728 bytes (3 MB)"},
      {fake_pdf,
       "file \"doc.pdf\" has the extension .pdf but its content is text/plain; "
       "charset=utf-8, not a PDF"},
      {nul, "file \"n.txt\" is not a UTF-8 text file"},
      {write("x.docx", "x"), "unsupported file \"x.docx\": the compliance kind accepts PDF"},
  };
  for (const auto& c : cases) {
    auto r = KnowledgeBaseUpload(be_.opts, {"compliance", "framework", "soc2", c.file}).Run(ctx_);
    ASSERT_FALSE(r) << c.file;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(be_.CallCount(), calls);
  for (const auto& ok : {exact, real_pdf}) {
    std::ifstream in(ok, std::ios::binary);
    auto media = DetectKnowledgeBaseMediaType(pb::KNOWLEDGE_BASE_ITEM_KIND_COMPLIANCE, ok, in);
    ASSERT_TRUE(media) << ok << ": " << media.error().Message();
  }
  // A refused validation opens no CAS connection; without a control plane
  // the accepted one stops after it with the login hint.
  auto refused =
      KnowledgeBaseUpload(be_.opts, {"compliance", "framework", "nope", exact}).Run(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("framework nope"), std::string::npos)
      << refused.error().Message();
  auto no_cp = KnowledgeBaseUpload(be_.opts, {"compliance", "framework", "soc2", exact}).Run(ctx_);
  ASSERT_FALSE(no_cp);
  EXPECT_EQ(no_cp.error().Message(),
            "no connection to the control plane: run quillbeam auth login");
  auto regs = be_.Requests<pb::KnowledgeBaseServiceRegisterRequest>(
      "/backend.v1.KnowledgeBaseService/Register");
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_TRUE(regs[1].validate_only());
  EXPECT_EQ(regs[1].file_name(), "exact.md");
  EXPECT_TRUE(regs[1].digest().empty());
}

TEST_F(KnowledgeBaseTest, DownloadChecksAndKeepsNothingBehind) {
  fakebackend::SignedBlobServer blobs(be_.model);
  std::string content = "the policy text\n";
  Record("policy.md", content);
  std::string digest = "sha256:" + base::Sha256Hex(content);
  auto run = [&](KnowledgeBaseDownloadOpts o) {
    o.digest = o.digest.empty() ? digest : o.digest;
    return KnowledgeBaseDownload(be_.opts).Run(ctx_, o);
  };
  auto parts = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir()))
      n += e.path().filename().string().rfind(".quillbeam-kb-download-", 0) == 0;
    return n;
  };
  auto dest = run({.path = dir().string()});
  ASSERT_TRUE(dest) << dest.error().Message();
  EXPECT_EQ(*dest, (dir() / "policy.md").string());
  EXPECT_EQ(*base::ReadFile(*dest), content);
  struct stat st {};
  ASSERT_EQ(::stat(dest->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ::chmod(dest->c_str(), 0600);
  ASSERT_TRUE(run({.output = *dest}));
  ASSERT_EQ(::stat(dest->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    std::lock_guard l(be_.model->mu());
    be_.model->kb.hostile_name = ".bashrc";
  }
  auto hostile = run({.path = dir().string()});
  ASSERT_TRUE(hostile);
  EXPECT_EQ(fs::path(*hostile).filename(), base::Sha256Hex(content));
  {
    std::lock_guard l(be_.model->mu());
    be_.model->kb.wrong_bytes = true;
  }
  // The tampered file is longer than announced: the download stops there
  // (a tampered file of the announced size fails its digest, below).
  auto wrong = run({.output = (dir() / "w.md").string()});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), fmt::format("downloading the file: the server sent more "
                                                 "than the {} bytes announced",
                                                 content.size()));
  EXPECT_FALSE(fs::exists(dir() / "w.md"));
  EXPECT_EQ(parts(), 0);

  // A folder that is not there is named as given, never by a temporary name.
  std::string missing = (dir() / "nothere").string();
  auto no_folder = run({.path = missing});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().Message().rfind("creating destination file " + missing + "/", 0), 0u)
      << no_folder.error().Message();
  EXPECT_TRUE(no_folder.error().Message().ends_with(": folder " + missing + " does not exist"))
      << no_folder.error().Message();
  EXPECT_EQ(no_folder.error().Message().find(".quillbeam-kb-download-"), std::string::npos);

  EXPECT_EQ(run({.path = "a", .output = "b"}).error().Message(),
            "cannot specify both --path and --output flags at the same time");
  EXPECT_EQ(run({.digest = "sha256:AB"}).error().Message(),
            "invalid digest: found non-hex character in hash: A");

  be_.server->SetHandler("/backend.v1.KnowledgeBaseService/Download",
                         [](const fakecp::RecordedCall&, const google::protobuf::Message&,
                            google::protobuf::Message* resp) {
                           auto* out = static_cast<pb::KnowledgeBaseServiceDownloadResponse*>(resp);
                           out->set_url("file:///etc/hostname");
                           out->set_file_name("x");
                           return grpc::Status::OK;
                         });
  auto local = run({.output = (dir() / "l").string()});
  ASSERT_FALSE(local);
  EXPECT_NE(local.error().Message().find("only http and https"), std::string::npos)
      << local.error().Message();
  EXPECT_EQ(parts(), 0);
}

TEST_F(KnowledgeBaseTest, UploadReadsOnlyARegularFile) {
  ASSERT_EQ(::mkfifo((dir() / "fifo.md").c_str(), 0600), 0);
  struct Case {
    std::string file, want;
  } cases[] = {
      {(dir() / "fifo.md").string(),
       fmt::format("opening file: {} is not a regular file", (dir() / "fifo.md").string())},
      {"/dev/zero", "opening file: /dev/zero is not a regular file"},
      {(dir() / "absent.md").string(), "opening file: open "},
  };
  size_t calls = be_.CallCount();
  for (const auto& c : cases) {
    auto r = KnowledgeBaseUpload(be_.opts, {"compliance", "framework", "soc2", c.file}).Run(ctx_);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
  }
  EXPECT_EQ(be_.CallCount(), calls);
}

TEST_F(KnowledgeBaseTest, DownloadStopsWhereTheServerShouldHave) {
  // A signed URL whose server sends without end, or stalls after a piece.
  httplib::Server srv;
  std::atomic<bool> stopping{false};
  srv.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t, httplib::DataSink& sink) {
                                       std::string block(64 << 10, 'z');
                                       while (!stopping && sink.write(block.data(), block.size())) {
                                       }
                                       return false;
                                     });
  });
  srv.Get("/tampered", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("123456789", "application/octet-stream");
  });
  srv.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t, httplib::DataSink& sink) {
                                       sink.write("abc", 3);
                                       for (int i = 0; i < 300 && !stopping; i++)
                                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                       return false;
                                     });
  });
  localserver::Running running(srv);
  struct Case {
    std::string path;
    int64_t size;
    std::string want;
  } cases[] = {
      {"/endless", 9, "downloading the file: the server sent more than the 9 bytes announced"},
      {"/endless", 0,
       "downloading the file: the file is larger than 1048576 bytes, the most taken when no size "
       "is announced"},
      {"/stall", 9, "downloading the file: no data from the server for 300ms"},
      {"/tampered", 9,
       "checksums mismatch: got: 15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225, "
       "expected: " +
           std::string(64, 'a')},
  };
  std::string digest = "sha256:" + std::string(64, 'a');
  for (const auto& c : cases) {
    std::string url = running.url() + c.path;
    int64_t size = c.size;
    be_.server->SetHandler(
        "/backend.v1.KnowledgeBaseService/Download",
        [url, size](const fakecp::RecordedCall&, const google::protobuf::Message&,
                    google::protobuf::Message* resp) {
          auto* out = static_cast<pb::KnowledgeBaseServiceDownloadResponse*>(resp);
          out->set_url(url);
          out->set_file_name("policy.md");
          out->set_size_bytes(size);
          return grpc::Status::OK;
        });
    auto start = std::chrono::steady_clock::now();
    auto r = KnowledgeBaseDownload(be_.opts).Run(ctx_,
                                                 {.digest = digest,
                                                  .path = dir().string(),
                                                  .max_unannounced = 1 << 20,
                                                  .stall_timeout = std::chrono::milliseconds(300)});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // Neither the destination nor the temporary file is left.
    EXPECT_TRUE(fs::is_empty(dir())) << c.path;
  }
  stopping = true;
}

}  // namespace
}  // namespace qb::platform
