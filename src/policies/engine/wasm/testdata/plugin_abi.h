// The host functions a plug-in imports from "extism:host/env", declared for
// C plug-ins built with clang --target=wasm32-wasi. Offsets are host-side
// blocks (0 = none).
#pragma once

#include <stdint.h>

#define QB_HOST(name) __attribute__((import_module("extism:host/env"), import_name(name)))
#define QB_EXPORT(name) __attribute__((export_name(name)))

QB_HOST("input_length") uint64_t qb_input_length(void);
QB_HOST("input_load_u8") uint8_t qb_input_load_u8(uint64_t offset);
QB_HOST("input_load_u64") uint64_t qb_input_load_u64(uint64_t offset);
QB_HOST("alloc") uint64_t qb_alloc(uint64_t length);
QB_HOST("free") void qb_free(uint64_t offset);
QB_HOST("length") uint64_t qb_length(uint64_t offset);
QB_HOST("load_u8") uint8_t qb_load_u8(uint64_t offset);
QB_HOST("load_u64") uint64_t qb_load_u64(uint64_t offset);
QB_HOST("store_u8") void qb_store_u8(uint64_t offset, uint8_t value);
QB_HOST("store_u64") void qb_store_u64(uint64_t offset, uint64_t value);
QB_HOST("output_set") void qb_output_set(uint64_t offset, uint64_t length);
QB_HOST("error_set") void qb_error_set(uint64_t offset);
QB_HOST("config_get") uint64_t qb_config_get(uint64_t key);
QB_HOST("log_info") void qb_log_info(uint64_t offset);

// A new block holding bytes [p, p+n) of guest memory.
static inline uint64_t qb_block(const void* p, uint64_t n) {
  const uint8_t* b = (const uint8_t*)p;
  uint64_t off = qb_alloc(n), i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    __builtin_memcpy(&v, b + i, 8);
    qb_store_u64(off + i, v);
  }
  for (; i < n; ++i) qb_store_u8(off + i, b[i]);
  return off;
}

// Block `off` copied into guest memory at `dst` (room for its length).
static inline void qb_read_block(uint64_t off, void* dst, uint64_t n) {
  uint8_t* d = (uint8_t*)dst;
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = qb_load_u64(off + i);
    __builtin_memcpy(d + i, &v, 8);
  }
  for (; i < n; ++i) d[i] = qb_load_u8(off + i);
}
