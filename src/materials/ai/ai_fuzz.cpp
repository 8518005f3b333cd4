// Decodes arbitrary bytes as AI evidence: the first byte picks the kind
// (agent configuration, coding session, security context), the MCP
// configuration reader or the session's secret redaction, the rest is the
// document. A coding session is also read whole and as the crafters read
// it (an outline without its raw streams), and the two must agree; a text
// in the encoder's form is laid out whole and in parts, which must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jsonschema/instance.h"
#include "materials/ai/agent_config.h"
#include "materials/ai/crafters.h"
#include "materials/ai/raw_message.h"
#include "materials/ai/session.h"

namespace {

using jsonschema::Instance;
using jsonschema::Kind;

constexpr std::string_view kHollow[] = {"/data/raw_session/*"};

// What `v` reads as, with the containers at the hollow location emptied
// when `hollow` is set: the outline's form of a whole document.
std::string Dump(Instance v, bool hollow, int depth = 0, bool in_data = false,
                 bool in_raw = false) {
  const bool empty = hollow && depth == 3 && in_raw;
  switch (v.GetKind()) {
    case Kind::kNull:
      return "n";
    case Kind::kBoolean:
      return v.Boolean() ? "t" : "f";
    case Kind::kNumber: {
      std::string scratch;
      return "#" + std::string(v.NumberText(scratch));
    }
    case Kind::kString:
      return "\"" + std::string(v.String()) + "\"";
    case Kind::kArray: {
      std::string out = "[";
      // "*" stands for an index too.
      for (size_t i = 0; i < v.Size() && !empty; ++i)
        out += Dump(v.Item(i), hollow, depth + 1, false, depth == 2 && in_raw) + ",";
      return out + "]";
    }
    case Kind::kObject: {
      std::string out = "{";
      for (size_t i = 0; i < v.Size() && !empty; ++i) {
        std::string_view key = v.Key(i);
        bool data = depth == 0 && key == "data";
        bool raw = depth == 1 && in_data && key == "raw_session";
        out += "\"" + std::string(key) +
               "\":" + Dump(v.Member(i), hollow, depth + 1, data, raw || (depth == 2 && in_raw)) +
               ",";
      }
      return out + "}";
    }
    case Kind::kInvalid:
      break;
  }
  return "?";
}

void CheckOutline(const std::string& doc) {
  auto whole = jsonschema::Document::Parse(doc);
  auto outline = jsonschema::Document::ParseOutline(doc, {}, kHollow);
  if (bool(whole) != bool(outline)) std::abort();
  if (!whole) {
    if (whole.error().Message() != outline.error().Message()) std::abort();
    return;
  }
  if (Dump((*whole)->Root(), true) != Dump((*outline)->Root(), false)) std::abort();
}

void CheckIndent(std::string_view doc) {
  if (!qb::materials::ai::session::IsEncoderText(doc)) return;
  const std::string whole = qb::materials::ai::session::IndentEncoderText(doc, 2);
  qb::materials::ai::session::EncoderIndenter in(2);
  std::string parts;
  // Cut at every seventh byte and wherever the text holds a quote.
  for (size_t at = 0; at < doc.size();) {
    size_t next = std::min(doc.size(), at + 7);
    size_t quote = doc.find('"', at + 1);
    if (quote != std::string_view::npos && quote < next) next = quote;
    in.Feed(doc.substr(at, next - at), parts);
    at = next;
  }
  in.Finish(parts);
  if (parts != whole) std::abort();
}

}  // namespace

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
      CheckOutline(doc);
      CheckIndent(doc);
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
