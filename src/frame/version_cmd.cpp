#include "frame/version_cmd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/files.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "controlplane/v1/status.grpc.pb.h"
#include "frame/build_info.h"
#include "frame/connection.h"
#include "frame/output.h"
#include "frame/root.h"

namespace qb::frame {

namespace pb = controlplane::v1;

std::unique_ptr<cli::Command> NewVersionCmd() {
  return cli::Command::New({
      .use = "version",
      .short_help = "Command line version",
      .run = [](cli::Command&, const cli::Args&) -> base::Status {
        std::string server = kUnknownVersion;
        if (ActionsOpts* opts = GlobalActionOpts(); opts && opts->cp_connection) {
          // Any failure leaves the server version unknown; the command still
          // succeeds.
          auto info =
              opts->cp_connection->Call(&pb::StatusService::Stub::Infoz, pb::InfozRequest{});
          if (info) server = info->version();
        }
        if (Flags().output == "json") {
          base::Json j = {{"client", Version()}, {"server", server}};
          return EncodeJSONToWriter(j, Stdout());
        }
        Stdout() << "Client Version: " << Version() << "\n"
                 << "Server Version: " << base::EscapeControl(server, false) << "\n";
        return base::Ok();
      },
  });
}

base::Result<std::string> ExecutableDigest() {
  // The running image itself, even when its file was replaced since.
  const std::string path = "/proc/self/exe";
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::ErrnoError("open " + path, errno));
  base::Sha256 h;
  std::string buf(1 << 16, '\0');
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    h.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
    if (in.eof()) break;
  }
  if (in.bad()) return base::Fail(base::ErrnoError("read " + path, errno));
  return h.Digest();
}

base::Result<ExecutableInfoRecord> ExecutableInfo() {
  std::string raw = TRY(ExecutableDigest());
  return ExecutableInfoRecord{Version(), "sha256:" + base::HexEncode(raw)};
}

}  // namespace qb::frame
