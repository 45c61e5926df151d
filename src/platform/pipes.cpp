// Writes to pipes and devices that never raise SIGPIPE. macOS marks such a descriptor with
// F_SETNOSIGPIPE, so that a write to a pipe whose reader has gone answers EPIPE instead of ending
// the process. Linux has no such mark for a pipe (MSG_NOSIGNAL is for sockets alone), and the
// host's own disposition of the signal is not the plug-in's to change: the signal is blocked for
// the calling thread around the write, and the one that the write raised is taken back before it
// is unblocked, as a library that shares its process with others does.

#include <cerrno>
#include <csignal>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

#include "platform/platform.h"

namespace platform {

namespace {

sigset_t brokenPipeOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool brokenPipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

long writeWithoutSignal(int fd, const void* bytes, unsigned long count) {
  const sigset_t pipeOnly = brokenPipeOnly();
  sigset_t old;
  if (pthread_sigmask(SIG_BLOCK, &pipeOnly, &old) != 0) {
    errno = EINVAL;
    return -1;
  }
  // One pending before the write is the host's own and stays; one the write raised is taken,
  // whatever the write answered: a blocking write that the reader's leaving cuts short answers
  // the bytes it wrote, not EPIPE, and has raised the signal all the same.
  const bool pendingBefore = brokenPipePending();
  ssize_t written;
  do {
    written = ::write(fd, bytes, count);
  } while (written < 0 && errno == EINTR);
  const int error = errno;
  if (!pendingBefore && brokenPipePending()) {
    const timespec now = {0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return static_cast<long>(written);
}

}  // namespace platform
