#include "fakebackend/services.h"

namespace qb::fakebackend {

void InstallPlatformServices(ConnectServer& server, std::shared_ptr<Model> model) {
  InstallProducts(server, model);
  InstallProjects(server, model);
  InstallEnvironments(server, model);
  InstallFrameworks(server, model);
  InstallPolicies(server, model);
  InstallApply(server, model);
  InstallWorkflowTemplates(server, model);
  InstallAgents(server, model);
  InstallKnowledgeBase(server, model);
  InstallRequirements(server, model);
  InstallEvidence(server, model);
  InstallFindings(server, model);
  InstallAssessments(server, model);
  InstallCompliance(server, model);
  InstallAPITokens(server, model);
  InstallInstanceAdmin(server, model);
  InstallIntegrations(server, model);
  InstallOrganizationSettings(server, model);
}

}  // namespace qb::fakebackend
