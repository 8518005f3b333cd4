// Texts the workflow and workflow-template commands share: the two
// renderings of a template's delivery modes and the cell of one input.
//
//   DeliveryLabel({"DELIVERY_MODE_PULL_REQUEST", "DELIVERY_MODE_MANAGED"})  // "Run periodically,
//   Run in PRs" DeliveryShort({})                                                       // "manual"
#pragma once

#include <string>
#include <vector>

#include "frame/table.h"
#include "platform/workflow_templates.h"

namespace qb::platformcmd {

// "Run periodically", "Run in PRs", joined by ", "; "Push from CI" for neither.
std::string DeliveryLabel(const std::vector<std::string>& modes);
// "periodic", "pr", joined by ", "; "manual" for neither.
std::string DeliveryShort(const std::vector<std::string>& modes);

// "Branch to scan (string, required, default: main)"; "()" for an input
// that says nothing about itself. Backend texts come out escaped.
std::string TemplateInputCell(const platform::WorkflowTemplateInputItem& in);

// The name, and " (display name)" when there is one that differs.
std::string TemplateNameCell(const std::string& name, const std::string& display_name);

// The two columns of a template's details: labels at most 20 wide, values
// at most 100, wrapped softly at words.
void SetTemplateDetailColumns(frame::TableWriter& t);

}  // namespace qb::platformcmd
