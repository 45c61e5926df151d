// The other end of a pipe that a command writes, and what the test watches meanwhile: a reader
// that takes the bytes only when the test says (so that a command meets a full pipe), one that
// goes away after a few bytes (so that it meets a pipe without reader), a count of SIGPIPE that
// keeps a signal from ending the test's process, and the turns that another 4D process gets while
// the command runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "emulator.h"

namespace zuvtest {

// Counts SIGPIPE while it lives, whatever disposition the test's process inherited, and puts that
// disposition back at its end. A command may neither raise the signal nor change how the host
// takes it.
class BrokenPipeSignals {
 public:
  BrokenPipeSignals() {
    struct sigaction counting {};
    counting.sa_handler = &countSignal;
    sigemptyset(&counting.sa_mask);
    sCount = 0;
    ::sigaction(SIGPIPE, &counting, &old_);
  }
  ~BrokenPipeSignals() { ::sigaction(SIGPIPE, &old_, nullptr); }
  BrokenPipeSignals(const BrokenPipeSignals&) = delete;
  BrokenPipeSignals& operator=(const BrokenPipeSignals&) = delete;

  int raised() const { return sCount.load(); }
  // Whether the disposition set here is still in force.
  bool dispositionKept() const {
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    return now.sa_handler == &countSignal;
  }

 private:
  static void countSignal(int) { ++sCount; }

  static inline std::atomic<int> sCount{0};
  struct sigaction old_ {};
};

// The reading end of a pipe (a FIFO by its path, opened without waiting for a writer), which
// reads only when asked.
class PipeReader {
 public:
  explicit PipeReader(const std::string& fifo)
      : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~PipeReader() { close(); }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool opened() const { return fd_ >= 0; }
  // How many bytes the pipe holds at most.
  int64_t capacity() const { return ::fcntl(fd_, F_GETPIPE_SZ); }
  // Makes the pipe hold no more than about this many bytes (a page at least): true when it did.
  bool shrink(int bytes) { return ::fcntl(fd_, F_SETPIPE_SZ, bytes) >= 0; }
  // Takes what the pipe holds now, without waiting.
  void drain() {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) bytes_.append(buffer, n);
  }
  // The reader goes away: a later write into the pipe breaks it.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  int fd_;
  std::string bytes_;
};

// A reader of a pipe in a thread of its own, as another program would be: it takes the first n
// bytes as they come and goes away, whatever the writer does. A writer with more to write then
// meets a pipe without reader, wherever it stands.
class LeavingReader {
 public:
  LeavingReader(const std::string& fifo, size_t n)
      : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ >= 0) thread_ = std::thread([this, n] { take(n); });
  }
  ~LeavingReader() { join(); }
  LeavingReader(const LeavingReader&) = delete;
  LeavingReader& operator=(const LeavingReader&) = delete;

  bool opened() const { return fd_ >= 0; }
  // The bytes it took, once it has gone.
  const std::string& bytes() {
    join();
    return bytes_;
  }

 private:
  // A writer that never comes, or never writes, ends the wait after a minute.
  static constexpr int kLongestWaitMs = 60000;

  void take(size_t n) {
    while (bytes_.size() < n) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, kLongestWaitMs) <= 0) break;
      char buffer[4096];
      const ssize_t got = ::read(fd_, buffer, std::min(sizeof buffer, n - bytes_.size()));
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (got > 0) bytes_.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd_);
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  int fd_;
  std::string bytes_;
  std::thread thread_;
};

// Waits for a command started in another process to end, giving process `other` a turn of its own
// each time the command lets the turn go, and running `between` after each of those turns (while
// no 4D process runs). Answers how many turns `other` had.
inline int64_t turnsWhileRunning(host::Emulator& emu, host::Emulator::Pending& pending, int other,
                                 const std::function<void()>& between) {
  int64_t turns = 0;
  while (!pending.done()) {
    emu.run(other, [&turns] { ++turns; });
    between();
  }
  return turns;
}

}  // namespace zuvtest
