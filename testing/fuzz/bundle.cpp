// The main of a test executable that carries fuzz targets: with
// --qb-fuzz=<name> first it runs the driver against that target, otherwise
// GoogleTest as gtest_main would.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_driver.h"

namespace {

// Filled by static initialisers of the unity units, whose order is unknown.
std::map<std::string, fuzz::Entry>& Targets() {
  static std::map<std::string, fuzz::Entry> targets;
  return targets;
}

}  // namespace

fuzz::Bundled::Bundled(const char* name, Entry entry) { Targets()[name] = entry; }

int main(int argc, char** argv) {
  constexpr std::string_view kFlag = "--qb-fuzz=";
  if (argc > 1 && std::string_view(argv[1]).starts_with(kFlag)) {
    std::string name(std::string_view(argv[1]).substr(kFlag.size()));
    auto it = Targets().find(name);
    if (it == Targets().end()) {
      std::cerr << "fuzz: no target named '" << name << "' here; there are:";
      for (const auto& [known, entry] : Targets()) std::cerr << " " << known;
      std::cerr << "\n";
      return 2;
    }
    // The driver reads its flags and inputs from argv[1] on.
    std::vector<char*> args{argv[0]};
    args.insert(args.end(), argv + 2, argv + argc);
    args.push_back(nullptr);
    return fuzz::RunDriver(static_cast<int>(args.size() - 1), args.data(), it->second);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
