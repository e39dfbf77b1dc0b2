#include "envfile/envfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "httpmsg/whitespace.hpp"

extern char** environ;

namespace envfile {
namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One decoded character: an invalid or truncated sequence decodes as
// kRuneError of length 1, so that every byte is consumed exactly once.
struct Rune {
  char32_t cp;
  std::size_t len;
};

bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

Rune decodeRune(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1};
  const Rune bad{kRuneError, 1};
  // The range of the second byte rules out overlong forms, surrogates and
  // code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (left < len) return bad;
  if (at(1) < lo || at(1) > hi) return bad;
  for (std::size_t k = 1; k < len; ++k) {
    if (!isContinuation(at(k))) return bad;
    cp = (cp << 6) | (at(k) & 0x3F);
  }
  return {cp, len};
}

// The character that ends just before `end`; an invalid tail decodes as a
// single kRuneError byte.
Rune decodeLastRune(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && isContinuation(static_cast<unsigned char>(s[start]))) --start;
  const Rune r = decodeRune(s.substr(0, end), start);
  if (start + r.len != end) return {kRuneError, 1};
  return r;
}

bool isBlankRune(char32_t c) {
  return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0;
}

// The key scan judges single bytes, so the two-byte blanks U+0085 and U+00A0
// count here by their second byte alone.
bool isBlankByte(unsigned char b) {
  return isBlankRune(b);
}

// ASCII letters, digits, "_" and "."; above 0x7F the bytes whose ISO 8859-1
// character is a letter or a number.
bool isKeyByte(unsigned char b) {
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) return true;
  if (b == '_' || b == '.') return true;
  if (b < 0x80) return false;
  switch (b) {
    case 0xAA:  // feminine ordinal
    case 0xB2:  // superscript two
    case 0xB3:  // superscript three
    case 0xB5:  // micro sign
    case 0xB9:  // superscript one
    case 0xBA:  // masculine ordinal
    case 0xBC:  // vulgar fractions
    case 0xBD:
    case 0xBE:
      return true;
    default:
      return b >= 0xC0 && b != 0xD7 && b != 0xF7;
  }
}

bool isNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string normaliseLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    // A well-formed U+FFFD in the input is three bytes long and kept as it is.
    if (r.cp == kRuneError && r.len == 1) {
      out.append(kReplacement);
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty()) {
    const Rune r = decodeRune(s, 0);
    if (!isBlankRune(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    const Rune r = decodeLastRune(s, s.size());
    if (!isBlankRune(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

// A "#" starts an inline comment only after a blank, so that "a#b" and a
// value that begins with "#" stay whole; the rightmost such "#" is the one.
std::string_view cutInlineComment(std::string_view s) {
  for (std::size_t i = s.size(); i-- > 1;) {
    if (s[i] == '#' && isBlankRune(decodeLastRune(s, i).cp)) return s.substr(0, i);
  }
  return s;
}

// Two passes: first the pairs that make control characters, then every other
// escaped character stands for itself. A backslash before "$" is kept so that
// the expansion that follows sees an escaped reference.
std::string unescapeDoubleQuoted(std::string_view s) {
  std::string pass1;
  pass1.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n') {
      const char c = s[i + 1];
      if (c == 'n') {
        pass1.push_back('\n');
      } else if (c == 'r') {
        pass1.push_back('\r');
      } else {
        pass1.push_back('\\');
        pass1.push_back(c);
      }
      ++i;
    } else {
      pass1.push_back(s[i]);
    }
  }
  std::string out;
  out.reserve(pass1.size());
  for (std::size_t i = 0; i < pass1.size(); ++i) {
    if (pass1[i] == '\\' && i + 1 < pass1.size() && pass1[i + 1] != '$') ++i;
    out.push_back(pass1[i]);
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string text) : text_(std::move(text)) {}

  std::optional<Entries> run() {
    while (true) {
      skipWhiteSpace();
      if (pos_ == text_.size()) return std::move(entries_);
      if (text_[pos_] == '#') {
        const std::size_t lf = text_.find('\n', pos_);
        if (lf == std::string::npos) return std::move(entries_);
        pos_ = lf;
        continue;
      }
      if (!statement()) return std::nullopt;
    }
  }

 private:
  void skipWhiteSpace() {
    while (pos_ < text_.size()) {
      const Rune r = decodeRune(text_, pos_);
      if (!httpmsg::IsWhiteSpace(r.cp)) return;
      pos_ += r.len;
    }
  }

  void skipBlanks() {
    while (pos_ < text_.size()) {
      const Rune r = decodeRune(text_, pos_);
      if (!isBlankRune(r.cp)) return;
      pos_ += r.len;
    }
  }

  bool statement() {
    constexpr std::string_view kExport = "export";
    const std::string_view rest = std::string_view(text_).substr(pos_);
    if (rest.size() > kExport.size() && rest.starts_with(kExport) &&
        isBlankRune(decodeRune(rest, kExport.size()).cp)) {
      pos_ += kExport.size();
      skipBlanks();
      if (pos_ == text_.size()) return false;
    }

    const std::size_t start = pos_;
    std::size_t sep = start;
    while (sep < text_.size() && text_[sep] != '=' && text_[sep] != ':') {
      const auto b = static_cast<unsigned char>(text_[sep]);
      if (!isBlankByte(b) && !isKeyByte(b)) return false;
      ++sep;
    }
    if (sep == text_.size()) {
      // A last line without a separator: the empty key takes the rest as its
      // value, which never reaches the environment.
      return value(std::string());
    }
    // Nothing at the key's start is white space (skipped before, or refused by
    // the scan above): trimming takes only what ends it.
    std::string key(httpmsg::TrimWhiteSpace(std::string_view(text_).substr(start, sep - start)));
    pos_ = sep + 1;
    skipBlanks();
    return value(std::move(key));
  }

  bool value(std::string key) {
    if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
      return quotedValue(std::move(key));
    }
    std::size_t end = text_.find_first_of("\n\r", pos_);
    if (end == std::string::npos) end = text_.size();
    const std::string raw = replaceInvalidUtf8(std::string_view(text_).substr(pos_, end - pos_));
    pos_ = end;
    store(std::move(key), expand(trimBlanks(cutInlineComment(raw))));
    return true;
  }

  bool quotedValue(std::string key) {
    const char quote = text_[pos_];
    std::size_t close = pos_ + 1;
    while (true) {
      close = text_.find(quote, close);
      if (close == std::string::npos) return false;
      if (text_[close - 1] != '\\') break;
      ++close;
    }
    const std::string_view content = std::string_view(text_).substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    if (quote == '\'') {
      store(std::move(key), std::string(content));
    } else {
      store(std::move(key), expand(unescapeDoubleQuoted(content)));
    }
    return true;
  }

  // References are "$" with an optional "(" and "{", the longest run of name
  // characters, and an optional "}"; the parts need not pair. Only keys that
  // earlier statements of this file set are visible.
  std::string expand(std::string_view s) const {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
      const std::size_t start = i;
      const bool escaped = s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$';
      std::size_t j = escaped ? i + 1 : i;
      if (s[j] != '$') {
        out.push_back(s[i]);
        ++i;
        continue;
      }
      ++j;
      if (j < s.size() && s[j] == '(') ++j;
      if (j < s.size() && s[j] == '{') ++j;
      const std::size_t nameStart = j;
      while (j < s.size() && isNameByte(s[j])) ++j;
      const std::string_view name = s.substr(nameStart, j - nameStart);
      if (j < s.size() && s[j] == '}') ++j;
      const std::string_view ref = s.substr(start, j - start);
      if (escaped) {
        out.append(ref.substr(1));
      } else if (!name.empty()) {
        out.append(lookup(name));
      } else {
        out.append(ref);
      }
      i = j;
    }
    return out;
  }

  std::string_view lookup(std::string_view name) const {
    const auto it = index_.find(std::string(name));
    return it == index_.end() ? std::string_view() : std::string_view(entries_[it->second].second);
  }

  void store(std::string key, std::string value) {
    const auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) {
      entries_.emplace_back(std::move(key), std::move(value));
    } else {
      entries_[it->second].second = std::move(value);
    }
  }

  std::string text_;
  std::size_t pos_ = 0;
  Entries entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

std::optional<std::string> readFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;  // EISDIR for a directory, or an I/O error
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::optional<Entries> ParseEnvText(std::string_view text) {
  return Parser(normaliseLineEnds(text)).run();
}

void applyEnvEntries(const Entries& entries) {
  // Names are taken from environ itself rather than through getenv, so that an
  // entry without "=" also counts as present.
  std::unordered_set<std::string_view> present;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    present.insert(entry.substr(0, entry.find('=')));
  }
  std::vector<const std::pair<std::string, std::string>*> pending;
  for (const auto& entry : entries) {
    if (entry.first.empty() || entry.second.find('\0') != std::string::npos) continue;
    if (present.contains(entry.first)) continue;
    pending.push_back(&entry);
  }
  // Setting may reallocate environ, which the names above point into, so the
  // decisions are all made first. A refusal by setenv is not a failure.
  for (const auto* entry : pending) ::setenv(entry->first.c_str(), entry->second.c_str(), 1);
}

bool LoadEnvFile() {
  const std::optional<std::string> data = readFile(".env");
  if (!data) return false;
  const std::optional<Entries> entries = ParseEnvText(*data);
  if (!entries) return false;
  applyEnvEntries(*entries);
  return true;
}

}  // namespace envfile
