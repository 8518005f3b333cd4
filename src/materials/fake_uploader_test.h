// Test support: an in-memory uploader that keeps what it was sent, and a
// scratch folder with file helpers.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "api/casclient.h"
#include "api/crafting_state.h"
#include "base/files.h"
#include "materials/craft.h"

namespace qb::materials::testing {

class FakeUploader : public api::Uploader {
 public:
  struct Blob {
    std::string filename;
    std::string digest;
    std::string bytes;
  };
  std::vector<Blob> blobs;
  std::optional<std::string> fail_with;
  // The largest read the uploader asked of the stream; the client reads in
  // 1 MiB chunks too.
  static constexpr size_t kChunk = 1 << 20;

  base::Result<bool> IsReady(const api::CallContext&) override { return true; }
  base::Result<api::UpDownStatus> Upload(const api::CallContext&, std::istream& in,
                                         const std::string& filename,
                                         const std::string& digest) override {
    if (fail_with) return base::Fail(*fail_with);
    Blob b{filename, digest, {}};
    std::string chunk(kChunk, '\0');
    while (in.read(chunk.data(), std::streamsize(chunk.size())) || in.gcount() > 0) {
      b.bytes.append(chunk.data(), size_t(in.gcount()));
      if (in.eof()) break;
    }
    if (in.bad()) return base::Fail("reading content: read failed");
    int64_t n = int64_t(b.bytes.size());
    blobs.push_back(std::move(b));
    return api::UpDownStatus{filename, digest, n};
  }
  base::Result<api::UpDownStatus> UploadFile(const api::CallContext&, const std::string&) override {
    return base::Fail("not used by materials");
  }
};

class Scratch {
 public:
  Scratch() : dir_(std::move(*base::TempDir::Create("qb-materials-test"))) {}
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::string p = (dir_.path() / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

 private:
  base::TempDir dir_;
};

inline api::ContractMaterial Contract(
    workflowcontract::v1::CraftingSchema::Material::MaterialType kind,
    const std::string& name = "mat") {
  api::ContractMaterial m;
  m.set_type(kind);
  m.set_name(name);
  return m;
}

struct CraftedOnce {
  std::shared_ptr<FakeUploader> uploader;
  base::Result<CraftResult> res;
};

// Builds a crafter with `make` (given the backend of a fresh uploader) and
// crafts `path` once.
template <class Make>
CraftedOnce CraftOnce(Make&& make, const std::string& path) {
  auto uploader = std::make_shared<FakeUploader>();
  auto crafter = make(api::CASBackend{uploader, 0, "fake"});
  if (!crafter) return {uploader, base::Fail(crafter.error())};
  return {uploader, (*crafter)->Craft({}, path)};
}

}  // namespace qb::materials::testing
