#include "reqid/reqid.hpp"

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
  static constexpr char kHex[] = "0123456789abcdef";
  char text[36];
  char* p = text;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kHex[id.bytes[i] >> 4];
    *p++ = kHex[id.bytes[i] & 15];
  }
  out.append(text, sizeof text);
}

std::string ToString(const RequestId& id) {
  std::string s;
  AppendText(s, id);
  return s;
}

RandomSource& systemRandom() noexcept {
  return gKernel;
}

std::optional<RequestId> Draw(RandomSource& source) noexcept {
  RequestId id;
  if (!source.Fill(id.bytes)) return std::nullopt;
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

RandomSource& CurrentSource() noexcept {
  return *gSource;
}

void SetSource(RandomSource* source) noexcept {
  gSource = source ? source : &gKernel;
}

}  // namespace reqid
