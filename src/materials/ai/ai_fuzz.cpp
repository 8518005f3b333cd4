// Decodes arbitrary bytes as AI evidence: the first byte picks the kind
// (agent configuration, coding session, security context), the MCP
// configuration reader or the session's secret redaction, the rest is the
// document.
#include <cstddef>
#include <cstdint>
#include <string>

#include "materials/ai/agent_config.h"
#include "materials/ai/crafters.h"
#include "materials/ai/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using Kind = workflowcontract::v1::CraftingSchema::Material;
  std::string doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      (void)qb::materials::CheckAIEvidence(Kind::QUILLBEAM_AI_AGENT_CONFIG, doc, {});
      break;
    case 1:
      (void)qb::materials::CheckAIEvidence(Kind::QUILLBEAM_AI_CODING_SESSION, doc, {});
      break;
    case 2:
      (void)qb::materials::CheckAIEvidence(Kind::QUILLBEAM_AI_SECURITY_CONTEXT, doc, {});
      break;
    case 4:
      (void)qb::materials::ai::session::Redact(base::Context::Background(), doc);
      break;
    default:
      if (auto servers = qb::materials::ai::agentconfig::ExtractMCPServers(doc)) {
        qb::materials::ai::agentconfig::Data d;
        d.mcp_servers = std::move(*servers);
        (void)qb::materials::ai::agentconfig::DataJSON(d).dump();
      }
  }
  return 0;
}
