// A multipart/form-data body (RFC 7578) for a POST.
//
//   auto form = http::EncodeMultipart({{.name = "workerName", .data = "w"},
//                                      {.name = "file", .data = bytes, .filename = "a.json",
//                                       .content_type = "application/octet-stream"}});
//   req.headers.emplace_back("Content-Type", form.content_type);
//   req.body = std::move(form.body);
#pragma once

#include <string>
#include <vector>

namespace http {

struct FormPart {
  std::string name;
  std::string data;
  std::string filename;      // a file part when set
  std::string content_type;  // of the part; none when empty
};

struct EncodedForm {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};

EncodedForm EncodeMultipart(const std::vector<FormPart>& parts);

}  // namespace http
