// URI references as schemas use them: resolution against a base (RFC 3986
// section 5.2), fragments, and JSON Pointer escaping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jsonschema::uri {

// Resolves `ref` against the absolute `base`.
std::string Resolve(std::string_view base, std::string_view ref);

// True when `s` starts with a scheme ("https:", "urn:").
bool HasScheme(std::string_view s);

// The URI without its fragment, and the fragment (decoded percent escapes).
std::string_view StripFragment(std::string_view u);
std::string Fragment(std::string_view u);

// "~" and "/" of a pointer token escaped; tokens split and unescaped.
std::string EscapeToken(std::string_view token);
std::vector<std::string> SplitPointer(std::string_view pointer);

std::string PercentDecode(std::string_view s);

}  // namespace jsonschema::uri
