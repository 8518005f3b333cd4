// PEM blocks: "-----BEGIN TYPE-----", base64 lines, "-----END TYPE-----".
//
//   TRY(auto blocks, sigstore::DecodePemBlocks(text));
//   for (auto& b : blocks) if (b.type == "CERTIFICATE") ...
//   std::string pem = sigstore::EncodePem("PUBLIC KEY", der);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sigstore {

struct PemBlock {
  std::string type;
  // "Key: value" lines before the body (legacy encrypted keys carry them).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;  // decoded body
};

// Every block in `text`, in order; text between blocks is ignored. A block
// without its END line or with a body that is not base64 fails.
base::Result<std::vector<PemBlock>> DecodePemBlocks(std::string_view text);

// The first block, or an error when there is none.
base::Result<PemBlock> DecodeFirstPemBlock(std::string_view text);

// Body wrapped at 64 columns, ending with a newline.
std::string EncodePem(std::string_view type, std::string_view bytes);

}  // namespace sigstore
