// gzip files: written through deflate with zlib's own gzip header and trailer, as its gz functions
// write them, into a stream that can be a pipe; read through inflate member by member, so that
// what follows each member is seen as gzip -d sees it.

#include "files/gzip.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "4DPluginAPI.h"
#include "files/conversion.h"
#include "files/file_io.h"
#include "files/xfile.h"

namespace gzip {

namespace {

// Large enough that the per-block yield and call costs vanish beside the compression.
constexpr size_t kBlockSize = 0x40000;

// zlib's window bits for the gzip format alone: 15, plus 16.
constexpr int kGzipOnly = 15 + 16;
// The memory level of zlib's gz functions, which earlier versions wrote with.
constexpr int kMemoryLevel = 8;
constexpr int kDefaultLevel = 6;

// The level to compress at: 1 to 9 as given, any other level 6 (0 too, which is not "stored").
int levelOf(int level) { return level >= 1 && level <= 9 ? level : kDefaultLevel; }

std::vector<char> newBlock() { return std::vector<char>(kBlockSize); }

// deflate's state, ended on every way out.
struct Deflater {
  z_stream stream{};
  int init(int level) {
    return deflateInit2(&stream, levelOf(level), Z_DEFLATED, kGzipOnly, kMemoryLevel,
                        Z_DEFAULT_STRATEGY);
  }
  ~Deflater() { deflateEnd(&stream); }
};

// Compresses the bytes in the stream's input, with Z_FINISH the trailer too, and writes what
// comes out: 0, an errno, or zlib's code.
int deflateInto(z_stream& stream, int flush, std::vector<unsigned char>& packed,
                FILE* destination) {
  for (;;) {
    stream.next_out = packed.data();
    stream.avail_out = static_cast<uInt>(packed.size());
    const int result = deflate(&stream, flush);
    if (result == Z_STREAM_ERROR) return result;
    const size_t produced = packed.size() - stream.avail_out;
    if (int code = fwriteData(packed.data(), produced, destination)) return code;
    if (flush == Z_FINISH ? result == Z_STREAM_END : stream.avail_out != 0) return 0;
  }
}

// Compresses the whole source, a turn for the host after every block: 0, an errno, or zlib's
// code.
int compress(FILE* source, z_stream& stream, FILE* destination) {
  std::vector<char> block = newBlock();
  std::vector<unsigned char> packed(kBlockSize);
  for (;;) {
    errno = 0;
    const size_t n = std::fread(block.data(), 1, block.size(), source);
    if (std::ferror(source)) return streamErrno();
    stream.next_in = reinterpret_cast<unsigned char*>(block.data());
    stream.avail_in = static_cast<uInt>(n);
    if (int code = deflateInto(stream, Z_NO_FLUSH, packed, destination)) return code;
    PA_Yield();
    if (n < block.size()) break;
  }
  return deflateInto(stream, Z_FINISH, packed, destination);
}

// The compressed bytes of a gzip file, read block by block into zlib's input. Reads take what
// the source has, so that a pipe is never waited on for more than its writer sends.
class CompressedInput {
 public:
  CompressedInput(ConversionSource& source, z_stream& stream)
      : source_(source), stream_(stream), block_(kBlockSize) {}

  // Makes at least n bytes (n is small) ready in the stream's input, fewer only when the source
  // ends first: answers how many are ready. A read error throws its errno.
  size_t ensure(size_t n) {
    if (stream_.avail_in >= n) return stream_.avail_in;
    if (stream_.avail_in > 0) std::memmove(block_.data(), stream_.next_in, stream_.avail_in);
    stream_.next_in = block_.data();
    while (stream_.avail_in < n) {
      const size_t got =
          readInto(block_.data() + stream_.avail_in, block_.size() - stream_.avail_in);
      if (got == 0) break;
      stream_.avail_in += static_cast<uInt>(got);
    }
    return stream_.avail_in;
  }
  // Reads the next block when the input is used up: false when the source has ended.
  bool refill() { return ensure(1) > 0; }

 private:
  size_t readInto(unsigned char* bytes, size_t size) {
    errno = 0;
    const long got = source_.readSome(bytes, size);
    if (got < 0) throw streamErrno();
    return static_cast<size_t>(got);
  }

  ConversionSource& source_;
  z_stream& stream_;
  std::vector<unsigned char> block_;
};

constexpr unsigned char kGzipMagic[] = {0x1f, 0x8b};

bool startsMember(const z_stream& stream) {
  return stream.avail_in >= 2 && stream.next_in[0] == kGzipMagic[0] &&
         stream.next_in[1] == kGzipMagic[1];
}

// What follows a member, as gzip -d reads it: another member; a single byte other than zero,
// which can only be the start of a member cut short; or the end (nothing, the zero bytes that pad
// a file on tape, other bytes), read no further.
enum class AfterMember { AnotherMember, CutMember, End };

AfterMember whatFollows(CompressedInput& input, const z_stream& stream) {
  const size_t ready = input.ensure(2);
  if (startsMember(stream)) return AfterMember::AnotherMember;
  if (ready == 1 && stream.next_in[0] != 0) return AfterMember::CutMember;
  return AfterMember::End;
}

// inflate's state, ended on every way out.
struct Inflater {
  z_stream stream{};
  int init() { return inflateInit2(&stream, kGzipOnly); }
  ~Inflater() { inflateEnd(&stream); }
};

// Expands member after member into the destination, a turn for the host before every block read
// or written. Answers 0, an errno, or zlib's code: -3 for a damaged member, -5 for one that ends
// early (zlib's gz functions would give what they could expand and answer nothing).
int expand(CompressedInput& input, z_stream& stream, FILE* destination) {
  std::vector<unsigned char> block(kBlockSize);
  bool outputPending = false;  // the last call filled the block: it may hold more
  for (;;) {
    PA_Yield();
    if (stream.avail_in == 0 && !outputPending && !input.refill()) return Z_BUF_ERROR;
    stream.next_out = block.data();
    stream.avail_out = static_cast<uInt>(block.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    if (result == Z_NEED_DICT) return Z_DATA_ERROR;
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return result;
    const size_t produced = block.size() - stream.avail_out;
    if (int code = fwriteData(block.data(), produced, destination)) return code;
    outputPending = stream.avail_out == 0;
    if (result != Z_STREAM_END) continue;
    switch (whatFollows(input, stream)) {
      case AfterMember::AnotherMember:
        inflateReset(&stream);
        outputPending = false;
        break;
      case AfterMember::CutMember:
        return Z_BUF_ERROR;
      case AfterMember::End:
        return 0;
    }
  }
}

int compressFile(const icu::UnicodeString& source, const icu::UnicodeString& destination,
                 int level) {
  ConversionSource in(source);
  if (int code = in.open()) return code;
  // A pipe is read to its end; a device need have none (/dev/zero).
  if (in.device()) return kFileNotMeasured;
  ConversionDestination out(destination);
  if (int code = out.open()) return code;
  Deflater deflater;
  if (int code = deflater.init(level)) return code == Z_MEM_ERROR ? kConversionNoMemory : code;
  const int code = compress(in.get(), deflater.stream, out.get());
  in.close();
  return code != 0 ? code : out.finish();
}

int expandFile(const icu::UnicodeString& source, const icu::UnicodeString& destination) {
  ConversionSource in(source);
  if (int code = in.open()) return code;
  Inflater inflater;
  if (int code = inflater.init()) return code;
  CompressedInput input(in, inflater.stream);
  // Read before the destination is touched: a source that is no gzip (zlib's gz functions would
  // copy it, for ever from a source that never ends) leaves it as it was.
  input.ensure(2);
  if (!startsMember(inflater.stream)) return kNotGzip;
  ConversionDestination out(destination);
  if (int code = out.open()) return code;
  const int code = expand(input, inflater.stream, out.get());
  in.close();
  return code != 0 ? code : out.finish();
}

}  // namespace

int encode(const icu::UnicodeString& source, const icu::UnicodeString& destination, int level) {
  return answerOf([&] { return compressFile(source, destination, level); });
}

int decode(const icu::UnicodeString& source, const icu::UnicodeString& destination) {
  return answerOf([&] { return expandFile(source, destination); });
}

}  // namespace gzip
