#include "materials/junit/junit.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <pugixml.hpp>

#include "base/content_type.h"
#include "base/files.h"
#include "base/gotext.h"
#include "materials/archive/archive_reader.h"
#include "materials/junit/suite_scanner.h"
#include "materials/readers/xml_document.h"

namespace qb::materials::junit {

namespace {

// What the add command allows an archive; a JUnit archive gets the same.
constexpr Limits kArchiveLimits{.max_entries = 10000, .max_total_size = int64_t(1) << 30};

// Strings of the tree, copied to the storage the suites keep.
class TreeReader {
 public:
  explicit TreeReader(Storage& storage) : storage_(storage) {}

  // One TRY a statement: g++ skips the destructors of temporaries a TRY's
  // early return leaves behind in the rest of its expression.
  base::Result<std::string_view> Attr(const pugi::xml_node& n, const char* name) {
    std::string value = TRY(XMLAttr(n, name));
    return storage_.Copy(value);
  }
  base::Result<std::string_view> Text(const pugi::xml_node& n) {
    std::string text = TRY(XMLText(n));
    return storage_.Copy(text);
  }
  base::Result<Properties> Attrs(const pugi::xml_node& n) {
    const auto attrs = TRY(XMLAttrs(n));
    std::vector<Property> props;
    for (const auto& [k, v] : attrs) {
      props.emplace_back(storage_.Copy(k), storage_.Copy(v));
    }
    return storage_.Copy(props);
  }

  base::Result<Test> ReadTest(const pugi::xml_node& n) {
    Test t;
    t.name = TRY(Attr(n, "name"));
    t.classname = TRY(Attr(n, "classname"));
    t.duration_ns = ParseTestTime(TRY(Attr(n, "time")));
    t.properties = TRY(Attrs(n));
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      std::string_view name = LocalName(c);
      if (name == "skipped") {
        t.status = "skipped";
        t.message = TRY(Attr(c, "message"));
      } else if (name == "failure" || name == "error") {
        t.status = name == "failure" ? "failed" : "error";
        t.message = TRY(Attr(c, "message"));
        std::string_view type = TRY(Attr(c, "type"));
        std::string_view body = TRY(Text(c));
        t.error = Error{t.message, type, body};
      } else if (name == "system-out") {
        t.stdout_text = TRY(Text(c));
      } else if (name == "system-err") {
        t.stderr_text = TRY(Text(c));
      }
    }
    return t;
  }

  // One suite element's own fields and tests; its child suites are read by
  // the caller's loop.
  base::Status ReadSuiteFields(const pugi::xml_node& n, Suite& s) {
    s.name = TRY(Attr(n, "name"));
    s.package = TRY(Attr(n, "package"));
    s.properties = TRY(Attrs(n));
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      std::string_view name = LocalName(c);
      if (name == "properties") {
        std::vector<Property> props;
        for (pugi::xml_node p = c.first_child(); p; p = p.next_sibling()) {
          if (p.type() != pugi::node_element || LocalName(p) != "property") continue;
          std::string_view key = TRY(Attr(p, "name"));
          std::string_view value = TRY(Attr(p, "value"));
          props.emplace_back(key, value);
        }
        s.properties = storage_.Copy(props);
      } else if (name == "testcase") {
        Test t = TRY(ReadTest(c));
        CountTest(s.totals, t);
        s.tests.push_back(std::move(t));
      } else if (name == "system-out") {
        s.stdout_text = TRY(Text(c));
      } else if (name == "system-err") {
        s.stderr_text = TRY(Text(c));
      }
    }
    return base::Ok();
  }

 private:
  Storage& storage_;
};

bool IsSuite(const pugi::xml_node& n) {
  return n.type() == pugi::node_element && LocalName(n) == "testsuite";
}

// A suite and its direct child suites, all the way down, without recursion.
base::Result<Suite> ReadSuiteTree(const pugi::xml_node& root, TreeReader& reader) {
  struct Frame {
    pugi::xml_node node;
    pugi::xml_node next;  // the next child to look at
    Suite suite;
  };
  std::vector<Frame> frames;
  frames.push_back({root, root.first_child(), {}});
  TRY(reader.ReadSuiteFields(root, frames.back().suite));
  while (true) {
    Frame& top = frames.back();
    while (top.next && !IsSuite(top.next)) top.next = top.next.next_sibling();
    if (top.next) {
      pugi::xml_node child = top.next;
      top.next = child.next_sibling();
      if (frames.size() >= kMaxSuiteDepth)
        return base::Failf("JUnit suites exceed the maximum nesting depth of {}", kMaxSuiteDepth);
      frames.push_back({child, child.first_child(), {}});
      TRY(reader.ReadSuiteFields(child, frames.back().suite));
      continue;
    }
    Suite done = std::move(top.suite);
    frames.pop_back();
    if (frames.empty()) return done;
    Suite& parent = frames.back().suite;
    AddTotals(parent.totals, done.totals);
    parent.suites.push_back(std::move(done));
  }
}

// The suites of one document, viewing `bytes` where they can: the scanner
// reads it, checking its UTF-8 on the way, unless it is unsure; then the
// tree reader does, and reports any fault.
base::Result<std::vector<Suite>> ReadDocument(std::string_view bytes, Storage& storage) {
  if (auto text = XMLDocumentBody(bytes)) {
    if (auto suites = ScanSuites(*text, storage)) return std::move(*suites);
  }
  return ReadSuitesFromTree(bytes, storage);
}

base::Result<std::string> ReadCapped(EntryStream& in) {
  std::string out;
  char buf[64 * 1024];
  while (size_t n = TRY(in.Read(buf))) {
    if (int64_t(out.size() + n) > kMaxDocumentSize) {
      return base::Failf("XML document exceeds the limit of {} bytes", kMaxDocumentSize);
    }
    out.append(buf, n);
  }
  return out;
}

base::Result<Results> IngestArchive(const std::filesystem::path& path, Format format,
                                    std::string_view entry_error, std::string_view walk_error) {
  auto storage = std::make_unique<Storage>();
  std::vector<Suite> suites;
  std::optional<base::Error> entry_failure;
  auto walked = WalkPath(
      path, format, kArchiveLimits, [&](std::string_view name, EntryStream& in) -> base::Status {
        if (!name.ends_with(".xml")) return base::Ok();
        auto bytes = ReadCapped(in);
        auto read = bytes ? ReadDocument(storage->Keep(std::move(*bytes)), *storage)
                          : base::Result<std::vector<Suite>>(std::unexpected(bytes.error()));
        if (!read) {
          entry_failure = base::Error::WithCause(
              fmt::format("{} {}: {}", entry_error, base::Quote(name), read.error().Message()),
              read.error());
          return base::Fail(*entry_failure);
        }
        for (auto& s : *read) suites.push_back(std::move(s));
        return base::Ok();
      });
  if (!walked) {
    // The walker names the entry too; the entry's own message says enough.
    if (entry_failure) return base::Fail(*entry_failure);
    return base::Fail(base::Wrap(walk_error, walked.error()));
  }
  return Results(std::move(storage), std::move(suites));
}

// Sniffing takes XML only after its declaration, but many tools write a
// byte-order mark before it or no declaration at all: a document that opens
// with markup goes to the XML reader, which refuses what is not XML.
bool StartsLikeXML(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  size_t i = head.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && head[i] == '<';
}

}  // namespace

Suite::~Suite() {
  std::vector<Suite> pending = std::move(suites);
  while (!pending.empty()) {
    Suite s = std::move(pending.back());
    pending.pop_back();
    for (Suite& c : s.suites) pending.push_back(std::move(c));
    s.suites.clear();
  }
}

std::string_view Storage::Keep(base::MappedFile file) {
  files_.push_back(std::make_unique<base::MappedFile>(std::move(file)));
  return files_.back()->bytes();
}

std::string_view Storage::Keep(std::string bytes) {
  buffers_.push_back(std::make_unique<std::string>(std::move(bytes)));
  return *buffers_.back();
}

std::string_view Storage::Copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = static_cast<char*>(arena_.allocate(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

Properties Storage::Copy(std::vector<Property>& props) {
  if (props.empty()) return {};
  // Records have a few attributes: sorted in place, as a stable sort's
  // buffer would cost more than the sorting.
  if (props.size() <= 16) {
    for (size_t i = 1; i < props.size(); ++i) {
      for (size_t j = i; j > 0 && props[j].first < props[j - 1].first; --j) {
        std::swap(props[j], props[j - 1]);
      }
    }
  } else {
    std::stable_sort(props.begin(), props.end(),
                     [](const Property& a, const Property& b) { return a.first < b.first; });
  }
  // Of a run of one name, the last stands.
  size_t kept = 0;
  for (size_t i = 0; i < props.size(); ++i) {
    if (i + 1 < props.size() && props[i + 1].first == props[i].first) continue;
    props[kept++] = props[i];
  }
  auto* out = static_cast<Property*>(arena_.allocate(kept * sizeof(Property), alignof(Property)));
  std::uninitialized_copy_n(props.begin(), kept, out);
  return {out, kept};
}

int64_t ParseTestTime(std::string_view text) {
  std::string without_commas;
  std::string_view s = text;
  if (s.find(',') != std::string_view::npos) {
    for (char c : text) {
      if (c != ',') without_commas += c;
    }
    s = without_commas;
  }
  if (s.empty()) return 0;
  {
    std::string_view v = s;
    if (v.front() == '+') v.remove_prefix(1);
    double secs = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
    if (ec == std::errc() && p == v.data() + v.size()) {
      double us = std::trunc(secs * 1e6);
      if (!std::isfinite(us) || std::fabs(us) > 9.2e12) return 0;
      return int64_t(us) * 1000;
    }
  }
  // A duration with units: [+-]? (number unit)+, as in "1m30.5s".
  std::string_view v = s;
  bool neg = false;
  if (v.front() == '-' || v.front() == '+') neg = v.front() == '-', v.remove_prefix(1);
  if (v == "0") return 0;
  if (v.empty()) return 0;
  double total = 0;
  while (!v.empty()) {
    size_t i = 0;
    while (i < v.size() && ((v[i] >= '0' && v[i] <= '9') || v[i] == '.')) ++i;
    if (i == 0 || (i == 1 && v[0] == '.')) return 0;
    double num = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + i, num);
    if (ec != std::errc() || p != v.data() + i) return 0;
    v.remove_prefix(i);
    static constexpr std::pair<std::string_view, double> kUnits[] = {
        {"ns", 1},   {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
        {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9}};
    double scale = 0;
    for (const auto& [unit, mult] : kUnits) {
      if (v.starts_with(unit)) {
        scale = mult;
        v.remove_prefix(unit.size());
        break;
      }
    }
    if (scale == 0) return 0;
    total += num * scale;
  }
  if (!std::isfinite(total) || total > 9.2e18) return 0;
  return neg ? -int64_t(total) : int64_t(total);
}

base::Result<std::vector<Suite>> ReadSuitesFromTree(std::string_view bytes, Storage& storage) {
  pugi::xml_document doc;
  TRY(LoadXMLDocument(bytes, doc));
  TreeReader reader(storage);

  // Every suite outside another, wherever it stands, in document order.
  std::vector<Suite> suites;
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (IsSuite(n)) {
      suites.push_back(TRY(ReadSuiteTree(n, reader)));
    } else if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (n == doc) return suites;
    }
    if (n) n = n.next_sibling();
  }
  return suites;
}

base::Result<Results> ReadSuitesFromTree(std::string_view bytes) {
  auto storage = std::make_unique<Storage>();
  auto suites = TRY(ReadSuitesFromTree(bytes, *storage));
  return Results(std::move(storage), std::move(suites));
}

base::Result<Results> ReadXML(std::string bytes) {
  auto storage = std::make_unique<Storage>();
  auto suites = TRY(ReadDocument(storage->Keep(std::move(bytes)), *storage));
  return Results(std::move(storage), std::move(suites));
}

base::Result<Results> Ingest(const std::filesystem::path& path) {
  const std::string shown = base::Quote(path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return base::Failf("opening file {}: open {}: {}", shown, path.string(), ec.message());
  }
  std::string head(512, '\0');
  in.read(head.data(), 512);
  if (in.gcount() == 0) {
    return base::Failf("reading file {}: {}", shown, in.bad() ? "read failed" : "EOF");
  }
  in.close();

  std::string type = base::SniffContentType(head);
  type = type.substr(0, type.find(';'));
  if (type == "text/xml" || type == "application/xml" || StartsLikeXML(head)) {
    if (!base::PathExists(path)) {
      return base::Fail(base::Wrap("invalid file path", base::Error::New("file does not exist")));
    }
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && int64_t(size) > kMaxDocumentSize) {
      return base::Failf("invalid JUnit XML file: XML document exceeds the limit of {} bytes",
                         kMaxDocumentSize);
    }
    auto file = base::MappedFile::Open(path);
    if (!file) return base::Fail(base::Wrap("invalid JUnit XML file", file.error()));
    auto storage = std::make_unique<Storage>();
    auto suites = ReadDocument(storage->Keep(std::move(*file)), *storage);
    if (!suites) return base::Fail(base::Wrap("invalid JUnit XML file", suites.error()));
    return Results(std::move(storage), std::move(*suites));
  }
  if (type == "application/zip") {
    auto suites = IngestArchive(path, Format::kZip, "could not ingest JUnit XML file",
                                "could not open zip archive");
    if (!suites) return base::Fail(base::Wrap("could not ingest Zip archive ", suites.error()));
    return suites;
  }
  if (type == "application/x-gzip") {
    auto suites =
        IngestArchive(path, Format::kTarGz, "can't ingest JUnit XML file", "can't read tar header");
    if (!suites) return base::Fail(base::Wrap("could not ingest GZip archive", suites.error()));
    return suites;
  }
  return base::Failf("invalid JUnit XML file: {}: not an XML document, zip or gzip archive",
                     path.string());
}

base::Json SuitesJSON(std::span<const Suite> suites) {
  auto error_json = [](const Error& e) {
    base::Json j = base::Json::object();
    if (!e.message.empty()) j["message"] = e.message;
    if (!e.type.empty()) j["type"] = e.type;
    if (!e.body.empty()) j["body"] = e.body;
    return j;
  };
  auto test_json = [&](const Test& t) {
    base::Json j = {{"name", t.name},
                    {"classname", t.classname},
                    {"duration", t.duration_ns},
                    {"status", t.status},
                    {"message", t.message}};
    j["error"] = t.error ? error_json(*t.error) : base::Json(nullptr);
    j["properties"] = base::Json::object();
    for (const auto& [k, v] : t.properties) j["properties"][k] = v;
    if (!t.stdout_text.empty()) j["stdout"] = t.stdout_text;
    if (!t.stderr_text.empty()) j["stderr"] = t.stderr_text;
    return j;
  };
  // Nested suites are written from the innermost out, so depth costs no stack.
  struct Frame {
    const Suite* suite;
    size_t next = 0;
    base::Json children = base::Json::array();
  };
  base::Json out = base::Json::array();
  for (const Suite& top : suites) {
    std::vector<Frame> frames{{&top}};
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.next < f.suite->suites.size()) {
        frames.push_back({&f.suite->suites[f.next++]});
        continue;
      }
      const Suite& s = *f.suite;
      // An ordered object's members sit in a vector whose growth copies
      // them (their keys are const, so they cannot move): with room for
      // every member made first, the nested suites are never copied.
      base::Json j = base::Json::object();
      j.get_ref<base::Json::object_t&>().reserve(8);
      j["name"] = s.name;
      j["package"] = s.package;
      if (!s.properties.empty()) {
        for (const auto& [k, v] : s.properties) j["properties"][k] = v;
      }
      if (!s.tests.empty()) {
        j["tests"] = base::Json::array();
        for (const Test& t : s.tests) j["tests"].push_back(test_json(t));
      }
      if (!f.children.empty()) j["suites"] = std::move(f.children);
      if (!s.stdout_text.empty()) j["stdout"] = s.stdout_text;
      if (!s.stderr_text.empty()) j["stderr"] = s.stderr_text;
      j["totals"] = {{"tests", s.totals.tests},     {"passed", s.totals.passed},
                     {"skipped", s.totals.skipped}, {"failed", s.totals.failed},
                     {"error", s.totals.error},     {"duration", s.totals.duration_ns}};
      frames.pop_back();
      if (frames.empty()) {
        out.push_back(std::move(j));
      } else {
        frames.back().children.push_back(std::move(j));
      }
    }
  }
  return out;
}

}  // namespace qb::materials::junit
