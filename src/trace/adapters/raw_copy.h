// Copying an assistant's transcript into the store's raw-session folder:
// the bytes go to a temporary file in that folder that is renamed over the
// copy, so a reader sees the previous copy or the new one, never a part.
//
//   auto f = TRY(adapters::RegularFile::Open(path));
//   TRY(adapters::CopyToRawSession(store, f->fd(), id, ".copilot-session-"));
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::trace::state {
class Store;
}

namespace qb::trace::adapters {

// Reads `fd` from its current offset to the end. The raw folder is created
// with mode 0700; the temporary file (named `temp_prefix` and a random part)
// is removed on any failure, leaving the previous copy in place. `stage`,
// when given, names the step that failed: "prepare destination", "create
// temporary copy", "read transcript", "close temporary copy" or "publish
// transcript".
base::Status CopyToRawSession(const state::Store& store, int fd, std::string_view session_id,
                              std::string_view temp_prefix, std::string* stage = nullptr);

}  // namespace qb::trace::adapters
