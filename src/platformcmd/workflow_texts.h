// Texts the workflow and workflow-template commands share: the two
// renderings of a template's delivery modes and the cell of one input.
//
//   DeliveryLabel({"DELIVERY_MODE_PULL_REQUEST", "DELIVERY_MODE_MANAGED"})  // "Run periodically,
//   Run in PRs" DeliveryShort({})                                                       // "manual"
#pragma once

#include <string>
#include <vector>

#include "platform/workflow_templates.h"

namespace qb::platformcmd {

// "Run periodically", "Run in PRs", joined by ", "; "Push from CI" for neither.
std::string DeliveryLabel(const std::vector<std::string>& modes);
// "periodic", "pr", joined by ", "; "manual" for neither.
std::string DeliveryShort(const std::vector<std::string>& modes);

// "Branch to scan (string, required, default: main)"; "()" for an input
// that says nothing about itself. Backend texts come out escaped.
std::string TemplateInputCell(const platform::WorkflowTemplateInputItem& in);

}  // namespace qb::platformcmd
