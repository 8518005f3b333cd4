#include "materials/archive/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"

namespace qb::materials {
namespace {

// --- Fixture builders ---------------------------------------------------------

enum class Kind { kFile, kDir, kSymlink, kHardlink };

struct Entry {
  std::string name;
  std::string content;  // link target for links
  Kind kind = Kind::kFile;
};

void PutLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string RawDeflate(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A zip written by hand so that names, attributes and methods are exactly
// what a test wants, hostile ones included.
struct ZipEntry {
  std::string name;
  std::string content;
  Kind kind = Kind::kFile;
  uint16_t method = 0;  // 0 stored, 8 deflate, anything else unsupported
};

// `reverse_central` lists the central directory backwards; `central_copies`
// repeats each directory record, all copies sharing one stored entry (the
// overlapping-entry zip bomb).
struct ZipLayout {
  bool reverse_central = false;
  int central_copies = 1;
};

std::string BuildZip(const std::vector<ZipEntry>& entries, ZipLayout layout = {}) {
  std::string out;
  std::vector<std::string> records;
  for (const auto& e : entries) {
    std::string data = e.method == 8 ? RawDeflate(e.content) : e.content;
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(e.content.data()),
                         static_cast<uInt>(e.content.size()));
    uint32_t mode = e.kind == Kind::kDir       ? (S_IFDIR | 0755)
                    : e.kind == Kind::kSymlink ? (S_IFLNK | 0777)
                                               : (S_IFREG | 0644);
    auto common = [&](std::string& h) {
      PutLe(h, 20, 2);  // version needed
      PutLe(h, 0, 2);   // flags
      PutLe(h, e.method, 2);
      PutLe(h, 0, 2);     // time
      PutLe(h, 0x21, 2);  // date: 1980-01-01
      PutLe(h, crc, 4);
      PutLe(h, data.size(), 4);
      PutLe(h, e.content.size(), 4);
      PutLe(h, e.name.size(), 2);
      PutLe(h, 0, 2);  // extra length
    };
    uint64_t offset = out.size();
    PutLe(out, 0x04034b50, 4);
    common(out);
    out += e.name;
    out += data;

    std::string central;
    PutLe(central, 0x02014b50, 4);
    PutLe(central, (3u << 8) | 20, 2);  // made by Unix
    common(central);
    PutLe(central, 0, 2);  // comment length
    PutLe(central, 0, 2);  // disk
    PutLe(central, 0, 2);  // internal attributes
    PutLe(central, static_cast<uint64_t>(mode) << 16, 4);
    PutLe(central, offset, 4);
    central += e.name;
    for (int i = 0; i < layout.central_copies; ++i) records.push_back(central);
  }
  if (layout.reverse_central) std::reverse(records.begin(), records.end());
  std::string central;
  for (const auto& r : records) central += r;
  uint64_t cd_offset = out.size();
  out += central;
  PutLe(out, 0x06054b50, 4);
  PutLe(out, 0, 2);
  PutLe(out, 0, 2);
  PutLe(out, records.size(), 2);
  PutLe(out, records.size(), 2);
  PutLe(out, central.size(), 4);
  PutLe(out, cd_offset, 4);
  PutLe(out, 0, 2);
  return out;
}

la_ssize_t AppendToString(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Archives written with libarchive, with no padding after the two
// end-of-archive blocks so byte counts in the tests are exact.
std::string BuildWithLibarchive(const std::vector<Entry>& entries, int format, bool gzip = false,
                                const char* options = nullptr) {
  std::string out;
  archive* w = archive_write_new();
  archive_write_set_format(w, format);
  if (gzip) archive_write_add_filter_gzip(w);
  if (options) {
    EXPECT_EQ(archive_write_set_options(w, options), ARCHIVE_OK);
  }
  archive_write_set_bytes_in_last_block(w, 1);
  archive_write_open(w, &out, nullptr, AppendToString, nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.kind) {
      case Kind::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, 0644);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
        break;
      case Kind::kDir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        archive_entry_set_perm(ae, 0755);
        break;
      case Kind::kSymlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_perm(ae, 0777);
        archive_entry_set_symlink(ae, e.content.c_str());
        break;
      case Kind::kHardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, 0644);
        archive_entry_set_hardlink(ae, e.content.c_str());
        break;
    }
    EXPECT_GE(archive_write_header(w, ae), ARCHIVE_WARN) << archive_error_string(w);
    if (e.kind == Kind::kFile && !e.content.empty()) {
      archive_write_data(w, e.content.data(), e.content.size());
    }
    archive_entry_free(ae);
  }
  archive_write_close(w);
  archive_write_free(w);
  return out;
}

std::string Tar(const std::vector<Entry>& entries) {
  return BuildWithLibarchive(entries, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED);
}
std::string TarGz(const std::vector<Entry>& entries) {
  return BuildWithLibarchive(entries, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, true);
}
std::string Zip(const std::vector<Entry>& entries) {
  std::vector<ZipEntry> z;
  for (const auto& e : entries) z.push_back({e.name, e.content, e.kind});
  return BuildZip(z);
}

// One ustar header block with a raw size field, for sizes no writer makes.
std::string RawTarHeader(std::string_view name, char type, std::string_view size_field) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(h.data() + 100, "0000644", 7);
  std::memcpy(h.data() + 108, "0000000", 7);
  std::memcpy(h.data() + 116, "0000000", 7);
  std::memcpy(h.data() + 124, size_field.data(), std::min<size_t>(size_field.size(), 12));
  std::memcpy(h.data() + 136, "14000000000", 11);
  h[156] = type;
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

// A zip whose zip64 end record claims far more entries than the file holds.
std::string Zip64CountLie() {
  std::string zip = BuildZip({{"a.txt", "b"}});
  auto le = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(zip[at + i]);
    return v;
  };
  size_t eocd = zip.size() - 22;
  uint64_t cd_size = le(eocd + 12, 4), cd_offset = le(eocd + 16, 4);
  std::string out = zip.substr(0, eocd);
  uint64_t record = out.size();
  PutLe(out, 0x06064b50, 4);
  PutLe(out, 44, 8);
  PutLe(out, 45, 2);
  PutLe(out, 45, 2);
  PutLe(out, 0, 4);
  PutLe(out, 0, 4);
  PutLe(out, uint64_t{1} << 40, 8);
  PutLe(out, uint64_t{1} << 40, 8);
  PutLe(out, cd_size, 8);
  PutLe(out, cd_offset, 8);
  PutLe(out, 0x07064b50, 4);
  PutLe(out, 0, 4);
  PutLe(out, record, 8);
  PutLe(out, 1, 4);
  PutLe(out, 0x06054b50, 4);
  PutLe(out, 0, 4);
  PutLe(out, 0xffff, 2);
  PutLe(out, 0xffff, 2);
  PutLe(out, 0xffffffff, 4);
  PutLe(out, 0xffffffff, 4);
  PutLe(out, 0, 2);
  return out;
}

// --- Walk helpers -------------------------------------------------------------

struct Seen {
  std::string name;
  std::string content;
  bool operator==(const Seen&) const = default;
};

// Reads every entry whole, in small pieces so the cap is crossed mid-entry.
struct Collector {
  std::vector<Seen> seen;
  EntryFunc Func() {
    return [this](std::string_view name, EntryStream& in) -> base::Status {
      Seen s{std::string(name), {}};
      char buf[3];
      for (;;) {
        auto n = in.Read(buf);
        if (!n) {
          seen.push_back(s);
          return base::Fail(n.error());
        }
        if (*n == 0) break;
        s.content.append(buf, *n);
      }
      seen.push_back(std::move(s));
      return base::Ok();
    };
  }
};

constexpr Limits kRoomy{.max_entries = 10000, .max_total_size = int64_t{1} << 40};

std::string Build(Format f, const std::vector<Entry>& entries) {
  switch (f) {
    case Format::kZip:
      return Zip(entries);
    case Format::kTar:
      return Tar(entries);
    case Format::kTarGz:
      return TarGz(entries);
    default:
      return {};
  }
}

const char* FormatName(Format f) {
  switch (f) {
    case Format::kZip:
      return "zip";
    case Format::kTar:
      return "tar";
    case Format::kTarGz:
      return "tar.gz";
    default:
      return "none";
  }
}

constexpr Format kFormats[] = {Format::kZip, Format::kTar, Format::kTarGz};

class ArchiveFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("qb-archive-test");
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_.emplace(std::move(*dir));
  }
  std::filesystem::path Write(const std::string& name, std::string_view bytes) {
    auto p = dir_->path() / name;
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  std::optional<base::TempDir> dir_;
};

// --- Detection ----------------------------------------------------------------

TEST_F(ArchiveFiles, DetectPathByExtensionThenMagic) {
  std::string tar = Tar({{"a.txt", "hello"}});
  std::string ustar261(261, '\0'), ustar262(262, '\0');
  std::memcpy(ustar261.data() + 257, "usta", 4);
  std::memcpy(ustar262.data() + 257, "ustar", 5);
  struct Case {
    std::string file;
    std::string bytes;
    Format want;
  };
  const Case kCases[] = {
      {"Logs.ZIP", "plain text, named for a zip", Format::kZip},
      {"logs.tar.gz", "", Format::kTarGz},
      {"logs.TGZ", "", Format::kTarGz},
      {"logs.Tar", "", Format::kTar},
      {"LOGS.Z\xc4\xb0P", "", Format::kZip},  // U+0130 lower-cases to "i"
      {"logs.gz", Gzip("anything"), Format::kTarGz},
      {"payload", tar, Format::kTar},  // magic only, no extension
      {"bundle.bin", Zip({{"a", "b"}}), Format::kZip},
      {"empty-zip", BuildZip({}), Format::kZip},  // "PK" 05 06
      {"ustar-261", ustar261, Format::kNone},     // too short for the tar magic
      {"ustar-262", ustar262, Format::kTar},
      {"notes.txt", "just text", Format::kNone},
      {"empty", "", Format::kNone},
  };
  for (const auto& c : kCases) {
    auto got = DetectPath(Write(c.file, c.bytes));
    ASSERT_TRUE(got) << c.file << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.file;
  }
}

TEST_F(ArchiveFiles, DetectMissingPaths) {
  struct Case {
    std::filesystem::path path;
    Format want;
  };
  const Case kCases[] = {
      {dir_->path() / "missing", Format::kNone},
      {dir_->path() / "no-such-folder" / "file", Format::kNone},
      {dir_->path() / "no-such-folder" / "logs.zip", Format::kZip},  // the name decides
      {dir_->path() / "missing.tgz", Format::kTarGz},
  };
  for (const auto& c : kCases) {
    auto got = DetectPath(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST_F(ArchiveFiles, DetectPathByMagicIgnoresNames) {
  auto text_zip = DetectPathByMagic(Write("x.zip", "plain text"));
  ASSERT_TRUE(text_zip);
  EXPECT_EQ(*text_zip, Format::kNone);

  auto real = DetectPathByMagic(Write("x.log", TarGz({{"a", "b"}})));
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, Format::kTarGz);

  // A folder opens but cannot be read.
  auto folder = DetectPathByMagic(dir_->path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message().rfind("reading \"" + dir_->path().string() + "\": ", 0), 0u)
      << folder.error().Message();
}

TEST(DetectBytes, MagicOnly) {
  struct Case {
    std::string bytes;
    Format want;
  };
  const Case kCases[] = {
      {"PK\x03\x04", Format::kZip}, {std::string("PK\x05\x06", 4), Format::kZip},
      {"PK\x03", Format::kNone},    {"\x1f\x8b", Format::kTarGz},
      {"\x1f", Format::kNone},      {"", Format::kNone},
  };
  for (const auto& c : kCases) EXPECT_EQ(DetectBytes(c.bytes), c.want) << c.bytes;
}

// --- Entry names --------------------------------------------------------------

TEST(IsSafeEntryPath, RefusesEscapes) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case kCases[] = {
      {"..\\evil.txt", false}, {"/etc/x", false},      {"\\etc\\x", false}, {"C:x", false},
      {"c:\\x", false},        {"a/../../b", false},   {"..", false},       {"a/b/../../..", false},
      {"a/../b", true},        {"./a", true},          {".", true},         {"", true},
      {"a/b/c", true},         {"..a/b", true},        {"a..", true},       {"1:x", true},
      {"a//..//b", true},      {"dir\\sub.txt", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(IsSafeEntryPath(c.name), c.safe) << c.name;
}

TEST(WalkBytes, UnsafeNamesFailTheWalkInEveryFormat) {
  struct Case {
    Entry entry;
    std::string quoted;
  };
  const Case kCases[] = {
      {{"..\\evil.txt", "x"}, "\"..\\\\evil.txt\""},
      {{"/etc/x", "x"}, "\"/etc/x\""},
      {{"C:x", "x"}, "\"C:x\""},
      {{"a/../../b", "x"}, "\"a/../../b\""},
      {{"../up/", "", Kind::kDir}, "\"../up/\""},  // never handed over, still checked
      {{"../link", "target", Kind::kSymlink}, "\"../link\""},
  };
  for (Format f : kFormats) {
    for (const auto& c : kCases) {
      std::string archive = Build(f, {{"first.txt", "ok"}, c.entry});
      Collector got;
      base::Status st = WalkBytes(archive, f, kRoomy, got.Func());
      ASSERT_FALSE(st) << FormatName(f) << " " << c.entry.name;
      EXPECT_EQ(st.error().Message(), "unsafe entry path in archive: " + c.quoted) << FormatName(f);
      EXPECT_TRUE(base::Is(st.error(), kErrUnsafePath));
      // What came before stays handed over.
      EXPECT_EQ(got.seen, (std::vector<Seen>{{"first.txt", "ok"}})) << FormatName(f);
    }
  }
}

// --- Walking ------------------------------------------------------------------

TEST_F(ArchiveFiles, HandsOverNonEmptyRegularFilesOnly) {
  const std::vector<Entry> entries = {
      {"Docs/", "", Kind::kDir},
      {"Docs/Report.JSON", "{\"a\":1}"},
      {"win\\style.txt", "backslash kept"},
      {"empty.txt", ""},
      {"link", "Docs/Report.JSON", Kind::kSymlink},
      {"./a/../b.txt", "dotted"},
      {".", "", Kind::kDir},
  };
  const std::vector<Seen> want = {
      {"Docs/Report.JSON", "{\"a\":1}"},
      {"win\\style.txt", "backslash kept"},
      {"./a/../b.txt", "dotted"},
  };
  for (Format f : kFormats) {
    std::string archive = Build(f, entries);
    Collector from_bytes, from_path;
    base::Status st = WalkBytes(archive, f, kRoomy, from_bytes.Func());
    ASSERT_TRUE(st) << FormatName(f) << ": " << st.error().Message();
    EXPECT_EQ(from_bytes.seen, want) << FormatName(f);

    st = WalkPath(Write(std::string("archive.") + FormatName(f), archive), f, kRoomy,
                  from_path.Func());
    ASSERT_TRUE(st) << FormatName(f) << ": " << st.error().Message();
    EXPECT_EQ(from_path.seen, want) << FormatName(f);
  }
}

TEST(WalkBytes, PartlyReadEntriesDoNotDerailTheWalk) {
  const std::vector<Entry> entries = {
      {"a.txt", std::string(100000, 'a')}, {"b.txt", std::string(700, 'b')}, {"c.txt", "c"}};
  for (Format f : kFormats) {
    std::vector<Seen> got;
    base::Status st =
        WalkBytes(Build(f, entries), f, kRoomy, [&](std::string_view name, EntryStream& in) {
          char buf[5];
          auto n = in.Read(buf);
          if (!n) return base::Status(base::Fail(n.error()));
          got.push_back({std::string(name), std::string(buf, *n)});
          return base::Ok();
        });
    ASSERT_TRUE(st) << FormatName(f) << ": " << st.error().Message();
    EXPECT_EQ(got, (std::vector<Seen>{{"a.txt", "aaaaa"}, {"b.txt", "bbbbb"}, {"c.txt", "c"}}))
        << FormatName(f);
  }
}

TEST(WalkBytes, TarHardLinksAreCountedButNotHandedOver) {
  std::string tar = BuildWithLibarchive({{"a.txt", "data"}, {"b.txt", "a.txt", Kind::kHardlink}},
                                        ARCHIVE_FORMAT_TAR_USTAR);
  Collector got;
  ASSERT_TRUE(WalkBytes(tar, Format::kTar, kRoomy, got.Func()));
  EXPECT_EQ(got.seen, (std::vector<Seen>{{"a.txt", "data"}}));
  base::Status st = WalkBytes(tar, Format::kTar, {.max_entries = 1, .max_total_size = 1 << 20},
                              Collector().Func());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrTooManyEntries));
}

TEST(WalkBytes, ZipEntriesComeInCentralDirectoryOrder) {
  std::string zip =
      BuildZip({{"first", "1"}, {"second", "2"}, {"third", "3"}}, {.reverse_central = true});
  Collector got;
  ASSERT_TRUE(WalkBytes(zip, Format::kZip, kRoomy, got.Func()));
  EXPECT_EQ(got.seen, (std::vector<Seen>{{"third", "3"}, {"second", "2"}, {"first", "1"}}));
}

TEST(WalkBytes, EmptyZipCallsNothing) {
  Collector got;
  base::Status st = WalkBytes(BuildZip({}), Format::kZip, {}, got.Func());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(got.seen.empty());
}

TEST(WalkBytes, Zip64AndDeflate) {
  std::string big(200000, 'z');
  std::string zip64 = BuildWithLibarchive({{"a.txt", "alpha"}, {"big.txt", big}},
                                          ARCHIVE_FORMAT_ZIP, false, "zip:zip64");
  Collector got;
  base::Status st = WalkBytes(zip64, Format::kZip, kRoomy, got.Func());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got.seen, (std::vector<Seen>{{"a.txt", "alpha"}, {"big.txt", big}}));
}

TEST(WalkBytes, ConcatenatedGzipMembersReadAsOneStream) {
  std::string tar = Tar({{"a.txt", "first"}, {"b.txt", "second"}});
  std::string split = Gzip(tar.substr(0, 700)) + Gzip(tar.substr(700));
  Collector got;
  base::Status st = WalkBytes(split, Format::kTarGz, kRoomy, got.Func());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(got.seen, (std::vector<Seen>{{"a.txt", "first"}, {"b.txt", "second"}}));
}

// --- Limits -------------------------------------------------------------------

TEST(WalkBytes, EntryLimitCountsEveryEntryExactly) {
  // A folder and two files: three entries, two of them handed over.
  const std::vector<Entry> entries = {{"d/", "", Kind::kDir}, {"d/a", "1"}, {"d/b", "2"}};
  struct Case {
    int64_t max_entries;
    bool ok;
  };
  const Case kCases[] = {{3, true}, {2, false}, {0, false}};
  for (Format f : kFormats) {
    for (const auto& c : kCases) {
      Collector got;
      base::Status st =
          WalkBytes(Build(f, entries), f, {.max_entries = c.max_entries, .max_total_size = 1 << 20},
                    got.Func());
      EXPECT_EQ(st.has_value(), c.ok) << FormatName(f) << " max " << c.max_entries;
      if (!st) {
        EXPECT_EQ(st.error().Message(), "archive exceeds the maximum number of entries");
        EXPECT_TRUE(base::Is(st.error(), kErrTooManyEntries));
      }
    }
  }
  // Many entries: the count is not tied to any small field width.
  std::vector<ZipEntry> many;
  for (int i = 0; i < 257; ++i) many.push_back({"f" + std::to_string(i), "x"});
  std::string zip = BuildZip(many);
  EXPECT_TRUE(WalkBytes(zip, Format::kZip, {.max_entries = 257, .max_total_size = 1000},
                        Collector().Func()));
  Collector got;
  base::Status st =
      WalkBytes(zip, Format::kZip, {.max_entries = 256, .max_total_size = 1000}, got.Func());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrTooManyEntries));
  EXPECT_EQ(got.seen.size(), 256u);
}

TEST(WalkBytes, TarByteLimitCountsEveryConsumedByte) {
  // Headers, padding and both end-of-archive blocks count.
  const std::vector<Entry> entries = {
      {"a.txt", std::string(700, 'a')}, {"d/", "", Kind::kDir}, {"b.txt", "b"}};
  for (Format f : {Format::kTar, Format::kTarGz}) {
    std::string archive = Build(f, entries);
    const int64_t size = static_cast<int64_t>(Tar(entries).size());
    ASSERT_EQ(size % 512, 0);
    struct Case {
      int64_t max;
      bool ok;
    };
    const Case kCases[] = {
        {size, true},       {size - 1, false},  // one byte short of the second end block
        {512 + 700, false},                     // inside the first entry's padding
        {100, false},                           // inside the first header
        {0, false},
    };
    // However much the callback reads, the same bytes are consumed.
    Collector all;
    const std::pair<const char*, EntryFunc> kReaders[] = {
        {"reads nothing", [](std::string_view, EntryStream&) { return base::Ok(); }},
        {"reads two bytes",
         [](std::string_view, EntryStream& in) {
           char buf[2];
           auto n = in.Read(buf);
           return n ? base::Ok() : base::Status(base::Fail(n.error()));
         }},
        {"reads all", all.Func()},
    };
    for (const auto& [reader, func] : kReaders) {
      for (const auto& c : kCases) {
        base::Status st = WalkBytes(archive, f, {.max_entries = 10, .max_total_size = c.max}, func);
        EXPECT_EQ(st.has_value(), c.ok) << FormatName(f) << " " << reader << " max " << c.max;
        if (st) continue;
        EXPECT_TRUE(base::Is(st.error(), kErrTooLarge)) << st.error().Message();
        // The limit falls outside entry data, so the tar reader itself hits it.
        EXPECT_EQ(st.error().Message(), "archive exceeds the maximum uncompressed size")
            << FormatName(f) << " " << reader << " max " << c.max;
      }
    }
  }
}

TEST(WalkBytes, TarByteLimitSeenByTheReadingCallback) {
  std::string tar = Tar({{"a.txt", std::string(100, 'a')}});
  Collector got;
  // The header (512) and 50 data bytes fit; the 51st byte does not.
  base::Status st =
      WalkBytes(tar, Format::kTar, {.max_entries = 10, .max_total_size = 512 + 50}, got.Func());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "processing entry \"a.txt\": archive exceeds the maximum uncompressed size");
  EXPECT_TRUE(base::Is(st.error(), kErrTooLarge));
  ASSERT_EQ(got.seen.size(), 1u);
  EXPECT_EQ(got.seen[0].content.size(), 48u);  // read in threes: 16 full reads, then refused
}

TEST(WalkBytes, ZipByteLimitCountsOnlyWhatCallbacksRead) {
  std::string zip = Zip({{"a.txt", "abc"}, {"b.txt", "defg"}});
  struct Case {
    int64_t max;
    bool ok;
  };
  const Case kCases[] = {{7, true}, {6, false}};
  for (const auto& c : kCases) {
    Collector got;
    base::Status st =
        WalkBytes(zip, Format::kZip, {.max_entries = 2, .max_total_size = c.max}, got.Func());
    EXPECT_EQ(st.has_value(), c.ok) << c.max;
    if (!st) {
      EXPECT_EQ(st.error().Message(),
                "processing entry \"b.txt\": archive exceeds the maximum uncompressed size");
      EXPECT_TRUE(base::Is(st.error(), kErrTooLarge));
    }
  }
  // Entries nobody reads cost nothing.
  EXPECT_TRUE(WalkBytes(zip, Format::kZip, {.max_entries = 2, .max_total_size = 0},
                        [](std::string_view, EntryStream&) { return base::Ok(); }));
}

TEST(WalkBytes, BombsStopAtTheByteLimit) {
  const int64_t kLimit = 1 << 20;
  std::string zeros(16 << 20, '\0');
  std::string zip = BuildZip({{"bomb", zeros, Kind::kFile, 8}});
  std::string tgz = TarGz({{"bomb", zeros}});
  zeros.clear();
  zeros.shrink_to_fit();
  ASSERT_LT(zip.size(), 1u << 20);
  ASSERT_LT(tgz.size(), 1u << 20);

  int64_t delivered = 0;
  auto count = [&](std::string_view, EntryStream& in) -> base::Status {
    char buf[65536];
    for (;;) {
      auto n = TRY(in.Read(buf));
      if (n == 0) return base::Ok();
      delivered += static_cast<int64_t>(n);
    }
  };
  for (auto [format, bytes] : {std::pair{Format::kZip, &zip}, std::pair{Format::kTarGz, &tgz}}) {
    delivered = 0;
    base::Status st =
        WalkBytes(*bytes, format, {.max_entries = 10, .max_total_size = kLimit}, count);
    ASSERT_FALSE(st) << FormatName(format);
    EXPECT_TRUE(base::Is(st.error(), kErrTooLarge)) << st.error().Message();
    EXPECT_LE(delivered, kLimit) << FormatName(format);
  }
  // Directory records sharing one stored entry: each read counts anew.
  std::string overlapping =
      BuildZip({{"part", std::string(400 << 10, '\0'), Kind::kFile, 8}}, {.central_copies = 100});
  ASSERT_LT(overlapping.size(), 16u << 10);
  delivered = 0;
  base::Status shared =
      WalkBytes(overlapping, Format::kZip, {.max_entries = 1000, .max_total_size = kLimit}, count);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().Message(),
            "processing entry \"part\": archive exceeds the maximum uncompressed size");
  EXPECT_LE(delivered, kLimit);
  EXPECT_GT(delivered, 2 * (400 << 10));  // the third copy was being read when it stopped

  // A tar.gz bomb whose data nobody reads is still stopped.
  base::Status st = WalkBytes(tgz, Format::kTarGz, {.max_entries = 10, .max_total_size = kLimit},
                              [](std::string_view, EntryStream&) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "archive exceeds the maximum uncompressed size");
}

// --- Failures -----------------------------------------------------------------

TEST(WalkBytes, HostileAndBrokenInputsFailClearly) {
  std::string tar = Tar({{"a.txt", std::string(3000, 'a')}, {"b.txt", "b"}});
  std::string tgz = TarGz({{"a.txt", std::string(3000, 'a')}, {"b.txt", "b"}});
  std::string noise;
  uint32_t seed = 12345;
  for (int i = 0; i < 400000; ++i) {
    seed = seed * 1103515245 + 12345;
    noise += static_cast<char>(seed >> 24);
  }
  std::string noisy_tgz = TarGz({{"noise.bin", noise}});
  std::string huge = RawTarHeader("huge", '0', "77777777777") + std::string(1024, 'x');
  std::string negative =
      RawTarHeader("neg", '0',
                   std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe", 12)) +
      std::string(1024, '\0');
  struct Case {
    std::string name;
    std::string bytes;
    Format format;
    Limits limits;
    std::string want_prefix;
  };
  std::string damaged = RawTarHeader("a.txt", '0', "00000000001") + "x" + std::string(511, '\0') +
                        RawTarHeader("b.txt", '0', "00000000001");
  damaged[512 * 2 + 150] ^= 1;  // the second header's checksum no longer adds up
  damaged += "y" + std::string(511 + 1024, '\0');
  const Case kCases[] = {
      {"damaged second header", damaged, Format::kTar, kRoomy, "reading tar: "},
      {"none", "x", Format::kNone, kRoomy, "unsupported archive format"},
      {"unknown", "x", static_cast<Format>(7), kRoomy, "unsupported archive format"},
      {"garbage zip", "definitely not a zip archive", Format::kZip, kRoomy, "opening zip: "},
      {"zip64 entry count lie", Zip64CountLie(), Format::kZip, kRoomy, "opening zip: "},
      {"truncated zip", Zip({{"a", "b"}}).substr(0, 30), Format::kZip, kRoomy, "opening zip: "},
      {"unsupported method", BuildZip({{"x.bin", "data", Kind::kFile, 6}}), Format::kZip, kRoomy,
       "opening entry \"x.bin\": "},
      {"not gzip", tar, Format::kTarGz, kRoomy, "opening gzip: "},
      {"short gzip", "\x1f\x8b", Format::kTarGz, kRoomy, "opening gzip: "},
      {"gzip cut in its first header", tgz.substr(0, 20), Format::kTarGz, kRoomy, "reading tar: "},
      {"gzip cut in its data", tgz.substr(0, tgz.size() / 2), Format::kTarGz, kRoomy,
       "reading tar: "},
      {"gzip cut in an entry", noisy_tgz.substr(0, noisy_tgz.size() / 2), Format::kTarGz, kRoomy,
       "processing entry \"noise.bin\": truncated gzip input"},
      {"gzip without its trailer", tgz.substr(0, tgz.size() - 8), Format::kTarGz, kRoomy,
       "reading tar: "},
      {"not tar", "plain text that is long enough to not be a header", Format::kTar, kRoomy,
       "reading tar: "},
      {"truncated tar", tar.substr(0, 1000), Format::kTar, kRoomy, "processing entry \"a.txt\": "},
      {"negative size", negative, Format::kTar, kRoomy, "reading tar: "},
      {"huge size, short data", huge, Format::kTar, kRoomy, "processing entry \"huge\": "},
      {"huge size under a limit",
       huge,
       Format::kTar,
       {.max_entries = 9, .max_total_size = 1000},
       "processing entry \"huge\": archive exceeds the maximum uncompressed size"},
  };
  for (const auto& c : kCases) {
    base::Status st = WalkBytes(c.bytes, c.format, c.limits, Collector().Func());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message().rfind(c.want_prefix, 0), 0u)
        << c.name << ": " << st.error().Message();
  }
}

TEST(WalkBytes, CallbackFailureNamesTheEntry) {
  for (Format f : kFormats) {
    base::Status st = WalkBytes(
        Build(f, {{"dir/a.txt", "x"}, {"b.txt", "y"}}), f, kRoomy,
        [](std::string_view, EntryStream&) -> base::Status { return base::Fail("boom"); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "processing entry \"dir/a.txt\": boom") << FormatName(f);
  }
}

TEST_F(ArchiveFiles, WalkPathOpenFailures) {
  auto missing = dir_->path() / "missing";
  struct Case {
    Format format;
    std::string want_prefix;
  };
  const Case kCases[] = {
      {Format::kZip, "opening zip: "},
      {Format::kTar, "opening tar: open " + missing.string() + ": "},
      {Format::kTarGz, "opening tar: open " + missing.string() + ": "},
  };
  for (const auto& c : kCases) {
    base::Status st = WalkPath(missing, c.format, kRoomy, Collector().Func());
    ASSERT_FALSE(st) << FormatName(c.format);
    EXPECT_EQ(st.error().Message().rfind(c.want_prefix, 0), 0u) << st.error().Message();
  }
}

}  // namespace
}  // namespace qb::materials
