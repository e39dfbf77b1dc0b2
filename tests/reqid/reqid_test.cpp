// The system source: both ways to the kernel's generator (vDSO and system
// call) give version 4 identifiers of fresh bytes, the vDSO is taken where the
// kernel exports getrandom there, and concurrent threads each use a state of
// their own.
#include "reqid/reqid.hpp"

#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reqid/vdso_getrandom_testing.hpp"

namespace {

namespace vt = reqid::vdso::testing;
using vt::Path;
using vt::Verdict;

class SystemRandom : public ::testing::Test {
 protected:
  void TearDown() override { vt::forceSystemCall(false); }
};

bool vdsoFound() {
  return vt::stateSize() != 0;
}

TEST_F(SystemRandom, BothPathsDrawVersionFourIdentifiersOfFreshBytes) {
  struct Case {
    const char* name;
    bool forceSystemCall;
    Path path;
  } cases[] = {
      {"default", false, vdsoFound() ? Path::kVdso : Path::kSystemCall},
      {"system call forced", true, Path::kSystemCall},
  };
  constexpr int kDraws = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::forceSystemCall(c.forceSystemCall);
    std::set<std::array<std::uint8_t, 16>> ids;
    // Every bit but the six fixed ones is seen both set and clear (each misses
    // with odds 2^-199): all 16 bytes are filled, and afresh each time.
    std::array<std::uint8_t, 16> any{}, all;
    all.fill(0xff);
    for (int i = 0; i < kDraws; ++i) {
      auto id = reqid::Draw(reqid::systemRandom());
      ASSERT_TRUE(id);
      EXPECT_EQ(vt::lastPath(), c.path);
      ids.insert(id->bytes);
      for (std::size_t b = 0; b < 16; ++b) {
        any[b] |= id->bytes[b];
        all[b] &= id->bytes[b];
      }
    }
    EXPECT_EQ(ids.size(), std::size_t{kDraws});
    std::array<std::uint8_t, 16> anyWant, allWant{};
    anyWant.fill(0xff);
    anyWant[6] = 0x4f;  // version 4
    anyWant[8] = 0xbf;  // variant 10
    allWant[6] = 0x40;
    allWant[8] = 0x80;
    EXPECT_EQ(any, anyWant);
    EXPECT_EQ(all, allWant);
  }
}

struct Kernel {
  std::string release;
  int version = 0;  // major * 1000 + minor
};

Kernel runningKernel() {
  utsname u;
  int major = 0, minor = 0;
  if (uname(&u) != 0) return {};
  if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return {u.release};
  return {u.release, major * 1000 + minor};
}

TEST_F(SystemRandom, TakesTheVdsoWhereTheKernelExportsGetrandom) {
  if (!vdsoFound()) {
    const Kernel k = runningKernel();
#if defined(HOSTAGENT_EMULATOR)
    const bool expected = false;  // qemu-user: no vDSO, or one of its own
#elif defined(__x86_64__)
    const bool expected = k.version >= 6011 && getauxval(AT_SYSINFO_EHDR) != 0;
#elif defined(__aarch64__)
    const bool expected = k.version >= 6012 && getauxval(AT_SYSINFO_EHDR) != 0;
#else
    const bool expected = false;
#endif
    ASSERT_FALSE(expected) << "the kernel (" << k.release << ") exports getrandom from its "
                           << "vDSO, but it was not found";
    GTEST_SKIP() << "no getrandom in this process's vDSO (kernel " << k.release
                 << (getauxval(AT_SYSINFO_EHDR) ? "" : ", no vDSO at all")
                 << "): identifiers come from the system call";
  }
  ASSERT_TRUE(reqid::Draw(reqid::systemRandom()));
  EXPECT_EQ(vt::lastPath(), Path::kVdso);
  EXPECT_NE(vt::stateOfThisThread(), nullptr);
}

TEST_F(SystemRandom, ConcurrentThreadsEachUseAStateOfTheirOwn) {
  constexpr int kThreads = 8, kDraws = 1000;
  std::vector<std::vector<reqid::RequestId>> drawn(kThreads);
  std::vector<const void*> states(kThreads);
  std::vector<Path> paths(kThreads);
  {
    // All draw at once, and all are still there when their states are read,
    // so that none could have handed its state on.
    std::barrier sync(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        sync.arrive_and_wait();
        for (int i = 0; i < kDraws; ++i) {
          if (auto id = reqid::Draw(reqid::systemRandom())) drawn[t].push_back(*id);
        }
        states[t] = vt::stateOfThisThread();
        paths[t] = vt::lastPath();
        sync.arrive_and_wait();
      });
    }
  }
  std::set<std::array<std::uint8_t, 16>> ids;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(drawn[t].size(), std::size_t{kDraws});
    EXPECT_EQ(paths[t], vdsoFound() ? Path::kVdso : Path::kSystemCall);
    for (const auto& id : drawn[t]) ids.insert(id.bytes);
  }
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kDraws});

  if (!vdsoFound()) return;
  // Distinct, apart by a whole state, none across a page.
  const std::size_t size = vt::stateSize();
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::vector<std::uintptr_t> at;
  for (const void* s : states) at.push_back(reinterpret_cast<std::uintptr_t>(s));
  std::sort(at.begin(), at.end());
  EXPECT_NE(at.front(), 0u);
  for (std::size_t i = 0; i < at.size(); ++i) EXPECT_LE(at[i] % page + size, page);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], size);
  // A thread that ends hands its state to the next one.
  const void* next = nullptr;
  std::thread([&] {
    reqid::Draw(reqid::systemRandom());
    next = vt::stateOfThisThread();
  }).join();
  EXPECT_NE(std::find(states.begin(), states.end(), next), states.end());
}

TEST(VdsoAnswer, IsJudgedAsTheSystemCallsIs) {
  struct Case {
    ssize_t answer;
    std::size_t len;
    Verdict verdict;
  } cases[] = {
      {16, 16, Verdict::kFilled},
      {0, 0, Verdict::kFilled},
      {4096, 4096, Verdict::kFilled},
      {8, 16, Verdict::kAgain},
      {0, 16, Verdict::kAgain},
      {-EINTR, 16, Verdict::kAgain},
      {17, 16, Verdict::kSystemCallForGood},
      {-ENOSYS, 16, Verdict::kSystemCallForGood},
      {-EFAULT, 16, Verdict::kSystemCallForGood},
      {-EAGAIN, 16, Verdict::kSystemCallForGood},
      {-1, 16, Verdict::kSystemCallForGood},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vt::judge(c.answer, c.len), c.verdict) << c.answer << " for " << c.len;
  }
}

}  // namespace
