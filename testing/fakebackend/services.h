// The catalogue and compliance services of the local platform server, one
// file each (`<service>_fake.cpp`), over the shared model. They decide as the
// backend does: unknown names and ids are not_found, taken names
// already_exists; viewers read, writes need a member who is not a viewer;
// instance administration is the seeded owner's alone.
//
//   fakebackend::InstallPlatformServices(*server, model);   // all of them
#pragma once

#include <memory>

#include "fakebackend/connect_server.h"
#include "fakebackend/model.h"
#include "fakecp/fakecp.h"

namespace qb::fakebackend {

void InstallProducts(ConnectServer& server, std::shared_ptr<Model> model);
void InstallProjects(ConnectServer& server, std::shared_ptr<Model> model);
// Environments, logical environments and deployment records.
void InstallEnvironments(ConnectServer& server, std::shared_ptr<Model> model);

// Frameworks (list, describe by id or name, delete) and requirements (list,
// describe, describe one revision, delete).
void InstallFrameworks(ConnectServer& server, std::shared_ptr<Model> model);
void InstallRequirements(ConnectServer& server, std::shared_ptr<Model> model);

// Evidence (of pushed attestations), findings (of their CycloneDX
// materials) and assessments, with the effective assessment lookup.
void InstallEvidence(ConnectServer& server, std::shared_ptr<Model> model);
void InstallFindings(ConnectServer& server, std::shared_ptr<Model> model);
void InstallAssessments(ConnectServer& server, std::shared_ptr<Model> model);
// A project version's compliance: one summary per requirement of each
// framework, by whether the version holds evidence.
void InstallCompliance(ConnectServer& server, std::shared_ptr<Model> model);

// Instance and product API tokens (issued tokens authenticate until
// revoked); feature flags and SAML identity providers (the instance
// administrator's); integrations with registrations and attachments.
void InstallAPITokens(ConnectServer& server, std::shared_ptr<Model> model);
void InstallInstanceAdmin(ConnectServer& server, std::shared_ptr<Model> model);
void InstallIntegrations(ConnectServer& server, std::shared_ptr<Model> model);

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
// OrganizationSettingsService: Get and Update of the caller's organisation.
void InstallOrganizationSettings(ConnectServer& server, std::shared_ptr<Model> model);

void InstallPlatformServices(ConnectServer& server, std::shared_ptr<Model> model);

// The fake control plane's GetPolicy and GetPolicyGroup, answered from the
// policies and groups applied to this server (cp_policies.cpp).
void InstallControlPlanePolicies(fakecp::FakeServer& server, std::shared_ptr<Model> model);

}  // namespace qb::fakebackend
