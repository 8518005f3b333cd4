// The fuzz driver of driver.cpp, run against one libFuzzer entry point: a
// fuzz executable's own LLVMFuzzerTestOneInput (main.cpp), or one of the
// fuzz targets a test executable carries (bundle.cpp), which an ordinary
// build compiles into the unity unit of its folder's tests.
//
//   extern "C" int qb_fuzz_entry_x(const uint8_t* data, size_t size);
//   QB_FUZZ_BUNDLED(x)  // now `<test executable> --qb-fuzz=x seeds/ -seconds=1`
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

using Entry = int (*)(const uint8_t* data, size_t size);

// Replays the inputs and mutates them as the flags say (see driver.cpp);
// returns the process's exit status.
int RunDriver(int argc, char** argv, Entry entry);

// Registers a bundled target under its name, before main runs.
struct Bundled {
  Bundled(const char* name, Entry entry);
};

}  // namespace fuzz

#define QB_FUZZ_BUNDLED(name) \
  static const fuzz::Bundled qb_fuzz_bundled_##name(#name, qb_fuzz_entry_##name);
