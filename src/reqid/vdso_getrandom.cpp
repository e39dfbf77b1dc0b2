#include "reqid/vdso_getrandom.hpp"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "reqid/vdso_getrandom_testing.hpp"

// The vDSO is read only where its ELF layout and getrandom's name are known;
// elsewhere every fill takes the system call.
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__)) && \
    __has_include(<sys/auxv.h>) && __has_include(<link.h>)
#define REQID_VDSO_GETRANDOM 1
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#else
#define REQID_VDSO_GETRANDOM 0
#endif

namespace reqid::vdso {
namespace {

using testing::Path;
using testing::Verdict;

using GetrandomFn = ssize_t (*)(void* buf, std::size_t len, unsigned int flags, void* state,
                                std::size_t stateLen);

// What the vDSO's getrandom reports when asked with stateLen ~0: how to map
// the states it works over.
struct OpaqueParams {
  std::uint32_t sizeOfOpaqueState;
  std::uint32_t mmapProt;
  std::uint32_t mmapFlags;
  std::uint32_t reserved[13];
};
static_assert(sizeof(OpaqueParams) == 64);

struct Vdso {
  GetrandomFn fn = nullptr;
  std::size_t stateSize = 0;  // passed back with every call
  int prot = 0, flags = 0;
  std::size_t pageSize = 0;
  std::size_t stride = 0;  // from one state to the next within a page
  std::size_t perPage = 0;
};

// States sit a cache line apart: each fill writes its state, and the serving
// threads fill at once, one per processor. Packed tight, states share cache
// lines, and threads that fill together slow each other down; a line apart,
// each fills as fast as a thread alone.
constexpr std::size_t kStateAlign = 64;

#if REQID_VDSO_GETRANDOM

#if defined(__x86_64__)
constexpr const char* kSymbol = "__vdso_getrandom";
constexpr const char* kVersion = "LINUX_2.6";
#else
constexpr const char* kSymbol = "__kernel_getrandom";
constexpr const char* kVersion = "LINUX_2.6.39";
#endif

// Far above what a vDSO holds (a dozen symbols, one version): a table that
// claims more is not read.
constexpr std::size_t kMaxSymbols = 4096;
constexpr std::size_t kMaxVersions = 64;

template <typename T>
const T* at(std::uintptr_t address) {
  return reinterpret_cast<const T*>(address);
}

// Symbols in the table: DT_HASH says so; DT_GNU_HASH leaves it to the end of
// the longest chain, the last symbol of which has bit 0 set.
std::size_t symbolCount(const std::uint32_t* hash, const std::uint32_t* gnuHash) {
  if (hash) return hash[1];
  if (!gnuHash) return 0;
  const std::uint32_t nBuckets = gnuHash[0], symOffset = gnuHash[1], bloomWords = gnuHash[2];
  const auto* buckets = reinterpret_cast<const std::uint32_t*>(
      reinterpret_cast<const ElfW(Addr)*>(gnuHash + 4) + bloomWords);
  const std::uint32_t* chains = buckets + nBuckets;
  std::uint32_t last = 0;
  for (std::uint32_t i = 0; i < nBuckets && i < kMaxSymbols; ++i) last = std::max(last, buckets[i]);
  if (last < symOffset) return symOffset;
  for (std::size_t n = 0; n < kMaxSymbols; ++n, ++last) {
    if (chains[last - symOffset] & 1) return last + 1;
  }
  return 0;
}

bool versionNamed(const ElfW(Verdef) * def, std::size_t defs, const char* strtab,
                  ElfW(Versym) index, const char* name) {
  for (std::size_t n = 0; n < defs && def; ++n) {
    if (!(def->vd_flags & VER_FLG_BASE) && (def->vd_ndx & 0x7fff) == index) {
      const auto* aux = at<ElfW(Verdaux)>(reinterpret_cast<std::uintptr_t>(def) + def->vd_aux);
      return std::strcmp(strtab + aux->vda_name, name) == 0;
    }
    def = def->vd_next ? at<ElfW(Verdef)>(reinterpret_cast<std::uintptr_t>(def) + def->vd_next)
                       : nullptr;
  }
  return false;
}

// The address of kSymbol at kVersion in the vDSO that the kernel mapped into
// this process, or nullptr.
GetrandomFn findGetrandom() {
  const std::uintptr_t base = getauxval(AT_SYSINFO_EHDR);
  if (!base) return nullptr;
  const auto* eh = at<ElfW(Ehdr)>(base);
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64)
    return nullptr;

  const auto* ph = at<ElfW(Phdr)>(base + eh->e_phoff);
  std::uintptr_t bias = 0;
  bool loaded = false;
  const ElfW(Dyn)* dyn = nullptr;
  std::size_t dynCount = 0;
  for (std::size_t i = 0; i < eh->e_phnum; ++i) {
    if (ph[i].p_type == PT_LOAD && !loaded) {
      bias = base + ph[i].p_offset - ph[i].p_vaddr;
      loaded = true;
    } else if (ph[i].p_type == PT_DYNAMIC) {
      dyn = at<ElfW(Dyn)>(base + ph[i].p_offset);
      dynCount = ph[i].p_filesz / sizeof(ElfW(Dyn));
    }
  }
  if (!loaded || !dyn) return nullptr;

  const char* strtab = nullptr;
  const ElfW(Sym)* symtab = nullptr;
  const std::uint32_t *hash = nullptr, *gnuHash = nullptr;
  const ElfW(Versym)* versym = nullptr;
  const ElfW(Verdef)* verdef = nullptr;
  std::size_t verdefs = kMaxVersions;
  for (std::size_t i = 0; i < dynCount && dyn[i].d_tag != DT_NULL; ++i) {
    const std::uintptr_t p = bias + dyn[i].d_un.d_ptr;
    switch (dyn[i].d_tag) {
      case DT_STRTAB:
        strtab = at<char>(p);
        break;
      case DT_SYMTAB:
        symtab = at<ElfW(Sym)>(p);
        break;
      case DT_HASH:
        hash = at<std::uint32_t>(p);
        break;
      case DT_GNU_HASH:
        gnuHash = at<std::uint32_t>(p);
        break;
      case DT_VERSYM:
        versym = at<ElfW(Versym)>(p);
        break;
      case DT_VERDEF:
        verdef = at<ElfW(Verdef)>(p);
        break;
      case DT_VERDEFNUM:
        verdefs = std::min<std::size_t>(dyn[i].d_un.d_val, kMaxVersions);
        break;
      default:
        break;
    }
  }
  if (!strtab || !symtab) return nullptr;
  const std::size_t count = symbolCount(hash, gnuHash);
  if (count > kMaxSymbols) return nullptr;

  for (std::size_t i = 0; i < count; ++i) {
    const ElfW(Sym)& s = symtab[i];
    const unsigned bind = ELF64_ST_BIND(s.st_info);
    if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || (bind != STB_GLOBAL && bind != STB_WEAK) ||
        s.st_shndx == SHN_UNDEF || std::strcmp(strtab + s.st_name, kSymbol) != 0)
      continue;
    // A vDSO without version tables names each function once.
    if (versym && verdef && !versionNamed(verdef, verdefs, strtab, versym[i] & 0x7fff, kVersion))
      continue;
    return reinterpret_cast<GetrandomFn>(bias + s.st_value);
  }
  return nullptr;
}

Vdso find() noexcept {
  Vdso v;
  GetrandomFn fn = findGetrandom();
  if (!fn) return v;
  OpaqueParams params{};
  if (fn(nullptr, 0, 0, &params, ~std::size_t{0}) != 0) return v;
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t stride =
      (std::size_t{params.sizeOfOpaqueState} + kStateAlign - 1) / kStateAlign * kStateAlign;
  if (page <= 0 || params.sizeOfOpaqueState == 0 || stride > static_cast<std::size_t>(page))
    return v;
  v.fn = fn;
  v.stateSize = params.sizeOfOpaqueState;
  v.prot = static_cast<int>(params.mmapProt);
  v.flags = static_cast<int>(params.mmapFlags);
  v.pageSize = static_cast<std::size_t>(page);
  v.stride = stride;
  v.perPage = v.pageSize / stride;
  return v;
}

#else

Vdso find() noexcept {
  return {};
}

#endif

// Looked up once, by the first fill of any thread.
const Vdso& theVdso() noexcept {
  static const Vdso v = find();
  return v;
}

// The states of all threads: pages mapped as the vDSO asks, carved into
// states, never unmapped; a thread takes one at its first fill and hands it
// back when it ends, for the next thread to come. One page holds as many
// states, a cache line apart, as the agent has serving threads on most
// hosts, so the states of all threads mostly take one page, where a page per
// thread would take one for each. The bookkeeping stays out of those
// pages: the kernel may zero them at any time (MAP_DROPPABLE).
class StatePool {
 public:
  void* Take(const Vdso& v) noexcept {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      void* s = free_.back();
      free_.pop_back();
      return s;
    }
    if (!page_ || used_ == v.perPage) {
      void* p = mmap(nullptr, v.pageSize, v.prot, v.flags, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      page_ = static_cast<char*>(p);
      used_ = 0;
    }
    // Room for every state handed out to come back, so that Give, at a
    // thread's end, never allocates.
    try {
      free_.reserve(handedOut_ + 1);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    ++handedOut_;
    return page_ + v.stride * used_++;
  }

  void Give(void* state) noexcept {
    std::lock_guard lock(mutex_);
    free_.push_back(state);
  }

 private:
  std::mutex mutex_;
  std::vector<void*> free_;
  char* page_ = nullptr;  // the page being carved
  std::size_t used_ = 0;  // states carved from it
  std::size_t handedOut_ = 0;
};

// Never destroyed, and not on the heap: a thread that ends while the process
// exits still hands its state back.
StatePool& pool() noexcept {
  alignas(StatePool) static unsigned char storage[sizeof(StatePool)];
  static StatePool* const p = new (storage) StatePool;
  return *p;
}

// Set when the vDSO answered with an unexpected error (or by a test): every
// fill of every thread takes the system call from then on.
std::atomic<bool> gSystemCallOnly{false};

// Plain thread-locals on the fill path (no initialisation check); the state
// goes back through tReleaser, touched once a thread has one.
constinit thread_local void* tState = nullptr;
constinit thread_local bool tTried = false;  // allocation tried (once per thread)
constinit thread_local Path tLast = Path::kNone;

struct Releaser {
  ~Releaser() {
    if (tState) pool().Give(tState);
    tState = nullptr;
    tTried = true;  // fills after this, in later thread-local destructors, take the system call
  }
};
thread_local Releaser tReleaser;

void* stateOfThisThread(const Vdso& v) noexcept {
  if (tState || tTried) return tState;
  tTried = true;
  if (!v.fn) return nullptr;
  tState = pool().Take(v);
  if (tState) {
    Releaser* r = &tReleaser;  // registers its destructor for this thread
    asm volatile("" : : "r"(r));
  }
  return tState;
}

// Reads of up to 256 bytes from the urandom source are never partial once the
// pool is ready; a signal before that is retried, as is a partial read.
constexpr int kAttempts = 100;

}  // namespace

bool fill(void* buf, std::size_t len) noexcept {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!gSystemCallOnly.load(std::memory_order_relaxed)) {
      const Vdso& v = theVdso();
      if (void* state = stateOfThisThread(v)) {
        switch (testing::judge(v.fn(buf, len, 0, state, v.stateSize), len)) {
          case Verdict::kFilled:
            tLast = Path::kVdso;
            return true;
          case Verdict::kAgain:
            continue;
          case Verdict::kSystemCallForGood:
            gSystemCallOnly.store(true, std::memory_order_relaxed);
            break;
        }
      }
    }
    const ssize_t n = ::getrandom(buf, len, 0);
    if (n == static_cast<ssize_t>(len)) {
      tLast = Path::kSystemCall;
      return true;
    }
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

namespace testing {

std::size_t stateSize() noexcept {
  return theVdso().stateSize;
}

void forceSystemCall(bool on) noexcept {
  gSystemCallOnly.store(on, std::memory_order_relaxed);
}

Path lastPath() noexcept {
  return tLast;
}

const void* stateOfThisThread() noexcept {
  return tState;
}

// The vDSO answers as the system call does, but with -errno: a whole fill, a
// partial one or EINTR (retried, as the system call's are); any other error
// (ENOSYS, or EFAULT for a state across a page) means it cannot be used.
Verdict judge(ssize_t answer, std::size_t len) noexcept {
  if (answer == static_cast<ssize_t>(len)) return Verdict::kFilled;
  if ((answer >= 0 && static_cast<std::size_t>(answer) < len) || answer == -EINTR)
    return Verdict::kAgain;
  return Verdict::kSystemCallForGood;
}

}  // namespace testing
}  // namespace reqid::vdso
