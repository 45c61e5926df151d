// The emulator's public face: life cycle of the plug-in, commands run in processes, and the
// test's view of what the host holds.
#include "emulator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include "charsets.h"
#include "emulator_impl.h"
#include "frame_impl.h"
#include "layout.h"

namespace host {

using namespace layout;

namespace {

// The start-up record is filled with this byte before the call, so a byte the plug-in writes
// outside the interface version differs from the copy taken beforehand, whatever value it writes.
constexpr unsigned char kStartupFill = 0x5C;
// Start-up selectors are -1 and -200; shut-down is -2. Only these two start-up values pass
// startupWithSelector's check.
constexpr int32_t kStartUp = -1;
constexpr int32_t kStartUpAgain = -200;
constexpr int32_t kShutDown = -2;

// Only the low 16 bits of the host version count, and the test is strictly greater. For example,
// 0x1800 (the default) gives 0x1610, 0x1600 gives 0x1400, and 0x21600 also gives 0x1400.
int32_t expectedInterfaceVersion(uint32_t hostVersion) {
  return (hostVersion & 0xFFFF) > 0x1600 ? 0x1610 : 0x1400;
}

}  // namespace

Emulator::Impl::Impl(Options o)
    : options(std::move(o)),
      memory(options.strict),
      hostVersion(options.hostVersion),
      compiledFlags(options.compiled ? kCompiledBits : 0) {
  outside.number = kOutside;
  outside.state = Process::State::Running;
}

// Only records still marked live own memory, so released handles and texts are not released twice.
// Every document still in the map has its descriptor closed.
Emulator::Impl::~Impl() {
  for (auto& [handle, rec] : handles) {
    if (rec.live) memory.release(rec.block);
  }
  for (auto& [id, rec] : texts) {
    if (rec.live) memory.release(rec.units);
  }
  for (auto& [ref, doc] : documents) close(doc.fd);
}

// The newest emulator becomes the active host. The crash report is installed only in strict mode,
// and installCrashReport installs it once per process however many emulators are made.
Emulator::Emulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  setActiveHost(impl_.get());
  if (impl_->options.strict) installCrashReport();
}

// Shut-down errors are swallowed because a destructor must not throw. The processes are stopped
// before dlclose so that no thread is left in module code. The active host is cleared only if it
// is still this one, so an emulator made later stays active.
Emulator::~Emulator() {
  try {
    if (impl_->started) shutdown();
  } catch (...) {
  }
  impl_->stopAll();
  impl_->unloading = true;
  if (impl_->module) dlclose(impl_->module);
  if (activeHost() == impl_.get()) setActiveHost(nullptr);
}

// RTLD_NOW resolves every symbol at load, so an unresolved symbol fails here rather than during a
// command. When FourDPackex is missing, the module is closed before the throw so its handle is not
// kept.
void Emulator::load(const std::string& modulePath) {
  void* module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) throw std::runtime_error("cannot load " + modulePath + ": " + dlerror());
  void* symbol = dlsym(module, "FourDPackex");
  if (!symbol) {
    dlclose(module);
    throw std::runtime_error(modulePath + " exports no FourDPackex");
  }
  impl_->module = module;
  impl_->entry = reinterpret_cast<EntryPoint>(symbol);
  impl_->unloading = false;
}

// A plug-in loaded or attached after an unload is no unload code: its host calls are answered.
void Emulator::attach(EntryPoint entry) {
  impl_->entry = entry;
  impl_->unloading = false;
}

int32_t Emulator::startup() { return startupWithSelector(kStartUp); }

// Order matters here: the host fields are stored before the snapshot, so they are not counted as
// plug-in writes. startSent is set before the call and started only after it, and the record is
// released once it has been checked.
int32_t Emulator::startupWithSelector(int32_t selector) {
  if (!impl_->entry) throw std::logic_error("no plug-in loaded or attached");
  if (selector != kStartUp && selector != kStartUpAgain) {
    throw std::invalid_argument("a start-up selector is -1 or -200");
  }
  setActiveHost(impl_.get());
  Block record = impl_->memory.allocate(kStartupSize, kStartupFill);
  store<uint32_t>(record.data, kStartupHostVersion, impl_->hostVersion);
  store<void*>(record.data, kStartupCallback, reinterpret_cast<void*>(&hostCallback));
  Bytes before(reinterpret_cast<const char*>(record.data), kStartupSize);
  impl_->startSent = true;
  impl_->shutDown = false;
  EntryPoint entry = impl_->entry;
  void* noAccess = impl_->memory.noAccessPage();
  impl_->runIn(
      1,
      [&] {
        uint64_t result = 0;
        // The data argument is the no-access page, so a plug-in that reads it at start-up crashes
        // with a report in strict mode. The local result is never read.
        entry(selector, record.data, noAccess, &result);
      },
      "start-up", false);
  int32_t written = layout::load<int32_t>(record.data, kStartupInterfaceVersion);
  // With the interface version at offset k, bytes k to k+3 are skipped. Only the first differing
  // byte is reported, so one start-up yields at most one write fault.
  for (size_t i = 0; i < kStartupSize; ++i) {
    bool interface = i >= kStartupInterfaceVersion && i < kStartupInterfaceVersion + 4;
    if (!interface && static_cast<char>(record.data[i]) != before[i]) {
      impl_->fault("start-up: the plug-in wrote byte " + std::to_string(i) +
                   " of the start-up record");
      break;
    }
  }
  // A wrong version is only a fault: start-up still counts as done, and the written value is
  // returned.
  if (written != expectedInterfaceVersion(impl_->hostVersion)) {
    impl_->fault("start-up: interface version " + std::to_string(written) + " for host version " +
                 std::to_string(impl_->hostVersion));
  }
  impl_->memory.release(record);
  impl_->started = true;
  return written;
}

// From a process's own turn (an onYield hook), the host quits while that process still waits
// inside a command: the process is not ended, and its command goes on to its end after the
// shut-down, its host calls answered.
void Emulator::shutdown() {
  if (!impl_->started) return;
  {
    // 4D ends the other processes before it quits from the first one.
    std::unique_lock<std::mutex> lock(impl_->sched);
    // me is null in the test's own thread. When shutdown is called from a process's hook, that
    // process is left out, so it is not ended under itself.
    Process* me = impl_->current();
    std::vector<int> others;
    for (auto& [number, p] : impl_->processes) {
      if (number != 1 && p.get() != me) others.push_back(number);
    }
    for (int number : others) impl_->endProcessLocked(lock, number, true);
    for (auto& [number, p] : impl_->processes) p->endsAfterShutDown = p->busy;
  }
  EntryPoint entry = impl_->entry;
  void* noAccess = impl_->memory.noAccessPage();
  // The shut-down call passes the no-access page as both params and data, so any read of them
  // faults in strict mode.
  impl_->runIn(
      1,
      [&] {
        uint64_t result = 0;
        entry(kShutDown, noAccess, noAccess, &result);
      },
      "shut-down", false);
  impl_->started = false;
  impl_->shutDown = true;
}

// Clearing entry makes later startup, start and callSelector throw logic_error until load or
// attach is called again.
void Emulator::unload() {
  if (impl_->started) shutdown();
  impl_->unloading = true;
  if (impl_->module) dlclose(impl_->module);
  impl_->module = nullptr;
  impl_->entry = nullptr;
}

bool Emulator::started() const { return impl_->started; }
uint32_t Emulator::hostVersion() const { return impl_->hostVersion; }
void Emulator::setHostVersion(uint32_t version) { impl_->hostVersion = version; }

// The file is read on first use and cached. If Manifest::load throws, nothing is cached, so the
// next call tries again.
const Manifest& Emulator::manifest() const {
  if (impl_->options.manifestPath.empty()) return Manifest::builtIn();
  if (!impl_->ownManifest) impl_->ownManifest = Manifest::load(impl_->options.manifestPath);
  return *impl_->ownManifest;
}

// ---- Commands -------------------------------------------------------------------------------

Outcome Emulator::call(std::string_view name, std::vector<Value> args, int process) {
  // After the wait, throwIfStopped turns a fault seen during the command into HostFault when
  // stopAtFirstFault is on.
  Pending pending = start(name, std::move(args), process);
  impl_->waitFor(pending.state_->job);
  impl_->throwIfStopped();
  // Nobody else holds this pending: its outcome moves out instead of copying a long text.
  return std::move(pending.state_->outcome);
}

// A default-constructed Pending has no state and is never done.
bool Emulator::Pending::done() const { return state_ && state_->job && state_->job->done; }

// The checks run in this order: stopped, unknown command, then no entry, so an unknown name throws
// invalid_argument even when no plug-in is loaded. The job captures impl, frame and state by value
// because a queued job runs after this function has returned.
Emulator::Pending Emulator::start(std::string_view name, std::vector<Value> args, int process) {
  impl_->throwIfStopped();
  const CommandSpec* spec = manifest().find(name);
  if (!spec) throw std::invalid_argument("no command " + std::string(name));
  if (!impl_->entry) throw std::logic_error("no plug-in loaded or attached");
  auto frame = std::make_shared<Frame::Impl>(*impl_, spec->params, spec->result, spec->name);
  frame->command = true;
  frame->build(args);
  auto state = std::make_shared<PendingState>();
  Impl* impl = impl_.get();
  int32_t selector = spec->selector;
  const std::string command = spec->name;
  auto job = [impl, frame, state, selector, command] {
    const bool strict = impl->options.strict;
    const std::vector<int> descriptors =
        strict ? Impl::openDescriptorNumbers() : std::vector<int>{};
    const auto started = std::chrono::steady_clock::now();
    // The clock covers only the entry call. Building the frame before it and reading the cells
    // after it are left out of elapsed.
    impl->entry(selector, frame->array.data, impl->memory.noAccessPage(), frame->resultArea.data);
    Outcome outcome;
    outcome.elapsed = std::chrono::steady_clock::now() - started;
    if (strict) impl->noteDescriptors(descriptors, command);
    // Before the cells are read and released: a BLOB cell's handle left locked is the command's
    // fault too.
    if (impl->options.strict) frame->checkLocksLeft(impl->current()->number);
    // Cells are numbered from 1, so params[0] holds parameter 1. They are read before settle,
    // which may release what the cells hold.
    for (size_t i = 1; i <= frame->specs.size(); ++i) outcome.params.push_back(frame->read(i));
    outcome.result = frame->readResult();
    frame->settle();
    // The guard checks and the store of the outcome run under the state lock, so the test thread
    // never sees a half-written outcome.
    std::lock_guard<std::recursive_mutex> lock(impl->state);
    // Strict checks only: the guards of the live objects.
    if (impl->options.strict) impl->checkGuards();
    state->outcome = std::move(outcome);
  };
  Process* me = impl_->current();
  Pending pending;
  pending.state_ = state;
  // When this thread already is the target process (a hook in its turn), the job runs here as a
  // nested call instead of being queued behind the command that it is inside.
  if (me && me->number == process) {
    state->job = std::make_shared<JobState>();
    job();
    state->job->done = true;
  } else {
    state->job = impl_->enqueue(process, job, spec->name, true);
  }
  return pending;
}

// The outcome is copied rather than moved, unlike in call, so the same Pending can be waited on
// again.
Outcome Emulator::wait(Pending& pending) {
  if (!pending.state_) throw std::logic_error("wait for a command never started");
  impl_->waitFor(pending.state_->job);
  impl_->throwIfStopped();
  return pending.state_->outcome;
}

void Emulator::run(int process, const std::function<void()>& fn) {
  impl_->throwIfStopped();
  impl_->runIn(process, fn, "", false);
  impl_->throwIfStopped();
}

// With no frame, both params and result are the no-access page, so a selector that must read
// nothing crashes with a report if it reads anything.
void Emulator::callSelector(int32_t selector, Frame* frame) {
  if (!impl_->entry) throw std::logic_error("no plug-in loaded or attached");
  EntryPoint entry = impl_->entry;
  void* noAccess = impl_->memory.noAccessPage();
  void* params = frame ? static_cast<void*>(frame->parameters()) : noAccess;
  void* result = frame ? frame->result() : noAccess;
  impl_->throwIfStopped();
  impl_->runIn(
      1, [&] { entry(selector, params, noAccess, result); }, "selector " + std::to_string(selector),
      false);
  impl_->throwIfStopped();
}

Frame Emulator::makeFrame(const std::vector<ParamSpec>& params, const std::vector<Value>& args,
                          Kind result) {
  auto frame = std::make_unique<Frame::Impl>(*impl_, params, result, "frame");
  frame->build(args);
  return Frame(std::move(frame));
}

// ---- Processes ------------------------------------------------------------------------------

void Emulator::endProcess(int process) {
  // The self-end check comes before the scheduler lock is taken.
  Process* me = impl_->current();
  if (me && me->number == process) throw std::logic_error("a process cannot end itself");
  std::unique_lock<std::mutex> lock(impl_->sched);
  impl_->endProcessLocked(lock, process, true);
}

// k counts from the process's yields now. For example, with 10 yields so far and k = 3, the hook
// runs at yield 13.
void Emulator::onYield(int process, int64_t k, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(impl_->sched);
  Process& p = impl_->processLocked(process);
  p.hooks.push_back(YieldHook{p.yields + k, std::move(fn)});
}

// An unknown process answers 0 and is not created.
int64_t Emulator::yields(int process) const {
  std::lock_guard<std::mutex> lock(impl_->sched);
  auto found = impl_->processes.find(process);
  return found == impl_->processes.end() ? 0 : found->second->yields;
}

// ---- Failure injection and the test's view --------------------------------------------------

void Emulator::refuse(Refusal what, int64_t nth) {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  // Refusals accumulate: several can be pending at once, each waiting for its own n-th request.
  impl_->refusals.emplace_back(what, nth);
}

void Emulator::clearRefusals() {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  impl_->refusals.clear();
}

void Emulator::capHandleSize(int64_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  impl_->handleCap = bytes;
}

namespace {

// Only the first kMaxListed entries are listed, but the caller still counts every object past
// them.
void list(LiveCounts& counts, const std::string& what, const std::string& origin) {
  if (counts.made.size() < LiveCounts::kMaxListed)
    counts.made.push_back(what + " made at " + origin);
}

}  // namespace

// Handles and texts are taken from the live sets, while pictures and objects are filtered from
// their full maps by the live flag. In every case only those the plug-in owns are counted.
LiveCounts Emulator::live() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  LiveCounts counts;
  for (char** h : impl_->liveHandles) {
    const HandleRec& rec = impl_->handles.at(h);
    if (rec.owner != Owner::Plugin) continue;
    ++counts.handles;
    list(counts, "a handle of " + std::to_string(rec.block.size) + " bytes", rec.origin);
  }
  for (uint64_t id : impl_->liveTexts) {
    const TextRec& rec = impl_->texts.at(id);
    if (rec.owner != Owner::Plugin) continue;
    ++counts.texts;
    list(counts, "a text of " + std::to_string(rec.length) + " units", rec.origin);
  }
  for (auto& [r, rec] : impl_->pictures) {
    if (!rec.live || rec.owner != Owner::Plugin) continue;
    ++counts.pictures;
    list(counts, "a picture", rec.origin);
  }
  for (auto& [r, rec] : impl_->objects) {
    if (!rec.live || rec.owner != Owner::Plugin) continue;
    ++counts.objects;
    list(counts, "an object", rec.origin);
  }
  // Documents are counted whatever their owner and are not listed in made.
  counts.documents = static_cast<int64_t>(impl_->documents.size());
  return counts;
}

std::vector<std::string> Emulator::faults() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  // The count of dropped faults becomes one extra line, for example "and 3 faults more, not kept".
  std::vector<std::string> all = impl_->faults;
  if (impl_->faultsNotKept > 0) {
    all.push_back("and " + std::to_string(impl_->faultsNotKept) + " faults more, not kept");
  }
  return all;
}

void Emulator::clearFaults() {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  impl_->faults.clear();
  impl_->faultsNotKept = 0;
  // Clearing stopped as well lets an emulator halted by stopAtFirstFault run plug-in code again.
  impl_->stopped = false;
  impl_->stoppedBy.clear();
}

void Emulator::stopAtFirstFault(bool stop, std::function<void()> onStop) {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  impl_->stopAtFault = stop;
  impl_->onStop = std::move(onStop);
  // Turning stop on with faults already recorded stops at once on the oldest one. Turning it off
  // un-stops but keeps the faults.
  if (stop && !impl_->faults.empty()) impl_->stopAt(impl_->faults.front());
  if (!stop) impl_->stopped = false;
}

void Emulator::reportFault(const std::string& fault) { impl_->fault(fault); }

int64_t Emulator::entryCount(int32_t entry) const {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  auto found = impl_->counts.find(entry);
  // An entry never called since the last resetTrace answers 0.
  return found == impl_->counts.end() ? 0 : found->second;
}

std::vector<int32_t> Emulator::trace() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  return impl_->trace;
}

void Emulator::resetTrace() {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  impl_->trace.clear();
  impl_->counts.clear();
}

void Emulator::setCurrentRecord(int16_t table, const Bytes& image) {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  // Each table keeps one image; setting it again replaces the old one.
  impl_->records[table] = image;
}

std::optional<Bytes> Emulator::currentRecord(int16_t table) const {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  auto found = impl_->records.find(table);
  if (found == impl_->records.end()) return std::nullopt;
  return found->second;
}

void Emulator::setCompiled(bool compiled) {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  impl_->compiledFlags = compiled ? kCompiledBits : 0;
}

void Emulator::setCompiledFlags(int64_t flags) {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  impl_->compiledFlags = flags;
}

std::vector<std::string> Emulator::openDocuments() const {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  std::vector<std::string> paths;
  for (auto& [ref, doc] : impl_->documents) paths.push_back(doc.path);
  return paths;
}

std::string Emulator::descriptorOrigin(int fd) const {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  auto found = impl_->descriptorOrigins.find(fd);
  // Descriptors never noted, including those already open before a command, answer empty.
  if (found == impl_->descriptorOrigins.end()) return std::string();
  // Closed since, and the number taken again by something else.
  if (Impl::descriptorTarget(fd) != found->second.first) return std::string();
  return found->second.second;
}

std::string Emulator::Impl::descriptorTarget(int fd) {
  // readlink writes no terminating NUL, so the string takes exactly n bytes. A failed read answers
  // empty, and a target longer than the buffer is cut to 4096 bytes.
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::vector<int> Emulator::Impl::openDescriptorNumbers() {
  std::vector<int> open;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return open;
  // The directory's own descriptor exists only for this listing, so it is left out. The "." and
  // ".." entries are skipped by the check on the first character.
  const int own = dirfd(folder);
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) open.push_back(fd);
  }
  closedir(folder);
  // The list is sorted because noteDescriptors looks numbers up with binary_search in both lists.
  std::sort(open.begin(), open.end());
  return open;
}

// A descriptor that another thread (a peer) opened meanwhile is named too: a leak report reads
// it as "opened while the command ran".
void Emulator::Impl::noteDescriptors(const std::vector<int>& before, const std::string& command) {
  const std::vector<int> after = openDescriptorNumbers();
  std::lock_guard<std::recursive_mutex> lock(state);
  // Origins of descriptors that have closed are forgotten first. A descriptor open both before and
  // after keeps the origin it already had.
  for (auto it = descriptorOrigins.begin(); it != descriptorOrigins.end();) {
    it = std::binary_search(after.begin(), after.end(), it->first) ? std::next(it)
                                                                   : descriptorOrigins.erase(it);
  }
  // For example, with before {0,1,2} and after {0,1,2,7}, only descriptor 7 is named, along with
  // its current link target so a later reuse of the number is detected.
  for (int fd : after) {
    if (std::binary_search(before.begin(), before.end(), fd)) continue;
    std::string where = command;
    if (Process* p = current()) where += " in process " + std::to_string(p->number);
    where += " (ended at host call " + std::to_string(hostCalls) + ")";
    descriptorOrigins[fd] = {descriptorTarget(fd), where};
  }
}

void Emulator::closeDocuments() {
  std::lock_guard<std::recursive_mutex> lock(impl_->state);
  // Descriptors are closed before the map is cleared, so none stays open without a record.
  for (auto& [ref, doc] : impl_->documents) close(doc.fd);
  impl_->documents.clear();
}

Bytes Emulator::convert(const Bytes& source, int32_t from, int32_t to) {
  if (!charsets::known(from) || !charsets::known(to)) {
    throw std::invalid_argument("unknown character set");
  }
  // The buffer allows 4 bytes per source byte plus 4, for example 44 bytes for a 10-byte source,
  // and is then cut to what the conversion wrote.
  Bytes out(source.size() * 4 + 4, '\0');
  charsets::Converted done =
      charsets::convert(reinterpret_cast<const unsigned char*>(source.data()), source.size(), from,
                        reinterpret_cast<unsigned char*>(out.data()), out.size(), to);
  out.resize(done.written);
  return out;
}

}  // namespace host
