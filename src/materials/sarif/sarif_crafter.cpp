#include "materials/sarif/sarif_crafter.h"
#include "base/json.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <new>
#include <span>
#include <unordered_set>

#include "base/files.h"
#include "base/gotext.h"
#include "materials/readers/report_json.h"
#include "materials/upload.h"

namespace qb::materials {

namespace sarif {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// What the reader expects of a value, by where it stands in the log.
enum class Shape : uint8_t {
  kSkip,  // nobody reads it: parsed, never built
  kKeep,  // a text member: kept when a scalar, by its type alone otherwise
  kLog,
  kRuns,
  kRun,
  kTool,
  kDriver,
  kRules,
  kRule,
  kProperties,
  kTags,
  kResults,
  kResult,
};

struct MemberShape {
  std::string_view name;
  Shape shape;
};

std::span<const MemberShape> MembersOf(Shape s) {
  static constexpr MemberShape kLog[] = {
      {"$schema", Shape::kKeep}, {"version", Shape::kKeep}, {"runs", Shape::kRuns}};
  static constexpr MemberShape kRun[] = {{"tool", Shape::kTool}, {"results", Shape::kResults}};
  static constexpr MemberShape kTool[] = {{"driver", Shape::kDriver}};
  static constexpr MemberShape kDriver[] = {
      {"name", Shape::kKeep}, {"version", Shape::kKeep}, {"rules", Shape::kRules}};
  static constexpr MemberShape kRule[] = {{"properties", Shape::kProperties}};
  static constexpr MemberShape kProperties[] = {{"tags", Shape::kTags}};
  static constexpr MemberShape kResult[] = {{"ruleId", Shape::kKeep}};
  switch (s) {
    case Shape::kLog:
      return kLog;
    case Shape::kRun:
      return kRun;
    case Shape::kTool:
      return kTool;
    case Shape::kDriver:
      return kDriver;
    case Shape::kRule:
      return kRule;
    case Shape::kProperties:
      return kProperties;
    case Shape::kResult:
      return kResult;
    default:
      return {};
  }
}

bool IsList(Shape s) {
  return s == Shape::kRuns || s == Shape::kRules || s == Shape::kTags || s == Shape::kResults;
}

Shape ElementOf(Shape list) {
  switch (list) {
    case Shape::kRuns:
      return Shape::kRun;
    case Shape::kRules:
      return Shape::kRule;
    case Shape::kResults:
      return Shape::kResult;
    default:
      return Shape::kKeep;  // tags
  }
}

// A list read element by element as it is parsed, each element reduced to
// what the log model keeps of it.
struct Condensed {
  std::optional<base::Error> error;  // the first element that failed
  size_t count = 0;
  std::optional<Run> first_run;      // runs
  bool checkmarx = false;            // rules, tags
  std::vector<std::string> engines;  // runs: of Checkmarx runs; results: of all
  std::unordered_set<std::string> seen;
};

void AddEngine(Condensed& c, const std::string& engine) {
  if (c.seen.insert(engine).second) c.engines.push_back(engine);
}

// Builds the parts of the log the model reads and nothing else: members
// nobody asks for are parsed and dropped, and each list element is decoded
// as it ends (a list stands in the tree as a one-element array naming its
// entry in `lists`). A tree of the whole log took 3.7 GB for 3·10^7 results.
class LogBuilder {
 public:
  explicit LogBuilder(Json& root) : root_(root) {}

  bool null() { return Scalar(Json(nullptr)); }
  bool boolean(bool v) { return Scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return Scalar(Json(v)); }
  bool string(std::string& v) { return Scalar(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return Scalar(Json(nullptr)); }
  bool start_object(std::size_t) { return Start(false); }
  bool key(std::string& k) {
    Frame& f = frames_.back();
    f.member = Shape::kSkip;
    if (f.close != Close::kBuild) return true;
    for (const MemberShape& m : MembersOf(f.shape)) {
      if (EqualFoldASCII(k, m.name)) {
        f.member = m.shape;
        f.key = std::move(k);
        break;
      }
    }
    return true;
  }
  bool end_object() { return End(); }
  bool start_array(std::size_t) { return Start(true); }
  bool end_array() { return End(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    throw ex;
  }

  Condensed& List(const Json& placeholder) { return lists_[placeholder[0].get<size_t>()]; }

 private:
  enum class Close : uint8_t { kBuild, kDrop, kEmpty };
  struct Frame {
    bool is_array;
    Shape shape;
    Close close;
    Shape member = Shape::kSkip;  // the shape of the current member's value
    std::string key;
    std::vector<std::pair<std::string, Json>> members;
    size_t list = 0;  // a list's entry in lists_
    size_t mark = 0;  // lists_ size when this value began
  };

  // The shape of the value that begins now.
  Shape Next() const {
    if (frames_.empty()) return Shape::kLog;
    const Frame& f = frames_.back();
    if (f.close != Close::kBuild) return Shape::kSkip;
    if (!f.is_array) return f.member;
    if (lists_[f.list].error) return Shape::kSkip;  // the list failed already
    return ElementOf(f.shape);
  }

  bool Start(bool is_array) {
    const Shape s = Next();
    Frame f{is_array, s, Close::kDrop};
    f.mark = lists_.size();
    if (s == Shape::kSkip) {
      f.close = Close::kDrop;
    } else if (is_array && IsList(s)) {
      f.close = Close::kBuild;
      f.list = lists_.size();
      lists_.emplace_back();
    } else if (!is_array && !MembersOf(s).empty()) {
      f.close = Close::kBuild;
    } else {
      f.close = Close::kEmpty;  // the wrong type, or a text member: its type is all that counts
    }
    frames_.push_back(std::move(f));
    return true;
  }

  bool End() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    switch (f.close) {
      case Close::kDrop:
        return true;
      case Close::kEmpty:
        return Put(f.is_array ? Json::array() : Json::object(), f.mark);
      case Close::kBuild:
        break;
    }
    if (f.is_array) return Put(Json::array({Json(f.list)}), f.mark);
    return Put(base::ObjectFromMembers(std::move(f.members)), f.mark);
  }

  bool Scalar(Json v) {
    if (Next() == Shape::kSkip) return true;
    return Put(std::move(v), lists_.size());
  }

  bool Put(Json v, size_t mark) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_.back();
    if (!f.is_array) {
      f.members.emplace_back(std::move(f.key), std::move(v));
      f.member = Shape::kSkip;
      return true;
    }
    const size_t list = f.list;
    const Shape shape = f.shape;
    auto status = Condense(shape, list, v);
    // What the element's own lists held is in its condensed form now.
    lists_.resize(std::max(mark, list + 1));
    if (!status) lists_[list].error = status.error();
    ++lists_[list].count;
    return true;
  }

  base::Status Condense(Shape shape, size_t list, const Json& v);

  Json& root_;
  std::vector<Frame> frames_;
  std::vector<Condensed> lists_;
};

base::Status ListError(const Condensed& c) {
  if (c.error) return base::Fail(*c.error);
  return base::Ok();
}

base::Result<bool> DecodeRule(LogBuilder& b, const Json& v) {
  if (v.is_null()) return false;
  TRY(WantObject(v, "rules"));
  const Json* props = TRY(ObjectMember(v, "properties"));
  if (!props) return false;
  const Json* tags = TRY(ArrayMember(*props, "tags"));
  if (!tags) return false;
  const Condensed& c = b.List(*tags);
  TRY(ListError(c));
  return c.checkmarx;
}

base::Result<std::optional<Run>> DecodeRun(LogBuilder& b, const Json& v) {
  if (v.is_null()) return std::nullopt;
  TRY(WantObject(v, "runs"));
  Run run;
  if (const Json* tool = TRY(ObjectMember(v, "tool"))) {
    if (const Json* driver = TRY(ObjectMember(*tool, "driver"))) {
      Driver d;
      d.name = TRY(TextMember(*driver, "name"));
      d.version = TRY(TextMember(*driver, "version"));
      if (const Json* rules = TRY(ArrayMember(*driver, "rules"))) {
        const Condensed& c = b.List(*rules);
        TRY(ListError(c));
        d.checkmarx_tag = c.checkmarx;
      }
      run.driver = std::move(d);
    }
  }
  if (const Json* results = TRY(ArrayMember(v, "results"))) {
    Condensed& c = b.List(*results);
    TRY(ListError(c));
    run.result_count = c.count;
    run.engines = std::move(c.engines);
  }
  return run;
}

base::Status LogBuilder::Condense(Shape shape, size_t list, const Json& v) {
  switch (shape) {
    case Shape::kRuns: {
      auto run = TRY(DecodeRun(*this, v));
      Condensed& c = lists_[list];
      if (run && IsCheckmarxRun(run)) {
        for (const auto& e : run->engines) AddEngine(c, e);
      }
      if (c.count == 0) c.first_run = std::move(run);
      return base::Ok();
    }
    case Shape::kRules: {
      const bool tagged = TRY(DecodeRule(*this, v));
      lists_[list].checkmarx = lists_[list].checkmarx || tagged;
      return base::Ok();
    }
    case Shape::kTags: {
      auto tag = TRY(AsText(v, "tags"));
      if (base::AsciiLower(tag.value_or("")) == "checkmarx") lists_[list].checkmarx = true;
      return base::Ok();
    }
    case Shape::kResults: {
      if (v.is_null()) return base::Ok();
      TRY(WantObject(v, "results"));
      auto rule_id = TRY(TextMember(v, "ruleId"));
      if (!rule_id) return base::Ok();
      std::string engine = RuleIDEngineSuffix(*rule_id);
      if (!engine.empty()) AddEngine(lists_[list], engine);
      return base::Ok();
    }
    default:
      return base::Ok();
  }
}

}  // namespace

base::Result<Log> Decode(std::string_view bytes) {
  // Nesting is bounded first, as for every report.
  TRY(base::CheckJSONDepth(bytes));
  Json doc;
  std::optional<LogBuilder> builder;
  try {
    builder.emplace(doc);
    Json::sax_parse(bytes, &*builder);
  } catch (const Json::exception& e) {
    return base::Fail(base::JsonExceptionText(e));
  } catch (const std::bad_alloc&) {
    return base::Fail("JSON document too large to read");
  }
  Log log;
  if (doc.is_null()) return log;
  TRY(WantObject(doc, "SARIF log"));
  log.schema = TRY(TextMember(doc, "$schema")).value_or("");
  log.version = TRY(TextMember(doc, "version")).value_or("");
  if (const Json* runs = TRY(ArrayMember(doc, "runs"))) {
    log.has_runs = true;
    Condensed& c = builder->List(*runs);
    TRY(ListError(c));
    log.run_count = c.count;
    log.first_run = std::move(c.first_run);
    log.checkmarx_engines = std::move(c.engines);
  }
  return log;
}

std::optional<std::string> NotSARIF(const Log& log) {
  // "$schema" is optional in the standard, and other JSON documents (JSON
  // Schemas, bills of materials, tool settings) carry one too.
  if (log.version != "2.1.0") return "\"version\" is not \"2.1.0\"";
  if (!log.has_runs) return "missing \"runs\" array";
  return std::nullopt;
}

std::string RuleIDEngineSuffix(std::string_view rule_id) {
  std::string_view id = TrimSpace(rule_id);
  if (id.empty() || id.back() != ')') return "";
  size_t open = id.rfind('(');
  if (open == std::string_view::npos) return "";
  return std::string(TrimSpace(id.substr(open + 1, id.size() - open - 2)));
}

bool IsCheckmarxRun(const std::optional<Run>& run) {
  if (!run || !run->driver) return false;
  const Driver& d = *run->driver;
  if (d.name && base::AsciiLower(*d.name).find("checkmarx") != std::string::npos) return true;
  return d.checkmarx_tag;
}

std::string CheckmarxScanTypes(const Log& log, const base::Logger& logger) {
  std::set<std::string> types;
  for (const std::string& engine : log.checkmarx_engines) {
    if (auto type = checkmarx::EngineScanType(base::AsciiLower(engine))) {
      types.emplace(*type);
    } else {
      logger.Debug("unrecognized Checkmarx engine type, omitting from scan.types annotation",
                   {{"engine", engine}});
    }
  }
  return checkmarx::JoinScanTypes(types);
}

}  // namespace sarif

namespace checkmarx {

std::optional<std::string_view> EngineScanType(std::string_view engine) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"sast", "sast"},         {"sca", "sca"}, {"kics", "iac"}, {"containers", "container"},
      {"sscs", "supply-chain"},
  };
  for (const auto& [name, type] : kTable) {
    if (name == engine) return type;
  }
  return std::nullopt;
}

std::string JoinScanTypes(const std::set<std::string>& types) {
  std::string out;
  for (const auto& t : types) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

}  // namespace checkmarx

base::Result<std::unique_ptr<SARIFCrafter>> NewSARIFCrafter(const ContractMaterial& material,
                                                            const api::CASBackend& backend,
                                                            const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::SARIF) {
    return base::Fail("material type is not SARIF format");
  }
  return std::make_unique<SARIFCrafter>(CrafterCommon{logger, material}, backend);
}

namespace {

base::Result<sarif::Log> ReadSARIF(const std::string& path) {
  if (!base::PathExists(path)) return base::Fail("the provided file path doesn't have a file");
  auto bytes = base::ReadFile(path);
  if (!bytes) {
    return base::Fail(base::Error::WithCause(
        "the provided filepath could not be opened. " + bytes.error().Message(), bytes.error()));
  }
  return sarif::Decode(*bytes);
}

base::Error InvalidSARIF(const base::Error& cause) {
  return base::Error::WithCause(
      "invalid SARIF file (" + cause.Message() + "): " + kErrUnexpectedMaterialType.Message(),
      base::Error::Join({cause, kErrUnexpectedMaterialType}, ": "));
}

}  // namespace

base::Result<CraftResult> SARIFCrafter::Craft(const Context& ctx, std::string_view path_view) {
  const std::string path(path_view);
  const auto& log = common_.logger;
  log.Debug("decoding SARIF file", {{"path", path}});
  auto decoded = ReadSARIF(path);
  if (!decoded) {
    log.Debug("error decoding file", {{"error", decoded.error()}});
    return base::Fail(InvalidSARIF(decoded.error()));
  }
  if (auto why = sarif::NotSARIF(*decoded)) return base::Fail(InvalidSARIF(base::Error::New(*why)));

  CraftResult res;
  res.material = TRY(UploadAndCraft(ctx, common_.input, backend_, path, log));

  const auto& first = decoded->first_run;
  if (!first || !first->driver) return res;
  // A log with a driver carries only the tool annotations: the upload
  // step's ones (the size among them) are dropped.
  auto& ann = *res.material.mutable_annotations();
  ann.clear();
  const sarif::Driver& driver = *first->driver;
  if (driver.name && !driver.name->empty()) ann[std::string(kAnnotationToolName)] = *driver.name;
  if (driver.version && !driver.version->empty()) {
    ann[std::string(kAnnotationToolVersion)] = *driver.version;
  }
  std::string types = sarif::CheckmarxScanTypes(*decoded, log);
  if (!types.empty()) ann[std::string(kAnnotationScanTypes)] = types;
  return res;
}

}  // namespace qb::materials
