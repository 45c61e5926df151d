// Every text codec command reads its whole text, a U+0000 (Char(0)) at its start, in its middle
// or at its end included, and keeps every U+0000 of its result: one that it passes on and one
// that it decodes. The escape of a zero byte that a decoder leaves as it is written (%00, =00,
// &#0;) stays alone: the escapes around it decode. python3's base64, quopri, urllib.parse, html
// and binascii are the oracles where their format is the program's.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/codecs_oracle.h"

namespace zuvtest {
namespace {

using namespace std::string_literals;

class ZeroUnitsTest : public CodecTest {
 protected:
  std::u16string callCodec(std::string_view command, const std::u16string& in,
                           std::optional<int64_t> mode) {
    return mode ? call(command, in, *mode) : call(command, in);
  }
};

// "ab" + Char(0) + "cd" through each codec: every unit is read, and the zero unit stays in the
// result (as the escape of a zero byte in the encoders, as itself in the decoders).
TEST_F(ZeroUnitsTest, EveryCodecReadsPastAZeroUnit) {
  const std::u16string abzcd(u"ab\0cd", 5);
  struct Case {
    const char* command;
    std::optional<int64_t> mode;
    std::u16string out;
  };
  const Case cases[] = {
      {"ZUV_Text2Base64", 1, u"YWIAY2Q="},
      {"ZUV_Text2Base64", 0, u"YWIAY2Q"},
      {"ZUV_Text2URL", 0, u"ab%00cd"},
      {"ZUV_Text2URL", 1, u"ab%00cd"},
      {"ZUV_Text2URL", 2, u"ab%00cd"},
      {"ZUV_Text2QP", 2, u"ab=00cd"},
      {"ZUV_Text2QP", 0, u"ab=00cd"},
      {"ZUV_Text2HTML", 0, abzcd},
      {"ZUV_Text2HTML", 2, abzcd},
      {"ZUV_HTML2Text", 0, abzcd},
      {"ZUV_HTML2Text", 2, abzcd},
      {"ZUV_URL2Text", 0, abzcd},
      {"ZUV_URL2Text", -1, abzcd},
      {"ZUV_QP2Text", std::nullopt, abzcd},
      {"ZUV_Text2UU", std::nullopt, u"%86(`8V0`\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (c.mode ? " " + std::to_string(*c.mode) : ""s));
    EXPECT_EQ(callCodec(c.command, abzcd, c.mode), c.out);
  }
}

TEST_F(ZeroUnitsTest, Base64KeepsTheZeroBytesItDecodes) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"AA==", u"\0"s},
      {u"AGFi", u"\0ab"s},
      {u"YWIAY2Q=", u"ab\0cd"s},
      {u"YWIA", u"ab\0"s},
      {u"AAA", u"\0\0"s},
      {u"YWIA\r\nY2Q", u"ab\0cd"s},
      {u"w6kAAPCfmIA=", u"\u00e9\0\0\U0001F600"s},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(host::utf8(in));
    EXPECT_EQ(call("ZUV_Base642Text", in), out);
  }
}

TEST_F(ZeroUnitsTest, AZeroUnitIsOutsideTheBase64Alphabet) {
  // The whole text is read, so the zero unit is met, and any character outside the alphabet
  // but CR and LF empties the result; after the "=" that ends the input nothing is looked at.
  EXPECT_EQ(call("ZUV_Base642Text", u"YWI\0junk"s), u"");
  EXPECT_EQ(call("ZUV_Base642Text", u"\0YWI"s), u"");
  EXPECT_EQ(call("ZUV_Base642Text", u"YWI\0"s), u"");
  EXPECT_EQ(call("ZUV_Base642Text", u"YWI=\0junk"s), u"ab");
}

// One row per codec and mode: the inputs, each with U+0000 at its start, in its middle or at its
// end, and the python expression of what the codec makes of an input's UTF-8 bytes `b`.
struct OracleRow {
  const char* command;
  std::optional<int64_t> mode;
  const char* python;
  std::vector<std::u16string> inputs;
};

// Texts for the encoders: no space, CR, LF, "-", "." or "~", where python writes differently.
const std::vector<std::u16string> kZeroTexts = {
    u"\0"s,
    u"\0\0\0"s,
    u"\0abc"s,
    u"ab\0cd"s,
    u"abc\0"s,
    u"\0x\0y\0"s,
    u"\u00e9\0\u20ac\0\U0001F600"s,
    u"\0<tag>&\"q=1?\0"s,
    u"a\0b\0c\0d\0e\0f\0g\0h\0i\0j\0k\0l\0m\0n\0o\0p\0q\0r\0s\0t\0u\0v\0w\0x\0y\0z\0"s,
};

const std::vector<OracleRow> kRows = {
    {"ZUV_Text2Base64", 1, "base64.b64encode(b)", kZeroTexts},
    {"ZUV_Text2Base64", 0, "base64.b64encode(b).rstrip(b'=')", kZeroTexts},
    {"ZUV_Base642Text",
     std::nullopt,
     "base64.b64decode(b + b'==')",
     {u"AA==", u"AAAA", u"AGFi", u"YWIAY2Q=", u"YWIA", u"AAA", u"YWIA\r\nY2Q", u"w6kAAPCfmIA=",
      u"AGEAYgBjAA=="}},
    {"ZUV_Text2URL", 0, "urllib.parse.quote_plus(b, safe=':;=?@[\\\\]^_`{|}~').encode()",
     kZeroTexts},
    {"ZUV_Text2URL", 1, "urllib.parse.quote(b, safe='!\"#$&\\'()*+,/:;=?@[\\\\]^`{|}').encode()",
     kZeroTexts},
    {"ZUV_Text2URL", 2, "urllib.parse.quote_plus(b, safe='?').encode()", kZeroTexts},
    {"ZUV_URL2Text",
     0,
     "urllib.parse.unquote_plus(b.decode()).encode()",
     {u"\0"s, u"\0%C3%A9+x"s, u"a+%41\0"s, u"%E2%82%AC\0%F0%9F%98%80\0"s, u"\0\0+\0"s}},
    {"ZUV_URL2Text",
     1,
     "urllib.parse.unquote(b.decode()).encode()",
     {u"\0"s, u"\0%C3%A9+x"s, u"a+%41\0"s, u"%E2%82%AC\0%F0%9F%98%80\0"s, u"\0\0+\0"s}},
    // quopri breaks lines with "=" LF, the program with "=" CR LF, at the same places.
    {"ZUV_Text2QP", 0, "quopri.encodestring(b).replace(b'=\\n', b'=\\r\\n')", kZeroTexts},
    {"ZUV_Text2QP", 2, "quopri.encodestring(b).replace(b'=\\n', b'=\\r\\n')", kZeroTexts},
    {"ZUV_QP2Text",
     std::nullopt,
     "quopri.decodestring(b)",
     {u"\0"s, u"\0=C3=A9\0"s, u"a=\r\nb\0"s, u"=3D\0=41"s, u"\0\0=E2=82=AC"s}},
    // ASCII only: html.escape writes no named entity for other characters, and it writes the
    // apostrophe as a reference, which the program keeps.
    {"ZUV_Text2HTML",
     0,
     "html.escape(b.decode()).encode()",
     {u"\0"s, u"\0<b>"s, u"a&\0\"b"s, u"x\0<\0>\0"s}},
    {"ZUV_HTML2Text",
     0,
     "html.unescape(b.decode()).encode()",
     {u"\0"s, u"\0&eacute;&#65;"s, u"a&lt;\0&gt;b"s, u"&amp;\0&#8364;\0"s, u"&#128512;\0"s}},
    // Each line by itself; a short line's missing characters count as 0, as they do for a2b_uu.
    {"ZUV_UU2Text",
     std::nullopt,
     "b''.join(binascii.a2b_uu(l) for l in b.split(b'\\r') if l)",
     {u"!````\r", u"#80!!\r", u"%86(`8V0`\r", u"M\r#0V%T\r", u"#0V\r#0V%T\r",
      u"$````80``\r!80``\r"}},
    // Lines of 45 bytes, which the program ends with CR.
    {"ZUV_Text2UU", std::nullopt,
     "b''.join(binascii.b2a_uu(b[i:i + 45], backtick=True) for i in range(0, len(b), 45))"
     ".replace(b'\\n', b'\\r')",
     kZeroTexts},
};

TEST_F(ZeroUnitsTest, MatchesPythonWithZeroUnitsAnywhere) {
  for (const OracleRow& row : kRows) {
    SCOPED_TRACE(row.command + (row.mode ? " " + std::to_string(*row.mode) : ""s));
    std::vector<std::string> inputs;
    for (const std::u16string& in : row.inputs) inputs.push_back(utf8Of(in));
    std::vector<std::string> expected =
        runPython("for b in lines: print((" + std::string(row.python) + ").hex())\n", inputs);
    ASSERT_EQ(expected.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(hexOf(inputs[i]));
      EXPECT_EQ(utf8Of(callCodec(row.command, row.inputs[i], row.mode)), expected[i]);
    }
  }
}

TEST_F(ZeroUnitsTest, ZeroUnitsGoBackAndForth) {
  // What the Base64, HTML and uuencode encoders make of a text with zero units, their decoders
  // give back unit for unit. (The URL and quoted-printable decoders leave %00 and =00 as they are
  // written, so their encoders' forms of a zero unit do not come back as one.)
  struct Pair {
    const char* encode;
    std::optional<int64_t> mode;
    const char* decode;
    std::optional<int64_t> decodeMode;
  };
  const Pair pairs[] = {
      {"ZUV_Text2Base64", 0, "ZUV_Base642Text", std::nullopt},
      {"ZUV_Text2Base64", 1, "ZUV_Base642Text", std::nullopt},
      {"ZUV_Text2HTML", 0, "ZUV_HTML2Text", 0},
      {"ZUV_Text2UU", std::nullopt, "ZUV_UU2Text", std::nullopt},
  };
  for (const Pair& p : pairs) {
    for (const std::u16string& text : kZeroTexts) {
      SCOPED_TRACE(p.encode + " "s + hexOf(utf8Of(text)));
      EXPECT_EQ(callCodec(p.decode, callCodec(p.encode, text, p.mode), p.decodeMode), text);
    }
  }
}

// ---- Zero escapes ------------------------------------------------------------------------------

// A codec and the zero escape that its decoder leaves as it is written, with the python
// expression of what the decoder makes of a text `p` that holds no zero escape.
struct ZeroEscapeRow {
  const char* command;
  std::optional<int64_t> mode;
  const char* zero;
  const char* python;
  std::vector<std::u16string> inputs;
};

// Valid escapes of one- to four-byte characters before, after and between zero escapes.
const std::vector<ZeroEscapeRow> kZeroEscapeRows = {
    {"ZUV_QP2Text",
     std::nullopt,
     "=00",
     "quopri.decodestring(p.encode()).decode()",
     {u"=E2=84=A2=00", u"=00=E2=84=A2", u"=C3=A9=00=C3=A9", u"a=00=41=42=00", u"=00=00=3D",
      u"=F0=9F=98=80=00=F0=9F=98=80", u"x=C3=A9=\r\n=00y", u"=E2=82=AC=00=00=C3=A9 =00z"}},
    {"ZUV_URL2Text",
     0,
     "%00",
     "urllib.parse.unquote_plus(p, errors='strict')",
     {u"%E2%84%A2%00", u"%00%E2%84%A2", u"%C3%A9%00%C3%A9+b", u"a%00%41%42%00", u"%00%00%3D",
      u"%F0%9F%98%80%00%F0%9F%98%80", u"%e2%82%ac%00%c3%a9"}},
    {"ZUV_URL2Text",
     1,
     "%00",
     "urllib.parse.unquote(p, errors='strict')",
     {u"%E2%84%A2%00", u"%C3%A9%00%C3%A9+b", u"%F0%9F%98%80%00%00%F0%9F%98%80"}},
    {"ZUV_URL2Text",
     -1,
     "=00",
     "quopri.decodestring(p.encode()).decode()",
     {u"=E2=84=A2=00", u"=C3=A9=00=C3=A9", u"=F0=9F=98=80=00=41"}},
    {"ZUV_HTML2Text",
     0,
     "&#0;",
     "html.unescape(p)",
     {u"&#8482;&#0;", u"&#0;&#8482;", u"&#233;&#0;&eacute;&#0;&lt;", u"&#128512;&#0;&#128512;",
      u"&#0;&#0;&amp;"}},
};

// The rule that a zero escape stays as it is written holds for the zero escape itself: the
// escapes around it decode as they would without it, as python decodes the text on each side.
TEST_F(ZeroUnitsTest, AZeroEscapeStaysAndTheEscapesAroundItDecode) {
  EXPECT_EQ(callUTF8("ZUV_QP2Text", "=E2=84=A2=00"), "\u2122=00");
  for (const ZeroEscapeRow& row : kZeroEscapeRows) {
    SCOPED_TRACE(row.command + (row.mode ? " " + std::to_string(*row.mode) : ""s));
    std::vector<std::string> inputs;
    for (const std::u16string& in : row.inputs) inputs.push_back(utf8Of(in));
    std::vector<std::string> expected =
        runPython("zero = '" + std::string(row.zero) +
                      "'\n"
                      "for b in lines:\n"
                      "  print(zero.join(" +
                      row.python + " for p in b.decode().split(zero)).encode().hex())\n",
                  inputs);
    ASSERT_EQ(expected.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(inputs[i]);
      EXPECT_EQ(utf8Of(callCodec(row.command, row.inputs[i], row.mode)), expected[i]);
    }
  }
}

// Random texts with zero units, which python's encoders write as %00 and =00 among the escapes of
// every other byte: the decoders give each text back with its zero escapes as they are written.
TEST_F(ZeroUnitsTest, RandomTextsDecodeAroundTheirZeroEscapes) {
  TextGenerator generator(4104);
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    // quopri breaks lines with "=" CR LF only after a first CR LF, and the program takes only
    // those as soft breaks: the texts have no other line end.
    std::u16string text =
        u"a\r\n" + generator.text(200, [](uint32_t c) { return c != u'\r' && c != u'\n'; });
    for (uint32_t zeros = generator.pick(1, 4); zeros > 0; --zeros) {
      size_t at = generator.pick(3, static_cast<uint32_t>(text.size()));
      if (at < text.size() && text[at] >= 0xDC00 && text[at] <= 0xDFFF) ++at;  // not in a pair
      text.insert(at, 1, u'\0');
    }
    texts.push_back(utf8Of(text));
  }
  std::vector<std::string> urls =
      runPython("for b in lines: print(urllib.parse.quote(b, safe='').encode().hex())\n", texts);
  std::vector<std::string> quoted =
      runPython("for b in lines: print(binascii.b2a_qp(b, quotetabs=True).hex())\n", texts);
  ASSERT_EQ(urls.size(), texts.size());
  ASSERT_EQ(quoted.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(hexOf(texts[i]));
    std::string withPercent;
    std::string withEquals;
    for (char c : texts[i]) {
      withPercent += c == '\0' ? "%00"s : std::string(1, c);
      withEquals += c == '\0' ? "=00"s : std::string(1, c);
    }
    EXPECT_EQ(callUTF8("ZUV_URL2Text", urls[i], 1), withPercent);
    EXPECT_EQ(callUTF8("ZUV_QP2Text", quoted[i]), withEquals);
  }
}

// A zero escape is no part of a character: the escapes of a character that it splits stay as
// they are written, as they would at the text's end and start.
TEST_F(ZeroUnitsTest, AZeroEscapeInsideACharactersEscapesLeavesThemWritten) {
  const Utf8Case cases[] = {
      {"%E2%84%00%A2", 0, "%E2%84%00%A2"},
      {"%C3%00%A9%41", 0, "%C3%00%A9A"},
      {"=F0=9F=00=98=80", -1, "=F0=9F=00=98=80"},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(callUTF8("ZUV_URL2Text", c.in, c.mode), c.out);
  }
  EXPECT_EQ(callUTF8("ZUV_QP2Text", "=C3=00=A9"), "=C3=00=A9");
  EXPECT_EQ(callUTF8("ZUV_HTML2Text", "&#55357;&#0;&#56832;", 0), "\xef\xbf\xbd&#0;\xef\xbf\xbd");
}

}  // namespace
}  // namespace zuvtest
