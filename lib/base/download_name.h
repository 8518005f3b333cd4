// The name a downloaded file takes in its folder when the name comes from
// the far side (a store, a backend): only its last element, and never one
// that would replace a hidden file (".bashrc"), name a stream (":" on some
// systems) or hold control characters. Such a name gives way to a fallback,
// usually the content's hex digest.
//
//   std::string name = base::DownloadName(stored_name, digest_hex);
//   fs::path dest = folder / name;
#pragma once

#include <string>
#include <string_view>

namespace base {

// The part of `name` after its last "/" or "\"; `fallback` when that part
// is empty, ".", "..", begins with ".", or holds ":" or a control character.
std::string DownloadName(std::string_view name, std::string_view fallback);

}  // namespace base
