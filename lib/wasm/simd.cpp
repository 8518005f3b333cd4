// The signatures of the 128-bit SIMD instructions, which the validator checks
// operands and immediates against; their execution is in simd_exec.cpp.
#include "wasm/simd.h"

namespace wasm {
namespace {

constexpr SimdSig P(const char* in, char out) { return {SimdKind::kPlain, in, out, 0, 0}; }

}  // namespace

SimdSig SimdSignature(uint32_t op) {
  using K = SimdKind;
  if (op <= 0x0A) {
    static constexpr uint8_t kBytes[] = {16, 8, 8, 8, 8, 8, 8, 1, 2, 4, 8};
    return {K::kLoad, "i", 'v', kBytes[op], 0};
  }
  switch (op) {
    case 0x0B:
      return {K::kStore, "iv", 0, 16, 0};
    case 0x0C:
      return {K::kConst, "", 'v', 0, 0};
    case 0x0D:
      return {K::kShuffle, "vv", 'v', 0, 16};
    case 0x0E:
      return P("vv", 'v');
    case 0x0F:
    case 0x10:
    case 0x11:
      return P("i", 'v');
    case 0x12:
      return P("I", 'v');
    case 0x13:
      return P("f", 'v');
    case 0x14:
      return P("F", 'v');
    case 0x15:
    case 0x16:
      return {K::kExtract, "v", 'i', 0, 16};
    case 0x17:
      return {K::kReplace, "vi", 'v', 0, 16};
    case 0x18:
    case 0x19:
      return {K::kExtract, "v", 'i', 0, 8};
    case 0x1A:
      return {K::kReplace, "vi", 'v', 0, 8};
    case 0x1B:
      return {K::kExtract, "v", 'i', 0, 4};
    case 0x1C:
      return {K::kReplace, "vi", 'v', 0, 4};
    case 0x1D:
      return {K::kExtract, "v", 'I', 0, 2};
    case 0x1E:
      return {K::kReplace, "vI", 'v', 0, 2};
    case 0x1F:
      return {K::kExtract, "v", 'f', 0, 4};
    case 0x20:
      return {K::kReplace, "vf", 'v', 0, 4};
    case 0x21:
      return {K::kExtract, "v", 'F', 0, 2};
    case 0x22:
      return {K::kReplace, "vF", 'v', 0, 2};
    case 0x4D:
      return P("v", 'v');
    case 0x52:
      return P("vvv", 'v');
    case 0x53:
      return P("v", 'i');
    case 0x54:
      return {K::kLoadLane, "iv", 'v', 1, 16};
    case 0x55:
      return {K::kLoadLane, "iv", 'v', 2, 8};
    case 0x56:
      return {K::kLoadLane, "iv", 'v', 4, 4};
    case 0x57:
      return {K::kLoadLane, "iv", 'v', 8, 2};
    case 0x58:
      return {K::kStoreLane, "iv", 0, 1, 16};
    case 0x59:
      return {K::kStoreLane, "iv", 0, 2, 8};
    case 0x5A:
      return {K::kStoreLane, "iv", 0, 4, 4};
    case 0x5B:
      return {K::kStoreLane, "iv", 0, 8, 2};
    case 0x5C:
      return {K::kLoad, "i", 'v', 4, 0};
    case 0x5D:
      return {K::kLoad, "i", 'v', 8, 0};
    case 0x63:
    case 0x64:
    case 0x83:
    case 0x84:
    case 0xA3:
    case 0xA4:
    case 0xC3:
    case 0xC4:
      return P("v", 'i');
    case 0x6B:
    case 0x6C:
    case 0x6D:
    case 0x8B:
    case 0x8C:
    case 0x8D:
    case 0xAB:
    case 0xAC:
    case 0xAD:
    case 0xCB:
    case 0xCC:
    case 0xCD:
      return P("vi", 'v');
  }
  // Unary v128 -> v128.
  switch (op) {
    case 0x5E:
    case 0x5F:
    case 0x60:
    case 0x61:
    case 0x62:
    case 0x67:
    case 0x68:
    case 0x69:
    case 0x6A:
    case 0x74:
    case 0x75:
    case 0x7A:
    case 0x7C:
    case 0x7D:
    case 0x7E:
    case 0x7F:
    case 0x80:
    case 0x81:
    case 0x87:
    case 0x88:
    case 0x89:
    case 0x8A:
    case 0x94:
    case 0xA0:
    case 0xA1:
    case 0xA7:
    case 0xA8:
    case 0xA9:
    case 0xAA:
    case 0xC0:
    case 0xC1:
    case 0xC7:
    case 0xC8:
    case 0xC9:
    case 0xCA:
    case 0xE0:
    case 0xE1:
    case 0xE3:
    case 0xEC:
    case 0xED:
    case 0xEF:
    case 0xF8:
    case 0xF9:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFD:
    case 0xFE:
    case 0xFF:
      return P("v", 'v');
  }
  // Binary v128 v128 -> v128.
  if ((op >= 0x23 && op <= 0x4C) || (op >= 0x4E && op <= 0x51)) return P("vv", 'v');
  switch (op) {
    case 0x65:
    case 0x66:
    case 0x6E:
    case 0x6F:
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x73:
    case 0x76:
    case 0x77:
    case 0x78:
    case 0x79:
    case 0x7B:
    case 0x82:
    case 0x85:
    case 0x86:
    case 0x8E:
    case 0x8F:
    case 0x90:
    case 0x91:
    case 0x92:
    case 0x93:
    case 0x95:
    case 0x96:
    case 0x97:
    case 0x98:
    case 0x99:
    case 0x9B:
    case 0x9C:
    case 0x9D:
    case 0x9E:
    case 0x9F:
    case 0xAE:
    case 0xB1:
    case 0xB5:
    case 0xB6:
    case 0xB7:
    case 0xB8:
    case 0xB9:
    case 0xBA:
    case 0xBC:
    case 0xBD:
    case 0xBE:
    case 0xBF:
    case 0xCE:
    case 0xD1:
    case 0xD5:
    case 0xD6:
    case 0xD7:
    case 0xD8:
    case 0xD9:
    case 0xDA:
    case 0xDB:
    case 0xDC:
    case 0xDD:
    case 0xDE:
    case 0xDF:
    case 0xE4:
    case 0xE5:
    case 0xE6:
    case 0xE7:
    case 0xE8:
    case 0xE9:
    case 0xEA:
    case 0xEB:
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0xF3:
    case 0xF4:
    case 0xF5:
    case 0xF6:
    case 0xF7:
      return P("vv", 'v');
  }
  return {};
}

}  // namespace wasm
