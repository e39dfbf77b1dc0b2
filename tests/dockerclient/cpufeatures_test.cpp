// OpenSSL's record of the processor's features: empty until the client makes
// its first TLS context, then the processor's own. Read here, and only here,
// from OpenSSL's internal record, the one place that shows whether its
// accelerated code (AES-NI and the like) is in use.
#include "dockerclient/detail/cpufeatures.hpp"

#include <cpuid.h>
#include <gtest/gtest.h>

#include "dockerclient/detail/tlsconfig.hpp"

extern "C" unsigned int OPENSSL_ia32cap_P[];  // NOLINT: OpenSSL's name

namespace {

using dockerclient::detail::cpuFeaturesDeferred;
using dockerclient::detail::loadTlsContext;

TEST(CpuFeaturesTest, LearnedWithTheFirstTlsContext) {
  ASSERT_TRUE(cpuFeaturesDeferred()) << "the start-up still made OpenSSL's early call";
  EXPECT_EQ(OPENSSL_ia32cap_P[0], 0u);
  EXPECT_EQ(OPENSSL_ia32cap_P[1], 0u);

  // Made or not (there are no certificate files), the features are known.
  (void)loadTlsContext("/nonexistent");
  unsigned eax, ebx, ecx, edx;
  ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
  EXPECT_NE(OPENSSL_ia32cap_P[0], 0u);
  // Word 1 is the processor's leaf 1 ECX: SSSE3 (bit 9) and AES-NI (bit 25)
  // as the processor tells them.
  EXPECT_EQ(OPENSSL_ia32cap_P[1] & (1u << 9), ecx & (1u << 9));
  EXPECT_EQ(OPENSSL_ia32cap_P[1] & (1u << 25), ecx & (1u << 25));
}

}  // namespace
