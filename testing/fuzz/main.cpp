// The main of a fuzz executable of its own (the fuzz build's form).
#include "fuzz_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" {
// g++ links UndefinedBehaviorSanitizer as a runtime of its own, which would
// end the process with a plain exit and skip the driver's death callback:
// have it abort instead, so the signal handler saves the input.
const char* __ubsan_default_options() { return "abort_on_error=1:print_stacktrace=1"; }
}

int main(int argc, char** argv) { return fuzz::RunDriver(argc, argv, LLVMFuzzerTestOneInput); }
