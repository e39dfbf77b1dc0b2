// The health report: five facts about the host and the process, gathered
// afresh for every request and written as one JSON object.
#pragma once

#include <cstdint>
#include <string>

#include "httpmsg/httpmsg.hpp"

namespace health {

struct HealthInfo {
  std::string Hostname;
  std::string OS;
  std::string Arch;
  std::string CPU;
  std::string Memory;
  friend bool operator==(const HealthInfo&, const HealthInfo&) = default;
};

// "HealthInfo{Hostname=..., OS=..., Arch=..., CPU=..., Memory=...}", fields unquoted.
std::string String(const HealthInfo& info);

// The route's handler: writes the report and a line feed in one write; sets no
// status and no header.
void Handle(httpmsg::ResponseWriter& w, const httpmsg::Request& r);

// Used by Handle, and by tests of this directory.
HealthInfo healthCheck();
// The record for given facts: CPU in decimal, Memory as whole mebibytes + " MB".
HealthInfo makeHealthInfo(std::string hostname, unsigned cpus, std::uint64_t heapBytes);
// Appends the record's JSON text (no line feed).
void appendJson(std::string& out, const HealthInfo& info);

// Facts of this host and process.
std::string hostName();
unsigned UsableProcessors() noexcept;  // affinity mask at start-up, at least 1
std::uint64_t heapBytesInUse() noexcept;

}  // namespace health
