// The test's end as its peers see it: a command test stops at its first host fault, and every
// wait of its peers gives up then, so that no fault leaves a test or a peer waiting to the end of
// its time limit.

#include "peers/peers.h"

#include <chrono>
#include <thread>

#include "support/plugin_test.h"
#include "support/stream_test.h"

namespace zuvtest {
namespace {

// Entered before main, while the binary has one thread (see peers.h).
const bool kIsolated = peers::isolated();

class TestEndTest : public StreamTest {
 protected:
  void SetUp() override {
    if (!kIsolated) GTEST_SKIP() << peers::kNoNamespace;
    PluginTest::SetUp();
  }
};

// Waits for a condition without peers::await, which gives up once the test has ended.
bool comesTrue(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

TEST_F(TestEndTest, AHostFaultEndsTheTestAndEveryWaitOfItsPeers) {
  peers::Peer peer(peers::sink());
  const int64_t id =
      run("ZUV_TCPOpen", {txt("127.0.0.1"), num(peer.port()), num(0), num(0), {}, num(0), num(0)})
          .number();
  ASSERT_GT(id, 0);
  ASSERT_TRUE(peers::await([&] { return peer.connected(); }));
  EXPECT_FALSE(peers::testEnded());
  emu.reportFault("a fault that code beside the host saw");
  EXPECT_TRUE(peers::testEnded());
  EXPECT_THROW(run("ZUV_TCPStatus", {num(id), num(0)}), host::HostFault);
  // The peer's wait for stop() gave up, though nobody stopped it, and its serve has ended.
  EXPECT_TRUE(comesTrue([&] { return peer.finished(); }));
  EXPECT_FALSE(peer.stopped());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(peers::await([] { return false; }));
  EXPECT_FALSE(peers::sleepUntil([] { return false; }));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  // The fault was this test's own: the plug-in is shut down as after any test.
  emu.clearFaults();
}

}  // namespace
}  // namespace zuvtest
