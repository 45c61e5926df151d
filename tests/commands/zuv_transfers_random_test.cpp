// The transfer commands against a model of their filters (tests/oracles/filters_model.py),
// written from the command reference alone: random texts, BLOBs and files (ASCII, Latin-1, BMP
// and astral characters, CR and LF in every mixture, zero units, entities, escapes, Base64
// groups, malformed UTF-8) sent and received under random filters (every text bit and
// character-set bit, the contradictory pairs among them), delimiters, flags, limits, chunk sizes
// and arrival pieces. Each case comes with the model's answer: the bytes the peer gets, the text,
// BLOB or file a receive makes and the bytes it leaves in the stream.
//
// The cases are seeded: ZUV_RANDOM_SEED chooses another seed, ZUV_RANDOM_CASES more cases than
// the few hundred of the plain suite.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/tcp.h"
#include "peers/held_peer.h"
#include "peers/peers.h"
#include "plugin/streams.h"
#include "support/hex.h"
#include "support/plugin_test.h"
#include "support/shell_run.h"
#include "support/stream_test.h"
#include "support/temp_folder.h"

namespace zuvtest {
namespace {

using nlohmann::json;
using peers::HeldPeer;

// Entered before main, while the binary has one thread (see peers.h).
const bool kIsolated = peers::isolated();

constexpr int64_t kKeepStream = 0x2;
constexpr int64_t kNoDeadline = -1;

int64_t fromEnvironment(const char* name, int64_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoll(value, nullptr, 10) : otherwise;
}

// Texts travel as hexadecimal UTF-16 units, four digits each, so that lone surrogates survive.
Text unitsOf(const std::string& hex) {
  Text units;
  for (size_t at = 0; at + 3 < hex.size(); at += 4) {
    units.push_back(static_cast<char16_t>(std::stoi(hex.substr(at, 4), nullptr, 16)));
  }
  return units;
}

std::string hexOfUnits(const Text& units) {
  std::string hex;
  char digits[5];
  for (char16_t unit : units) {
    std::snprintf(digits, sizeof digits, "%04x", static_cast<unsigned>(unit));
    hex += digits;
  }
  return hex;
}

class RandomTransferTest : public StreamTest {
 protected:
  void SetUp() override {
    if (!kIsolated) GTEST_SKIP() << peers::kNoNamespace;
    StreamTest::SetUp();
  }

  std::vector<json> cases() {
    const int64_t seed = fromEnvironment("ZUV_RANDOM_SEED", 41);
    const int64_t count = fromEnvironment("ZUV_RANDOM_CASES", 300);
    ShellRun model = runShell("/usr/bin/python3 " ZUV_TEST_DIR "/oracles/filters_model.py " +
                              std::to_string(seed) + " " + std::to_string(count));
    EXPECT_EQ(model.status, 0) << model.output;
    std::vector<json> all;
    std::istringstream lines(model.output);
    for (std::string line; std::getline(lines, line);) all.push_back(json::parse(line));
    EXPECT_EQ(all.size(), static_cast<size_t>(count));
    return all;
  }

  int64_t connect(HeldPeer& peer) {
    int64_t id =
        run("ZUV_TCPOpen", {txt("127.0.0.1"), num(peer.port()), num(0), num(0), {}, num(0), num(0)})
            .number();
    EXPECT_GT(id, 0);
    EXPECT_TRUE(peer.awaitConnected());
    EXPECT_TRUE(peers::await([&] {
      return run("ZUV_TCPStatus", {num(id), num(0)}).number() >= kStreamEstablished;
    }));
    return id;
  }

  // From the next yield on, the peer writes piece after piece, one a yield, each once the stream
  // has the one before, and then ends its side.
  void sendThenEnd(HeldPeer& peer, int64_t id, std::vector<std::string> pieces, size_t next = 0) {
    emu.onYield(1, 1, [this, &peer, id, pieces, next] {
      if (next == pieces.size()) return peer.finish();
      peer.write(pieces[next]);
      tcp::TCPGlob* glob = streams::lookUp(static_cast<int32_t>(id));
      EXPECT_TRUE(peers::await(
          [&] { return tcp::charsReceived(glob) >= static_cast<int32_t>(pieces[next].size()); }));
      sendThenEnd(peer, id, pieces, next + 1);
    });
  }

  // What the stream still gives, to the peer's end, and the stream released.
  std::string restOf(int64_t id) {
    std::string rest =
        run("ZUV_TCPReceiveBlob", {num(id), blob(""), num(0), num(0), num(0), txt(""), num(600)})
            .blob(2)
            .bytes;
    return rest;
  }

  // What the peer got, to the plug-in's end of the stream.
  std::string sentTo(HeldPeer& peer, int64_t id) {
    run("ZUV_TCPRelease", {num(id)});
    return peer.read(1 << 20);
  }

  std::vector<std::string> wireOf(const json& c) {
    std::vector<std::string> pieces;
    for (const json& piece : c["wire"]) pieces.push_back(bytesOfHex(piece.get<std::string>()));
    return pieces;
  }

  void sendText(const json& c) {
    HeldPeer peer;
    int64_t id = connect(peer);
    Outcome sent =
        run("ZUV_TCPSend", {num(id), Value{unitsOf(c["text"])}, num(0), num(c["filter"])});
    EXPECT_EQ(sent.number(), c["code"].get<int64_t>());
    EXPECT_EQ(hexOf(sentTo(peer, id)), c["sent"].get<std::string>());
  }

  void receiveText(const json& c) {
    HeldPeer peer;
    int64_t id = connect(peer);
    sendThenEnd(peer, id, wireOf(c));
    Outcome got =
        run("ZUV_TCPReceive", {num(id), txt(""), num(c["limit"]), num(c["filter"]), num(c["flags"]),
                               Value{unitsOf(c["delimiter"])}, num(600)});
    EXPECT_EQ(got.number(), c["code"].get<int64_t>());
    EXPECT_EQ(hexOfUnits(got.text(2)), c["text"].get<std::string>());
    EXPECT_EQ(hexOf(restOf(id)), c["rest"].get<std::string>());
  }

  void sendBlob(const json& c) {
    HeldPeer peer;
    int64_t id = connect(peer);
    Outcome sent = run("ZUV_TCPSendBlob", {num(id), blob(bytesOfHex(c["blob"])), num(0),
                                           num(c["filter"]), num(0), num(0)});
    EXPECT_EQ(sent.number(), c["code"].get<int64_t>());
    EXPECT_EQ(hexOf(sentTo(peer, id)), c["sent"].get<std::string>());
  }

  void receiveBlob(const json& c) {
    HeldPeer peer;
    int64_t id = connect(peer);
    sendThenEnd(peer, id, wireOf(c));
    Outcome got = run("ZUV_TCPReceiveBlob", {num(id), blob(""), num(c["limit"]), num(c["filter"]),
                                             num(kKeepStream | c["flags"].get<int64_t>()),
                                             Value{unitsOf(c["delimiter"])}, num(kNoDeadline)});
    EXPECT_EQ(got.number(), c["code"].get<int64_t>());
    EXPECT_EQ(hexOf(got.blob(2).bytes), c["blob"].get<std::string>());
    EXPECT_EQ(hexOf(restOf(id)), c["rest"].get<std::string>());
  }

  void sendFile(const json& c, const TempFolder& folder) {
    const std::string path = folder.name() + "/sent";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytesOfHex(c["file"]);
    HeldPeer peer;
    int64_t id = connect(peer);
    Outcome sent = run("ZUV_TCPSendFile", {num(id), txt(path), num(c["filter"]), num(c["chunk"]),
                                           num(0), num(0), num(0)});
    EXPECT_EQ(sent.number(), c["code"].get<int64_t>());
    EXPECT_EQ(hexOf(sentTo(peer, id)), c["sent"].get<std::string>());
  }

  void receiveFile(const json& c, const TempFolder& folder) {
    const std::string path = folder.name() + "/received";
    HeldPeer peer;
    int64_t id = connect(peer);
    sendThenEnd(peer, id, wireOf(c));
    Outcome got = run("ZUV_TCPReceiveFile",
                      {num(id), txt(path), num(c["filter"]), num(kKeepStream), num(0), num(0)});
    const bool refused = c["code"].get<int64_t>() != 0;
    // The peer's end ends a receive without a byte count: -1, the file holding every byte.
    EXPECT_EQ(got.number(), refused ? c["code"].get<int64_t>() : -1);
    if (!refused) {
      std::ifstream file(path, std::ios::binary);
      std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      EXPECT_EQ(hexOf(written), c["file"].get<std::string>());
    }
    restOf(id);
    run("ZUV_TCPRelease", {num(id)});
  }
};

TEST_F(RandomTransferTest, EveryTransferGivesWhatTheModelOfItsFiltersGives) {
  TempFolder folder("zuv-random");
  ASSERT_TRUE(folder.made());
  for (const json& c : cases()) {
    SCOPED_TRACE(c.dump());
    const std::string kind = c["kind"];
    if (kind == "send_text") sendText(c);
    if (kind == "receive_text") receiveText(c);
    if (kind == "send_blob") sendBlob(c);
    if (kind == "receive_blob") receiveBlob(c);
    if (kind == "send_file") sendFile(c, folder);
    if (kind == "receive_file") receiveFile(c, folder);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace zuvtest
