#include "platform/apply_split.h"

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

namespace qb::platform {

namespace {

constexpr size_t kNodesPerByte = 2;
constexpr size_t kMinNodes = 10000;
constexpr size_t kMaxDepth = 1000;

struct SplitFailure {
  std::string stage;  // "decoding YAML document" or "extracting document kind"
  std::string message;
};

// Re-emits one document's events, keeping scalar styles that carry meaning
// (a quoted scalar stays a string), and reads the kind and name on the way.
class DocumentWriter : public YAML::EventHandler {
 public:
  DocumentWriter(size_t* budget_left) : budget_left_(budget_left) {}

  bool empty() const { return !has_root_ || root_null_; }
  const std::optional<std::string>& shape_error() const { return shape_error_; }
  std::string Text() const { return out_.c_str(); }
  bool good() const { return out_.good(); }
  std::string LastError() const { return out_.GetLastError(); }
  const std::string& kind() const { return kind_; }
  const std::string& name() const { return name_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    Node(anchor, 1);
    if (stack_.empty()) root_null_ = true;
    Props("", anchor);
    out_ << YAML::Null;
    Scalar("");
    Close(anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // An alias inside the node it names would make the document endless;
    // it is refused as an alias of an anchor never defined is.
    for (const Frame& f : stack_)
      if (f.anchor == anchor)
        throw SplitFailure{"decoding YAML document",
                           fmt::format("yaml: line {}, column {}: the alias refers to a node "
                                       "that contains it",
                                       mark.line + 1, mark.column + 1)};
    auto it = sizes_.find(anchor);
    size_t n = it == sizes_.end() ? 1 : it->second;
    Node(0, n);
    if (stack_.empty()) Shape("document is an alias");
    out_ << YAML::Alias(std::to_string(anchor));
    auto s = scalars_.find(anchor);
    if (s != scalars_.end()) {
      Scalar(s->second);
    } else {
      Composite();
    }
    Close(0);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node(anchor, 1);
    Props(tag, anchor);
    if (tag == "!") {
      out_ << YAML::DoubleQuoted << value;
    } else {
      out_ << value;
    }
    if (anchor) scalars_[anchor] = value;
    Scalar(value);
    Close(anchor);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    Node(anchor, 1);
    Props(tag, anchor);
    if (style == YAML::EmitterStyle::Flow) out_ << YAML::Flow;
    out_ << YAML::BeginSeq;
    Composite();
    Open(anchor, false);
  }
  void OnSequenceEnd() override {
    out_ << YAML::EndSeq;
    Pop();
  }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    Node(anchor, 1);
    Props(tag, anchor);
    if (style == YAML::EmitterStyle::Flow) out_ << YAML::Flow;
    out_ << YAML::BeginMap;
    MapValue();
    Open(anchor, true);
  }
  void OnMapEnd() override {
    out_ << YAML::EndMap;
    Pop();
  }

 private:
  struct Frame {
    bool map;
    bool waiting_value = false;
    std::string key;  // the current key of a map (scalar keys only)
    YAML::anchor_t anchor;
    size_t used_at_start;
    // Where this frame sits: 1 the root map, 2 the root's "metadata" map.
    int role = 0;
  };

  // A node begins: counted (with what an alias expands to), depth checked,
  // and the key/value marker of its place emitted.
  void Node(YAML::anchor_t, size_t count) {
    if (count > *budget_left_)
      throw SplitFailure{"decoding YAML document",
                         "yaml: document expands beyond its size limit (aliases)"};
    *budget_left_ -= count;
    used_ += count;
    if (stack_.size() >= kMaxDepth)
      throw SplitFailure{"decoding YAML document", "yaml: exceeded max depth"};
    if (stack_.empty()) {
      has_root_ = true;
      return;
    }
    Frame& f = stack_.back();
    if (!f.map) return;
    out_ << (f.waiting_value ? YAML::Value : YAML::Key);
  }
  void Props(const std::string& tag, YAML::anchor_t anchor) {
    if (!tag.empty() && tag != "?" && tag != "!") out_ << YAML::VerbatimTag(tag);
    if (anchor) out_ << YAML::Anchor(std::to_string(anchor));
  }
  // A scalar took its place: a key, or the value of a key we read.
  void Scalar(const std::string& value) {
    if (stack_.empty()) {
      if (!root_null_) Shape("document is not a mapping");
      return;
    }
    Frame& f = stack_.back();
    if (!f.map) return;
    if (!f.waiting_value) {
      f.key = value;
      f.waiting_value = true;
      return;
    }
    if (f.role == 1 && f.key == "kind") kind_ = value;
    if (f.role == 1 && f.key == "metadata" && !value.empty()) Shape("metadata is not a mapping");
    if (f.role == 2 && f.key == "name") name_ = value;
    f.waiting_value = false;
  }
  // A sequence or an alias to one took its place.
  void Composite() {
    if (stack_.empty()) {
      Shape("document is not a mapping");
      return;
    }
    Frame& f = stack_.back();
    if (!f.map) return;
    if (!f.waiting_value) {
      f.key.clear();  // a composite key names nothing we read
      f.waiting_value = true;
      return;
    }
    if ((f.role == 1 && (f.key == "kind" || f.key == "metadata")) ||
        (f.role == 2 && f.key == "name"))
      Shape(fmt::format("cannot read {:?} from a sequence", f.key));
    f.waiting_value = false;
  }
  // A map took its place (its own frame follows).
  void MapValue() {
    pending_role_ = 0;
    if (stack_.empty()) {
      pending_role_ = 1;
      return;
    }
    Frame& f = stack_.back();
    if (!f.map) return;
    if (!f.waiting_value) {
      f.key.clear();
      f.waiting_value = true;
      return;
    }
    if (f.role == 1 && f.key == "kind") Shape("cannot read \"kind\" from a mapping");
    if (f.role == 2 && f.key == "name") Shape("cannot read \"name\" from a mapping");
    if (f.role == 1 && f.key == "metadata") pending_role_ = 2;
    f.waiting_value = false;
  }
  void Open(YAML::anchor_t anchor, bool map) {
    Frame f{map};
    f.anchor = anchor;
    f.used_at_start = used_ - 1;
    f.role = map ? pending_role_ : 0;
    pending_role_ = 0;
    stack_.push_back(std::move(f));
  }
  void Pop() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Close(f.anchor, used_ - f.used_at_start);
  }
  // An anchored node ends: what an alias to it expands to.
  void Close(YAML::anchor_t anchor, size_t nodes = 1) {
    if (anchor) sizes_[anchor] = nodes;
  }

  // The first problem of shape (a kind or name that is no text); parsing
  // goes on, so a syntax error later in the document takes precedence.
  void Shape(std::string message) {
    if (!shape_error_) shape_error_ = std::move(message);
  }

  std::optional<std::string> shape_error_;
  size_t* budget_left_;
  size_t used_ = 0;
  YAML::Emitter out_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, size_t> sizes_;
  std::unordered_map<YAML::anchor_t, std::string> scalars_;
  bool has_root_ = false, root_null_ = false;
  int pending_role_ = 0;
  std::string kind_, name_;
};

}  // namespace

base::Result<std::vector<admin::YAMLDoc>> SplitYAMLDocuments(std::string_view data) {
  std::vector<admin::YAMLDoc> docs;
  size_t budget = std::max(kMinNodes, data.size() * kNodesPerByte);
  std::istringstream in{std::string(data)};
  try {
    YAML::Parser parser(in);
    while (true) {
      DocumentWriter w(&budget);
      if (!parser.HandleNextDocument(w)) break;
      if (w.shape_error())
        return base::Fail(
            base::Wrap("extracting document kind", base::Error::New(*w.shape_error())));
      if (w.empty()) continue;
      if (!w.good())
        return base::Fail(base::Wrap("marshalling YAML node", base::Error::New(w.LastError())));
      docs.push_back({w.kind(), w.name(), w.Text() + "\n"});
    }
  } catch (const SplitFailure& f) {
    return base::Fail(base::Wrap(f.stage, base::Error::New(f.message)));
  } catch (const YAML::Exception& e) {
    // yaml-cpp's own text starts with its name; the position and the
    // sentence are what a user needs.
    std::string where =
        e.mark.is_null() ? ""
                         : fmt::format("line {}, column {}: ", e.mark.line + 1, e.mark.column + 1);
    return base::Fail(
        base::Wrap("decoding YAML document", base::Errorf("yaml: {}{}", where, e.msg)));
  } catch (const std::bad_alloc&) {
    return base::Fail(
        base::Wrap("decoding YAML document", base::Error::New("yaml: document too large to read")));
  }
  return docs;
}

}  // namespace qb::platform
