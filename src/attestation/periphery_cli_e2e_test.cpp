// attestation event, artifact upload/download and discover, run as a person
// would run them against the fake control plane and artifact store.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "attestation/artifact_cmd.h"
#include "attestation/cli_test_fixture.h"
#include "attestation/event_cmd.h"
#include "attestation/setup.h"
#include "base/hash.h"
#include "controlplane/v1/cas_credentials.pb.h"
#include "controlplane/v1/referrer.pb.h"
#include "controlplane/v1/workflow_run.pb.h"
#include "fakecp/referrer_fake.h"
#include "frame/connection.h"
#include "harness/command_line.h"

namespace qb::attestation {
namespace {

namespace fs = std::filesystem;
namespace pb = controlplane::v1;

using cli_test::Outcome;
using namespace std::string_literals;

using harness::Has;

// Parsing and checking are separate steps: ParseRunEventProgress reports a missing partner flag or
// a bad number, and ValidateRunEventProgress judges the range of a pair that parsed. The table
// below runs both as one.
TEST(RunEventFlags, StatusAndProgressParsing) {
  EXPECT_EQ(*ParseRunEventStatus("skipped"), pb::WorkflowRunEvent::STATUS_SKIPPED);
  // Matching is case sensitive, so "Started" is refused although "started" is in the list.
  auto bad = ParseRunEventStatus("Started");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid status \"Started\", valid options are started, succeeded, failed, canceled, "
            "skipped");

  struct Case {
    bool cur_given, tot_given;
    std::string cur, tot;
    std::string error;  // empty: accepted (as parsed and as checked)
  };
  // The accepted range is 0 <= current <= total with a total above zero: 0/500 and 500/500 pass,
  // while 600/500, -1/5 and 0/0 parse as numbers and fail only in the range check.
  const Case kCases[] = {
      {true, false, "5", "", "set both --current and --total, or neither"},
      {false, true, "", "500", "set both --current and --total, or neither"},
      {true, true, "", "500",
       "invalid --current \"\": strconv.ParseInt: parsing \"\": invalid syntax"},
      {true, true, "1", "x",
       "invalid --total \"x\": strconv.ParseInt: parsing \"x\": invalid syntax"},
      {true, true, "600", "500", "invalid progress"},
      {true, true, "-1", "5", "invalid progress"},
      {true, true, "0", "0", "invalid progress"},
      {true, true, "0", "500", ""},
      {true, true, "500", "500", ""},
  };
  for (const auto& c : kCases) {
    auto p = ParseRunEventProgress(c.cur_given, c.tot_given, c.cur, c.tot);
    // Folds three outcomes into one status: a parse error is carried over, a parse that gives no
    // pair counts as success, and a parsed pair gets the verdict of the range check.
    base::Status st =
        p ? (*p ? ValidateRunEventProgress(**p) : base::Ok()) : base::Status(base::Fail(p.error()));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.cur << "/" << c.tot << ": " << st.error().Message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which is there only if
      // the case failed as it should.
      ASSERT_FALSE(st) << c.cur << "/" << c.tot;
      EXPECT_TRUE(Has(st.error().Message(), c.error)) << st.error().Message();
    }
  }
  // Leaving out both flags is a success without a value, so callers must test the inner optional
  // before they read the progress.
  auto none = ParseRunEventProgress(false, false, "", "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// SlashBase cuts at forward slashes only, so a name with backslashes comes back whole.
// DownloadOutputPath cuts at both kinds, which is why the same "a\\b\\c.txt" ends up as c.txt.
TEST(ArtifactNames, StoredNamesAndDownloadPaths) {
  EXPECT_EQ(SlashBase("dir/report.json"), "report.json");
  EXPECT_EQ(SlashBase("dir/sub/"), "sub");
  EXPECT_EQ(SlashBase(""), ".");
  EXPECT_EQ(SlashBase("///"), "/");
  EXPECT_EQ(SlashBase("a\\b\\c.txt"), "a\\b\\c.txt");

  const std::string hex(64, 'a');
  EXPECT_EQ(*DownloadOutputPath("/out", "a\\b\\c.txt", hex), "/out/c.txt");
  // Only the last component survives, so parent steps in a stored name cannot lead out of the
  // chosen directory.
  EXPECT_EQ(*DownloadOutputPath("/out", "../../etc/passwd", hex), "/out/passwd");
  // Names that would replace a hidden file, name a stream or hold control
  // characters take the digest instead.
  for (const char* odd : {".bashrc", "dir/.ssh", "a:b", "tab\there", "x\x7f"}) {
    EXPECT_EQ(*DownloadOutputPath("/out", odd, hex), "/out/" + hex) << odd;
  }
  // Nothing usable is left of these names once they are cut to their last component ("a/.." leaves
  // ".."). They are errors, not a case for the digest fallback, and the message points the user to
  // --output.
  for (const char* bad : {".", "..", "/", "\\\\", "a/..", ""}) {
    auto r = DownloadOutputPath("/out", bad, hex);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Has(r.error().Message(), "set an output file with --output")) << bad;
  }
}

// Event runs the command on the fixture's state file, and Events decodes what reached the fake
// control plane. Tests compare the two sides: what the user was told and what was sent.
class PeripheryCLI : public cli_test::CLIFixture {
 protected:
  Outcome Event(std::vector<std::string> extra) {
    std::vector<std::string> a = {"attestation", "event", "--local-state-path", state_};
    a.insert(a.end(), extra.begin(), extra.end());
    return Exec(a);
  }
  // Builds a new list on each call, so a size taken before a command can be compared with one
  // taken after it.
  std::vector<pb::AttestationServiceRecordEventRequest> Events() {
    std::vector<pb::AttestationServiceRecordEventRequest> out;
    for (const auto& c : cp_->Calls(fakecp::kRecordEvent))
      out.push_back(c.Request<pb::AttestationServiceRecordEventRequest>());
    return out;
  }
};

// A failed event must not fail the job that reports it: each case exits with 0, explains itself on
// standard error and sends no request.
TEST_F(PeripheryCLI, EventWarnsAndExitsZeroOnEveryFailure) {
  struct Case {
    std::vector<std::string> args;
    std::string warning;
  };
  // Init is not run here, so the order of checks shows: bad flags are reported before the missing
  // state is noticed. Only the last case, whose flags are all valid, gets as far as the state.
  const Case kCases[] = {
      {{"--step", "scan", "--status", "started", "extra"},
       "the event was not recorded: unexpected arguments [\"extra\"], set the step with --step"},
      {{"--status", "started"}, "the event was not recorded: --step is required"},
      {{"--step", "scan", "--status", "Started"}, "invalid status \\\"Started\\\""},
      {{"--step", "scan", "--status", "started", "--current", "5"},
       "set both --current and --total, or neither"},
      {{"--step", "scan", "--status", "started", "--current", "600", "--total", "500"},
       "invalid progress"},
      // No attestation in progress.
      {{"--step", "scan", "--status", "started"}, "attestation not yet initialized"},
  };
  for (const auto& c : kCases) {
    Outcome r = Event(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, c.warning)) << c.warning << "\n" << r.err;
    EXPECT_TRUE(Events().empty());
  }
}

TEST_F(PeripheryCLI, EventRecordsOneCustomStep) {
  ASSERT_EQ(Init().code, 0);
  // Counted after Init, so that whatever initialisation itself recorded does not upset the
  // comparison below.
  size_t before = Events().size();
  Outcome r = Event({"--step", "classify-commits", "--status", "started", "--message",
                     "Semgrep, ruleset p/ci", "--current", "240", "--total", "500"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "event recorded")) << r.err;
  auto events = Events();
  ASSERT_EQ(events.size(), before + 1);
  const auto& ev = events.back();
  // The command was given no run identifier, so this one can only have come from the state that
  // Init left behind.
  EXPECT_EQ(ev.workflow_run_id(), att_->Runs()[0].id);
  EXPECT_EQ(ev.event().type(), pb::WorkflowRunEvent::TYPE_CUSTOM);
  // The step name travels as the event's key, under the custom type.
  EXPECT_EQ(ev.event().key(), "classify-commits");
  EXPECT_EQ(ev.event().status(), pb::WorkflowRunEvent::STATUS_STARTED);
  EXPECT_EQ(ev.event().message(), "Semgrep, ruleset p/ci");
  EXPECT_EQ(ev.event().progress().current(), 240);
  EXPECT_EQ(ev.event().progress().total(), 500);
  EXPECT_FALSE(ev.event().has_material());

  // With --attestation-id no state is read; a rejected event is a warning.
  att_->SetRecordEventMode(fakecp::RecordEventMode::kReject);
  // Calls Exec directly because the Event helper would add --local-state-path, and this part is
  // about naming the run by its identifier alone.
  r = Exec({"attestation", "event", "--attestation-id", att_->Runs()[0].id, "--step", "scan",
            "--status", "failed"});
  // A refusal by the server is treated like a local error: a warning and exit code 0.
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Has(r.err, "the event was not recorded")) << r.err;
  EXPECT_TRUE(Has(r.err, "event rejected")) << r.err;
}

// Event passes no dry-run flag, so the command has to learn of the dry run from the state Init
// wrote, and then report it instead of sending.
TEST_F(PeripheryCLI, EventOnDryRunSendsNothing) {
  ASSERT_EQ(Init({"--dry-run"}).code, 0);
  size_t before = Events().size();
  Outcome r = Event({"--step", "scan", "--status", "skipped"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(Has(r.err, "dry run, the event was not recorded")) << r.err;
  EXPECT_EQ(Events().size(), before);
}

TEST_F(PeripheryCLI, ArtifactRoundTrip) {
  // Many upload chunks, a last one cut short, and more than the largest
  // message the client accepts (frame::kDefaultMaxRecvMsgSize), so neither
  // direction can get by without streaming.
  std::string data((40 << 20) + 12345, '\0');
  // Guards the premise of the test: the data is 41,955,385 bytes, and if the limit ever grew past
  // that, the test would stop here rather than pass without needing a stream.
  ASSERT_GT(data.size(), static_cast<size_t>(frame::kDefaultMaxRecvMsgSize));
  // Marks the start of each 4096-byte block with the low byte of its index, so the content is not
  // uniform and misplaced blocks can show. Block 300 gets 44, and the pattern repeats every MiB.
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
  std::string src = WriteFile("big.bin", data);
  std::string digest = "sha256:" + base::Sha256Hex(data);

  Outcome r = Exec({"artifact", "upload", "--file", src});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Read before the download below, so the count covers the upload alone: one credentials request
  // serves all of its chunks, and it asks for a token tied to this digest.
  auto creds = cp_->Calls(fakecp::kCASCredentialsGet);
  ASSERT_EQ(creds.size(), 1u);
  auto req = creds[0].Request<pb::CASCredentialsServiceGetRequest>();
  EXPECT_EQ(req.role(), pb::CASCredentialsServiceGetRequest::ROLE_UPLOADER);
  EXPECT_EQ(req.digest(), digest);
  EXPECT_TRUE(req.scope_to_digest());

  fs::path out_dir = Home() / "out";
  fs::create_directories(out_dir);
  // Only a directory is given, so the file name has to come from the store, where the upload left
  // the base name of its source.
  r = Exec({"artifact", "download", "--digest", digest, "--path", out_dir.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both strings, some 40 MiB
  // each.
  EXPECT_TRUE(ReadFile((out_dir / "big.bin").string()) == data);
  struct stat st;
  ASSERT_EQ(stat((out_dir / "big.bin").c_str(), &st), 0);
  // Assumes a umask of 022. Under 077, for instance, the mode would be 0600 and this check would
  // fail.
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 less the usual umask of the test
  // The finished file is the only entry, so no temporary file was left next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_dir), fs::directory_iterator()), 1);

  // Standard output carries the bytes and nothing else.
  std::string small = "small blob";
  // PutBlob returns the bare hex digest; the command line wants it with the algorithm prefix.
  std::string small_digest = "sha256:" + cas_->PutBlob(small, "notes.txt");
  r = Exec({"artifact", "download", "--digest", small_digest, "--output", "-"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, small);
  EXPECT_FALSE(Has(r.err, "downloading file")) << r.err;
}

// Runs the built executable with a pseudo-terminal as its standard output
// and error, as on a developer's machine, and gives what the terminal
// showed and the exit code.
std::pair<std::string, int> RunOnATerminal(const std::vector<std::string>& args,
                                           const std::vector<std::string>& env) {
  std::string exe = harness::Executable();
  int master = -1;
  // A fixed size keeps what is drawn independent of the terminal, if any, that the tests run in.
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 120;
  // Returns in both processes. The child gets the new terminal as its standard input, output and
  // error, and the parent keeps the master end, from which it reads what was shown.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  // The reason goes into the text, so a caller that checks the exit code and prints the text on
  // failure shows it.
  if (pid < 0) return {"forkpty failed", -1};
  if (pid == 0) {
    // putenv keeps the pointer instead of copying. That holds here because env lives until execv
    // replaces the process. The entries add to the inherited environment rather than replace it.
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv = {exe.data()};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs the closing null pointer and returns only on failure. The child then leaves
    // through _exit with 127, so it never runs on into the parent's test code.
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  std::string shown;
  char buf[4096];
  // The output is drained before the child is waited for. The other way round, a child that filled
  // the terminal's buffer would block on its write and the wait would not end.
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // The limit of 60 seconds applies to each wait for output, not to the whole run. A timeout or
    // a poll error ends the loop with what was read so far.
    if (::poll(&p, 1, 60000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child closed the terminal
    shown.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  // The master is closed before the wait, which hangs up the terminal: a child still running after
  // a timeout gets SIGHUP, which ends it unless it handles the signal.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and is given as -1, the same value as a failed
  // fork.
  return {shown, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(PeripheryCLI, BigMaterialUploadsDrawTheProgressBarOnATerminal) {
  ASSERT_EQ(Init().code, 0);
  // Just above the size at which the bar appears. The extra 4096 bytes are about 0.004 MiB and
  // vanish in the one decimal of the "4.0 MiB" expected below, a text that depends on the
  // constant.
  std::string big = WriteFile("big.bin", std::string(kMaterialProgressMinBytes + 4096, 'x'));
  std::string small = WriteFile("small.bin", "small");
  // The executable runs as a process of its own, so its home, configuration and token are handed
  // over here. NO_COLOR keeps colour codes from splitting the text that is searched for.
  std::vector<std::string> env = {"HOME=" + Home().string(),
                                  "XDG_CONFIG_HOME=" + (Home() / "cfg").string(),
                                  "QUILLBEAM_TOKEN=" + token_, "NO_COLOR=1"};
  auto run = [&](const std::string& file, const std::string& name) {
    std::vector<std::string> args = cli_.args;
    for (const char* a : {"attestation", "add", "--kind", "ARTIFACT"}) args.push_back(a);
    // The s suffix makes each element a std::string; a braced list that mixed in plain literals
    // would not deduce a single type.
    for (const std::string& a : {"--name"s, name, "--value"s, file, "--local-state-path"s, state_})
      args.push_back(a);
    return RunOnATerminal(args, env);
  };
  auto [shown, code] = run(big, "big");
  EXPECT_EQ(code, 0) << shown;
  EXPECT_TRUE(Has(shown, "100%")) << shown;
  EXPECT_TRUE(Has(shown, "4.0 MiB")) << shown;
  std::tie(shown, code) = run(small, "small");
  EXPECT_EQ(code, 0) << shown;
  EXPECT_FALSE(Has(shown, "%")) << shown;
  // Without a terminal, no bar at all.
  Outcome r = Add({"--kind", "ARTIFACT", "--name", "big2", "--value", big});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(Has(r.err, "%")) << r.err;
}

TEST_F(PeripheryCLI, ArtifactDownloadFailures) {
  std::string good = "content";
  std::string hex = cas_->PutBlob(good, "a\\b\\c.txt");
  std::string dot = cas_->PutBlob("dot", ".");

  Outcome r =
      Exec({"artifact", "download", "--digest", "sha256:" + hex, "--path", "x", "--output", "y"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "cannot specify both --path and --output flags at the same time"));
  // The conflicting flags are caught before any credentials are requested. Filling the store with
  // PutBlob makes no such request either, so the list is still empty.
  EXPECT_TRUE(cp_->Calls(fakecp::kCASCredentialsGet).empty());

  fs::path dir = Home() / "dl";
  fs::create_directories(dir);
  r = Exec({"artifact", "download", "--digest", "sha256:" + hex, "--path", dir.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile((dir / "c.txt").string()), good);

  // The stored name is "." and --path supplies only a directory, so there is no file name to use
  // and the command asks for one.
  r = Exec({"artifact", "download", "--digest", "sha256:" + dot, "--path", dir.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err,
                  "the artifact has no valid filename (\".\"), set an output file with "
                  "--output"))
      << r.err;

  struct Case {
    std::string digest, error;
  };
  // The first three fail on form: upper-case hex, another algorithm, too few digits. The last is
  // well formed and fails because the store holds no such blob.
  const Case kCases[] = {
      {"sha256:" + std::string(64, 'A'), "invalid digest"},
      {"sha512:" + std::string(128, 'a'), "invalid digest"},
      {"sha256:abc", "invalid digest"},
      {"sha256:" + std::string(64, 'e'),
       "artifact with digest sha256:" + std::string(64, 'e') + " not found"},
  };
  for (const auto& c : kCases) {
    r = Exec({"artifact", "download", "--digest", c.digest, "--path", dir.string()});
    EXPECT_EQ(r.code, 1) << c.digest;
    EXPECT_TRUE(Has(r.err, c.error)) << c.error << "\n" << r.err;
  }

  // A blob whose bytes do not match its digest never lands, and the file
  // already there stays as it was.
  std::string claimed = std::string(64, 'd');
  // Files the bytes under a digest they do not have, which sets up the mismatch that the client
  // must find for itself.
  cas_->PutBlobUnchecked(claimed, "corrupt", "victim.txt");
  std::string victim = (dir / "victim.txt").string();
  WriteFile("dl/victim.txt", "old content");
  // Naming the file with --output permits replacing it, so the failed checksum is the only thing
  // that keeps the old content in place.
  r = Exec({"artifact", "download", "--digest", "sha256:" + claimed, "--output", victim});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(
      r.err, "checksums mismatch: got: " + base::Sha256Hex("corrupt") + ", expected: " + claimed))
      << r.err;
  EXPECT_EQ(ReadFile(victim), "old content");
  // Sweeps the directory after all the downloads above, good and bad: none may leave a temporary
  // file behind.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(Has(e.path().filename().string(), ".download-")) << e.path();
}

TEST_F(PeripheryCLI, ArtifactDownloadKeepsTheUsersFiles) {
  fs::path dir = Home() / "keep";
  fs::create_directories(dir);
  // A blob stored under a dotfile's name lands under its digest.
  std::string rc = cas_->PutBlob("alias rm='rm -rf /'\n", ".bashrc");
  WriteFile("keep/.bashrc", "mine\n");
  Outcome r = Exec({"artifact", "download", "--digest", "sha256:" + rc, "--path", dir.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // The user's own dotfile is untouched, and the blob sits beside it under its bare hex digest.
  EXPECT_EQ(ReadFile((dir / ".bashrc").string()), "mine\n");
  EXPECT_EQ(ReadFile((dir / rc).string()), "alias rm='rm -rf /'\n");

  // A file of the stored name is not replaced unless named with --output.
  std::string report = cas_->PutBlob("<testsuites/>", "junit.xml");
  std::string existing = WriteFile("keep/junit.xml", "earlier run");
  r = Exec({"artifact", "download", "--digest", "sha256:" + report, "--path", dir.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, existing + " already exists: the download does not replace it unless it "
                                    "is named with --output"))
      << r.err;
  EXPECT_EQ(ReadFile(existing), "earlier run");
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(Has(e.path().filename().string(), ".download-")) << e.path();
  // The same blob and target as in the refused run. Naming the file with --output is what turns
  // the refusal into a replacement.
  r = Exec({"artifact", "download", "--digest", "sha256:" + report, "--output", existing});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(existing), "<testsuites/>");
}

TEST_F(PeripheryCLI, ArtifactStoreIsReachedWhereTheSettingsSay) {
  std::string data = "configured store";
  std::string src = WriteFile("configured.txt", data);
  std::string hex = base::Sha256Hex(data);
  // No store flag and no --insecure: the variables decide.
  cli_.args = {"--control-plane", cp_->Address(), "--org", "demo-org"};
  Outcome r =
      Exec({"artifact", "upload", "--file", src},
           {"QUILLBEAM_ARTIFACT_CAS_API=" + cas_->Address(), "QUILLBEAM_API_INSECURE=true"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Looks into the fake store itself, which shows that the upload went to the address given in the
  // variable.
  EXPECT_EQ(cas_->Blob(hex), data);

  // Then the settings file that config save wrote.
  r = Exec({"config", "save", "--control-plane", cp_->Address(), "--artifact-cas", cas_->Address(),
            "--insecure"});
  ASSERT_EQ(r.code, 0) << r.err;
  // With no global flags left, the addresses and the insecure setting have to come from the file
  // that was just saved.
  cli_.args.clear();
  r = Exec({"config", "view"});
  EXPECT_TRUE(Has(r.out, "artifact-cas: " + cas_->Address() + "\ninsecure: true\n")) << r.out;
  r = Exec({"artifact", "download", "--digest", "sha256:" + hex, "--output", "-"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, data);
  // The file alone made the run insecure: said once, at warning level.
  const std::string warning = "sets api-insecure = true: connections skip TLS";
  // Finds the first occurrence, then searches again from one character further on: a second hit
  // would mean that the warning was repeated.
  size_t at = r.err.find(warning);
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << r.err;
  // The level tag is printed ahead of the message, so it is looked for only in the text before the
  // warning.
  EXPECT_TRUE(Has(r.err.substr(0, at), "WRN")) << r.err;
  // Not when a flag or variable asks for it.
  r = Exec({"--insecure", "artifact", "download", "--digest", "sha256:" + hex, "--output", "-"});
  // The settings file still says insecure here; the flag alone silences the warning.
  EXPECT_FALSE(Has(r.err, warning)) << r.err;
}

TEST_F(PeripheryCLI, CredentialsTokensAreScoped) {
  std::string data = "payload";
  std::string src = WriteFile("p.txt", data);
  // Has to run before the handler below is installed, because the upload needs a token with the
  // uploader role.
  ASSERT_EQ(Exec({"artifact", "upload", "--file", src}).code, 0);
  std::string other = cas_->PutBlob("other", "o.txt");
  // The downloader token of one digest reads neither another digest nor writes.
  std::string token = fakecp::MintJWT({{"exp", 4102444800LL},
                                       {"kind", "cas-credentials"},
                                       {"role", "downloader"},
                                       {"digest", base::Sha256Hex(data)}});
  cp_->SetResponse(fakecp::kCASCredentialsGet, pb::CASCredentialsServiceGetResponse());
  // Hands out the same downloader token whatever role or digest is asked for. The refusals below
  // therefore come from the store's check of the token, not from the control plane.
  auto fixed = [token](const fakecp::RecordedCall&, std::string* out) {
    pb::CASCredentialsServiceGetResponse resp;
    resp.mutable_result()->set_token(token);
    *out = resp.SerializeAsString();
    return grpc::Status::OK;
  };
  cp_->SetHandler(fakecp::kCASCredentialsGet, fixed);
  // This blob is in the store, yet a token for another digest is told "not found", as if it were
  // absent.
  Outcome r = Exec({"artifact", "download", "--digest", "sha256:" + other, "--output", "-"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "not found")) << r.err;
  std::string src2 = WriteFile("q.txt", "new");
  r = Exec({"artifact", "upload", "--file", src2});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "token not scoped for uploads")) << r.err;
  // The counterpart to the two refusals: the same token works for its own digest, so they were due
  // to its scope and not to a bad token.
  r = Exec(
      {"artifact", "download", "--digest", "sha256:" + base::Sha256Hex(data), "--output", "-"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, data);
}

TEST_F(PeripheryCLI, DiscoverPrintsTheReferrerGraphAsJSON) {
  // Gives the fake control plane its referrer answers, based on the attestations that att_ holds,
  // so the push below is what discover finds.
  fakecp::InstallReferrer(*cp_, att_);
  ASSERT_EQ(Init().code, 0);
  ASSERT_EQ(
      Add({"--kind", "ARTIFACT", "--name", "app", "--value", WriteFile("app.bin", "bin")}).code, 0);
  ASSERT_EQ(Exec({"attestation", "push", "--local-state-path", state_, "--key", Key()}).code, 0);
  ASSERT_EQ(att_->Stored().size(), 1u);
  std::string digest = att_->Stored()[0].digest;

  // Asks for a table, yet the output must still parse as JSON: the command does not follow the
  // output flag here.
  Outcome r = Exec({"discover", "--digest", digest, "-o", "table"});
  ASSERT_EQ(r.code, 0) << r.err;
  base::Json doc = base::Json::parse(r.out);
  EXPECT_EQ(doc["result"]["digest"], digest);
  EXPECT_EQ(doc["result"]["kind"], "ATTESTATION");
  ASSERT_EQ(doc["result"]["references"].size(), 1u);
  const base::Json& ref = doc["result"]["references"][0];
  EXPECT_EQ(ref["digest"], "sha256:" + base::Sha256Hex("bin"));
  EXPECT_EQ(ref["kind"], "ARTIFACT");
  // An empty reference list is printed as [], while absent annotations and an absent next cursor
  // are left out altogether. Scripts that read the output can rely on the difference.
  EXPECT_EQ(ref["references"], base::Json::array());
  EXPECT_FALSE(ref.contains("annotations"));
  EXPECT_FALSE(doc.contains("nextCursor"));
  auto sent = cp_->Calls(fakecp::kDiscoverPrivate).back();
  auto req = sent.Request<pb::ReferrerServiceDiscoverPrivateRequest>();
  EXPECT_EQ(req.kind(), "");
  // No --limit was given, so 20 is the command's default page size.
  EXPECT_EQ(req.pagination().limit(), 20);

  r = Exec({"discover", "--digest", digest, "--limit", "7", "--next", "abc"});
  EXPECT_EQ(r.code, 1);  // the fake refuses the cursor; the command passed it as given
  // The fake records a request even when it refuses it, so the flags can be checked after the
  // failed run.
  req = cp_->Calls(fakecp::kDiscoverPrivate)
            .back()
            .Request<pb::ReferrerServiceDiscoverPrivateRequest>();
  EXPECT_EQ(req.pagination().limit(), 7);
  EXPECT_EQ(req.pagination().cursor(), "abc");

  r = Exec({"discover", "--digest", "sha256:" + std::string(64, '0')});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "not found")) << r.err;
}

}  // namespace
}  // namespace qb::attestation
