// Inside the health report: the pieces that healthCheck and Handle are made
// of, for this directory's tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>

#include "health/health.hpp"

namespace health {

// The record for given facts: CPU in decimal, Memory as whole mebibytes + " MB".
HealthInfo makeHealthInfo(std::string hostname, unsigned cpus, std::uint64_t heapBytes);
// Appends the record's JSON text (no line feed).
void appendJson(std::string& out, const HealthInfo& info);

// Facts of this host and process.
std::string hostName();
std::uint64_t heapBytesInUse() noexcept;

}  // namespace health
