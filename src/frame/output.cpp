#include "frame/output.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <iostream>

#include "base/sent_secrets.h"
#include "cli/command.h"

namespace qb::frame {

namespace {
std::ostream* g_stdout = nullptr;

// Results are printed with the credentials this process sent scrubbed:
// a peer that echoes a token in a result field must not have it shown.
std::ostream& ProcessStdout() {
  static std::ostream* out = new std::ostream(new base::ScrubbingStreamBuf(std::cout.rdbuf()));
  return *out;
}

}  // namespace

const base::Error& ErrFormatNotImplemented() {
  static const base::Error* e = new base::Error(base::Error::New("format not implemented"));
  return *e;
}

std::ostream& Stdout() { return g_stdout ? *g_stdout : ProcessStdout(); }
void SetStdout(std::ostream* out) { g_stdout = out; }

base::Status EncodeJSONToWriter(const base::Json& value, std::ostream& out) {
  std::string text;
  try {
    text = base::EncodeJSON(value);
  } catch (const std::exception& e) {
    return base::Failf("failed to encode output: {}", e.what());
  }
  out << text;
  out.flush();
  if (!out) return base::Fail("failed to encode output: write error");
  return base::Ok();
}

base::Result<std::string> ProtoJSONText(const google::protobuf::Message& msg) {
  std::string compact;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = false;
  auto st = google::protobuf::util::MessageToJsonString(msg, &compact, opts);
  if (!st.ok()) return base::Failf("failed to encode output: {}", st.ToString());
  // The Protocol Buffers printer indents by two; the system's style is three.
  auto j = base::ParseJSON(compact);
  if (!j) return base::Fail(base::Wrap("failed to encode output", j.error()));
  return j->dump(3);
}

base::Status EncodeProtoJSON(const google::protobuf::Message& msg) {
  std::string text = TRY(ProtoJSONText(msg));
  Stdout() << text;
  Stdout().flush();
  if (!Stdout()) return base::Fail("failed to write output: write error");
  return base::Ok();
}

std::unique_ptr<TableWriter> NewTableWriterWithWriter(std::ostream& out) {
  return std::make_unique<TableWriter>(&out);
}

void PaginationOpts::AddFlags(cli::Command& cmd) {
  cmd.PersistentFlags().Int64Var(&limit, "limit", "", default_limit ? default_limit : 10,
                                 "number of items to show");
  cmd.PersistentFlags().StringVar(&next_cursor, "next", "", "", "cursor to load the next page");
}

void OffsetPaginationOpts::AddFlags(cli::Command& cmd) {
  cmd.PersistentFlags().Int64Var(&limit, "limit", "", default_limit ? default_limit : 50,
                                 "number of items to show");
  cmd.PersistentFlags().Int64Var(&page, "page", "", default_page ? default_page : 1, "page number");
}

base::Status OffsetPaginationOpts::Validate() const {
  if (page < 1) return base::Fail("--page must be greater or equal than 1");
  if (limit < 1) return base::Fail("--limit must be greater or equal than 1");
  return base::Ok();
}

}  // namespace qb::frame
