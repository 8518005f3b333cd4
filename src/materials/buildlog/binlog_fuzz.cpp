// Reads arbitrary bytes as the decompressed content of an MSBuild binary
// log: the input is gzip-compressed first, so that mutations reach the
// records rather than the deflate stream.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "materials/buildlog/binlog.h"
#include "materials/readers/byte_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string gz(deflateBound(&z, size) + 64, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  deflate(&z, Z_FINISH);
  gz.resize(z.total_out);
  deflateEnd(&z);
  qb::materials::buildlog::Limits limits{.max_binlog = 8 << 20, .max_body = 1 << 20};
  qb::materials::MemoryStream in(gz);
  (void)qb::materials::buildlog::IsBinlog(gz);
  (void)qb::materials::buildlog::ParseBinlog(in, limits, /*whole_input=*/true);
  return 0;
}
