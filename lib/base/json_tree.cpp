#include "base/json_tree.h"

#include <nlohmann/json.hpp>
#include <optional>

namespace base {
namespace {

// Builds the tree from parser events, watching depth, duplicate keys and
// whether the root value is already complete (so a later error is trailing
// content, not a syntax error inside the value).
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(JsonTreeOptions opts) : opts_(opts) {}

  bool null() override { return Put(JsonTree()); }
  bool boolean(bool v) override {
    JsonTree t;
    t.value = v;
    return Put(std::move(t));
  }
  bool number_integer(number_integer_t v) override { return PutNumber(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return PutNumber(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& s) override { return PutNumber(s); }
  bool string(string_t& v) override { return Put(JsonTree(std::move(v))); }
  bool binary(binary_t&) override { return Fail("binary values are not JSON"); }
  bool start_object(std::size_t) override {
    if (!Enter()) return false;
    stack_.push_back(Frame{JsonTree(JsonObject{}), {}});
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (opts_.reject_duplicate_keys && f.tree.Object()->contains(k)) {
      error_ = Error::WithPayload(JsonTreeError{JsonTreeError::Kind::kDuplicateKey, k},
                                  "duplicate object key");
      return false;
    }
    f.key = std::move(k);
    return true;
  }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override {
    if (!Enter()) return false;
    stack_.push_back(Frame{JsonTree(JsonArray{}), {}});
    return true;
  }
  bool end_array() override { return Leave(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (error_) return false;
    if (root_) {
      error_ = Error::WithPayload(JsonTreeError{JsonTreeError::Kind::kTrailingContent, {}},
                                  "unexpected trailing content");
      return false;
    }
    std::string msg = ex.what();
    // "[json.exception.parse_error.101] parse error at ...": keep the sentence.
    if (auto p = msg.find("] "); msg.starts_with("[json.exception") && p != std::string::npos) {
      msg = msg.substr(p + 2);
    }
    return Fail(msg);
  }

  Result<JsonTree> Take() {
    if (error_) return std::unexpected(*error_);
    if (!root_) return std::unexpected(SyntaxError("unexpected end of JSON input"));
    return std::move(*root_);
  }

 private:
  struct Frame {
    JsonTree tree;
    std::string key;
  };

  static Error SyntaxError(std::string msg) {
    return Error::WithPayload(JsonTreeError{JsonTreeError::Kind::kSyntax, {}}, std::move(msg));
  }
  bool Fail(std::string msg) {
    if (!error_) error_ = SyntaxError(std::move(msg));
    return false;
  }
  bool Enter() {
    if (static_cast<int>(stack_.size()) >= kJsonTreeMaxDepth) return Fail("exceeded max depth");
    return true;
  }
  bool Leave() {
    JsonTree done = std::move(stack_.back().tree);
    stack_.pop_back();
    return Put(std::move(done));
  }
  bool PutNumber(std::string text) {
    JsonTree t;
    t.value = JsonNumber{std::move(text)};
    return Put(std::move(t));
  }
  bool Put(JsonTree v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (JsonArray* a = f.tree.Array()) {
      a->push_back(std::move(v));
    } else {
      (*f.tree.Object())[std::move(f.key)] = std::move(v);
    }
    return true;
  }

  JsonTreeOptions opts_;
  std::vector<Frame> stack_;
  std::optional<JsonTree> root_;
  std::optional<Error> error_;
};

void Encode(std::string& out, const JsonTree& v, int indent, int level) {
  auto newline = [&](int lvl) {
    if (indent == 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * lvl, ' ');
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, JsonNumber>) {
          out += x.text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, x, kJsonTreeStrings);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          out.push_back('[');
          if (x.empty()) {
            out.push_back(']');
            return;
          }
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            newline(level + 1);
            Encode(out, x[i], indent, level + 1);
          }
          newline(level);
          out.push_back(']');
        } else {
          out.push_back('{');
          if (x.empty()) {
            out.push_back('}');
            return;
          }
          bool first = true;
          for (const auto& [k, e] : x) {
            if (!first) out.push_back(',');
            first = false;
            newline(level + 1);
            AppendJsonString(out, k, kJsonTreeStrings);
            out.push_back(':');
            if (indent) out.push_back(' ');
            Encode(out, e, indent, level + 1);
          }
          newline(level);
          out.push_back('}');
        }
      },
      v.value);
}

}  // namespace

Result<JsonTree> ParseJsonTree(std::string_view text, JsonTreeOptions options) {
  TreeBuilder b(options);
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(
        Error::WithPayload(JsonTreeError{JsonTreeError::Kind::kSyntax, {}}, std::string(e.what())));
  }
  return b.Take();
}

std::string EncodeJsonTree(const JsonTree& value, int indent) {
  std::string out;
  Encode(out, value, indent, 0);
  return out;
}

}  // namespace base
