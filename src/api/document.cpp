/*
 * Turns JSON or YAML text into a protobuf message, guesses which of the two a text is, and
 * converts YAML to JSON by file extension. Decoding runs in a fixed order: format check, size
 * limit, parse, then the rules when asked for, and the first failure ends it. JSON is read twice,
 * first by a SAX pass that looks only at syntax and depth, then by the protobuf parser. YAML goes
 * to the `yaml` functions, which share the depth limit with the JSON pass.
 */
#include "api/document.h"

#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include "api/validate.h"
#include "api/yaml_doc.h"

namespace qb::api {
namespace {

// Checks JSON syntax and nesting before the protobuf decoder sees the text,
// so that malformed input fails with a position and deep nesting cannot
// exhaust the stack.
class JsonShape : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Push(); }
  bool end_object() override { return Pop(); }
  bool start_array(std::size_t) override { return Push(); }
  bool end_array() override { return Pop(); }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    position_ = position;
    error_ = ex.what();
    return false;
  }

  std::string error_;
  size_t position_ = 0;
  bool too_deep_ = false;

 private:
  bool Push() {
    // With a limit of 100, the 101st open bracket stops the parse; returning false makes sax_parse
    // give up without calling parse_error.
    if (++depth_ > yaml::kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool Pop() {
    --depth_;
    return true;
  }
  int depth_ = 0;
};

// Line and column (from 1) of a byte offset.
std::pair<size_t, size_t> LineCol(std::string_view text, size_t offset) {
  // Columns count bytes, not characters; an offset past the end is clamped to it.
  offset = std::min(offset, text.size());
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

base::Status CheckJson(std::string_view raw) {
  JsonShape shape;
  // The final true is strict mode: text after the first value, as in `{"a": 1} {}`, is an error.
  bool ok = nlohmann::json::sax_parse(raw.begin(), raw.end(), &shape,
                                      nlohmann::json::input_format_t::json, true);
  if (ok) return base::Ok();
  // Tested first because a depth stop leaves error_ empty and position_ at 0.
  if (shape.too_deep_) return base::Failf("JSON nested more than {} levels deep", yaml::kMaxDepth);
  // nlohmann reports the offset one past the offending character.
  auto [line, col] = LineCol(raw, shape.position_ > 0 ? shape.position_ - 1 : 0);
  return base::Failf(":{}:{} {}", line, col, shape.error_);
}

base::Status DecodeJson(std::string_view raw, google::protobuf::Message* out) {
  TRY(CheckJson(raw));
  google::protobuf::util::JsonParseOptions opts;
  // Unknown enum names are dropped as well as unknown fields, so `"type":"NOPE"` leaves type at 0
  // and only the rules catch it.
  opts.ignore_unknown_fields = true;
  auto st = google::protobuf::util::JsonStringToMessage(std::string(raw), out, opts);
  if (!st.ok()) return base::Fail(std::string(st.message()));
  return base::Ok();
}

base::Status TooLarge(std::string_view raw) {
  if (raw.size() <= kMaxDocumentBytes) return base::Ok();
  return base::Failf("document too large: {} bytes, at most {} allowed", raw.size(),
                     kMaxDocumentBytes);
}

}  // namespace

std::vector<std::string> RawFormatValues() {
  return {std::string(kRawFormatJSON), std::string(kRawFormatYAML), std::string(kRawFormatCUE)};
}

const base::Error& ErrCUENotSupported() {
  static const base::Error err =
      base::Error::New("CUE contract format is no longer supported; use JSON or YAML");
  return err;
}

base::Status FromRaw(std::string_view raw, std::string_view format, google::protobuf::Message* out,
                     bool validate) {
  // Must precede the generic check, or CUE would be reported as an unsupported format.
  if (format == kRawFormatCUE) return base::Fail(ErrCUENotSupported());
  if (format != kRawFormatJSON && format != kRawFormatYAML) {
    return base::Failf("unsupported format: {}", format);
  }
  base::Status decoded = TooLarge(raw);
  if (decoded) {
    // YAML decoding also takes `validate` and can report a broken rule with its line and column,
    // under the unmarshalling prefix.
    decoded = format == kRawFormatJSON ? DecodeJson(raw, out) : yaml::Decode(raw, out, validate);
  }
  if (!decoded) return base::Fail(base::Wrap("error unmarshalling raw message", decoded.error()));
  if (validate) {
    if (auto st = Validate(*out); !st) {
      return base::Fail(base::Wrap("error validating raw message", st.error()));
    }
  }
  return base::Ok();
}

base::Result<std::string> IdentifyFormat(std::string_view raw) {
  if (raw.size() <= kMaxDocumentBytes) {
    // JSON goes first because such text usually parses as YAML too and would be misnamed.
    if (CheckJson(raw)) return std::string(kRawFormatJSON);
    if (yaml::Parse(raw)) return std::string(kRawFormatYAML);
  }
  return base::Fail("format not found");
}

base::Result<std::string> LoadJSONBytes(std::string_view raw, std::string_view extension) {
  if (extension == ".json") return std::string(raw);
  // Matched exactly, so ".YAML" falls through to the unsupported failure.
  if (extension == ".yaml" || extension == ".yml") {
    TRY(TooLarge(raw));
    return yaml::ToJson(raw);
  }
  if (extension == ".cue") return base::Fail(ErrCUENotSupported());
  return base::Fail("unsupported file format");
}

}  // namespace qb::api
