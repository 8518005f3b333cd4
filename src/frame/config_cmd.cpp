#include "frame/config_cmd.h"

#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "frame/errors.h"
#include "frame/output.h"
#include "frame/root.h"
#include "frame/settings.h"

namespace qb::frame {

base::Status ProcessCAFlag(const char* key) {
  Settings& s = Settings::Global();
  std::string value = s.GetString(key);
  if (value.empty() || !base::PathExists(value)) return base::Ok();
  auto content = base::ReadFile(value);
  if (!content)
    return base::Fail(base::Wrapf(content.error(), "failed to read CA file {}: {}", value));
  s.Set(key, *content);
  return base::Ok();
}

std::unique_ptr<cli::Command> NewConfigCmd() {
  const cli::Annotations skip = {{kSkipActionOptsInit, "true"}};
  auto group = cli::Command::New({.use = "config", .short_help = kConfigShortHelp});

  group->AddCommand(cli::Command::New({
      .use = "save",
      .short_help = "Persist the current settings to the config file",
      .example = "  quillbeam config save --control-plane localhost:1234 --artifact-cas "
                 "localhost:1235",
      .run = [](cli::Command&, const cli::Args&) -> base::Status {
        TRY(ProcessCAFlag(kKeyControlPlaneCA));
        TRY(ProcessCAFlag(kKeyCASCA));
        return Settings::Global().WriteConfig();
      },
      .annotations = skip,
  }));

  group->AddCommand(cli::Command::New({
      .use = "view",
      .short_help = "View the current CLI configuration",
      .run = [](cli::Command&, const cli::Args&) -> base::Status {
        Settings& s = Settings::Global();
        std::ostream& out = Stdout();
        out << "Config file: " << s.ConfigFileUsed().string() << "\n";
        const std::pair<const char*, const char*> rows[] = {
            {"control-plane", kKeyControlPlaneAPI},
            {"control-plane-ca", kKeyControlPlaneCA},
            {"artifact-cas", kKeyCASAPI},
            {"artifact-cas-ca", kKeyCASCA},
        };
        for (auto [flag, key] : rows) {
          std::string v = s.GetString(key);
          if (!v.empty()) out << flag << ": " << v << "\n";
        }
        // A file that turns TLS off must not go unseen.
        if (s.GetBool(kKeyInsecure)) out << "insecure: true\n";
        out.flush();
        return base::Ok();
      },
      .annotations = skip,
  }));

  group->AddCommand(cli::Command::New({
      .use = "reset",
      .short_help = "Reset the CLI configuration",
      .run = [](cli::Command&, const cli::Args&) -> base::Status {
        std::string path = Settings::Global().ConfigFileUsed().string();
        if (path.empty()) return base::Fail("no settings file in use");
        if (::unlink(path.c_str()) != 0)
          return base::Fail(SettingsFileErr(base::ErrnoError("remove " + path, errno)));
        ProcessLogger().Info("Config file removed", {{"file", path}});
        return base::Ok();
      },
      // A file that no longer parses is removed all the same.
      .annotations = {{kSkipActionOptsInit, "true"}, {kMendsSettings, "true"}},
  }));
  return group;
}

}  // namespace qb::frame
