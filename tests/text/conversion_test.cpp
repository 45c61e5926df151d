// Character-set conversion through the host and the holders and copies of host handles: the
// capacities the host is told, the plain copy between equal character sets, the size limits
// (computed in 64 bits, so that a size past 2,147,483,647 fails instead of wrapping), and the
// host's refusals, each checked before a byte is written.

#include "text/conversion.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/host_spy.h"
#include "support/plugin_test.h"

namespace zuvtest {
namespace {

// The spy counts host calls by this entry number, so every test here that needs "the host was
// asked to convert" or "it was not" checks this entry.
constexpr int32_t kConvertEntry = -675;

// Builds the string from the pointer and the length rather than up to a zero, so embedded zeros
// and missing terminators are both measured exactly.
std::string bytesOf(const EncodedChars& chars) { return std::string(chars.chars, chars.length); }

// The conversion overloads take unsigned short units, so a u"..." literal's char16_t data is
// passed as such; c_str() keeps the zero unit that a negative length reads up to.
const unsigned short* units(const std::u16string& text) {
  return reinterpret_cast<const unsigned short*>(text.c_str());
}

// Reads the size from the host and copies that many bytes through the handle's pointer; the handle
// must be non-null and its size non-negative.
std::string handleBytes(HostHandle h) {
  const int32_t size = PA_GetHandleSize(h);
  return std::string(*h, static_cast<size_t>(size));
}

class ConversionTest : public PluginTest {};

// Five ways of giving nothing: a measured empty string, a null pointer with a length of 12, a
// zero-unit array, null units with 5, and a real text with length 0. Each must answer length 0
// with a readable zero at chars[0], so callers can always index the result.
TEST_F(ConversionTest, EmptySourcesGiveASingleZeroWithoutCallingTheHost) {
  emu.run(1, [&] {
    HostSpy spy;
    const char empty[] = "";
    const unsigned short noUnits[] = {0};
    std::vector<EncodedChars> results;
    results.push_back(convertToChars(empty, -1, kCharSetUTF8, kCharSet1005));
    results.push_back(
        convertToChars(static_cast<const char*>(nullptr), 12, kCharSetUTF8, kCharSet1005));
    results.push_back(convertToChars(noUnits, -1, kCharSetUTF8));
    results.push_back(convertToChars(static_cast<const unsigned short*>(nullptr), 5, kCharSetUTF8));
    results.push_back(convertToChars(units(u"abc"), 0, kCharSetUTF8));
    for (const EncodedChars& result : results) {
      EXPECT_EQ(result.length, 0);
      ASSERT_NE(result.chars, nullptr);
      EXPECT_EQ(result.chars[0], 0);
    }
    // The decoding direction keeps the same rule: a null source with a measuring length yields an
    // empty, zero-terminated result.
    DecodedChars decoded = convertToUnicode(nullptr, -1, kCharSetUTF8);
    EXPECT_EQ(decoded.length, 0);
    EXPECT_EQ(decoded.chars[0], 0);
    EXPECT_EQ(spy.count(kConvertEntry), 0u);
  });
}

// A character set outside the table has no maximum bytes per unit (maxBytesPerUnit answers 0), so
// no capacity can be computed and the host is never asked.
TEST_F(ConversionTest, ATargetOutsideTheTableGivesTheEmptyResultWithoutCallingTheHost) {
  emu.run(1, [&] {
    HostSpy spy;
    EncodedChars result = convertToChars(units(u"abc"), -1, 4242);
    EXPECT_EQ(result.length, 0);
    EXPECT_EQ(result.chars[0], 0);
    EXPECT_EQ(spy.count(kConvertEntry), 0u);
    EXPECT_EQ(maxBytesPerUnit(4242), 0);
  });
}

// Pairs a trace label with the capacity that one recorded conversion call must carry.
struct CapacityCase {
  const char* name;
  int64_t capacity;
};

// One allocation of the worst case: source elements times the table's maximum, plus the
// terminator (one byte, or one unit for UTF-16).
TEST_F(ConversionTest, TheHostIsToldTheWorstCaseCapacity) {
  // Worked capacities: 3 units times 3 bytes plus 1 is 10; 4 bytes become at most 4 units, 8
  // bytes, plus a 2-byte terminator unit, 10; 5 bytes times 1 plus 1 is 6; 2 units times 1 plus 1
  // is 3. The calls are checked in the order the conversions ran.
  emu.run(1, [&] {
    HostSpy spy;
    EncodedChars utf8 = convertToChars(units(u"a\u00e9\u20ac"), -1, kCharSetUTF8);
    DecodedChars utf16 = convertToUnicode("ab\xc3\xa9", 4, kCharSetUTF8);
    EncodedChars latin = convertToChars("abcde", 5, kCharSetUTF8, kCharSet1005);
    EncodedChars roman = convertToChars(units(u"xy"), 2, kCharSet100);
    const CapacityCase expected[] = {{"3 units to UTF-8", 10},
                                     {"4 bytes to UTF-16", 10},
                                     {"5 bytes to 1005", 6},
                                     {"2 units to 100", 3}};
    std::vector<RecordedCall> calls = spy.calls(kConvertEntry);
    ASSERT_EQ(calls.size(), 4u);
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(expected[i].name);
      EXPECT_EQ(calls[i].in.param3, expected[i].capacity);
    }
    EXPECT_EQ(calls[0].in.param1, 6) << "a UTF-16 source is given in bytes";
    EXPECT_EQ(calls[0].in.param2, kCharSetUTF16);

    EXPECT_EQ(bytesOf(utf8), "a\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(utf8.chars[utf8.length], 0);
    EXPECT_EQ(std::u16string(unitsOf(utf16)), u"ab\u00e9");
    EXPECT_EQ(utf16.chars[utf16.length], 0);
    EXPECT_EQ(bytesOf(latin), "abcde");
    EXPECT_EQ(bytesOf(roman), "xy");
  });
}

TEST_F(ConversionTest, EqualCharacterSetsCopyWithoutCallingTheHost) {
  emu.run(1, [&] {
    HostSpy spy;
    // The embedded zero shows that the copy uses the given length of 5, not a scan for the first
    // zero.
    EncodedChars bytes = convertToChars("ab\0cd", 5, kCharSetUTF8, kCharSetUTF8);
    EXPECT_EQ(bytes.length, 5);
    EXPECT_EQ(std::string(bytes.chars, 5), std::string("ab\0cd", 5));
    EXPECT_EQ(bytes.chars[5], 0) << "a zero follows the copy all the same";

    const std::u16string text = u"hi!";
    // With UTF-16 on both sides, the EncodedChars length counts bytes: 3 units give 6.
    EncodedChars raw =
        convertChars<unsigned short, EncodedChars>(units(text), 3, kCharSetUTF16, kCharSetUTF16);
    EXPECT_EQ(raw.length, 6);
    EXPECT_EQ(std::memcmp(raw.chars, text.data(), 6), 0);

    // Decoding 5 bytes as UTF-16 answers 2 units, the odd byte not counted, yet all 5 bytes are
    // copied.
    DecodedChars odd = convertChars<char, DecodedChars>("abcde", 5, kCharSetUTF16, kCharSetUTF16);
    EXPECT_EQ(odd.length, 2) << "5 bytes hold 2 whole units";
    EXPECT_EQ(std::memcmp(odd.chars, "abcde", 5), 0);
    EXPECT_EQ(spy.count(kConvertEntry), 0u);
  });
}

TEST_F(ConversionTest, ANegativeLengthMeasuresTheSource) {
  emu.run(1, [&] {
    // -1 stops at the first zero byte, so "world" is never read; the second line shows that any
    // negative length, here -7, measures the same way.
    EXPECT_EQ(bytesOf(convertToChars("hello\0world", -1, kCharSetUTF8, kCharSet1005)), "hello");
    EXPECT_EQ(bytesOf(convertToChars(units(u"h\u00e9"), -7, kCharSetUTF8)), "h\xc3\xa9");
  });
}

TEST_F(ConversionTest, ANothingConvertedByTheHostIsTheEmptyResult) {
  emu.run(1, [&] {
    // The emulator's refused conversion reports nothing converted, which must give the same empty,
    // terminated result as an empty source.
    emu.refuse(host::Refusal::Conversion);
    EncodedChars result = convertToChars(units(u"abc"), 3, kCharSetUTF8);
    EXPECT_EQ(result.length, 0);
    EXPECT_EQ(result.chars[0], 0);
  });
}

// Sizes past 32 bits fail before anything is allocated or read: the source pointers here point
// at a few bytes only.
TEST_F(ConversionTest, SizesPast32BitsGiveTheEmptyResultWithoutCallingTheHost) {
  emu.run(1, [&] {
    HostSpy spy;
    const char bytes[] = "abc";
    // Each result is computed while the array is built, so every conversion has run before the
    // loop checks it.
    const struct {
      const char* name;
      EncodedChars result;
    } encoded[] = {
        {"2^30 units", convertToChars(units(u"abc"), 1 << 30, kCharSetUTF8)},
        {"715,827,883 bytes to UTF-8",
         convertToChars(bytes, 715827883, kCharSet1005, kCharSetUTF8)},
    };
    for (const auto& c : encoded) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.result.length, 0);
      EXPECT_EQ(c.result.chars[0], 0);
    }
    // 1,073,741,823 bytes to UTF-16 need 2,147,483,646 bytes, but the terminator makes 2^31.
    DecodedChars decoded = convertToUnicode(bytes, 1073741823, kCharSetUTF8);
    EXPECT_EQ(decoded.length, 0);
    EXPECT_EQ(spy.count(kConvertEntry), 0u);
  });
}

// ---- toCharsHandle --------------------------------------------------------------------------

struct HandleCase {
  // The termination policy, the size that the new handle and the conversion capacity must both
  // show, and the size the handle is shrunk to.
  ETerminationPolicy policy;
  int64_t madeSize;
  int32_t finalSize;
};

TEST_F(ConversionTest, ToCharsHandleMakesTheWorstCaseAndShrinksToTheBytesWritten) {
  // "abcd" is 4 units: without a terminator 4 times 3 gives 12, shrunk to 4 bytes; with a zero the
  // terminator counts as a fifth unit, 5 times 3 is 15, shrunk to 5.
  const HandleCase cases[] = {{kTerminationNone, 12, 4}, {kTerminationZero, 15, 5}};
  emu.run(1, [&] {
    PA_Unistring text = PA_CreateUnistring(reinterpret_cast<const PA_Unichar*>(u"abcd"));
    for (const HandleCase& c : cases) {
      SCOPED_TRACE(c.policy);
      HostSpy spy;
      unique_handle h(toCharsHandle(text, kCharSetUTF8, c.policy));
      ASSERT_TRUE(h);
      std::vector<RecordedCall> made = spy.calls(kHandleEntry, kNewHandleOp);
      ASSERT_EQ(made.size(), 1u);
      EXPECT_EQ(made[0].in.param2, c.madeSize);
      // The capacity given to the host equals the size of the handle just made, so the host writes
      // straight into it.
      EXPECT_EQ(spy.calls(kConvertEntry).at(0).in.param3, c.madeSize);
      EXPECT_EQ(PA_GetHandleSize(h.get()), c.finalSize);
      EXPECT_EQ(handleBytes(h.get()).substr(0, 4), "abcd");
      if (c.policy == kTerminationZero) {
        EXPECT_EQ((*h.get())[4], 0);
      }
    }
    PA_DisposeUnistring(&text);
  });
}

TEST_F(ConversionTest, ToCharsHandleConvertsWideCharacters) {
  emu.run(1, [&] {
    PA_Unistring text = PA_CreateUnistring(reinterpret_cast<const PA_Unichar*>(u"\u00e9\u20ac!"));
    unique_handle h(toCharsHandle(text, kCharSetUTF8, kTerminationNone));
    EXPECT_EQ(handleBytes(h.get()), "\xc3\xa9\xe2\x82\xac!");
    unique_handle latin(toCharsHandle(text, kCharSet1005, kTerminationZero));
    // U+20AC has no form in character set 1005 and comes out as '?', while U+00E9 becomes the
    // single byte 0xE9; the zero policy adds a fourth byte.
    EXPECT_EQ(handleBytes(latin.get()), std::string("\xe9?!\0", 4));
    PA_DisposeUnistring(&text);
  });
}

TEST_F(ConversionTest, ToCharsHandleOfATargetOutsideTheTableIsAnEmptyHandle) {
  emu.run(1, [&] {
    PA_Unistring text = PA_CreateUnistring(reinterpret_cast<const PA_Unichar*>(u"abc"));
    HostSpy spy;
    // Unlike convertToChars, an unknown target still yields a handle, of size 0 and with no
    // terminator, though the zero policy was asked for.
    unique_handle h(toCharsHandle(text, 4242, kTerminationZero));
    ASSERT_TRUE(h);
    EXPECT_EQ(PA_GetHandleSize(h.get()), 0);
    EXPECT_EQ(spy.count(kConvertEntry), 0u);
    PA_DisposeUnistring(&text);
  });
}

TEST_F(ConversionTest, ToCharsHandleAnswersNullWhenTheHostHasNoMemoryOrTheSizeIsTooLarge) {
  emu.run(1, [&] {
    PA_Unistring text = PA_CreateUnistring(reinterpret_cast<const PA_Unichar*>(u"abc"));
    // The refusal is cleared afterwards so that the oversized cases below are refused by the size
    // check alone, not by the host.
    emu.refuse(host::Refusal::NewHandle);
    EXPECT_EQ(toCharsHandle(text, kCharSetUTF8, kTerminationNone), nullptr);
    emu.clearRefusals();
    // A text of 715,827,883 units would need 2,147,483,649 bytes of UTF-8: refused before the
    // host is asked for anything (and before a unit is read).
    PA_Unistring huge = text;
    // Only fLength changes: fString still points at 3 units, so reading any unit past them would
    // show up as a fault, which the size checks must prevent.
    huge.fLength = 715827883;
    HostSpy spy;
    EXPECT_EQ(toCharsHandle(huge, kCharSetUTF8, kTerminationNone), nullptr);
    huge.fLength = 1 << 30;
    EXPECT_EQ(toCharsHandle(huge, kCharSet1005, kTerminationNone), nullptr);
    EXPECT_EQ(spy.count(kHandleEntry, kNewHandleOp), 0u);
    PA_DisposeUnistring(&text);
  });
}

// ---- Handle holders -------------------------------------------------------------------------

TEST_F(ConversionTest, UniqueHandleDisposesWhatItHoldsOnce) {
  emu.run(1, [&] {
    HostSpy spy;
    {
      // Two handles are made in this scope; the spy expects exactly two disposals at its end, one
      // by reset and one by hand.
      unique_handle holder(PA_NewHandle(4));
      HostHandle first = holder.get();
      // Resetting to the handle already held must not dispose it, or the holder would keep a
      // disposed handle.
      holder.reset(first);  // the same handle: kept
      EXPECT_EQ(spy.count(kHandleEntry, kDisposeHandleOp), 0u);
      holder.reset(PA_NewHandle(8));
      EXPECT_EQ(spy.count(kHandleEntry, kDisposeHandleOp), 1u);
      // The moved-from holder is left empty, and release gives up ownership without disposing, so
      // leaving the scope disposes nothing more.
      unique_handle moved(std::move(holder));
      EXPECT_FALSE(holder);
      HostHandle given = moved.release();
      EXPECT_FALSE(moved);
      PA_DisposeHandle(given);
    }
    EXPECT_EQ(spy.count(kHandleEntry, kDisposeHandleOp), 2u);
  });
}

TEST_F(ConversionTest, UniqueHandleLockKeepsTheBytesInPlaceForItsScope) {
  emu.run(1, [&] {
    unique_handle h(PA_NewHandle(3));
    {
      // The yield lets the host move unlocked handles; the check after it shows that the lock's
      // pointer still equals the handle's current pointer.
      unique_handle_lock lock(h.get());
      ASSERT_NE(lock.data(), nullptr);
      std::memcpy(lock.data(), "xyz", 3);
      PA_Yield();
      EXPECT_EQ(lock.data(), *h.get());
    }
    EXPECT_EQ(handleBytes(h.get()), "xyz");
    // A lock on no handle answers a null pointer instead of faulting.
    unique_handle_lock none(nullptr);
    EXPECT_EQ(none.data(), nullptr);
  });
}

// ---- Handle copies --------------------------------------------------------------------------

TEST_F(ConversionTest, AppendToHandleAppendsAndAnswersTheNewSize) {
  emu.run(1, [&] {
    unique_handle h(PA_NewHandle(0));
    EXPECT_EQ(appendToHandle(h.get(), "abc", 3), 3);
    EXPECT_EQ(appendToHandle(h.get(), "defg", 4), 7);
    EXPECT_EQ(handleBytes(h.get()), "abcdefg");
    EXPECT_EQ(appendToHandle(h.get(), "x", 0), 7);
    // Zero and negative counts, a null source and a null handle append nothing; with a null source
    // or handle the answer is 0, not the current size.
    EXPECT_EQ(appendToHandle(h.get(), "x", -5), 7) << "a negative count appends nothing";
    EXPECT_EQ(appendToHandle(h.get(), nullptr, 3), 0);
    EXPECT_EQ(appendToHandle(nullptr, "abc", 3), 0);
    EXPECT_EQ(handleBytes(h.get()), "abcdefg");
  });
}

TEST_F(ConversionTest, ARefusedGrowthWritesNothing) {
  emu.run(1, [&] {
    unique_handle h(PA_NewHandle(0));
    appendToHandle(h.get(), "abc", 3);
    emu.refuse(host::Refusal::GrowHandle);
    // The growth is refused before a byte is written, so the answer is the old size 3 and the
    // contents stay "abc".
    EXPECT_EQ(appendToHandle(h.get(), "defg", 4), 3);
    EXPECT_EQ(handleBytes(h.get()), "abc");
    unique_handle src(PA_NewHandle(0));
    appendToHandle(src.get(), "12345", 5);
    emu.refuse(host::Refusal::GrowHandle);
    // copyToHandle first empties the destination, so a refused growth leaves it at size 0 rather
    // than its old contents.
    EXPECT_EQ(copyToHandle(src.get(), h.get()), 0) << "emptied, then refused";
    EXPECT_EQ(PA_GetHandleSize(h.get()), 0);
  });
}

// A handle never grows past 2,147,483,647 bytes: the surplus is dropped.
TEST_F(ConversionTest, AppendToAHandleOf2147483640BytesAppendsSevenOfTen) {
  emu.run(1, [&] {
    // The emulator may not get 2 GB from the machine; the assertion then ends the test instead of
    // writing into a null handle.
    unique_handle h(PA_NewHandle(2147483640));
    ASSERT_TRUE(h) << "the machine could not give the emulator 2 GB";
    (*h.get())[2147483639] = 'z';
    // 2,147,483,647 minus 2,147,483,640 leaves room for 7 bytes, so "0123456" is kept and "789"
    // dropped; the read from the last old byte shows 'z' followed by those seven.
    EXPECT_EQ(appendToHandle(h.get(), "0123456789", 10), kMaxLength);
    EXPECT_EQ(PA_GetHandleSize(h.get()), kMaxLength);
    EXPECT_EQ(std::string(*h.get() + 2147483639, 8), "z0123456");
    EXPECT_EQ(appendToHandle(h.get(), "more", 4), kMaxLength) << "a full handle takes nothing";
  });
}

TEST_F(ConversionTest, AppendingAHandleAppendsItsBytes) {
  emu.run(1, [&] {
    unique_handle dst(PA_NewHandle(0));
    unique_handle src(PA_NewHandle(0));
    appendToHandle(dst.get(), "ab", 2);
    appendToHandle(src.get(), "cde", 3);
    EXPECT_EQ(appendToHandle(dst.get(), src.get()), 5);
    EXPECT_EQ(handleBytes(dst.get()), "abcde");
    // Appending a handle to itself doubles it from 5 to 10 bytes: the source bytes must be taken
    // as they were before the growth.
    EXPECT_EQ(appendToHandle(dst.get(), dst.get()), 10) << "a handle appended to itself";
    EXPECT_EQ(handleBytes(dst.get()), "abcdeabcde");
    EXPECT_EQ(appendToHandle(nullptr, src.get()), 0);
  });
}

TEST_F(ConversionTest, AppendingAnEmptyHandleChangesNothing) {
  emu.run(1, [&] {
    unique_handle dst(PA_NewHandle(0));
    unique_handle empty(PA_NewHandle(0));
    appendToHandle(dst.get(), "ab", 2);
    HostSpy spy;
    EXPECT_EQ(appendToHandle(dst.get(), empty.get()), 2);
    EXPECT_EQ(appendToHandle(dst.get(), nullptr), 2);
    // Nothing to append means the handle's size is never set, not even to its current size.
    EXPECT_EQ(spy.count(kHandleEntry, kSetHandleSizeOp), 0u);
    EXPECT_EQ(handleBytes(dst.get()), "ab");
  });
}

TEST_F(ConversionTest, CopyToHandleReplacesTheContents) {
  emu.run(1, [&] {
    unique_handle dst(PA_NewHandle(0));
    unique_handle src(PA_NewHandle(0));
    appendToHandle(dst.get(), "old contents", 12);
    appendToHandle(src.get(), "new", 3);
    EXPECT_EQ(copyToHandle("bytes", 5, dst.get()), 5);
    EXPECT_EQ(handleBytes(dst.get()), "bytes");
    EXPECT_EQ(copyToHandle(src.get(), dst.get()), 3);
    EXPECT_EQ(handleBytes(dst.get()), "new");
    // Copying a handle onto itself keeps its 3 bytes instead of emptying it first.
    EXPECT_EQ(copyToHandle(dst.get(), dst.get()), 3) << "a handle copied onto itself keeps it";
    EXPECT_EQ(handleBytes(dst.get()), "new");
    // A null source with a count still empties the destination and answers 0; a null destination
    // answers 0 with nothing written.
    EXPECT_EQ(copyToHandle(nullptr, 4, dst.get()), 0);
    EXPECT_EQ(PA_GetHandleSize(dst.get()), 0);
    appendToHandle(dst.get(), "x", 1);
    EXPECT_EQ(copyToHandle(nullptr, dst.get()), 0) << "a null source leaves it empty";
    EXPECT_EQ(PA_GetHandleSize(dst.get()), 0);
    EXPECT_EQ(copyToHandle("abc", 3, nullptr), 0);
  });
}

}  // namespace
}  // namespace zuvtest
