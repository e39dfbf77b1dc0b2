// When OpenSSL learns the processor's features. Its x86-64 library asks the
// processor (cpuid, about ten times) from its .init section, at every start
// of any program that links it statically, whether the program ever makes a
// TLS connection or not. In a virtual machine each cpuid leaves the guest:
// 6 µs apiece on a Firecracker host, 0.1-0.17 ms for a start. The agent
// mostly talks to its daemon over a Unix socket and never needs them, so
// where the library is linked statically that early call is skipped and the
// features are read before the first TLS context instead.
#pragma once

namespace dockerclient::detail {

// cpuFeaturesForTls makes sure that OpenSSL knows the processor's features
// (AES-NI, AVX and the like) before a TLS context is made; it does no more
// than OpenSSL's own initialisation would, and nothing the second time.
void cpuFeaturesForTls() noexcept;

// cpuFeaturesDeferred tells whether this program skipped OpenSSL's call from
// its .init section (true only in a static link on x86-64).
bool cpuFeaturesDeferred() noexcept;

}  // namespace dockerclient::detail
