// The report's heap figure of the binary as it is built for shipping (the
// release build links it static, with the wrap options that route its
// allocations to the count): it rises while the agent holds several
// megabytes for its clients, and falls once they have gone.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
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
// whether it is linked dynamically (a static-pie program has none);
// nullopt when it cannot be read. The file is the target's: 32- or 64-bit,
// in either byte order, whatever this test program is.
std::optional<bool> dynamicallyLinked(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char ident[EI_NIDENT] = {};
  if (!in.read(reinterpret_cast<char*>(ident), sizeof ident)) return std::nullopt;
  if (ident[EI_MAG0] != ELFMAG0 || ident[EI_MAG1] != ELFMAG1 || ident[EI_MAG2] != ELFMAG2 ||
      ident[EI_MAG3] != ELFMAG3)
    return std::nullopt;
  const bool wide = ident[EI_CLASS] == ELFCLASS64;
  if (!wide && ident[EI_CLASS] != ELFCLASS32) return std::nullopt;
  const bool big = ident[EI_DATA] == ELFDATA2MSB;
  if (!big && ident[EI_DATA] != ELFDATA2LSB) return std::nullopt;
  // An unsigned field of `size` bytes at `offset` in the file.
  auto field = [&](std::uint64_t offset, int size) -> std::optional<std::uint64_t> {
    unsigned char bytes[8] = {};
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(reinterpret_cast<char*>(bytes), size)) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) v = v << 8 | bytes[big ? i : size - 1 - i];
    return v;
  };
  const auto phoff =
      wide ? field(offsetof(Elf64_Ehdr, e_phoff), 8) : field(offsetof(Elf32_Ehdr, e_phoff), 4);
  const auto phentsize = wide ? field(offsetof(Elf64_Ehdr, e_phentsize), 2)
                              : field(offsetof(Elf32_Ehdr, e_phentsize), 2);
  const auto phnum =
      wide ? field(offsetof(Elf64_Ehdr, e_phnum), 2) : field(offsetof(Elf32_Ehdr, e_phnum), 2);
  if (!phoff || !phentsize || !phnum || *phnum == 0) return std::nullopt;
  for (std::uint64_t i = 0; i < *phnum; ++i) {
    // p_type is the first word of a program header in both classes.
    const auto type = field(*phoff + i * *phentsize, 4);
    if (!type) return std::nullopt;
    if (*type == PT_INTERP) return true;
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
