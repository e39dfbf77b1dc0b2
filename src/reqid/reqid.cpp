/*
 * Draw takes 16 bytes from a source and stamps the UUID bits into them; AppendText turns the
 * result into text. CurrentSource follows gSource, an unsynchronised pointer that SetSource swaps,
 * while systemRandom ignores any swap.
 */
#include "reqid/reqid.hpp"

#include <array>
#include <cstring>

#include "reqid/testing.hpp"
#include "reqid/vdso_getrandom.hpp"

namespace reqid {
namespace {

class KernelRandom final : public RandomSource {
 public:
  bool Fill(std::array<std::uint8_t, 16>& out) noexcept override {
    return vdso::fill(out.data(), out.size());
  }
};

KernelRandom gKernel;
RandomSource* gSource = &gKernel;

}  // namespace

void AppendText(std::string& out, const RequestId& id) {
  // Every request line carries the text: two digits per byte from a table,
  // at places fixed by the 8-4-4-4-12 layout, with no branch per byte.
  static constexpr auto kDigitPairs = [] {
    constexpr char kHex[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> t{};
    for (unsigned b = 0; b < 256; ++b) t[b] = {kHex[b >> 4], kHex[b & 15]};
    return t;
  }();
  // Offset of each byte's first digit; a step of three, as from 6 to 9, leaves room for a dash.
  static constexpr std::uint8_t kPlace[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                              19, 21, 24, 26, 28, 30, 32, 34};
  char text[36];
  text[8] = text[13] = text[18] = text[23] = '-';
  for (std::size_t i = 0; i < 16; ++i)
    std::memcpy(text + kPlace[i], kDigitPairs[id.bytes[i]].data(), 2);
  out.append(text, sizeof text);
}

RandomSource& systemRandom() noexcept {
  return gKernel;
}

std::optional<RequestId> Draw(RandomSource& source) noexcept {
  RequestId id;
  if (!source.Fill(id.bytes)) return std::nullopt;
  // The high four bits become the version: 0xAB turns into 0x4B.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, the variant: 0xFF turns into 0xBF.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

RandomSource& CurrentSource() noexcept {
  return *gSource;
}

void SetSource(RandomSource* source) noexcept {
  // Only the pointer is kept, so the source must outlive its use here.
  gSource = source ? source : &gKernel;
}

}  // namespace reqid
