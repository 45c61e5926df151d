// The registries of the host's objects: handles, texts, pictures and objects, with their owner,
// so that a double release, an unknown reference or a leak shows.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator_impl.h"
#include "frame_impl.h"
#include "layout.h"

namespace host {

using namespace layout;

// Builds the "host call N" text, adding the process number and, when it has one, its job name
// whenever a process is current; records keep it as the place they were made, and every fault ends
// with it.
std::string Emulator::Impl::origin() const {
  std::string where = "host call " + std::to_string(hostCalls);
  if (Process* p = current()) {
    where += " in process " + std::to_string(p->number);
    if (!p->jobName.empty()) where += " (" + p->jobName + ")";
  }
  return where;
}

// The lock is recursive, so a caller that already holds the state may call this; the fault is kept
// with the current origin in brackets.
void Emulator::Impl::fault(const std::string& what) {
  std::lock_guard<std::recursive_mutex> lock(state);
  keepFault(what + " [" + origin() + "]");
}

// A plug-in that faults in a loop would otherwise fill the memory with the same words.
void Emulator::Impl::keepFault(std::string fault) {
  // The stop happens before the cap is checked, so a fault past kMaxFaults still stops the test;
  // past the cap only the faultsNotKept count grows.
  if (stopAtFault) stopAt(fault);
  if (faults.size() < Emulator::kMaxFaults) {
    faults.push_back(std::move(fault));
  } else {
    ++faultsNotKept;
  }
}

void Emulator::Impl::stopAt(const std::string& fault) {
  // Only the first fault counts: later calls return at once, so stoppedBy, stoppedAt and the
  // single onStop call all belong to that first one.
  if (stopped) return;
  stoppedBy = fault;
  stoppedAt = Clock::now();
  stopped = true;
  if (onStop) onStop();
}

void Emulator::Impl::throwIfStopped() const {
  // Inside a plug-in call (a current process) this returns even after a stop, so the throw waits
  // until control is back in the test's own code.
  if (!stopped || current() != nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(state);
  throw HostFault("the test stops at the host's first fault: " + stoppedBy);
}

// Keeps the fault like fault() does, prints it and the emulator's state to stderr, then aborts the
// process; it never returns.
void Emulator::Impl::abortRun(const std::string& why) {
  std::lock_guard<std::recursive_mutex> lock(state);
  keepFault(why + " [" + origin() + "]");
  std::fprintf(stderr, "host emulator: %s\n", why.c_str());
  printState();
  std::abort();
}

// Each matching entry counts down by one per call; an entry that reaches zero is erased and the
// call is refused. For an entry counting 3, the first two calls leave it at 2 and then 1 and
// answer false; the third erases it and answers true.
bool Emulator::Impl::refused(Refusal what) {
  bool refuse = false;
  for (auto it = refusals.begin(); it != refusals.end();) {
    if (it->first == what && --it->second <= 0) {
      refuse = true;
      it = refusals.erase(it);
    } else {
      ++it;
    }
  }
  return refuse;
}

// ---- Handles --------------------------------------------------------------------------------

char** Emulator::Impl::makeHandle(size_t size, Owner owner, const void* bytes) {
  // Only when bytes is given are its size bytes copied; otherwise every byte is kNewByte. A failed
  // allocation yields a null handle.
  Block block = memory.allocateCopy(bytes, bytes ? size : 0, size, BlockAllocator::kNewByte);
  if (!block) return nullptr;
  char** handle;
  // A handle is the address of a master pointer slot; a slot returns to freeMasters only after its
  // handle falls out of the released ring, so a disposed handle's master pointer keeps its
  // dead-slot address while that handle is remembered.
  if (freeMasters.empty()) {
    masters.push_back(nullptr);
    handle = &masters.back();
  } else {
    handle = freeMasters.back();
    freeMasters.pop_back();
  }
  *handle = reinterpret_cast<char*>(block.data);
  // The record is fresh even for a reused slot, because releaseHandle erased the old record before
  // freeing the slot.
  HandleRec& rec = handles[handle];
  liveHandles.insert(handle);
  rec.block = block;
  // The tag is the handle itself, so describeOldPlace can find the handle from an old place after
  // the block has moved or been released.
  rec.block.tag = reinterpret_cast<uint64_t>(handle);
  rec.owner = owner;
  rec.origin = origin();
  return handle;
}

// A released record is still found while it stays in the ring, so callers must check live. The
// guard is checked on each lookup, and guardReported keeps a broken guard to one fault.
HandleRec* Emulator::Impl::findHandle(void* handle) {
  auto found = handles.find(static_cast<char**>(handle));
  if (found == handles.end()) return nullptr;
  HandleRec& rec = found->second;
  if (rec.live && !rec.guardReported && !memory.guardIntact(rec.block)) {
    rec.guardReported = true;
    fault("the guard bytes after a handle of " + std::to_string(rec.block.size) +
          " bytes (made at " + rec.origin + ") were overwritten");
  }
  return &rec;
}

void Emulator::Impl::releaseHandle(char** handle) {
  HandleRec& rec = handles.at(handle);
  // The master pointer is redirected to the dead slot whose index is this release's position in
  // the ring, before nextReleasedHandle advances; describeDisposed relies on that pairing.
  memory.release(rec.block);
  // An inaccessible address of this handle's own, so that a use of the master pointer after the
  // dispose names it.
  void* dead = memory.deadSlot(nextReleasedHandle);
  *handle = static_cast<char*>(dead ? dead : reinterpret_cast<void*>(kPoisonAddress));
  rec.live = false;
  rec.releasedAt = hostCalls;
  liveHandles.erase(handle);
  // The ring of kKeptReleased entries is made on the first release; until it wraps, the slot being
  // overwritten holds null.
  if (releasedHandles.empty()) releasedHandles.assign(kKeptReleased, nullptr);
  // The entry being overwritten is the handle released kKeptReleased releases ago: its record goes
  // away and its master pointer slot becomes reusable.
  char** forgotten = releasedHandles[nextReleasedHandle];
  releasedHandles[nextReleasedHandle] = handle;
  nextReleasedHandle = (nextReleasedHandle + 1) % kKeptReleased;
  if (forgotten) {
    handles.erase(forgotten);
    freeMasters.push_back(forgotten);
  }
  rec.locks = 0;
}

// On failure the block and the master pointer are left as they were; on success the master pointer
// must follow, since strict mode always moves the bytes.
bool Emulator::Impl::resizeHandle(char** handle, HandleRec& rec, size_t size) {
  if (!memory.resize(rec.block, size, BlockAllocator::kNewByte)) return false;
  *handle = reinterpret_cast<char*>(rec.block.data);
  return true;
}

void Emulator::Impl::relocate(char** handle, HandleRec& rec) {
  // When move fails the handle keeps its old address, which is still valid.
  if (memory.move(rec.block)) *handle = reinterpret_cast<char*>(rec.block.data);
}

// An unlocked handle may move at any host call: here it does, at every one, so that an address
// kept across a call faults at its next use. The guard is checked first, as the move writes a
// fresh one. `except` is the handle the call disposes of, resizes or unlocks: that call moves it
// itself, leaving its old place inaccessible.
void Emulator::Impl::relocateUnlockedHandles(const void* except) {
  for (char** handle : liveHandles) {
    if (handle == except) continue;
    HandleRec* rec = findHandle(handle);
    // Locked handles keep their place. A failed cheap move leaves the master pointer as it was.
    if (rec->locks == 0 && memory.moveCheaply(rec->block)) {
      *handle = reinterpret_cast<char*>(rec->block.data);
    }
  }
}

Bytes Emulator::Impl::handleBytes(const HandleRec& rec) const {
  return Bytes(reinterpret_cast<const char*>(rec.block.data), rec.block.size);
}

// ---- Texts ----------------------------------------------------------------------------------

uint64_t Emulator::Impl::makeText(const char16_t* units, size_t length, Owner owner) {
  // Room for length + 1 units, only length of them copied, and the rest filled with zero: that
  // gives the trailing zero unit that findText checks. For 5 units, 12 bytes are allocated, 10
  // copied and 2 zeroed. A failed allocation answers 0, the id that text records use for no text.
  Block block = memory.allocateCopy(units, length * 2, (length + 1) * 2, 0);
  if (!block) return 0;
  uint64_t id = nextText++;
  TextRec& rec = texts[id];
  liveTexts.insert(id);
  rec.units = block;
  rec.units.tag = kTextTag | id;
  rec.length = static_cast<int32_t>(length);
  rec.owner = owner;
  rec.origin = origin();
  return id;
}

// Two checks run on each lookup of a live text, guard bytes and then the zero unit at byte length
// * 2; guardReported covers both, so one text yields at most one such fault.
TextRec* Emulator::Impl::findText(uint64_t id) {
  auto found = texts.find(id);
  if (found == texts.end()) return nullptr;
  TextRec& rec = found->second;
  if (rec.live && !rec.guardReported && !memory.guardIntact(rec.units)) {
    rec.guardReported = true;
    fault("the guard bytes after a text's units (made at " + rec.origin + ") were overwritten");
  }
  if (rec.live && !rec.guardReported &&
      layout::load<char16_t>(rec.units.data, rec.length * 2) != 0) {
    rec.guardReported = true;
    fault("the zero unit after a text of " + std::to_string(rec.length) + " units (made at " +
          rec.origin + ") was overwritten");
  }
  return &rec;
}

bool Emulator::Impl::replaceText(uint64_t, TextRec& rec, const char16_t* units, size_t length) {
  // The units may be the text's own: they are copied before the old block goes.
  Block block = memory.allocateCopy(units, length * 2, (length + 1) * 2, 0);
  if (!block) return false;
  // The new block takes the old tag, and the old units are released as moved, so an address kept
  // across the change is later described as taken before the change rather than as released.
  block.tag = rec.units.tag;
  memory.releaseMoved(rec.units);
  rec.units = block;
  rec.length = static_cast<int32_t>(length);
  return true;
}

// Same remembering ring as for handles: an id forgotten after kKeptReleased releases loses its
// record, and 0 marks an empty slot.
void Emulator::Impl::releaseText(uint64_t id) {
  TextRec& rec = texts.at(id);
  memory.release(rec.units);
  rec.live = false;
  liveTexts.erase(id);
  if (releasedTexts.empty()) releasedTexts.assign(kKeptReleased, 0);
  uint64_t forgotten = releasedTexts[nextReleasedText];
  releasedTexts[nextReleasedText] = id;
  nextReleasedText = (nextReleasedText + 1) % kKeptReleased;
  if (forgotten) texts.erase(forgotten);
}

void Emulator::Impl::writeTextRecord(void* record, uint64_t id) {
  // The record is zeroed first, so id 0 yields an all-zero record, which textOfRecord reads back
  // as no text.
  std::memset(record, 0, kTextSize);
  if (id == 0) return;
  const TextRec& rec = texts.at(id);
  store<int32_t>(record, kTextLength, rec.length);
  store<void*>(record, kTextUnits, rec.units.data);
  store<uint32_t>(record, kTextId, static_cast<uint32_t>(id));
  store<uint32_t>(record, kTextMagic, kTextMagicValue);
}

Text Emulator::Impl::textValue(const TextRec& rec) const {
  return Text(reinterpret_cast<const char16_t*>(rec.units.data), rec.length);
}

std::optional<uint64_t> Emulator::Impl::textOfRecord(const void* record, const std::string& where) {
  static const unsigned char zero[kTextSize] = {};
  // An all-zero record is the empty text and answers 0 without a fault.
  if (std::memcmp(record, zero, kTextSize) == 0) return 0;
  if (layout::load<uint32_t>(record, kTextMagic) != kTextMagicValue) {
    fault(where + ": a text record that the host did not make");
    return std::nullopt;
  }
  // Only 32 bits of the id are stored, so the lookup uses that truncated value.
  uint64_t id = layout::load<uint32_t>(record, kTextId);
  TextRec* rec = findText(id);
  if (!rec) {
    fault(where + ": a text record that names no text");
    return std::nullopt;
  }
  if (!rec->live) {
    fault(where + ": a text released before (made at " + rec->origin + ")");
    return std::nullopt;
  }
  // A stale record is reported but its id is still answered, so the caller goes on with the text's
  // current units.
  if (loadPointer(record, kTextUnits) != rec->units.data ||
      layout::load<int32_t>(record, kTextLength) != rec->length) {
    fault(where +
          ": a stale copy of a text record (the record answered by the host's last "
          "change was not copied back)");
  }
  return id;
}

// ---- Pictures and objects -------------------------------------------------------------------

uint64_t Emulator::Impl::makePicture(Picture value, Owner owner) {
  // The tag bit keeps picture refs apart from object refs, which use kObjectTag with their own
  // counter.
  uint64_t ref = kPictureTag | nextPicture++;
  PictureRec& rec = pictures[ref];
  value.null = false;
  rec.value = std::move(value);
  rec.owner = owner;
  rec.origin = origin();
  return ref;
}

PictureRec* Emulator::Impl::findPicture(uint64_t ref) {
  auto found = pictures.find(ref);
  return found == pictures.end() ? nullptr : &found->second;
}

// Only the flag changes: the record stays, so a later use of the ref is seen as a use of a
// released picture.
void Emulator::Impl::releasePicture(uint64_t ref) { pictures.at(ref).live = false; }

uint64_t Emulator::Impl::makeObject(Owner owner) {
  uint64_t ref = kObjectTag | nextObject++;
  ObjectRec& rec = objects[ref];
  rec.owner = owner;
  rec.origin = origin();
  return ref;
}

// Unknown or already released refs are ignored without a fault.
void Emulator::Impl::releaseRef(const ObjectRef& ref) {
  switch (ref.type) {
    case ObjectRef::Type::Handle: {
      char** handle = reinterpret_cast<char**>(ref.id);
      auto found = handles.find(handle);
      if (found != handles.end() && found->second.live) releaseHandle(handle);
      break;
    }
    case ObjectRef::Type::Text: {
      auto found = texts.find(ref.id);
      if (found != texts.end() && found->second.live) releaseText(ref.id);
      break;
    }
    case ObjectRef::Type::Picture: {
      auto found = pictures.find(ref.id);
      if (found != pictures.end() && found->second.live) releasePicture(ref.id);
      break;
    }
  }
}

// The lookups are made for their guard checks; takeStaleWrites empties its list, so each stale
// write is reported once.
void Emulator::Impl::checkGuards() {
  for (char** handle : liveHandles) findHandle(handle);
  for (uint64_t id : liveTexts) findText(id);
  for (const OldPlace& stale : memory.takeStaleWrites()) {
    fault("a write, before the command ended, to " + describeOldPlace(stale));
  }
}

// ---- Variables ------------------------------------------------------------------------------

namespace {

// Element sizes of the array kinds; 0 for a kind that is no array kind. Kind 22 keeps bits.
size_t elementSize(int8_t kind) {
  // Unlisted kinds answer 0, which clearVariable takes to mean the variable is no array.
  switch (kind) {
    case 13:
      return kArrayHeadSize;
    case 14:
      return 8;
    case 15:
      return 2;
    case 16:
      return 4;
    case 17:
      return 6;
    case 19:
      return 8;
    case 20:
      return 42;
    case 22:
      return 1;
    case 31:
      return 12;
    case 32:
      return 4;
    case 34:
      return kTextSize;
    case 39:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

// Releases what an array head owns: its elements (sub-arrays recursively) and its storage.
void Emulator::Impl::releaseArrayElements(int8_t kind, const unsigned char* head,
                                          const std::string& where) {
  // A head without storage owns nothing. Storage that is not a live handle is reported and left
  // alone.
  void* storage = loadPointer(head, kArrayStorage);
  if (!storage) return;
  HandleRec* rec = findHandle(storage);
  if (!rec || !rec->live) {
    fault(where + ": an array whose storage is no live handle");
    return;
  }
  int32_t count = layout::load<int32_t>(head, kArrayCount);
  size_t size = elementSize(kind);
  // Kind 22 stores bits and owns nothing per element. Otherwise the slots that fit in the storage
  // are walked, capped at count + 1 when count is not negative: with count 3 and 64 bytes of
  // 8-byte elements, 4 of the 8 slots are released; a negative count walks all 8.
  size_t elements = kind == 22 ? 0 : rec->block.size / size;
  if (count >= 0) elements = std::min(elements, static_cast<size_t>(count) + 1);
  for (size_t i = 0; i < elements; ++i) {
    const unsigned char* element = rec->block.data + i * size;
    std::string at = where + ", element " + std::to_string(i);
    if (kind == 13) {
      // Each element of this kind is itself an array head whose own kind is read from the element,
      // so the release recurses into it.
      releaseArrayElements(layout::load<int8_t>(element, kVariableKind), element, at);
    } else if (kind == 19) {
      uint64_t ref = layout::load<uint64_t>(element, 0);
      PictureRec* picture = ref ? findPicture(ref) : nullptr;
      if (picture && picture->live) releasePicture(ref);
    } else if (kind == 31) {
      void* handle = loadPointer(element, 4);
      HandleRec* h = handle ? findHandle(handle) : nullptr;
      if (h && h->live) releaseHandle(static_cast<char**>(handle));
    } else if (kind == 34) {
      std::optional<uint64_t> id = textOfRecord(element, at);
      if (id && *id) releaseText(*id);
    } else if (kind == 39) {
      uint64_t ref = layout::load<uint64_t>(element, 0);
      auto object = objects.find(ref);
      if (object != objects.end() && object->second.live) object->second.live = false;
    }
  }
  // The storage goes last, because the loop reads the elements from its bytes.
  releaseHandle(static_cast<char**>(storage));
}

void Emulator::Impl::clearVariable(unsigned char* variable, const std::string& where) {
  // Each kind releases what it refers to, faulting on a reference to nothing live; every path,
  // faults included, ends by resetting the kind byte and the byte after it.
  int8_t kind = layout::load<int8_t>(variable, kVariableKind);
  if (kind == 10) {
    uint64_t ref = layout::load<uint64_t>(variable, kVariableValue);
    PictureRec* picture = ref ? findPicture(ref) : nullptr;
    if (ref && (!picture || !picture->live)) fault(where + ": a picture variable of no picture");
    if (picture && picture->live) releasePicture(ref);
  } else if (kind == 33) {
    std::optional<uint64_t> id = textOfRecord(variable + kVariableValue, where);
    if (id && *id) releaseText(*id);
  } else if (kind == 2 || kind == 24) {
    // This form holds a 32-bit text id and must carry the host-form magic value; without that
    // value, or without a live text, nothing is released.
    uint64_t id = layout::load<uint32_t>(variable, kVariableValue);
    TextRec* text = findText(id);
    if (layout::load<uint32_t>(variable, kHostFormMagic) != kHostFormMagicValue || !text ||
        !text->live) {
      fault(where + ": a host-form text variable of no text");
    } else {
      releaseText(id);
    }
  } else if (kind == 30) {
    void* handle = loadPointer(variable, 6);
    HandleRec* rec = handle ? findHandle(handle) : nullptr;
    if (handle && (!rec || !rec->live)) fault(where + ": a BLOB variable of no live handle");
    if (rec && rec->live) releaseHandle(static_cast<char**>(handle));
  } else if (kind == 38) {
    uint64_t ref = layout::load<uint64_t>(variable, kVariableValue);
    auto object = objects.find(ref);
    if (ref && (object == objects.end() || !object->second.live)) {
      fault(where + ": an object variable of no live object");
    } else if (ref) {
      object->second.live = false;
    }
  } else if (elementSize(kind) != 0) {
    releaseArrayElements(kind, variable, where);
  }
  store<int8_t>(variable, kVariableKind, 5);
  store<uint8_t>(variable, 1, 0);
}

// ---- What an address is --------------------------------------------------------------------

namespace {

bool holds(const Block& block, const unsigned char* address) {
  // The whole mapping is tested, not just size bytes, so an address in the guard or the page after
  // it is still named after its block, and placeIn then says past its end. In realistic mode map
  // is null and nothing holds.
  const auto* map = static_cast<const unsigned char*>(block.map);
  return map && address >= map && address < map + block.mapSize;
}

// Where an address lies in a value of `size` bytes (or units) that starts at offset 0.
std::string placeIn(ptrdiff_t offset, size_t size, const std::string& name) {
  // For offset 20 in a value of 16 bytes this reads "offset 20 of <name> (16 bytes), past its
  // end"; a negative offset says before its start.
  const std::string at =
      "offset " + std::to_string(offset) + " of " + name + " (" + std::to_string(size) + " bytes)";
  if (offset < 0) return at + ", before its start";
  if (static_cast<size_t>(offset) >= size) return at + ", past its end";
  return at;
}

}  // namespace

std::string Emulator::Impl::nameOfHandle(void* handle, const HandleRec& rec) const {
  // The first frame that can name the handle wins; otherwise it is named by where it was made.
  for (const Frame::Impl* frame : frames) {
    if (std::optional<std::string> name = frame->nameOfHandle(handle)) return *name;
  }
  return "a handle (made at " + rec.origin + ")";
}

std::string Emulator::Impl::nameOfText(uint64_t id, const TextRec& rec) const {
  for (const Frame::Impl* frame : frames) {
    if (std::optional<std::string> name = frame->nameOfText(id)) return "the units of " + *name;
  }
  return "the units of a text (made at " + rec.origin + ")";
}

// A disposed handle's master pointer points at its dead slot: the most recently disposed handle
// whose master pointer still holds that address is the one.
std::string Emulator::Impl::describeDisposed(int64_t slot, const void* address) const {
  const auto* dead = static_cast<const unsigned char*>(memory.deadSlot(static_cast<size_t>(slot)));
  const ptrdiff_t offset = static_cast<const unsigned char*>(address) - dead;
  // k runs from size − 1 down to 0, so (next + k) % size visits the ring from the newest release
  // to the oldest: with 4 entries and next 1, that is 2 entries back from 1, i.e. 0, 3, 2, 1.
  // Handles whose master pointer holds another dead slot are passed over.
  for (size_t k = releasedHandles.size(); k-- > 0;) {
    char** handle = releasedHandles[(nextReleasedHandle + k) % releasedHandles.size()];
    if (!handle || static_cast<const void*>(*handle) != dead) continue;
    auto found = handles.find(handle);
    // A remembered handle with no record left cannot be named, so the search ends with the general
    // message.
    if (found == handles.end()) break;
    return "offset " + std::to_string(offset) +
           " of the bytes of a handle disposed of at host call " +
           std::to_string(found->second.releasedAt) + " (made at " + found->second.origin +
           "): its master pointer was used after the dispose";
  }
  return "offset " + std::to_string(offset) +
         " of the bytes of a disposed handle: its master pointer was used after the dispose";
}

std::string Emulator::Impl::describeOldPlace(const OldPlace& place) const {
  const std::string when = " at host call " + std::to_string(place.when);
  // The tag tells what the place held: the call-cells tag is tried first, then the text bit, and
  // anything else is taken to be a handle's master pointer address.
  if (place.tag == kCellsTag) {
    return "the parameter cells of a command that had ended" + when +
           ": the address of a cell was kept past its command";
  }
  if (place.tag & kTextTag) {
    auto found = texts.find(place.tag & ~kTextTag);
    std::string name = found == texts.end() ? std::string("the units of a text")
                                            : nameOfText(found->first, found->second);
    // A text's units are left only by release or by a change, so every reason but Released is
    // described as a change.
    if (place.why == Left::Released)
      return placeIn(place.offset, place.size, name) + ", released" + when;
    return placeIn(place.offset, place.size, name) + " before its change" + when +
           ": the units' address was kept across the change (every change gives fresh units)";
  }
  char** handle = reinterpret_cast<char**>(place.tag);
  auto found = handles.find(handle);
  std::string name =
      found == handles.end() ? std::string("a handle") : nameOfHandle(handle, found->second);
  const std::string at = placeIn(place.offset, place.size, "the old place of " + name);
  switch (place.why) {
    case Left::Released:
      return placeIn(place.offset, place.size, "the bytes of " + name) + ", disposed of" + when;
    case Left::Resized:
      return at + ", which was resized" + when + ": its address was kept across the resize";
    case Left::Moved:
      break;
  }
  return at + ", which moved" + when +
         ": its address was kept across a host call (an unlocked handle moves at every one and at "
         "its last unlock; lock it while its address is kept)";
}

std::string Emulator::Impl::describeAddress(const void* address) {
  const auto* a = static_cast<const unsigned char*>(address);
  // Addresses in the first 4096 bytes are read as a null pointer plus a small offset. After that
  // the checks go from the host's fixed pages to live blocks, then call cells, then quarantined
  // old places, and the first match names the address.
  if (reinterpret_cast<uintptr_t>(a) < 4096) {
    return "a null pointer (a handle, text or result that was never made, or the answer of a host "
           "call that failed)";
  }
  const auto* noAccess = static_cast<const unsigned char*>(memory.noAccessPage());
  if (a >= noAccess && a < noAccess + 4096) {
    return "the inaccessible page that the host passes for the parameters past the declared ones "
           "and for the data pointer: a parameter that the command does not declare was used";
  }
  if (int64_t slot = memory.deadSlotOf(a); slot >= 0) return describeDisposed(slot, a);
  for (char** handle : liveHandles) {
    const HandleRec& rec = handles.at(handle);
    if (holds(rec.block, a)) {
      return placeIn(a - rec.block.data, rec.block.size, nameOfHandle(handle, rec));
    }
  }
  for (uint64_t id : liveTexts) {
    const TextRec& rec = texts.at(id);
    if (holds(rec.units, a))
      return placeIn(a - rec.units.data, rec.units.size, nameOfText(id, rec));
  }
  for (const Frame::Impl* frame : frames) {
    if (std::optional<std::string> cell = frame->describe(a)) return *cell;
  }
  OldPlace place;
  if (memory.oldPlaceOf(a, place)) return describeOldPlace(place);
  return "an address the host never gave out (the plug-in's own memory, or a pointer gone wrong)";
}

}  // namespace host
