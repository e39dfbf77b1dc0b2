#include "sniff/sniff.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "wordscan/wordscan.hpp"

namespace sniff {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// One signature: the bytes at the start of the data (after leading whitespace
// when `skipSpace`), compared under `mask` (empty means every bit counts; 0xDF
// makes an ASCII letter case-blind, 0x00 makes a byte free). With `tagEnd` the
// pattern must be followed by a space or '>', so that "<br>" is a tag and
// "<brand" is not.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  bool skipSpace;
  bool tagEnd;
  std::string_view type;
};

constexpr bool isSpace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Markup and PDF. A leading byte-order mark is not whitespace: such a body
// falls through to the BOM rows.
constexpr Signature kScriptable[] = {
    {"<!DOCTYPE HTML"sv, "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv, true, true,
     "text/html; charset=utf-8"sv},
    {"<HTML"sv, "\xFF\xDF\xDF\xDF\xDF"sv, true, true, "text/html; charset=utf-8"sv},
    {"<HEAD"sv, "\xFF\xDF\xDF\xDF\xDF"sv, true, true, "text/html; charset=utf-8"sv},
    {"<SCRIPT"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, true, true, "text/html; charset=utf-8"sv},
    {"<IFRAME"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, true, true, "text/html; charset=utf-8"sv},
    {"<H1"sv, "\xFF\xDF\xFF"sv, true, true, "text/html; charset=utf-8"sv},
    {"<DIV"sv, "\xFF\xDF\xDF\xDF"sv, true, true, "text/html; charset=utf-8"sv},
    {"<FONT"sv, "\xFF\xDF\xDF\xDF\xDF"sv, true, true, "text/html; charset=utf-8"sv},
    {"<TABLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, true, true, "text/html; charset=utf-8"sv},
    {"<A"sv, "\xFF\xDF"sv, true, true, "text/html; charset=utf-8"sv},
    {"<STYLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, true, true, "text/html; charset=utf-8"sv},
    {"<TITLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, true, true, "text/html; charset=utf-8"sv},
    {"<B"sv, "\xFF\xDF"sv, true, true, "text/html; charset=utf-8"sv},
    {"<BODY"sv, "\xFF\xDF\xDF\xDF\xDF"sv, true, true, "text/html; charset=utf-8"sv},
    {"<BR"sv, "\xFF\xDF\xDF"sv, true, true, "text/html; charset=utf-8"sv},
    {"<P"sv, "\xFF\xDF"sv, true, true, "text/html; charset=utf-8"sv},
    {"<!--"sv, ""sv, true, true, "text/html; charset=utf-8"sv},
    {"<?xml"sv, ""sv, true, false, "text/xml; charset=utf-8"sv},
    {"%PDF-"sv, ""sv, false, false, "application/pdf"sv},
};

// The BOM rows need four bytes although the mark is two or three long: a
// lone mark is not enough to call a body text of that encoding.
constexpr Signature kPostScriptAndMarks[] = {
    {"%!PS-Adobe-"sv, ""sv, false, false, "application/postscript"sv},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, false, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, false, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, false, "text/plain; charset=utf-8"sv},
};

constexpr Signature kImages[] = {
    {"\x00\x00\x01\x00"sv, ""sv, false, false, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, false, false, "image/x-icon"sv},
    {"BM"sv, ""sv, false, false, "image/bmp"sv},
    {"GIF87a"sv, ""sv, false, false, "image/gif"sv},
    {"GIF89a"sv, ""sv, false, false, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     false, false, "image/webp"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, false, false, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, false, false, "image/jpeg"sv},
};

constexpr Signature kAudioVideo[] = {
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, false, "audio/aiff"sv},
    {"ID3"sv, ""sv, false, false, "audio/mpeg"sv},
    {"OggS\x00"sv, ""sv, false, false, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, ""sv, false, false, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, false, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     false, "audio/wave"sv},
};

// Embedded OpenType is recognised by "LP" at offsets 34 and 35 alone, whatever
// precedes it; it is handled apart from this table (see matchesEmbeddedOpenType).
constexpr std::string_view kEmbeddedOpenType = "application/vnd.ms-fontobject";
constexpr Signature kFonts[] = {
    {"\x00\x01\x00\x00"sv, ""sv, false, false, "font/ttf"sv},
    {"OTTO"sv, ""sv, false, false, "font/otf"sv},
    {"ttcf"sv, ""sv, false, false, "font/collection"sv},
    {"wOFF"sv, ""sv, false, false, "font/woff"sv},
    {"wOF2"sv, ""sv, false, false, "font/woff2"sv},
};

constexpr Signature kArchives[] = {
    {"\x1F\x8B\x08"sv, ""sv, false, false, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, false, false, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, ""sv, false, false, "application/x-rar-compressed"sv},
};

template <std::size_t N>
constexpr bool masksFit(const Signature (&table)[N]) {
  for (const Signature& sig : table) {
    if (sig.pattern.empty() || (!sig.mask.empty() && sig.mask.size() != sig.pattern.size()))
      return false;
  }
  return true;
}
static_assert(masksFit(kScriptable) && masksFit(kPostScriptAndMarks) && masksFit(kImages) &&
              masksFit(kAudioVideo) && masksFit(kFonts) && masksFit(kArchives));

constexpr unsigned char kWebmFirst = 0x1A;  // EBML header, "\x1A\x45\xDF\xA3"
constexpr unsigned char kMp3First = 0xFF;   // frame sync without an ID3 tag

unsigned char at(std::string_view d, std::size_t i) {
  return static_cast<unsigned char>(d[i]);
}

bool matches(std::string_view data, const Signature& sig) {
  std::size_t s = 0;
  if (sig.skipSpace) {
    while (s < data.size() && isSpace(at(data, s))) ++s;
  }
  const std::size_t n = sig.pattern.size();
  if (data.size() - s < n + (sig.tagEnd ? 1 : 0)) return false;
  if (sig.mask.empty()) {
    if (std::memcmp(data.data() + s, sig.pattern.data(), n) != 0) return false;
  } else {
    for (std::size_t p = 0; p < n; ++p) {
      if ((at(data, s + p) & static_cast<unsigned char>(sig.mask[p])) !=
          static_cast<unsigned char>(sig.pattern[p]))
        return false;
    }
  }
  if (sig.tagEnd) {
    const unsigned char c = at(data, s + n);
    return c == ' ' || c == '>';
  }
  return true;
}

template <std::size_t N>
std::string_view firstMatch(std::string_view data, const Signature (&table)[N]) {
  for (const Signature& sig : table) {
    if (matches(data, sig)) return sig.type;
  }
  return {};
}

// A first byte that some signature (or leading whitespace before markup) can
// start with. Any other first byte leaves only the two position-independent
// checks and the binary test, which is the path every JSON body takes.
constexpr std::array<bool, 256> kMayStartSignature = [] {
  std::array<bool, 256> t{};
  auto add = [&t](const auto& table) {
    for (const Signature& sig : table) {
      const unsigned char p = static_cast<unsigned char>(sig.pattern[0]);
      const unsigned char m = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[0]);
      for (unsigned b = 0; b < 256; ++b) {
        if ((b & m) == p) t[b] = true;
      }
    }
  };
  add(kScriptable);
  add(kPostScriptAndMarks);
  add(kImages);
  add(kAudioVideo);
  add(kFonts);
  add(kArchives);
  for (unsigned b = 0; b < 256; ++b) {
    if (isSpace(static_cast<unsigned char>(b))) t[b] = true;
  }
  t[kWebmFirst] = true;
  t[kMp3First] = true;
  return t;
}();

constexpr std::array<bool, 256> kBinaryByte = [] {
  std::array<bool, 256> t{};
  for (unsigned b = 0; b < 0x20; ++b) {
    t[b] = b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || b >= 0x1C;
  }
  return t;
}();

bool matchesMp4(std::string_view d) {
  if (d.size() < 12) return false;
  const std::uint32_t boxSize = (std::uint32_t{at(d, 0)} << 24) | (std::uint32_t{at(d, 1)} << 16) |
                                (std::uint32_t{at(d, 2)} << 8) | std::uint32_t{at(d, 3)};
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp"sv) return false;
  if (d.substr(8, 3) == "mp4"sv) return true;
  // Compatible brands follow the major brand and its four-byte version.
  for (std::size_t read = 16; read < boxSize; read += 4) {
    if (d.substr(read, 3) == "mp4"sv) return true;
  }
  return false;
}

// Length in bytes of an EBML variable-size integer, from its first byte.
std::size_t vintLength(unsigned char first) {
  std::size_t size = 1;
  unsigned mask = 0x80;
  while (size < 8 && (first & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// Looks for the DocType element (ID 0x4282) with the value "webm", possibly
// after zero padding, within the first 38 bytes of an EBML header.
bool matchesWebm(std::string_view d) {
  const std::size_t n = d.size();
  if (n < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (std::size_t iter = 4; iter < n && iter < 38; ++iter) {
    if (iter + 1 < n && at(d, iter) == 0x42 && at(d, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= n) return false;
      iter += vintLength(at(d, iter));
      if (iter >= n - 4) return false;
      std::size_t s = iter;
      while (s < n && at(d, s) == 0x00) ++s;
      if (d.substr(s, 4) == "webm"sv) return true;
    }
  }
  return false;
}

// An MPEG audio Layer III frame header at `s`, and the length of its frame.
struct Mp3Frame {
  bool valid = false;
  std::size_t length = 0;
};

Mp3Frame mp3FrameAt(std::string_view d, std::size_t s) {
  static constexpr std::uint32_t kMpeg1Rates[15] = {0,      32000,  40000,  48000,  56000,
                                                    64000,  80000,  96000,  112000, 128000,
                                                    160000, 192000, 224000, 256000, 320000};
  static constexpr std::uint32_t kMpeg2Rates[15] = {0,     8000,   16000,  24000,  32000,
                                                    40000, 48000,  56000,  64000,  80000,
                                                    96000, 112000, 128000, 144000, 160000};
  static constexpr std::uint32_t kSampleRates[3] = {44100, 48000, 32000};
  if (s > d.size() || d.size() - s < 4) return {};
  const unsigned char b1 = at(d, s + 1);
  const unsigned char b2 = at(d, s + 2);
  if (at(d, s) != 0xFF || (b1 & 0xE0) != 0xE0) return {};
  const unsigned layer = (b1 & 0x06) >> 1;  // 3, 2, 1: layers I, II, III; 0 reserved
  if (layer != 1) return {};
  const unsigned bitrateIndex = (b2 & 0xF0) >> 4;
  if (bitrateIndex == 15) return {};
  const unsigned sampleRateIndex = (b2 & 0x0C) >> 2;
  if (sampleRateIndex == 3) return {};
  const unsigned version = (b1 & 0x18) >> 3;  // 3: MPEG-1; 2: MPEG-2; 0: MPEG-2.5
  const bool mpeg1 = version == 3;
  const std::uint32_t bitrate = mpeg1 ? kMpeg1Rates[bitrateIndex] : kMpeg2Rates[bitrateIndex];
  const std::uint32_t scale = mpeg1 ? 144 : 72;
  std::size_t length = bitrate * scale / kSampleRates[sampleRateIndex];
  if ((b2 & 0x02) != 0) ++length;  // padding slot
  return {true, length};
}

// Without an ID3 tag only two frame headers in a row, the second where the
// first frame's length puts it, make the data MPEG audio.
bool matchesMp3WithoutId3(std::string_view d) {
  const Mp3Frame first = mp3FrameAt(d, 0);
  if (!first.valid || first.length < 4 || first.length > d.size()) return false;
  return mp3FrameAt(d, first.length).valid;
}

bool matchesEmbeddedOpenType(std::string_view d) {
  return d.size() >= 36 && d[34] == 'L' && d[35] == 'P';
}

// Text is nearly all bytes of 0x20 and above: words without a byte below 0x20
// are passed over whole, and only the others are looked at byte by byte.
bool containsBinaryByte(std::string_view d) {
  std::size_t i = 0;
  for (; d.size() - i >= 8; i += 8) {
    if (wordscan::Below(wordscan::Load(d.data() + i), 0x20) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      if (kBinaryByte[at(d, j)]) return true;
    }
  }
  for (; i < d.size(); ++i) {
    if (kBinaryByte[at(d, i)]) return true;
  }
  return false;
}

std::string_view matchSignatures(std::string_view d) {
  std::string_view type;
  if (!(type = firstMatch(d, kScriptable)).empty()) return type;
  if (!(type = firstMatch(d, kPostScriptAndMarks)).empty()) return type;
  if (!(type = firstMatch(d, kImages)).empty()) return type;
  if (!(type = firstMatch(d, kAudioVideo)).empty()) return type;
  if (matchesMp4(d)) return "video/mp4"sv;
  if (matchesWebm(d)) return "video/webm"sv;
  if (matchesMp3WithoutId3(d)) return "audio/mpeg"sv;
  if (matchesEmbeddedOpenType(d)) return kEmbeddedOpenType;
  if (!(type = firstMatch(d, kFonts)).empty()) return type;
  return firstMatch(d, kArchives);
}

}  // namespace

std::string_view DetectContentType(std::string_view data) noexcept {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  if (data.empty()) return kTextPlain;

  std::string_view type;
  if (kMayStartSignature[at(data, 0)]) {
    type = matchSignatures(data);
  } else if (matchesMp4(data)) {
    type = "video/mp4"sv;
  } else if (matchesEmbeddedOpenType(data)) {
    type = kEmbeddedOpenType;
  }
  if (!type.empty()) return type;

  return containsBinaryByte(data) ? kOctetStream : kTextPlain;
}

}  // namespace sniff
