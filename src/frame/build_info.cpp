#include "frame/build_info.h"

#ifndef QB_VERSION
#define QB_VERSION "dev"
#endif
#ifndef QB_EDITION
#define QB_EDITION "oss"
#endif

namespace qb::frame {

const std::string& Version() {
  static const std::string v = QB_VERSION;
  return v;
}

const std::string& Edition() {
  static const std::string e = QB_EDITION;
  return e;
}

std::string CLIVersion() { return Version() + "-" + Edition(); }

bool IsDevBuild() { return Version() == "dev"; }

}  // namespace qb::frame
