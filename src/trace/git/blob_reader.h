// Many file reads at one revision through one long-lived
// `git cat-file --batch` child, for the files a shell command changed.
//
//   auto reader = TRY(BlobReader::New(dir));
//   std::optional<std::string> before = TRY(reader.FileAt(head, "src/a.cc"));
//   TRY(reader.Close());
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace qb::trace::git {

class BlobReader {
 public:
  // Larger answers are refused rather than read into memory.
  static constexpr int64_t kMaxBlobSize = int64_t{1} << 30;

  static base::Result<BlobReader> New(const std::string& dir);
  // The bytes of `path` at `rev`, or none when the revision lacks it (or it
  // is no file). After a failed exchange the stream's place is unknown, so
  // that failure is kept and every later call returns it.
  base::Result<std::optional<std::string>> FileAt(const std::string& rev, const std::string& path);
  // Ends git (its input closes) and gives its exit failure, if any.
  base::Status Close();

 private:
  explicit BlobReader(base::PipedChild child) : child_(std::move(child)) {}
  base::PipedChild child_;
  std::optional<base::Error> kept_;
  bool closed_ = false;
};

}  // namespace qb::trace::git
