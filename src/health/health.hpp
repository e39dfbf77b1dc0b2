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

// healthCheck gathers the facts afresh; Handle writes what it gives.
HealthInfo healthCheck();
// UsableProcessors is the number of processors in the affinity mask at
// start-up, at least 1.
unsigned UsableProcessors() noexcept;

}  // namespace health
