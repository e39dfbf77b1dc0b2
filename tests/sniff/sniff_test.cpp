/*
 * Feeds byte strings to sniff::DetectContentType and compares the media type it names, with one
 * test for each entry of kCases. Near misses stand beside the matches, such as a signature one
 * byte short, in another letter case or at a shifted offset, so that a check that is too loose
 * fails as well as one that is too strict. Data without a signature is expected as plain text, or
 * as application/octet-stream if it holds binary control bytes. healthBody and mp3Frames build
 * inputs whose result hangs on an exact offset.
 */
#include "sniff/sniff.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// Built by count, because a literal of NUL bytes passed as a plain C string would come out empty.
std::string zeros(std::size_t n) {
  return std::string(n, '\0');
}

// A health report whose host name puts `pair` at `offset` of the body.
std::string healthBody(std::size_t offset, std::string_view pair = "LP") {
  // These are 13 bytes, so offset must be at least 13: a smaller one would wrap the unsigned
  // subtraction below into a huge length. For offset 34, 21 letters follow and the pair lands on
  // bytes 34 and 35, where it makes a JSON report count as a font. At 33 or 35, or in lower case,
  // the report stays text.
  const std::string head = R"({"Hostname":")";
  return head + std::string(offset - head.size(), 'h') + std::string(pair) +
         R"(x","OS":"linux","Arch":"arm64","CPU":"4","Memory":"2 MB"})" + "\n";
}

// Two MPEG-1 Layer III frame headers (128 kbit/s, 44.1 kHz, no padding): the
// first frame is 128000 * 144 / 44100 = 417 bytes long.
std::string mp3Frames(bool secondHeader) {
  // The 4 header bytes and 413 of filler make up the 417 bytes of the first frame, so the next
  // header starts exactly where the length worked out from the first one points. A different
  // filler length would put it where it isn't looked for.
  std::string d = "\xFF\xFB\x90\x44"s + std::string(413, '\x55');
  // Without the second header the same number of filler bytes takes its place, so the two inputs
  // differ in these four bytes alone. The expected type then falls back to plain text: one header
  // isn't enough to name the data audio.
  d += secondHeader ? "\xFF\xFB\x90\x44"s : "\x55\x55\x55\x55"s;
  return d + std::string(16, '\x55');
}

struct Case {
  const char* name;
  // Entries with NUL bytes fill this from literals with the s suffix, which keep their full
  // length; a plain literal would be cut at its first NUL.
  std::string data;
  // A view of a string literal, which lasts as long as the program.
  std::string_view type;
};

// Lets the test framework print a parameter as its name; otherwise it would fall back to a dump of
// the object's bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << c.name;
}

// Running each entry as a test of its own keeps one failure from hiding the others and allows a
// single entry to be picked by name.
class DetectContentType : public testing::TestWithParam<Case> {};

TEST_P(DetectContentType, IdentifiesType) {
  EXPECT_EQ(sniff::DetectContentType(GetParam().data), GetParam().type);
}

// A tag counts only if a space or '>' follows its name, which explains the limit cases: after 506
// spaces the '>' of "<html>" is byte 511 and is seen, after 507 it is byte 512 and is cut off,
// leaving text. The last MP4 box declares 0x204 = 516 bytes, but its "mp41" begins at byte 512, so
// the box doesn't fit in what is examined. Some literals are split in two because a hex escape
// takes in all hex digits that follow: "\x1B" and "d" joined would be read as one escape.
const Case kCases[] = {
    // The health report and plain text.
    {"Empty", "", "text/plain; charset=utf-8"},
    {"HealthReport",
     R"({"Hostname":"node-1","OS":"linux","Arch":"arm64","CPU":"4","Memory":"2 MB"})"
     "\n",
     "text/plain; charset=utf-8"},
    {"HealthReportEscapedHost", R"({"Hostname":"\u003cb\u003e\ufffd","OS":"linux"})",
     "text/plain; charset=utf-8"},
    {"HealthReportLpAt34And35", healthBody(34), "application/vnd.ms-fontobject"},
    {"HealthReportLpLowerCase", healthBody(34, "lp"), "text/plain; charset=utf-8"},
    {"HealthReportLpAt33And34", healthBody(33), "text/plain; charset=utf-8"},
    {"HealthReportLpAt35And36", healthBody(35), "text/plain; charset=utf-8"},
    {"LpAt34OnlyNeeds36Bytes", std::string(34, 'a') + "LP", "application/vnd.ms-fontobject"},
    {"LpCutAt35Bytes", std::string(34, 'a') + "L", "text/plain; charset=utf-8"},
    {"TextWithWhitespaceAndEsc",
     "a\tb\nc\x0C\x0D\x1B"
     "d \x7F\xC3\xA9",
     "text/plain; charset=utf-8"},
    {"NulIsBinary", "abc\x00"s, "application/octet-stream"},
    {"VerticalTabIsBinary", "abc\x0B", "application/octet-stream"},
    {"SubIsBinary", "abc\x1A", "application/octet-stream"},
    {"UnitSeparatorIsBinary", "abc\x1F", "application/octet-stream"},

    // Markup: whitespace before, case of the tag name, the byte that ends it.
    {"DoctypeHtml", "<!DOCTYPE HTML>", "text/html; charset=utf-8"},
    {"DoctypeLowerCase", "<!doctype html>", "text/html; charset=utf-8"},
    {"DoctypeWithoutSpace", "<!DOCTYPEHTML>", "text/plain; charset=utf-8"},
    {"HtmlMixedCase", "<HtMl>", "text/html; charset=utf-8"},
    {"HtmlAfterWhitespace", " \t\n\x0C\r<html lang=en>", "text/html; charset=utf-8"},
    {"HtmlAfterVerticalTab", "\x0B<html>", "application/octet-stream"},
    {"HtmlWithoutTagEnd", "<htmlx>", "text/plain; charset=utf-8"},
    {"HtmlAtEndOfData", "  <html", "text/plain; charset=utf-8"},
    {"HtmlTagEndedByNewline", "<html\n", "text/plain; charset=utf-8"},
    {"Head", "<head>", "text/html; charset=utf-8"},
    {"Script", "<script src=x>", "text/html; charset=utf-8"},
    {"Iframe", "<IFRAME>", "text/html; charset=utf-8"},
    {"H1", "<h1>Title", "text/html; charset=utf-8"},
    {"Div", "<div>", "text/html; charset=utf-8"},
    {"Font", "<font >", "text/html; charset=utf-8"},
    {"Table", "<table>", "text/html; charset=utf-8"},
    {"Anchor", "<a href=x>", "text/html; charset=utf-8"},
    {"Style", "<style>", "text/html; charset=utf-8"},
    {"Title", "<title>", "text/html; charset=utf-8"},
    {"Bold", "<b>", "text/html; charset=utf-8"},
    {"Body", "<BODY>", "text/html; charset=utf-8"},
    {"Break", "<br>", "text/html; charset=utf-8"},
    {"Paragraph", "<p>", "text/html; charset=utf-8"},
    {"Comment", "<!-- x -->", "text/html; charset=utf-8"},
    {"CommentWithoutTagEnd", "<!--x-->", "text/plain; charset=utf-8"},
    {"UnknownTag", "<span>", "text/plain; charset=utf-8"},
    {"Xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"XmlIsCaseSensitive", "<?XML version=\"1.0\"?>", "text/plain; charset=utf-8"},
    {"Pdf", "%PDF-1.7\n", "application/pdf"},
    {"PdfAfterWhitespace", " %PDF-1.7", "text/plain; charset=utf-8"},

    // PostScript and byte-order marks (four bytes are needed).
    {"PostScript", "%!PS-Adobe-3.0\n", "application/postscript"},
    {"Utf16BeBom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
    {"Utf16LeBom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
    {"Utf8Bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
    {"Utf8BomBeforeHtml", "\xEF\xBB\xBF<html>", "text/plain; charset=utf-8"},
    {"Utf16BeBomAlone", "\xFE\xFF", "text/plain; charset=utf-8"},

    // Images.
    {"Icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
    {"Cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
    {"Bmp", "BM\x36\x00"s, "image/bmp"},
    {"Gif87a", "GIF87a\x01\x00"s, "image/gif"},
    {"Gif89a", "GIF89a\x01\x00"s, "image/gif"},
    {"Webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"Png", "\x89PNG\x0D\x0A\x1A\x0A\x00\x00"s, "image/png"},
    {"Jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},

    // Audio and video.
    {"Aiff", "FORM\x00\x01\x02\x03"s + "AIFF", "audio/aiff"},
    {"Id3Mp3", "ID3\x04\x00"s, "audio/mpeg"},
    {"Ogg", "OggS\x00\x02"s, "application/ogg"},
    {"OggWithoutNul", "OggS\x01\x02", "application/octet-stream"},
    {"Midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"Avi", "RIFF\x10\x20\x30\x40"s + "AVI LIST", "video/avi"},
    {"Wave", "RIFF\x10\x20\x30\x40WAVEfmt "s, "audio/wave"},
    {"RiffOther", "RIFF\x10\x20\x30\x40XXXX"s, "application/octet-stream"},
    {"Mp4MajorBrand",
     "\x00\x00\x00\x14"
     "ftypmp42\x00\x00\x00\x00mp42"s,
     "video/mp4"},
    {"Mp4CompatibleBrand",
     "\x00\x00\x00\x18"
     "ftypisom\x00\x00\x02\x00isommp41"s,
     "video/mp4"},
    {"Mp4NoMp4Brand",
     "\x00\x00\x00\x18"
     "ftypqt  \x00\x00\x02\x00qt  qt  "s,
     "application/octet-stream"},
    {"Mp4BoxLongerThanData",
     "\x00\x00\x00\x1C"
     "ftypisom\x00\x00\x02\x00isommp41"s,
     "application/octet-stream"},
    {"Mp4BoxNotMultipleOf4",
     "\x00\x00\x00\x15"
     "ftypisom\x00\x00\x02\x00isommp41\x00"s,
     "application/octet-stream"},
    {"Webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
    {"WebmZeroPaddedDocType", "\x1A\x45\xDF\xA3\x42\x82\x86\x00\x00webm\x42"s, "video/webm"},
    {"Matroska", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska\x42\x87"s, "application/octet-stream"},
    {"Mp3WithoutId3", mp3Frames(true), "audio/mpeg"},
    {"Mp3SingleFrameHeader", mp3Frames(false), "text/plain; charset=utf-8"},

    // Fonts.
    {"EmbeddedOpenType", zeros(34) + "LP\x00\x00"s, "application/vnd.ms-fontobject"},
    {"TrueType", "\x00\x01\x00\x00\x00\x0A"s, "font/ttf"},
    {"OpenType", "OTTO\x00\x0A"s, "font/otf"},
    {"Collection", "ttcf\x00\x01"s, "font/collection"},
    {"Woff", "wOFF\x00\x01"s, "font/woff"},
    {"Woff2", "wOF2\x00\x01"s, "font/woff2"},

    // Archives.
    {"Gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"Zip", "PK\x03\x04\x14\x00"s, "application/zip"},
    {"Rar", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
    {"Rar5", "Rar!\x1A\x07\x01\x00"s, "application/octet-stream"},

    // Only the first 512 bytes count.
    {"BinaryByteAt511", std::string(511, 'a') + '\x01', "application/octet-stream"},
    {"BinaryByteAt512", std::string(512, 'a') + '\x01', "text/plain; charset=utf-8"},
    {"HtmlEndingAtByte511", std::string(506, ' ') + "<html>", "text/html; charset=utf-8"},
    {"HtmlTagEndCutOff", std::string(507, ' ') + "<html>", "text/plain; charset=utf-8"},
    {"Mp4BoxEndingPast512",
     "\x00\x00\x02\x04"
     "ftypisom\x00\x00\x02\x00"s +
         std::string(496, 'x') + "mp41",
     "application/octet-stream"},
};

// The entry's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Signatures, DetectContentType, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
