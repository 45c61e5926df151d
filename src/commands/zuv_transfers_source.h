// The network bytes behind what a BLOB receive converted last, kept so that what the receive
// took beyond its delimiter goes back into the stream as the peer sent it, before any character
// set conversion or text filter: the next receive then reads the peer's own bytes under its own
// filter, instead of bytes converted once already (ISO-8859-1 read as UTF-8, a CR made CR LF
// twice).
//
// The delimiter is found in the bytes produced, so the window finds the network bytes that they
// were made from: it converts its first bytes once more, as far as the delimiter's pieces reach,
// and traces each byte produced to the last network byte of what made it (FilterStream). The
// receive keeps the network bytes up to the last one that made any byte of the BLOB up to the
// delimiter's end, and gives back every byte after it. A filter that must look at what follows
// before it writes (a CR that may begin a CR LF, an HTML entity, a byte that a quoted-printable
// line ends with) makes nothing of the bytes it only looked at: they go back. A delimiter inside
// what one group of bytes makes (a Base64 group, an entity that an encoding writes, an escape)
// cannot be split: the group stays with the receive.
//
// One SourceWindow lives for one receive; its conversions make host calls, so it runs in the
// receive's 4D process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/zuv_transfers_common.h"

class SourceWindow {
 public:
  // `start`: the receive's conversion before its first byte; `base`: the BLOB's size then.
  SourceWindow(const TransferConversion& start, int64_t base);

  // Converts a pass's chunk through the receive's conversion into `produced`, and takes the
  // chunk's bytes in. `sizeBefore` is the BLOB's size before the chunk's bytes are added.
  void convert(TransferConversion& conversion, std::string_view chunk, int64_t sizeBefore,
               std::string& produced);
  // After a pass whose bytes held no delimiter: lets go of bytes that lie too far back to matter
  // for a delimiter that ends in a later pass's bytes.
  void advance();
  // Forgets the last chunk taken in, which went back to the stream.
  void forgetLast(size_t n);
  // The bytes that the conversion still held at the receive's end, into `produced`: the BLOB's
  // last bytes, which may bring its delimiter.
  void finish(TransferConversion& conversion, std::string& produced);

  // The BLOB's size where the bytes of the window begin to produce theirs.
  int64_t base() const { return base_; }
  // Every byte taken in since base().
  std::string_view bytes() const { return bytes_; }
  // The bytes of the window that follow the network bytes of a delimiter that ends `end` bytes
  // after base(); `produced` holds the BLOB's bytes from base() on.
  std::string_view beyond(int64_t end, std::string_view produced) const;

 private:
  size_t splitPoint(int64_t end, std::string_view produced) const;
  size_t tracedReach(int64_t end, size_t produced) const;
  size_t completingPoint(int64_t end) const;
  void rebase(size_t from);

  TransferConversion state_;  // the conversion where bytes_ begin
  std::string bytes_;
  bool finished_ = false;
  int64_t base_;
  // Where the window moves to after this pass: the conversion some way into the pass's chunk.
  std::optional<TransferConversion> next_;
  size_t nextFrom_ = 0;
  int64_t nextBase_ = 0;
};
