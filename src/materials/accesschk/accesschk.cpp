#include "materials/accesschk/accesschk.h"

#include <re2/re2.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "base/gotext.h"
#include "base/json_tree.h"
#include "materials/readers/report_text.h"
#include "materials/upload.h"

namespace qb::materials {

namespace accesschk {

namespace {

const RE2& VersionPattern() {
  static const RE2 re("(?i)accesschk v([0-9][0-9.]*)");
  return re;
}
const RE2& AccessPattern() {
  static const RE2 re(R"(^(RW|R|W)\s+(\S.*)$)");
  return re;
}
const RE2& ACEPattern() {
  static const RE2 re(R"(^\[(\d+)\]\s*(.*?):\s*(.*)$)");
  return re;
}

bool IsBannerLine(std::string_view t) {
  const std::string lower = base::AsciiLower(t);
  return lower.starts_with("accesschk v") || lower.starts_with("copyright") ||
         lower.find("sysinternals - www.sysinternals.com") != std::string::npos;
}

enum class Section { kNone, kDescriptorFlags, kDACL, kSACL };

// Carries what one line needs to know of the lines before it.
class Parser {
 public:
  Report report;

  void Line(std::string_view line) {
    std::string_view t = TrimSpace(line);
    if (t.empty() || IsBannerLine(t)) {
      std::string version;
      if (report.tool.version.empty() && RE2::PartialMatch(t, VersionPattern(), &version)) {
        report.tool.version = version;
      }
      return;
    }
    if (t.find("DESCRIPTOR FLAGS") != std::string_view::npos ||
        t.find("ACCESS_ALLOWED") != std::string_view::npos) {
      report.descriptor_marker = true;
    }
    if (line[0] != ' ' && line[0] != '\t') {
      Object o;
      o.name = std::string(t);
      if (!report.raw_omitted) o.raw_lines.emplace();
      report.objects.push_back(std::move(o));
      ace_ = nullptr;
      section_ = Section::kNone;
      access_indent_ = -1;
      return;
    }
    if (report.objects.empty()) return;
    Object& obj = report.objects.back();
    Descriptor& d = obj.descriptor;
    const int64_t indent = int64_t(line.find_first_not_of(" \t"));
    if (obj.raw_lines) obj.raw_lines->emplace_back(line);

    std::string access, principal, index, type;
    if (RE2::FullMatch(t, AccessPattern(), &access, &principal)) {
      d.access_entries.push_back({access, principal, {}});
      access_indent_ = indent;
      ace_ = nullptr;
    } else if (t.starts_with("DESCRIPTOR FLAGS")) {
      section_ = Section::kDescriptorFlags;
      ace_ = nullptr;
    } else if (t.starts_with("OWNER:")) {
      d.owner = std::string(TrimSpace(t.substr(6)));
      ace_ = nullptr;
    } else if (t.starts_with("DACL")) {
      section_ = Section::kDACL;
      ace_ = nullptr;
    } else if (t.starts_with("SACL")) {
      section_ = Section::kSACL;
      ace_ = nullptr;
    } else if (RE2::FullMatch(t, ACEPattern(), &index, &type, &principal)) {
      ACE ace;
      char* end = nullptr;
      errno = 0;
      long long n = std::strtoll(index.c_str(), &end, 10);
      ace.index = errno == ERANGE ? 0 : int64_t(n);
      ace.ace_type = std::string(TrimSpace(type));
      ace.principal = std::string(TrimSpace(principal));
      if (section_ != Section::kSACL) section_ = Section::kDACL;
      auto& list = section_ == Section::kSACL ? d.sacl : d.dacl;
      list.push_back(std::move(ace));
      ace_ = &list.back();
    } else {
      std::string_view inner = t;
      if (inner.starts_with('[')) inner.remove_prefix(1);
      if (inner.ends_with(']')) inner.remove_suffix(1);
      if (ace_) {
        if (t.starts_with('[') && t.ends_with(']')) {
          ace_->ace_flags.emplace_back(inner);
        } else {
          ace_->rights.emplace_back(t);
        }
      } else if (section_ == Section::kDescriptorFlags) {
        d.descriptor_flags.emplace_back(inner);
      } else if (access_indent_ >= 0 && indent > access_indent_ && !d.access_entries.empty()) {
        d.access_entries.back().rights.emplace_back(t);
      }
    }
  }

  void DropRaw() {
    report.raw_omitted = true;
    report.raw.clear();
    report.raw.shrink_to_fit();
    for (Object& o : report.objects) o.raw_lines.reset();
  }

 private:
  ACE* ace_ = nullptr;  // the last ACE of its list, so no later push moves it
  Section section_ = Section::kNone;
  int64_t access_indent_ = -1;
};

// JSON text written directly: reports run to hundreds of thousands of
// objects, and a tree of them costs many times the text.
void PutString(std::string& out, std::string_view s) {
  base::AppendJsonString(out, s, base::kJsonTreeStrings);
}

void PutStrings(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    PutString(out, v[i]);
  }
  out += ']';
}

void PutACEs(std::string& out, const std::vector<ACE>& aces) {
  out += '[';
  for (size_t i = 0; i < aces.size(); ++i) {
    const ACE& a = aces[i];
    if (i) out += ',';
    out += "{\"index\":" + std::to_string(a.index);
    if (!a.ace_type.empty()) {
      out += ",\"ace_type\":";
      PutString(out, a.ace_type);
    }
    out += ",\"principal\":";
    PutString(out, a.principal);
    out += ",\"ace_flags\":";
    PutStrings(out, a.ace_flags);
    out += ",\"rights\":";
    PutStrings(out, a.rights);
    out += '}';
  }
  out += ']';
}

// The descriptor's members, each followed by a comma; empty ones are left
// out but the access entries.
void PutDescriptorMembers(std::string& out, const Descriptor& d) {
  if (!d.descriptor_flags.empty()) {
    out += "\"descriptor_flags\":";
    PutStrings(out, d.descriptor_flags);
    out += ',';
  }
  if (!d.owner.empty()) {
    out += "\"owner\":";
    PutString(out, d.owner);
    out += ',';
  }
  if (!d.dacl.empty()) {
    out += "\"dacl\":";
    PutACEs(out, d.dacl);
    out += ',';
  }
  if (!d.sacl.empty()) {
    out += "\"sacl\":";
    PutACEs(out, d.sacl);
    out += ',';
  }
  out += "\"access_entries\":[";
  for (size_t i = 0; i < d.access_entries.size(); ++i) {
    const AccessEntry& e = d.access_entries[i];
    if (i) out += ',';
    out += "{\"access\":";
    PutString(out, e.access);
    out += ",\"principal\":";
    PutString(out, e.principal);
    out += ",\"rights\":";
    PutStrings(out, e.rights);
    out += '}';
  }
  out += "],";
}

void PutTool(std::string& out, const Tool& t) {
  out += "\"tool\":{\"name\":";
  PutString(out, t.name);
  if (!t.version.empty()) {
    out += ",\"version\":";
    PutString(out, t.version);
  }
  out += "},";
}

uint64_t FNV1a(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

base::Result<Report> Parse(std::istream& in) {
  Parser p;
  int64_t read = 0;
  std::string line;
  while (std::getline(in, line)) {
    const bool had_newline = !in.eof();
    read += int64_t(line.size()) + (had_newline ? 1 : 0);
    if (!had_newline && line.empty()) break;  // the empty remainder at the end
    if (!ValidUTF8(line)) return base::Fail("input is not valid UTF-8 text");
    if (!p.report.raw_omitted) {
      if (read > kMaxRawBytes) {
        p.DropRaw();
      } else {
        p.report.raw += line;
        if (had_newline) p.report.raw += '\n';
      }
    }
    if (line.ends_with('\r')) line.pop_back();
    p.Line(line);
  }
  if (in.bad()) {
    return base::Fail(
        base::Wrap("reading accesschk output", base::Error::New(std::strerror(errno))));
  }
  return std::move(p.report);
}

base::Result<Report> Parse(std::string_view bytes) {
  std::istringstream in{std::string(bytes)};
  return Parse(in);
}

bool Report::LooksLikeAccessChk() const {
  if (!tool.version.empty() || descriptor_marker) return true;
  for (const Object& o : objects) {
    const Descriptor& d = o.descriptor;
    if (!d.access_entries.empty() || !d.dacl.empty() || !d.sacl.empty() || !d.owner.empty() ||
        !d.descriptor_flags.empty()) {
      return true;
    }
  }
  return false;
}

std::string Report::JSON() const {
  std::string out = "{";
  PutTool(out, tool);
  out += "\"objects\":[";
  for (size_t i = 0; i < objects.size(); ++i) {
    const Object& o = objects[i];
    if (i) out += ',';
    out += "{\"name\":";
    PutString(out, o.name);
    out += ',';
    PutDescriptorMembers(out, o.descriptor);
    out += "\"raw_lines\":";
    if (o.raw_lines) {
      PutStrings(out, *o.raw_lines);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += "],\"raw\":";
  PutString(out, raw);
  out += '}';
  return out;
}

base::Result<Projection> Report::Project() const {
  Projection p;
  p.tool = tool;
  p.raw = raw;
  std::unordered_map<uint64_t, std::vector<size_t>> buckets;
  for (const Object& o : objects) {
    std::string encoded = "{";
    PutDescriptorMembers(encoded, o.descriptor);
    encoded.back() = '}';
    auto& bucket = buckets[FNV1a(encoded)];
    size_t index = p.descriptors.size();
    for (size_t candidate : bucket) {
      if (p.descriptors[candidate] == o.descriptor) {
        index = candidate;
        break;
      }
    }
    if (index == p.descriptors.size()) {
      p.descriptors.push_back(o.descriptor);
      bucket.push_back(index);
    }
    p.objects.push_back({o.name, int64_t(index), o.raw_lines});
  }
  return p;
}

std::string Projection::JSON() const {
  std::string out = "{";
  PutTool(out, tool);
  out += "\"descriptors\":[";
  for (size_t i = 0; i < descriptors.size(); ++i) {
    if (i) out += ',';
    out += '{';
    PutDescriptorMembers(out, descriptors[i]);
    out.back() = '}';
  }
  out += "],\"objects\":[";
  for (size_t i = 0; i < objects.size(); ++i) {
    const ProjectedObject& o = objects[i];
    if (i) out += ',';
    out += "{\"name\":";
    PutString(out, o.name);
    out += ",\"descriptor\":" + std::to_string(o.descriptor);
    if (o.raw_lines && !o.raw_lines->empty()) {
      out += ",\"raw_lines\":";
      PutStrings(out, *o.raw_lines);
    }
    out += '}';
  }
  out += "],\"raw\":";
  PutString(out, raw);
  out += '}';
  return out;
}

}  // namespace accesschk

base::Result<std::unique_ptr<AccessChkCrafter>> NewAccessChkCrafter(
    const ContractMaterial& material, const api::CASBackend& backend, const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::SYSINTERNALS_ACCESSCHK) {
    return base::Fail("material type is not an accesschk output");
  }
  return std::make_unique<AccessChkCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> AccessChkCrafter::Craft(const Context& ctx, std::string_view path_view) {
  const std::string path(path_view);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Fail(base::Wrap("can't open the file", base::Error::New(std::strerror(errno))));
  }
  auto report = accesschk::Parse(in);
  in.close();
  if (!report) {
    return base::Fail(base::Wrap("invalid accesschk output", kErrUnexpectedMaterialType));
  }
  if (!report->LooksLikeAccessChk()) {
    return base::Fail(
        base::Wrap("input does not look like accesschk output", kErrUnexpectedMaterialType));
  }
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, common_.logger));
  auto& ann = *res.material.mutable_annotations();
  ann[std::string(kAnnotationToolName)] = "AccessChk";
  if (!report->tool.version.empty())
    ann[std::string(kAnnotationToolVersion)] = report->tool.version;
  return res;
}

}  // namespace qb::materials
