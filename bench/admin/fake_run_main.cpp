// qb-fake-run-describe MATERIALS EVENTS: the fake control plane with the
// administration services and one finished run whose stored attestation has
// MATERIALS materials and whose timeline has EVENTS events (a custom step
// every tenth, materials added in it every third). Prints
// "control-plane 127.0.0.1:P", "user-token JWT" and "run-id ID", then serves
// until terminated.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "fakecp/admin_fake.h"
#include "fakecp/attestation_fake.h"
#include "fakecp/fakecp.h"
#include "sigstore/encoding.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

namespace pb = controlplane::v1;
using namespace qb;

google::protobuf::Timestamp At(fakecp::Clock::time_point t) {
  google::protobuf::Timestamp ts;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  ts.set_seconds(ns / 1'000'000'000);
  ts.set_nanos(static_cast<int32_t>(ns % 1'000'000'000));
  return ts;
}

}  // namespace

int main(int argc, char** argv) {
  int materials = argc > 1 ? std::atoi(argv[1]) : 5000;
  int events = argc > 2 ? std::atoi(argv[2]) : 20000;
  auto cp = fakecp::FakeServer::Start();
  auto cas = fakecp::FakeServer::Start();
  if (!cp || !cas) {
    std::cerr << "cannot start the fake servers\n";
    return 1;
  }
  auto model = std::make_shared<fakecp::Model>();
  fakecp::InstallAdmin(**cp, model, {.org = "demo-org", .email = "owner@example.com"});
  auto att = fakecp::AttestationFake::Install(**cp, cas->get(),
                                              {.cas_address = (*cas)->Address(), .model = model});
  const std::string run_id = "00000000-0000-4000-8000-0000000000be";
  {
    std::lock_guard l(model->mu);
    auto start = fakecp::Clock::now() - std::chrono::hours(1);
    fakecp::FakeWorkflow w;
    w.id = "00000000-0000-4000-8000-0000000000ef";
    w.name = "build";
    w.project = "core";
    w.org_id = model->OrgByName("demo-org")->item.id();
    w.created_at = start;
    model->workflows.push_back(w);

    fakecp::FakeRun run = fakecp::FakeRun::Of(w, run_id, start);
    run.status = pb::RUN_STATUS_SUCCEEDED;
    run.finished_at = start + std::chrono::minutes(30);
    pb::AttestationItem a;
    std::string payload = R"({"_type":"https://in-toto.io/Statement/v1","subject":[{"name":"x",)"
                          R"("digest":{"sha256":"00"}}],"predicateType":"p","predicate":{}})";
    a.set_envelope(R"({"payloadType":"application/vnd.in-toto+json","payload":")" +
                   sigstore::Base64Encode(payload) +
                   R"(","signatures":[{"keyid":"","sig":"AA=="}]})");
    a.set_digest_in_cas_backend("sha256:" + std::string(64, 'a'));
    for (int i = 0; i < materials; ++i) {
      auto* m = a.add_materials();
      m->set_name("material-" + std::to_string(i));
      m->set_type("ARTIFACT");
      m->set_filename("file-" + std::to_string(i) + ".tar.gz");
      m->set_value(m->filename());
      m->set_hash("sha256:" + std::string(64, 'b'));
      m->set_uploaded_to_cas(true);
      (*m->mutable_annotations())["quillbeam.material.name"] = m->name();
    }
    for (int i = 0; i < 40; ++i) {
      auto* e = a.add_env_vars();
      e->set_name("VAR_" + std::to_string(i));
      e->set_value("value");
    }
    a.mutable_policy_evaluation_status()->set_strategy("ADVISORY");
    run.attestation = std::move(a);
    for (int i = 0; i < events; ++i) {
      pb::WorkflowRunEvent ev;
      ev.set_id(std::to_string(i));
      *ev.mutable_created_at() = At(start + std::chrono::milliseconds(i * 50));
      ev.set_source(pb::WorkflowRunEvent::SOURCE_CLI);
      if (i == 0) {
        ev.set_type(pb::WorkflowRunEvent::TYPE_ATTESTATION);
        ev.set_key("quillbeam.attestation");
        ev.set_status(pb::WorkflowRunEvent::STATUS_STARTED);
      } else if (i % 10 == 0) {
        ev.set_type(pb::WorkflowRunEvent::TYPE_CUSTOM);
        ev.set_key("scan-" + std::to_string(i % 7));
        ev.set_status(pb::WorkflowRunEvent::STATUS_STARTED);
        ev.mutable_progress()->set_current(i);
        ev.mutable_progress()->set_total(events);
        ev.set_message("scanning the sources of the project, batch " + std::to_string(i));
      } else {
        ev.set_type(pb::WorkflowRunEvent::TYPE_MATERIAL);
        std::string name = "material-" + std::to_string(i % std::max(materials, 1));
        ev.set_key("quillbeam.material." + name);
        ev.set_status(i % 13 == 0 ? pb::WorkflowRunEvent::STATUS_FAILED
                                  : pb::WorkflowRunEvent::STATUS_SUCCEEDED);
        auto* m = ev.mutable_material();
        m->set_name(name);
        m->set_material_type("ARTIFACT");
        m->set_value("file.tar.gz");
        if (i % 3 == 0) m->set_step("scan-" + std::to_string(i % 7));
        m->mutable_policies()->set_evaluated(2);
        m->mutable_policies()->set_passed(2);
      }
      run.events.push_back(std::move(ev));
    }
    pb::WorkflowRunEvent end;
    *end.mutable_created_at() = At(*run.finished_at);
    end.set_source(pb::WorkflowRunEvent::SOURCE_CONTROL_PLANE);
    end.set_type(pb::WorkflowRunEvent::TYPE_ATTESTATION);
    end.set_key("quillbeam.attestation");
    end.set_status(pb::WorkflowRunEvent::STATUS_SUCCEEDED);
    end.mutable_attestation()->set_attestation_digest(run.attestation->digest_in_cas_backend());
    run.events.push_back(std::move(end));
    model->runs.push_back(std::move(run));
  }
  std::cout << "control-plane " << (*cp)->Address() << "\n"
            << "user-token " << fakecp::MintUserToken("u-1") << "\n"
            << "run-id " << run_id << std::endl;
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
