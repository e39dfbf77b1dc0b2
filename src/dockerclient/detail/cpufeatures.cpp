// OpenSSL's processor features, read on first need (cpufeatures.hpp).
//
// The one place that touches OpenSSL's inside: its OPENSSL_cpuid_setup,
// which the static x86-64 library calls from .init and again from its own
// initialisation (ossl_init_base, before the first context). The link wraps
// that symbol (--wrap, set by CMake only for a static OpenSSL 3 on x86-64),
// and the wrapper lets every call through except those that come before the
// program's constructors, which only the .init section makes. The real
// function keeps a flag of its own, so later calls cost nothing.
#include "dockerclient/detail/cpufeatures.hpp"

#ifdef HOSTAGENT_DEFER_CPU_FEATURES
#include <openssl/opensslv.h>

#if OPENSSL_VERSION_MAJOR != 3
#error "the deferral of OPENSSL_cpuid_setup is checked against OpenSSL 3 only"
#endif

extern "C" void __real_OPENSSL_cpuid_setup(void);  // NOLINT: named by the linker

namespace {

bool constructorsRan = false;
bool skipped = false;

// Priority 101 runs before every constructor of the default priority, so
// before any code that could use OpenSSL.
__attribute__((constructor(101))) void noteConstructors() {
  constructorsRan = true;
}

}  // namespace

extern "C" void __wrap_OPENSSL_cpuid_setup(void) {  // NOLINT: named by the linker
  if (!constructorsRan) {
    skipped = true;
    return;
  }
  __real_OPENSSL_cpuid_setup();
}

namespace dockerclient::detail {

void cpuFeaturesForTls() noexcept {
  __real_OPENSSL_cpuid_setup();
}

bool cpuFeaturesDeferred() noexcept {
  return skipped;
}

}  // namespace dockerclient::detail

#else  // OpenSSL reads the features itself, when it is loaded

namespace dockerclient::detail {

void cpuFeaturesForTls() noexcept {}

bool cpuFeaturesDeferred() noexcept {
  return false;
}

}  // namespace dockerclient::detail

#endif
