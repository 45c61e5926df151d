// Sources and destinations that are no regular files: a pipe is read to its end while its writer
// takes its time, the other processes getting their turns; a conversion that must know its
// source's length first refuses a pipe, a device or a file whose size says 0 while it holds bytes
// before it writes anything; a device that never ends ends the decoding at its first byte that
// the format does not allow; a pipe that no process reads is refused as destination at once,
// where its open would have held the process; a pipe whose reader pauses is written in turns, the
// other processes running meanwhile; and one whose reader goes away ends the conversion with
// EPIPE, no signal raised.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/file_conversion_fixture.h"
#include "support/open_descriptors.h"
#include "support/pipe_ends.h"

namespace zuvtest {
namespace {

class PipesAndDevicesTest : public FileConversionTest {
 protected:
  // A file of a megabyte, more than a pipe holds in any of its forms, with both forks and Finder
  // information, its BinHex, MacBinary and gzip forms, and what each conversion of them writes,
  // made into regular files.
  void makeLargeSources() {
    write("f", randomBytes(1 << 20, 21));
    setResourceFork(path("f"), "the fork");
    setFinderInfo(path("f"), "TEXTttxt", 0x0100);
    ASSERT_EQ(conversion("ZUV_File2BinHex", path("f"), path("f.hqx")), 0);
    ASSERT_EQ(conversion("ZUV_File2MacBinary", path("f"), path("f.bin")), 0);
    ASSERT_EQ(conversion("ZUV_File2Gzip", path("f"), path("f.gz")), 0);
    for (const auto& [command, source] : kWritings) {
      ASSERT_EQ(conversion(command, path(source), path("written")), 0);
      written[command] = read(path("written"));
    }
  }

  // Each conversion with its source among those makeLargeSources makes.
  static constexpr std::pair<const char*, const char*> kWritings[] = {
      {"ZUV_File2BinHex", "f"},     {"ZUV_File2MacBinary", "f"},     {"ZUV_File2Gzip", "f"},
      {"ZUV_BinHex2File", "f.hqx"}, {"ZUV_MacBinary2File", "f.bin"}, {"ZUV_Gzip2File", "f.gz"}};
  std::map<std::string, std::string> written;

  // Makes the pipe and opens its writing end without waiting for a reader (a descriptor that
  // reads too, which nothing reads from): the conversion then meets a pipe whose writer is there.
  int pipeWithWriter(const std::string& name) {
    const std::string pipe = path(name);
    EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    return ::open(pipe.c_str(), O_RDWR);
  }

  // At the given yields of process 1, the writer writes one piece of the bytes each, then
  // closes the pipe after the last: the conversion must wait for them in turns.
  void writeInTurns(int writer, const std::string& bytes, std::vector<int64_t> atYields) {
    const size_t pieces = atYields.size();
    for (size_t i = 0; i < pieces; ++i) {
      const size_t from = bytes.size() * i / pieces;
      const size_t to = bytes.size() * (i + 1) / pieces;
      const bool last = i + 1 == pieces;
      emu.onYield(1, atYields[i], [writer, piece = bytes.substr(from, to - from), last] {
        EXPECT_EQ(::write(writer, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        if (last) ::close(writer);
      });
    }
  }
};

// The three decoders and ZUV_File2Gzip read a pipe to its end. The writer here sends nothing
// before the call, then its bytes in three pieces at later turns of the process: a read that
// waited on the pipe without a turn for the host would never see them, one that took the pipe's
// size for the file's would stop short.
TEST_F(PipesAndDevicesTest, APipeIsReadToItsEndWhileItsWriterTakesItsTime) {
  makeSources();
  const std::string original = read(path("f"));
  const std::pair<const char*, const char*> conversions[] = {{"ZUV_BinHex2File", "f.hqx"},
                                                             {"ZUV_MacBinary2File", "f.bin"},
                                                             {"ZUV_Gzip2File", "f.gz"},
                                                             {"ZUV_File2Gzip", "f"}};
  for (const auto& [command, source] : conversions) {
    SCOPED_TRACE(command);
    shell("rm -f pipe out ._out");
    const int writer = pipeWithWriter("pipe");
    ASSERT_GE(writer, 0);
    writeInTurns(writer, read(path(source)), {3, 6, 9});
    const int64_t before = emu.yields(1);
    ASSERT_EQ(conversion(command, path("pipe"), path("out")), 0);
    EXPECT_GE(emu.yields(1) - before, 9);
    if (std::string(command) == "ZUV_File2Gzip") {
      EXPECT_TRUE(sameBytes(shell("gzip -dc out"), original));
      continue;
    }
    EXPECT_TRUE(sameBytes(read(path("out")), original));
    // Only the gzip form leaves the forks behind.
    if (std::string(command) != "ZUV_Gzip2File") {
      EXPECT_EQ(resourceFork(path("out")), "new fork");
    }
  }
}

// A MacBinary or BinHex header gives the forks' lengths before their bytes, which only a regular
// file tells, and not every one: a file of /proc says 0 and holds bytes. A device need never end,
// so ZUV_File2Gzip refuses one too. Each is refused with 22 before anything is written, no
// descriptor left open, and a pipe's writer is not waited for.
TEST_F(PipesAndDevicesTest, AnEncoderThatNeedsTheLengthRefusesAPipeOrADevice) {
  write("data", randomBytes(200000, 5));
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  const std::pair<const char*, const char*> refusals[] = {
      {"ZUV_File2MacBinary", "pipe"},
      {"ZUV_File2BinHex", "pipe"},
      {"ZUV_File2MacBinary", "/dev/zero"},
      {"ZUV_File2BinHex", "/dev/zero"},
      {"ZUV_File2Gzip", "/dev/zero"},
      {"ZUV_File2Gzip", "/dev/null"},
      // A file of /proc: its size says 0, yet it gives bytes.
      {"ZUV_File2MacBinary", "/proc/version"},
      {"ZUV_File2BinHex", "/proc/version"}};
  const std::string before = snapshot();
  for (const auto& [command, source] : refusals) {
    SCOPED_TRACE(std::string(command) + " from " + source);
    const std::string from = source[0] == '/' ? source : path(source);
    const std::map<int, std::string> open = openDescriptors();
    // A writer with 200,000 bytes for the pipe: none of them is read.
    const int writer = source[0] == '/' ? -1 : ::open(from.c_str(), O_RDWR);
    if (writer >= 0) {
      ::fcntl(writer, F_SETFL, O_NONBLOCK);
      const std::string bytes = read(path("data"));
      EXPECT_GT(::write(writer, bytes.data(), bytes.size()), 0);
    }
    EXPECT_EQ(conversion(command, from, path("out")), 22);
    if (writer >= 0) ::close(writer);
    EXPECT_EQ(descriptorsOpenedSince(open, openDescriptors()), (std::map<int, std::string>{}));
  }
  EXPECT_EQ(snapshot(), before);
}

// A decoder reads a device as a stream and stops at its first byte that the format does not
// allow: a zero byte ends the search for the BinHex header line and the text after it, where
// the decoder read on for ever; gzip refuses what holds no gzip header. What a whole BinHex text
// brings before the zeros is decoded, the rest not read.
TEST_F(PipesAndDevicesTest, AnEndlessSourceEndsAtItsFirstByteThatNoSuchFileHolds) {
  makeSources();
  EXPECT_EQ(conversion("ZUV_BinHex2File", "/dev/zero", path("out")), -13);
  EXPECT_EQ(conversion("ZUV_Gzip2File", "/dev/zero", path("out")), -14);
  EXPECT_FALSE(exists(path("out")));
  const std::string hqx = read(path("f.hqx"));
  const size_t colon = hqx.find(':');
  ASSERT_NE(colon, std::string::npos);
  const std::pair<std::string, int64_t> texts[] = {
      {"some mail text\r\n", -13},
      {hqx.substr(0, colon - 1), -13},       // the header line without its line end
      {hqx.substr(0, colon), -13},           // the header line: the data never starts
      {hqx.substr(0, colon + 100), -13},     // inside the data
      {hqx.substr(0, hqx.size() - 2), -13},  // before the closing colon
      {hqx, 0},
  };
  for (const auto& [text, code] : texts) {
    SCOPED_TRACE(text.size());
    write("text", text);
    shell("rm -f pipe out ._out && mkfifo pipe");
    // The writer goes on until the reader closes its end.
    shell("((cat text && exec cat /dev/zero) > pipe) > /dev/null 2>&1 &");
    EXPECT_EQ(conversion("ZUV_BinHex2File", path("pipe"), path("out")), code);
    EXPECT_EQ(exists(path("out")), code == 0);
  }
  EXPECT_TRUE(sameBytes(read(path("out")), read(path("f"))));
}

// A pipe as destination is written as it stands, once a process reads it; one that no process
// reads is refused with 6 (ENXIO) at once, where the open would wait for a reader and hold the
// process with no turn for the others. Nothing is made beside it.
TEST_F(PipesAndDevicesTest, APipeThatNoProcessReadsIsRefusedAsDestinationAtOnce) {
  makeSources();
  ASSERT_EQ(::mkfifo(path("out").c_str(), 0600), 0);
  const std::pair<const char*, const char*> conversions[] = {
      {"ZUV_File2BinHex", "f"},     {"ZUV_File2MacBinary", "f"},     {"ZUV_File2Gzip", "f"},
      {"ZUV_BinHex2File", "f.hqx"}, {"ZUV_MacBinary2File", "f.bin"}, {"ZUV_Gzip2File", "f.gz"}};
  const std::string before = snapshot();
  for (const auto& [command, source] : conversions) {
    SCOPED_TRACE(command);
    EXPECT_EQ(conversion(command, path(source), path("out")), ENXIO);
  }
  EXPECT_EQ(snapshot(), before);
  // With a reader, the bytes go through the pipe; the pipe holds them all, as they are few.
  const int reader = ::open(path("out").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(conversion("ZUV_MacBinary2File", path("f.bin"), path("out")), 0);
  std::string got(8192, '\0');
  const ssize_t n = ::read(reader, &got[0], got.size());
  ::close(reader);
  ASSERT_GE(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_TRUE(sameBytes(got, read(path("f"))));
  EXPECT_FALSE(exists(path("._out")));
}

// ZUV_File2Gzip reads a file of /proc to its end, as it reads a pipe, whatever its size says.
TEST_F(PipesAndDevicesTest, AFileWhoseSizeSaysNothingIsCompressedWhole) {
  struct stat st;
  ASSERT_EQ(::stat("/proc/version", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  const std::string contents = read("/proc/version");
  ASSERT_FALSE(contents.empty());
  ASSERT_EQ(conversion("ZUV_File2Gzip", "/proc/version", path("out")), 0);
  EXPECT_EQ(shell("gzip -dc out"), contents);
}

// A conversion into a pipe whose reader pauses (here it reads only between the turns of process
// 1) waits for it in turns: process 1 gets a turn each time the pipe is full, where the write
// held every process until the reader came back. The reader gets every byte.
TEST_F(PipesAndDevicesTest, AConversionIntoAPipeWhoseReaderPausesLetsTheOtherProcessesRun) {
  makeLargeSources();
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  for (const auto& [command, source] : kWritings) {
    SCOPED_TRACE(command);
    PipeReader reader(path("pipe"));
    ASSERT_TRUE(reader.opened());
    std::vector<Value> args{txt(path(source)), txt(path("pipe"))};
    if (std::string(command) == "ZUV_File2Gzip") args.push_back(num(6));
    host::Emulator::Pending writing = emu.start(command, std::move(args), 2);
    const int64_t turns = turnsWhileRunning(emu, writing, 1, [&] { reader.drain(); });
    EXPECT_EQ(emu.wait(writing).number(), 0);
    reader.drain();
    EXPECT_TRUE(sameBytes(reader.bytes(), written[command]));
    // Between two turns the reader takes a pipeful at most.
    EXPECT_GE(turns, static_cast<int64_t>(reader.bytes().size()) / reader.capacity() - 1);
  }
}

// A conversion whose pipe loses its reader answers EPIPE (32) and goes on no further; no SIGPIPE
// ends the host, and its disposition of the signal stays as it was. What was written before has
// reached the reader.
TEST_F(PipesAndDevicesTest, AConversionWhosePipeLosesItsReaderAnswers32AndRaisesNoSignal) {
  makeLargeSources();
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  BrokenPipeSignals signals;
  for (const auto& [command, source] : kWritings) {
    SCOPED_TRACE(command);
    LeavingReader reader(path("pipe"), 10);
    ASSERT_TRUE(reader.opened());
    EXPECT_EQ(conversion(command, path(source), path("pipe")), EPIPE);
    EXPECT_EQ(reader.bytes(), written[command].substr(0, 10));
  }
  EXPECT_EQ(signals.raised(), 0);
  EXPECT_TRUE(signals.dispositionKept());
  EXPECT_FALSE(exists(path("._pipe")));
}

// Two 4D processes share a pipe: one expands from it what the other compresses into it. Each
// waits for the other in turns, the reader for bytes and the writer for room, and both end with
// every byte through, process 1 running all along.
TEST_F(PipesAndDevicesTest, TwoProcessesPassAFileThroughAPipeInTurns) {
  write("f", randomBytes(1 << 20, 34));
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  // The reader opens the pipe first: the writer's open would be refused without it.
  host::Emulator::Pending writing;
  emu.onYield(3, 1, [&] {
    writing = emu.start("ZUV_File2Gzip", {txt(path("f")), txt(path("pipe")), num(1)}, 2);
  });
  host::Emulator::Pending reading =
      emu.start("ZUV_Gzip2File", {txt(path("pipe")), txt(path("out"))}, 3);
  const int64_t turns = turnsWhileRunning(emu, reading, 1, [] {});
  EXPECT_EQ(emu.wait(reading).number(), 0);
  EXPECT_EQ(emu.wait(writing).number(), 0);
  EXPECT_GT(turns, 0);
  EXPECT_TRUE(sameBytes(read(path("out")), read(path("f"))));
}

}  // namespace
}  // namespace zuvtest
