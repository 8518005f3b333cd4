// jsonschema-suite: runs test files of the public JSON Schema test-suite
// format against the validator.
//
//   jsonschema-suite --draft draft7 --remotes SUITE/remotes [--optional]
//                    [--skip FILE] SUITE/tests/draft7
//
// Every file below --remotes is registered as "http://localhost:1234/" plus
// its path, so nothing is fetched. Folders named "optional" are read only
// with --optional, and their "format" folder with format assertion on. One
// line per failing test, then "N passed, N failed, N skipped". Exit 0 when
// nothing failed, 1 otherwise, 2 on bad usage, 77 when a PATH is missing.

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "jsonschema/jsonschema.h"
#include "jsonschema/text.h"

namespace fs = std::filesystem;
using jsonschema::Instance;
using jsonschema::Kind;

namespace {

// What main collects from the command line. --skip and PATH may be repeated and add up; for the
// other options the last one given wins.
struct Args {
  // Handed to the compiler as the default draft, and used as it stands when --draft is absent.
  jsonschema::Draft draft = jsonschema::Draft::kDraft2020;
  std::string remotes;
  bool optional = false;
  std::vector<std::string> skip_files;
  std::vector<std::string> paths;
};

// Returns the exit code for bad usage, so main can leave with "return Usage()".
int Usage() {
  std::fprintf(stderr,
               "usage: jsonschema-suite --draft draft4|draft7|draft2019-09|draft2020-12 "
               "--remotes DIR [--optional] [--skip FILE] PATH...\n");
  return 2;
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string ReadFile(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return {};
  std::string s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// A missing key and a value that is not a string both give "", so a test without a description
// still runs and is reported with a blank name.
std::string Str(Instance v, std::string_view key) {
  Instance m = v.Find(key);
  return m.Valid() && m.GetKind() == Kind::kString ? std::string(m.String()) : "";
}

// Skip entries: "FILE :: GROUP" or "FILE :: GROUP :: TEST", then "# reason".
struct Skips {
  std::set<std::string> entries;
  // Matches at three levels: "ref.json" skips the file, "ref.json :: G" a group and "ref.json :: G
  // :: T" one test. The comparison is exact, so file has to be the relative name that main prints.
  bool Has(const std::string& file, const std::string& group, const std::string& test) const {
    return entries.contains(file + " :: " + group) ||
           entries.contains(file + " :: " + group + " :: " + test) || entries.contains(file);
  }
};

Skips LoadSkips(const std::vector<std::string>& files) {
  Skips s;
  for (const std::string& f : files) {
    std::string text = ReadFile(f);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // The last line may lack a newline; it then runs to the end of the text, and pos moves to
      // the end to stop the loop.
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      // A reason starts at a blank followed by '#', so a '#' right after another character stays
      // in the name. "ref.json :: G  # slow" is cut there, and the trim below removes the blank
      // that is left.
      size_t hash = line.find(" #");
      if (line.starts_with('#')) continue;
      if (hash != std::string::npos) line = line.substr(0, hash);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
      if (!line.empty()) s.entries.insert(line);
    }
  }
  return s;
}

struct Counts {
  int passed = 0, failed = 0, skipped = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves i past the value, so the loop does not read it again as an argument. At the end of the
    // line it gives "", which --draft turns into a usage error.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--draft") {
      std::string d = value();
      if (d == "draft4") {
        a.draft = jsonschema::Draft::kDraft4;
      } else if (d == "draft7") {
        a.draft = jsonschema::Draft::kDraft7;
      } else if (d == "draft2019-09") {
        a.draft = jsonschema::Draft::kDraft2019;
      } else if (d == "draft2020-12") {
        a.draft = jsonschema::Draft::kDraft2020;
      } else {
        return Usage();
      }
    } else if (arg == "--remotes") {
      a.remotes = value();
    } else if (arg == "--optional") {
      a.optional = true;
    } else if (arg == "--skip") {
      // Has to be tested before the "--" branch below, which rejects whatever flag is left.
      a.skip_files.push_back(value());
    } else if (arg.starts_with("--")) {
      return Usage();
    } else {
      a.paths.push_back(arg);
    }
  }
  if (a.paths.empty()) return Usage();

  // Read once and kept as text, because each group gets a new compiler that needs them all again.
  std::vector<std::pair<std::string, std::string>> remotes;
  if (!a.remotes.empty() && fs::is_directory(a.remotes)) {
    for (const auto& e : fs::recursive_directory_iterator(a.remotes)) {
      if (!e.is_regular_file() || e.path().extension() != ".json") continue;
      std::string rel = fs::relative(e.path(), a.remotes).generic_string();
      remotes.emplace_back("http://localhost:1234/" + rel, ReadFile(e.path()));
    }
  }
  Skips skips = LoadSkips(a.skip_files);

  // Files, sorted, with the folder they were found under for naming.
  std::vector<std::pair<fs::path, std::string>> files;
  for (const std::string& p : a.paths) {
    // Leaves before any test has run, even when other paths exist.
    if (!fs::exists(p)) {
      std::fprintf(stderr, "jsonschema-suite: %s does not exist\n", p.c_str());
      return 77;
    }
    if (fs::is_regular_file(p)) {
      // A file named directly is known by its file name alone, and the "optional" filter is not
      // applied to it.
      files.emplace_back(p, fs::path(p).filename().string());
      continue;
    }
    for (const auto& e : fs::recursive_directory_iterator(p)) {
      if (!e.is_regular_file() || e.path().extension() != ".json") continue;
      std::string rel = fs::relative(e.path(), p).generic_string();
      // Looks only below the given PATH: with tests/draft7 the folder is left out, but naming
      // tests/draft7/optional itself reads its files without the flag.
      if (!a.optional &&
          (rel.starts_with("optional/") || rel.find("/optional/") != std::string::npos))
        continue;
      files.emplace_back(e.path(), rel);
    }
  }
  // Directory iteration has no fixed order; sorting keeps the report the same from run to run.
  std::sort(files.begin(), files.end());

  Counts total;
  for (const auto& [path, rel] : files) {
    // Tests the whole path rather than rel, so format assertion is also on when PATH points inside
    // the format folder.
    bool format_file = path.generic_string().find("/optional/format/") != std::string::npos;
    auto doc = jsonschema::Document::Parse(ReadFile(path));
    // An unreadable file counts as one failure, however many tests it holds, so the run cannot
    // exit with 0.
    if (!doc || (*doc)->Root().GetKind() != Kind::kArray) {
      std::printf("%s: cannot read the file\n", rel.c_str());
      ++total.failed;
      continue;
    }
    Instance groups = (*doc)->Root();
    for (size_t g = 0; g < groups.Size(); ++g) {
      Instance group = groups.Item(g);
      std::string gdesc = Str(group, "description");
      Instance tests = group.Find("tests");
      if (!tests.Valid() || tests.GetKind() != Kind::kArray) continue;
      jsonschema::Options opts;
      opts.default_draft = a.draft;
      if (format_file) opts.format = jsonschema::FormatMode::kAssert;
      // One compiler per group: each group registers its schema under the same name,
      // "schema.json", and must not see the one before it.
      jsonschema::Compiler compiler(opts);
      // The result is dropped on purpose, so a remote that cannot be added does not end the group.
      for (const auto& [u, text] : remotes) (void)compiler.AddResource(u, text);
      // A placeholder that one of the two branches below replaces before schema is read.
      base::Result<jsonschema::Schema> schema = base::Fail("no schema");
      auto added =
          compiler.AddResource("schema.json", jsonschema::ToJsonText(group.Find("schema")));
      if (added) {
        schema = compiler.Compile("schema.json");
      } else {
        schema = base::Fail(added.error());
      }
      for (size_t t = 0; t < tests.Size(); ++t) {
        Instance test = tests.Item(t);
        std::string tdesc = Str(test, "description");
        // Checked before the schema, so a listed test counts as skipped even when its schema does
        // not compile.
        if (skips.Has(rel, gdesc, tdesc)) {
          ++total.skipped;
          continue;
        }
        Instance valid = test.Find("valid");
        bool want = valid.Valid() && valid.GetKind() == Kind::kBoolean && valid.Boolean();
        // The compile error is held until here so that it is charged to each test of the group,
        // which keeps the totals in step with the number of tests.
        if (!schema) {
          std::printf("FAIL %s :: %s :: %s: schema does not compile: %s\n", rel.c_str(),
                      gdesc.c_str(), tdesc.c_str(), schema.error().Message().c_str());
          ++total.failed;
          continue;
        }
        base::Status r = schema->Validate(test.Find("data"));
        // Passes when the outcome agrees with "valid": success where true is wanted, or an error
        // of any kind where false is.
        if (r.has_value() == want) {
          ++total.passed;
        } else {
          std::printf("FAIL %s :: %s :: %s: expected %s\n", rel.c_str(), gdesc.c_str(),
                      tdesc.c_str(), want ? "valid" : "invalid");
          if (!r) {
            std::string msg = r.error().Message();
            // Indents the following lines of the message. The replacement is five characters long,
            // so p += 5 steps over it; a smaller step would find the same newline again and never
            // end.
            for (size_t p = 0; (p = msg.find('\n', p)) != std::string::npos; p += 5)
              msg.replace(p, 1, "\n    ");
            std::printf("    %s\n", msg.c_str());
          }
          ++total.failed;
        }
      }
    }
  }
  std::printf("%d passed, %d failed, %d skipped\n", total.passed, total.failed, total.skipped);
  return total.failed == 0 ? 0 : 1;
}
