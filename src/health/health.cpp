#include "health/health.hpp"

#include <sched.h>
#include <sys/utsname.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "allocstats/allocstats.hpp"
#include "health/detail.hpp"
#include "jsontext/jsontext.hpp"

namespace health {
namespace {

#if defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::string_view kArch = "ppc64le";
#elif defined(__s390x__)
constexpr std::string_view kArch = "s390x";
#else
#error "unknown target architecture: add its conventional short name"
#endif

#if defined(__linux__)
constexpr std::string_view kOS = "linux";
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

// Writes `"key":` and the value as a JSON string; `key` needs no escape.
template <std::size_t N>
char* writeField(char* to, const char (&key)[N], std::string_view value) noexcept {
  *to++ = '"';
  std::memcpy(to, key, N - 1);
  to += N - 1;
  *to++ = '"';
  *to++ = ':';
  return jsontext::WriteString(to, value);
}

// Assigns into kept strings: a thread's report reuses their storage, so a
// host name longer than the inline capacity costs no allocation per request.
void readHostName(std::string& name) {
  struct utsname u;
  if (uname(&u) == 0 && u.nodename[0] != '\0') {
    name.assign(u.nodename);
    return;
  }
  name.clear();
  std::ifstream in("/proc/sys/kernel/hostname", std::ios::binary);
  if (!in) return;
  name.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!name.empty() && name.back() == '\n') name.pop_back();
}

void fillFacts(HealthInfo& info, unsigned cpus, std::uint64_t heapBytes) {
  info.OS.assign(kOS);
  info.Arch.assign(kArch);
  // Each number is formatted in place and assigned once.
  constexpr std::size_t kDigits = 20;  // the most that a 64-bit number takes
  char text[kDigits + 3];
  info.CPU.assign(text, std::to_chars(text, text + kDigits, cpus).ptr);
  char* end = std::to_chars(text, text + kDigits, heapBytes >> 20).ptr;
  std::memcpy(end, " MB", 3);
  info.Memory.assign(text, end + 3);
}

// The facts in the order that healthCheck gathers them: the host name, then
// the heap figure.
void gather(HealthInfo& info) {
  readHostName(info.Hostname);
  const std::uint64_t heap = heapBytesInUse();
  fillFacts(info, UsableProcessors(), heap);
}

}  // namespace

std::string hostName() {
  std::string name;
  readHostName(name);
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
  // allocation of every thread behind each report.
  return allocstats::LiveBytes();
}

HealthInfo makeHealthInfo(std::string hostname, unsigned cpus, std::uint64_t heapBytes) {
  HealthInfo info;
  info.Hostname = std::move(hostname);
  fillFacts(info, cpus, heapBytes);
  return info;
}

HealthInfo healthCheck() {
  HealthInfo info;
  gather(info);
  return info;
}

void appendJson(std::string& out, const HealthInfo& info) {
  // Sized for the worst case and written through one cursor: five fields
  // appended piece by piece, each append checking its room and perhaps
  // growing the string, were a large part of the user-space work of a
  // request.
  constexpr std::size_t kFrame = sizeof R"({"Hostname":,"OS":,"Arch":,"CPU":,"Memory":})";
  const std::size_t start = out.size();
  out.resize(start + kFrame +
             jsontext::MaxStringBytes(info.Hostname.size() + info.OS.size() + info.Arch.size() +
                                      info.CPU.size() + info.Memory.size()) +
             4 * jsontext::MaxStringBytes(0));
  char* to = out.data() + start;
  *to++ = '{';
  to = writeField(to, "Hostname", info.Hostname);
  *to++ = ',';
  to = writeField(to, "OS", info.OS);
  *to++ = ',';
  to = writeField(to, "Arch", info.Arch);
  *to++ = ',';
  to = writeField(to, "CPU", info.CPU);
  *to++ = ',';
  to = writeField(to, "Memory", info.Memory);
  *to++ = '}';
  out.resize(static_cast<std::size_t>(to - out.data()));
}

void Handle(httpmsg::ResponseWriter& w, const httpmsg::Request&) {
  // What healthCheck gives, gathered into the thread's kept record. One
  // buffer per thread, reused: the report is encoded whole, then handed over
  // in a single write so that the server frames it with Content-Length.
  thread_local HealthInfo info;
  gather(info);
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
