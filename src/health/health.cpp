#include "health/health.hpp"

#include <sched.h>
#include <sys/utsname.h>

#include <charconv>
#include <fstream>
#include <iterator>

#include "allocstats/allocstats.hpp"
#include "health/detail.hpp"
#include "jsontext/jsontext.hpp"

namespace health {
namespace {

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#elif defined(__arm__)
constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kArch = "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr const char* kArch = "ppc64le";
#elif defined(__s390x__)
constexpr const char* kArch = "s390x";
#else
#error "unknown target architecture: add its conventional short name"
#endif

#if defined(__linux__)
constexpr const char* kOS = "linux";
#else
#error "only Linux is supported"
#endif

unsigned countAffinity() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// Counted once, when the process starts; later changes are not seen.
const unsigned gProcessorsAtStart = countAffinity();

void appendDecimal(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendField(std::string& out, const char* key, const std::string& value) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
  jsontext::AppendString(out, value);
}

}  // namespace

std::string hostName() {
  struct utsname u;
  if (uname(&u) == 0 && u.nodename[0] != '\0') return u.nodename;
  std::ifstream in("/proc/sys/kernel/hostname", std::ios::binary);
  if (!in) return {};
  std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

unsigned UsableProcessors() noexcept {
  return gProcessorsAtStart;
}

std::uint64_t heapBytesInUse() noexcept {
  // Counted at the allocator as blocks come and go, so a report costs the
  // same however fragmented the heap is and waits for no arena lock; walking
  // the heap with mallinfo2 instead took each arena's lock for a time that
  // grew with its free chunks, and after a burst of connections held every
  // allocation of every thread behind each report (171k req/s fell to 28k).
  return allocstats::LiveBytes();
}

HealthInfo makeHealthInfo(std::string hostname, unsigned cpus, std::uint64_t heapBytes) {
  HealthInfo info;
  info.Hostname = std::move(hostname);
  info.OS = kOS;
  info.Arch = kArch;
  appendDecimal(info.CPU, cpus);
  appendDecimal(info.Memory, heapBytes >> 20);
  info.Memory.append(" MB");
  return info;
}

HealthInfo healthCheck() {
  std::string host = hostName();
  std::uint64_t heap = heapBytesInUse();
  return makeHealthInfo(std::move(host), UsableProcessors(), heap);
}

void appendJson(std::string& out, const HealthInfo& info) {
  out.push_back('{');
  appendField(out, "Hostname", info.Hostname);
  out.push_back(',');
  appendField(out, "OS", info.OS);
  out.push_back(',');
  appendField(out, "Arch", info.Arch);
  out.push_back(',');
  appendField(out, "CPU", info.CPU);
  out.push_back(',');
  appendField(out, "Memory", info.Memory);
  out.push_back('}');
}

void Handle(httpmsg::ResponseWriter& w, const httpmsg::Request&) {
  const HealthInfo info = healthCheck();
  // One buffer per thread, reused: the report is encoded whole, then handed
  // over in a single write so that the server frames it with Content-Length.
  thread_local std::string body;
  body.clear();
  appendJson(body, info);
  body.push_back('\n');
  w.Write(body);
}

std::string String(const HealthInfo& info) {
  std::string s = "HealthInfo{Hostname=";
  s.append(info.Hostname).append(", OS=").append(info.OS).append(", Arch=").append(info.Arch);
  s.append(", CPU=").append(info.CPU).append(", Memory=").append(info.Memory).append("}");
  return s;
}

}  // namespace health
