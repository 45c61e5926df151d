// The text filters of a transfer applied chunk after chunk (filter_stream.h).

#include "text/filter_stream.h"

#include <algorithm>
#include <functional>
#include <utility>

#include <unicode/utf8.h>

#include "codecs/codecs.h"
#include "text/conversion.h"
#include "text/filters.h"

// One filter of the chain: takes the units the filter before it gave, gives its own, and holds
// back what the next units may still change.
class FilterStage {
 public:
  virtual ~FilterStage() = default;
  // Appends to `out` what the stage gives for `in`; `last`: the transfer ends, nothing is held.
  // When traced, `inEnds` holds the source ends of `in`, and `outEnds` receives those of what
  // is given; both are null otherwise.
  virtual void push(std::u16string_view in, const int64_t* inEnds, bool last, std::u16string& out,
                    SourceEnds* outEnds) = 0;
  // A stage that holds what this one holds and goes on from there by itself.
  virtual std::unique_ptr<FilterStage> clone() const = 0;
  // True when the stage gave part of what a piece makes before all of the piece's units came.
  virtual bool givenInPart() const { return false; }
};

namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

std::u16string_view viewOf(const std::u16string& units) { return units; }

// The bytes of units in a character set, through the host.
void appendBytes(std::u16string_view units, PA_4DCharSet charset, std::string& bytes) {
  if (units.empty()) return;
  EncodedChars chars = convertToChars(reinterpret_cast<const unsigned short*>(units.data()),
                                      static_cast<int>(units.size()), charset);
  if (chars.chars != nullptr && chars.length > 0) bytes.append(chars.chars, chars.length);
}

// Bytes read in a character set, through the host.
void appendUnits(std::string_view bytes, PA_4DCharSet charset, std::u16string& out) {
  if (bytes.empty()) return;
  DecodedChars units = convertToUnicode(bytes.data(), static_cast<int>(bytes.size()), charset);
  out.append(unitsOf(units));
}

// The ends of what a stage holds, kept beside it while the stage is traced: what it took in
// before it was traced ends at 0, and so does what it holds once it is no longer traced.
void padEnds(SourceEnds& held, size_t size) {
  held.insert(held.begin(), size - std::min(size, held.size()), 0);
}

void holdEnds(SourceEnds& held, size_t heldBefore, const int64_t* inEnds, size_t n, bool traced) {
  if (!traced) {
    held.clear();
    return;
  }
  padEnds(held, heldBefore);
  if (n > 0) held.insert(held.end(), inEnds, inEnds + n);
}

// The length of the character at `at` in a text's units: a surrogate pair is one.
size_t unitCharacterLength(std::u16string_view units, size_t at) {
  bool pair = isHighSurrogate(units[at]) && at + 1 < units.size() && units[at + 1] >= 0xDC00 &&
              units[at + 1] <= 0xDFFF;
  return pair ? 2 : 1;
}

// The bytes of units in a character set added to what an encoding holds, with their ends when
// it is traced.
void holdBytes(std::u16string_view units, const int64_t* ends, bool traced, PA_4DCharSet charset,
               std::string& bytes, SourceEnds& bytesEnds) {
  if (!traced) {
    bytesEnds.clear();
    return appendBytes(units, charset, bytes);
  }
  padEnds(bytesEnds, bytes.size());
  appendTracedBytes(units, ends, charset, bytes, bytesEnds);
}

// The length of the character at `at` of bytes in a character set: a UTF-8 character, or the
// malformed bytes that become one U+FFFD; one byte in a single-byte set.
size_t characterLength(std::string_view bytes, size_t at, PA_4DCharSet charset) {
  return charset == kCharSetUTF8 ? utf8CharacterLength(bytes, at) : 1;
}

// The character sets whose characters the host converts by rules known here: UTF-8, and the
// single-byte sets, one unit a byte and one byte a character (a character a set lacks is "?").
bool convertsByRule(PA_4DCharSet charset) {
  return charset == kCharSetUTF8 || charset == kCharSet100 || charset == kCharSet1005;
}

// The units that the host reads from the n bytes of one character at `at`: U+FFFD for malformed
// bytes, a surrogate pair beyond U+FFFF.
size_t unitsOfCharacter(std::string_view bytes, size_t at, size_t n, PA_4DCharSet charset) {
  if (charset != kCharSetUTF8) return 1;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  auto next = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(data, next, static_cast<int32_t>(at + n), c);
  return c < 0 ? 1 : static_cast<size_t>(U16_LENGTH(c));
}

// The bytes that the host writes for the n units of one character at `at`: a lone surrogate
// becomes U+FFFD in UTF-8.
size_t bytesOfCharacter(std::u16string_view units, size_t at, size_t n, PA_4DCharSet charset) {
  if (charset != kCharSetUTF8) return 1;
  if (n == 2) return 4;
  return units[at] < 0x80 ? 1 : units[at] < 0x800 ? 2 : 3;
}

int64_t largestOf(const int64_t* ends, size_t from, size_t to) {
  return from < to ? *std::max_element(ends + from, ends + to) : 0;
}

// Converts `from` whole through the host with `convert`, then gives each character's share of
// what it made the largest end of the character: `length` tells where each character ends,
// `share` how much of the output it makes. Answers false, leaving out and outEnds as they were,
// when the shares do not add up to the output.
template <typename In, typename Out, typename Convert, typename Length, typename Share>
bool traceWhole(In from, const int64_t* ends, Out& out, SourceEnds& outEnds, Convert convert,
                Length length, Share share) {
  const size_t before = out.size();
  const size_t endsBefore = outEnds.size();
  convert(from, out);
  outEnds.reserve(endsBefore + out.size() - before);
  for (size_t at = 0; at < from.size();) {
    const size_t n = length(from, at);
    const int64_t end = largestOf(ends, at, at + n);
    for (size_t k = share(from, at, n); k > 0; --k) outEnds.push_back(end);
    at += n;
  }
  if (outEnds.size() - endsBefore == out.size() - before) return true;
  out.resize(before);
  outEnds.resize(endsBefore);
  return false;
}

// The same, converting one character at a time: each host call makes one character's share.
template <typename In, typename Out, typename Convert, typename Length>
void traceEach(In from, const int64_t* ends, Out& out, SourceEnds& outEnds, Convert convert,
               Length length) {
  for (size_t at = 0; at < from.size();) {
    const size_t n = length(from, at);
    const size_t before = out.size();
    convert(from.substr(at, n), out);
    outEnds.insert(outEnds.end(), out.size() - before, largestOf(ends, at, at + n));
    at += n;
  }
}

// A stage that applies a codec's core to the longest part of its units that later units cannot
// change, and holds the rest. Traced, it applies the core to each piece that the codec turns
// into its output by itself (an Atom: a unit, a surrogate pair, an entity, a run of escapes),
// whose units are then made from all of the piece's; should the pieces not give what the whole
// gives, all that the part gives is made from all of its units.
class HoldBackStage : public FilterStage {
 public:
  using Cut = std::function<size_t(std::u16string_view)>;
  using Apply = std::function<void(std::u16string_view, std::u16string&)>;
  // The length of the piece that begins at `at`.
  using Atom = std::function<size_t(std::u16string_view, size_t)>;
  // The core that also tells, for each unit it gives, the units it was made from: the pieces
  // then need not be looked for.
  using TracedApply =
      std::function<void(std::u16string_view, std::u16string&, std::vector<MadeFrom>&)>;
  HoldBackStage(Cut cut, Apply apply, Atom atom, TracedApply tracedApply = nullptr)
      : cut_(std::move(cut)),
        apply_(std::move(apply)),
        atom_(std::move(atom)),
        tracedApply_(std::move(tracedApply)) {}

  void push(std::u16string_view in, const int64_t* inEnds, bool last, std::u16string& out,
            SourceEnds* outEnds) override {
    holdEnds(heldEnds_, held_.size(), inEnds, in.size(), outEnds != nullptr);
    held_.append(in);
    size_t cut = last ? held_.size() : cut_(held_);
    if (cut > 0) {
      std::u16string given;
      apply_(viewOf(held_).substr(0, cut), given);
      if (outEnds != nullptr) trace(viewOf(held_).substr(0, cut), given, *outEnds);
      out.append(given);
    }
    held_.erase(0, cut);
    if (outEnds != nullptr) heldEnds_.erase(heldEnds_.begin(), heldEnds_.begin() + cut);
  }

  std::unique_ptr<FilterStage> clone() const override {
    return std::make_unique<HoldBackStage>(*this);
  }

 private:
  void trace(std::u16string_view part, const std::u16string& given, SourceEnds& outEnds) const {
    if (tracedApply_ && traceMade(part, given, outEnds)) return;
    std::u16string pieces;
    SourceEnds ends;
    for (size_t at = 0; at < part.size();) {
      size_t n = std::max<size_t>(1, std::min(atom_(part, at), part.size() - at));
      std::u16string piece;
      apply_(part.substr(at, n), piece);
      pieces.append(piece);
      ends.insert(ends.end(), piece.size(), largestEnd(heldEnds_, at, at + n));
      at += n;
    }
    if (pieces != given) ends.assign(given.size(), largestEnd(heldEnds_, 0, part.size()));
    outEnds.insert(outEnds.end(), ends.begin(), ends.end());
  }

  bool traceMade(std::u16string_view part, const std::u16string& given, SourceEnds& outEnds) const {
    std::u16string again;
    std::vector<MadeFrom> made;
    tracedApply_(part, again, made);
    if (again != given || made.size() != given.size()) return false;
    for (const MadeFrom& units : made)
      outEnds.push_back(largestEnd(heldEnds_, units.from, units.to));
    return true;
  }

  Cut cut_;
  Apply apply_;
  Atom atom_;
  TracedApply tracedApply_;
  std::u16string held_;
  SourceEnds heldEnds_;
};

// An occurrence of `what` is one piece.
HoldBackStage::Atom occurrenceOf(std::u16string_view what) {
  return [what](std::u16string_view units, size_t at) {
    return units.substr(at, what.size()) == what ? what.size() : 1;
  };
}

// A decoder's piece: a unit other than `starter` is one by itself; one that begins with
// `starter` is the shortest, of at most `reach` units, that the decoder gives as the same output
// alone as it gives within what follows it.
HoldBackStage::Atom decodedPiece(char16_t starter, size_t reach, HoldBackStage::Apply apply) {
  return [starter, reach, apply](std::u16string_view units, size_t at) -> size_t {
    if (units[at] != starter) return 1;
    const size_t most = std::min(reach, units.size() - at);
    const std::u16string_view around = units.substr(at, most + reach);
    std::u16string whole;
    apply(around, whole);
    for (size_t n = 1; n < most; ++n) {
      std::u16string piece;
      apply(around.substr(0, n), piece);
      // The rest is decoded only behind a piece that begins the whole.
      if (whole.compare(0, piece.size(), piece) != 0) continue;
      std::u16string rest;
      apply(around.substr(n), rest);
      if (whole.size() == piece.size() + rest.size() &&
          whole.compare(piece.size(), rest.size(), rest) == 0) {
        return n;
      }
    }
    return most;
  };
}

std::unique_ptr<FilterStage> replacing(std::u16string_view what, std::u16string_view with,
                                       HoldBackStage::Cut cut) {
  return std::make_unique<HoldBackStage>(
      std::move(cut),
      [what, with](auto in, auto& out) { replaceAllUnits(in, what, with, out, INT64_MAX); },
      occurrenceOf(what));
}

// Units up to the last one, unless it is `unit`.
size_t beforeTrailing(std::u16string_view units, char16_t unit) {
  return !units.empty() && units.back() == unit ? units.size() - 1 : units.size();
}

// ---- Line ends and HTML ------------------------------------------------------------------------

std::unique_ptr<FilterStage> crToCRLF() {
  return replacing(u"\r", u"\r\n", [](auto units) { return units.size(); });
}

// A CR LF becomes its CR, and a CR alone stays: either way a CR gives a CR, which goes on at once.
// A LF that comes right after it, in the next chunk, is then dropped. A CR whose LF comes with
// it is made from both; one whose LF comes later is made from itself, and the LF from nothing.
class CRLFToCR : public FilterStage {
 public:
  void push(std::u16string_view in, const int64_t* inEnds, bool, std::u16string& out,
            SourceEnds* outEnds) override {
    for (size_t at = 0; at < in.size(); ++at) {
      if (afterCR_ && in[at] == u'\n') {
        afterCR_ = false;
        continue;
      }
      afterCR_ = in[at] == u'\r';
      const bool pair = afterCR_ && at + 1 < in.size() && in[at + 1] == u'\n';
      out.push_back(in[at]);
      if (outEnds != nullptr)
        outEnds->push_back(pair ? std::max(inEnds[at], inEnds[at + 1]) : inEnds[at]);
    }
  }

  std::unique_ptr<FilterStage> clone() const override { return std::make_unique<CRLFToCR>(*this); }
  bool givenInPart() const override { return afterCR_; }

 private:
  bool afterCR_ = false;  // the last unit given was a CR
};

std::unique_ptr<FilterStage> htmlEncoding(int mode) {
  return std::make_unique<HoldBackStage>(
      [](auto units) {
        return !units.empty() && isHighSurrogate(units.back()) ? units.size() - 1 : units.size();
      },
      [mode](auto in, auto& out) { htmlEncodeUnits(in, mode, out, INT64_MAX); },
      unitCharacterLength);
}

// Numeric references and named entities begin with '&', hold no '&' and are shorter than this,
// before or after the numeric references are decoded: the longest piece that a trace looks for.
constexpr size_t kReferenceReach = 32;

// Holds only from the first '&' whose reference or entity the next units may still complete:
// one that is complete, or that its units already rule out, goes on at once, so that the units
// after it are not held back with it.
std::unique_ptr<FilterStage> htmlDecoding() {
  HoldBackStage::Apply decode = [](auto in, auto& out) { htmlDecodeUnits(in, 0, out); };
  return std::make_unique<HoldBackStage>(htmlDecidedLength, decode,
                                         decodedPiece(u'&', kReferenceReach, decode),
                                         htmlDecodeUnitsTraced);
}

// ---- Base64 ------------------------------------------------------------------------------------

// Encodes the text's bytes three at a time, the last ones unpadded. The bytes of an unfinished
// group wait for the rest of it, but each decides one more of its letters, which goes on at once:
// the first letter holds six bits of the first byte, the second the rest of it and four bits of
// the second byte. A group's letters are made from all of its bytes that came.
class Base64Encoding : public FilterStage {
 public:
  explicit Base64Encoding(PA_4DCharSet charset) : charset_(charset) {}
  void push(std::u16string_view in, const int64_t* inEnds, bool last, std::u16string& out,
            SourceEnds* outEnds) override {
    holdBytes(in, inEnds, outEnds != nullptr, charset_, bytes_, bytesEnds_);
    const size_t whole = last ? bytes_.size() : bytes_.size() / 3 * 3;
    const size_t unfinished = bytes_.size() - whole;
    std::u16string encoded;
    base64EncodeBytes(bytes_, false, encoded, INT64_MAX);
    // The letters of the whole groups, or of the last bytes, and one a byte of an unfinished group.
    const size_t decided = encoded.size() - (unfinished > 0 ? 1 : 0);
    if (decided > given_) {
      if (outEnds != nullptr) traceLetters(given_, decided, *outEnds);
      out.append(encoded, given_, decided - given_);
    }
    given_ = unfinished;
    bytes_.erase(0, whole);
    if (outEnds != nullptr) bytesEnds_.erase(bytesEnds_.begin(), bytesEnds_.begin() + whole);
  }

  std::unique_ptr<FilterStage> clone() const override {
    return std::make_unique<Base64Encoding>(*this);
  }
  bool givenInPart() const override { return given_ > 0; }

 private:
  // Each letter of [from, to) is made from the bytes of its group that came.
  void traceLetters(size_t from, size_t to, SourceEnds& outEnds) const {
    for (size_t letter = from; letter < to; ++letter) {
      const size_t group = letter / 4 * 3;
      outEnds.push_back(largestEnd(bytesEnds_, group, std::min(group + 3, bytes_.size())));
    }
  }

  PA_4DCharSet charset_;
  std::string bytes_;
  SourceEnds bytesEnds_;
  size_t given_ = 0;  // the letters of the unfinished group at the start of bytes_ given already
};

bool isBase64Letter(char16_t unit) {
  return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') ||
         (unit >= u'0' && unit <= u'9') || unit == u'+' || unit == u'/';
}

// Decodes groups of four letters (line ends and every other character outside the alphabet are
// skipped) and reads the bytes in the character set given. The letters of an unfinished group
// wait for the rest of it, but the bytes they decide go on at once: two letters decide its first
// byte, three its second; the bytes of an unfinished UTF-8 character wait. A "=" ends the input.
// A group's bytes are made from all of its letters that came.
class Base64Decoding : public FilterStage {
 public:
  explicit Base64Decoding(PA_4DCharSet charset) : charset_(charset) {}
  void push(std::u16string_view in, const int64_t* inEnds, bool last, std::u16string& out,
            SourceEnds* outEnds) override {
    if (!ended_) {
      holdEnds(lettersEnds_, letters_.size(), inEnds, in.size(), outEnds != nullptr);
      letters_.append(in);
    }
    size_t cut = ended_ ? 0 : decidedLength(last);
    const bool traced = outEnds != nullptr;
    if (cut > 0) {
      decode(cut, traced);
      given_ = 0;
      letters_.erase(0, cut);
      if (traced) lettersEnds_.erase(lettersEnds_.begin(), lettersEnds_.begin() + cut);
    }
    if (ended_) {
      letters_.clear();
      lettersEnds_.clear();
    } else {
      // The letters of the unfinished group: the bytes they decide go on now.
      given_ = decode(letters_.size(), traced);
    }
    size_t whole = last || charset_ != kCharSetUTF8 ? bytes_.size() : wholeUTF8Length(bytes_);
    if (outEnds != nullptr) {
      padEnds(bytesEnds_, bytes_.size());
      appendTracedUnits(std::string_view(bytes_).substr(0, whole), bytesEnds_.data(), charset_, out,
                        *outEnds);
      bytesEnds_.erase(bytesEnds_.begin(), bytesEnds_.begin() + whole);
    } else {
      bytesEnds_.clear();
      appendUnits(std::string_view(bytes_).substr(0, whole), charset_, out);
    }
    bytes_.erase(0, whole);
  }

  std::unique_ptr<FilterStage> clone() const override {
    return std::make_unique<Base64Decoding>(*this);
  }
  bool givenInPart() const override { return given_ > 0; }

 private:
  // The letters that can be decoded now: through the last whole group, everything up to a "="
  // (which ends the input), or everything at the end.
  size_t decidedLength(bool last) {
    size_t groupEnd = 0;
    int letters = 0;
    for (size_t i = 0; i < letters_.size(); ++i) {
      char16_t unit = letters_[i];
      if (unit == u'=') {
        ended_ = true;
        return i + 1;
      }
      if (!isBase64Letter(unit)) continue;
      if (++letters % 4 == 0) groupEnd = i + 1;
    }
    return last ? letters_.size() : groupEnd;
  }

  // Decodes the first n letters into bytes_, all but the bytes of their first group that were
  // given already, and answers how many bytes they make.
  size_t decode(size_t n, bool traced) {
    EncodedChars decoded;
    std::u16string_view part = viewOf(letters_).substr(0, n);
    base64DecodeUnits(part, decoded, Base64Outsiders::kSkipped);
    const size_t count = decoded.chars != nullptr ? static_cast<size_t>(decoded.length) : 0;
    const size_t skipped = std::min(given_, count);
    if (traced) {
      padEnds(bytesEnds_, bytes_.size());
      traceGroups(part, count, skipped);
    }
    if (count > skipped) bytes_.append(decoded.chars + skipped, count - skipped);
    return count;
  }

  // The ends of the bytes that `part`'s letters gave, but for the first `skipped`: three a group
  // of four letters, one fewer than its letters for the last, shorter one.
  void traceGroups(std::u16string_view part, size_t decoded, size_t skipped) {
    SourceEnds ends;
    int64_t groupEnd = 0;
    int letters = 0;
    auto group = [&] {
      if (letters > 1) ends.insert(ends.end(), static_cast<size_t>(letters - 1), groupEnd);
      letters = 0;
      groupEnd = 0;
    };
    // The characters that the decoding skips make nothing.
    for (size_t i = 0; i < part.size() && part[i] != u'='; ++i) {
      if (!isBase64Letter(part[i])) continue;
      groupEnd = std::max(groupEnd, largestEnd(lettersEnds_, i, i + 1));
      if (++letters == 4) group();
    }
    group();
    if (ends.size() != decoded) ends.assign(decoded, largestEnd(lettersEnds_, 0, part.size()));
    bytesEnds_.insert(bytesEnds_.end(), ends.begin() + static_cast<ptrdiff_t>(skipped), ends.end());
  }

  PA_4DCharSet charset_;
  std::u16string letters_;
  SourceEnds lettersEnds_;
  std::string bytes_;
  SourceEnds bytesEnds_;
  size_t given_ = 0;  // the bytes of the unfinished group at the start of letters_ given already
  bool ended_ = false;
};

// ---- Quoted-printable --------------------------------------------------------------------------

bool isHexDigit(char16_t unit) {
  return (unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F') ||
         (unit >= u'a' && unit <= u'f');
}

int hexValue(char16_t unit) {
  if (unit <= u'9') return unit - u'0';
  return (unit | 0x20) - u'a' + 10;
}

// True when an escape "=XY" starts at `at` whose byte cannot continue a UTF-8 sequence.
bool startsLeadingEscape(std::u16string_view units, size_t at) {
  if (at + 3 > units.size() || units[at] != u'=' || !isHexDigit(units[at + 1]) ||
      !isHexDigit(units[at + 2])) {
    return false;
  }
  int byte = hexValue(units[at + 1]) << 4 | hexValue(units[at + 2]);
  return byte < 0x80 || byte >= 0xC0;
}

// The escapes "=XY" decode in runs that join the bytes of one UTF-8 character, so a cut is safe
// where no "=" comes in the three units before it, where a whole escape ends and one that cannot
// continue a character begins, or where an escape of a byte below 80 ends: no run takes it, so
// it ends the one before it, and no escape after it joins it.
size_t escapeCut(std::u16string_view units) {
  for (size_t cut = units.size();; --cut) {
    size_t from = cut >= 3 ? cut - 3 : 0;
    bool clean = units.substr(from, cut - from).find(u'=') == std::u16string_view::npos;
    if (clean) return cut;
    if (cut >= 3 && units[cut - 3] == u'=' && isHexDigit(units[cut - 2]) &&
        isHexDigit(units[cut - 1]) &&
        (hexValue(units[cut - 2]) < 8 || startsLeadingEscape(units, cut))) {
      return cut;
    }
    if (cut == 0) return 0;
  }
}

// The unit of every byte of a single-byte character set, by the byte's value: one host call.
std::u16string singleByteUnits(PA_4DCharSet charset) {
  std::string bytes;
  for (int byte = 0; byte < 256; ++byte) bytes.push_back(static_cast<char>(byte));
  std::u16string units;
  appendUnits(bytes, charset, units);
  // Every set but UTF-8 that a transfer produces holds one unit a byte; read anything else as
  // ISO-8859-1 rather than index past the table.
  if (units.size() != bytes.size()) units.assign(bytes.begin(), bytes.end());
  return units;
}

// Decodes every escape "=XY" (two hexadecimal digits, either case) into the unit of its byte in
// a single-byte character set, the zero byte included; an "=" that two digits do not follow is
// written as it is, and the decoding goes on after it.
void decodeByteEscapes(std::u16string_view in, const std::u16string& units, std::u16string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == u'=' && i + 2 < in.size() && isHexDigit(in[i + 1]) && isHexDigit(in[i + 2])) {
      out.push_back(units[static_cast<size_t>(hexValue(in[i + 1]) << 4 | hexValue(in[i + 2]))]);
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
}

// An escape is decided by the two units after its "=": an "=" among the last two units waits.
size_t byteEscapeCut(std::u16string_view units) {
  size_t at = units.find(u'=', units.size() > 2 ? units.size() - 2 : 0);
  return at == std::u16string_view::npos ? units.size() : at;
}

// The escapes, whose bytes are UTF-8 (runs of them that form one character become it, as the
// text decoder makes them) or a single-byte character set's (each becomes its byte's unit).
// A run of escapes spans at most this many units: four escapes, and continuations past them.
constexpr size_t kEscapeRunReach = 24;

std::unique_ptr<FilterStage> escapeDecoding(PA_4DCharSet charset) {
  if (charset == kCharSetUTF8) {
    HoldBackStage::Apply decode = [](auto in, auto& out) { urlDecodeUnits(in, -1, out); };
    return std::make_unique<HoldBackStage>(escapeCut, decode,
                                           decodedPiece(u'=', kEscapeRunReach, decode));
  }
  HoldBackStage::Apply decode = [units = singleByteUnits(charset)](auto in, auto& out) {
    decodeByteEscapes(in, units, out);
  };
  return std::make_unique<HoldBackStage>(byteEscapeCut, decode,
                                         decodedPiece(u'=', kEscapeRunReach, decode));
}

// Soft breaks go first ("=" CR LF, then the "=" CR that remain), then the escapes: three stages,
// each holding what may still become one of its patterns.
void addQuotedDecoding(std::vector<std::unique_ptr<FilterStage>>& stages, PA_4DCharSet charset) {
  stages.push_back(replacing(u"=\r\n", u"", [](std::u16string_view units) {
    if (units.size() >= 2 && units.substr(units.size() - 2) == u"=\r") return units.size() - 2;
    return beforeTrailing(units, u'=');
  }));
  stages.push_back(replacing(u"=\r", u"", [](auto units) { return beforeTrailing(units, u'='); }));
  stages.push_back(escapeDecoding(charset));
}

// Encodes the text's bytes. A last byte whose letters the next byte may change waits for it (a
// space before a CR is escaped, and a CR keeps the letter before it on its line), but is given
// to the encoder as what follows, and its letters (and a soft break before them) are taken off
// the answer; any other last byte goes on at once. The line's column goes on across chunks: the
// encoder is given as many letters as the column counts before the bytes, and they are taken off
// too. A byte's letters are made from it; a soft break is the encoder's own, made from nothing.
class QuotedEncoding : public FilterStage {
 public:
  explicit QuotedEncoding(PA_4DCharSet charset) : charset_(charset) {}
  void push(std::u16string_view in, const int64_t* inEnds, bool last, std::u16string& out,
            SourceEnds* outEnds) override {
    holdBytes(in, inEnds, outEnds != nullptr, charset_, bytes_, bytesEnds_);
    if (bytes_.empty()) return;
    std::string line = columnFiller(column_);
    line.append(bytes_);
    std::u16string encoded;
    quotedEncodeBytes(line, false, encoded, INT64_MAX);
    const auto lastByte = static_cast<unsigned char>(bytes_.back());
    const size_t beforeLast = withoutLastByte(encoded, lastByte);
    const bool holdLast = !last && !decidedAlone(lastByte, columnAt(encoded, beforeLast));
    if (holdLast) encoded.resize(beforeLast);
    column_ = columnAt(encoded, encoded.size());
    std::u16string_view given =
        viewOf(encoded).substr(std::min(encoded.size(), line.size() - bytes_.size()));
    size_t encodedBytes = holdLast ? bytes_.size() - 1 : bytes_.size();
    if (outEnds != nullptr) traceBytes(given, encodedBytes, *outEnds);
    out.append(given);
    bytes_.erase(0, encodedBytes);
    if (outEnds != nullptr) bytesEnds_.erase(bytesEnds_.begin(), bytesEnds_.begin() + encodedBytes);
  }

  std::unique_ptr<FilterStage> clone() const override {
    return std::make_unique<QuotedEncoding>(*this);
  }

 private:
  // Letters that bring the encoder to the column without a soft break, each written as it is.
  // A line passes the soft-break column (75) only through a letter there that a CR follows, so
  // a column beyond 76 gets its CR in the same place. At 76 itself the CR is the first byte.
  static std::string columnFiller(int column) {
    std::string filler(static_cast<size_t>(column), 'x');
    if (column > kPastBreakColumn) filler[kPastBreakColumn] = '\r';
    return filler;
  }

  // The length of the answer before the last byte's letters: one when it is written as it is
  // (the encoder saw nothing after it), three for an escape, and a soft break before them.
  static size_t withoutLastByte(const std::u16string& encoded, unsigned char byte) {
    size_t end = encoded.size() - (writtenAsItIs(byte) ? 1 : 3);
    if (end >= 3 && encoded.compare(end - 3, 3, u"=\r\n") == 0) end -= 3;
    return end;
  }

  // The column at `end` of the encoded line: the letters since the last soft break before it.
  static int columnAt(const std::u16string& encoded, size_t end) {
    size_t lastBreak = end >= 3 ? encoded.rfind(u"=\r\n", end - 3) : std::u16string::npos;
    return static_cast<int>(lastBreak == std::u16string::npos ? end : end - lastBreak - 3);
  }

  // Whether a byte's letters, written at `column`, are the same whatever byte comes next: all
  // but a space or TAB (escaped before a CR) and a letter at the soft-break column (which a CR
  // after it keeps on its line).
  static bool decidedAlone(unsigned char byte, int column) {
    if (byte == '\t' || byte == ' ') return false;
    return !writtenAsItIs(byte) || column != kLastLiteralColumn;
  }

  static bool writtenAsItIs(unsigned char byte) {
    return byte == '\t' || byte == ' ' || byte == '\r' || byte == '\n' ||
           (byte >= 33 && byte <= 126 && byte != '=');
  }

  // The letters of each of the first `count` bytes: a soft break, which no byte makes, then the
  // byte itself or its escape ("=" never stands for itself, and a soft break's CR is no digit).
  void traceBytes(std::u16string_view given, size_t count, SourceEnds& outEnds) const {
    const size_t before = outEnds.size();
    size_t at = 0;
    for (size_t i = 0; i < count && at < given.size(); ++i) {
      if (given.substr(at, 3) == u"=\r\n") {
        outEnds.insert(outEnds.end(), 3, 0);
        at += 3;
      }
      size_t n = at < given.size() && given[at] == u'=' ? 3 : 1;
      outEnds.insert(outEnds.end(), n, bytesEnds_[i]);
      at += n;
    }
    if (at != given.size() || outEnds.size() - before != given.size()) {
      outEnds.resize(before);
      outEnds.insert(outEnds.end(), given.size(), largestEnd(bytesEnds_, 0, count));
    }
  }

  static constexpr int kPastBreakColumn = 76;
  static constexpr int kLastLiteralColumn = 75;

  PA_4DCharSet charset_;
  std::string bytes_;
  SourceEnds bytesEnds_;
  int column_ = 0;
};

}  // namespace

void appendTracedBytes(std::u16string_view units, const int64_t* ends, PA_4DCharSet charset,
                       std::string& bytes, SourceEnds& bytesEnds) {
  auto convert = [charset](std::u16string_view from, std::string& out) {
    appendBytes(from, charset, out);
  };
  if (convertsByRule(charset) &&
      traceWhole(units, ends, bytes, bytesEnds, convert, unitCharacterLength,
                 [charset](std::u16string_view from, size_t at, size_t n) {
                   return bytesOfCharacter(from, at, n, charset);
                 })) {
    return;
  }
  traceEach(units, ends, bytes, bytesEnds, convert, unitCharacterLength);
}

void appendTracedUnits(std::string_view bytes, const int64_t* ends, PA_4DCharSet charset,
                       std::u16string& out, SourceEnds& outEnds) {
  auto convert = [charset](std::string_view from, std::u16string& to) {
    appendUnits(from, charset, to);
  };
  auto length = [charset](std::string_view from, size_t at) {
    return characterLength(from, at, charset);
  };
  if (convertsByRule(charset) && traceWhole(bytes, ends, out, outEnds, convert, length,
                                            [charset](std::string_view from, size_t at, size_t n) {
                                              return unitsOfCharacter(from, at, n, charset);
                                            })) {
    return;
  }
  traceEach(bytes, ends, out, outEnds, convert, length);
}

// How many of the bytes end with a whole UTF-8 character: the start of a last sequence that its
// next bytes may still complete waits; bytes that no byte after them could make valid do not.
size_t wholeUTF8Length(std::string_view bytes) {
  const auto* end = reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size();
  for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const uint8_t lead = end[-static_cast<ptrdiff_t>(back)];
    if (U8_IS_TRAIL(lead)) continue;
    if (!U8_IS_LEAD(lead) || static_cast<size_t>(U8_COUNT_TRAIL_BYTES(lead)) < back) {
      return bytes.size();
    }
    if (back == 1) return bytes.size() - 1;
    const uint8_t second = end[1 - static_cast<ptrdiff_t>(back)];
    const bool valid = lead < 0xE0   ? true
                       : lead < 0xF0 ? U8_IS_VALID_LEAD3_AND_T1(lead, second)
                                     : U8_IS_VALID_LEAD4_AND_T1(lead, second);
    return valid ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

size_t utf8CharacterLength(std::string_view bytes, size_t at) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(std::min<size_t>(bytes.size(), at + 4));
  auto next = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(data, next, length, c);
  (void)c;
  return static_cast<size_t>(next) - at;
}

int64_t largestEnd(const SourceEnds& ends, size_t from, size_t to) {
  int64_t largest = 0;
  for (size_t i = from; i < to && i < ends.size(); ++i) largest = std::max(largest, ends[i]);
  return largest;
}

FilterStream::FilterStream(int filter, PA_4DCharSet charset) {
  int lineEnds = filter & (kFilterCRToCRLF | kFilterCRLFToCR);
  if (lineEnds == kFilterCRToCRLF) stages_.push_back(crToCRLF());
  if (lineEnds == kFilterCRLFToCR) stages_.push_back(std::make_unique<CRLFToCR>());
  int html = filter & (kFilterHTMLEncodeAll | kFilterHTMLDecode | kFilterHTMLEncodeKeepMarkup);
  if ((html & (kFilterHTMLEncodeAll | kFilterHTMLEncodeKeepMarkup)) != 0 &&
      (html & kFilterHTMLDecode) == 0) {
    stages_.push_back(htmlEncoding((html & kFilterHTMLEncodeAll) != 0 ? 0 : 1));
  }
  if (html == kFilterHTMLDecode) stages_.push_back(htmlDecoding());
  int base64 = filter & (kFilterBase64Encode | kFilterBase64Decode);
  if (base64 == kFilterBase64Encode) stages_.push_back(std::make_unique<Base64Encoding>(charset));
  if (base64 == kFilterBase64Decode) stages_.push_back(std::make_unique<Base64Decoding>(charset));
  int quoted = filter & (kFilterQPEncode | kFilterQPDecode);
  if (quoted == kFilterQPDecode) addQuotedDecoding(stages_, charset);
  if (quoted == kFilterQPEncode) stages_.push_back(std::make_unique<QuotedEncoding>(charset));
}

FilterStream::~FilterStream() = default;

FilterStream::FilterStream(const FilterStream& other)
    : inputHeld_(other.inputHeld_), held_(other.held_) {
  for (const std::unique_ptr<FilterStage>& stage : other.stages_) {
    stages_.push_back(stage->clone());
  }
}

bool FilterStream::givenInPart() const {
  return std::any_of(stages_.begin(), stages_.end(), [](const std::unique_ptr<FilterStage>& stage) {
    return stage->givenInPart();
  });
}

std::u16string FilterStream::push(std::u16string_view units) {
  return run(units, nullptr, false, nullptr);
}

std::u16string FilterStream::finish() { return run({}, nullptr, true, nullptr); }

std::u16string FilterStream::trace(std::u16string_view units, const SourceEnds& ends, bool last,
                                   SourceEnds& outEnds) {
  return run(units, &ends, last, &outEnds);
}

std::u16string FilterStream::run(std::u16string_view units, const SourceEnds* ends, bool last,
                                 SourceEnds* outEnds) {
  const bool traced = outEnds != nullptr;
  // A chunk that ends inside a character gives its first half to the next one.
  std::u16string text(inputHeld_);
  text.append(units);
  SourceEnds textEnds;
  if (traced) {
    if (!inputHeld_.empty()) textEnds.push_back(inputHeldEnd_);
    textEnds.insert(textEnds.end(), ends->begin(), ends->end());
  }
  inputHeld_.clear();
  if (!last && !text.empty() && isHighSurrogate(text.back())) {
    inputHeld_ = text.back();
    text.pop_back();
    inputHeldEnd_ = traced ? textEnds.back() : 0;
    if (traced) textEnds.pop_back();
  }
  for (const std::unique_ptr<FilterStage>& stage : stages_) {
    std::u16string given;
    SourceEnds givenEnds;
    stage->push(text, traced ? textEnds.data() : nullptr, last, given,
                traced ? &givenEnds : nullptr);
    text = std::move(given);
    textEnds = std::move(givenEnds);
  }
  // A character's two halves go to the character-set conversion together.
  text.insert(0, held_);
  if (traced && !held_.empty()) textEnds.insert(textEnds.begin(), heldEnd_);
  held_.clear();
  if (!last && !text.empty() && isHighSurrogate(text.back())) {
    held_ = text.back();
    text.pop_back();
    heldEnd_ = traced ? textEnds.back() : 0;
    if (traced) textEnds.pop_back();
  }
  if (traced) *outEnds = std::move(textEnds);
  return text;
}
