/*
 * Splits log text into lines and tests a line against one shared prefix pattern, taking the
 * position from its capture group and the message from what follows the match.
 */
#include "support/logtext.hpp"

#include <regex>

namespace testsupport {
namespace {
const std::regex& prefixPattern() {
  static const std::regex re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^ :]+:\d+): )");
  return re;
}
}  // namespace

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline adds no empty line, but inner ones are kept: "a\n\nb\n" gives "a", "", "b".
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string WithoutPrefix(std::string_view line) {
  // The match holds iterators into s, so s must outlive it.
  std::string s(line);
  std::smatch m;
  if (std::regex_search(s, m, prefixPattern())) return m.suffix().str();
  return s;
}

std::string PositionOf(std::string_view line) {
  std::string s(line);
  std::smatch m;
  if (std::regex_search(s, m, prefixPattern())) return m[1].str();
  return {};
}

std::vector<std::string> Messages(std::string_view text) {
  std::vector<std::string> out;
  // Lines without a prefix stay whole, so indexes agree with those of SplitLines.
  for (const auto& l : SplitLines(text)) out.push_back(WithoutPrefix(l));
  return out;
}

}  // namespace testsupport
