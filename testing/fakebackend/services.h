// The catalogue and compliance services of the local platform server, one
// file each (`<service>_fake.cpp`), over the shared model. They decide as the
// backend does: unknown names and ids are not_found, taken names
// already_exists; viewers read, writes need a member who is not a viewer.
//
//   fakebackend::InstallPlatformServices(*server, model);   // all of them
#pragma once

#include <memory>

#include "fakebackend/connect_server.h"
#include "fakebackend/model.h"

namespace qb::fakebackend {

void InstallProducts(ConnectServer& server, std::shared_ptr<Model> model);
void InstallProjects(ConnectServer& server, std::shared_ptr<Model> model);
// Environments, logical environments and deployment records.
void InstallEnvironments(ConnectServer& server, std::shared_ptr<Model> model);

// FrameworksService: Describe by id or name over the model's frameworks.
void InstallFrameworks(ConnectServer& server, std::shared_ptr<Model> model);

// PolicyService: policies and groups, two built-in policies seeded.
void InstallPolicies(ConnectServer& server, std::shared_ptr<Model> model);
// Apply of requirements, frameworks and workflow templates; the requirement list.
void InstallApply(ConnectServer& server, std::shared_ptr<Model> model);

// Workflow templates, and workflows made from them.
void InstallWorkflowTemplates(ConnectServer& server, std::shared_ptr<Model> model);

// The AI agent's evaluations and their asynchronous operations.
void InstallAgents(ConnectServer& server, std::shared_ptr<Model> model);

// The knowledge base; downloads need a SignedBlobServer (signed_blobs.h).
void InstallKnowledgeBase(ConnectServer& server, std::shared_ptr<Model> model);

void InstallPlatformServices(ConnectServer& server, std::shared_ptr<Model> model);

}  // namespace qb::fakebackend
