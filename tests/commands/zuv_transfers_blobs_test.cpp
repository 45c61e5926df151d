// ZUV_TCPReceiveBlob's bytes through FourDPackex against a peer that the test drives, sending in
// pieces between the receive's passes: what follows a delimiter goes back into the stream as the
// peer sent it, under every text filter and character set, wherever the pieces cut; the limit
// counts the bytes taken from the network, however they arrive and whatever the filters make of
// them; the first character that a limit or a count ends inside comes whole; and pieces of
// every size, in a BLOB or (ZUV_TCPReceiveFile) a file, convert as the whole does.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "4DPluginAPI.h"
#include "network/tcp.h"
#include "peers/held_peer.h"
#include "peers/peers.h"
#include "support/hex.h"
#include "support/plugin_test.h"
#include "support/repeated.h"
#include "support/stream_test.h"
#include "support/temp_folder.h"
#include "support/utf8_sources.h"
#include "support/yield_pieces.h"

namespace zuvtest {
namespace {

using namespace std::string_literals;
using peers::HeldPeer;

// Entered before main, while the binary has one thread (see peers.h).
const bool kIsolated = peers::isolated();

constexpr int64_t kKeepStream = 0x2;

class BlobReceiveTest : public StreamTest {
 protected:
  void SetUp() override {
    if (!kIsolated) GTEST_SKIP() << peers::kNoNamespace;
    StreamTest::SetUp();
  }

  int64_t connect(HeldPeer& peer) {
    int64_t id =
        run("ZUV_TCPOpen", {txt("127.0.0.1"), num(peer.port()), num(0), num(0), {}, num(0), num(0)})
            .number();
    EXPECT_GT(id, 0);
    EXPECT_TRUE(peers::await([&] { return status(id) >= kStreamEstablished; }));
    EXPECT_TRUE(peer.awaitConnected());
    return id;
  }
  int64_t status(int64_t id) { return run("ZUV_TCPStatus", {num(id), num(0)}).number(); }
  int64_t available(int64_t id) { return run("ZUV_TCPBytesAvailable", {num(id)}).number(); }
  bool awaitAvailable(int64_t id, int64_t count) {
    return peers::await([&] { return available(id) >= count; });
  }
  int64_t receiveFile(int64_t id, const std::string& path, int64_t filter, int64_t flags,
                      int64_t count) {
    return run("ZUV_TCPReceiveFile",
               {num(id), txt(path), num(filter), num(flags), num(0), num(count)})
        .number();
  }

  void sendAtYields(HeldPeer& peer, int64_t id, std::vector<std::string> pieces) {
    zuvtest::sendAtYields(emu, peer, id, std::move(pieces));
  }
  Outcome receiveBlob(int64_t id, int64_t limit, int64_t filter, int64_t flags,
                      std::string_view delimiter, int64_t ticks) {
    return run("ZUV_TCPReceiveBlob", {num(id), blob(""), num(limit), num(filter), num(flags),
                                      txt(delimiter), num(ticks)});
  }
  // The next `count` bytes of the stream as they came (fewer when they do not come within ten
  // seconds), and true in `emptied` when the stream holds nothing more.
  std::string take(int64_t id, size_t count, bool& emptied) {
    std::string bytes;
    if (count > 0) {
      bytes = receiveBlob(id, static_cast<int64_t>(count), 0, kKeepStream, "", 600).blob(2).bytes;
    }
    emptied = run("ZUV_TCPBytesAvailable", {num(id)}).number() == 0;
    return bytes;
  }
};

// ---- What follows a delimiter ------------------------------------------------------------------

// The character sets of a pair, and what "é" is in each.
struct CharsetPair {
  int64_t bits;
  const char* in;
  const char* out;
};

const CharsetPair kPairs[] = {
    {0x1000 | 0x1, "\xc3\xa9", "\xe9"},    // UTF-8 in, ISO-8859-1 out
    {0x2 | 0x2000, "\xe9", "\x8e"},        // ISO-8859-1 in, Mac OS Roman out
    {0x4000 | 0x800, "\x8e", "\xc3\xa9"},  // Mac OS Roman in, UTF-8 out
};

// "é" made the bytes of a character set.
std::string withE(const std::string& text, const char* e) {
  std::string out;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text.compare(at, 2, "\xc3\xa9") == 0) {
      out += e;
      ++at;
    } else {
      out += text[at];
    }
  }
  return out;
}

// The peer sends before + source + rest, "é" in the pair's in set; the delimiter's bytes are
// made by `source`. The BLOB keeps `kept` ("é" in the out set) and the stream keeps `rest`.
struct FollowingCase {
  int64_t textBits;
  std::string before;
  std::string source;
  std::string rest;
  std::string delimiter;  // UTF-8, as the command takes it
  std::string kept;
};

const std::string kFiller(40, 'z');  // more than an HTML entity's reach

const FollowingCase kFollowing[] = {
    {0, "a\xc3\xa9", "X", "\xc3\xa9-1\xc3\xa9-2\r<&amp;=41", "X", "a\xc3\xa9X"},
    {0x4, "a\xc3\xa9", "\r", "\xc3\xa9-1\r-2", "\r\n", "a\xc3\xa9\r\n"},
    {0x8, "a\xc3\xa9", "\r\n", "\xc3\xa9-1\r\n-2", "\r", "a\xc3\xa9\r"},
    {0x8, "a\xc3\xa9", "\r", "\xc3\xa9-1\r\n-2", "\r", "a\xc3\xa9\r"},
    {0x10, "a\xc3\xa9", "<", "\xc3\xa9-1<&-2", "&lt;", "a&eacute;&lt;"},
    {0x20, "a\xc3\xa9", "&amp;", "\xc3\xa9-1&lt;-2" + kFiller, "&", "a\xc3\xa9&"},
    {0x40, "a\xc3\xa9", "&", "\xc3\xa9-1&<-2", "&amp;", "a&eacute;&amp;"},
    {0x80, "ab", "X", "\xc3\xa9-1\r", "WJY", "YWJY"},
    {0x100, "YWJ", "Y", "\xc3\xa9 ZS0x\r\n", "X", "abX"},
    {0x200, "a", "=", "\xc3\xa9-1 =\r\n", "=3D", "a=3D"},
    {0x200, "a", " ", "\xc3\xa9-1", " ", "a "},
    {0x400, "a", "=58", "\xc3\xa9=41\r\n-1", "X", "aX"},
};

// Every text filter under three character-set pairs, the peer's bytes cut in two at every place
// (and sent whole): the BLOB ends with the delimiter, and the stream gives the peer's own bytes
// that follow the delimiter's, not the filter's or the character set's form of them.
TEST_F(BlobReceiveTest, WhatFollowsTheDelimiterStaysInTheStreamAsThePeerSentIt) {
  HeldPeer peer;
  int64_t id = connect(peer);
  for (const FollowingCase& c : kFollowing) {
    for (const CharsetPair& pair : kPairs) {
      const int64_t filter = pair.bits | c.textBits;
      const std::string wire = withE(c.before + c.source + c.rest, pair.in);
      const std::string kept = withE(c.kept, pair.out);
      const std::string rest = withE(c.rest, pair.in);
      for (size_t cut = 1; cut <= wire.size(); ++cut) {
        SCOPED_TRACE(testing::Message() << "filter 0x" << std::hex << filter << std::dec << " "
                                        << hexOf(wire) << " cut at " << cut);
        sendAtYields(peer, id, cutInTwo(wire, cut));
        Outcome line = receiveBlob(id, 0, filter, kKeepStream, c.delimiter, 600);
        EXPECT_EQ(hexOf(line.blob(2).bytes), hexOf(kept));
        EXPECT_EQ(line.number(), static_cast<int64_t>(kept.size()));
        bool emptied = false;
        EXPECT_EQ(hexOf(take(id, rest.size(), emptied)), hexOf(rest));
        EXPECT_TRUE(emptied);
      }
    }
  }
}

// The bytes that a filter only looked at, or that follow the group of bytes that made the
// delimiter's end, come back whole: a quoted-printable escape that the delimiter ends inside
// keeps its byte and gives back the byte the encoder looked at after it; a Base64 group keeps
// the network bytes of an entity that the HTML decoding made one of its bytes; a stray UTF-8
// continuation byte is a character of its own.
TEST_F(BlobReceiveTest, WhatTheFiltersOnlyLookedAtComesBackWhole) {
  struct LookedAtCase {
    int64_t filter;
    int64_t flags;
    std::string wire;
    std::string delimiter;
    std::string kept;
    std::string rest;
  };
  const LookedAtCase cases[] = {
      {0x201, 0, "a\x00"s + "bc", "=", "a=", "bc"},
      {0x201, 0, "a=bc", "3", "a=3", "bc"},
      {0x201, 0,
       "\x83\xdd"
       "M",
       "=", "=",
       "\xdd"
       "M"},
      {0x201, 0x8,
       "\x83\xdd"
       "M",
       "=", "",
       "\xdd"
       "M"},
      {0xA00, 0x8, "\xf4\x8f\xbf\xbf\x00"s + "\xf0\x9d\x84\x9e\x00"s + "rest", "0",
       "=F4=8F=BF=BF=", "\xf0\x9d\x84\x9e\x00"s + "rest"},
      {0x201, 0, "a b \r\nc", "=20", "a b=20", "\r\nc"},
      // The filler decides the entity: the HTML decoding holds an "&" within its reach.
      {0xA3, 0, "ab&lt;cdREST" + kFiller, "WI", "YWI", "cdREST" + kFiller},
      {0x1804, 0, "R\x80xyz", "R", "R", "\x80xyz"},
      {0x820, 0, "R\x80xyz", "R", "R", "\x80xyz"},
      // The delimiter is the first letter of a group whose third byte comes after it.
      {0x4081, 0, "\xbf\xa9\x26\xff\xa9\xbf\x00\xc3\xe2\xa9\x9f"s, "A", "+KkmP6n4A", "\xa9\x9f"},
  };
  HeldPeer peer;
  int64_t id = connect(peer);
  for (const LookedAtCase& c : cases) {
    for (size_t cut = 1; cut <= c.wire.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "filter 0x" << std::hex << c.filter << std::dec << " "
                                      << hexOf(c.wire) << " cut at " << cut);
      sendAtYields(peer, id, cutInTwo(c.wire, cut));
      Outcome line = receiveBlob(id, 0, c.filter, kKeepStream | c.flags, c.delimiter, 600);
      EXPECT_EQ(hexOf(line.blob(2).bytes), hexOf(c.kept));
      bool emptied = false;
      EXPECT_EQ(hexOf(take(id, c.rest.size(), emptied)), hexOf(c.rest));
      EXPECT_TRUE(emptied);
    }
  }
}

// The next receive reads the peer's bytes under its own filter, whichever it is.
TEST_F(BlobReceiveTest, TheNextReceiveReadsThePeersBytesUnderItsOwnFilter) {
  struct NextCase {
    int64_t filter;
    std::string first;  // sent before the first receive
    std::string later;  // sent during the second
    int64_t nextFilter;
    std::string next;  // what the second receive stores
  };
  const NextCase cases[] = {
      {0x1001, "aX\xc3\xa9-1", "\xc3\xa9-2", 0x1001, "\xe9-1\xe9-2"},
      {0x1001, "aX\xc3\xa9-1", "\xc3\xa9-2", 0, "\xc3\xa9-1\xc3\xa9-2"},
      {0x1804, "aX\r-1", "\r-2", 0x1804, "\r\n-1\r\n-2"},
      {0x2002, "aX\xe9\xa4", "\xe9", 0x2002, "\x8e?\x8e"},
      {0x2002, "aX\xe9\xa4", "\xe9", 0x2 | 0x800, "\xc3\xa9\xc2\xa4\xc3\xa9"},
  };
  HeldPeer peer;
  int64_t id = connect(peer);
  for (const NextCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "filters 0x" << std::hex << c.filter << ", 0x" << c.nextFilter);
    sendAtYields(peer, id, {c.first});
    Outcome first = receiveBlob(id, 0, c.filter, kKeepStream, "X", 30);
    EXPECT_EQ(first.blob(2).bytes, "aX");
    // The second receive ends once the later bytes came: at its first empty pass after them.
    sendAtYields(peer, id, {c.later});
    Outcome next = receiveBlob(id, 0, c.nextFilter, kKeepStream, "", 0);
    EXPECT_EQ(hexOf(next.blob(2).bytes), hexOf(c.next));
    bool emptied = false;
    take(id, 0, emptied);
    EXPECT_TRUE(emptied);
  }
}

struct LastBytesCase {
  int64_t filter;
  std::string wire;
  std::string delimiter;
  std::string kept;
};

// A delimiter that only the stream's last character or the filters' last bytes bring, once the
// peer has ended, still ends the BLOB: flag 8 leaves it out.
TEST_F(BlobReceiveTest, ADelimiterInTheLastBytesCutsTheBlobToo) {
  const LastBytesCase cases[] = {
      {0x1000 | 0x800 | 0x8, "a\r", "\r", "a"},
      {0x1000 | 0x800, "a\xc3\xa9", "\xc3\xa9", "a"},
      {0x1000 | 0x1, "a\xc3\xa9", "\xc3\xa9", "a"},
  };
  for (const LastBytesCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "filter 0x" << std::hex << c.filter);
    HeldPeer peer;
    int64_t id = connect(peer);
    peer.write(c.wire);
    peer.finish();
    Outcome line = receiveBlob(id, 0, c.filter, 0x8, c.delimiter, -1);
    EXPECT_EQ(hexOf(line.blob(2).bytes), hexOf(c.kept));
    EXPECT_EQ(line.number(), static_cast<int64_t>(c.kept.size()));
  }
}

// What follows a delimiter that only the filters' last bytes bring, once the peer has ended,
// comes back too: the line end that the Base64 decoding skips after the last letter of the group
// whose byte the quoted-printable escape writes made nothing of it.
TEST_F(BlobReceiveTest, WhatFollowsADelimiterInTheLastBytesComesBack) {
  HeldPeer peer;
  int64_t id = connect(peer);
  peer.write("AA\r\n");
  peer.finish();
  Outcome line = receiveBlob(id, 0, 0x303, kKeepStream | 0x8, "=", -1);
  EXPECT_EQ(hexOf(line.blob(2).bytes), "");
  bool emptied = false;
  EXPECT_EQ(hexOf(take(id, 2, emptied)), hexOf("\r\n"));
  EXPECT_TRUE(emptied);
}

// ---- A peer that waits for the answer
// ------------------------------------------------------------

// The peer sends its bytes and waits, its end open, for an answer: the receive ends at a delimiter
// as soon as no byte still to come can change the bytes it is made of. A complete entity or
// reference near the end, a CR whose LF may follow, a line's last byte under quoted-printable
// encoding, the first letters or bytes of an unfinished Base64 group, a whole UTF-8 character at
// the end and an escape of an ASCII byte are decided already; the receive would otherwise wait
// for bytes that never come, holding its 4D process.
TEST_F(BlobReceiveTest, TheReceiveEndsAtADelimiterThatNoLaterByteCanChange) {
  struct WaitingCase {
    int64_t filter;
    std::string wire;
    std::string delimiter;
    std::string kept;
  };
  const WaitingCase cases[] = {
      {0x1820, "x&lt;y\r\n", "\r\n", "x<y\r\n"},
      {0x1820, "ab&lt;", "<", "ab<"},
      {0x1020, "a&#38;lt;b&#60;", "b<", "a<b<"},
      {0x1820, "a&#38;\r", "\r", "a&\r"},
      {0x1820, "a&#x41;&amp\r", "\r", "a&#x41;&amp\r"},
      {0x1820, "&eacute;&#233;&#0xE9;", "\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9"},
      {0xA3, "ab&lt;", "I8", "YWI8"},
      {0x1808, "line\r", "\r", "line\r"},
      {0x1A00, "line\r\n", "\r\n", "line\r\n"},
      {0x1A00, "caf\xc3\xa9", "=A9", "caf=C3=A9"},
      {0x1880, "ab", "YW", "YW"},
      {0x1900, "YWI", "b", "ab"},
      {0x1C00, "a=41", "A", "aA"},
      {0x1800, "caf\xc3\xa9", "\xc3\xa9", "caf\xc3\xa9"},
      {0x1001, "caf\xc3\xa9", "\xc3\xa9", "caf\xe9"},
  };
  for (const WaitingCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "filter 0x" << std::hex << c.filter << std::dec << " " << hexOf(c.wire));
    HeldPeer peer;
    int64_t id = connect(peer);
    peer.write(c.wire);
    ASSERT_TRUE(peers::await([&] {
      return run("ZUV_TCPBytesAvailable", {num(id)}).number() >=
             static_cast<int64_t>(c.wire.size());
    }));
    // Should the receive still be waiting after passes enough to read every byte, the peer ends.
    auto waiting = std::make_shared<bool>(true);
    auto peerEnded = std::make_shared<bool>(false);
    emu.onYield(1, 20, [waiting, peerEnded, &peer] {
      if (!*waiting) return;
      *peerEnded = true;
      peer.finish();
    });
    Outcome line = receiveBlob(id, 0, c.filter, kKeepStream, c.delimiter, -1);
    *waiting = false;
    EXPECT_FALSE(*peerEnded);
    EXPECT_EQ(hexOf(line.blob(2).bytes), hexOf(c.kept));
    bool emptied = false;
    take(id, 0, emptied);
    EXPECT_TRUE(emptied);
    EXPECT_EQ(run("ZUV_TCPRelease", {num(id)}).number(), 0);
    EXPECT_TRUE(emu.live().zero()) << host::describe(emu.live());
  }
}

// A line at the start of a long pass costs a few conversions, not one a character of the pass:
// the receive traces the bytes as far as its delimiter's pieces reach, and converts them whole.
TEST_F(BlobReceiveTest, ALineOfALongPassTakesAFewConversions) {
  std::string lines;
  while (lines.size() < 3000) lines += "line &lt;tag&gt; caf\xc3\xa9 a=b\r\n";
  const std::pair<int64_t, const char*> filters[] = {
      {0x1001, "\n"}, {0x1804, "\n"}, {0x1808, "\r"}, {0x1820, "\n"}, {0x1A00, "\n"}};
  for (const auto& [filter, delimiter] : filters) {
    SCOPED_TRACE(testing::Message() << "filter 0x" << std::hex << filter);
    HeldPeer peer;
    int64_t id = connect(peer);
    peer.write(lines);
    ASSERT_TRUE(peers::await([&] {
      return run("ZUV_TCPBytesAvailable", {num(id)}).number() >= static_cast<int64_t>(lines.size());
    }));
    emu.resetTrace();
    Outcome line = receiveBlob(id, 0, filter, kKeepStream, delimiter, 600);
    EXPECT_GT(line.number(), 0);
    EXPECT_LT(line.number(), 40);
    EXPECT_LT(emu.entryCount(-675), 100);
    EXPECT_EQ(run("ZUV_TCPRelease", {num(id)}).number(), 0);
  }
}

// ---- The limit ---------------------------------------------------------------------------------

struct LimitCase {
  int64_t filter;
  std::string wire;
  size_t piece;  // the peer's pieces; 0: all at once
  std::string kept;
  size_t taken;  // bytes of the wire that the receive took
};

// A limit of 10 takes 10 bytes from the network whatever the filter makes of them, and however
// they arrive: filters that grow bytes store more than 10, ones that shrink them fewer, and the
// rest stays in the stream.
TEST_F(BlobReceiveTest, TheLimitCountsTheBytesTakenFromTheNetwork) {
  const std::string e10 = repeated("\xc3\xa9", 10);
  const std::string hundred(100, 'b');
  const LimitCase cases[] = {
      {0x1804, std::string(40, '\r'), 0, repeated("\r\n", 10), 10},
      {0x1804, std::string(40, '\r'), 3, repeated("\r\n", 10), 10},
      {0x83, hundred, 0, "YmJiYmJiYmJiYg", 10},
      {0x83, hundred, 4, "YmJiYmJiYmJiYg", 10},
      {0x1810, std::string(12, '<'), 0, repeated("&lt;", 10), 10},
      {0x1001, e10, 0, "\xe9\xe9\xe9\xe9\xe9", 10},
      {0x1001, e10, 4, "\xe9\xe9\xe9\xe9\xe9", 10},
      {0x1001, "a" + e10, 0, "a\xe9\xe9\xe9\xe9", 9},
      // A byte that no UTF-8 character begins with is one of its own: the limit cuts none.
      {0x1001, "abcdefghi\xfaxyz", 0, "abcdefghi?", 10},
      {0x1001, "abcdefghi\xc0xyz", 4, "abcdefghi?", 10},
  };
  HeldPeer peer;
  int64_t id = connect(peer);
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "filter 0x" << std::hex << c.filter << std::dec << ", pieces of " << c.piece);
    std::vector<std::string> pieces;
    for (size_t at = 0; at < c.wire.size(); at += c.piece == 0 ? c.wire.size() : c.piece) {
      pieces.push_back(c.wire.substr(at, c.piece == 0 ? std::string::npos : c.piece));
    }
    sendAtYields(peer, id, pieces);
    Outcome limited = receiveBlob(id, 10, c.filter, kKeepStream, "", 600);
    EXPECT_EQ(hexOf(limited.blob(2).bytes), hexOf(c.kept));
    EXPECT_EQ(limited.number(), static_cast<int64_t>(c.kept.size()));
    // The pieces still to come arrive during the next receive's passes.
    const std::string rest = c.wire.substr(c.taken);
    bool emptied = false;
    EXPECT_EQ(hexOf(take(id, rest.size(), emptied)), hexOf(rest));
    EXPECT_TRUE(emptied);
  }
}

// ---- The first character ----------------------------------------------------------------------

// A character and what each filter makes of it.
struct FirstCharacterCase {
  std::string character;
  std::vector<std::pair<int64_t, std::string>> produced;  // filter, bytes produced
};

// A limit (a BLOB receive's) or a count (a file receive's) that ends inside the first character
// the receive takes lets that whole character in, under every filter that reads UTF-8: left in
// the stream, it would come back at every receive with the same limit, and a loop reading a byte
// at a time would never go forward. The BLOB receive's answer counts the character's bytes.
TEST_F(BlobReceiveTest, ALimitThatEndsInsideTheFirstCharacterTakesTheWholeCharacter) {
  TempFolder files("zuv-first");
  ASSERT_TRUE(files.made());
  const FirstCharacterCase cases[] = {
      {"\xc3\xa9",
       {{0x800, "\xc3\xa9"},
        {0x1804, "\xc3\xa9"},
        {0x1001, "\xe9"},
        {0x3000, "\x8e"},
        {0x1880, "w6k"}}},
      {"\xe2\x82\xac",
       {{0x800, "\xe2\x82\xac"},
        {0x1804, "\xe2\x82\xac"},
        {0x1001, "?"},
        {0x3000, "\xdb"},
        {0x1880, "4oKs"}}},
      {"\xf0\x9f\x98\x80",
       {{0x1000, "\xf0\x9f\x98\x80"},
        {0x1804, "\xf0\x9f\x98\x80"},
        {0x1001, "?"},
        {0x3000, "?"},
        {0x1880, "8J+YgA"}}},
  };
  HeldPeer peer;
  int64_t id = connect(peer);
  const std::string path = files.path("received");
  for (const FirstCharacterCase& c : cases) {
    for (const auto& [filter, produced] : c.produced) {
      for (int64_t limit = 1; limit < static_cast<int64_t>(c.character.size()); ++limit) {
        SCOPED_TRACE(testing::Message() << hexOf(c.character) << " filter 0x" << std::hex << filter
                                        << std::dec << " limit " << limit);
        peer.write(c.character + "z" + c.character + "z");
        ASSERT_TRUE(awaitAvailable(id, 2 * static_cast<int64_t>(c.character.size()) + 2));
        Outcome taken = receiveBlob(id, limit, filter, kKeepStream, "", 300);
        EXPECT_EQ(hexOf(taken.blob(2).bytes), hexOf(produced));
        EXPECT_EQ(taken.number(), static_cast<int64_t>(produced.size()));
        bool emptied = false;
        EXPECT_EQ(take(id, 1, emptied), "z");
        EXPECT_EQ(receiveFile(id, path, filter, kKeepStream, limit), 0);
        EXPECT_EQ(hexOf(TempFolder::read(path)), hexOf(produced));
        EXPECT_EQ(take(id, 1, emptied), "z");
        EXPECT_TRUE(emptied);
      }
    }
  }
}

// A loop that receives one byte at a time into a BLOB, or appends a byte at a time to a file,
// goes forward a whole character each time and loses nothing.
TEST_F(BlobReceiveTest, ALoopReadingOneByteAtATimeGetsEveryCharacterWhole) {
  TempFolder files("zuv-first");
  ASSERT_TRUE(files.made());
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\r\nz\xf0\x9d\x84\x9e\xc3\xbd&b";
  const std::vector<std::string> characters = {
      "a",  "\xc3\xa9", "\xe2\x82\xac",     "\xf0\x9f\x98\x80", "\r",
      "\n", "z",        "\xf0\x9d\x84\x9e", "\xc3\xbd",         "&",
      "b"};
  for (bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "into a file" : "into a BLOB");
    HeldPeer peer;
    int64_t id = connect(peer);
    peer.write(text);
    peer.finish();
    ASSERT_TRUE(awaitAvailable(id, static_cast<int64_t>(text.size())));
    const std::string path = files.path("appended");
    files.write("appended", "");
    std::vector<std::string> got;
    for (int turn = 0; turn < 20 && status(id) > 0; ++turn) {
      if (toFile) {
        size_t before = TempFolder::read(path).size();
        int64_t answer = receiveFile(id, path, 0x1000, 0x1 | kKeepStream, 1);
        std::string now = TempFolder::read(path);
        if (now.size() == before) break;
        got.push_back(now.substr(before));
        if (answer != 0) break;
      } else {
        Outcome one = receiveBlob(id, 1, 0x1000, kKeepStream, "", 60);
        if (one.number() <= 0) break;
        EXPECT_EQ(one.number(), static_cast<int64_t>(one.blob(2).bytes.size()));
        got.push_back(one.blob(2).bytes);
      }
    }
    EXPECT_EQ(got, characters);
    run("ZUV_TCPRelease", {num(id)});
  }
}

// The first character's last bytes come after the limit's: the receive waits for them within
// its time-out, sleeping between its passes. At a time-out of 0 it takes nothing and its first
// bytes stay in the stream; a stream that ends inside the character gives its bytes as they are.
TEST_F(BlobReceiveTest, AFirstCharacterWhoseLastBytesAreOnTheirWayIsAwaitedWhole) {
  TempFolder files("zuv-first");
  ASSERT_TRUE(files.made());
  const std::string path = files.path("received");
  for (bool toFile : {false, true}) {
    SCOPED_TRACE(toFile ? "into a file" : "into a BLOB");
    HeldPeer peer;
    int64_t id = connect(peer);
    sendAtYields(peer, id, {"\xe2", "\x82", "\xac"});
    if (toFile) {
      EXPECT_EQ(receiveFile(id, path, 0x1000, kKeepStream, 1), 0);
      EXPECT_EQ(TempFolder::read(path), "\xe2\x82\xac");
    } else {
      Outcome whole = receiveBlob(id, 1, 0x1000, kKeepStream, "", 300);
      EXPECT_EQ(whole.number(), 3);
      EXPECT_EQ(whole.blob(2).bytes, "\xe2\x82\xac");
    }
    peer.write("\xc3");
    ASSERT_TRUE(awaitAvailable(id, 1));
    if (!toFile) {
      Outcome none = receiveBlob(id, 1, 0x1000, kKeepStream, "", 0);
      EXPECT_EQ(none.number(), 0);
      EXPECT_EQ(none.blob(2).bytes, "");
      EXPECT_EQ(available(id), 1);
    }
    // The rest comes six yields later: the receive sleeps between its passes until it does.
    emu.resetTrace();
    emu.onYield(1, 6, [&peer] { peer.write("\xa9"); });
    if (toFile) {
      EXPECT_EQ(receiveFile(id, path, 0x1000, kKeepStream, 1), 0);
      EXPECT_EQ(TempFolder::read(path), "\xc3\xa9");
    } else {
      EXPECT_EQ(receiveBlob(id, 1, 0x1000, kKeepStream, "", 600).blob(2).bytes, "\xc3\xa9");
    }
    EXPECT_GE(emu.entryCount(-89), 2);
    // The peer ends the connection inside a character.
    peer.write("\xf0\x9f");
    peer.finish();
    ASSERT_TRUE(peers::await([&] { return status(id) == 14 || available(id) >= 2; }));
    if (toFile) {
      EXPECT_EQ(receiveFile(id, path, 0x1001, 0, 1), -1);
      EXPECT_EQ(TempFolder::read(path), "?");
    } else {
      Outcome cut = receiveBlob(id, 1, 0x1000, 0, "", 300);
      EXPECT_EQ(cut.number(), 2);
      EXPECT_EQ(cut.blob(2).bytes, "\xf0\x9f");
    }
    EXPECT_EQ(status(id), -1);  // released
  }
}

// ---- Pieces of every size ---------------------------------------------------------------------

// However small the pieces in which the peer's bytes arrive, a BLOB or file receive converts them
// as it converts the whole: a pass never converts a piece of a UTF-8 character by itself, and the
// filters go on across the passes. A pass that brought only the first bytes of a character goes
// on to the next without the pause of a pass that brought nothing.
TEST_F(BlobReceiveTest, PiecesOfEverySizeConvertAsTheWhole) {
  TempFolder files("zuv-pieces");
  ASSERT_TRUE(files.made());
  const std::string text = everyOffsetText();
  ASSERT_TRUE(charactersAtEveryOffset(text));
  // A character set, an encoding, a filter that looks ahead; every filter's conversion of
  // pieces is held to the whole directly (zuv_transfers_common_test.cpp).
  for (const std::string& wire : {text, malformedUTF8()}) {
    for (int64_t filter : {0x3000, 0x880, 0x1A00, 0x1808}) {
      for (bool toFile : {false, true}) {
        std::string whole;
        for (size_t piece = 0; piece <= kSmallestChunks; ++piece) {
          SCOPED_TRACE(testing::Message()
                       << hexOf(wire) << " filter 0x" << std::hex << filter << std::dec
                       << " pieces of " << piece << (toFile ? " into a file" : " into a BLOB"));
          HeldPeer peer;
          int64_t id = connect(peer);
          sendAtYieldsThenEnd(emu, peer, id,
                              piece == 0 ? std::vector<std::string>{wire} : piecesOf(wire, piece));
          emu.resetTrace();
          std::string got;
          if (toFile) {
            const std::string path = files.path("received");
            EXPECT_EQ(
                run("ZUV_TCPReceiveFile", {num(id), txt(path), num(filter), num(0), num(0), num(0)})
                    .number(),
                -1);
            got = TempFolder::read(path);
          } else {
            got = receiveBlob(id, 0, filter, 0, "", -1).blob(2).bytes;
          }
          // Every pass brought a piece: none sleeps, but for one that may find the end not
          // there yet.
          EXPECT_LE(emu.entryCount(-89), 1);
          if (piece == 0) {
            whole = got;
            EXPECT_FALSE(whole.empty());
          } else {
            EXPECT_EQ(hexOf(got), hexOf(whole));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zuvtest
