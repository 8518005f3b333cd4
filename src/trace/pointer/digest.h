// The content digest that names spec sources, spec copies and skill folders
// ("sha256:" and 64 lower-case hex digits), and the pointer record that stands
// in a copied transcript for content recorded elsewhere in the evidence.
//
//   std::string d = pointer::Digest(bytes);          // "sha256:9f86…"
//   std::string rec = pointer::New(d);               //
//   {"type":"quillbeam.replaced","digest":"sha256:9f86…"}
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::trace::pointer {

std::string Digest(std::string_view bytes);
// Contents up to this size are hashed without the crypto library.
inline constexpr size_t kSmallDigestBytes = 1 << 20;

// The digest of everything the stream yields; a read failure is an error.
base::Result<std::string> DigestReader(std::istream& in);

// The pointer record, compact JSON with the digest as a JSON string whose
// "<", ">" and "&" are written as \u003c, \u003e and \u0026, so the record
// can sit inside HTML-ish transcript text unchanged.
std::string New(std::string_view digest);

}  // namespace qb::trace::pointer
