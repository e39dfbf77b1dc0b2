// The report's heap figure of the binary as it is built for shipping (the
// release build links it static, with the wrap options that route its
// allocations to the count): it rises while the agent holds several
// megabytes for its clients, and falls once they have gone.
#include <elf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/agent.hpp"
#include "support/http.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Agent;
using testsupport::Client;

#ifdef HOSTAGENT_STATIC_AGENT
// Whether the ELF file at `path` asks for a program interpreter, that is,
// whether it is linked dynamically; nullopt when it cannot be read.
std::optional<bool> dynamicallyLinked(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return std::nullopt;
  if (eh.e_ident[EI_CLASS] != ELFCLASS64) return std::nullopt;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    in.seekg(
        static_cast<std::streamoff>(eh.e_phoff + static_cast<std::uint64_t>(i) * eh.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) return std::nullopt;
    if (ph.p_type == PT_INTERP) return true;
  }
  return false;
}
#endif

// The report's Memory figure in MB, or -1 when no report came.
long reportedMegabytes(int port) {
  const std::string answer =
      testsupport::Exchange(port, "GET /health HTTP/1.1\r\nHost: agent\r\n\r\n");
  static const std::regex memory("\"Memory\":\"([0-9]+) MB\"");
  std::smatch m;
  if (!std::regex_search(answer, m, memory)) return -1;
  return std::stol(m[1].str());
}

// Asks for the figure until `good` holds for it, within 20 s; the last one.
template <class F>
long reportedUntil(int port, F good) {
  long mb = -1;
  for (int i = 0; i < 400; ++i) {
    mb = reportedMegabytes(port);
    if (mb >= 0 && good(mb)) break;
    std::this_thread::sleep_for(50ms);
  }
  return mb;
}

TEST(HeapReport, RisesWithHeldHeadsAndFallsWhenTheyClose) {
#ifdef HOSTAGENT_STATIC_AGENT
  EXPECT_EQ(dynamicallyLinked(testsupport::AgentBinary()), std::optional<bool>(false))
      << "the release build ships a static agent";
#endif
  const int port = testsupport::FreePort();
  Agent agent({.env = {{"PORT", std::to_string(port)}, {"LOG_LEVEL", "Warn"}}});
  ASSERT_TRUE(agent.WaitForPort(port));
  const long base = reportedMegabytes(port);
  ASSERT_GE(base, 0);

  // Sixteen heads of 600 KB that never end: each holds a read buffer of
  // 1 MB in the agent, which waits for the rest of its head.
  constexpr int kHeads = 16;
  const std::string head =
      "GET /health HTTP/1.1\r\nHost: agent\r\nX-Pad: " + std::string(600 * 1024, 'p');
  std::vector<Client> held;
  for (int i = 0; i < kHeads; ++i) {
    held.push_back(Client::Connect(static_cast<unsigned short>(port)));
    ASSERT_TRUE(held.back().valid());
    ASSERT_TRUE(held.back().Send(head));
  }
  const long holding = reportedUntil(port, [&](long mb) { return mb >= base + 12; });
  EXPECT_GE(holding, base + 12) << "from " << base << " MB";
  EXPECT_LE(holding, base + 24) << "from " << base << " MB";

  held.clear();
  const long after = reportedUntil(port, [&](long mb) { return mb <= base + 1; });
  EXPECT_LE(after, base + 1) << "from " << holding << " MB, " << base << " MB at first";
  EXPECT_TRUE(agent.Running());
}

}  // namespace
