// jsonschema-validate: validates JSON documents against a schema.
//
//   jsonschema-validate [--draft 4|7|2019-09|2020-12] [--format assert|annotate]
//                       [--resource FILE]... [--output text|basic] SCHEMA DOC...
//
// Resources are registered under their "$id" ("id" in draft 4), or their
// file name when they have none; nothing is fetched. SCHEMA is compiled
// once. Text output prints "DOC: valid" or "DOC: invalid" and the failure
// indented by two spaces; basic output one JSON line per DOC. Exit 0 when
// all are valid, 1 when any is invalid, 2 on bad usage or a schema or
// document that cannot be read or compiled.

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jsonschema/jsonschema.h"

namespace {

int Usage(const std::string& why = "") {
  if (!why.empty()) std::fprintf(stderr, "jsonschema-validate: %s\n", why.c_str());
  std::fprintf(
      stderr,
      "usage: jsonschema-validate [--draft 4|7|2019-09|2020-12] [--format assert|annotate]\n"
      "                           [--resource FILE]... [--output text|basic] SCHEMA DOC...\n");
  return 2;
}

// The whole file in one buffer sized up front: documents run to tens of
// megabytes, and growing a buffer chunk by chunk costs as much as parsing.
base::Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Failf("open {}: {}", path, std::strerror(errno));
  struct stat st;
  size_t size = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<size_t>(st.st_size);
  std::string out;
  int err = 0;
  // Read straight into the string's storage, without clearing it first.
  auto fill = [&](size_t want) {
    size_t have = out.size();
    out.resize_and_overwrite(have + want, [&](char* p, size_t n) {
      size_t got = have;
      while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) err = errno;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      return got;
    });
    return out.size() == have + want;
  };
  // A file that grew, or one without a size (a pipe), is read on in chunks;
  // a probe read tells whether anything follows before the buffer grows.
  if (fill(size)) {
    for (;;) {
      char probe[4096];
      ssize_t r = ::read(fd, probe, sizeof probe);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) err = errno;
      if (r <= 0) break;
      out.append(probe, static_cast<size_t>(r));
      if (!fill(1 << 20)) break;
    }
  }
  ::close(fd);
  if (err) return base::Failf("read {}: {}", path, std::strerror(err));
  return out;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "jsonschema-validate: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  jsonschema::Options opts;
  std::vector<std::string> resources, positional;
  std::string output = "text";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--draft") {
      if (!value(v)) return Usage("--draft needs a value");
      if (v == "4") {
        opts.default_draft = jsonschema::Draft::kDraft4;
      } else if (v == "7") {
        opts.default_draft = jsonschema::Draft::kDraft7;
      } else if (v == "2019-09") {
        opts.default_draft = jsonschema::Draft::kDraft2019;
      } else if (v == "2020-12") {
        opts.default_draft = jsonschema::Draft::kDraft2020;
      } else {
        return Usage(fmt::format("unknown draft {:?}", v));
      }
    } else if (arg == "--format") {
      if (!value(v)) return Usage("--format needs a value");
      if (v == "assert") {
        opts.format = jsonschema::FormatMode::kAssert;
      } else if (v == "annotate") {
        opts.format = jsonschema::FormatMode::kAnnotate;
      } else {
        return Usage(fmt::format("unknown format mode {:?}", v));
      }
    } else if (arg == "--resource") {
      if (!value(v)) return Usage("--resource needs a file");
      resources.push_back(v);
    } else if (arg == "--output") {
      if (!value(v) || (v != "text" && v != "basic")) return Usage("--output is text or basic");
      output = v;
    } else if (arg.starts_with("--") && arg != "--") {
      return Usage(fmt::format("unknown flag {}", arg));
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 2) return Usage();

  jsonschema::Compiler compiler(opts);
  // A text is registered under its file name; the "$id" inside it names it
  // as well, which is what references use.
  auto add = [&](const std::string& path) -> base::Result<std::string> {
    std::string text = TRY(ReadWhole(path));
    TRY(compiler.AddResource(path, std::move(text)));
    return path;
  };
  for (const std::string& r : resources) {
    auto added = add(r);
    if (!added) return Fail(fmt::format("reading {}: {}", r, added.error().Message()));
  }
  auto name = add(positional[0]);
  if (!name) return Fail(fmt::format("reading {}: {}", positional[0], name.error().Message()));
  auto schema = compiler.Compile(*name);
  if (!schema) return Fail(schema.error().Message());

  int rc = 0;
  for (size_t i = 1; i < positional.size(); ++i) {
    const std::string& path = positional[i];
    auto text = ReadWhole(path);
    if (!text) return Fail(fmt::format("reading {}: {}", path, text.error().Message()));
    auto doc = jsonschema::Document::Parse(std::move(*text));
    if (!doc) return Fail(fmt::format("reading {}: {}", path, doc.error().Message()));
    base::Status result = schema->Validate((*doc)->Root());
    const jsonschema::ValidationError* err =
        result ? nullptr : base::As<jsonschema::ValidationError>(result.error());
    if (!result && !err)
      return Fail(fmt::format("validating {}: {}", path, result.error().Message()));
    if (!result) rc = 1;
    if (output == "basic") {
      base::Json line = {{"document", path}, {"valid", result.has_value()}};
      line["errors"] = err ? jsonschema::BasicOutput(*err)["errors"] : base::Json::array();
      std::printf("%s\n", line.dump(-1, ' ', false, base::Json::error_handler_t::replace).c_str());
    } else if (result) {
      std::printf("%s: valid\n", path.c_str());
    } else {
      std::string indented = "  " + jsonschema::TextOutput(*err);
      for (size_t p = 0; (p = indented.find('\n', p)) != std::string::npos; p += 3)
        indented.replace(p, 1, "\n  ");
      std::printf("%s: invalid\n%s\n", path.c_str(), indented.c_str());
    }
  }
  return rc;
}
