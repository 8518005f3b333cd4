#include "materials/trufflehog/trufflehog.h"

#include "base/files.h"
#include "base/gotext.h"
#include "materials/readers/report_json.h"
#include "materials/trufflehog/finding_scanner.h"
#include "materials/upload.h"

namespace qb::materials {

namespace trufflehog {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The end of the JSON value starting at `i` (just past it), found by
// brackets and strings only; the value itself is checked by the parser.
// The end of the input when the value is cut off.
size_t ValueEnd(std::string_view s, size_t i) {
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) return i + 1;
    } else if (depth == 0 && (IsSpace(c) || c == ',' || c == ':')) {
      return i;
    }
  }
  return s.size();
}

bool StartsValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
         c == 'f' || c == 'n';
}

template <class T>
base::Status Assign(base::Result<std::optional<T>> got, T& out) {
  if (!got) return base::Fail(got.error());
  if (*got) out = std::move(**got);
  return base::Ok();
}

base::Result<Finding> DecodeFinding(const Json& v) {
  Finding f;
  if (v.is_null()) return f;
  TRY(WantObject(v, "Finding"));
  if (const Json* meta = TRY(ObjectMember(v, "SourceMetadata"))) {
    if (auto data = RawMember(*meta, "Data")) f.source_metadata_data = *data;
  }
  TRY(Assign(IntegerMember(v, "SourceID"), f.source_id));
  TRY(Assign(IntegerMember(v, "SourceType"), f.source_type));
  TRY(Assign(TextMember(v, "SourceName"), f.source_name));
  TRY(Assign(IntegerMember(v, "DetectorType"), f.detector_type));
  TRY(Assign(TextMember(v, "DetectorName"), f.detector_name));
  TRY(Assign(TextMember(v, "DecoderName"), f.decoder_name));
  TRY(Assign(BoolMember(v, "Verified"), f.verified));
  TRY(Assign(TextMember(v, "Raw"), f.raw));
  TRY(Assign(TextMember(v, "Redacted"), f.redacted));
  return f;
}

}  // namespace

base::Result<std::vector<Finding>> ParseWithTrees(std::string_view bytes) {
  size_t i = SkipSpace(bytes, 0);
  std::vector<Finding> out;
  if (i == bytes.size()) return out;
  if (bytes[i] == '[') {
    size_t end = ValueEnd(bytes, i);
    auto list = [&]() -> base::Result<std::vector<Finding>> {
      Json v = TRY(ParseReport(bytes.substr(i, end - i)));
      TRY(WantArray(v, "findings"));
      std::vector<Finding> fs;
      for (const Json& e : v) fs.push_back(TRY(DecodeFinding(e)));
      return fs;
    }();
    if (!list) return base::Fail(base::Wrap("invalid trufflehog JSON array", list.error()));
    if (SkipSpace(bytes, end) != bytes.size()) {
      return base::Fail("unexpected content after trufflehog JSON array");
    }
    return list;
  }
  while (i < bytes.size()) {
    size_t end = ValueEnd(bytes, i);
    auto finding = [&]() -> base::Result<Finding> {
      // The JSON reader would skip a byte-order mark; between values it is content.
      if (!StartsValue(bytes[i])) {
        return base::Failf("invalid character {} looking for beginning of value",
                           base::Quote(std::string(1, bytes[i])));
      }
      return DecodeFinding(TRY(ParseReport(bytes.substr(i, end - i))));
    }();
    if (!finding) return base::Fail(base::Wrap("invalid trufflehog JSONL", finding.error()));
    out.push_back(std::move(*finding));
    i = SkipSpace(bytes, end);
  }
  return out;
}

base::Result<std::vector<Finding>> Parse(std::string_view bytes) {
  // A UTF-8 byte-order mark at the start is no content, as for every JSON
  // reader of materials; one anywhere else still is.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (auto findings = ScanFindings(bytes)) return std::move(*findings);
  return ParseWithTrees(bytes);
}

base::Json FindingsJSON(const std::vector<Finding>& findings) {
  base::Json out = base::Json::array();
  for (const Finding& f : findings) {
    base::Json meta = base::Json::object();
    // Data was read and checked as JSON, within the nesting bound, already.
    if (!f.source_metadata_data.empty()) {
      meta["Data"] = base::ParseJSON(f.source_metadata_data).value_or(base::Json());
    }
    out.push_back({{"SourceMetadata", std::move(meta)},
                   {"SourceID", f.source_id},
                   {"SourceType", f.source_type},
                   {"SourceName", f.source_name},
                   {"DetectorType", f.detector_type},
                   {"DetectorName", f.detector_name},
                   {"DecoderName", f.decoder_name},
                   {"Verified", f.verified},
                   {"Raw", f.raw},
                   {"Redacted", f.redacted}});
  }
  return out;
}

}  // namespace trufflehog

base::Result<std::unique_ptr<TrufflehogCrafter>> NewTrufflehogCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::TRUFFLEHOG_JSON) {
    return base::Fail("material type is not a TruffleHog report");
  }
  return std::make_unique<TrufflehogCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> TrufflehogCrafter::Craft(const Context& ctx, std::string_view path_view) {
  const std::string path(path_view);
  const auto& log = common_.logger;
  auto file = base::MappedFile::Open(path);
  if (!file) return base::Fail(base::Wrap("can't open the file", file.error()));
  auto findings = trufflehog::Parse(file->bytes());
  if (!findings) {
    return base::Fail(base::Wrap("invalid trufflehog report file", kErrUnexpectedMaterialType));
  }
  std::vector<UploadOption> options;
  if (findings->empty()) {
    log.Debug("Accepting an empty report (no secrets found).");
    options.push_back(WithEmptyContentFallback("[]"));
  } else if (findings->front().detector_name.empty()) {
    return base::Fail(base::Wrap("'DetectorName' field not found in trufflehog report",
                                 kErrUnexpectedMaterialType));
  }
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, log, options));
  (*res.material.mutable_annotations())[std::string(kAnnotationToolName)] = "trufflehog";
  return res;
}

}  // namespace qb::materials
