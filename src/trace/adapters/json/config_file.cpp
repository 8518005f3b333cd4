#include "trace/adapters/json/config_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/json.h"

namespace qb::trace::adapters::json {

std::string ParseCause(const base::Error& e) {
  const std::string& msg = e.Message();
  if (const auto* k = e.As<base::JsonTreeError>()) {
    if (k->kind == base::JsonTreeError::Kind::kTrailingContent)
      return "unexpected trailing content";
  }
  if (msg == "exceeded max depth") return "nesting too deep";
  if (msg == "unexpected end of JSON input") return msg;
  // "parse error at line 3, column 7: syntax error while parsing ... last read: '...'".
  auto at = msg.find("line ");
  if (at != std::string::npos) {
    auto end = msg.find(':', at);
    return "syntax error at " + msg.substr(at, end == std::string::npos ? end : end - at);
  }
  return "syntax error";
}

base::Result<base::JsonObject> ReadObjectFile(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return base::JsonObject{};
    return base::Fail(base::Wrap(fmt::format("read {}", path.string()), text.error()));
  }
  auto tree = base::ParseJsonTree(*text);
  if (!tree) {
    return base::Fail(
        base::Error::WithCause(fmt::format("parse {}: {}", path.string(), ParseCause(tree.error())),
                               base::Error::New(ParseCause(tree.error()))));
  }
  if (std::holds_alternative<std::nullptr_t>(tree->value)) return base::JsonObject{};
  if (!tree->IsObject()) {
    return base::Failf("parse {}: the top-level value is not an object", path.string());
  }
  return std::move(*tree->Object());
}

std::string EncodeObjectFile(const base::JsonObject& doc) {
  std::string text = base::EncodeJsonTree(base::JsonTree(doc), 2);
  text = base::EscapeHTMLInJSON(std::move(text));
  text.push_back('\n');
  return text;
}

base::Status WriteObjectFile(const std::filesystem::path& path, const base::JsonObject& doc) {
  std::error_code ec;
  auto dir = path.parent_path();
  if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Failf("create directory: {}", ec.message());
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  }
  std::string text = EncodeObjectFile(doc);
  mode_t mode = 0600;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  return base::WriteFileAtomic(path, text, mode);
}

base::Status RemoveObjectFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::ErrnoError("remove " + path.string(), errno));
  }
  return {};
}

base::JsonObject HooksObject(const base::JsonObject& doc) {
  auto it = doc.find("hooks");
  if (it == doc.end() || !it->second.Object()) return {};
  return *it->second.Object();
}

base::JsonArray EventList(const base::JsonObject& hooks, std::string_view event) {
  auto it = hooks.find(std::string(event));
  if (it == hooks.end() || !it->second.Array()) return {};
  return *it->second.Array();
}

}  // namespace qb::trace::adapters::json
