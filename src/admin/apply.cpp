#include "admin/apply.h"

#include <algorithm>
#include <filesystem>

#include "api/yaml_doc.h"
#include "base/files.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/regular_file.h"
#include "controlplane/v1/workflow_contract.grpc.pb.h"
#include "frame/connection.h"

namespace qb::admin {

namespace fs = std::filesystem;
namespace pb = controlplane::v1;

namespace {

std::string Extension(const std::string& name) {
  size_t sep = name.find_last_of("/\\");
  std::string last = sep == std::string::npos ? name : name.substr(sep + 1);
  size_t dot = last.find_last_of('.');
  return dot == std::string::npos ? "" : base::AsciiLower(last.substr(dot));
}

base::Status Walk(const fs::path& dir, std::vector<std::string>* out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  if (ec) return base::Fail(base::Errorf("{}: {}", dir.string(), ec.message()));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const auto& e : entries) {
    // Links to folders are not followed, so a loop of links cannot trap us.
    if (e.is_directory(ec) && !e.is_symlink(ec)) {
      TRY(Walk(e.path(), out));
      continue;
    }
    std::string ext = Extension(e.path().string());
    if (ext == ".yaml" || ext == ".yml") out->push_back(e.path().string());
  }
  return base::Ok();
}

// Whether a chunk holds anything but blanks and comments.
bool HasContent(std::string_view chunk) {
  bool in_comment = false;
  for (char c : chunk) {
    if (c == '\n') {
      in_comment = false;
      continue;
    }
    if (in_comment || c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '#') {
      in_comment = true;
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace

base::Result<std::vector<std::string>> CollectYAMLFiles(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    std::string cause = ec ? ec.message() : "no such file or directory";
    return base::Failf("accessing path {}: {}", base::Quote(path), cause);
  }
  if (!fs::is_directory(st)) return std::vector<std::string>{path};
  std::vector<std::string> out;
  if (auto w = Walk(path, &out); !w)
    return base::Fail(base::Wrapf(w.error(), "walking directory {}: {}", base::Quote(path)));
  return out;
}

std::vector<std::string> SplitYAMLOnDocumentMarkers(std::string_view data) {
  std::vector<std::string> chunks;
  std::string current;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    std::string_view line = data.substr(pos, end - pos);
    pos = end;
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' ||
                                trimmed.back() == '\r' || trimmed.back() == '\n'))
      trimmed.remove_suffix(1);
    if (trimmed == "---") {
      chunks.push_back(std::move(current));
      current.clear();
    } else {
      current.append(line);
    }
  }
  chunks.push_back(std::move(current));
  return chunks;
}

base::Result<std::vector<YAMLDoc>> SplitYAMLDocuments(std::string_view data) {
  std::vector<YAMLDoc> docs;
  for (const std::string& chunk : SplitYAMLOnDocumentMarkers(data)) {
    auto json = api::yaml::ToJson(chunk);
    if (!json) return base::Fail(base::Wrap("decoding YAML document", json.error()));
    auto tree = base::ParseJSON(*json);
    if (!tree) return base::Fail(base::Wrap("decoding YAML document", tree.error()));
    if (tree->is_null() && !HasContent(chunk)) continue;
    std::string kind, name;
    if (!tree->is_null()) {
      if (!tree->is_object())
        return base::Fail("extracting document kind: the document is not a mapping");
      if (auto k = tree->find("kind"); k != tree->end() && !k->is_null()) {
        if (!k->is_string()) return base::Fail("extracting document kind: kind is not a string");
        kind = k->get<std::string>();
      }
      if (auto md = tree->find("metadata"); md != tree->end() && !md->is_null()) {
        if (!md->is_object())
          return base::Fail("extracting document kind: metadata is not a mapping");
        if (auto n = md->find("name"); n != md->end() && !n->is_null()) {
          if (!n->is_string())
            return base::Fail("extracting document kind: metadata.name is not a string");
          name = n->get<std::string>();
        }
      }
    }
    if (kind.empty()) return base::Fail("missing 'kind' field in YAML document");
    if (name.empty())
      return base::Failf("missing 'metadata.name' field in YAML document of kind {}",
                         base::Quote(kind));
    docs.push_back({kind, name, chunk});
  }
  return docs;
}

base::Result<std::string> ReadYAMLFile(const std::string& path) {
  auto f = base::RegularFile::Open(path);
  if (!f) {
    const base::FileFailure& e = f.error();
    if (e.kind == base::FileFailure::kNotRegular) return base::Fail("not a regular file");
    return base::Fail(base::ErrnoError(
        e.kind == base::FileFailure::kStat ? "stat " + path : "open " + path, e.err));
  }
  auto bytes = f->ReadAll();
  if (!bytes) return base::Fail(base::ErrnoError("read " + path, bytes.error().err));
  return std::move(*bytes);
}

base::Result<std::vector<YAMLDoc>> ParseYAMLPath(const std::string& path) {
  auto files = TRY(CollectYAMLFiles(path));
  if (files.empty()) return base::Failf("no YAML files found in {}", base::Quote(path));
  std::vector<YAMLDoc> all;
  for (const auto& f : files) {
    auto data = ReadYAMLFile(f);
    if (!data) return base::Fail(base::Wrapf(data.error(), "reading file {}: {}", f));
    auto docs = SplitYAMLDocuments(*data);
    if (!docs) return base::Fail(base::Wrapf(docs.error(), "parsing file {}: {}", f));
    all.insert(all.end(), docs->begin(), docs->end());
  }
  return all;
}

base::Result<bool> ApplyContractFromRawData(const api::CallChannel& conn, const std::string& raw) {
  pb::WorkflowContractServiceApplyRequest req;
  req.set_raw_schema(raw);
  auto resp = api::Call(conn, &pb::WorkflowContractService::Stub::Apply, req);
  if (!resp) return base::Fail(base::Wrap("failed to apply contract", resp.error()));
  return resp->changed();
}

std::pair<std::vector<ApplyResult>, base::Status> Apply(const frame::ActionsOpts& opts,
                                                        const std::string& path) {
  std::vector<ApplyResult> results;
  auto docs = ParseYAMLPath(path);
  if (!docs) return {results, base::Fail(docs.error())};
  if (!opts.cp_connection) return {results, base::Fail("no connection to the control plane")};
  for (const auto& d : *docs) {
    if (d.kind != "Contract")
      return {results, base::Failf("unsupported kind {}", base::Quote(d.kind))};
    auto changed = ApplyContractFromRawData(*opts.cp_connection, d.raw_data);
    if (!changed)
      return {results, base::Fail(base::Wrapf(changed.error(), "{}/{}: {}", d.kind, d.name))};
    results.push_back({d.kind, d.name, *changed});
  }
  return {results, base::Ok()};
}

}  // namespace qb::admin
