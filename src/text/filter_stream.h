// The text filters of a file or BLOB transfer applied chunk after chunk, so that what the chunks
// give together is exactly what filterUnits gives for the whole: each filter holds back what it
// cannot decide yet (the last letter that the bytes of an unfinished Base64 group make, an escape
// or entity cut in two, the quoted-printable line's column) until the next chunk or the
// transfer's end.
//
// The filters run in filterUnits's order, each on what the one before it gave: line ends, HTML
// encoding or decoding, Base64 encoding or decoding, quoted-printable decoding or encoding. Each
// applies the codec's own core to the part it can decide. A file or BLOB is binary data: a zero
// unit passes every filter as any other control character does, and nothing after it is lost
// (unlike a host text, which would end there). The Base64 decoding skips characters outside its
// alphabet, as filterUnits does. The encodings (Base64, quoted-printable) encode the bytes of the
// transfer's target character set, and the decodings give bytes of it, so that with a
// single-byte set on both sides the decoded form is the file or BLOB itself, and a body decodes
// to its own bytes: an escape "=00" is a zero byte, "=E9" the byte E9. Under UTF-8 the decodings
// read their bytes as filterUnits does. One FilterStream lives for one transfer; it makes host
// calls (the character-set conversions), so it runs in a 4D process's turn.
//
// A filter gives what no later unit can change as soon as it has it, so that a receive sees its
// delimiter before the peer sends more: a complete entity, a CR whose LF may follow (it gives a
// CR either way), the first letters or bytes of a Base64 group, a quoted-printable byte whose
// letters the next byte cannot change.
//
// A stream can also trace what it gives: for every unit, the source unit whose end closes what
// it was made from. An entity, an escape, a Base64 group, a character's bytes or a CR LF made
// into one CR is made from all of its units, so each unit it gives is traced to its last one; a
// unit that the filters only looked at (the CR after a space that quoted-printable escapes, the
// units after an "&" that begin no entity) makes nothing of what came before it. A BLOB receive
// traces its bytes to know which of them its delimiter's bytes were made from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "4DPluginAPI.h"

class FilterStage;

// How many of the bytes end with a whole UTF-8 character: all but the bytes at the end that
// begin a character the next bytes may still complete (0 for such a beginning alone). A byte
// that begins no character, or a start that no byte could complete, is a character of its own.
size_t wholeUTF8Length(std::string_view bytes);

// The length of the UTF-8 character at `at`, or of the malformed bytes there that the host reads
// as one U+FFFD (the longest start of a sequence that could still be valid, else one byte).
size_t utf8CharacterLength(std::string_view bytes, size_t at);

// For each unit or byte of a traced text, where the source bytes end that it was made from,
// counted from the start of what was traced; 0 for none: what the filters held from before the
// trace began, or wrote of their own (a soft line break).
using SourceEnds = std::vector<int64_t>;
// The largest end among ends[from, to), 0 when there is none.
int64_t largestEnd(const SourceEnds& ends, size_t from, size_t to);

// Bytes read in a character set, traced: each character's units are made from its bytes, their
// end the largest of `ends` over them. UTF-8 and the single-byte sets take one host call, whose
// units are shared out by the host's rules (malformed bytes are one U+FFFD a maximal subpart);
// any other set, or units that the rules do not account for, one call a character.
void appendTracedUnits(std::string_view bytes, const int64_t* ends, PA_4DCharSet charset,
                       std::u16string& out, SourceEnds& outEnds);
// Units written in a character set, traced alike: each character's bytes (a character a
// single-byte set lacks is one "?", a lone surrogate U+FFFD in UTF-8) are made from its units.
void appendTracedBytes(std::u16string_view units, const int64_t* ends, PA_4DCharSet charset,
                       std::string& bytes, SourceEnds& bytesEnds);

class FilterStream {
 public:
  // The text bits of the filter (0x4 to 0x400), as filterUnits reads them; `charset` is the
  // character set whose bytes the encodings encode and the decodings give (filterUnits's own is
  // UTF-8).
  explicit FilterStream(int filter, PA_4DCharSet charset = kCharSetUTF8);
  ~FilterStream();
  // A copy goes on from the same point as the original, each by itself: a receive tries out
  // where its delimiter's bytes end on copies, and its own filters go on unchanged.
  FilterStream(const FilterStream& other);
  FilterStream& operator=(const FilterStream&) = delete;

  // The units the filters give for the next chunk's units.
  std::u16string push(std::u16string_view units);
  // What the filters still held, at the transfer's end. Nothing comes in after it.
  std::u16string finish();
  // push (or, with `last`, push and finish) on units whose source ends are `ends`; `outEnds`
  // receives those of the units given. What the stream held before is traced to 0.
  std::u16string trace(std::u16string_view units, const SourceEnds& ends, bool last,
                       SourceEnds& outEnds);
  // True when a filter gave the first units of what a piece makes before the rest of the
  // piece came: a CR whose LF may still come (CRLF to CR), the letters or bytes that the first
  // bytes or letters of a Base64 group decide.
  bool givenInPart() const;

 private:
  std::u16string run(std::u16string_view units, const SourceEnds* ends, bool last,
                     SourceEnds* outEnds);

  std::vector<std::unique_ptr<FilterStage>> stages_;
  // High surrogates whose low halves come with the next chunk: of the units given, and of the
  // units given out, which the character-set conversion must see whole; with their ends.
  std::u16string inputHeld_;
  std::u16string held_;
  int64_t inputHeldEnd_ = 0;
  int64_t heldEnd_ = 0;
};
