// What users and the backend hand the apply and the knowledge base: the
// document splitter with the reference readers, the exclude globs (matched
// against the input's own text, so repeated "**" must stay linear), item
// identifiers, download digests and template input schemas. Every input
// must end in a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/apply_checks.h"
#include "platform/apply_split.h"
#include "platform/glob.h"
#include "platform/knowledge_base.h"
#include "platform/knowledge_base_download.h"
#include "platform/workflow_templates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb::platform;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto docs = SplitYAMLDocuments(text)) {
    KindTable table;
    for (const auto& d : *docs) {
      (void)ExtractPolicyRefsFromRequirement(d.raw_data);
      (void)ExtractRequirementRefsFromFramework(d.raw_data);
      (void)ExtractPolicyRefsFromPolicyGroup(d.raw_data);
      (void)ExtractRequirementRefsFromContract(d.raw_data);
      (void)WorkflowTemplateContractRef(d.raw_data);
      (void)FindDuplicateManualProofNames(d.raw_data);
      if (IsApplyKind(d.kind)) table[d.kind].push_back({d, "f.yaml"});
    }
    (void)ValidateBatchDuplicates(table);
    (void)ValidateCrossReferences(table, {});
  }
  size_t nl = text.find('\n');
  std::string_view pattern = text.substr(0, nl);
  std::string_view path = nl == std::string_view::npos ? text : text.substr(nl + 1);
  (void)GlobMatch(pattern, path);
  (void)NormalizeItemID(text);
  (void)ParseDownloadDigest(text);
  (void)DownloadFileName(text, "00");
  (void)ParseTemplateInputs(text);
  (void)LocalPolicyRefName(text);
  return 0;
}
