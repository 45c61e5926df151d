// UTF-8 sources for the transfers that cut bytes into chunks: a text whose characters of two,
// three and four bytes begin at every offset of every small chunk size, bytes that are no UTF-8,
// and the filters that read UTF-8, so that a conversion in chunks can be held to the conversion
// of the whole wherever the chunks end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>

namespace zuvtest {

// The length of the UTF-8 character that a lead byte begins; 0 for any other byte.
inline size_t leadLength(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return 2;
  if (byte >= 0xE0 && byte <= 0xEF) return 3;
  if (byte >= 0xF0 && byte <= 0xF4) return 4;
  return 0;
}

// The largest chunk size whose every offset the sources below cover.
constexpr size_t kSmallestChunks = 8;

// True when characters of two, three and four bytes each begin at every offset modulo every
// chunk size from 1 to kSmallestChunks.
inline bool charactersAtEveryOffset(const std::string& text) {
  std::set<std::tuple<size_t, size_t, size_t>> seen;  // length, chunk size, offset
  for (size_t at = 0; at < text.size(); ++at) {
    size_t length = leadLength(static_cast<unsigned char>(text[at]));
    for (size_t chunk = 1; length > 0 && chunk <= kSmallestChunks; ++chunk) {
      seen.emplace(length, chunk, at % chunk);
    }
  }
  return seen.size() == 3 * (kSmallestChunks * (kSmallestChunks + 1) / 2);
}

// UTF-8 text whose characters of two, three and four bytes begin at every offset of every chunk
// size up to kSmallestChunks, between runs of what the text filters change: line ends, markup,
// "=", a space or a TAB before a line end.
inline std::string everyOffsetText() {
  const char* characters[] = {"\xc3\xa9",     "\xe4\xb8\xad",     "\xf0\x9f\x98\x80",
                              "\xc3\xbc",     "\xe2\x80\x9c",     "\xe2\x82\xac",
                              "\xef\xbf\xbd", "\xf0\x9d\x84\x9e", "\xc3\x9f"};
  const std::string filler = "a\r\n<&= \tb";
  std::string text;
  uint32_t x = 1;
  for (size_t i = 0; i < 90; ++i) {
    x = x * 1103515245 + 12345;
    text += filler.substr(0, (x >> 20) % 9);
    text += characters[i % 9];
  }
  return text;
}

// Bytes that are no UTF-8, each kind at several offsets: characters cut short, stray
// continuation bytes, overlong forms, a surrogate, a value past U+10FFFF, bytes never used.
inline std::string malformedUTF8() {
  const std::string kinds =
      "a\xe2\x82"
      "b\xf0\x9f\x98"
      "\x80\x80"
      "c\xc0\xaf"
      "\xed\xa0\x80"
      "\xf4\x90\x80\x80"
      "\xe0\x80"
      "d\xf5\xff"
      "\xc3";
  std::string bytes;
  for (size_t k = 0; k < 8; ++k) bytes += std::string(k, 'x') + kinds + "\xc3\xa9";
  return bytes;
}

// Filters that read UTF-8: Base64 of UTF-8, Mac OS Roman, ISO-8859-1, Base64 of ISO-8859-1
// (these four first, in this order, for the oracles), and every text filter's kind.
constexpr int64_t kUTF8SourceFilters[] = {0x880,  0x3000, 0x1001, 0x1081, 0x1804,
                                          0x1808, 0x1A00, 0x1810, 0x1840, 0x1820};

}  // namespace zuvtest
