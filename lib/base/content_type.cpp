#include "base/content_type.h"

#include <array>
#include <cstdint>
#include <optional>

namespace base {

namespace {

bool IsWS(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

std::string_view SkipWS(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWS(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// "<TAG" matched without case, then a tag-terminating byte (space or ">").
bool HTMLSig(std::string_view d, std::string_view tag) {
  d = SkipWS(d);
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  unsigned char end = static_cast<unsigned char>(d[tag.size()]);
  return end == ' ' || end == '>';
}

// Exact bytes, 0xFF-masked except where the mask says otherwise.
struct Masked {
  std::string_view mask;
  std::string_view pattern;
  bool skip_ws;
  std::string_view type;
};

bool Match(std::string_view d, const Masked& m) {
  if (m.skip_ws) d = SkipWS(d);
  if (d.size() < m.pattern.size()) return false;
  for (size_t i = 0; i < m.pattern.size(); ++i) {
    unsigned char mask = m.mask.empty() ? 0xFF : static_cast<unsigned char>(m.mask[i]);
    if ((static_cast<unsigned char>(d[i]) & mask) != static_cast<unsigned char>(m.pattern[i])) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::array<std::string_view, 17> kHTMLTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

const Masked kSignatures[] = {
    {"", "<?xml"sv, true, "text/xml; charset=utf-8"},
    {"", "%PDF-"sv, false, "application/pdf"},
    {"", "%!PS-Adobe-"sv, false, "application/postscript"},
    {"\xFF\xFF"sv, "\xFE\xFF"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFF"sv, "\xFF\xFE"sv, false, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF"sv, "\xEF\xBB\xBF"sv, false, "text/plain; charset=utf-8"},
    {"", "\x00\x00\x01\x00"sv, false, "image/x-icon"},
    {"", "\x00\x00\x02\x00"sv, false, "image/x-icon"},
    {"", "BM"sv, false, "image/bmp"},
    {"", "GIF87a"sv, false, "image/gif"},
    {"", "GIF89a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     false, "image/webp"},
    {"", "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
    {"", "\xFF\xD8\xFF"sv, false, "image/jpeg"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false,
     "audio/aiff"},
    {"", "ID3"sv, false, "audio/mpeg"},
    {"", "OggS\x00"sv, false, "application/ogg"},
    {"", "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false,
     "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false,
     "audio/wave"},
    {"", "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
    {"", "wOFF"sv, false, "font/woff"},
    {"", "wOF2"sv, false, "font/woff2"},
    {"", "\x1F\x8B\x08"sv, false, "application/x-gzip"},
    {"", "PK\x03\x04"sv, false, "application/zip"},
    {"", "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
    {"", "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
    {"", "\x00\x61\x73\x6D"sv, false, "application/wasm"},
};

// An ISO base media file whose major brand or a compatible brand is "mp4".
bool IsMP4(std::string_view d) {
  if (d.size() < 12) return false;
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(d[i])); };
  uint32_t box = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  for (size_t i = 8; i + 3 <= box && i + 3 <= d.size(); i += 4) {
    if (i == 12) continue;  // the minor version
    if (d.substr(i, 3) == "mp4") return true;
  }
  return false;
}

bool LooksBinary(std::string_view d) {
  for (unsigned char c : d) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return true;
    }
  }
  return false;
}

// The first signature that matches, or none: HTML before the byte
// signatures, each in the order of its table.
std::optional<std::string_view> SignatureType(std::string_view d) {
  for (std::string_view tag : kHTMLTags) {
    if (HTMLSig(d, tag)) return "text/html; charset=utf-8";
  }
  for (const Masked& m : kSignatures) {
    if (Match(d, m)) return m.type;
  }
  return std::nullopt;
}

}  // namespace

std::string SniffContentType(std::string_view data) {
  std::string_view d = data.substr(0, 512);
  if (auto type = SignatureType(d)) return std::string(*type);
  if (IsMP4(d)) return "video/mp4";
  return LooksBinary(d) ? "application/octet-stream" : "text/plain; charset=utf-8";
}

bool SniffsAsImage(std::string_view data) {
  auto type = SignatureType(data.substr(0, 512));
  return type && type->starts_with("image/");
}

}  // namespace base
