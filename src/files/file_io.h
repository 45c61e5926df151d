// What the commands that read or write files share: a holder for the files they open, the open
// of a file by its path that never waits (a pipe, a socket or a device then read and written in
// turns), the close of a file read or written (a written one with its error answered), the errno
// of a failed stream call, what is left of a file, and a path's UTF-8 bytes. Nothing here keeps
// state; only a file that is no regular file yields, while it waits for its other end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

#include <unicode/unistr.h>

#include "text/conversion.h"

// Closes a file that a command opened, on every way out.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using unique_file = std::unique_ptr<FILE, FileCloser>;

// The UTF-8 bytes of a path, converted through the host.
EncodedChars utf8Path(const icu::UnicodeString& path);

// Closes a file that was only read. Closing the stream of a file that was only read cannot lose
// data, so its answer is not looked at.
inline void closeReadFile(unique_file& file) { file.reset(); }

// 0, or the errno of closing a written file: the close writes the stream's last buffer, so a full
// disk can show only there.
int closeWrittenFile(unique_file& file);

// 0 or the errno of a failed stream call (EIO when the call left errno at 0).
int streamErrno();

// The bytes of the file after its current position (0 when it cannot be measured).
int64_t bytesLeft(FILE* file);

// Code of a file that the command needs to measure first (its length goes ahead of its bytes, or
// a byte range is counted from its end) but whose size tells nothing: a pipe, a socket, a device,
// or a file of /proc, whose size says 0 while it holds bytes. EINVAL.
constexpr int kFileNotMeasured = 22;

// A file that a command opened by its path. The open never waits: not for the writer of a pipe,
// not for its reader (a pipe that no process reads is refused at once with ENXIO, where the open
// would hold the process until a reader came), not for a terminal to become the process's own.
// A regular file whose size tells what it holds is read and written through a plain stream. Any
// other file (a pipe, a socket, a device, a file of /proc) goes through a stream whose reads and
// writes wait for the other end in turns, asleep on the descriptor for up to a tick between the
// host's turns, so that the other 4D processes run however slow that end is: a read ends where
// the writer closes the pipe, and a write to a pipe whose reader has gone answers EPIPE and
// raises no signal.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // Opens the file to read: 0 or the errno of the open (EISDIR for a folder).
  int openToRead(const icu::UnicodeString& path);
  // Opens the file to write where it stands, with open(2)'s O_CREAT (mode 0666 less the umask),
  // O_TRUNC and O_APPEND: 0 or the errno of the open (EISDIR for a folder, ENXIO for a pipe that
  // no process reads).
  int openToWrite(const icu::UnicodeString& path, int flags);
  int openToWrite(const char* utf8Path, int flags);

  FILE* get() const { return file_.get(); }
  // Whether the file's size tells what it holds: a regular file's does, but for one whose size
  // says 0 while it gives bytes (the files of /proc).
  bool measured() const { return measured_; }
  // Whether the file is a device, which need never end (/dev/zero).
  bool device() const { return device_; }
  // The size the file had at the open (of a measured file: what it holds).
  int64_t size() const { return size_; }
  // Reads what the file has, up to n bytes, once it has at least one: the count, 0 at its end,
  // -1 with errno. For readers that take the bytes as they come; not to be mixed with get().
  long readSome(void* bytes, size_t n);
  // The stream, which the caller now closes (closeWrittenFile for a written one).
  unique_file release() { return std::move(file_); }
  void close() { file_.reset(); }

 private:
  // Takes the descriptor of a file just opened, with the stream mode ("rb", "wb", "ab"): 0, or an
  // errno with the descriptor closed.
  int adopt(int fd, const char* mode);

  int fd_ = -1;  // owned by file_
  bool measured_ = false;
  bool device_ = false;
  int64_t size_ = 0;
  unique_file file_;
};
