// The network bytes behind what a BLOB receive converted last (zuv_transfers_source.h).

#include "commands/zuv_transfers_source.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// The window keeps at least this many bytes before each pass's chunk: more than any filter looks
// ahead (an HTML entity's reach of 32 units, four bytes each) or holds (a run of escapes).
constexpr size_t kKept = 1024;

// Where the search for the bytes that a trace needs begins.
constexpr size_t kFirstReach = 256;

bool readsUTF8(const TransferConversion& conversion) { return conversion.cutsUTF8(); }

// The first place at or after `at` where a character of the source begins (or the end): a
// stray continuation byte is a character of its own, read as U+FFFD.
size_t characterStart(std::string_view bytes, size_t at, bool utf8) {
  at = std::min(at, bytes.size());
  if (!utf8) return at;
  for (size_t start = at > 3 ? at - 3 : 0, next; start < bytes.size(); start = next) {
    next = start + utf8CharacterLength(bytes, start);
    if (start >= at) return start;
  }
  return bytes.size();
}

// Every place where a character of the source begins, the end included.
std::vector<size_t> characterStarts(std::string_view bytes, bool utf8) {
  std::vector<size_t> starts;
  for (size_t at = 0; at < bytes.size(); at += utf8 ? utf8CharacterLength(bytes, at) : 1) {
    starts.push_back(at);
  }
  starts.push_back(bytes.size());
  return starts;
}

void append(std::string& out, const EncodedChars& bytes) {
  if (bytes.chars != nullptr && bytes.length > 0) out.append(bytes.chars, bytes.length);
}

// What `conversion` produces for `bytes`, and with `ending` what it still held at a transfer's
// end as well. The conversion goes on from there.
std::string produce(TransferConversion& conversion, std::string_view bytes, bool ending) {
  std::string out;
  if (!bytes.empty()) {
    append(out, conversion.next(bytes.data(), static_cast<int>(bytes.size())));
  }
  if (ending) append(out, conversion.finish());
  return out;
}

// The same on a copy, which is then dropped.
std::string produceFrom(const TransferConversion& from, std::string_view bytes, bool ending) {
  TransferConversion copy(from);
  return produce(copy, bytes, ending);
}

}  // namespace

SourceWindow::SourceWindow(const TransferConversion& start, int64_t base)
    : state_(start), base_(base) {}

void SourceWindow::convert(TransferConversion& conversion, std::string_view chunk,
                           int64_t sizeBefore, std::string& produced) {
  produced.clear();
  bytes_.append(chunk);
  nextFrom_ = 0;
  next_.reset();
  const bool utf8 = readsUTF8(conversion);
  // A long chunk is converted in two pieces, which give what one would: the conversion between
  // them is where the window moves to after the pass, its last bytes still within reach.
  size_t cut = chunk.size() > kKept ? characterStart(chunk, chunk.size() - kKept, utf8) : 0;
  if (cut > 0 && cut < chunk.size()) {
    produced = produce(conversion, chunk.substr(0, cut), false);
    next_.emplace(conversion);
    nextFrom_ = bytes_.size() - (chunk.size() - cut);
    nextBase_ = sizeBefore + static_cast<int64_t>(produced.size());
    chunk.remove_prefix(cut);
  }
  produced.append(produce(conversion, chunk, false));
}

void SourceWindow::advance() {
  if (next_) {
    state_ = std::move(*next_);
    next_.reset();
    base_ = nextBase_;
    bytes_.erase(0, nextFrom_);
    nextFrom_ = 0;
    return;
  }
  // Short chunks gather; once they pass twice what is kept, the oldest are converted once more
  // on the window's own conversion, which then stands where the kept bytes begin.
  if (bytes_.size() > 2 * kKept) {
    rebase(characterStart(bytes_, bytes_.size() - kKept, readsUTF8(state_)));
  }
}

void SourceWindow::forgetLast(size_t n) {
  bytes_.resize(bytes_.size() - std::min(n, bytes_.size()));
  next_.reset();
  nextFrom_ = 0;
}

void SourceWindow::finish(TransferConversion& conversion, std::string& produced) {
  produced = produce(conversion, {}, true);
  finished_ = true;
}

void SourceWindow::rebase(size_t from) {
  std::string given = produce(state_, std::string_view(bytes_).substr(0, from), false);
  base_ += static_cast<int64_t>(given.size());
  bytes_.erase(0, from);
}

std::string_view SourceWindow::beyond(int64_t end, std::string_view produced) const {
  if (end <= 0) return bytes_;
  return std::string_view(bytes_).substr(splitPoint(end, produced));
}

// Where the delimiter's network bytes end: after the last network byte that made any byte
// produced before the delimiter's end, as a conversion of the window's bytes traces them.
// Should the trace not give the bytes the receive produced, the place whose bytes brought the
// delimiter's end: the receive then keeps what it may have only looked at.
size_t SourceWindow::splitPoint(int64_t end, std::string_view produced) const {
  const size_t reach = tracedReach(end, produced.size());
  TransferConversion tracing(state_);
  SourceEnds ends;
  const std::string traced = tracing.trace(std::string_view(bytes_).substr(0, reach),
                                           finished_ && reach == bytes_.size(), ends);
  if (static_cast<int64_t>(traced.size()) < end ||
      produced.compare(0, traced.size(), traced) != 0) {
    return completingPoint(end);
  }
  return static_cast<size_t>(largestEnd(ends, 0, static_cast<size_t>(end)));
}

// The window's first bytes that a trace needs to know where the bytes of a delimiter that ends
// `end` bytes after base() end: kKept bytes beyond the first of a few places, each twice as far
// as the one before, whose bytes produce the delimiter's end; all of them when none does. The
// first place lies a little beyond where the delimiter's end would stand were the `produced`
// bytes spread evenly over the window's. The pieces that the delimiter's bytes come from lie
// well inside, so that a line at the start of a long pass is traced alone, not with the whole
// pass behind it.
size_t SourceWindow::tracedReach(int64_t end, size_t produced) const {
  const bool utf8 = readsUTF8(state_);
  const std::string_view bytes(bytes_);
  const size_t even =
      produced > 0 ? static_cast<size_t>(static_cast<uint64_t>(end) * bytes.size() / produced)
                   : bytes.size();
  for (size_t at = even + kFirstReach; at < bytes.size(); at *= 2) {
    const size_t start = characterStart(bytes, at, utf8);
    if (start >= bytes.size()) break;
    if (static_cast<int64_t>(produceFrom(state_, bytes.substr(0, start), false).size()) >= end) {
      return characterStart(bytes, start + kKept, utf8);
    }
  }
  return bytes.size();
}

// The first place whose bytes bring the delimiter's end (the end, when only the conversion's
// last flush brings it).
size_t SourceWindow::completingPoint(int64_t end) const {
  const std::string_view bytes(bytes_);
  const std::vector<size_t> starts = characterStarts(bytes, readsUTF8(state_));
  size_t low = 0;
  size_t high = starts.size() - 1;
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (static_cast<int64_t>(produceFrom(state_, bytes.substr(0, starts[middle]), false).size()) >=
        end) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return starts[low];
}
