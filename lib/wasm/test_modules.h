// Hand-assembled modules for the tests of lib/wasm.
//
//   auto bytes = wasm::testing::ModuleBytes({Section(1, Vec({FuncTypeBytes({}, {0x7F})}))});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace wasm::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Uleb(uint64_t v) {
  Bytes out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Vec(const std::vector<Bytes>& items) {
  Bytes out = Uleb(items.size());
  for (const Bytes& i : items) out.insert(out.end(), i.begin(), i.end());
  return out;
}

inline Bytes Str(const std::string& s) { return Cat({Uleb(s.size()), Bytes(s.begin(), s.end())}); }

inline Bytes Section(uint8_t id, const Bytes& content) {
  return Cat({Bytes{id}, Uleb(content.size()), content});
}

inline Bytes FuncTypeBytes(const Bytes& params, const Bytes& results) {
  return Cat({Bytes{0x60}, Uleb(params.size()), params, Uleb(results.size()), results});
}

// A function body: locals as (count, type) groups, then the instructions;
// the closing end is added.
inline Bytes Body(const std::vector<std::pair<uint32_t, uint8_t>>& locals, const Bytes& code) {
  Bytes content = Uleb(locals.size());
  for (auto [n, t] : locals) content = Cat({content, Uleb(n), Bytes{t}});
  content = Cat({content, code, Bytes{0x0B}});
  return Cat({Uleb(content.size()), content});
}

inline Bytes ExportFunc(const std::string& name, uint32_t index) {
  return Cat({Str(name), Bytes{0x00}, Uleb(index)});
}

inline Bytes ModuleBytes(std::initializer_list<Bytes> sections) {
  Bytes out = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
  for (const Bytes& s : sections) out.insert(out.end(), s.begin(), s.end());
  return out;
}

}  // namespace wasm::testing
