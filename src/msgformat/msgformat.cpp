/*
 * Expands printf-style formats over typed arguments into a string the caller owns. AppendFormat
 * walks the format once from left to right, copying literal text and giving each verb the next
 * argument, which Arg::appendText renders by its kind. A mismatch between format and arguments is
 * not reported to the caller; it shows as a "%!" marker in the text. Quoting checks UTF-8 byte by
 * byte, so that control bytes and invalid sequences come out as escapes.
 */
#include "msgformat/msgformat.hpp"

#include <charconv>

namespace msgformat {
namespace {

void appendDecimal(std::string& out, const Arg& a) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room and its error code needs no check.
  char buf[24];
  auto r = a.kind() == Arg::Kind::kSigned ? std::to_chars(buf, buf + sizeof buf, a.signedValue())
                                          : std::to_chars(buf, buf + sizeof buf, a.unsignedValue());
  out.append(buf, r.ptr);
}

constexpr char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, const char* prefix, unsigned char b) {
  out.append(prefix);
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

// Length of the valid UTF-8 sequence at s[i] (2..4) and its code point, or 0.
std::size_t utf8Sequence(std::string_view s, std::size_t i, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and F5 upwards would pass 0x10FFFF; they fall
  // through to 0, as do stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below its minimum of
  // 0x800, and ED A0 80 to the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

void Arg::appendText(std::string& out) const {
  switch (kind_) {
    case Kind::kText:
      out.append(text_);
      break;
    case Kind::kSigned:
    case Kind::kUnsigned:
      appendDecimal(out, *this);
      break;
    case Kind::kCustom:
      custom_.append(out, custom_.value);
      break;
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHexByte(out, "\\x", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = utf8Sequence(s, i, cp);
    if (n == 0) {
      // Only one byte is consumed, so a valid character right after a broken lead byte is still
      // read as itself.
      appendHexByte(out, "\\x", c);
      ++i;
    } else if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      // C1 controls and invisible separators are written as escapes.
      out.append("\\u");
      // Four digits are enough, because no code point that reaches this branch is above 0xFFFF.
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 15]);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

void AppendFormat(std::string& out, std::string_view format, std::span<const Arg> args) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    if (pct + 1 >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    char verb = format[pct + 1];
    i = pct + 2;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    // The argument is taken before the verb is known to be valid, so "%x %d" with 1 and 2 gives
    // "%!x(1) 2".
    const Arg& a = args[next++];
    switch (verb) {
      case 's':
      case 'v':
      case 'w':
        a.appendText(out);
        break;
      case 'd':
        // appendDecimal reads the unsigned union member for any kind but kSigned, so other kinds
        // must not reach it.
        if (a.kind() == Arg::Kind::kSigned || a.kind() == Arg::Kind::kUnsigned) {
          appendDecimal(out, a);
        } else {
          out.append("%!d(");
          a.appendText(out);
          out.push_back(')');
        }
        break;
      case 'q':
        if (a.kind() == Arg::Kind::kText) {
          AppendQuoted(out, a.text());
        } else {
          std::string text;
          a.appendText(text);
          AppendQuoted(out, text);
        }
        break;
      default:
        out.append("%!");
        out.push_back(verb);
        out.push_back('(');
        a.appendText(out);
        out.push_back(')');
    }
  }
  // Leftover arguments are listed at the end: "a" with 1 and 2 gives "a%!(EXTRA 1, 2)".
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      args[k].appendText(out);
    }
    out.push_back(')');
  }
}

}  // namespace msgformat
