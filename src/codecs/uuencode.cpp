// uuencode lines: a length character (the byte count + 32), then four characters for each group
// of three bytes, each a 6-bit value + 32 with 0 written as the grave accent, then CR.

#include "codecs/uuencode.h"

#include <algorithm>
#include <exception>

#include "codecs/text_bytes.h"
#include "text/conversion.h"
#include "text/units.h"

namespace uu {
namespace {

constexpr size_t kLineBytes = 45;
constexpr unsigned char kGrave = 96;

char16_t encodedValue(uint32_t value) {
  return value == 0 ? char16_t{kGrave} : static_cast<char16_t>(value + 32);
}

void appendGroup(std::u16string& out, const unsigned char* bytes, size_t n) {
  uint32_t group = uint32_t{bytes[0]} << 16 | (n > 1 ? uint32_t{bytes[1]} << 8 : 0) |
                   (n > 2 ? uint32_t{bytes[2]} : 0);
  out.push_back(encodedValue(group >> 18));
  out.push_back(encodedValue((group >> 12) & 63));
  out.push_back(encodedValue((group >> 6) & 63));
  out.push_back(encodedValue(group & 63));
}

bool isDataCharacter(unsigned char c) { return c >= 32 && c <= kGrave; }

// Calls visit(line) for each line that a line end closes, skipping empty lines, and stops at the
// first visit that answers false; answers whether every visit answered true. A last line
// without its line end is no line.
template <typename Visit>
bool forEachLine(std::string_view lines, Visit visit) {
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find_first_of("\r\n", start);
    if (end == std::string_view::npos) break;
    if (end > start && !visit(lines.substr(start, end - start))) return false;
    start = end + 1;
    if (lines[end] == '\r' && start < lines.size() && lines[start] == '\n') ++start;
  }
  return true;
}

// Counts the bytes a decoding would store, without storing them.
struct ByteCount {
  int64_t bytes = 0;
  void push_back(char) { ++bytes; }
};

// Decodes one line (without its line end), appending its bytes, zero bytes included, to out (a
// string, or a ByteCount), and answers false for a refused character.
template <typename Out>
bool decodeLine(std::string_view line, Out& out) {
  int count = (static_cast<unsigned char>(line[0]) - 32) & 63;
  size_t next = 1;
  uint32_t bits = 0;
  int held = 0;
  while (count > 0) {
    uint32_t value = 0;  // a missing character counts as 0
    if (next < line.size()) {
      auto c = static_cast<unsigned char>(line[next++]);
      if (!isDataCharacter(c)) return false;
      value = (c - 32u) & 63;
    }
    bits = bits << 6 | value;
    held += 6;
    if (held < 8) continue;
    held -= 8;
    out.push_back(static_cast<char>(bits >> held));
    bits &= (1u << held) - 1;
    --count;
  }
  for (; next < line.size(); ++next) {
    if (line[next] != ' ' && static_cast<unsigned char>(line[next]) != kGrave) return false;
  }
  return true;
}

}  // namespace

std::u16string encodeBytes(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 3 * 4 + bytes.size() / kLineBytes * 2 + 8);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t at = 0; at < bytes.size(); at += kLineBytes) {
    size_t n = std::min(kLineBytes, bytes.size() - at);
    out.push_back(static_cast<char16_t>(n + 32));
    for (size_t k = 0; k < n; k += 3) appendGroup(out, data + at + k, n - k);
    out.push_back(u'\r');
  }
  return out;
}

bool decodeBytes(std::string_view lines, std::string& out, int64_t limit) {
  out.clear();
  // A short line counts its missing characters as zero bits, so the lines may decode to many
  // times their own size: they are read once without storing anything, and lines with a refused
  // character, or more bytes than the limit, take no memory for a result that would be empty.
  ByteCount count;
  if (!forEachLine(lines, [&count](std::string_view line) { return decodeLine(line, count); }) ||
      count.bytes > limit) {
    return false;
  }
  out.reserve(static_cast<size_t>(count.bytes));
  forEachLine(lines, [&out](std::string_view line) { return decodeLine(line, out); });
  return true;
}

void encode(const PA_Unistring& text, PA_Unistring& result) {
  try {
    if (text.fLength > kMaxEncodedUnits) return setEmpty(result);
    EncodedChars bytes = convertToChars(text.fString, text.fLength, kCharSetUTF8);
    if (bytes.chars == nullptr || bytes.length == 0) return setEmpty(result);
    setUnits(result, encodeBytes({bytes.chars, static_cast<size_t>(bytes.length)}));
  } catch (const std::exception&) {
    setEmpty(result);
  }
}

void decode(const PA_Unistring& text, PA_Unistring& result) {
  try {
    EncodedChars lines = convertToChars(text.fString, text.fLength, kCharSetUTF8);
    std::string bytes;
    if (lines.chars == nullptr || lines.length == 0 || !decodeBytes(viewOf(lines), bytes)) {
      return setEmpty(result);
    }
    setUTF8(result, bytes);
  } catch (const std::exception&) {
    setEmpty(result);
  }
}

}  // namespace uu
