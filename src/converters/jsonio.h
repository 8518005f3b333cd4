// JSON reading and writing shared by the converters: answers of outside APIs
// are read with invalid UTF-8 replaced by U+FFFD and with the text of every
// fractional number kept (so 1.50 is written back as 1.50), and documents are
// written indented by two spaces with <, > and & escaped and no final newline.
//
//   base::Json j = TRY(ParseAnswer(body));
//   std::string raw = RawNumberText(j["riskScore"]);   // "1.50"
//   std::string doc = WriteDocument(j);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qb::converters {

// Parses an answer body. A fractional number (or one too large for 64 bits)
// becomes a marked string holding its source text; see IsRawNumber.
base::Result<base::Json> ParseAnswer(std::string_view body);

// Whether `v` is a number kept as its source text by ParseAnswer.
bool IsRawNumber(const base::Json& v);

// Two-space indentation, <, > and & as \u003c, \u003e and \u0026, no final
// newline; numbers kept by ParseAnswer are written as they were read.
std::string WriteDocument(const base::Json& doc);

// Appends `s` as a JSON string in WriteDocument's escaping, quotes included;
// invalid UTF-8 is written as U+FFFD.
void AppendQuoted(std::string& out, std::string_view s);

// Takes a document piece by piece (a file, standard output, a string).
using Sink = std::function<base::Status(std::string_view piece)>;
// Appends every piece to `out`.
Sink StringSink(std::string& out);

// Writes JSON text in WriteDocument's layout one value at a time, for
// documents too large to build in memory first.
//
//   PrettyWriter w(out, 8);            // first value starts at column 8
//   w.BeginObject(); w.Key("id"); w.String("a"); w.EndObject();
class PrettyWriter {
 public:
  // `indent`: the indentation of the enclosing lines (a value written
  // inside an array or object that is already open in the text at that
  // depth).
  explicit PrettyWriter(std::string& out, int indent = 0) : out_(out), base_(indent) {}
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Integer(int64_t v);
  void Bool(bool v);
  void Null();
  void EmptyArray() {
    BeginArray();
    EndArray();
  }
  // Any decoded value; numbers kept by ParseAnswer as they were read.
  void Value(const base::Json& v);

 private:
  void BeforeValue();
  void Close(char bracket);
  void Newline(size_t depth);
  void Quoted(std::string_view s);
  struct Level {
    bool array;
    size_t count;
  };
  std::string& out_;
  int base_;
  std::vector<Level> stack_;
};

// Typed readers of decoded answers, lenient the way the APIs need: a missing
// key or null leaves the default; a value of another type is an error naming
// the key. Keys match exactly first, then without regard to case when
// `fold_case` is set.
class ObjectReader {
 public:
  ObjectReader(const base::Json& obj, bool fold_case) : obj_(obj), fold_case_(fold_case) {}
  // Null when absent or null.
  const base::Json* Find(std::string_view key) const;
  // Null only when absent (a JSON null is returned).
  const base::Json* Lookup(std::string_view key) const;
  base::Result<std::string> Text(std::string_view key) const;
  base::Result<int64_t> Integer(std::string_view key) const;
  base::Result<bool> Flag(std::string_view key) const;
  // Absent (nullopt) when the key is missing or null.
  base::Result<std::optional<std::vector<std::string>>> TextList(std::string_view key) const;

 private:
  const base::Json& obj_;
  bool fold_case_;
};

// "want an object" style failures of a decoder, naming the key.
base::Error TypeError(std::string_view key, std::string_view want);

}  // namespace qb::converters
