// The output layer: results as three-space JSON or as a table drawn by the
// command, by the global --output format.
//
//   return EncodeOutput(OutputFormat(), items, [](const auto& v) { return PrintTable(v); });
//   // "json" -> JSON on standard output; "table" -> the renderer; else
//   // exactly ErrFormatNotImplemented, with nothing printed.
//
// A record type opts into JSON with a free function `base::Json ToJson(const T&)`
// found by argument-dependent lookup; lists, optionals and pointers of such
// records work as they are ("[]" for an empty list, "null" for an absent one).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "frame/table.h"

namespace cli {
class Command;
}

namespace google::protobuf {
class Message;
}

namespace qb::frame {

// "format not implemented"; returned itself, never wrapped.
const base::Error& ErrFormatNotImplemented();

// Where results go: standard output unless a test redirects it.
std::ostream& Stdout();
void SetStdout(std::ostream* out);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsPointer : std::false_type {};
template <class T>
struct IsPointer<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsPointer<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsPointer<T*> : std::true_type {};

template <class T>
base::Json JsonOf(const T& v) {
  if constexpr (std::is_same_v<T, base::Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return base::Json(v);
  } else if constexpr (IsVector<T>::value) {
    base::Json a = base::Json::array();
    for (const auto& e : v) a.push_back(JsonOf(e));
    return a;
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    if (!v) return base::Json(nullptr);
    return JsonOf(*v);
  } else {
    return ToJson(v);
  }
}

// JSON-encodes the value to `out` in the system's style.
base::Status EncodeJSONToWriter(const base::Json& value, std::ostream& out);
template <class T>
base::Status EncodeJSONToWriter(const T& value, std::ostream& out) {
  return EncodeJSONToWriter(JsonOf(value), out);
}

template <class T>
base::Status EncodeOutput(const std::string& format, const T& value,
                          const std::function<base::Status(const T&)>& table) {
  if (format == "json") return EncodeJSONToWriter(value, Stdout());
  if (format == "table") return table(value);
  return std::unexpected(ErrFormatNotImplemented());
}

// A message in the Protocol Buffers JSON mapping, three-space indented, to
// standard output with no newline after it.
base::Status EncodeProtoJSON(const google::protobuf::Message& msg);
base::Result<std::string> ProtoJSONText(const google::protobuf::Message& msg);

// A fresh table writer in the system's style writing to `out`.
std::unique_ptr<TableWriter> NewTableWriterWithWriter(std::ostream& out);

// Paging options of list commands.
struct PaginationOpts {
  int64_t limit = 0;
  int64_t default_limit = 0;
  std::string next_cursor;
  std::string prev_cursor;
  void AddFlags(cli::Command& cmd);
};

struct OffsetPaginationOpts {
  int64_t default_limit = 0;
  int64_t default_page = 0;
  int64_t limit = 0;
  int64_t page = 0;
  void AddFlags(cli::Command& cmd);
  // The pre-run check of the offset list commands.
  base::Status Validate() const;
};

}  // namespace qb::frame
