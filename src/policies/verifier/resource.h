// Turns a resource string (a local path, "env://NAME" or an http(s) URL)
// into a local file. Content from a variable or URL goes to a private
// temporary copy that is removed when the returned handle goes.
//
//   auto res = TRY(GetPathForResource("env://MY_POLICY"));
//   lint(res.path);   // the copy is deleted with `res`
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "policies/verifier/loaders.h"

namespace qb::policies {

// "loading URL: unrecognized scheme: %s".
struct UnrecognizedSchemeError {
  std::string scheme;
};

class ResourcePath {
 public:
  ResourcePath() = default;
  ResourcePath(std::string file, std::filesystem::path temp_dir)
      : path(std::move(file)), temp_dir_(std::move(temp_dir)) {}
  ResourcePath(ResourcePath&& o) noexcept
      : path(std::move(o.path)), temp_dir_(std::move(o.temp_dir_)) {
    o.temp_dir_.clear();
  }
  ResourcePath& operator=(ResourcePath&& o) noexcept;
  ResourcePath(const ResourcePath&) = delete;
  ResourcePath& operator=(const ResourcePath&) = delete;
  ~ResourcePath();

  std::string path;

 private:
  std::filesystem::path temp_dir_;  // empty: the caller's own file
};

base::Result<ResourcePath> GetPathForResource(const std::string& resource,
                                              const FetchLimits& limits = {});

}  // namespace qb::policies
