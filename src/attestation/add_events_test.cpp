// The run events that follow a successful add of an archive's entries: a
// summary once the archive gives more than 20 materials, one event each up
// to 20, and the archive's own evidence when the requested kind is one that
// archives are expanded for.
#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

#include "attestation/add_cmd.h"
#include "attestation/run_events.h"
#include "attestation/status.h"
#include "base/files.h"
#include "controlplane/v1/workflow_run.pb.h"
#include "crafter/crafter.h"
#include "crafter/runners/runner.h"
#include "crafter/state_filesystem.h"
#include "fakecp/attestation_fake.h"
#include "fakecp/fakecp.h"
#include "frame/connection.h"

namespace qb::attestation {
namespace {

namespace fs = std::filesystem;
namespace pb = controlplane::v1;

// A zip of `n` small files, f00.txt onwards, so entries sort as written.
void WriteZip(const fs::path& path, int n) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << "zip_open: " << err;
  std::vector<std::string> bodies;
  bodies.reserve(n);  // libzip reads the buffers at zip_close
  for (int i = 0; i < n; i++) {
    bodies.push_back(fmt::format("entry {}\n", i));
    zip_source_t* src = zip_source_buffer(z, bodies.back().data(), bodies.back().size(), 0);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, fmt::format("f{:02}.txt", i).c_str(), src, ZIP_FL_ENC_UTF_8), 0)
        << zip_strerror(z);
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

std::string Key(const std::string& material) { return "quillbeam.material." + material; }

TEST(RecordMaterialsAdded, ArchiveEntriesGiveOneSummaryPastTwenty) {
  struct Case {
    const char* name;
    int entries;
    std::string requested_name;
    // Entries are always crafted as ARTIFACT; the requested kind alone
    // decides whether the archive's evidence gets an event.
    std::string requested_kind;
    // Event keys in the order they were sent; "*" stands for one event per
    // entry, in the order of the list.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"21 entries: one summary", 21, "reports", "ARTIFACT", {Key("reports")}},
      {"21 entries, no name: the summary is named after the archive",
       21,
       "",
       "ARTIFACT",
       {Key("reports")}},
      {"20 entries: one event each", 20, "reports", "ARTIFACT", {"*"}},
      {"21 entries of an expandable kind: summary, then the archive's evidence",
       21,
       "reports",
       "SARIF",
       {Key("reports"), Key("reports-archive")}},
      {"20 entries of an expandable kind: one each, then the archive's evidence",
       20,
       "reports",
       "SARIF",
       {"*", Key("reports-archive")}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto dir = base::TempDir::Create("qb-add-events");
    ASSERT_TRUE(dir.has_value());
    const fs::path archive = dir->path() / "reports.zip";
    ASSERT_NO_FATAL_FAILURE(WriteZip(archive, tc.entries));

    auto store = crafter::Filesystem::New(dir->path() / "state.json");
    ASSERT_TRUE(store.has_value()) << store.error().Message();
    auto built = crafter::NewCrafter(std::shared_ptr<crafter::StateManager>(std::move(*store)),
                                     nullptr, {crafter::WithWorkingDir(dir->path().string())});
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    crafter::Crafter& c = **built;
    crafter::runners::Generic runner;
    workflowcontract::v1::CraftingSchema contract;
    contract.set_schema_version("v1");
    ::attestation::v1::WorkflowMetadata wf;
    wf.set_name("build");
    wf.set_project("demo");
    wf.set_workflow_run_id("run-1");
    auto init =
        c.Init(NoDeadline(),
               {.wf_info = &wf, .schema_v1 = &contract, .attestation_id = "", .runner = &runner});
    ASSERT_TRUE(init.has_value()) << init.error().Message();

    auto crafted = c.AddMaterialsFromArchive(
        NoDeadline(), "", "ARTIFACT", tc.requested_name, archive.string(), materials::Format::kZip,
        api::CASBackend{}, {}, {.max_entries = 100, .max_total_size = 1 << 20},
        {crafter::WithSourceArchiveEvidence()});
    ASSERT_TRUE(crafted.has_value()) << crafted.error().Message();
    ASSERT_EQ(crafted->size(), static_cast<size_t>(tc.entries));
    std::vector<AttestationStatusMaterial> added;
    for (const auto& m : *crafted) {
      auto sm = AttMaterialToAction(m);
      ASSERT_TRUE(sm.has_value()) << sm.error().Message();
      added.push_back(std::move(*sm));
    }

    auto cp = fakecp::FakeServer::Start();
    ASSERT_TRUE(cp.has_value()) << cp.error().Message();
    auto fake = fakecp::AttestationFake::Install(**cp, nullptr);
    auto conn = frame::New((*cp)->Address(), "tok", {frame::WithInsecure(true)});
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    RunEventRecorder rec =
        NewRunEventRecorderFromState(*conn, c.crafting_state()->get(), base::Logger());
    ASSERT_FALSE(rec.disabled());

    RecordMaterialsAdded(rec, c, tc.requested_name, tc.requested_kind, archive.string(), added);

    std::vector<std::string> want;
    for (const auto& k : tc.want) {
      if (k != "*") {
        want.push_back(k);
        continue;
      }
      const std::string base = tc.requested_name.empty() ? "material" : tc.requested_name;
      for (int i = 0; i < tc.entries; i++)
        want.push_back(Key(i == 0 ? base : fmt::format("{}-{}", base, i)));
    }
    std::vector<pb::WorkflowRunEvent> events;
    std::vector<std::string> keys;
    for (const auto& call : (*cp)->Calls(fakecp::kRecordEvent)) {
      auto req = call.Request<pb::AttestationServiceRecordEventRequest>();
      EXPECT_EQ(req.workflow_run_id(), "run-1");
      keys.push_back(req.event().key());
      events.push_back(req.event());
    }
    ASSERT_EQ(keys, want);

    const pb::WorkflowRunEvent& first = events.front();
    EXPECT_EQ(first.type(), pb::WorkflowRunEvent::TYPE_MATERIAL);
    EXPECT_EQ(first.status(), pb::WorkflowRunEvent::STATUS_SUCCEEDED);
    if (tc.entries > 20) {
      EXPECT_EQ(first.message(), "21 materials from the archive");
      EXPECT_EQ(first.material().name(), "reports");
      EXPECT_EQ(first.material().material_type(), tc.requested_kind);
      EXPECT_EQ(first.material().value(), "reports.zip");
      EXPECT_EQ(first.material().digest(), "");
      EXPECT_FALSE(first.material().added_by_collector());
    } else {
      EXPECT_EQ(first.material().material_type(), "ARTIFACT");
      EXPECT_EQ(first.material().digest(), added.front().hash);
      EXPECT_NE(first.material().digest(), "");
    }
    if (tc.want.back() == Key("reports-archive")) {
      EXPECT_EQ(events.back().material().material_type(), "EVIDENCE");
    }
  }
}

}  // namespace
}  // namespace qb::attestation
