// The guards of a stream: its sending side (StreamGuard, tcp.h) and its TLS state (TLSGuard,
// tcp_internal.h), each kept by one 4D process at a time.

#include <algorithm>
#include <cerrno>

#include "network/tcp.h"
#include "network/tcp_internal.h"

namespace tcp {

namespace {

// How long a process that waits for a guard sleeps between its turns: a tick lets the holder run
// many passes, where a wait that only yielded would take a turn of its own at each of them.
constexpr int32_t kGuardWaitTicks = 1;

bool heldByAnother(const ProcessGuardState& state, int32_t process) {
  return state.depth > 0 && state.owner != process;
}

// Waits until no other process holds the guard: true, or false once `givesUp` says so after a
// turn. The first turn is a yield alone, since a holder often lets go in the turn it is given (a
// send that yields after its last piece).
template <typename GivesUp>
bool awaitRelease(const ProcessGuardState& state, int32_t process, GivesUp givesUp) {
  if (!heldByAnother(state, process)) return true;
  PA_Yield();
  for (;;) {
    if (givesUp()) return false;
    if (!heldByAnother(state, process)) return true;
    delay(kGuardWaitTicks);
  }
}

void take(ProcessGuardState& state, int32_t process, std::chrono::steady_clock::time_point since) {
  if (state.depth++ == 0) {
    state.owner = process;
    state.since = since;
  }
}

void leave(ProcessGuardState& state) {
  if (--state.depth == 0) state.owner = 0;
}

}  // namespace

std::chrono::seconds sendTimeout(const TCPGlob* stream) {
  constexpr int32_t kDefaultSendTimeout = 240;
  return std::chrono::seconds(stream->timeout > 0 ? stream->timeout : kDefaultSendTimeout);
}

std::chrono::steady_clock::time_point sendIdleSince(const TCPGlob* stream) {
  return std::max(stream->lastSent, stream->sendGuard.since);
}

StreamGuard::StreamGuard(TCPGlob* stream) : stream_(stream) {
  if (stream_ == nullptr) return;
  const int32_t process = PA_GetCurrentProcessNumber();
  const auto since = steadyNow();
  // Shut-down may abandon the stream while the process waits: it then waits no more.
  bool free = awaitRelease(stream_->sendGuard, process, [&] {
    return stream_->abandoned ||
           steadyNow() - std::max(since, stream_->lastSent) > sendTimeout(stream_);
  });
  if (!free) {
    stream_ = nullptr;
    errno = ETIMEDOUT;
    return;
  }
  take(stream_->sendGuard, process, since);
}

StreamGuard::~StreamGuard() {
  if (stream_ != nullptr) leave(stream_->sendGuard);
}

TLSGuard::TLSGuard(TCPGlob* stream) : state_(stream != nullptr ? &stream->tlsGuard : nullptr) {
  if (state_ == nullptr) return;
  const int32_t process = PA_GetCurrentProcessNumber();
  awaitRelease(*state_, process, [] { return false; });
  take(*state_, process, steadyNow());
}

TLSGuard::~TLSGuard() {
  if (state_ != nullptr) leave(*state_);
}

}  // namespace tcp
