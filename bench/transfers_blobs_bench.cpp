// BLOB transfers over loopback, through FourDPackex and the host emulator in its realistic mode,
// each against a peer in another process (this program run again as the peer), beside a plain
// blocking socket loop with the stream's 32768-byte socket buffers in the same run:
//   - ZUV_TCPSendBlob of 16, 64 and 256 MB (raw) against a blocking send loop;
//   - ZUV_TCPReceiveBlob of the same sizes (byte limit = size, no time-out) against a blocking
//     recv loop into a buffer of the whole size.
// Targets: at least half the plain loop's rate at 256 MB, and a time per MB that does not grow
// from 16 to 256 MB. Then line receives: ZUV_TCPReceiveBlob of one line after another up to its
// delimiter, the stream kept, under a character-set conversion and the text filters, on lines
// of 80 bytes and of 32 KB, beside a plain loop that receives into a buffer and finds each
// line's end; each row gives the time per line and its ratio to the plain loop's. Runs inside
// its own network namespace.
//
// Usage: transfers_blobs_bench [largest megabytes]   (default 256; below 16: the lines alone)
//        transfers_blobs_bench peer sink|source BYTES   (the peer; prints its port)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "bench_sockets.h"
#include "bench_transfers.h"
#include "emulator.h"

namespace {

using benchtools::Clock;
using benchtools::kStreamBuffer;
using benchtools::pattern;
using benchtools::Peer;
using benchtools::Plugin;
using benchtools::report;
using benchtools::Row;
using benchtools::seconds;
using benchtools::sendPlain;

double plainSend(const std::string& bytes) {
  Peer peer("sink", bytes.size());
  int fd = benchtools::connectLoopback(peer.port(), kStreamBuffer);
  auto start = Clock::now();
  sendPlain(fd, bytes.data(), bytes.size());
  double time = seconds(Clock::now() - start);
  close(fd);
  return time;
}

double plainReceive(size_t bytes) {
  Peer peer("source", bytes);
  int fd = benchtools::connectLoopback(peer.port(), kStreamBuffer);
  std::string into(bytes, '\0');
  auto start = Clock::now();
  size_t got = 0;
  ssize_t n;
  while (got < bytes &&
         (n = recv(fd, &into[got], std::min<size_t>(bytes - got, kStreamBuffer), 0)) > 0) {
    got += static_cast<size_t>(n);
  }
  double time = seconds(Clock::now() - start);
  close(fd);
  if (got != bytes) std::printf("plain receive: %zu of %zu bytes\n", got, bytes);
  return time;
}

double pluginSendBlob(Plugin& plugin, const std::string& bytes) {
  Peer peer("sink", bytes.size());
  int64_t id = plugin.open(peer.port());
  host::Outcome out = plugin.call("ZUV_TCPSendBlob", {id, host::Blob{true, bytes}, int64_t{0},
                                                      int64_t{0}, int64_t{0}, int64_t{0}});
  if (out.number() != 0) std::printf("ZUV_TCPSendBlob answered %lld\n", (long long)out.number());
  plugin.release(id);
  return seconds(out.elapsed);
}

double pluginReceiveBlob(Plugin& plugin, size_t bytes) {
  Peer peer("source", bytes);
  int64_t id = plugin.open(peer.port());
  host::Outcome out =
      plugin.call("ZUV_TCPReceiveBlob", {id, host::Blob{true, {}}, static_cast<int64_t>(bytes),
                                         int64_t{0}, int64_t{0}, host::Text(), int64_t{-1}});
  if (out.number() != static_cast<int64_t>(bytes)) {
    std::printf("ZUV_TCPReceiveBlob answered %lld\n", (long long)out.number());
  }
  return seconds(out.elapsed);
}

// ---- Line receives ------------------------------------------------------------------------------

struct LineFilter {
  int64_t filter;
  const char* delimiter;  // UTF-8, in the bytes produced
};

const LineFilter kLineFilters[] = {
    {0, "\r\n"},    {0x1001, "\r\n"}, {0x1804, "\r\n"},
    {0x1808, "\r"}, {0x1820, "\r\n"}, {0x1A00, "\r\n"},
};

size_t lineCount(size_t length, size_t total) {
  return benchtools::lines(length, total).size() / length;
}

double pluginReceiveLines(Plugin& plugin, size_t length, size_t total, const LineFilter& line) {
  const size_t count = lineCount(length, total);
  Peer peer(("lines" + std::to_string(length)).c_str(), total);
  int64_t id = plugin.open(peer.port());
  double time = 0;
  for (size_t i = 0; i < count; ++i) {
    host::Outcome out =
        plugin.call("ZUV_TCPReceiveBlob", {id, host::Blob{true, {}}, int64_t{0}, line.filter,
                                           int64_t{2}, host::text(line.delimiter), int64_t{-1}});
    time += seconds(out.elapsed);
    if (out.number() <= 0) {
      std::printf("ZUV_TCPReceiveBlob answered %lld at line %zu\n", (long long)out.number(), i);
      break;
    }
  }
  plugin.release(id);
  return time;
}

// Receives with the stream's buffer size, keeps what follows each line for the next.
double plainReceiveLines(size_t length, size_t total) {
  const size_t count = lineCount(length, total);
  Peer peer(("lines" + std::to_string(length)).c_str(), total);
  int fd = benchtools::connectLoopback(peer.port(), kStreamBuffer);
  std::string held;
  std::vector<char> piece(kStreamBuffer);
  auto start = Clock::now();
  size_t found = 0;
  while (found < count) {
    size_t end = held.find('\n');
    if (end != std::string::npos) {
      std::string line = held.substr(0, end + 1);
      held.erase(0, end + 1);
      ++found;
      continue;
    }
    ssize_t n = recv(fd, piece.data(), piece.size(), 0);
    if (n <= 0) break;
    held.append(piece.data(), static_cast<size_t>(n));
  }
  double time = seconds(Clock::now() - start);
  close(fd);
  if (found != count) std::printf("plain line receive: %zu of %zu lines\n", found, count);
  return time;
}

void receiveLines(Plugin& plugin, size_t length, size_t total) {
  const size_t count = lineCount(length, total);
  for (const LineFilter& line : kLineFilters) {
    Row row = benchtools::bestInTurns(
        total >> 20, [&] { return pluginReceiveLines(plugin, length, total, line); },
        [&] { return plainReceiveLines(length, total); });
    std::printf(
        "ZUV_TCPReceiveBlob lines of %5zu bytes, filter 0x%04llx: %9.2f us a line, plain "
        "loop %7.2f us, %7.2f times the plain loop\n",
        length, (unsigned long long)line.filter, row.plugin * 1e6 / count, row.plain * 1e6 / count,
        row.plugin / row.plain);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (benchtools::ranAsPeer(argc, argv, code)) return code;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  host::keepFreedMemory();
  std::vector<size_t> sizes = benchtools::announce("transfers_blobs_bench", argc, argv);
  // A largest size below 16 runs the line receives alone.
  if (!peers::isolated()) return 0;
  Plugin plugin;
  std::vector<Row> sendRows, receiveRows;
  for (size_t mb : sizes) {
    const std::string bytes = pattern(mb << 20);
    sendRows.push_back(benchtools::bestInTurns(
        mb, [&] { return pluginSendBlob(plugin, bytes); }, [&] { return plainSend(bytes); }));
    receiveRows.push_back(benchtools::bestInTurns(
        mb, [&] { return pluginReceiveBlob(plugin, bytes.size()); },
        [&] { return plainReceive(bytes.size()); }));
  }
  if (!sizes.empty()) {
    report("ZUV_TCPSendBlob", sendRows);
    report("ZUV_TCPReceiveBlob", receiveRows);
  }
  receiveLines(plugin, 80, size_t{256} << 10);
  receiveLines(plugin, 32768, size_t{8} << 20);
  return 0;
}
