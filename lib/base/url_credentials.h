// The credentials a URL can carry in its user information
// ("https://user:password@host/"), kept out of what is shown or stored: a
// listing masks the password, a message about a URL that does not parse
// drops the whole user information.
//
//   base::MaskUrlPasswords("repo https://ci:s3cret@git.example/r");
//   // "repo https://ci:xxxxx@git.example/r"
//   base::StripUrlUserinfo("https://ci:s3cret@git.example:bad/r");  // "https://git.example:bad/r"
#pragma once

#include <string>
#include <string_view>

namespace base {

inline constexpr std::string_view kMaskedPassword = "xxxxx";

// `text` with the password of every "scheme://user:password@" in it
// replaced by `mask`; the user name and everything else stay.
std::string MaskUrlPasswords(std::string_view text, std::string_view mask = kMaskedPassword);

// `url` as a message may quote it when it does not parse: without anything
// up to its last "@" (after "scheme://" when it has one), since a password
// that breaks the URL may hold "/", "?" or "#". A URL whose path holds an
// "@" loses more than its user information.
std::string StripUrlUserinfo(std::string_view url);

}  // namespace base
