// The host emulator seen from a plug-in of its own: a tiny FourDPackex written here that builds
// the host's call blocks by hand with its own offsets, so that these tests check the emulator
// and nothing of the real plug-in. They show that the strict host catches the faults it is for.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "emulator.h"
#include "support/hex.h"
#include "support/sanitizers.h"

namespace {

using host::Blob;
using host::Bytes;
using host::Emulator;
using host::Options;
using host::Outcome;
using host::Text;
using host::Value;
using zuvtest::hexOf;

// ---- The toy plug-in ------------------------------------------------------------------------

// Offsets of the host's call block, written out again here on purpose.
constexpr size_t kUniString = 1024;
constexpr size_t kPicture = 1064;
constexpr size_t kPointer1 = 1072;
constexpr size_t kPointer2 = 1080;
constexpr size_t kTable = 1096;
constexpr size_t kFlag1 = 1104;
constexpr size_t kHandle = 1362;
constexpr size_t kError = 1370;
constexpr size_t kParam1 = 1372;
constexpr size_t kParam2 = 1380;
constexpr size_t kParam3 = 1388;
constexpr size_t kParam4 = 1396;

using Callback = void (*)(int32_t, void*);
Callback gCallback = nullptr;

struct Raw {
  unsigned char b[1528];
  Raw() { std::memset(b, 0x77, sizeof b); }  // what a stack would hold
  template <typename T>
  void set(size_t offset, T value) {
    std::memcpy(b + offset, &value, sizeof value);
  }
  template <typename T>
  T get(size_t offset) const {
    T value;
    std::memcpy(&value, b + offset, sizeof value);
    return value;
  }
  int16_t call(int32_t entry) {
    set<int16_t>(kError, 0);
    gCallback(entry, b);
    return get<int16_t>(kError);
  }
};

struct TextRecord {
  unsigned char bytes[20];
  int32_t length() const {
    int32_t n;
    std::memcpy(&n, bytes, 4);
    return n;
  }
  const char16_t* units() const {
    const char16_t* u;
    std::memcpy(&u, bytes + 4, 8);
    return u;
  }
};

char** newHandle(int64_t size, int16_t* error = nullptr) {
  Raw r;
  r.set<int64_t>(kParam1, 1);
  r.set<int64_t>(kParam2, size);
  int16_t e = r.call(-434);
  if (error) *error = e;
  return r.get<char**>(kHandle);
}

int16_t handleOp(int64_t operation, char** h, int64_t size = 0, int64_t* answer = nullptr) {
  Raw r;
  r.set<int64_t>(kParam1, operation);
  r.set<char**>(kHandle, h);
  r.set<int64_t>(kParam2, size);
  int16_t e = r.call(-434);
  if (answer) *answer = r.get<int64_t>(operation == 4 ? kParam2 : kParam3);
  return e;
}

TextRecord createText(const char16_t* units) {
  Raw r;
  r.set<const char16_t*>(kHandle, units);
  r.call(-612);
  TextRecord t;
  std::memcpy(t.bytes, r.b + kUniString, 20);
  return t;
}

int16_t setText(void* record, const char16_t* units) {
  Raw r;
  std::memcpy(r.b + kUniString, record, 20);
  r.set<const char16_t*>(kHandle, units);
  int16_t e = r.call(-613);
  std::memcpy(record, r.b + kUniString, 20);
  return e;
}

// Entry -613 with a unit count (flag1 = 1 and param1).
int16_t setCountedText(void* record, const char16_t* units, int64_t count) {
  Raw r;
  std::memcpy(r.b + kUniString, record, 20);
  r.set<const char16_t*>(kHandle, units);
  r.set<uint8_t>(kFlag1, 1);
  r.set<int64_t>(kParam1, count);
  int16_t e = r.call(-613);
  std::memcpy(record, r.b + kUniString, 20);
  return e;
}

// Entry -675: converts size bytes of source from one character set into capacity bytes at out;
// answers the error, with the byte count the host gave in written.
int16_t convertCharset(const void* source, int64_t size, int64_t from, void* out, int64_t capacity,
                       int64_t to, int64_t* written) {
  Raw r;
  r.set<const void*>(kPointer1, source);
  r.set<int64_t>(kParam1, size);
  r.set<int64_t>(kParam2, from);
  r.set<void*>(kPointer2, out);
  r.set<int64_t>(kParam3, capacity);
  r.set<int64_t>(kParam4, to);
  int16_t e = r.call(-675);
  *written = static_cast<int32_t>(r.get<int64_t>(kParam3));
  return e;
}

int16_t disposeText(void* record) {
  Raw r;
  std::memcpy(r.b + kUniString, record, 20);
  int16_t e = r.call(-614);
  std::memset(record, 0, 20);
  return e;
}

std::vector<int> gLog;
std::atomic<int> gInside{0};
std::atomic<bool> gOverlap{false};

void enter() {
  if (++gInside != 1) gOverlap = true;
}
void leave() { --gInside; }
void yield() {
  leave();
  Raw r;
  r.call(-93);
  enter();
}
int32_t processNumber() {
  Raw r;
  r.call(-91);
  return static_cast<int32_t>(r.get<int64_t>(kParam1));
}

template <typename T>
T cell(void** params, int i) {
  T v;
  std::memcpy(&v, params[i], sizeof v);
  return v;
}

void returnLong(void* result, int64_t value) { std::memcpy(result, &value, 8); }

void fillTextArray(void** params) {
  unsigned char* array = static_cast<unsigned char*>(params[0]);
  char** storage;
  std::memcpy(&storage, array + 6, 8);
  handleOp(3, storage, 4 * 20);
  std::memset(*storage + 20, 0, 3 * 20);
  const char16_t* values[] = {u"a", u"b", u"c"};
  for (int i = 1; i <= 3; ++i) {
    TextRecord t = createText(values[i - 1]);
    std::memcpy(*storage + i * 20, t.bytes, 20);
  }
  int32_t count = 3;
  std::memcpy(array + 2, &count, 4);
}

int gCommandCalls = 0;  // the calls of commands the toy plug-in has seen

void toyEntry(int32_t selector, void* params, void*, void* result) {
  if (selector > 0) ++gCommandCalls;
  void** p = static_cast<void**>(params);
  unsigned char* record = static_cast<unsigned char*>(params);
  switch (selector) {
    case -1: {
      std::memcpy(&gCallback, record + 24, 8);
      uint32_t version;
      std::memcpy(&version, record, 4);
      int32_t interface = (version & 0xFFFF) > 0x1600 ? 0x1610 : 0x1400;
      std::memcpy(record + 20, &interface, 4);
      break;
    }
    case 2:
      returnLong(result, cell<int32_t>(p, 0) + int64_t{cell<int32_t>(p, 1)});
      break;
    case 3: {  // the result text: the parameter's text backwards
      TextRecord in;
      std::memcpy(in.bytes, p[0], 20);
      std::u16string reversed(in.units(), in.length());
      reversed.assign(reversed.rbegin(), reversed.rend());
      void* resultRecord;
      std::memcpy(&resultRecord, result, 8);
      setText(resultRecord, reversed.c_str());
      break;
    }
    case 4: {  // keeps the address of a BLOB's bytes across a resize
      char** h = cell<char**>(p, 0);
      char* kept = *h;
      handleOp(3, h, 100);
      kept[0] = 'x';
      break;
    }
    case 5: {
      char** h = newHandle(8);
      handleOp(2, h);
      handleOp(2, h);
      break;
    }
    case 6:
      createText(u"leaked");
      break;
    case 7: {
      enter();
      int32_t me = processNumber();
      for (int i = 0; i < cell<int32_t>(p, 0); ++i) {
        gLog.push_back(me * 10 + i);
        yield();
      }
      leave();
      break;
    }
    case 8:
      for (;;) yield();
    case 9: {
      Raw r;
      r.set<int64_t>(kParam1, processNumber());
      r.set<int64_t>(kParam2, cell<int32_t>(p, 0));
      r.call(-89);
      break;
    }
    case 10: {
      int32_t five = 5;
      std::memcpy(p[0], &five, 4);
      break;
    }
    case 11: {
      char** h = newHandle(3);
      std::memcpy(*h, "abc", 3);
      std::memcpy(result, &h, 8);
      break;
    }
    case 12:
      returnLong(result, cell<int32_t>(p, 1));
      break;  // reads an undeclared parameter
    case 13:
      fillTextArray(p);
      break;
    case 14: {  // keeps the address of a BLOB's bytes across a host call, then writes through it
      char** h = cell<char**>(p, 0);
      char* kept = *h;
      processNumber();
      returnLong(result, static_cast<unsigned char>(kept[0]));
      kept[0] = 'x';
      processNumber();
      break;
    }
    case 15: {  // keeps the address of a large handle's bytes across a yield
      char** h = newHandle(1 << 20);
      char* kept = *h;
      Raw r;
      r.call(-93);
      kept[0] = 'x';
      handleOp(2, h);
      break;
    }
    case 16: {  // reads past the end of a BLOB's bytes, beyond its guard
      char** h = cell<char**>(p, 0);
      returnLong(result, (*h)[cell<int32_t>(p, 1)]);
      break;
    }
    case 17: {  // writes over the zero unit after an "in" text
      TextRecord in;
      std::memcpy(in.bytes, p[0], 20);
      const_cast<char16_t*>(in.units())[in.length()] = u'x';
      break;
    }
    case 18:  // answers a parameter's own handle as the result
    case 19:  // answers a parameter's own picture as the result
      std::memcpy(result, p[0], 8);
      break;
    case 20: {  // puts one text into two elements of an array
      unsigned char* array = static_cast<unsigned char*>(p[0]);
      char** storage;
      std::memcpy(&storage, array + 6, 8);
      handleOp(3, storage, 3 * 20);
      TextRecord t = createText(u"twice");
      std::memset(*storage + 20, 0, 2 * 20);
      std::memcpy(*storage + 20, t.bytes, 20);
      std::memcpy(*storage + 40, t.bytes, 20);
      int32_t count = 2;
      std::memcpy(array + 2, &count, 4);
      break;
    }
    case 21: {  // stores a new handle over a BLOB cell's handle
      char** h = newHandle(3);
      std::memcpy(*h, "new", 3);
      std::memcpy(p[0], &h, 8);
      break;
    }
    case 22: {  // writes a longint result as 4 bytes
      int32_t value = cell<int32_t>(p, 0);
      std::memcpy(result, &value, 4);
      break;
    }
    case 23: {  // hands the parameter's own text record back as the result
      void* resultRecord;
      std::memcpy(&resultRecord, result, 8);
      std::memcpy(resultRecord, p[0], 20);
      break;
    }
    case 24: {  // locks the BLOB parameter's handle and leaves it locked
      handleOp(5, cell<char**>(p, 0));
      break;
    }
    case 25: {  // keeps the address of a BLOB's bytes across the call that asks for its size
      char** h = cell<char**>(p, 0);
      char* kept = *h;
      handleOp(4, h);
      returnLong(result, static_cast<unsigned char>(kept[0]));
      kept[0] = 'x';
      break;
    }
    case 26: {  // uses a handle after disposing of it
      char** h = newHandle(8);
      handleOp(2, h);
      returnLong(result, (*h)[3]);
      break;
    }
    case 27: {  // takes a picture reference for a pointer
      const char* picture = cell<const char*>(p, 0);
      returnLong(result, picture[0]);
      break;
    }
    case 28: {  // disposes of a handle it locked
      char** h = newHandle(4);
      handleOp(5, h);
      handleOp(2, h);
      break;
    }
    case 29:  // a longint command that never writes its result
      break;
    case 30: {  // resizes the BLOB parameter's handle while it holds it locked
      char** h = cell<char**>(p, 0);
      handleOp(5, h);
      handleOp(3, h, 100);
      handleOp(6, h);
      break;
    }
    case 31:  // disposes of no handle at every turn, for ever
      for (;;) {
        handleOp(2, nullptr);
        yield();
      }
    case 32:  // opens a file and keeps it open, answering its descriptor
      returnLong(result, ::open("/dev/null", O_RDONLY | O_CLOEXEC));
      break;
    default:
      break;
  }
}

const char* kToyManifest = R"({"commands": [
  {"selector": 2, "name": "TOY_Add", "result": "longint",
   "params": [{"name": "a", "kind": "longint", "dir": "in"},
              {"name": "b", "kind": "longint", "dir": "in"}]},
  {"selector": 3, "name": "TOY_Reverse", "result": "text",
   "params": [{"name": "text", "kind": "text", "dir": "in"}]},
  {"selector": 4, "name": "TOY_KeepAddress", "result": "none",
   "params": [{"name": "blob", "kind": "blob", "dir": "inout"}]},
  {"selector": 5, "name": "TOY_DisposeTwice", "result": "none", "params": []},
  {"selector": 6, "name": "TOY_LeakText", "result": "none", "params": []},
  {"selector": 7, "name": "TOY_Yielder", "result": "none",
   "params": [{"name": "rounds", "kind": "longint", "dir": "in"}]},
  {"selector": 8, "name": "TOY_Spin", "result": "none", "params": []},
  {"selector": 9, "name": "TOY_Sleep", "result": "none",
   "params": [{"name": "ticks", "kind": "longint", "dir": "in"}]},
  {"selector": 10, "name": "TOY_WriteIn", "result": "none",
   "params": [{"name": "value", "kind": "longint", "dir": "in"}]},
  {"selector": 11, "name": "TOY_BlobResult", "result": "blob", "params": []},
  {"selector": 12, "name": "TOY_ReadBeyond", "result": "longint",
   "params": [{"name": "only", "kind": "longint", "dir": "in"}]},
  {"selector": 13, "name": "TOY_FillTextArray", "result": "none",
   "params": [{"name": "texts", "kind": "text array", "dir": "out"}]},
  {"selector": 14, "name": "TOY_KeepAcrossCall", "result": "longint",
   "params": [{"name": "blob", "kind": "blob", "dir": "inout"}]},
  {"selector": 15, "name": "TOY_KeepLargeAcrossYield", "result": "none", "params": []},
  {"selector": 16, "name": "TOY_ReadPastEnd", "result": "longint",
   "params": [{"name": "blob", "kind": "blob", "dir": "in"},
              {"name": "at", "kind": "longint", "dir": "in"}]},
  {"selector": 17, "name": "TOY_OverwriteTerminator", "result": "none",
   "params": [{"name": "text", "kind": "text", "dir": "in"}]},
  {"selector": 18, "name": "TOY_ReturnOwnBlob", "result": "blob",
   "params": [{"name": "blob", "kind": "blob", "dir": "inout"}]},
  {"selector": 19, "name": "TOY_ReturnOwnPicture", "result": "picture",
   "params": [{"name": "picture", "kind": "picture", "dir": "in"}]},
  {"selector": 20, "name": "TOY_OneTextTwice", "result": "none",
   "params": [{"name": "texts", "kind": "text array", "dir": "out"}]},
  {"selector": 21, "name": "TOY_ReplaceBlobHandle", "result": "none",
   "params": [{"name": "blob", "kind": "blob", "dir": "inout"}]},
  {"selector": 22, "name": "TOY_ReturnFourBytes", "result": "longint",
   "params": [{"name": "value", "kind": "longint", "dir": "in"}]},
  {"selector": 23, "name": "TOY_ReturnParameterText", "result": "text",
   "params": [{"name": "text", "kind": "text", "dir": "in"}]},
  {"selector": 24, "name": "TOY_LeaveBlobLocked", "result": "none",
   "params": [{"name": "blob", "kind": "blob", "dir": "inout"}]},
  {"selector": 25, "name": "TOY_KeepAcrossSize", "result": "longint",
   "params": [{"name": "blob", "kind": "blob", "dir": "inout"}]},
  {"selector": 26, "name": "TOY_UseDisposed", "result": "longint", "params": []},
  {"selector": 27, "name": "TOY_ReadPicture", "result": "longint",
   "params": [{"name": "picture", "kind": "picture", "dir": "in"}]},
  {"selector": 28, "name": "TOY_DisposeLocked", "result": "none", "params": []},
  {"selector": 29, "name": "TOY_NoResult", "result": "longint", "params": []},
  {"selector": 30, "name": "TOY_ResizeLockedBlob", "result": "none",
   "params": [{"name": "blob", "kind": "blob", "dir": "inout"}]},
  {"selector": 31, "name": "TOY_FaultForEver", "result": "none", "params": []},
  {"selector": 32, "name": "TOY_OpenFile", "result": "longint", "params": []}
]})";

std::string toyManifestPath() {
  static const std::string path = [] {
    std::string p =
        testing::TempDir() + "host_emulator_toy_manifest_" + std::to_string(getpid()) + ".json";
    std::ofstream(p) << kToyManifest;
    return p;
  }();
  return path;
}

Options toyOptions() {
  Options o;
  o.manifestPath = toyManifestPath();
  return o;
}

class ToyHostTest : public testing::Test {
 protected:
  explicit ToyHostTest(Options options = toyOptions()) : emu(options) {}
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gLog.clear();
    gOverlap = false;
    emu.attach(&toyEntry);
    emu.startup();
  }
  void expectFault(const std::string& part) {
    std::vector<std::string> faults = emu.faults();
    bool found = false;
    for (const std::string& f : faults) found = found || f.find(part) != std::string::npos;
    EXPECT_TRUE(found) << "no fault mentions \"" << part << "\"; faults: " << faults.size();
    emu.clearFaults();
  }
  void expectClean() {
    EXPECT_TRUE(emu.live().zero()) << host::describe(emu.live());
    for (const std::string& f : emu.faults()) ADD_FAILURE() << f;
  }
  Emulator emu;
};

// ---- Life cycle and calls -------------------------------------------------------------------

TEST_F(ToyHostTest, CommandsGetTheirCellsAndResults) {
  EXPECT_EQ(emu.call("TOY_Add", {int64_t{40}, int64_t{2}}).number(), 42);
  EXPECT_EQ(emu.call("TOY_Add", {int64_t{-1}}).number(), -1) << "a missing argument is 0";
  Outcome reversed = emu.call("TOY_Reverse", {host::text("abc\xC3\xA9")});
  EXPECT_EQ(reversed.text(), u"\u00E9cba");
  EXPECT_EQ(reversed.text(1), u"abc\u00E9");
  EXPECT_THROW(emu.call("TOY_Nothing"), std::invalid_argument);
  EXPECT_THROW(emu.call("TOY_Add", {host::text("x")}), std::invalid_argument);
  expectClean();
}

TEST_F(ToyHostTest, HandlesAndTextsLeftInCellsPassToTheHost) {
  EXPECT_EQ(std::get<Blob>(emu.call("TOY_BlobResult").result), (Blob{true, "abc"}));
  Outcome filled = emu.call("TOY_FillTextArray");
  EXPECT_EQ(std::get<host::TextArray>(filled.params[0]).elements,
            (std::vector<Text>{u"", u"a", u"b", u"c"}));
  expectClean();
}

TEST_F(ToyHostTest, ShutdownEndsTheLifeCycleAndLaterCallsAreFaults) {
  emu.shutdown();
  EXPECT_FALSE(emu.started());
  emu.run(1, [] { newHandle(1); });
  expectFault("after the shut-down selector");
}

// Unload code (the plug-in's destructors, at dlclose or at exit) can no longer call the host,
// and a fault recorded then would never be read: the call dies saying so.
TEST_F(ToyHostTest, AHostCallFromUnloadCodeDies) {
  emu.shutdown();
  emu.unload();
  EXPECT_DEATH(newHandle(1), "entry -434: a host call from the plug-in's unload code");
  EXPECT_DEATH(
      {
        {
          Emulator other(toyOptions());
          other.attach(&toyEntry);
          other.startup();
        }
        newHandle(1);
      },
      "entry -434: a host call with no host alive");
}

// Unload code is over once a plug-in is loaded or attached again: its host calls are answered.
TEST_F(ToyHostTest, APluginAttachedAgainAfterAnUnloadIsAnswered) {
  emu.shutdown();
  emu.unload();
  emu.attach(&toyEntry);
  emu.startup();
  EXPECT_EQ(emu.call("TOY_Reverse", {host::text("abc")}).text(), u"cba");
  expectClean();
}

// ---- Strictness -----------------------------------------------------------------------------

TEST_F(ToyHostTest, BytesMoveOnEveryResizeAndFinalUnlock) {
  emu.run(1, [] {
    char** h = newHandle(4);
    std::memcpy(*h, "abcd", 4);
    char* before = *h;
    ASSERT_EQ(handleOp(3, h, 8), 0);
    EXPECT_NE(*h, before);
    EXPECT_EQ(std::memcmp(*h, "abcd", 4), 0);
    EXPECT_EQ(static_cast<unsigned char>((*h)[4]), 0xCD) << "new bytes are 0xCD";
    int64_t locked = 0;
    handleOp(5, h, 0, &locked);
    EXPECT_EQ(reinterpret_cast<char*>(locked), *h);
    EXPECT_NE(handleOp(3, h, 16), 0) << "a locked handle keeps its size";
    char* whileLocked = *h;
    handleOp(6, h);
    EXPECT_NE(*h, whileLocked) << "the final unlock moves the bytes";
    handleOp(2, h);
  });
  expectFault("resizes a locked handle");
  expectClean();
}

TEST_F(ToyHostTest, AHandleLeftLockedIsAFaultNamingIt) {
  emu.call("TOY_LeaveBlobLocked", {Blob{true, "bytes"}});
  expectFault("TOY_LeaveBlobLocked: the handle of parameter 1 (blob)");
  expectClean();
}

// A crash says what the address was: the old place of a handle, a handle's end, a disposed
// handle, a parameter the command does not declare.
TEST_F(ToyHostTest, AnAddressKeptAcrossAResizeCrashes) {
  EXPECT_DEATH(
      emu.call("TOY_KeepAddress", {Blob{true, "bytes"}}),
      "segmentation fault at 0x[0-9a-f]+: offset 0 of the old place of the handle of parameter "
      "1 \\(blob\\) of TOY_KeepAddress \\(5 bytes\\), which was resized at host call 1: its "
      "address was kept across the resize \\[host call 1 in process 1 \\(TOY_KeepAddress\\)\\]");
}

// An unlocked handle may move at any host call, and here it does at every one: a small block is
// copied and its old place made inaccessible, a large one's pages are remapped, and a read
// through the old address faults at once, naming the handle. A locked handle stays where it is.
TEST_F(ToyHostTest, AnUnlockedHandleMovesAtEveryHostCall) {
  EXPECT_DEATH(emu.call("TOY_KeepAcrossCall", {Blob{true, "bytes"}}),
               "segmentation fault at 0x[0-9a-f]+: offset 0 of the old place of the handle of "
               "parameter 1 \\(blob\\) of TOY_KeepAcrossCall \\(5 bytes\\), which moved at host "
               "call 1: its address was kept across a host call");
  // The handle that a host call names moves too.
  EXPECT_DEATH(emu.call("TOY_KeepAcrossSize", {Blob{true, "bytes"}}),
               "offset 0 of the old place of the handle of parameter 1 \\(blob\\) of "
               "TOY_KeepAcrossSize \\(5 bytes\\), which moved at host call 1");
  emu.run(1, [] {
    char** h = newHandle(4);
    char* before = *h;
    processNumber();
    EXPECT_NE(*h, before) << "an unlocked handle moved";
    int64_t locked = 0;
    handleOp(5, h, 0, &locked);
    processNumber();
    Raw r;
    r.call(-93);
    EXPECT_EQ(reinterpret_cast<char*>(locked), *h) << "a locked handle stays";
    handleOp(6, h);
    handleOp(2, h);
  });
  expectClean();
}

TEST_F(ToyHostTest, ALargeHandlesAddressKeptAcrossAYieldCrashes) {
  EXPECT_DEATH(emu.call("TOY_KeepLargeAcrossYield"),
               "offset 0 of the old place of a handle \\(made at host call 1 in process 1 "
               "\\(TOY_KeepLargeAcrossYield\\)\\) \\(1048576 bytes\\), which moved at host call 2: "
               "its address was kept across a host call");
}

// A large handle's pages move away at every host call, and the place they leave is reserved again
// for the faults of kept addresses. Another thread of the process (a test's peer) may map memory
// of its own in that place meanwhile: the emulator must never take it back from under it.
TEST_F(ToyHostTest, AMovingLargeHandleNeverTakesAnotherThreadsMemory) {
  constexpr size_t kSize = size_t{1} << 20;
  std::atomic<bool> done{false};
  std::atomic<int> damaged{0};
  std::thread peer([&] {
    while (!done) {
      void* map = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (map == MAP_FAILED) continue;
      auto* bytes = static_cast<volatile unsigned char*>(map);
      for (size_t at = 0; at < kSize; at += 4096) bytes[at] = 0x5A;
      for (size_t at = 0; at < kSize; at += 4096) damaged += bytes[at] != 0x5A;
      munmap(map, kSize);
    }
  });
  emu.run(1, [] {
    char** h = newHandle(static_cast<int64_t>(kSize));
    for (int i = 0; i < 20000; ++i) processNumber();
    handleOp(2, h);
  });
  done = true;
  peer.join();
  EXPECT_EQ(damaged, 0);
  expectClean();
}

// A block ends at the end of a page, and the next page is inaccessible: the first byte past it
// faults, whatever its size.
TEST_F(ToyHostTest, ReadingPastTheEndOfAHandleCrashes) {
  for (const char* bytes : {"", "bytes", "sixteen bytes!!!", "seventeen bytes!!"}) {
    for (size_t past : {size_t{0}, size_t{31}}) {
      const size_t size = std::strlen(bytes);
      EXPECT_DEATH(emu.call("TOY_ReadPastEnd", {Blob{true, bytes}, int64_t(size + past)}),
                   "offset " + std::to_string(size + past) +
                       " of the handle of parameter 1 \\(blob\\) of TOY_ReadPastEnd \\(" +
                       std::to_string(size) + " bytes\\), past its end")
          << size << " bytes";
    }
  }
  EXPECT_DEATH(
      emu.call("TOY_UseDisposed"),
      "offset 3 of the bytes of a handle disposed of at host call 2 \\(made at host call 1 "
      "in process 1 \\(TOY_UseDisposed\\)\\): its master pointer was used after the "
      "dispose");
  host::Picture picture;
  picture.formats.push_back({".png;image/png", "\x89PNG"});
  EXPECT_DEATH(emu.call("TOY_ReadPicture", {picture}),
               "an address that no memory can have, such as a picture or object reference");
  EXPECT_DEATH(
      emu.run(1,
              [] {
                char** h = newHandle(4);
                (*h)[4] = 1;
              }),
      "offset 4 of a handle \\(made at host call 1 in process 1\\) \\(4 bytes\\), past its "
      "end");
}

// A block that grew past 64 MiB keeps its place in its first page: guard bytes fill the rest
// of its last page, 0xAB and zeros, and a write over them is a fault.
TEST_F(ToyHostTest, TheGuardAfterAGrownLargeHandleIsChecked) {
  emu.run(1, [] {
    const int64_t size = int64_t{64} << 20;
    char** h = newHandle(size);
    ASSERT_EQ(handleOp(3, h, size + 5), 0);
    EXPECT_EQ(static_cast<unsigned char>((*h)[size + 5]), 0xAB);
    EXPECT_EQ((*h)[size + 6], 0);
    (*h)[size + 6] = 1;
    handleOp(2, h);
  });
  expectFault("the guard bytes after a handle of 67108869 bytes");
  expectClean();
}

TEST_F(ToyHostTest, OverwritingTheZeroUnitAfterATextIsAFault) {
  emu.call("TOY_OverwriteTerminator", {host::text("in")});
  expectFault("the zero unit after a text of 2 units");
  emu.run(1, [] {
    TextRecord t = createText(u"own");
    const_cast<char16_t*>(t.units())[3] = u'!';
    disposeText(t.bytes);
  });
  expectFault("the zero unit after a text of 3 units");
  expectClean();
}

// What the plug-in hands over must be its own, and go to one place only.
TEST_F(ToyHostTest, OwnershipAliasingIsAFault) {
  emu.call("TOY_ReturnOwnBlob", {Blob{true, "mine"}});
  expectFault("the result is an object the host already owns");
  host::Picture picture;
  picture.formats.push_back({".png;image/png", "\x89PNG"});
  emu.call("TOY_ReturnOwnPicture", {picture});
  expectFault("the result is an object the host already owns");
  emu.call("TOY_OneTextTwice");
  expectFault("elements 1 and 2 hold one text");
  emu.call("TOY_ReturnParameterText", {host::text("same")});
  expectFault("parameter 1 (text) and TOY_ReturnParameterText result hold one text");
  emu.call("TOY_ReplaceBlobHandle", {Blob{true, "old"}});
  expectFault("neither disposed of nor handed over");
  emu.call("TOY_ReplaceBlobHandle", {Blob{false, {}}});
  EXPECT_EQ(std::get<Blob>(emu.call("TOY_BlobResult").result), (Blob{true, "abc"}));
  expectClean();
}

// The result area starts as a pattern whose halves are no sign extension of each other.
TEST_F(ToyHostTest, ALongintResultWrittenAsFourBytesIsAFault) {
  for (int64_t value : {0, 1, -1, 0x7FFFFFFF}) {
    emu.call("TOY_ReturnFourBytes", {value});
    expectFault("not written as 8 bytes");
  }
  EXPECT_EQ(emu.call("TOY_Add", {int64_t{-1}, int64_t{0}}).number(), -1);
  expectClean();
}

TEST_F(ToyHostTest, ReadingAnUndeclaredParameterCrashes) {
  EXPECT_DEATH(emu.call("TOY_ReadBeyond", {int64_t{1}}),
               "the inaccessible page that the host passes for the parameters past the declared "
               "ones and for the data pointer: a parameter that the command does not declare was "
               "used \\[host call 0 in process 1 \\(TOY_ReadBeyond\\)\\]");
}

TEST_F(ToyHostTest, DisposingTwiceIsAFaultNamingTheEntry) {
  emu.call("TOY_DisposeTwice");
  expectFault("entry -434/2: a handle disposed before");
  expectClean();
}

TEST_F(ToyHostTest, ALeakedTextIsCounted) {
  emu.call("TOY_LeakText");
  EXPECT_EQ(emu.live().texts, 1);
  EXPECT_FALSE(emu.live().zero());
}

// What a fault of handles, results or leaks says names the command and the object: the
// parameter whose handle it is, or where the object was made.
TEST_F(ToyHostTest, FaultsAndLeaksNameTheCommandAndTheObject) {
  const struct {
    const char* command;
    std::vector<Value> args;
    const char* fault;
  } cases[] = {
      {"TOY_DisposeLocked",
       {},
       "entry -434/2: disposes of a handle (made at host call 1 in process 1 "
       "(TOY_DisposeLocked)), which is locked (1 lock(s) not undone) [host call 3 in process 1 "
       "(TOY_DisposeLocked)]"},
      {"TOY_ResizeLockedBlob",
       {Blob{true, "bytes"}},
       "entry -434/3: resizes a locked handle, the handle of parameter 1 (blob) of "
       "TOY_ResizeLockedBlob [host call 2 in process 1 (TOY_ResizeLockedBlob)]"},
      {"TOY_NoResult", {}, "TOY_NoResult: the longint result was never written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Emulator own(toyOptions());
    own.attach(&toyEntry);
    own.startup();
    own.call(c.command, c.args);
    const std::vector<std::string> faults = own.faults();
    EXPECT_EQ(faults.size(), 1u);
    const std::string fault = faults.empty() ? std::string() : faults[0];
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    EXPECT_TRUE(own.live().zero());
  }
  emu.call("TOY_LeakText");
  EXPECT_EQ(host::describe(emu.live()),
            "0 handles, 1 texts, 0 pictures, 0 objects, 0 documents; a text of 6 units made at "
            "host call 1 in process 1 (TOY_LeakText)");
}

// A descriptor that a command opened and left open names that command, until it is closed.
TEST_F(ToyHostTest, ADescriptorLeftOpenNamesTheCommandThatOpenedIt) {
  const int fd = static_cast<int>(emu.call("TOY_OpenFile").number());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(emu.descriptorOrigin(fd), "TOY_OpenFile in process 1 (ended at host call 0)");
  ::close(fd);
  EXPECT_EQ(emu.descriptorOrigin(fd), "") << "closed";
  const int again = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(again, fd);
  EXPECT_EQ(emu.descriptorOrigin(again), "") << "the number taken by the test itself";
  ::close(again);
  expectClean();
}

// A test can stop at the host's first fault: from then on the calls that run plug-in code throw
// HostFault in the test's thread (the call whose job faulted once that job has ended), run
// nothing, and name the fault; onStop runs once. clearFaults lets the emulator run again.
TEST_F(ToyHostTest, ATestStopsAtTheHostsFirstFault) {
  int stops = 0;
  emu.stopAtFirstFault(true, [&] { ++stops; });
  EXPECT_EQ(emu.call("TOY_Add", {int64_t{1}, int64_t{2}}).number(), 3);
  EXPECT_EQ(stops, 0);
  try {
    emu.call("TOY_DisposeTwice");
    ADD_FAILURE() << "no HostFault";
  } catch (const host::HostFault& fault) {
    EXPECT_NE(std::string(fault.what())
                  .find("the test stops at the host's first fault: entry "
                        "-434/2: a handle disposed before"),
              std::string::npos)
        << fault.what();
  }
  EXPECT_EQ(stops, 1);
  const int commands = gCommandCalls;
  EXPECT_THROW(emu.call("TOY_Add", {int64_t{1}}), host::HostFault);
  EXPECT_THROW(emu.start("TOY_Add", {int64_t{1}}, 2), host::HostFault);
  EXPECT_THROW(emu.run(1, [] { newHandle(1); }), host::HostFault);
  EXPECT_EQ(gCommandCalls, commands) << "nothing ran";
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(emu.faults().size(), 1u);
  emu.clearFaults();
  EXPECT_EQ(emu.call("TOY_Add", {int64_t{1}, int64_t{2}}).number(), 3);
  // A process's own thread (a hook) is never thrown at: the plug-in's code would be in between.
  host::Emulator::Pending second;
  emu.onYield(1, 1, [&] {
    emu.reportFault("seen beside the host");
    second = emu.start("TOY_Add", {int64_t{4}, int64_t{5}}, 2);
  });
  EXPECT_THROW(emu.call("TOY_Yielder", {int64_t{2}}), host::HostFault);
  EXPECT_EQ(stops, 2);
  emu.clearFaults();
  EXPECT_EQ(emu.wait(second).number(), 9);
  expectClean();
}

// A job that goes on faulting after the fault that stopped the test is ended as a hang would be,
// soon, with the faults it made counted past the first thousand instead of kept.
TEST_F(ToyHostTest, AJobThatFaultsOnAfterTheStopIsAHang) {
  EXPECT_DEATH(
      {
        Options options = toyOptions();
        options.maxSecondsAfterStop = 1;
        Emulator own(options);
        own.attach(&toyEntry);
        own.startup();
        own.stopAtFirstFault(true);
        own.call("TOY_FaultForEver");
      },
      "TOY_FaultForEver ran on for more than 1 seconds after the fault that stopped the test: it "
      "hangs(.|\n)*and [0-9]+ faults more");
}

TEST_F(ToyHostTest, FaultsOfHandleUse) {
  emu.run(1, [] {
    char** h = newHandle(4);
    EXPECT_EQ(handleOp(6, h), host::error::kBadHandle);
    int64_t size = 0;
    handleOp(4, h, 0, &size);
    EXPECT_EQ(size, 4);
    handleOp(2, h);
    int16_t error = 0;
    EXPECT_EQ(newHandle(-1, &error), nullptr);
    EXPECT_EQ(error, host::error::kBadParameter);
  });
  expectFault("unlocks a handle that is not locked");
  emu.clearFaults();
  emu.run(1, [] {
    Raw r;
    EXPECT_EQ(r.call(-7777), host::error::kUnknownCommand);
  });
  expectFault("unknown host entry");
  expectClean();
}

TEST_F(ToyHostTest, AWriteToAnInParameterIsAFault) {
  emu.call("TOY_WriteIn", {int64_t{1}});
  expectFault("an \"in\" parameter was changed");
}

TEST_F(ToyHostTest, HostCallsOutsideAProcessAreFaults) {
  newHandle(1);
  expectFault("no 4D process");
}

TEST_F(ToyHostTest, HandlesReachTheLargestSize) {
  emu.run(1, [] {
    char** h = newHandle(2147483647);
    ASSERT_NE(h, nullptr);
    (*h)[0] = 'f';
    (*h)[2147483646] = 'l';
    int64_t size = 0;
    handleOp(4, h, 0, &size);
    EXPECT_EQ(static_cast<int32_t>(size), 2147483647);
    char* before = *h;
    ASSERT_EQ(handleOp(3, h, 2147483646), 0);
    EXPECT_NE(*h, before);
    EXPECT_EQ((*h)[0], 'f');
    handleOp(2, h);
  });
  emu.capHandleSize(1000);
  emu.run(1, [] {
    int16_t error = 0;
    EXPECT_EQ(newHandle(1001, &error), nullptr);
    EXPECT_EQ(error, host::error::kNoMemory);
  });
  expectClean();
}

TEST_F(ToyHostTest, RefusalsHitTheNthRequest) {
  emu.refuse(host::Refusal::NewHandle, 2);
  emu.run(1, [] {
    char** first = newHandle(1);
    int16_t error = 0;
    EXPECT_EQ(newHandle(1, &error), nullptr);
    EXPECT_EQ(error, host::error::kNoMemory);
    char** third = newHandle(1);
    handleOp(2, first);
    handleOp(2, third);
  });
  expectClean();
}

// A host without the memory for an argument reports it and calls nothing, instead of passing an
// empty text, a BLOB without handle or an array without storage in its place.
TEST_F(ToyHostTest, AnArgumentTheHostCannotMakeStopsTheCallBeforeTheCommand) {
  struct Case {
    const char* command;
    std::vector<Value> args;
    int64_t nth;        // the argument object refused
    const char* named;  // what the refusal names
  };
  const Case cases[] = {
      {"TOY_Reverse", {host::text("abc")}, 1, "TOY_Reverse parameter 1 (text): "},
      {"TOY_Reverse", {host::text("abc")}, 2, "TOY_Reverse result: "},
      {"TOY_KeepAddress", {Blob{true, "bytes"}}, 1, "TOY_KeepAddress parameter 1 (blob): "},
      {"TOY_FillTextArray",
       {host::TextArray{{u"", u"a"}}},
       1,
       "TOY_FillTextArray parameter 1 (texts) storage: "},
      {"TOY_FillTextArray",
       {host::TextArray{{u"", u"a"}}},
       3,
       "TOY_FillTextArray parameter 1 (texts) element 1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.nth));
    int calls = gCommandCalls;
    emu.refuse(host::Refusal::Argument, c.nth);
    try {
      emu.call(c.command, c.args);
      ADD_FAILURE() << "the call was made";
    } catch (const host::ArgumentNotMade& notMade) {
      EXPECT_EQ(std::string(notMade.what()).rfind(c.named, 0), 0u) << notMade.what();
    }
    EXPECT_EQ(gCommandCalls, calls) << "the command ran";
    emu.clearRefusals();
    expectClean();
  }
  EXPECT_EQ(emu.call("TOY_Reverse", {host::text("abc")}).text(), u"cba");
  expectClean();
}

TEST_F(ToyHostTest, TextLengthIsMeasuredAtAnyAlignment) {
  emu.run(1, [] {
    std::vector<char16_t> units(64, u'x');
    TextRecord t = createText(u"");
    for (size_t offset = 0; offset < 8; ++offset) {
      for (size_t length = 0; length < 40; ++length) {
        std::fill(units.begin(), units.end(), u'x');
        units[offset + length] = 0;
        ASSERT_EQ(setText(t.bytes, units.data() + offset), 0);
        EXPECT_EQ(t.length(), static_cast<int32_t>(length)) << "from unit " << offset;
      }
    }
    disposeText(t.bytes);
  });
  expectClean();
}

TEST_F(ToyHostTest, TextsGetFreshUnitsOnEveryChange) {
  emu.run(1, [] {
    TextRecord t = createText(u"hello");
    const char16_t* before = t.units();
    ASSERT_EQ(setText(t.bytes, t.units()), 0) << "a text set to its own units";
    EXPECT_NE(t.units(), before);
    EXPECT_EQ(std::u16string(t.units(), t.length()), u"hello");
    TextRecord stale = t;
    setText(t.bytes, u"new");
    setText(stale.bytes, u"old copy");
    setText(t.bytes, nullptr);
    EXPECT_EQ(t.length(), 0) << "no units: the empty text";
    EXPECT_EQ(t.units()[0], 0);
    disposeText(t.bytes);
    EXPECT_EQ(disposeText(t.bytes), 0) << "a zeroed record is no text";
  });
  expectFault("stale copy");
  expectClean();
}

TEST_F(ToyHostTest, CountedTextsKeepTheirZeroUnits) {
  emu.refuse(host::Refusal::SetText, 3);
  emu.run(1, [] {
    TextRecord t = createText(u"old");
    const char16_t units[] = u"ab\0cd";
    ASSERT_EQ(setCountedText(t.bytes, units, 5), 0);
    EXPECT_EQ(std::u16string(t.units(), t.length()), std::u16string(u"ab\0cd", 5));
    ASSERT_EQ(setCountedText(t.bytes, nullptr, 0), 0);
    EXPECT_EQ(t.length(), 0);
    EXPECT_EQ(setCountedText(t.bytes, units, 5), host::error::kNoMemory);
    EXPECT_EQ(t.length(), 0) << "a refused text stays as it was";
    EXPECT_EQ(setCountedText(t.bytes, units, 3), host::error::kBadParameter)
        << "counted units are followed by a zero unit";
    disposeText(t.bytes);
  });
  expectFault("counted units without a zero unit after them");
  emu.run(1, [] {
    TextRecord t = createText(u"old");
    EXPECT_EQ(setCountedText(t.bytes, u"x", -1), host::error::kBadParameter);
    disposeText(t.bytes);
  });
  expectFault("a unit count of -1");
  expectClean();
}

// ---- Processes ------------------------------------------------------------------------------

TEST_F(ToyHostTest, ProcessesInterleaveOnlyAtYields) {
  Emulator::Pending a = emu.start("TOY_Yielder", {int64_t{3}}, 2);
  Emulator::Pending b = emu.start("TOY_Yielder", {int64_t{3}}, 3);
  emu.wait(a);
  emu.wait(b);
  EXPECT_EQ(gLog, (std::vector<int>{20, 30, 21, 31, 22, 32}));
  EXPECT_FALSE(gOverlap) << "two processes ran plug-in code at once";
  EXPECT_EQ(emu.yields(2), 3);
  expectClean();
}

TEST_F(ToyHostTest, YieldHooksRunInTheYieldingProcessesTurn) {
  Emulator::Pending other;
  emu.onYield(2, 2, [&] { other = emu.start("TOY_Yielder", {int64_t{1}}, 3); });
  emu.call("TOY_Yielder", {int64_t{3}}, 2);
  emu.wait(other);
  EXPECT_EQ(gLog, (std::vector<int>{20, 21, 30, 22}));
  expectClean();
}

TEST_F(ToyHostTest, ASleepingProcessLetsOthersRun) {
  auto begin = std::chrono::steady_clock::now();
  Emulator::Pending sleeper = emu.start("TOY_Sleep", {int64_t{6}}, 2);
  Emulator::Pending busy = emu.start("TOY_Yielder", {int64_t{2}}, 3);
  emu.wait(busy);
  EXPECT_FALSE(sleeper.done()) << "the yielder ran while process 2 slept";
  emu.wait(sleeper);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100));
  expectClean();
}

TEST_F(ToyHostTest, EachProcessHasItsOwnNumber) {
  int32_t one = 0;
  int32_t four = 0;
  emu.run(1, [&] { one = processNumber(); });
  emu.run(4, [&] { four = processNumber(); });
  EXPECT_EQ(one, 1);
  EXPECT_EQ(four, 4);
  emu.endProcess(4);
  expectClean();
}

class WatchdogTest : public ToyHostTest {
 protected:
  WatchdogTest() : ToyHostTest(watchdogOptions()) {}
  static Options watchdogOptions() {
    Options o = toyOptions();
    o.maxYieldsPerCall = 100;
    return o;
  }
};

TEST_F(WatchdogTest, ACommandThatNeverEndsIsStopped) {
  EXPECT_DEATH(emu.call("TOY_Spin"), "TOY_Spin yielded more than 100 times");
}

// ---- Character sets -------------------------------------------------------------------------

struct Conversion {
  Bytes source;
  const char* from;
  const char* to;
};

// What Python makes of each source: decoded with one codec, encoded with another, both with
// replacement; one hex line each, from one interpreter (it starts slowly).
std::vector<std::string> python(const std::vector<Conversion>& conversions) {
  std::string script = "import sys\n";
  for (const Conversion& c : conversions) {
    script += "print(bytes.fromhex('" + hexOf(c.source) + "').decode('" + c.from +
              "', 'replace').encode('" + c.to + "', 'replace').hex())\n";
  }
  std::string path = testing::TempDir() + "host_charsets_" + std::to_string(getpid()) + ".py";
  std::ofstream(path) << script;
  FILE* pipe = popen(("python3 " + path).c_str(), "r");
  std::vector<std::string> lines;
  std::string line;
  char buffer[8192];
  // A line longer than the buffer arrives in pieces.
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    line += buffer;
    if (line.back() != '\n') continue;
    line.pop_back();
    lines.push_back(std::move(line));
    line.clear();
  }
  EXPECT_EQ(pclose(pipe), 0);
  std::remove(path.c_str());
  return lines;
}

const char* codecOf(int32_t charset) {
  switch (charset) {
    case 2:
      return "utf-16-le";
    case 7:
      return "utf-8";
    case 100:
      return "mac_roman";
    default:
      return "latin-1";
  }
}

TEST(CharsetTest, ConversionsAgreeWithPython) {
  Bytes everyByte;
  for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<char>(i));
  Bytes mixedText = host::utf8(u"caf\u00E9 \u20AC \u00FC\U0001F600 \u00F1 \u2122 \uF8FF");
  Bytes utf16;
  for (char16_t u : host::text(mixedText)) utf16.append(reinterpret_cast<const char*>(&u), 2);
  Bytes loneSurrogate(
      "a\0\x00\xD8"
      "b\0",
      6);
  Bytes malformed(
      "a\xE2\x82"
      "b\xF0\x80\x80\xED\xA0\x80\xFF\xC3",
      13);
  // Supplementary characters everywhere, one pair straddling unit 4096, where the decoder's
  // check for lone surrogates moves from one run of units to the next.
  Bytes pairsAcrossRuns = Bytes(4095, 'a') + host::utf8(u"\U0001F600") + Bytes(5000, 'b');
  for (int i = 0; i < 3000; ++i) pairsAcrossRuns += host::utf8(u"\U0001F601x");
  struct Case {
    const char* name;
    Bytes source;
    int32_t from;
    int32_t to;
  };
  // ASCII runs of every length up to 40 between other characters, so that runs end at every
  // place of the encoder's blocks of sixteen.
  std::u16string asciiRuns;
  for (int length = 1; length <= 40; ++length) {
    asciiRuns += std::u16string(static_cast<size_t>(length), u'a' + length % 26) + u"\u00E9\u20AC";
  }
  asciiRuns += u"\U0001F600";
  Bytes asciiRunsUTF16(reinterpret_cast<const char*>(asciiRuns.data()), asciiRuns.size() * 2);
  // Bytes of every kind in random order, ASCII runs between them of up to 40 bytes: broken
  // sequences of every length, cut at every place, next to whole ones and to the decoder's blocks.
  Bytes randomUTF8;
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    unsigned value = random();
    if (value % 4 == 0) {
      randomUTF8.append(value / 4 % 41, 'a');
    } else {
      randomUTF8.push_back(static_cast<char>(0x80 + value / 4 % 128));
    }
  }
  const Case cases[] = {
      {"random UTF-8, broken and whole", randomUTF8, 7, 2},
      {"supplementary characters across runs", pairsAcrossRuns, 7, 2},
      {"ASCII runs of every length to UTF-8", asciiRunsUTF16, 2, 7},
      {"Mac OS Roman bytes", everyByte, 100, 2},
      {"ISO-8859-1 bytes", everyByte, 1005, 2},
      {"Mac OS Roman to UTF-8", everyByte, 100, 7},
      {"text to Mac OS Roman", utf16, 2, 100},
      {"text to ISO-8859-1", utf16, 2, 1005},
      {"text to UTF-8", utf16, 2, 7},
      {"UTF-8 to Mac OS Roman", mixedText, 7, 100},
      {"UTF-8 to ISO-8859-1", mixedText, 7, 1005},
      {"lone surrogate to UTF-8", loneSurrogate, 2, 7},
      {"lone surrogate to Mac OS Roman", loneSurrogate, 2, 100},
      {"malformed UTF-8", malformed, 7, 2},
      {"ISO-8859-1 to Mac OS Roman", everyByte, 1005, 100},
  };
  std::vector<Conversion> conversions;
  for (const Case& c : cases) conversions.push_back({c.source, codecOf(c.from), codecOf(c.to)});
  std::vector<std::string> expected = python(conversions);
  ASSERT_EQ(expected.size(), std::size(cases));
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(hexOf(Emulator::convert(cases[i].source, cases[i].from, cases[i].to)), expected[i]);
  }
}

TEST_F(ToyHostTest, ConversionStopsAtTheLastWholeCharacter) {
  emu.run(1, [] {
    const char16_t source[] = u"a\u20ACb";
    unsigned char out[8];
    std::memset(out, 0, sizeof out);
    int64_t written = -1;
    EXPECT_EQ(convertCharset(source, 6, 2, out, 3, 7, &written), 0);
    EXPECT_EQ(written, 1) << "the euro needs 3 bytes more";
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 0xCD) << "unused capacity is scribbled";
    EXPECT_EQ(out[3], 0) << "nothing past the capacity";
    EXPECT_NE(convertCharset(source, 6, 0, out, 8, 7, &written), 0) << "character set 0 is unknown";
    EXPECT_EQ(written, 0);
    // A run of ASCII units longer than the capacity stops at the capacity, inside a block.
    const std::u16string ascii(40, u'x');
    unsigned char wide[41];
    std::memset(wide, 0, sizeof wide);
    EXPECT_EQ(convertCharset(ascii.data(), 80, 2, wide, 37, 7, &written), 0);
    EXPECT_EQ(written, 37);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wide), 37), std::string(37, 'x'));
    EXPECT_EQ(wide[37], 0) << "nothing past the capacity";
  });
  expectClean();
}

// ---- Pictures, host commands, records --------------------------------------------------------

struct Variable {
  unsigned char bytes[260] = {};
  Variable(int8_t kind, int32_t value = 0) {
    bytes[0] = static_cast<unsigned char>(kind);
    std::memcpy(bytes + 2, &value, 4);
  }
  template <typename T>
  T value() const {
    T v;
    std::memcpy(&v, bytes + 2, sizeof v);
    return v;
  }
};

int16_t hostCommand(int64_t command, std::vector<Variable*> args, Variable* result) {
  std::vector<void*> pointers(args.begin(), args.end());
  Raw r;
  r.set<void*>(kPointer1, pointers.data());
  r.set<void*>(kPointer2, result);
  r.set<int64_t>(kParam1, command);
  r.set<int64_t>(kParam2, static_cast<int64_t>(args.size()));
  return r.call(-636);
}

void* createPicture(const Bytes& bytes) {
  Raw r;
  r.set<const void*>(kPointer1, bytes.data());
  r.set<int64_t>(kParam1, static_cast<int64_t>(bytes.size()));
  r.call(-617);
  return r.get<void*>(kPicture);
}

TEST_F(ToyHostTest, PicturesAreTypedByTheirBytesAndSizedByTheirHeaders) {
  Bytes png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\x01\x02\0\0\0\x30", 24);
  emu.run(1, [&] {
    void* picture = createPicture(png);
    char** h = newHandle(0);
    Raw r;
    r.set<void*>(kPicture, picture);
    r.set<int64_t>(kParam1, 1);
    r.set<char**>(kHandle, h);
    ASSERT_EQ(r.call(-671), 0);
    TextRecord type;
    std::memcpy(type.bytes, r.b + kUniString, 20);
    EXPECT_EQ(std::u16string(type.units(), type.length()), u".png;image/png");
    EXPECT_EQ(Bytes(*h, 24), png);
    disposeText(type.bytes);
    r.set<void*>(kPicture, picture);
    r.set<int64_t>(kParam1, 2);
    r.set<char**>(kHandle, nullptr);
    EXPECT_EQ(r.call(-671), host::error::kNoSuchFormat);
    std::memcpy(type.bytes, r.b + kUniString, 20);
    EXPECT_EQ(type.units(), nullptr) << "no text to release";

    Variable pictureArg(10);
    std::memcpy(pictureArg.bytes + 2, &picture, 8);
    Variable width(9, 0);
    Variable height(9, 0);
    EXPECT_EQ(hostCommand(457, {&pictureArg, &width, &height}, nullptr), 0);
    EXPECT_EQ(width.value<int32_t>(), 0x102);
    EXPECT_EQ(height.value<int32_t>(), 0x30);
    handleOp(2, h);
    Raw release;
    release.set<void*>(kPicture, picture);
    release.call(-620);
  });
  expectClean();
  const std::pair<Bytes, std::string> signatures[] = {
      {"GIF89a..", ".gif;image/gif"},
      {"\xFF\xD8\xFF\xE0", ".jpg;image/jpeg"},
      {"II*", ".bin;application/octet-stream"},
      {Bytes("II*\0", 4), ".tif;image/tiff"},
      {"BM....", ".bmp;image/bmp"},
      {Bytes(10, '\0') + "\x11\x01", ".pict;image/pict"},
      {Bytes(522, '\0') + Bytes("\0\x11\x02\xFF\x0C\0", 6), ".pict;image/pict"},
      {Bytes(10, '\0') + "\x11", ".bin;application/octet-stream"},
      {"anything", ".bin;application/octet-stream"},
  };
  for (const auto& [bytes, type] : signatures) {
    SCOPED_TRACE(type);
    Outcome made = emu.call("TOY_Add");  // any call, for a process turn
    (void)made;
    emu.run(1, [&, bytes = bytes, type = type] {
      void* picture = createPicture(bytes);
      Raw r;
      r.set<void*>(kPicture, picture);
      r.set<int64_t>(kParam1, 1);
      r.set<char**>(kHandle, nullptr);
      r.call(-671);
      TextRecord name;
      std::memcpy(name.bytes, r.b + kUniString, 20);
      EXPECT_EQ(host::utf8(Text(name.units(), name.length())), type);
      disposeText(name.bytes);
      Raw release;
      release.set<void*>(kPicture, picture);
      release.call(-620);
    });
  }
  expectClean();
}

TEST_F(ToyHostTest, HostCommandsMakeObjectsAndOpenDocuments) {
  std::string path = testing::TempDir() + "host_document_" + std::to_string(getpid());
  std::ofstream(path) << "contents";
  emu.run(1, [&] {
    Variable object(5);
    EXPECT_EQ(hostCommand(1471, {}, &object), 0);
    EXPECT_EQ(object.bytes[0], 38);
    Raw clear;
    clear.set<void*>(kPointer1, object.bytes);
    clear.call(-410);

    TextRecord name = createText(host::text(path).c_str());
    TextRecord star = createText(u"*");
    Variable pathArg(33);
    std::memcpy(pathArg.bytes + 2, name.bytes, 20);
    Variable typeArg(33);
    std::memcpy(typeArg.bytes + 2, star.bytes, 20);
    Variable mode(9, 2);
    Variable document(5);
    EXPECT_EQ(hostCommand(264, {&pathArg, &typeArg, &mode}, &document), 0);
    EXPECT_EQ(document.bytes[0], 11);
    EXPECT_GT(document.value<int32_t>(), 0);
    setText(name.bytes, u"/no/such/file");
    std::memcpy(pathArg.bytes + 2, name.bytes, 20);
    Variable missing(5);
    EXPECT_EQ(hostCommand(264, {&pathArg, &typeArg, &mode}, &missing), host::error::kFileNotFound);
    EXPECT_EQ(missing.value<int32_t>(), 0);
    disposeText(name.bytes);
    disposeText(star.bytes);

    Variable unknown(5);
    EXPECT_EQ(hostCommand(12345, {}, &unknown), host::error::kUnknownCommand);
    EXPECT_EQ(unknown.bytes[0], 5);

    TextRecord content = createText(u"from the host");
    Variable textArg(33);
    std::memcpy(textArg.bytes + 2, content.bytes, 20);
    Variable hostForm(5);
    EXPECT_EQ(hostCommand(host::hostcommand::kHostFormText, {&textArg}, &hostForm), 0);
    EXPECT_EQ(hostForm.bytes[0], 24);
    Raw variableText;
    variableText.set<void*>(kHandle, hostForm.bytes);
    EXPECT_EQ(variableText.call(-615), 0);
    TextRecord copy;
    std::memcpy(copy.bytes, variableText.b + kUniString, 20);
    EXPECT_EQ(std::u16string(copy.units(), copy.length()), u"from the host");
    Raw clearForm;
    clearForm.set<void*>(kPointer1, hostForm.bytes);
    clearForm.call(-410);
    disposeText(copy.bytes);
    disposeText(content.bytes);
  });
  EXPECT_EQ(emu.openDocuments(), std::vector<std::string>{path});
  EXPECT_EQ(emu.live().documents, 1);
  emu.closeDocuments();
  EXPECT_TRUE(emu.openDocuments().empty());
  expectClean();
  std::remove(path.c_str());
}

TEST_F(ToyHostTest, RecordsTravelAsImagesOfTheirTable) {
  emu.setCurrentRecord(1, "fields");
  emu.run(1, [] {
    Raw toHandle;
    toHandle.set<int16_t>(kTable, 1);
    toHandle.set<char**>(kHandle, nullptr);
    ASSERT_EQ(toHandle.call(-26), 0);
    char** image = toHandle.get<char**>(kHandle);
    ASSERT_NE(image, nullptr);
    struct Case {
      int16_t table;
      int16_t error;
    };
    for (Case c : {Case{2, host::error::kNotARecord}, Case{1, 0}}) {
      Raw toRecord;
      toRecord.set<int16_t>(kTable, c.table);
      toRecord.set<char**>(kHandle, image);
      EXPECT_EQ(toRecord.call(-27), c.error);
    }
    handleOp(2, image);
    Raw none;
    none.set<int16_t>(kTable, 3);
    none.set<char**>(kHandle, nullptr);
    EXPECT_EQ(none.call(-26), host::error::kNoCurrentRecord);
    EXPECT_EQ(none.get<char**>(kHandle), nullptr);
  });
  EXPECT_EQ(emu.currentRecord(1), Bytes("fields"));
  EXPECT_FALSE(emu.currentRecord(2).has_value());
  expectClean();
}

TEST_F(ToyHostTest, CompiledFlagsNeedTheMagicNumber) {
  struct Case {
    bool compiled;
    int64_t magic;
    int64_t flags;
    int16_t error;
  };
  const Case cases[] = {{false, 0x46415354, 0, 0},
                        {true, 0x46415354, (1 << 27) | (1 << 23), 0},
                        {true, 0x46415355, 0, host::error::kBadParameter}};
  for (const Case& c : cases) {
    emu.setCompiled(c.compiled);
    emu.run(1, [&] {
      Raw r;
      r.set<int64_t>(kParam3, c.magic);
      EXPECT_EQ(r.call(-56), c.error);
      EXPECT_EQ(r.get<int64_t>(kParam1), c.flags);
    });
  }
  emu.clearFaults();
  expectClean();
}

// The caller's own values are no host memory: a text that grows a little at a time (a script's
// appends) reuses what the step before freed instead of taking fresh pages at every step, which
// made each step cost more the longer the text. Counted in page faults, not timed.
TEST_F(ToyHostTest, ACallersGrowingTextTakesNoFreshPagesAtEachStep) {
  if (zuvtest::kAddressSanitizer) {
    GTEST_SKIP() << "the sanitizer's allocator maps and quarantines large blocks its own way";
  }
  const std::u16string line =
      u"a line of a mail body, about seventy characters long, and its end\r\n";
  std::u16string text;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (int i = 0; i < 10000; ++i) text = text + line;  // a fresh value each time, as := makes
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(text.size(), line.size() * 10000);
  // The text ends at 1.4 MB. Kept memory takes some 2,000 faults; glibc's default took 65,000,
  // and 180,000 for twice the appends.
  EXPECT_LT(after.ru_minflt - before.ru_minflt, 20000);
}

TEST(RealisticHostTest, KeepsBytesInPlaceWithoutGuards) {
  Options options = toyOptions();
  options.strict = false;
  Emulator emu(options);
  emu.attach(&toyEntry);
  emu.startup();
  EXPECT_EQ(emu.call("TOY_Add", {int64_t{2}, int64_t{3}}).number(), 5);
  emu.run(1, [] {
    char** h = newHandle(4);
    std::memcpy(*h, "abcd", 4);
    handleOp(5, h);
    char* locked = *h;
    handleOp(6, h);
    EXPECT_EQ(*h, locked) << "no move at the final unlock";
    ASSERT_EQ(handleOp(3, h, 1 << 20), 0);
    EXPECT_EQ(std::memcmp(*h, "abcd", 4), 0);
    handleOp(2, h);
  });
  emu.shutdown();
  EXPECT_TRUE(emu.live().zero());
  EXPECT_TRUE(emu.faults().empty());
}

// ---- Manifest -------------------------------------------------------------------------------

TEST(ManifestLoadTest, FaultsNameTheFile) {
  std::string path = testing::TempDir() + "host_bad_manifest.json";
  std::ofstream(path) << R"({"commands": [{"selector": 2, "name": "X", "result": "real"}]})";
  try {
    host::Manifest::load(path);
    ADD_FAILURE() << "a manifest with an unknown kind loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("real"), std::string::npos);
  }
  EXPECT_THROW(host::Manifest::load(path + ".missing"), std::runtime_error);
}

// A parameter's "also" names the other kinds the command takes for it; one that names no other
// kind is a fault of the manifest.
TEST(ManifestLoadTest, AParameterTakesTheOtherKindsItsAlsoNames) {
  const host::CommandSpec* list = host::Manifest::builtIn().find("ZUV_SSLSNIList");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->params[0].kind, host::Kind::LongintArray);
  EXPECT_EQ(list->params[0].alsoTakes, std::vector<host::Kind>{host::Kind::IntegerArray});
  EXPECT_TRUE(list->params[1].alsoTakes.empty());
  std::string path = testing::TempDir() + "host_also_manifest.json";
  for (const char* also : {"longint array", "real", "none"}) {
    SCOPED_TRACE(also);
    std::ofstream(path) << R"({"commands": [{"selector": 2, "name": "X", "params": [)"
                        << R"({"name": "a", "kind": "longint array", "also": [")" << also
                        << R"("]}]}]})";
    EXPECT_THROW(host::Manifest::load(path), std::runtime_error);
  }
}

TEST(ValueTest, TextAndUtf8RoundTrip) {
  EXPECT_EQ(host::text("a\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u20AC\U0001F600");
  EXPECT_EQ(host::utf8(u"a\u20AC\U0001F600"), "a\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(host::text("\xFF"), u"\uFFFD");
}

}  // namespace
