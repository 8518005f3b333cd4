// Crafts one file as an ARTIFACT and prints how long it took:
//
//   materials_bench <path> [skip|upload]
//
// "skip" (the contract's skip_upload) measures the digest pass alone;
// "upload" also streams the file once more into an uploader that drops the
// bytes, as a real upload would read it. Prints one JSON line.
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "materials/craft.h"

namespace {

class DiscardUploader : public qb::api::Uploader {
 public:
  int64_t received = 0;
  base::Result<bool> IsReady(const qb::api::CallContext&) override { return true; }
  base::Result<qb::api::UpDownStatus> Upload(const qb::api::CallContext&, std::istream& in,
                                             const std::string& filename,
                                             const std::string& digest) override {
    std::string chunk(qb::api::kUploadChunkSize, '\0');
    while (in.read(chunk.data(), std::streamsize(chunk.size())) || in.gcount() > 0) {
      received += in.gcount();
      if (in.eof()) break;
    }
    if (in.bad()) return base::Fail("reading content: read failed");
    return qb::api::UpDownStatus{filename, digest, received};
  }
  base::Result<qb::api::UpDownStatus> UploadFile(const qb::api::CallContext&,
                                                 const std::string&) override {
    return base::Fail("not used");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: materials_bench <path> [skip|upload]\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string mode = argc > 2 ? argv[2] : "skip";

  qb::api::ContractMaterial m;
  m.set_type(workflowcontract::v1::CraftingSchema::Material::ARTIFACT);
  m.set_name("bench");
  m.set_skip_upload(mode == "skip");
  auto uploader = std::make_shared<DiscardUploader>();
  qb::api::CASBackend backend{uploader, 0, "discard"};

  auto start = std::chrono::steady_clock::now();
  auto res = qb::materials::Craft({}, m, path, backend, nullptr, base::Logger());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!res) {
    std::fprintf(stderr, "%s\n", res.error().Message().c_str());
    return 1;
  }
  int64_t bytes = std::stoll(res->material.annotations().at("quillbeam.material.size"));
  fmt::print(
      "{{\"mode\":\"{}\",\"bytes\":{},\"seconds\":{:.4f},\"mib_per_s\":{:.1f},\"digest\":\"{}\"}}"
      "\n",
      mode, bytes, secs, double(bytes) / (1 << 20) / secs, res->material.artifact().digest());
  return 0;
}
