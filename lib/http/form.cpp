#include "http/form.h"

#include <fmt/format.h>

#include <random>

namespace http {

namespace {

// Quotes and line ends cannot stand in a quoted parameter; they are
// percent-escaped as browsers do.
std::string QuoteParam(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

}  // namespace

EncodedForm EncodeMultipart(const std::vector<FormPart>& parts) {
  std::random_device rd;
  std::string boundary;
  // A boundary that occurs in no part.
  while (true) {
    boundary = fmt::format("------------------------{:08x}{:08x}{:08x}", rd(), rd(), rd());
    bool clash = false;
    for (const FormPart& p : parts) clash = clash || p.data.find(boundary) != std::string::npos;
    if (!clash) break;
  }
  EncodedForm out{.content_type = "multipart/form-data; boundary=" + boundary};
  for (const FormPart& p : parts) {
    out.body += "--" + boundary + "\r\n";
    out.body += fmt::format("Content-Disposition: form-data; name=\"{}\"", QuoteParam(p.name));
    if (!p.filename.empty()) out.body += fmt::format("; filename=\"{}\"", QuoteParam(p.filename));
    out.body += "\r\n";
    if (!p.content_type.empty()) out.body += "Content-Type: " + p.content_type + "\r\n";
    out.body += "\r\n";
    out.body += p.data;
    out.body += "\r\n";
  }
  out.body += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace http
