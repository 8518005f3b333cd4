#include "trace/adapters/json/writer.h"

#include "trace/adapters/json/lenient.h"

namespace qb::trace::adapters::json {

std::string EncodeEscaped(const base::Json& value) {
  return base::EscapeHTMLInJSON(Compact(value));
}

base::Status WriteLine(std::ostream& out, const base::Json& value) {
  std::string line = EncodeEscaped(value);
  line.push_back('\n');
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  if (!out) return base::Fail("write hook reply: output closed");
  return {};
}

}  // namespace qb::trace::adapters::json
