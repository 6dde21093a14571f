/*
 * Byte-wise text helpers. Case folding uses tolower and toupper on each byte, cast to unsigned
 * char so that bytes above 127 are valid arguments.
 */
#include "platform/text_utils.h"

#include <cctype>

namespace qzt {

std::string_view Trim(std::string_view s) {
  // Any byte up to the space, control characters included, counts as blank; thanks to the unsigned
  // cast, bytes above 127 do not.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

bool SameText(std::string_view a, std::string_view b) {
  // Texts of different lengths differ at once, before any byte is folded.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool StartsText(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

bool ContainsText(std::string_view s, std::string_view part) {
  // Both sides are copied upper-cased, so this allocates on every call.
  return UpperCase(s).find(UpperCase(part)) != std::string::npos;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final LF opens no further line: "a\n\nb" gives a, an empty line and b, while "a\n" gives
  // just a.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  // So JoinLines(SplitLines("a\n")) is "a": the trailing LF is lost.
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

bool ContainsName(const std::vector<std::string>& list, std::string_view name) {
  for (const std::string& s : list)
    if (SameText(s, name)) return true;
  return false;
}

}  // namespace qzt
