// Begins and ends each test for its peers (peers/peers.h): a wait of a peer gives up once its test
// has ended, so that no peer outlives the test it served, whatever stopped that test.
#include <gtest/gtest.h>

#include "peers/peers.h"

namespace zuvtest {
namespace {

class PeersFollowTheTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { peers::beginTest(); }
  void OnTestEnd(const ::testing::TestInfo&) override { peers::endTest(); }
};

// Before main: the listeners hear every test, the first one included.
const bool kFollowed = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new PeersFollowTheTest);
  return true;
}();

}  // namespace
}  // namespace zuvtest
