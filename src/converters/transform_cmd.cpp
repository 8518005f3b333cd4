/*
 * Builds the `transform` command tree and runs its two fetch-and-convert subcommands. Each
 * subcommand binds its flags to a shared struct, fills a missing token or URL from the environment
 * before the run, then copies the struct into fetch options, validates them, fetches and writes.
 * Salt documents are built whole in memory, while the SonarQube report is pushed piece by piece
 * through a sink. Documents go to a file or stdout and log lines go to stderr, so stdout can be
 * piped. Errors travel back as a returned status.
 */
#include "converters/transform_cmd.h"

#include <cstdlib>
#include <memory>
#include <ostream>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "converters/salt/convert.h"
#include "converters/sonarqube/convert.h"
#include "converters/text.h"
#include "frame/build_info.h"
#include "frame/output.h"
#include "frame/root.h"

namespace qb::converters {

namespace {

// Serves both as the flag's default and as the marker by which pre_run sees that no other URL was
// chosen, so both places must use this constant.
constexpr const char* kDefaultSaltURL = "https://api.saltsecurity.com";

// Attached to the group as well as to both subcommands, so the mark does not rely on a child
// taking it over from its parent.
const cli::Annotations kNoActionOpts = {{qb::frame::kSkipActionOptsInit, "true"}};

// An unset variable and an empty one both give "", so callers test only for empty. The null check
// is needed because a std::string must not be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// With `quiet` the level is ignored and a default-constructed logger is returned, so callers can
// log without testing the flag themselves.
base::Logger ProgressLogger(bool quiet, base::Level level) {
  if (quiet) return base::Logger();
  return base::Logger::StderrWithTime(false, level);
}

// Written bytes may still sit in the stream's buffer, so an error such as a full disk may show
// only here. Success must not be reported before this check has passed.
base::Status FlushStdout() {
  std::ostream& out = qb::frame::Stdout();
  out.flush();
  if (!out) return base::Fail(base::Wrap("writing to stdout", base::Error::New("write failed")));
  return base::Ok();
}

// Passes pieces on without flushing, since a report may arrive in many of them; whoever uses the
// sink must call FlushStdout once at the end. A stream that has failed stays failed, so later
// pieces return the error too.
Sink StdoutSink() {
  return [](std::string_view piece) -> base::Status {
    std::ostream& out = qb::frame::Stdout();
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) return base::Fail(base::Wrap("writing to stdout", base::Error::New("write failed")));
    return base::Ok();
  };
}

// For a document already held in memory: one write through the sink, then the flush that it leaves
// to its caller.
base::Status WriteStdout(const std::string& content) {
  TRY(StdoutSink()(content));
  return FlushStdout();
}

// Creates or replaces `path` with mode 0600; readers never see half a file.
base::Status WriteOutputFile(const std::string& path, const std::string& content,
                             std::string_view op) {
  // `op` becomes the context of the error, which tells the user whether the evidence or the SARIF
  // file could not be written.
  auto st = base::WriteFileAtomic(path, content, 0600);
  if (!st) return base::Fail(base::Wrap(op, st.error()));
  return base::Ok();
}

// The severity table and filter rules below are plain text that this code does not read. A change
// to the mapping or to the flags has to be repeated here by hand.
constexpr const char* kSaltLong =
    R"(Fetch data from the Salt Security API and produce output ready for Quillbeam
attestation workflows. The command supports three categories of data:

  inventory       API endpoint inventory → EVIDENCE JSON (--output-file)
  posture-gaps    Posture gap findings   → SARIF 2.1.0   (--sarif-output-file)
  attackers       Attacker findings      → SARIF 2.1.0   (--sarif-output-file)

By default all categories are fetched. Use --categories to select specific ones.
When posture-gaps or attackers are included, a SARIF report is produced.
When inventory is included, an EVIDENCE JSON is produced.

Severity Mapping (Salt → SARIF):

  Salt Severity   SARIF Level   security-severity (CVSS scale)
  ─────────────   ───────────   ──────────────────────────────
  Critical        error         9.5
  High            error         8.0
  Medium          warning       5.5
  Low             note          2.5
  Info            note          0.1  (non-zero to stay visible in tooling)

Posture gap severity comes from the Salt "severity" field. Attacker severity
comes from the Salt "rulesSeverity" field. SARIF levels follow the SARIF v2.1.0
specification (3.27.10). The security-severity scores are aligned to CVSS v3.1
qualitative bands (5) since Salt does not provide native CVSS scores.

Source Filtering:

  Salt exposes two independent filter axes on the inventory API:

    --source-type   Salt's sourceTypes field (e.g. Surface, "Surface Traffic")
    --source        Salt's sources field — the collector origin (e.g. sensor)

  Each axis maps to a distinct column in the Salt UI. For example, the same
  endpoint may have sourceType="Surface" and source="sensor". Pass both flags
  to intersect (Salt does the AND server-side); pass either independently to
  filter on that axis alone. Values must match Salt's exact casing.

  When either flag is set, posture gaps are filtered client-side by
  (host, path, method) against the resulting inventory, and attackers are
  filtered by api.id. Omit both to include everything.)";

// A raw string keeps the backslash at a line's end as a character to print; in an ordinary literal
// it would join the two lines.
constexpr const char* kSaltExample = R"(  # Fetch everything: inventory + posture gaps + attackers
  quillbeam transform salt \
    --token $SALT_TOKEN \
    --label prod \
    --output-file salt-inventory.json \
    --sarif-output-file salt-findings.sarif

  # Only posture gaps with severity filter
  quillbeam transform salt \
    --token $SALT_TOKEN \
    --categories posture-gaps \
    --severity Critical,High \
    --sarif-output-file salt-gaps.sarif

  # Only attackers
  quillbeam transform salt \
    --token $SALT_TOKEN \
    --label prod \
    --categories attackers \
    --attacker-status open,fixing \
    --sarif-output-file salt-attackers.sarif

  # Only endpoints with active sensor traffic (collector origin)
  quillbeam transform salt \
    --token $SALT_TOKEN \
    --label production \
    --source sensor \
    --output-file salt-inventory.json \
    --sarif-output-file salt-findings.sarif

  # Use in attestation workflow
  quillbeam attestation init --workflow api-monitoring
  quillbeam transform salt \
    --token $SALT_TOKEN \
    --label prod \
    --output-file salt-inventory.json \
    --sarif-output-file salt-findings.sarif
  quillbeam attestation add --name salt-inventory --value salt-inventory.json
  quillbeam attestation add --name salt-findings --value salt-findings.sarif
  quillbeam attestation push)";

// The text names SECURITY as the default for --software-qualities, so it has to change together
// with the default registered in NewTransformSonarQubeCmd.
constexpr const char* kSonarLong =
    R"(Fetch issues and hotspots from the SonarQube REST API, enrich them
with CWE IDs, and produce SARIF 2.1.0 output ready for Quillbeam attestation workflows.

The output is compatible with existing SARIF policies (cwe-top25, owasp-top10-2025, sast).

By default only security-quality issues are fetched (--software-qualities SECURITY).
To cover dead/unreachable/unused code, broaden --software-qualities to include
MAINTAINABILITY,RELIABILITY or target the specific rule keys with --rules. For
SonarQube's security-sensitive buffer-function rules, include low-priority hotspots
with --hotspot-priorities HIGH,MEDIUM,LOW.)";

constexpr const char* kSonarExample = R"(  # Basic usage
  quillbeam transform sonarqube \
    --url https://sonarqube.example.com \
    --project my-project \
    --branch main \
    --token $SONARQUBE_TOKEN \
    --output-file sonarqube-results.sarif

  # Use in attestation workflow
  quillbeam attestation init --workflow my-workflow
  quillbeam transform sonarqube \
    --url $SONARQUBE_URL \
    --project $PROJECT_KEY \
    --branch $BRANCH \
    --output-file sq-results.sarif
  quillbeam attestation add --name sast-scan --value sq-results.sarif
  quillbeam attestation push

  # Using environment variables
  export SONARQUBE_URL=https://sonarqube.example.com
  export SONARQUBE_TOKEN=xqvzlwe
  quillbeam transform sonarqube --project my-project --branch main --output-file results.sarif

  # Cover dead/unreachable/unused code (broaden software qualities)
  quillbeam transform sonarqube \
    --url $SONARQUBE_URL --project my-project --branch main \
    --software-qualities MAINTAINABILITY,RELIABILITY \
    --output-file dead-code.sarif

  # Target specific dead-code rule keys precisely
  quillbeam transform sonarqube \
    --url $SONARQUBE_URL --project my-project --branch main \
    --software-qualities SECURITY,RELIABILITY,MAINTAINABILITY \
    --rules csharpsquid:S1144,cpp:S1144 \
    --output-file dead-code.sarif

  # Cover security-sensitive buffer functions (C/C++): include low-priority hotspots
  quillbeam transform sonarqube \
    --url $SONARQUBE_URL --project my-project --branch main \
    --hotspot-priorities HIGH,MEDIUM,LOW \
    --output-file buffer-functions.sarif)";

// The certificate goes unchecked while the token is still sent: say so.
void WarnInsecure() {
  // This goes to a logger of its own rather than through ProgressLogger, so the warning still
  // appears under --quiet.
  static constexpr std::string_view kMsg =
      "WARNING: --insecure: the server's TLS certificate is not verified, and the API token is "
      "sent to whoever answers\n";
  // Cuts the final newline off the text, so the logger receives a bare message.
  base::Logger::Stderr(false, base::Level::kWarn).Warn(kMsg.substr(0, kMsg.size() - 1));
}

// Only the list entries are lowered, so `want` must already be lower case: "Inventory" in the list
// matches "inventory", but a `want` of "Inventory" could never match. An empty list gives false.
bool AnyEqualFold(const std::vector<std::string>& list, std::string_view want) {
  for (const auto& c : list)
    if (Lower(c) == want) return true;
  return false;
}

// Holds the flag text as typed; lists stay comma-separated strings until RunSalt splits them. The
// flags write straight into these fields, and pre_run may then replace an empty token or the URL.
struct SaltFlags {
  std::string url, token, label, host_filter, source_type, source, categories, severity, gap_status,
      attacker_status, output_file, sarif_output_file;
  bool insecure = false, dry_run = false, quiet = false;
};

// The same arrangement for SonarQube. `enrich_cwes` is the one switch that starts on, in step with
// the default given to its flag.
struct SonarFlags {
  std::string url, project, branch, token, impact_severities, software_qualities, rules,
      hotspot_priorities, issue_statuses, categories, output_file;
  bool enrich_cwes = true, insecure = false, dry_run = false, quiet = false;
};

// Runs in a fixed order: options, validation, fetch, then either a summary or the documents. `cmd`
// is needed only to look up the debug flag, which is not part of SaltFlags.
base::Status RunSalt(cli::Command& cmd, const SaltFlags& f) {
  salt::FetchOptions o;
  // "Critical, High," becomes {"Critical", "High"}, and a flag left empty becomes an empty list.
  o.categories = SplitCSV(f.categories);
  o.labels = SplitCSV(f.label);
  o.severities = SplitCSV(f.severity);
  o.gap_statuses = SplitCSV(f.gap_status);
  o.attacker_statuses = SplitCSV(f.attacker_status);
  o.url = f.url;
  o.token = f.token;
  o.host_filter = f.host_filter;
  o.insecure = f.insecure;
  // Unlike the lists above, these two filters are passed on unsplit, so a comma or a space stays
  // part of the value.
  o.source_type = f.source_type;
  o.source = f.source;
  // A rejected option set returns here, before the insecure warning and before the fetch.
  TRY(salt::Validate(o));
  // The lookup can fail, hence the test before the dereference; a failed lookup counts as debug
  // being off.
  auto debug = cmd.GetBool("debug");
  base::Logger log =
      ProgressLogger(f.quiet, debug && *debug ? base::Level::kDebug : base::Level::kInfo);
  if (f.insecure) WarnInsecure();
  salt::FetchedData data = TRY(salt::Fetch(o, log));
  // Decided by what was asked for, not by what came back, so a requested category with no records
  // does not switch its document off.
  const bool want_inventory = AnyEqualFold(o.categories, "inventory");
  // Posture gaps and attackers share one SARIF report, so either of them is enough to call for it.
  const bool want_sarif =
      AnyEqualFold(o.categories, "posture-gaps") || AnyEqualFold(o.categories, "attackers");
  // Returns ahead of the stdout conflict check below, so a dry run with the default categories
  // needs no output flag. The numbers are the sizes of the fetched lists; no document is built.
  if (f.dry_run) {
    base::LogFields fields;
    if (want_inventory)
      fields.emplace_back("endpoints",
                          static_cast<unsigned long>(data.endpoints ? data.endpoints->size() : 0));
    // Both counts are logged even if only one of the categories was requested. A null list counts
    // as 0, so posture gaps alone can still print attackers=0.
    if (want_sarif) {
      fields.emplace_back("posture_gaps", static_cast<unsigned long>(
                                              data.posture_gaps ? data.posture_gaps->size() : 0));
      fields.emplace_back("attackers",
                          static_cast<unsigned long>(data.attackers ? data.attackers->size() : 0));
    }
    log.Info("dry run complete", fields);
    return base::Ok();
  }
  // Time and version are taken once, so the evidence document and the SARIF report of one run
  // carry the same values.
  const sarif::ZonedTime now = sarif::Now();
  const std::string version = qb::frame::Version();
  if (want_inventory) {
    // Two JSON documents in a row on stdout could not be parsed as one. A single file flag
    // resolves it: with only --output-file set, the SARIF report has stdout to itself. The check
    // comes before the first write, so a refused run leaves no output behind.
    if (want_sarif && f.output_file.empty() && f.sarif_output_file.empty())
      return base::Fail(
          "cannot write both EVIDENCE JSON and SARIF to stdout; use --output-file and/or "
          "--sarif-output-file");
    // The inventory is built and written before the SARIF step starts. If that later step fails,
    // the command returns an error but the inventory output is already in place.
    salt::TransformResult ev = TRY(salt::Transform(&data, version, now));
    if (!f.output_file.empty()) {
      TRY(WriteOutputFile(f.output_file, ev.content, "writing EVIDENCE output file"));
      // Reached only once the file has been written, since TRY returns early on failure. The
      // stdout branch logs nothing.
      log.Info("EVIDENCE JSON output written", {{"file", f.output_file},
                                                {"endpoints", ev.summary.total_endpoints},
                                                {"hosts", ev.summary.unique_hosts},
                                                {"labels", ev.summary.unique_labels}});
    } else {
      TRY(WriteStdout(ev.content));
    }
  }
  if (want_sarif) {
    // Reads the same fetched data as the inventory step, so nothing is requested a second time for
    // the second document.
    salt::TransformResult rep = TRY(salt::TransformSARIF(&data, version, now));
    if (!f.sarif_output_file.empty()) {
      TRY(WriteOutputFile(f.sarif_output_file, rep.content, "writing SARIF output file"));
      log.Info("SARIF output written", {{"file", f.sarif_output_file},
                                        {"posture_gaps", rep.summary.total_posture_gaps},
                                        {"attackers", rep.summary.total_attackers},
                                        {"rules", rep.summary.total_rules},
                                        {"cwes", rep.summary.total_cwes}});
    } else {
      TRY(WriteStdout(rep.content));
    }
  }
  return base::Ok();
}

// The fetched records, left to the process exit: freeing a large project's
// hundreds of thousands of records one by one costs more than the rest of
// the exit. Kept reachable, so leak checkers stay quiet.
const sonarqube::FetchedData& KeepUntilExit(sonarqube::FetchedData data) {
  // The pointer is static and never deleted, so no destructor runs at exit. Holding records
  // through unique_ptr means that growth of the vector moves pointers only, and references
  // returned by earlier calls stay valid.
  static auto* kept = new std::vector<std::unique_ptr<sonarqube::FetchedData>>();
  kept->push_back(std::make_unique<sonarqube::FetchedData>(std::move(data)));
  return *kept->back();
}

// Sends one report to one of three destinations: a sink that discards it, stdout or a file. The
// conversion is shared, and only the sink differs.
base::Status RunSonar(const SonarFlags& f) {
  sonarqube::FetchOptions o;
  o.impact_severities = SplitCSV(f.impact_severities);
  o.software_qualities = SplitCSV(f.software_qualities);
  o.rules = SplitCSV(f.rules);
  o.hotspot_priorities = SplitCSV(f.hotspot_priorities);
  o.issue_statuses = SplitCSV(f.issue_statuses);
  o.categories = SplitCSV(f.categories);
  o.url = f.url;
  o.project_key = f.project;
  o.branch = f.branch;
  o.token = f.token;
  o.enrich_cwes = f.enrich_cwes;
  o.insecure = f.insecure;
  // Stops a bad option set, such as one without a URL, before a request is sent.
  TRY(sonarqube::Validate(o));
  // The level is fixed at trace, so debug lines such as "fetched issues page" appear without a
  // debug flag, unlike in RunSalt. Only --quiet silences them.
  base::Logger log = ProgressLogger(f.quiet, base::Level::kTrace);
  if (f.insecure) WarnInsecure();
  // The reference points into storage that outlives this function, so the lambda below can capture
  // it by reference.
  const sonarqube::FetchedData& data = KeepUntilExit(TRY(sonarqube::Fetch(o, log)));
  // A large project's report runs to hundreds of megabytes: it streams to
  // its destination rather than being held whole.
  auto transform = [&](const Sink& sink) -> base::Result<base::LogFields> {
    // TRY returns from the lambda here, not from RunSonar. An error raised by the sink comes back
    // as the lambda's result, and the TRY around each call then ends the run. The totals are
    // returned because they are known only after the report has been written.
    sonarqube::TransformSummary s =
        TRY(sonarqube::WriteSARIF(&data, qb::frame::Version(), sarif::Now(), sink));
    return base::LogFields{
        {"results", s.total_results}, {"rules", s.total_rules}, {"cwes", s.total_cwes}};
  };
  if (f.dry_run) {
    // The whole report is generated and each piece thrown away, so conversion errors still surface
    // and the totals match those of a real run. The output file is not created, even if
    // --output-file is set.
    base::LogFields summary = TRY(transform([](std::string_view) { return base::Ok(); }));
    log.Info("dry run complete", summary);
    return base::Ok();
  }
  // The sink does not flush, so the flush result decides whether the command succeeds.
  if (f.output_file.empty()) {
    TRY(transform(StdoutSink()));
    return FlushStdout();
  }
  // Opened before the conversion starts, so a path that cannot be created fails without generating
  // a large report first.
  auto file = base::AtomicFile::Create(f.output_file, 0600);
  if (!file) return base::Fail(base::Wrap("writing output file", file.error()));
  base::LogFields summary = TRY(transform([&](std::string_view piece) -> base::Status {
    // Creating, writing and committing share one error prefix, so the user sees the same "writing
    // output file" at whichever stage it fails.
    if (auto st = file->Write(piece); !st)
      return base::Fail(base::Wrap("writing output file", st.error()));
    return base::Ok();
  }));
  // Reached only if the whole report was accepted. An error in the conversion returns earlier, so
  // a partial report is not committed to the target path.
  if (auto st = file->Commit(); !st)
    return base::Fail(base::Wrap("writing output file", st.error()));
  // Put at the front so the log line names the file before the counts.
  summary.insert(summary.begin(), base::LogField("file", f.output_file));
  log.Info("SARIF output written", summary);
  return base::Ok();
}

}  // namespace

// The flags keep raw pointers into the struct, while both lambdas hold a shared_ptr to it. Those
// captures keep the struct alive after this function returns, so they must not be turned into
// references to the local `f`.
std::unique_ptr<cli::Command> NewTransformSaltCmd() {
  auto f = std::make_shared<SaltFlags>();
  auto cmd = cli::Command::New({
      .use = "salt",
      .short_help = "Fetch Salt Security data and produce EVIDENCE JSON and/or SARIF output",
      .long_help = kSaltLong,
      .example = kSaltExample,
      .pre_run = [f](cli::Command& c, const cli::Args&) -> base::Status {
        // The order is --token, then SALT_TOKEN, then the longer name. An empty value counts as
        // missing and falls through to the next source.
        if (f->token.empty()) f->token = Env("SALT_TOKEN");
        if (f->token.empty()) f->token = Env("QUILLBEAM_TRANSFORM_SALT_TOKEN");
        // The URL has a non-empty default, so emptiness cannot show whether the user chose it;
        // Changed() can. An explicit --url therefore wins over both variables, even if it repeats
        // the default. The looked-up name must match the flag registered below, as the result is
        // dereferenced directly.
        if (!c.Flags().Lookup("url")->Changed()) {
          if (auto v = Env("SALT_URL"); !v.empty()) f->url = v;
          // Without SALT_URL the value is still the default, which lets the second variable in.
          // With SALT_URL=A and the longer variable set to B, the URL is A by now and B is not
          // read.
          if (f->url.empty() || f->url == kDefaultSaltURL)
            if (auto v = Env("QUILLBEAM_TRANSFORM_SALT_URL"); !v.empty()) f->url = v;
        }
        return base::Ok();
      },
      .run = [f](cli::Command& c, const cli::Args&) { return RunSalt(c, *f); },
      .annotations = kNoActionOpts,
  });
  auto& fl = cmd->Flags();
  // Registration runs before the command line is parsed, and pre_run after it, so pre_run can ask
  // this flag whether it was changed.
  fl.StringVar(&f->url, "url", "", kDefaultSaltURL, "Salt Security API URL (env: SALT_URL)");
  fl.StringVar(&f->token, "token", "", "", "Salt Security API token (env: SALT_TOKEN)");
  fl.StringVar(&f->label, "label", "", "", "Comma-separated label filters for endpoint scoping");
  fl.StringVar(&f->host_filter, "host-filter", "", "", "Host address filter (regex)");
  fl.StringVar(&f->source_type, "source-type", "", "",
               "Filter by Salt's sourceTypes field (e.g. Surface, \"Surface Traffic\"). Must match "
               "Salt's exact casing.");
  fl.StringVar(&f->source, "source", "", "",
               "Filter by Salt's sources field — the collector origin (e.g. sensor).");
  fl.BoolVar(&f->insecure, "insecure", "", false, "Skip TLS certificate verification");
  // The default asks for both kinds of document, so a plain run needs at least one of the two file
  // flags, or --dry-run.
  fl.StringVar(&f->categories, "categories", "", "inventory,posture-gaps,attackers",
               "Categories to fetch: inventory,posture-gaps,attackers");
  fl.StringVar(&f->severity, "severity", "", "",
               "Comma-separated posture gap severities: Critical,High,Medium,Low,Info");
  fl.StringVar(&f->gap_status, "gap-status", "", "",
               "Comma-separated posture gap statuses: Open,InProcess,Resolved,Ignored");
  fl.StringVar(&f->attacker_status, "attacker-status", "", "",
               "Comma-separated attacker statuses: open,fixing,resolved,ignored");
  fl.StringVar(&f->output_file, "output-file", "", "",
               "EVIDENCE JSON output file path for inventory (default: stdout)");
  fl.StringVar(&f->sarif_output_file, "sarif-output-file", "", "",
               "SARIF output file path for posture gaps and attackers (default: stdout)");
  fl.BoolVar(&f->dry_run, "dry-run", "", false, "Fetch and transform but only show summary");
  fl.BoolVar(&f->quiet, "quiet", "q", false, "Suppress progress output");
  return cmd;
}

// Has the same ownership scheme as the Salt command: the lambdas keep alive the struct that the
// flags write into.
std::unique_ptr<cli::Command> NewTransformSonarQubeCmd() {
  auto f = std::make_shared<SonarFlags>();
  auto cmd = cli::Command::New({
      .use = "sonarqube",
      .short_help = "Transform SonarQube issues and hotspots into SARIF format",
      .long_help = kSonarLong,
      .example = kSonarExample,
      .pre_run = [f](cli::Command&, const cli::Args&) -> base::Status {
        if (f->token.empty()) f->token = Env("SONARQUBE_TOKEN");
        if (f->token.empty()) f->token = Env("QUILLBEAM_TRANSFORM_SONARQUBE_TOKEN");
        // This URL has no default, so an empty string is enough to show that it is missing and no
        // Changed() test is needed. If it is still empty after both variables, validation in
        // RunSonar reports it.
        if (f->url.empty()) f->url = Env("SONARQUBE_URL");
        if (f->url.empty()) f->url = Env("QUILLBEAM_TRANSFORM_SONARQUBE_URL");
        return base::Ok();
      },
      .run = [f](cli::Command&, const cli::Args&) { return RunSonar(*f); },
      .annotations = kNoActionOpts,
  });
  auto& fl = cmd->Flags();
  fl.StringVar(&f->url, "url", "", "", "SonarQube server URL (env: SONARQUBE_URL)");
  fl.StringVar(&f->project, "project", "", "", "SonarQube project key");
  fl.StringVar(&f->branch, "branch", "", "", "Branch name");
  fl.StringVar(&f->token, "token", "", "", "SonarQube auth token (env: SONARQUBE_TOKEN)");
  fl.StringVar(&f->impact_severities, "impact-severities", "", "HIGH,MEDIUM,LOW",
               "Comma-separated impact severities to include (valid: HIGH, MEDIUM, LOW)");
  // The default is narrower than the valid set, so reliability and maintainability issues are
  // fetched only on request.
  fl.StringVar(&f->software_qualities, "software-qualities", "", "SECURITY",
               "Comma-separated Clean Code software qualities to include (valid: SECURITY, "
               "RELIABILITY, MAINTAINABILITY)");
  fl.StringVar(&f->rules, "rules", "", "",
               "Comma-separated rule keys to restrict the issue fetch (e.g. "
               "csharpsquid:S1144,cpp:S1144)");
  // LOW is left out of the default; the help text above tells users to add it for buffer-function
  // hotspots.
  fl.StringVar(&f->hotspot_priorities, "hotspot-priorities", "", "HIGH,MEDIUM",
               "Comma-separated hotspot priorities to include");
  fl.StringVar(&f->issue_statuses, "issue-statuses", "", "OPEN",
               "Comma-separated issue statuses to include");
  fl.StringVar(&f->categories, "categories", "", "security,hotspots",
               "Categories to fetch: security,hotspots");
  fl.BoolVar(&f->enrich_cwes, "enrich-cwes", "", true, "Enrich issues with CWE IDs from rules API");
  fl.BoolVar(&f->insecure, "insecure", "", false, "Skip TLS certificate verification");
  fl.StringVar(&f->output_file, "output-file", "", "", "Output file path (default: stdout)");
  fl.BoolVar(&f->dry_run, "dry-run", "", false, "Fetch and transform but only show summary");
  fl.BoolVar(&f->quiet, "quiet", "q", false, "Suppress progress output");
  return cmd;
}

// The group has no run function of its own; the work lies in the two subcommands, whose ownership
// passes to it through AddCommand.
std::unique_ptr<cli::Command> NewTransformCmd() {
  auto cmd = cli::Command::New({
      .use = "transform",
      .short_help = "Transform third-party tool output into standard formats",
      .long_help =
          "Transform data from third-party security and quality tools into standard formats\n"
          "(SARIF, CycloneDX) ready for Quillbeam attestation workflows.\n\n"
          "Each subcommand targets a specific tool integration.",
      .annotations = kNoActionOpts,
  });
  cmd->AddCommand(NewTransformSonarQubeCmd());
  cmd->AddCommand(NewTransformSaltCmd());
  return cmd;
}

}  // namespace qb::converters
