// What every transfer loop shares: the character-set pairs, the chunk conversion, the receive of
// chunks, the UTF-8 cut, the deadlines, the yield points and the delimiter search
// (zuv_transfers_common.h).

#include "commands/zuv_transfers_common.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

#include "network/tcp.h"
#include "text/conversion.h"
#include "text/filter_charsets.h"
#include "text/filter_stream.h"

namespace {

bool isContinuationByte(uint8_t byte) { return (byte & 0xC0) == 0x80; }
bool isLeadByte(uint8_t byte) { return byte >= 0xC0 && byte <= 0xFD; }

}  // namespace

// ---- Character-set pairs and chunks ------------------------------------------------------------

void getFilterCharsets(int& filter, PA_4DCharSet& source, PA_4DCharSet& target) {
  auto pick = [filter](int32_t bit1005, int32_t bitUTF8, int32_t bit100) -> PA_4DCharSet {
    if ((filter & bit1005) != 0) return kCharSet1005;
    if ((filter & bitUTF8) != 0) return kCharSetUTF8;
    if ((filter & bit100) != 0) return kCharSet100;
    return 0;
  };
  source = pick(kFilterIn1005, kFilterInUTF8, kFilterIn100);
  target = pick(kFilterOut1005, kFilterOutUTF8, kFilterOut100);
  if (source == 0) source = target;
  if (target == 0) target = source;
  filter &= kFilterTextBits;
}

int getUTF8SendSize(const char* buffer, int length) {
  if (length <= 1) return length;
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
  int last;  // where the last character starts
  if (!isContinuationByte(bytes[length - 1])) {
    last = length - 1;
  } else if (!isContinuationByte(bytes[length - 2])) {
    last = length - 2;
  } else {
    last = utf8_back1SafeBody(bytes, 0, length - 2);
  }
  int keep = isLeadByte(bytes[last]) ? last : last + 1;
  return keep == 0 ? length : keep;
}

int64_t incompleteUTF8Tail(const char* bytes, int64_t length) {
  const std::string_view view(bytes, static_cast<size_t>(std::max<int64_t>(length, 0)));
  return static_cast<int64_t>(view.size() - wholeUTF8Length(view));
}

EncodedChars convertChunk(const char* bytes, int n, const ChunkConversion& conversion) {
  return convertToChars(bytes, n, conversion.source, conversion.target);
}

EncodedChars TransferConversion::next(const char* bytes, int n) {
  if (!cutsUTF8() || raw()) return convert({bytes, static_cast<size_t>(std::max(n, 0))});
  std::string joined = std::move(unfinished_);
  joined.append(bytes, static_cast<size_t>(std::max(n, 0)));
  const auto whole =
      static_cast<size_t>(static_cast<int64_t>(joined.size()) -
                          incompleteUTF8Tail(joined.data(), static_cast<int64_t>(joined.size())));
  unfinished_.assign(joined, whole, std::string::npos);
  joined.resize(whole);
  return convert(joined);
}

EncodedChars TransferConversion::finish() {
  std::string rest = std::move(unfinished_);
  unfinished_.clear();
  if (!filter_) return convert(rest);
  std::u16string units = filter_->push(
      unitsOf(convertToUnicode(rest.data(), static_cast<int>(rest.size()), conversion_.source)));
  units.append(filter_->finish());
  return produce(units);
}

EncodedChars TransferConversion::convert(std::string_view bytes) {
  if (bytes.empty()) return EncodedChars();
  if (!filter_) return convertChunk(bytes.data(), static_cast<int>(bytes.size()), conversion_);
  DecodedChars units =
      convertToUnicode(bytes.data(), static_cast<int>(bytes.size()), conversion_.source);
  return produce(filter_->push(unitsOf(units)));
}

EncodedChars TransferConversion::produce(const std::u16string& units) {
  if (units.empty()) return EncodedChars();
  return convertToChars(reinterpret_cast<const unsigned short*>(units.data()),
                        static_cast<int>(units.size()), conversion_.target);
}

std::string TransferConversion::trace(std::string_view bytes, bool ending, SourceEnds& ends) {
  std::string out;
  ends.clear();
  // The first bytes of a character that came before `bytes` go with it, and the first bytes of
  // one that `bytes` ends inside wait, as next() has them wait.
  std::string joined = unfinished_;
  const auto before = static_cast<int64_t>(joined.size());
  joined.append(bytes);
  size_t whole = joined.size();
  if (!ending && cutsUTF8() && !raw()) {
    whole -=
        static_cast<size_t>(incompleteUTF8Tail(joined.data(), static_cast<int64_t>(joined.size())));
  }
  // Each byte ends where it stands in `bytes`; those from before end at 0.
  SourceEnds byteEnds(whole);
  for (size_t at = 0; at < whole; ++at) {
    byteEnds[at] = std::max<int64_t>(static_cast<int64_t>(at + 1) - before, 0);
  }
  std::u16string units;
  SourceEnds unitEnds;
  appendTracedUnits(std::string_view(joined).substr(0, whole), byteEnds.data(), conversion_.source,
                    units, unitEnds);
  if (filter_) {
    SourceEnds givenEnds;
    units = filter_->trace(units, unitEnds, ending, givenEnds);
    unitEnds = std::move(givenEnds);
  }
  appendTracedBytes(units, unitEnds.data(), conversion_.target, out, ends);
  return out;
}

int32_t sendConverted(tcp::TCPGlob* stream, const EncodedChars& bytes, bool flushFirst) {
  return tcp::send(stream, bytes.chars, bytes.length, flushFirst);
}

// ---- Receiving chunks ---------------------------------------------------------------------------

int32_t ChunkReceiver::receive(int32_t max) {
  clearChunk();
  int64_t asked = int64_t{max} - static_cast<int64_t>(tail_.size());
  if (asked <= 0) {
    // The rest of the held-back character lies beyond the limit; the receive's first character
    // is taken whole all the same.
    if (given_ == 0) return completeFirstCharacter();
    cutByLimit_ = true;
    return 0;
  }
  HostHandle handle = scratch_.release();
  int32_t received = tcp::receive(stream_, handle, static_cast<int32_t>(asked));
  scratch_.reset(handle);
  if (received <= 0 || !scratch_) return received;
  // The received bytes are read where they are, unless a tail goes before them or a cut.
  locked_ = std::make_unique<unique_handle_lock>(scratch_.get());
  std::string_view got(locked_->data(), static_cast<size_t>(PA_GetHandleSize(scratch_.get())));
  if (!cutsUTF8_ && tail_.empty()) {
    view_ = got;
    return received;
  }
  chunk_.swap(tail_);
  chunk_.append(got);
  locked_.reset();
  if (cutsUTF8_ && !chunk_.empty()) {
    // A whole last character goes on with the chunk: only bytes that may still begin one wait,
    // so that a delimiter the last character ends is seen before the peer sends more.
    const size_t keep = chunk_.size() - static_cast<size_t>(incompleteUTF8Tail(
                                            chunk_.data(), static_cast<int64_t>(chunk_.size())));
    tail_.assign(chunk_, keep, std::string::npos);
    chunk_.resize(keep);
  }
  view_ = chunk_;
  given_ += size();
  return received;
}

// The held-back tail begins the first character of the receive, and the limit ends inside it:
// takes the character's other bytes as they come, and makes the whole character the chunk. A
// byte that cannot go on the character ends it, as a character of its own, and goes back to the
// front of the stream with any after it.
int32_t ChunkReceiver::completeFirstCharacter() {
  const auto lead = static_cast<uint8_t>(tail_[0]);
  const int64_t missing = 1 + U8_COUNT_TRAIL_BYTES(lead) - static_cast<int64_t>(tail_.size());
  HostHandle handle = scratch_.release();
  int32_t received = tcp::receive(stream_, handle, static_cast<int32_t>(missing));
  scratch_.reset(handle);
  if (received <= 0 || !scratch_) return received;
  {
    unique_handle_lock bytes(scratch_.get());
    tail_.append(bytes.data(), static_cast<size_t>(PA_GetHandleSize(scratch_.get())));
  }
  const size_t first = utf8CharacterLength(tail_, 0);
  if (first == tail_.size() &&
      incompleteUTF8Tail(tail_.data(), static_cast<int64_t>(tail_.size())) != 0) {
    return received;  // its last bytes are still on their way
  }
  putBack(std::string_view(tail_).substr(first));
  tail_.resize(first);
  takeTail();
  return received;
}

bool streamTakesTailBack(tcp::TCPGlob* stream, bool keepStream) {
  return keepStream && tcp::status(stream, tcp::kSelectStatus) == kStreamEstablished;
}

// ---- Deadlines
// -----------------------------------------------------------------------------------

int64_t ticksToMilliseconds(int32_t ticks) { return int64_t{ticks} * 50 / 3; }

Deadline Deadline::afterTicks(int32_t ticks) {
  return Deadline(tcp::steadyNow() + std::chrono::milliseconds(ticksToMilliseconds(ticks)));
}

Deadline Deadline::afterSeconds(int32_t seconds) {
  return Deadline(tcp::steadyNow() + std::chrono::nanoseconds(int64_t{seconds} * 1000000000));
}

bool Deadline::passed() const { return exists_ && tcp::steadyNow() > at_; }

// ---- Where the loops yield ----------------------------------------------------------------------

void yieldAt(const LoopPacing& pacing) {
  switch (pacing.yield) {
    case YieldPoint::kBetweenPasses:
      return PA_Yield();
    case YieldPoint::kAfterPoll:
      return delay(kIdleTicks);
    case YieldPoint::kNone:
      return;
  }
}

void idleAfterEmptyPass(tcp::TCPGlob* stream, const LoopPacing& pacing) {
  if (pacing.idleTicks <= 0) return;
  tcp::awaitBytes(stream, kEmptyPassWait);
  if (tcp::charsReceived(stream) > 0) return;
  delay(pacing.idleTicks);
}

// ---- Delimiter search ---------------------------------------------------------------------------

int64_t DelimiterSearch::find(const char* bytes, int64_t size, int64_t start) {
  if (!matchesSomething() || start < 0 || start >= size) return -1;
  const int64_t n = length();
  if (start < checkedFrom_ || start > checkedTo_) checkedFrom_ = checkedTo_ = start;
  const int64_t from = std::max(start, checkedTo_);
  if (size - from < n) return -1;
  const void* hit =
      memmem(bytes + from, static_cast<size_t>(size - from), delimiter_.data(), delimiter_.size());
  if (hit != nullptr) return static_cast<const char*>(hit) - bytes;
  // Every start up to size - n was compared whole: those bytes never change again.
  checkedTo_ = size - n + 1;
  return -1;
}
