// The core `apply`: YAML files (one, or every .yaml/.yml file of a folder
// tree in name order) split into documents on exact "---" lines, every file
// read before anything is applied, then each "Contract" document sent to
// the control plane in order.
//
//   auto files = TRY(admin::CollectYAMLFiles("./contracts"));
//   auto [results, status] = admin::Apply(*frame::GlobalActionOpts(), "./contracts");
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/call_channel.h"
#include "base/error.h"
#include "frame/root.h"

namespace qb::admin {

struct YAMLDoc {
  std::string kind;
  std::string name;
  std::string raw_data;  // the document's lines as written
};

struct ApplyResult {
  std::string kind;
  std::string name;
  bool changed = false;
};

base::Result<std::vector<std::string>> CollectYAMLFiles(const std::string& path);
// A collected file's bytes. Only a regular file is read: a FIFO or a device
// named like a YAML file fails with "not a regular file" instead of waiting
// for a writer or reading without end.
base::Result<std::string> ReadYAMLFile(const std::string& path);
base::Result<std::vector<YAMLDoc>> ParseYAMLPath(const std::string& path);
base::Result<std::vector<YAMLDoc>> SplitYAMLDocuments(std::string_view data);
// Chunks between separator lines; the empty ones too.
std::vector<std::string> SplitYAMLOnDocumentMarkers(std::string_view data);

base::Result<bool> ApplyContractFromRawData(const api::CallChannel& conn, const std::string& raw);

// The results of the documents applied before a failure come with it.
std::pair<std::vector<ApplyResult>, base::Status> Apply(const frame::ActionsOpts& opts,
                                                        const std::string& path);

}  // namespace qb::admin
