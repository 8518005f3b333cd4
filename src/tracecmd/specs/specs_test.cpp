#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <set>

#include "base/files.h"
#include "base/hash.h"
#include "trace/pointer/digest.h"
#include "trace/skill/copy.h"
#include "trace/spec/folder.h"
#include "tracecmd/hooks/fixture_test.h"
#include "tracecmd/specs/skill_materials.h"
#include "tracecmd/specs/spec_materials.h"
#include "tracecmd/specs/specs.h"

namespace qb::tracecmd::specs {
namespace {

namespace fs = std::filesystem;
using hooks::testing::ReadText;
using hooks::testing::WriteText;
using trace::spec::Capture;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(20, '\0');
// A token the shared scanner reports (not a documentation example).
const std::string kToken = "ghp_R7b2Kx9QmP4vT1sW8zL3nC6yH0jF5dA2eG7u";

// Records what each material was made of, as the push's adder would.
struct Added {
  std::string name, file, content, kind;
  Annotations annotations;
};
class RecordingAdder : public executor::SpecMaterialAdder {
 public:
  std::vector<Added> added;
  std::set<std::string> fail_names;
  base::Result<std::string> AddMaterial(const std::string& name, const std::string& path,
                                        const std::string& kind,
                                        const Annotations& annotations) override {
    if (fail_names.contains(name)) return base::Fail("refused");
    auto content = base::ReadFile(path);
    if (!content) return base::Fail(content.error());
    added.push_back({name, fs::path(path).filename().string(), *content, kind, annotations});
    return "sha256:" + base::Sha256Hex(*content);
  }
};

// A redactor that counts its scans and blanks a marker word.
struct CountingScan {
  std::shared_ptr<int> scans = std::make_shared<int>(0);
  SpecRedactor::RedactFunc Func() const {
    auto n = scans;
    return [n](const base::Context&, std::string_view text) -> base::Result<std::string> {
      ++*n;
      std::string out(text);
      for (size_t p; (p = out.find("SECRET")) != std::string::npos;)
        out.replace(p, 6, "[REDACTED]");
      return out;
    };
  }
};

class SpecsTest : public hooks::testing::HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    repo_ = InitRepo("repo");
  }
  trace::state::Store Store() { return StoreOf(repo_); }
  Capture Text(std::string file, std::string text) {
    Capture c;
    c.file_name = std::move(file);
    c.raw = std::move(text);
    auto parsed = trace::spec::Parse(c.raw, base::TimePoint());
    if (parsed) {
      c.kind = parsed->kind;
      c.uri = parsed->uri;
      c.meta = parsed->meta;
    }
    c.captured_at = "2026-12-18T04:00:00Z";
    return c;
  }
  fs::path repo_;
  base::Context ctx_ = base::Context::Background();
  hooks::testing::LogLines logs_;
};

TEST(SpecNames, MaterialNamesAndStems) {
  struct Case {
    const char* session;
    const char* file;
    const char* want;
  } cases[] = {
      {"0f3a9c5e-1111", "Design Proposal.md", "spec-0f3a9c-design-proposal"},
      {"0f3a9c5e-1111", ".md", "spec-0f3a9c-source"},
      {"0f3a9c5e-1111", "ticket-ENG-1234.md", "spec-0f3a9c-ticket-eng-1234"},
      {"ab", "notes", "spec-ab-notes"},
      {"0f3a9c5e", "a.b/readme", "spec-0f3a9c-a-b-readme"},
      {"0f3a9c5e", "archive.tar.gz", "spec-0f3a9c-archive-tar"},
      {"0f3a9c5e", "????.md", "spec-0f3a9c-source"},
  };
  for (const Case& c : cases) EXPECT_EQ(SpecMaterialName(c.session, c.file), c.want) << c.file;

  EXPECT_EQ(MaterialStem(std::string(38, 'a') + "-b-c", "x"), std::string(38, 'a') + "-b");
  EXPECT_EQ(MaterialStem(std::string(39, 'a') + "-bc", "x"), std::string(39, 'a'));
  EXPECT_EQ(MaterialStem("!!!", "skill"), "skill");

  materials::NameAllocator names;
  EXPECT_EQ(names.AllocateNamed(SpecMaterialName("0f3a9c5e", "Design Proposal.md")),
            "spec-0f3a9c-design-proposal");
  EXPECT_EQ(names.AllocateNamed(SpecMaterialName("0f3a9c5e", "design_proposal.txt")),
            "spec-0f3a9c-design-proposal-1");
}

TEST(SpecNames, ImageExtensions) {
  struct Case {
    const char* media_type;
    std::string data;
    const char* want;
  } cases[] = {
      {"image/png", "x", ".png"},
      {"image/jpeg", "x", ".jpg"},
      {"image/gif", "x", ".gif"},
      {"image/webp", "x", ".webp"},
      {"", kPNG, ".png"},
      {"application/octet-stream", kPNG, ".png"},
      {"", "GIF89a\x01\x00", ".gif"},
      {"", "plain words", ""},
      {"image/tiff", "II*\0", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    trace::agent::PastedImage img{.data = c.data, .media_type = c.media_type};
    EXPECT_EQ(ImageExtension(img), c.want) << c.media_type;
  }
}

TEST_F(SpecsTest, TextsCarryTheFolderAndThePlaceholderExactly) {
  std::string folder = trace::spec::SessionDir(repo_, "s1").string();
  std::string instruction = SessionSpecInstruction(repo_, "s1", false, logs_.Logger());
  EXPECT_TRUE(instruction.starts_with("Write the specification this session is working from into " +
                                      folder +
                                      " now, in your next tool call, before you start the work."))
      << instruction.substr(0, 200);
  EXPECT_TRUE(instruction.ends_with(
      "The files are removed when the session ends. They are git-ignored and will never appear "
      "in a commit."));
  std::string reminder = SessionSpecReminder(repo_, "s1", logs_.Logger());
  EXPECT_TRUE(reminder.starts_with("Quillbeam spec capture. Folder: " + folder + "\n"));
  EXPECT_TRUE(reminder.ends_with("If no case applies or you are not sure, capture nothing."));
  for (const std::string* text : {&instruction, &reminder}) {
    // The placeholder stands alone on its line in the instruction, so the
    // spec store recognises a capture that holds nothing else.
    EXPECT_NE(text->find(trace::spec::kPlaceholder), std::string::npos);
    EXPECT_EQ(text->find("~/"), std::string::npos) << "no invitation to files outside";
    EXPECT_EQ(text->find("{"), std::string::npos) << "a value was not put in";
  }
  EXPECT_NE(instruction.find("\n" + std::string(trace::spec::kPlaceholder) + "\n"),
            std::string::npos);
  EXPECT_EQ(std::string(trace::spec::kPlaceholder).size(), 61u);
  EXPECT_GT(instruction.size(), 3500u);
  EXPECT_LT(reminder.size(), 1500u);
  EXPECT_TRUE(fs::exists(repo_ / ".quillbeam/specs/.gitignore"));
}

TEST_F(SpecsTest, InstructionSkippedOnlyWhenAskedAndACaptureExists) {
  fs::path dir = trace::spec::SessionDir(repo_, "s1");
  WriteText(dir / ".hidden", "x");
  // A hidden file is no capture.
  EXPECT_NE(SessionSpecInstruction(repo_, "s1", true, logs_.Logger()), "");
  WriteText(dir / "ticket.md", "---\nkind: ticket\n---\nbody\n");
  EXPECT_EQ(SessionSpecInstruction(repo_, "s1", true, logs_.Logger()), "");
  EXPECT_NE(SessionSpecInstruction(repo_, "s1", false, logs_.Logger()), "");

  // A spec folder that cannot be made: no text, only a debug line.
  fs::path blocked = InitRepo("blocked");
  WriteText(blocked / ".quillbeam", "a file");
  EXPECT_EQ(SessionSpecInstruction(blocked, "s1", false, logs_.Logger()), "");
  EXPECT_EQ(SessionSpecReminder(blocked, "s1", logs_.Logger()), "");
  EXPECT_TRUE(logs_.Has("session-start: could not prepare the spec directory"));
  EXPECT_TRUE(logs_.Has("prompt-submit: could not prepare the spec directory"));
}

TEST_F(SpecsTest, ReadAndRecordSpecsOfASession) {
  auto store = Store();
  ASSERT_TRUE(store.InitTraceDir());
  fs::path dir = trace::spec::SessionDir(repo_, "s1");
  WriteText(dir / "a.md", "---\nkind: ticket\n---\nA\n");
  WriteText(dir / "b.md", "---\nkind: text\n---\nB\n");
  RecordPushedSpecs(store, "s1", {"b.md"}, logs_.Logger());
  auto read = ReadSessionSpecs(store, repo_, "s1", logs_.Logger());
  ASSERT_EQ(read.captures.size(), 2u);
  EXPECT_EQ(read.captures[0].file_name, "b.md") << "recorded names come first";

  // A spec folder that cannot be read: no captures, the note.
  fs::remove_all(repo_ / ".quillbeam/specs/s1");
  WriteText(repo_ / ".quillbeam/specs/s1", "not a folder");
  auto broken = ReadSessionSpecs(store, repo_, "s1", logs_.Logger());
  EXPECT_TRUE(broken.captures.empty());
  EXPECT_EQ(broken.notes, std::vector<std::string>{
                              "the session spec was not recorded: the spec folder could not be "
                              "read"});
}

TEST_F(SpecsTest, AttachSpecsRecordsEachCaptureOnce) {
  CountingScan scan;
  SpecRedactor redactor(root() / "cache", false, scan.Func());
  RecordingAdder adder;
  materials::NameAllocator names;
  Capture png;
  png.file_name = "mockup.png";
  png.kind = "image";
  png.raw = kPNG;
  png.verbatim = true;
  png.meta_raw = "role: reference\ntitle: Mockup SECRET\n";
  Capture env;
  env.file_name = ".env.copy";
  env.kind = "document";
  env.raw = "TOKEN=SECRET\n";
  env.verbatim = true;
  Capture local = Text("local.md", "---\nkind: document\nuri: docs/a.md\n---\n" +
                                       std::string(trace::spec::kPlaceholder) + "\n");
  local.raw = "---\nkind: document\nuri: docs/a.md\n---\nthe file's text SECRET\n";
  local.source_digest = "sha256:" + std::string(64, 'a');
  std::vector<Capture> caps = {
      Text("Design Proposal.md", "---\nkind: document\nrole: spec\ntitle: Design\n---\nSECRET\n"),
      Text("page.md", "---\nkind: document\ntitle: Page\n---\n<!DOCTYPE html>\n<p>x</p>\n"),
      png,
      env,
      local,
      Text("empty.md", "---\nkind: text\n---\nSECRET\n"),
  };
  // The last one holds nothing once scanned.
  auto blank = [](const base::Context&, std::string_view t) -> base::Result<std::string> {
    std::string s(t);
    if (s.find("kind: text") != std::string::npos) return std::string("---\nkind: text\n---\n");
    for (size_t p; (p = s.find("SECRET")) != std::string::npos;) s.replace(p, 6, "[REDACTED]");
    return s;
  };
  SpecRedactor blanking(root() / "cache2", false, blank);
  AttachedSpecs got =
      AttachSpecs(ctx_, adder, blanking, names, "0f3a9c5e-77", caps, logs_.Logger());

  ASSERT_EQ(adder.added.size(), 5u) << logs_.All();
  EXPECT_EQ(got.notes, std::vector<std::string>{"spec entry \"empty.md\" was not recorded"});
  EXPECT_EQ(got.names, (std::vector<std::string>{"Design Proposal.md", "page.md", "mockup.png",
                                                 ".env.copy", "local.md"}));
  EXPECT_TRUE(logs_.Has("nothing left after redaction")) << logs_.All();

  const Added& design = adder.added[0];
  EXPECT_EQ(design.name, "spec-0f3a9c-design-proposal");
  EXPECT_EQ(design.kind, "EVIDENCE");
  EXPECT_EQ(design.content, "---\nkind: document\nrole: spec\ntitle: Design\n---\n[REDACTED]\n");
  EXPECT_EQ(design.annotations, (Annotations{{"quillbeam.spec.session_id", "0f3a9c5e-77"},
                                             {"quillbeam.spec.kind", "document"},
                                             {"quillbeam.spec.role", "spec"},
                                             {"quillbeam.spec.title", "Design"}}));
  // An HTML body is recorded as the page alone.
  EXPECT_EQ(adder.added[1].file, "page.html");
  EXPECT_EQ(adder.added[1].content, "<!DOCTYPE html>\n<p>x</p>\n");
  EXPECT_EQ(adder.added[1].annotations.at("quillbeam.spec.title"), "Page");
  // The image is kept byte for byte; its companion's values are scanned.
  EXPECT_EQ(adder.added[2].content, kPNG);
  EXPECT_EQ(adder.added[2].annotations.at("quillbeam.spec.title"), "Mockup [REDACTED]");
  EXPECT_EQ(adder.added[2].annotations.at("quillbeam.spec.role"), "reference");
  // A verbatim text is scanned like a spec.
  EXPECT_EQ(adder.added[3].content, "TOKEN=[REDACTED]\n");
  EXPECT_EQ(adder.added[4].annotations.at("quillbeam.spec.uri"), "docs/a.md");

  ASSERT_EQ(got.entries.size(), 5u);
  EXPECT_EQ(got.entries[0].digest, "sha256:" + base::Sha256Hex(design.content));
  EXPECT_EQ(got.entries[0].captured_at, "2026-12-18T04:00:00Z");
  // Sources: the content as read (before the scan) and a local source.
  EXPECT_EQ(got.sources.at(trace::pointer::Digest(caps[0].raw)), got.entries[0].digest);
  EXPECT_EQ(got.sources.at(local.source_digest), got.entries[4].digest);
  EXPECT_EQ(got.sources.size(), 6u);
}

TEST_F(SpecsTest, TheScanCacheSparesLaterPushesAndDisabledScansTouchNothing) {
  std::vector<Capture> caps = {Text("a.md", "---\nkind: text\n---\nA SECRET\n"),
                               Text("b.md", "---\nkind: text\n---\nB\n")};
  fs::path cache = Store().SpecRedactionDir("s1");
  for (int push = 0; push < 2; ++push) {
    CountingScan scan;
    SpecRedactor redactor(cache, false, scan.Func());
    RecordingAdder adder;
    materials::NameAllocator names;
    auto got = AttachSpecs(ctx_, adder, redactor, names, "s1", caps, logs_.Logger());
    EXPECT_EQ(got.entries.size(), 2u);
    EXPECT_EQ(*scan.scans, push == 0 ? 2 : 0) << "push " << push;
    EXPECT_EQ(adder.added[0].content, "---\nkind: text\n---\nA [REDACTED]\n");
  }
  struct stat st;
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  CountingScan off;
  fs::path other = Store().SpecRedactionDir("s2");
  SpecRedactor disabled(other, true, off.Func());
  RecordingAdder adder;
  materials::NameAllocator names;
  (void)AttachSpecs(ctx_, adder, disabled, names, "s2", caps, logs_.Logger());
  EXPECT_EQ(*off.scans, 0);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(adder.added[0].content, caps[0].raw);
}

TEST_F(SpecsTest, TheSharedScannerRedactsSpecsAndCopiedFiles) {
  SpecRedactor redactor(root() / "cache", false);
  RecordingAdder adder;
  materials::NameAllocator names;
  Capture env;
  env.file_name = "env-copy";
  env.kind = "document";
  env.raw = "GITHUB_TOKEN=" + kToken + "\n";
  env.verbatim = true;
  std::vector<Capture> caps = {
      Text("t.md", "---\nkind: ticket\n---\nuse " + kToken + " to log in\n"), env};
  auto got = AttachSpecs(ctx_, adder, redactor, names, "s1", caps, logs_.Logger());
  ASSERT_EQ(adder.added.size(), 2u) << logs_.All();
  for (const Added& a : adder.added) EXPECT_EQ(a.content.find(kToken), std::string::npos) << a.file;
}

TEST_F(SpecsTest, AFailedAddOrStagingLeavesANote) {
  SpecRedactor redactor(root() / "cache", true);
  RecordingAdder adder;
  adder.fail_names = {"spec-s1-a"};
  materials::NameAllocator names;
  auto got = AttachSpecs(
      ctx_, adder, redactor, names, "s1",
      {Text("a.md", "---\nkind: text\n---\nA\n"), Text("../b.md", "---\nkind: text\n---\nB\n")},
      logs_.Logger());
  EXPECT_EQ(got.notes, std::vector<std::string>{"spec entry \"a.md\" was not recorded"});
  ASSERT_EQ(adder.added.size(), 1u);
  // A name that tries to leave the staging folder stays inside it.
  EXPECT_EQ(adder.added[0].file, "b.md");
  EXPECT_TRUE(got.sources.size() == 1u && got.entries.size() == 1u);
}

class ImageProvider : public hooks::testing::FakeProvider,
                      public trace::agent::PastedImageFinder,
                      public trace::agent::SpecCopyReplacer {
 public:
  std::vector<trace::agent::PastedImage> images;
  trace::pointer::Sources seen;
  std::vector<trace::agent::PastedImage> PastedImages(const trace::agent::RawStreams&) override {
    return images;
  }
  trace::pointer::Report ReplaceSpecCopies(trace::agent::RawStreams&,
                                           const trace::pointer::Sources& s) override {
    seen = s;
    trace::pointer::Report r;
    trace::pointer::Result& w = trace::pointer::Finder(r, "file_write");
    w.replaced = 2;
    w.bytes_removed = 40;
    trace::pointer::Skip(w, "too short", 1);
    return r;
  }
};

TEST_F(SpecsTest, PastedImagesAndTranscriptCopies) {
  ImageProvider p;
  p.images = {
      {.data = kPNG, .digest = "sha256:dup", .number = 1, .timestamp = "t1"},
      {.data = kPNG, .digest = "sha256:new", .media_type = "", .number = 2, .timestamp = "t2"},
      {.data = "??", .digest = "sha256:odd", .number = 3, .timestamp = "t3"}};
  materials::ai::session::Evidence ev;
  trace::pointer::Sources sources = {{"sha256:dup", "sha256:entry"}};
  auto caps = PastedImageCaptures(p, ev, sources);
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0].file_name, "pasted-image-2.png");
  EXPECT_EQ(caps[0].meta.title, "Pasted image 2");
  EXPECT_EQ(caps[0].kind, "image");
  EXPECT_EQ(caps[0].captured_at, "t2");
  EXPECT_TRUE(caps[0].verbatim);
  EXPECT_EQ(caps[1].file_name, "pasted-image-3");

  hooks::testing::FakeProvider plain;
  EXPECT_TRUE(PastedImageCaptures(plain, ev, {}).empty());

  // No raw streams: nothing to rewrite.
  ReplaceSpecCopies(p, ev, sources, "s1", logs_.Logger());
  EXPECT_TRUE(p.seen.empty());
  ev.data.raw_session["main"] = {materials::ai::session::RawMessage(base::Json::object())};
  ReplaceSpecCopies(p, ev, sources, "s1", logs_.Logger());
  EXPECT_EQ(p.seen, sources);
  EXPECT_TRUE(
      logs_.Has("DBG spec source copies in the transcript session=s1 finder=file_write "
                "replaced=2 bytes_removed=40 not_replaced: too short=1"))
      << logs_.All();
}

// Skills.

class SkillProvider : public hooks::testing::FakeProvider, public trace::agent::SkillTracker {
 public:
  std::vector<trace::agent::SkillUse> uses;
  std::vector<std::string> warnings;
  std::vector<std::string> loads;
  std::vector<std::string> NewSkillLoads(trace::state::Store&,
                                         const trace::agent::HookInput&) override {
    return loads;
  }
  base::Result<SessionSkillsResult> SessionSkills(const trace::agent::ParseOpts&) override {
    return SessionSkillsResult{uses, warnings};
  }
  trace::skill::Roots SkillRoots(const fs::path& root) override {
    return {.project = {(root / ".claude/skills").string()}};
  }
};

class SkillsTest : public SpecsTest {
 protected:
  fs::path Skill(const std::string& name, const std::string& body = "# skill\n") {
    fs::path dir = repo_ / ".claude/skills" / name;
    WriteText(dir / "SKILL.md", body);
    return dir;
  }
  trace::agent::SkillUse Use(const std::string& name, const fs::path& dir) {
    return {.name = name,
            .dir = dir.string(),
            .first_used_at = "2026-12-18T03:00:00Z",
            .by_model = 2,
            .by_user = 1,
            .in_subagents = 4};
  }
  trace::agent::ParseOpts Opts() { return {.session_id = "0f3a9c5e"}; }
};

TEST_F(SkillsTest, AtMost25SkillsAndTheirNotes) {
  SkillProvider p;
  for (int i = 0; i < 30; ++i) {
    std::string name = "s" + std::to_string(i);
    p.uses.push_back(Use(name, Skill(name)));
  }
  p.uses.push_back({.name = "nowhere"});
  p.warnings = {"adapter note"};
  auto got = ReadSessionSkills(p, Store(), Opts(), repo_, logs_.Logger());
  ASSERT_EQ(got.skills.size(), 25u);
  ASSERT_GE(got.notes.size(), 2u);
  EXPECT_EQ(got.notes[0], "adapter note");
  EXPECT_EQ(got.notes[1], "5 skill entries beyond the first 25 were dropped");
  // None was copied at load time here, so each is copied now and says so.
  EXPECT_EQ(got.notes[2], "skill \"s0\" was copied at push time, not when the session used it");
  EXPECT_EQ(got.skills[0].source, "project");
  EXPECT_TRUE(logs_.Has("a skill that the session used has no skill folder"));

  hooks::testing::FakeProvider plain;
  auto none = ReadSessionSkills(plain, Store(), Opts(), repo_, logs_.Logger());
  EXPECT_TRUE(none.skills.empty() && none.notes.empty());
}

TEST_F(SkillsTest, ASkillEditedAfterItsFirstLoadKeepsItsFirstContent) {
  SkillProvider p;
  fs::path dir = Skill("pdf", "# first\n");
  p.loads = {dir.string()};
  auto store = Store();
  trace::agent::HookInput in;
  in.session_id = "0f3a9c5e";
  CaptureSkillLoads(p, store, in, logs_.Logger());
  WriteText(dir / "SKILL.md", "# edited\n");
  CaptureSkillLoads(p, store, in, logs_.Logger());
  EXPECT_TRUE(trace::skill::Load(store.SkillCopyDir("0f3a9c5e", dir))->changed);

  p.uses = {Use("pdf", dir)};
  auto used = ReadSessionSkills(p, store, Opts(), repo_, logs_.Logger());
  ASSERT_EQ(used.skills.size(), 1u);
  EXPECT_EQ(used.notes, std::vector<std::string>{
                            "skill \"pdf\" changed after its first use; the evidence holds the "
                            "skill as it was at the first use"});
  RecordingAdder adder;
  materials::NameAllocator names;
  SpecRedactor redactor(root() / "cache", true);
  auto got = AttachSkills(ctx_, adder, redactor, names, "0f3a9c5e", used.skills, logs_.Logger());
  ASSERT_EQ(adder.added.size(), 2u) << logs_.All();
  EXPECT_EQ(adder.added[0].name, "spec-0f3a9c-skill-pdf");
  EXPECT_EQ(adder.added[0].content, "# first\n");
  EXPECT_EQ(adder.added[0].annotations.at("quillbeam.spec.skill.content"), "definition");
  EXPECT_EQ(adder.added[1].name, "spec-0f3a9c-skill-pdf-pkg");
  EXPECT_EQ(adder.added[1].file, "pdf.tar.gz");
  EXPECT_EQ(adder.added[1].annotations.at("quillbeam.spec.skill.content"), "package");
  ASSERT_EQ(got.entries.size(), 1u);
  const auto& e = got.entries[0];
  EXPECT_EQ(e.kind, "skill");
  EXPECT_EQ(e.title, "pdf");
  EXPECT_EQ(e.captured_at, "2026-12-18T03:00:00Z");
  ASSERT_TRUE(e.metadata);
  EXPECT_EQ(e.metadata->invocation_count, 3);
  EXPECT_EQ(e.metadata->in_subagents, 4);
  EXPECT_EQ(e.metadata->source, "project");
  EXPECT_EQ(e.metadata->package_digest, "sha256:" + base::Sha256Hex(adder.added[1].content));
  EXPECT_TRUE(got.notes.empty());
}

TEST_F(SkillsTest, OversizedPackagesUnnamedSkillsAndUnknownTimes) {
  fs::path big = Skill("big");
  std::mt19937 rng(7);
  std::string noise(6 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  WriteText(big / "blob.bin", noise);
  fs::path odd = Skill("odd");
  auto store = Store();
  std::vector<SessionSkill> skills = {
      {.use = Use("big", big), .source = "project", .copy_dir = store.SkillCopyDir("s1", big)},
      {.use = {.name = "???", .dir = odd.string()}, .copy_dir = store.SkillCopyDir("s1", odd)}};
  for (const auto& s : skills) ASSERT_TRUE(trace::skill::Copy(s.use.dir, s.copy_dir));
  RecordingAdder adder;
  materials::NameAllocator names;
  SpecRedactor redactor(root() / "cache", true);
  auto got = AttachSkills(ctx_, adder, redactor, names, "s1", skills, logs_.Logger());
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_EQ(got.entries[0].metadata->package_digest, "");
  ASSERT_EQ(adder.added.size(), 3u);
  EXPECT_EQ(adder.added[0].name, "spec-s1-skill-big");
  EXPECT_EQ(adder.added[1].name, "spec-s1-skill-skill");
  EXPECT_EQ(
      got.notes,
      (std::vector<std::string>{
          "the package of skill \"big\" is larger than 5 MB and was not uploaded",
          "the time of the first use of skill \"???\" is unknown; the push time is recorded"}));
  EXPECT_FALSE(got.entries[1].captured_at.empty());

  // A definition that cannot be added loses the skill, with a note.
  RecordingAdder refusing;
  refusing.fail_names = {"spec-s1-skill-big"};
  materials::NameAllocator names2;
  auto lost = AttachSkills(ctx_, refusing, redactor, names2, "s1", {skills[0]}, logs_.Logger());
  EXPECT_TRUE(lost.entries.empty());
  EXPECT_EQ(lost.notes, std::vector<std::string>{"skill \"big\" was not recorded"});
}

}  // namespace
}  // namespace qb::tracecmd::specs
