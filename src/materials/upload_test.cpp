/*
 * Runs the upload step and its helpers against scratch files, with a fake uploader or an inline
 * backend in place of a real store. The tests first cover the parts that step rests on: refusal
 * texts, file facts, and stream reading. They then cover UploadAndCraft itself, and last the
 * annotation helpers. Most tests are tables of cases run in a loop, and they compare whole error
 * messages, so a change of wording in the code under test fails here. Scratch hands out the paths,
 * and a test that checks what was stored reads the fake uploader's blobs after the call.
 */
#include "materials/upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/hash.h"
#include "jsonschema/jsonschema.h"
#include "materials/crafter.h"
#include "materials/fake_uploader_test.h"
#include "materials/readers/file_stream.h"

namespace qb::materials {
namespace {

using Kind = workflowcontract::v1::CraftingSchema::Material;
using testing::Contract;
using testing::FakeUploader;
using testing::Scratch;

// The same cause goes through CauseLine and RefusedAsNotOfKind, so the short line and the full
// refusal can't drift apart.
TEST(RefusedAsNotOfKind, NamesTheFirstCauseOnOneLine) {
  // A validation error with two causes under its root. Only the first may show up in the line;
  // neither the root message nor the second cause is wanted.
  jsonschema::ValidationError verr;
  verr.root.message = "doesn't validate with bom-1.6.schema.json#";
  // An empty instance location stands for the document itself and is shown as "(root)".
  jsonschema::OutputUnit additional{.instance_location = "",
                                    .message = "additional properties 'citations' not allowed"};
  jsonschema::OutputUnit second{.instance_location = "/components/0",
                                .message = "missing property 'name'"};
  verr.root.causes = {additional, second};
  // After 299 x's this character takes bytes 300 and 301. A plain cut at 300 would keep half of
  // it, so the expected text stops at 299 bytes and then adds "...".
  const std::string accent = "\xC3\xA9";  // two bytes: the cut must not split it
  struct Case {
    std::string name;
    base::Error cause;
    std::string want;
  } cases[] = {
      {"schema failure: the first cause", base::Error::WithPayload(verr, "many lines"),
       "(root): additional properties 'citations' not allowed"},
      {"several lines become one", base::Error::New("2 errors occurred:\n\t* a\n\t* b\n\n"),
       "2 errors occurred: * a * b"},
      {"cut at 300 characters", base::Error::New(std::string(299, 'x') + accent + "tail"),
       std::string(299, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CauseLine(c.cause), c.want);
    base::Error refused = RefusedAsNotOfKind("invalid X file", c.cause);
    EXPECT_EQ(refused.Message(), "invalid X file: unexpected material type: " + c.want);
    // The wrapped kind must survive the added text, since callers test for it with base::Is and
    // not by message.
    EXPECT_TRUE(base::Is(refused, kErrUnexpectedMaterialType));
  }
}

TEST(FileStats, DigestSizeAndRewoundStream) {
  Scratch s;
  // 3,145,745 bytes in all. The odd 17 at the end would be lost by a digest loop that drops a
  // short last block.
  std::string bytes(3 * 1024 * 1024 + 17, 'x');  // several digest blocks and a tail
  auto path = s.Write("big.bin", bytes);
  auto info = FileStats(path);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->filename, "big.bin");
  EXPECT_EQ(info->digest, "sha256:" + base::Sha256Hex(bytes));
  EXPECT_EQ(info->size, int64_t(bytes.size()));
  // Reading from the returned stream shows that hashing left it rewound. Without the rewind this
  // read would meet the end of the file and leave the zero bytes in place.
  std::string first(4, '\0');
  info->r->read(first.data(), 4);
  EXPECT_EQ(first, "xxxx");  // positioned at the first byte
}

// Each case stops at a different step: the missing path at stat, the folder at the first read, the
// locked file at open.
TEST(FileStats, Failures) {
  Scratch s;
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {s.Path("missing"), "stat " + s.Path("missing") + ": No such file or directory"},
      {s.Path(""), "generating digest: read " + s.Path("") + ": Is a directory"},
  };
  // The folder passes both stat and open, as a directory may be opened for reading on POSIX; only
  // read refuses it. That is why its error carries the digest prefix.
  for (const auto& c : cases) {
    auto info = FileStats(c.path);
    ASSERT_FALSE(info) << c.path;
    EXPECT_EQ(info.error().Message(), c.want);
  }
  // Root may read a file whatever its mode, so the permission case would not fail there and is
  // left out.
  if (::geteuid() != 0) {
    auto locked = s.Write("locked", "x");
    ::chmod(locked.c_str(), 0);
    // Mode 0 does not stop stat, which needs no right to read the file itself, so the failure
    // comes from opening it.
    auto info = FileStats(locked);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Message(),
              "can't open file to upload: open " + locked + ": Permission denied");
  }
}

TEST(FileStream, ReadErrorsReachStreamReaders) {
  // The uploader reads through std::istream and checks bad(); a failed read
  // must not look like the end of the file.
  Scratch s;
  // Opening a folder succeeds; the error comes with the first read, which is what this test needs.
  auto f = FileStream::Open(s.Path(""));
  ASSERT_TRUE(f);
  std::istream& in = **f;
  char buf[16];
  in.read(buf, sizeof buf);
  // bad() is the mark of a read error. A plain end of file sets only eof and fail, and a caller
  // checking bad() would take a broken read for a complete, shorter file.
  EXPECT_TRUE(in.bad());
  // The stream has already failed once; ReadAll must still return the system's message and not an
  // empty string.
  auto all = ReadAll(**f);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "read " + s.Path("") + ": Is a directory");

  auto g = FileStream::Open(s.Write("small", "abcdef"));
  ASSERT_TRUE(g);
  (*g)->get();  // a buffered read, then a rewind must start over
  // get() may have pulled the whole small file into the buffer, so a rewind that moved only the
  // file offset would lose or repeat bytes. All six letters must come back.
  ASSERT_TRUE((*g)->Rewind());
  auto again = ReadAll(**g);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "abcdef");
}

// Whatever the size hint says, every byte comes back once, in order: read
// into the string's own storage, past the hint and short of it.
TEST(FileStream, ReadAllTakesEveryByteWhateverTheHint) {
  // The sizes and hints cover an empty file, a hint of zero, an exact one, one far too small and
  // one far too large, such as 1,048,577 bytes hinted as 8 MiB.
  struct Case {
    size_t size;
    size_t hint;
  } cases[] = {
      {0, 0},
      {0, 100},
      {5, 0},
      {5, 5},
      {4099, 10},
      {(3 << 20) + 7, (3 << 20) + 7},
      {(3 << 20) + 7, 0},
      {(3 << 20) + 7, 1 << 20},
      {(1 << 20) + 1, 8 << 20},
  };
  Scratch s;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " hinted " + std::to_string(c.hint));
    std::string content(c.size, '\0');
    // The letter depends on the position and shifts by one more every 4096 bytes, so neighbouring
    // blocks differ and a repeated or swapped one shows. Index 0 gives 'a' and index 4096 gives
    // 'v' (28673 % 26 = 21).
    for (size_t i = 0; i < c.size; ++i) content[i] = char('a' + (i * 7 + i / 4096) % 26);
    // Cases of equal size share a file name, which does no harm because their content is the same
    // too.
    auto f = FileStream::Open(s.Write("f" + std::to_string(c.size), content));
    ASSERT_TRUE(f);
    auto all = ReadAll(**f, c.hint);
    ASSERT_TRUE(all) << all.error().Message();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, up to
    // 3 MiB each.
    EXPECT_TRUE(*all == content);
  }
}

// Builds the two sorts of backend the tests need. Remote hands out the shared uploader, so a test
// can look at its blobs after the call; Inline has a null uploader, which makes UploadAndCraft
// keep the bytes in the material.
struct Backend {
  std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
  // A max of zero or less means no limit, as the table in SizeLimitAndSkipUpload checks.
  api::CASBackend Remote(int64_t max) const { return {uploader, max, "fake"}; }
  static api::CASBackend Inline(int64_t max = 0) { return {nullptr, max, "inline"}; }
};

// Follows one file through the remote path and checks both ends: the material returned and the
// blob the uploader received.
TEST(UploadAndCraft, StoresThroughTheUploader) {
  Scratch s;
  Backend b;
  auto in = Contract(Kind::ARTIFACT, "bin");
  // The contract's output flag is what should come back as is_subject on the artifact.
  in.set_output(true);
  auto m = UploadAndCraft({}, in, b.Remote(0), s.Write("app.tgz", "payload"), base::Logger());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->material_type(), Kind::ARTIFACT);
  EXPECT_TRUE(m->uploaded_to_cas());
  EXPECT_FALSE(m->inline_cas());
  EXPECT_EQ(m->artifact().id(), "bin");
  EXPECT_EQ(m->artifact().name(), "app.tgz");
  EXPECT_EQ(m->artifact().digest(), "sha256:" + base::Sha256Hex("payload"));
  EXPECT_TRUE(m->artifact().is_subject());
  // Content sent to the store must not be carried a second time inside the material.
  EXPECT_TRUE(m->artifact().content().empty());
  // Exactly one annotation: a further one added by the upload step would reach every crafter's
  // material.
  ASSERT_EQ(m->annotations().size(), 1u);
  EXPECT_EQ(m->annotations().at("quillbeam.material.size"), "7");
  ASSERT_EQ(b.uploader->blobs.size(), 1u);
  EXPECT_EQ(b.uploader->blobs[0].bytes, "payload");
  EXPECT_EQ(b.uploader->blobs[0].filename, "app.tgz");
  // The store and the material must name the content by the same digest, or the material would
  // point at nothing.
  EXPECT_EQ(b.uploader->blobs[0].digest, m->artifact().digest());
}

// The counterpart of the uploader case: the two flags swap and the bytes land in the artifact's
// content.
TEST(UploadAndCraft, InlineBackendFillsTheContent) {
  Scratch s;
  auto m = UploadAndCraft({}, Contract(Kind::ARTIFACT), Backend::Inline(),
                          s.Write("note.txt", "inline bytes"), base::Logger());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(m->inline_cas());
  EXPECT_FALSE(m->uploaded_to_cas());
  EXPECT_EQ(m->artifact().content(), "inline bytes");
}

// The limit is inclusive: 1024 bytes pass a limit of 1024 and 1025 do not.
TEST(UploadAndCraft, SizeLimitAndSkipUpload) {
  Scratch s;
  struct Case {
    std::string name;
    int64_t size;
    int64_t max;
    bool skip_upload;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {"over the limit", 1536, 1024, false,
       "upload and craft error: this file is too big for the fake CAS backend, please contact "
       "your administrator: fileSize=1.5K, maxSize=1K"},
      {"one byte over", 1025, 1024, false,
       "upload and craft error: this file is too big for the fake CAS backend, please contact "
       "your administrator: fileSize=1K, maxSize=1K"},
      {"exactly the limit", 1024, 1024, false, ""},
      {"no limit", 5000, 0, false, ""},
      {"negative means no limit", 5000, -1, false, ""},
      {"skip upload ignores the limit", 1536, 1024, true, ""},
  };
  for (const auto& c : cases) {
    Backend b;
    auto in = Contract(Kind::ARTIFACT);
    in.set_skip_upload(c.skip_upload);
    auto path = s.Write("f", std::string(size_t(c.size), 'a'));
    auto m = UploadAndCraft({}, in, b.Remote(c.max), path, base::Logger());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().Message(), c.want_error) << c.name;
      EXPECT_TRUE(base::Is(m.error(), kErrUploadAndCraft)) << c.name;
      // A refused file must not have reached the store, so the size check has to come before the
      // upload.
      EXPECT_TRUE(b.uploader->blobs.empty()) << c.name << ": sent before the size check";
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    // Size and digest are expected even when the upload is skipped: the file is still measured,
    // just not stored.
    EXPECT_EQ(m->annotations().at("quillbeam.material.size"), std::to_string(c.size)) << c.name;
    EXPECT_EQ(m->artifact().digest(),
              "sha256:" + base::Sha256Hex(std::string(size_t(c.size), 'a')));
    // With skip_upload both flags stay false, which tells "stored nowhere" from either kind of
    // storage.
    EXPECT_EQ(m->uploaded_to_cas(), !c.skip_upload) << c.name;
    EXPECT_FALSE(m->inline_cas()) << c.name;
    EXPECT_EQ(b.uploader->blobs.size(), c.skip_upload ? 0u : 1u) << c.name;
  }
}

TEST(UploadAndCraft, EmptyContentAndTheFallback) {
  Scratch s;
  // One empty file serves all three calls; only the fallback option differs between them.
  auto empty = s.Write("empty.json", "");
  {
    auto m = UploadAndCraft({}, Contract(Kind::ARTIFACT), Backend::Inline(), empty, base::Logger());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "upload and craft error: file is empty");
    EXPECT_TRUE(base::Is(m.error(), kErrUploadAndCraft));
  }
  {
    // A fallback without bytes does not count.
    auto m = UploadAndCraft({}, Contract(Kind::ARTIFACT), Backend::Inline(), empty, base::Logger(),
                            {WithEmptyContentFallback("")});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "upload and craft error: file is empty");
  }
  Backend b;
  // The fallback takes the place of the content but not of the name: the material is still
  // "empty.json", while digest and size (2) are those of "[]".
  auto m = UploadAndCraft({}, Contract(Kind::ARTIFACT), b.Remote(0), empty, base::Logger(),
                          {WithEmptyContentFallback("[]")});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->artifact().name(), "empty.json");
  EXPECT_EQ(m->artifact().digest(), "sha256:" + base::Sha256Hex("[]"));
  EXPECT_EQ(m->annotations().at("quillbeam.material.size"), "2");
  ASSERT_EQ(b.uploader->blobs.size(), 1u);
  EXPECT_EQ(b.uploader->blobs[0].bytes, "[]");
}

// The path lies in a folder that does not exist, so a case passes only if the file is never
// opened; just its base name is used.
TEST(UploadAndCraft, ContentOverrideNeedsNoFile) {
  struct Case {
    std::string name;
    std::vector<UploadOption> options;
    std::string want_content;
    std::string want_error;
  } cases[] = {
      {"override", {WithContentOverride("redacted")}, "redacted", ""},
      {"later option wins", {WithContentOverride("a"), WithContentOverride("bb")}, "bb", ""},
      {"empty override is present, and empty",
       {WithContentOverride("")},
       "",
       "upload and craft error: file is empty"},
      {"empty override takes the fallback",
       {WithContentOverride(""), WithEmptyContentFallback("x")},
       "x",
       ""},
  };
  // Options apply in list order to one record, so "bb" replaces "a". The fallback is considered
  // after the override, which is why an empty override with fallback "x" stores "x".
  for (const auto& c : cases) {
    auto m = UploadAndCraft({}, Contract(Kind::ARTIFACT), Backend::Inline(),
                            "/no/such/dir/session.json", base::Logger(), c.options);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().Message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().Message();
    EXPECT_EQ(m->artifact().name(), "session.json") << c.name;
    EXPECT_EQ(m->artifact().content(), c.want_content) << c.name;
    EXPECT_EQ(m->artifact().digest(), "sha256:" + base::Sha256Hex(c.want_content)) << c.name;
  }
}

// Marks the border between the two sorts of failure. Until the content is measured the error does
// not wrap kErrUploadAndCraft; an uploader's failure does.
TEST(UploadAndCraft, FailuresAndWhatTheyWrap) {
  Scratch s;
  Backend failing;
  // Makes the fake refuse uploads; only the last case uses this backend.
  failing.uploader->fail_with = "store said no";
  struct Case {
    std::string name;
    std::string path;
    api::CASBackend backend;
    std::string want;
    bool wraps_upload_error;
  } cases[] = {
      {"missing file", s.Path("nope"), Backend::Inline(),
       "getting file stats: stat " + s.Path("nope") + ": No such file or directory", false},
      {"a folder", s.Path(""), Backend::Inline(),
       "getting file stats: generating digest: read " + s.Path("") + ": Is a directory", false},
      {"uploader fails", s.Write("a", "abc"), failing.Remote(0),
       "upload and craft error: uploading material: store said no", true},
  };
  for (const auto& c : cases) {
    auto m = UploadAndCraft({}, Contract(Kind::ARTIFACT), c.backend, c.path, base::Logger());
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Message(), c.want) << c.name;
    // Checked in both directions, since kind detection would misread a missing file if it carried
    // the upload error.
    EXPECT_EQ(base::Is(m.error(), kErrUploadAndCraft), c.wraps_upload_error) << c.name;
  }
}

TEST(UploadAndCraft, LogsTheFacts) {
  Scratch s;
  std::vector<std::string> lines;
  // The sink copies each line, as the view it is given need not outlive the call.
  base::Logger log([&](base::Level, std::string_view l) { lines.emplace_back(l); }, false,
                   base::Level::kDebug);
  auto in = Contract(Kind::ARTIFACT);
  // Skipping gives the second log line; the limit of 2048 is still logged as 2K although nothing
  // is stored.
  in.set_skip_upload(true);
  ASSERT_TRUE(
      UploadAndCraft({}, in, Backend::Inline(2048), s.Write("f", std::string(1536, 'a')), log));
  // An assertion and not an expectation, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("crafting file"), std::string::npos);
  EXPECT_NE(lines[0].find("size=1.5K"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("max_size=2K"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("skipping upload per contract configuration"), std::string::npos);
}

TEST(SetToolsAnnotation, NamesAndVersions) {
  api::CraftedMaterial m;
  // An empty list must not even create the key.
  SetToolsAnnotation(m, {});
  EXPECT_TRUE(m.annotations().empty());
  (*m.mutable_annotations())["quillbeam.material.tools"] = "old";
  // The old value is replaced, not extended. Repeated tools stay, and one without a version gets
  // no "@".
  SetToolsAnnotation(m, {{"syft", ""}, {"grype", "1.2"}, {"syft", ""}});
  EXPECT_EQ(m.annotations().at("quillbeam.material.tools"), R"(["syft","grype@1.2","syft"])");
}

// Existing items keep their order and new names go to the end: "a,b" with c, a, d becomes
// "a,b,c,d".
TEST(AppendReferences, MergesWithoutDuplicates) {
  struct Case {
    std::string existing;
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {"", {"x", "x"}, "x"},  {"a,b", {"b"}, "a,b"}, {"a,b", {"c", "a", "d"}, "a,b,c,d"},
      {"a,,b", {""}, "a,,b"},  // an empty item is already there
      {"", {}, ""},
  };
  // Names are also checked against those just added, so x given twice to an empty list yields a
  // single "x".
  for (const auto& c : cases)
    EXPECT_EQ(AppendReferences(c.existing, c.names), c.want) << c.existing;
}

}  // namespace
}  // namespace qb::materials
