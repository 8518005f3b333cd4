// Content-type sniffing of an unknown resource, following the WHATWG rules
// for identifying an unknown MIME type: HTML-like openings and byte-order
// marks are recognised before "<?xml", so a file starting with either is
// never taken for XML.
//
//   SniffContentType(first_512_bytes)   // "text/xml; charset=utf-8"
#pragma once

#include <string>
#include <string_view>

namespace base {

// At most the first 512 bytes of `data` are looked at. Always returns a type;
// "application/octet-stream" when nothing matches and the bytes look binary.
std::string SniffContentType(std::string_view data);

// Whether SniffContentType(data) is an "image/…" type, told by the same
// tables without the scan of all 512 bytes that only the text and binary
// types need.
bool SniffsAsImage(std::string_view data);

}  // namespace base
