#include "attestation/policy_inputs.h"
#include "base/gotext.h"

#include <algorithm>

#include "attestation/deps.h"
#include "attestation/resource.h"
#include "base/files.h"
#include "base/json.h"
#include "base/regular_file.h"
#include "materials/archive/archive_naming.h"

namespace qb::attestation {

namespace {

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

base::Status ParseKey(const std::string& key, const std::string& entry, const std::string& flag,
                      std::string* policy, std::string* input) {
  auto colon = key.rfind(':');
  if (colon == std::string::npos) {
    *policy = "";
    *input = Trim(key);
  } else {
    *policy = Trim(key.substr(0, colon));
    *input = Trim(key.substr(colon + 1));
    if (policy->empty())
      return base::Failf("invalid {} {}: missing policy scope before {}", flag, base::Quote(entry),
                         base::Quote(":"));
    if (policy->size() >= 7 && policy->compare(policy->size() - 7, 7, "@sha256") == 0)
      return base::Failf(
          "invalid {} {}: versioned policy scope is missing an input name; expected an input "
          "name after the digest, as in <policy>@sha256:<digest>:<input>",
          flag, base::Quote(entry));
  }
  if (input->empty())
    return base::Failf("invalid {} {}: missing input name", flag, base::Quote(entry));
  return base::Ok();
}

std::vector<std::string> FilterNonEmpty(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& v : in)
    if (auto t = Trim(v); !t.empty()) out.push_back(t);
  return out;
}

// A lenient CSV/TSV reader: quoted cells may hold separators and doubled
// quotes; rows may have any length.
std::vector<std::vector<std::string>> ReadTable(const std::string& text) {
  std::string first = text.substr(0, text.find('\n'));
  size_t tabs = 0, commas = 0;
  bool q = false;
  for (char c : first) {
    if (c == '"') q = !q;
    if (!q && c == '\t') tabs++;
    if (!q && c == ',') commas++;
  }
  char sep = tabs > commas ? '\t' : ',';
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        i++;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == sep) {
      row.push_back(cell);
      cell.clear();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
      row.push_back(cell);
      cell.clear();
      rows.push_back(row);
      row.clear();
    } else {
      cell += c;
    }
  }
  if (!cell.empty() || !row.empty()) {
    row.push_back(cell);
    rows.push_back(row);
  }
  return rows;
}

base::Result<std::vector<std::string>> ExtractCSVColumn(const std::string& content,
                                                        const std::string& column) {
  if (Trim(content).empty())
    return base::Fail("parsing CSV policy input file: empty tabular input");
  auto rows = ReadTable(content);
  if (rows.empty())
    return base::Fail("parsing CSV policy input file: tabular input has no header row");
  const auto& header = rows[0];
  std::optional<size_t> idx;
  for (size_t i = 0; i < header.size(); i++)
    if (base::AsciiLower(Trim(header[i])) == base::AsciiLower(Trim(column))) {
      idx = i;
      break;
    }
  if (!idx)
    return base::Failf("column {} not found in CSV header [{}]", base::Quote(column),
                       fmt::join(header, " "));
  std::vector<std::string> out;
  for (size_t r = 1; r < rows.size(); r++)
    if (*idx < rows[r].size()) out.push_back(rows[r][*idx]);
  return FilterNonEmpty(out);
}

const base::Json* MatchKey(const base::Json& obj, const std::string& key) {
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::AsciiLower(Trim(it.key())) == base::AsciiLower(Trim(key))) return &it.value();
  return nullptr;
}

base::Result<std::vector<std::string>> ExtractJSONColumn(const std::string& raw,
                                                         const std::string& column) {
  std::string content = Trim(raw);
  if (content.empty()) return base::Fail("empty JSON policy input file");
  TRY_WRAP("parsing JSON policy input file", base::CheckJSONDepth(content));
  base::Json doc;
  try {
    doc = base::Json::parse(content);
  } catch (const std::exception& e) {
    if (content[0] == '[')
      return base::Failf(
          "parsing JSON array (expected an array of strings or of string-valued objects): {}",
          e.what());
    if (content[0] == '{') return base::Failf("parsing JSON object: {}", e.what());
    return base::Fail("JSON policy input file must be an array or object");
  }
  std::vector<std::string> out;
  if (doc.is_array()) {
    bool strings =
        std::all_of(doc.begin(), doc.end(), [](const base::Json& v) { return v.is_string(); });
    if (strings) {
      for (const auto& v : doc) out.push_back(v.get<std::string>());
      return FilterNonEmpty(out);
    }
    for (const auto& o : doc) {
      bool ok = o.is_object() &&
                std::all_of(o.begin(), o.end(), [](const base::Json& v) { return v.is_string(); });
      if (!ok)
        return base::Fail(
            "parsing JSON array (expected an array of strings or of string-valued objects): "
            "an element is not an object of strings");
      if (const base::Json* v = MatchKey(o, column)) out.push_back(v->get<std::string>());
    }
    return FilterNonEmpty(out);
  }
  if (doc.is_object()) {
    const base::Json* v = MatchKey(doc, column);
    if (!v) return base::Failf("key {} not found in JSON object", base::Quote(column));
    if (!v->is_array() ||
        !std::all_of(v->begin(), v->end(), [](const base::Json& e) { return e.is_string(); }))
      return base::Failf("value of {} is not an array of strings: not a list of strings",
                         base::Quote(column));
    for (const auto& e : *v) out.push_back(e.get<std::string>());
    return FilterNonEmpty(out);
  }
  return base::Fail("JSON policy input file must be an array or object");
}

}  // namespace

base::Result<PolicyInput> ParsePolicyInput(const std::string& entry) {
  const std::string flag = "--policy-input";
  auto eq = entry.find('=');
  if (eq == std::string::npos)
    return base::Failf("invalid {} {}: expected [<policy>:]<input>=<value>", flag,
                       base::Quote(entry));
  PolicyInput in;
  TRY(ParseKey(entry.substr(0, eq), entry, flag, &in.policy, &in.input));
  in.value = Trim(entry.substr(eq + 1));
  if (in.value.empty())
    return base::Failf("invalid {} {}: missing value", flag, base::Quote(entry));
  return in;
}

base::Result<PolicyInputFromFile> ParsePolicyInputFromFile(const std::string& entry) {
  const std::string flag = "--policy-input-from-file";
  auto eq = entry.find('=');
  if (eq == std::string::npos)
    return base::Failf("invalid {} {}: expected [<policy>:]<input>=<file>[:<column>]", flag,
                       base::Quote(entry));
  PolicyInputFromFile in;
  TRY(ParseKey(entry.substr(0, eq), entry, flag, &in.policy, &in.input));
  std::string rest = Trim(entry.substr(eq + 1));
  if (rest.empty())
    return base::Failf("invalid {} {}: missing file path", flag, base::Quote(entry));
  auto colon = rest.rfind(':');
  std::string after = colon == std::string::npos ? "" : Trim(rest.substr(colon + 1));
  if (colon != std::string::npos && !after.empty() && after.find('/') == std::string::npos &&
      after.find('\\') == std::string::npos) {
    in.column = after;
    in.file = Trim(rest.substr(0, colon));
  } else {
    in.column = in.input;
    in.file = rest;
  }
  if (in.file.empty())
    return base::Failf("invalid {} {}: missing file path", flag, base::Quote(entry));
  return in;
}

base::Result<std::vector<PolicyInput>> ParsePolicyInputs(const std::vector<std::string>& entries) {
  std::vector<PolicyInput> out;
  for (const auto& e : entries) out.push_back(TRY(ParsePolicyInput(e)));
  return out;
}

base::Result<std::vector<PolicyInputFromFile>> ResolvePolicyInputFiles(
    const std::vector<std::string>& entries) {
  std::vector<PolicyInputFromFile> out;
  for (const auto& e : entries) {
    PolicyInputFromFile in = TRY(ParsePolicyInputFromFile(e));
    auto path = GetPathForResource(in.file);
    if (path) {
      in.file = path->path;
      in.fetched = std::make_shared<const ResourcePath>(std::move(*path));
    } else if (!base::As<UnrecognizedSchemeError>(path.error())) {
      return base::Fail(base::Wrap("loading policy input file", path.error()));
    }
    out.push_back(in);
  }
  return out;
}

base::Result<std::string> ReadPolicyInputFile(const std::string& path) {
  auto file = base::RegularFile::Open(path);
  std::expected<std::string, base::FileFailure> content =
      file ? file->ReadAll(kMaxPolicyInputFileBytes) : std::unexpected(file.error());
  if (content) return std::move(*content);
  const base::FileFailure& f = content.error();
  switch (f.kind) {
    case base::FileFailure::kNotRegular:
      return base::Failf("reading policy input file: {} is not a regular file", path);
    case base::FileFailure::kTooLarge:
      return base::Failf("reading policy input file: {} holds more than {}", path,
                         base::FormatHumanBytes(static_cast<uint64_t>(kMaxPolicyInputFileBytes)));
    default:
      return base::Fail(base::Wrap(
          "reading policy input file",
          base::ErrnoError(f.kind == base::FileFailure::kRead ? "read " + path : "open " + path,
                           f.err)));
  }
}

base::Result<std::vector<std::string>> ExtractColumnValues(const std::string& path,
                                                           const std::string& column) {
  std::string text = TRY(ReadPolicyInputFile(path));
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text = text.substr(3);
  std::string base =
      path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1);
  auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base::AsciiLower(base.substr(dot));
  if (ext == ".csv" || ext == ".tsv" || ext == ".txt") return ExtractCSVColumn(text, column);
  if (ext == ".json") return ExtractJSONColumn(text, column);
  std::string t = Trim(text);
  if (!t.empty() && (t[0] == '[' || t[0] == '{')) return ExtractJSONColumn(text, column);
  return ExtractCSVColumn(text, column);
}

base::Result<std::optional<PolicyRuntimeInputs>> BuildRuntimeInputs(
    const std::vector<PolicyInputFromFile>& files, const std::vector<PolicyInput>& inputs) {
  if (files.empty() && inputs.empty()) return std::optional<PolicyRuntimeInputs>();
  PolicyRuntimeInputs ri;
  for (const auto& f : files) {
    auto values = ExtractColumnValues(f.file, f.column);
    if (!values)
      return base::Fail(base::Wrapf(values.error(), "extracting {} from {}: {}",
                                    base::Quote(f.column), base::Quote(f.file)));
    std::string joined = fmt::format("{}", fmt::join(*values, "\n"));
    auto& m = f.policy.empty() ? ri.global : ri.scoped[f.policy];
    std::string& slot = m[f.input];
    slot = slot.empty() ? joined : slot + "\n" + joined;
  }
  for (const auto& in : inputs) {
    if (in.policy.empty())
      ri.global_override[in.input] = in.value;
    else
      ri.scoped_override[in.policy][in.input] = in.value;
  }
  return std::optional<PolicyRuntimeInputs>(ri);
}

std::vector<std::string> PolicyInputEvidenceNames(const std::string& id,
                                                  const std::vector<PolicyInputFromFile>& files) {
  std::vector<std::string> names;
  std::map<std::string, int> count;
  for (const auto& f : files) {
    std::string base = materials::SanitizeMaterialName(f.input);
    if (base.empty()) base = "input";
    names.push_back(id + "-" + base);
    count[names.back()]++;
  }
  std::map<std::string, int> seen;
  for (auto& n : names)
    if (count[n] > 1) n += "-" + std::to_string(++seen[n]);
  return names;
}

}  // namespace qb::attestation
