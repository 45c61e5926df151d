// The pieces the file commands share: see file_io.h.

#include "files/file_io.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "4DPluginAPI.h"
#include "files/xfile.h"
#include "platform/platform.h"

EncodedChars utf8Path(const icu::UnicodeString& path) {
  return convertToChars(reinterpret_cast<const unsigned short*>(path.getBuffer()), path.length(),
                        kCharSetUTF8);
}

int streamErrno() { return errno != 0 ? errno : EIO; }

int closeWrittenFile(unique_file& file) {
  errno = 0;
  FILE* raw = file.release();
  if (raw == nullptr) return 0;
  const bool failed = std::ferror(raw) != 0;
  if (std::fclose(raw) != 0 || failed) return streamErrno();
  return 0;
}

int64_t bytesLeft(FILE* file) {
  struct stat st;
  if (::fstat(fileno(file), &st) != 0) return 0;
  const long position = std::ftell(file);
  if (position < 0 || position > st.st_size) return 0;
  return static_cast<int64_t>(st.st_size) - position;
}

namespace {

// How long a read or a write of a pipe sleeps on it before the host gets its next turn: one tick.
constexpr int kWaitSliceMs = 16;

// Opens without waiting for the other end of a pipe, without taking a terminal as the process's
// own, and without handing the descriptor to programs the process starts.
constexpr int kNoWait = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr mode_t kNewFileMode = 0666;

// Reads up to n bytes of a descriptor opened without waiting, once it has one: the count, 0 at
// its end, -1 with errno. It polls before it reads: a pipe that no writer has opened yet reads as
// ended, where it is only not there yet.
long readWaiting(int fd, void* bytes, size_t n) {
  for (;;) {
    if (platform::waitReadable(fd, kWaitSliceMs)) {
      const ssize_t got = ::read(fd, bytes, n);
      if (got >= 0) return static_cast<long>(got);
      if (errno != EAGAIN && errno != EINTR) return -1;
    }
    PA_Yield();
  }
}

// Writes all n bytes to a descriptor opened without waiting: n, or fewer with errno when a write
// fails (EPIPE once the reader has gone). While the other end takes nothing, the host gets a
// turn, then the write sleeps on the descriptor up to a tick: a reader that pauses holds no
// other process.
long writeWaiting(int fd, const char* bytes, size_t n) {
  size_t done = 0;
  while (done < n) {
    const long put = platform::writeWithoutSignal(fd, bytes + done, n - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    // A file that takes nothing and tells no error would be waited on for ever.
    if (put == 0) errno = EIO;
    if (put == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    PA_Yield();
    platform::waitWritable(fd, kWaitSliceMs);
  }
  return static_cast<long>(done);
}

int descriptorOf(void* cookie) { return static_cast<int>(reinterpret_cast<intptr_t>(cookie)); }

ssize_t readCookie(void* cookie, char* bytes, size_t n) {
  return readWaiting(descriptorOf(cookie), bytes, n);
}

// The stream counts a write of fewer bytes than given as failed, with the errno left here.
ssize_t writeCookie(void* cookie, const char* bytes, size_t n) {
  return writeWaiting(descriptorOf(cookie), bytes, n);
}

int closeCookie(void* cookie) { return ::close(descriptorOf(cookie)); }

// The stream of a file that is no regular file: its reads and writes wait in turns.
FILE* waitingStream(int fd, const char* mode) {
  static const cookie_io_functions_t kFunctions = {readCookie, writeCookie, nullptr, closeCookie};
  return ::fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, kFunctions);
}

// The stream mode of a file opened to write with these open(2) flags.
const char* writeMode(int flags) { return (flags & O_APPEND) != 0 ? "ab" : "wb"; }

// Makes the descriptor's reads and writes wait again, as a plain stream expects of them.
int clearNoWait(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  return 0;
}

// Whether a regular file whose size says 0 gives bytes all the same, as the files of /proc do. One
// whose read would wait for them (the kernel's log) is such a file too: read as a measured empty
// file, its first read would hold the process, and every other, until the kernel writes.
bool holdsUnmeasuredBytes(int fd, const struct stat& st) {
  if (st.st_size != 0) return false;
  char byte;
  const ssize_t got = ::pread(fd, &byte, 1, 0);
  return got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

}  // namespace

int OpenFile::openToRead(const icu::UnicodeString& path) {
  errno = 0;
  const int fd = xfile::open(path, O_RDONLY | kNoWait);
  if (fd < 0) return streamErrno();
  return adopt(fd, "rb");
}

int OpenFile::openToWrite(const icu::UnicodeString& path, int flags) {
  errno = 0;
  const int fd = xfile::open(path, O_WRONLY | flags | kNoWait);
  if (fd < 0) return streamErrno();
  return adopt(fd, writeMode(flags));
}

int OpenFile::openToWrite(const char* utf8Path, int flags) {
  errno = 0;
  const int fd = ::open(utf8Path, O_WRONLY | flags | kNoWait, kNewFileMode);
  if (fd < 0) return streamErrno();
  return adopt(fd, writeMode(flags));
}

int OpenFile::adopt(int fd, const char* mode) {
  const bool reading = mode[0] == 'r';
  struct stat st;
  errno = 0;
  int code = ::fstat(fd, &st) != 0 ? streamErrno() : 0;
  if (code == 0 && S_ISDIR(st.st_mode)) code = EISDIR;
  if (code != 0) {
    ::close(fd);
    return code;
  }
  const bool regular = S_ISREG(st.st_mode);
  measured_ = regular && !(reading && holdsUnmeasuredBytes(fd, st));
  device_ = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
  size_ = st.st_size;
  // A written regular file takes its bytes as a disk does, /proc's included.
  const bool plain = reading ? measured_ : regular;
  errno = 0;
  if (plain && clearNoWait(fd) == 0) {
    file_.reset(::fdopen(fd, mode));
  } else if (!plain) {
    file_.reset(waitingStream(fd, mode));
  }
  if (!file_) {
    code = streamErrno();
    ::close(fd);
    return code;
  }
  fd_ = fd;
  return 0;
}

long OpenFile::readSome(void* bytes, size_t n) {
  if (!file_) {
    errno = EBADF;
    return -1;
  }
  if (!measured_) return readWaiting(fd_, bytes, n);
  for (;;) {
    const ssize_t got = ::read(fd_, bytes, n);
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}
