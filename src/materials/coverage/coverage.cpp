#include "materials/coverage/coverage.h"

#include <fmt/format.h>
#include <libxml/xmlreader.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>

#include "base/files.h"
#include "base/gotext.h"
#include "materials/readers/xml_document.h"
#include "materials/upload.h"

namespace qb::materials {

namespace {

// The document's first element, which must carry `name` unless it is empty.
base::Result<pugi::xml_node> Root(const pugi::xml_document& doc, std::string_view name) {
  pugi::xml_node root = doc.document_element();
  if (!root) return base::Fail("no root element");
  if (!name.empty() && LocalName(root) != name) {
    return base::Failf("expected element type <{}> but have <{}>", name, LocalName(root));
  }
  return root;
}

template <class F>
auto Children(const pugi::xml_node& n, std::string_view name, F&& read)
    -> base::Result<std::vector<typename decltype(read(n))::value_type>> {
  std::vector<typename decltype(read(n))::value_type> out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == name) out.push_back(TRY(read(c)));
  }
  return out;
}

// The `item` elements of the `list` child; absent when there is no such child.
template <class F>
auto Listed(const pugi::xml_node& n, std::string_view list, std::string_view item, F&& read)
    -> base::Result<std::optional<std::vector<typename decltype(read(n))::value_type>>> {
  std::optional<std::vector<typename decltype(read(n))::value_type>> out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || LocalName(c) != list) continue;
    if (!out) out.emplace();
    auto items = TRY(Children(c, item, read));
    for (auto& i : items) out->push_back(std::move(i));
  }
  return out;
}

// A count; some exporters (Swift's among them) write counts as integral
// decimals ("12.0"), which read as the integer they are.
base::Result<int64_t> IntAttrValue(const std::string& text, const char* name) {
  auto value = XMLInt(text);
  if (value) return value;
  std::string_view v = text;
  while (!v.empty() &&
         (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  const size_t dot = v.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < v.size() &&
      std::isdigit(static_cast<unsigned char>(v[dot - 1])) &&
      v.find_first_not_of('0', dot + 1) == std::string_view::npos) {
    if (auto whole = XMLInt(v.substr(0, dot))) return whole;
  }
  return base::Fail(base::Wrap(fmt::format("attribute {}", base::Quote(name)), value.error()));
}
base::Result<int64_t> IntAttr(const pugi::xml_node& n, const char* name) {
  return IntAttrValue(TRY(XMLAttr(n, name)), name);
}
base::Result<double> FloatAttr(const pugi::xml_node& n, const char* name) {
  auto v = XMLFloat(TRY(XMLAttr(n, name)));
  if (!v) return base::Fail(base::Wrap(fmt::format("attribute {}", base::Quote(name)), v.error()));
  return v;
}
base::Result<bool> BoolAttr(const pugi::xml_node& n, const char* name) {
  auto v = XMLBool(TRY(XMLAttr(n, name)));
  if (!v) return base::Fail(base::Wrap(fmt::format("attribute {}", base::Quote(name)), v.error()));
  return v;
}

// The text of the last child element named `name`; "" without one.
base::Result<std::string> ChildText(const pugi::xml_node& n, std::string_view name) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == name) out = TRY(XMLText(c));
  }
  return out;
}

base::Json Rate(double r) { return std::isfinite(r) ? base::Json(r) : base::Json(nullptr); }

template <class T, class F>
base::Json ListJSON(const std::optional<std::vector<T>>& list, F&& each) {
  if (!list) return nullptr;
  base::Json out = base::Json::array();
  for (const auto& v : *list) out.push_back(each(v));
  return out;
}

}  // namespace

namespace jacoco {

namespace {

struct ReaderDeleter {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};

// The parser's first complaint, kept by its error handler.
struct ParseError {
  std::string message;
  int line = 0;
  int column = 0;
};

void KeepFirstError(void* arg, xmlErrorPtr e) {
  auto* first = static_cast<std::optional<ParseError>*>(arg);
  if (*first || e == nullptr || e->level < XML_ERR_ERROR) return;
  std::string message = e->message ? e->message : "syntax error";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  *first = ParseError{std::move(message), e->line, e->int2};
}

// The attribute of the reader's element by local name, the first one as the
// tree reader takes it, with references resolved as Unescape does: an
// entity other than the predefined ones is refused, never expanded.
base::Result<std::string> Attribute(xmlTextReader* r, std::string_view name) {
  std::string out;
  if (xmlTextReaderMoveToFirstAttribute(r) != 1) return out;
  do {
    const char* an = reinterpret_cast<const char*>(xmlTextReaderConstName(r));
    if (an == nullptr || LocalName(std::string_view(an)) != name) continue;
    xmlNodePtr n = xmlTextReaderCurrentNode(r);
    if (n != nullptr && n->type == XML_ATTRIBUTE_NODE) {
      for (xmlNodePtr c = n->children; c; c = c->next) {
        if (c->type == XML_ENTITY_REF_NODE) {
          xmlTextReaderMoveToElement(r);
          return base::Failf("invalid character entity &{};",
                             reinterpret_cast<const char*>(c->name));
        }
      }
    }
    const char* value = reinterpret_cast<const char*>(xmlTextReaderConstValue(r));
    if (value != nullptr) out = value;
    break;
  } while (xmlTextReaderMoveToNextAttribute(r) == 1);
  xmlTextReaderMoveToElement(r);
  return out;
}

base::Result<int64_t> CountAttribute(xmlTextReader* r, const char* name) {
  return IntAttrValue(TRY(Attribute(r, name)), name);
}

}  // namespace

// A report holds an element for every package, class, method and line with
// its counters, tens of millions in a large or hostile one; only the root's
// own counters are read, so the document is read as a stream (libxml2's
// reader, which frees what it has passed) instead of as a tree.
base::Result<Report> Decode(std::string_view bytes) {
  std::string_view text = TRY(XMLDocumentText(bytes));
  if (text.size() > size_t(std::numeric_limits<int>::max())) {
    return base::Fail("the report is too large to read");
  }
  LIBXML_TEST_VERSION
  // No network, no document type loaded, no entity substituted; the
  // parser's own limits on a single text or name stay.
  std::optional<ParseError> failure;
  std::unique_ptr<xmlTextReader, ReaderDeleter> reader(xmlReaderForMemory(
      text.data(), int(text.size()), nullptr, "UTF-8", XML_PARSE_NONET | XML_PARSE_NOWARNING));
  if (!reader) return base::Fail("the report is too large to read");
  xmlTextReaderSetStructuredErrorHandler(reader.get(), KeepFirstError, &failure);
  xmlTextReader* r = reader.get();
  Report report;
  std::vector<Counter> counters;
  std::optional<base::Error> refused;  // the first bad counter; the syntax still decides first
  bool root = false;
  int status;
  while ((status = xmlTextReaderRead(r)) == 1) {
    if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT) continue;
    const int depth = xmlTextReaderDepth(r);
    if (depth == 0) root = true;
    if (depth != 1 || refused) continue;
    const char* name = reinterpret_cast<const char*>(xmlTextReaderConstName(r));
    if (name == nullptr || LocalName(std::string_view(name)) != "counter") continue;
    auto counter = [&]() -> base::Result<Counter> {
      Counter c;
      c.type = TRY(Attribute(r, "type"));
      c.missed = TRY(CountAttribute(r, "missed"));
      c.covered = TRY(CountAttribute(r, "covered"));
      return c;
    }();
    if (!counter) {
      refused = counter.error();
      continue;
    }
    counters.push_back(std::move(*counter));
  }
  if (status != 0 || failure) {
    if (!failure) return base::Fail("XML syntax error");
    return base::Failf("XML syntax error at line {}, column {}: {}", failure->line, failure->column,
                       failure->message);
  }
  if (!root) return base::Fail("no root element");
  if (refused) return base::Fail(*refused);
  if (!counters.empty()) report.counters = std::move(counters);
  return report;
}

base::Json ToJSON(const Report& r) {
  return {{"counters", ListJSON(r.counters, [](const Counter& c) {
             return base::Json{{"type", c.type}, {"missed", c.missed}, {"covered", c.covered}};
           })}};
}

}  // namespace jacoco

namespace cobertura {

namespace {

base::Result<Line> ReadLine(const pugi::xml_node& n) {
  return Line{TRY(IntAttr(n, "number")), TRY(IntAttr(n, "hits")), TRY(BoolAttr(n, "branch")),
              TRY(XMLAttr(n, "condition-coverage"))};
}

base::Result<Method> ReadMethod(const pugi::xml_node& n) {
  Method m;
  m.name = TRY(XMLAttr(n, "name"));
  m.signature = TRY(XMLAttr(n, "signature"));
  m.line_rate = TRY(FloatAttr(n, "line-rate"));
  m.branch_rate = TRY(FloatAttr(n, "branch-rate"));
  m.complexity = TRY(FloatAttr(n, "complexity"));
  m.lines = TRY(Listed(n, "lines", "line", ReadLine));
  return m;
}

base::Result<Class> ReadClass(const pugi::xml_node& n) {
  Class c;
  c.name = TRY(XMLAttr(n, "name"));
  c.filename = TRY(XMLAttr(n, "filename"));
  c.line_rate = TRY(FloatAttr(n, "line-rate"));
  c.branch_rate = TRY(FloatAttr(n, "branch-rate"));
  c.complexity = TRY(FloatAttr(n, "complexity"));
  c.methods = TRY(Listed(n, "methods", "method", ReadMethod));
  c.lines = TRY(Listed(n, "lines", "line", ReadLine));
  return c;
}

base::Result<Package> ReadPackage(const pugi::xml_node& n) {
  Package p;
  p.name = TRY(XMLAttr(n, "name"));
  p.line_rate = TRY(FloatAttr(n, "line-rate"));
  p.branch_rate = TRY(FloatAttr(n, "branch-rate"));
  p.complexity = TRY(FloatAttr(n, "complexity"));
  p.classes = TRY(Listed(n, "classes", "class", ReadClass));
  return p;
}

base::Json LineJSON(const Line& l) {
  base::Json j = {{"number", l.number}, {"hits", l.hits}, {"branch", l.branch}};
  if (!l.condition_coverage.empty()) j["condition-coverage"] = l.condition_coverage;
  return j;
}

}  // namespace

base::Result<Coverage> Decode(std::string_view bytes) {
  pugi::xml_document doc;
  TRY(LoadXMLDocument(bytes, doc));
  pugi::xml_node root = TRY(Root(doc, "coverage"));
  Coverage c;
  c.line_rate = TRY(FloatAttr(root, "line-rate"));
  c.branch_rate = TRY(FloatAttr(root, "branch-rate"));
  c.lines_covered = TRY(IntAttr(root, "lines-covered"));
  c.lines_valid = TRY(IntAttr(root, "lines-valid"));
  c.branches_covered = TRY(IntAttr(root, "branches-covered"));
  c.branches_valid = TRY(IntAttr(root, "branches-valid"));
  c.complexity = TRY(FloatAttr(root, "complexity"));
  c.version = TRY(XMLAttr(root, "version"));
  c.timestamp = TRY(IntAttr(root, "timestamp"));
  c.sources =
      TRY(Listed(root, "sources", "source", [](const pugi::xml_node& s) { return XMLText(s); }));
  c.packages = TRY(Listed(root, "packages", "package", ReadPackage));
  return c;
}

base::Json ToJSON(const Coverage& c) {
  auto method_json = [](const Method& m) {
    return base::Json{{"name", m.name},
                      {"signature", m.signature},
                      {"line-rate", Rate(m.line_rate)},
                      {"branch-rate", Rate(m.branch_rate)},
                      {"complexity", Rate(m.complexity)},
                      {"lines", ListJSON(m.lines, LineJSON)}};
  };
  auto class_json = [&](const Class& k) {
    return base::Json{{"name", k.name},
                      {"filename", k.filename},
                      {"line-rate", Rate(k.line_rate)},
                      {"branch-rate", Rate(k.branch_rate)},
                      {"complexity", Rate(k.complexity)},
                      {"methods", ListJSON(k.methods, method_json)},
                      {"lines", ListJSON(k.lines, LineJSON)}};
  };
  auto package_json = [&](const Package& p) {
    return base::Json{{"name", p.name},
                      {"line-rate", Rate(p.line_rate)},
                      {"branch-rate", Rate(p.branch_rate)},
                      {"complexity", Rate(p.complexity)},
                      {"classes", ListJSON(p.classes, class_json)}};
  };
  return {{"line-rate", Rate(c.line_rate)},
          {"branch-rate", Rate(c.branch_rate)},
          {"lines-covered", c.lines_covered},
          {"lines-valid", c.lines_valid},
          {"branches-covered", c.branches_covered},
          {"branches-valid", c.branches_valid},
          {"complexity", Rate(c.complexity)},
          {"version", c.version},
          {"timestamp", c.timestamp},
          {"sources", ListJSON(c.sources, [](const std::string& s) { return base::Json(s); })},
          {"packages", ListJSON(c.packages, package_json)}};
}

}  // namespace cobertura

namespace pitest {

namespace {

base::Result<Mutation> ReadMutation(const pugi::xml_node& n) {
  Mutation m;
  m.detected = TRY(BoolAttr(n, "detected"));
  m.status = TRY(XMLAttr(n, "status"));
  m.number_of_tests_run = TRY(IntAttr(n, "numberOfTestsRun"));
  m.source_file = TRY(ChildText(n, "sourceFile"));
  m.mutated_class = TRY(ChildText(n, "mutatedClass"));
  m.mutated_method = TRY(ChildText(n, "mutatedMethod"));
  m.method_description = TRY(ChildText(n, "methodDescription"));
  std::string line_number = TRY(ChildText(n, "lineNumber"));
  m.line_number = TRY(XMLInt(line_number));
  m.mutator = TRY(ChildText(n, "mutator"));
  auto ints = [](const pugi::xml_node& c) -> base::Result<int64_t> {
    return XMLInt(TRY(XMLText(c)));
  };
  m.indexes = TRY(Listed(n, "indexes", "index", ints));
  m.blocks = TRY(Listed(n, "blocks", "block", ints));
  m.killing_test = TRY(ChildText(n, "killingTest"));
  m.killing_tests = TRY(ChildText(n, "killingTests"));
  m.succeeding_tests = TRY(ChildText(n, "succeedingTests"));
  m.covering_tests = TRY(ChildText(n, "coveringTests"));
  m.description = TRY(ChildText(n, "description"));
  return m;
}

}  // namespace

base::Result<Report> Decode(std::string_view bytes) {
  pugi::xml_document doc;
  TRY(LoadXMLDocument(bytes, doc));
  pugi::xml_node root = TRY(Root(doc, "mutations"));
  Report r;
  r.partial = TRY(BoolAttr(root, "partial"));
  auto mutations = TRY(Children(root, "mutation", ReadMutation));
  if (!mutations.empty()) r.mutations = std::move(mutations);
  return r;
}

base::Json ToJSON(const Report& r) {
  auto ints = [](int64_t v) { return base::Json(v); };
  return {{"partial", r.partial}, {"mutations", ListJSON(r.mutations, [&](const Mutation& m) {
                                     base::Json j = {{"detected", m.detected},
                                                     {"status", m.status},
                                                     {"numberOfTestsRun", m.number_of_tests_run},
                                                     {"sourceFile", m.source_file},
                                                     {"mutatedClass", m.mutated_class},
                                                     {"mutatedMethod", m.mutated_method},
                                                     {"methodDescription", m.method_description},
                                                     {"lineNumber", m.line_number},
                                                     {"mutator", m.mutator},
                                                     {"indexes", ListJSON(m.indexes, ints)},
                                                     {"blocks", ListJSON(m.blocks, ints)}};
                                     if (!m.killing_test.empty()) j["killingTest"] = m.killing_test;
                                     if (!m.killing_tests.empty())
                                       j["killingTests"] = m.killing_tests;
                                     if (!m.succeeding_tests.empty())
                                       j["succeedingTests"] = m.succeeding_tests;
                                     if (!m.covering_tests.empty())
                                       j["coveringTests"] = m.covering_tests;
                                     j["description"] = m.description;
                                     return j;
                                   })}};
}

}  // namespace pitest

namespace {

base::Error NotOfKind(std::string_view message) {
  return base::Wrap(message, kErrUnexpectedMaterialType);
}

}  // namespace

base::Status CoverageCrafter::Check(std::string_view bytes) const {
  switch (format_) {
    case Format::kJacoco: {
      auto r = jacoco::Decode(bytes);
      if (!r) return base::Fail(RefusedAsNotOfKind("invalid Jacoco report file", r.error()));
      if (!r->counters) {
        return base::Fail(
            base::Error::WithCause("invalid Jacoco report file, no counters found:  " +
                                       kErrUnexpectedMaterialType.Message(),
                                   kErrUnexpectedMaterialType));
      }
      for (const auto& c : *r->counters) {
        if (c.type == "INSTRUCTION") return base::Ok();
      }
      return base::Fail(RefusedAsNotOfKind("invalid Jacoco report file",
                                           base::Error::New("no counter of type INSTRUCTION")));
    }
    case Format::kCobertura: {
      auto c = cobertura::Decode(bytes);
      if (!c) return base::Fail(RefusedAsNotOfKind("invalid Cobertura report file", c.error()));
      // NaN compares unequal to zero, so it counts as coverage data.
      if (c->line_rate == 0 && (!c->packages || c->packages->empty())) {
        return base::Fail(NotOfKind("invalid Cobertura report file, missing coverage data"));
      }
      return base::Ok();
    }
    case Format::kPitest: {
      auto r = pitest::Decode(bytes);
      if (!r) return base::Fail(RefusedAsNotOfKind("invalid PIT report file", r.error()));
      if (!r->mutations)
        return base::Fail(NotOfKind("invalid PIT report file, no mutations found"));
      return base::Ok();
    }
  }
  return base::Ok();
}

base::Result<CraftResult> CoverageCrafter::Craft(const Context& ctx, std::string_view path_view) {
  const std::string path(path_view);
  if (!base::PathExists(path)) {
    return base::Fail(
        base::Wrap("can't open the file", base::Error::New("no such file or directory")));
  }
  std::error_code ec;
  if (auto size = std::filesystem::file_size(path, ec); !ec && int64_t(size) > max_size_) {
    return base::Fail(
        base::Wrap("can't read the file",
                   base::Errorf("the report is larger than the limit of {} MiB", max_size_ >> 20)));
  }
  auto bytes = base::ReadFile(path);
  if (!bytes) return base::Fail(base::Wrap("can't read the file", bytes.error()));
  // The XML reader reports running out of memory itself; the values read
  // from its tree can still fail to allocate.
  try {
    TRY(Check(*bytes));
  } catch (const std::bad_alloc&) {
    return base::Fail(
        base::Wrap("can't read the file", base::Error::New("the report is too large to read")));
  }
  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, common_.logger));
  return res;
}

}  // namespace qb::materials
