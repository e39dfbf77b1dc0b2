// The Docker client's answer handling: any status, content type and body go
// through classification and JSON reading without crashing, and every failure
// has a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dockerclient/detail/answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Byte 0-1: status; byte 2: flags; then "content type\nbody".
  dockerclient::detail::AnswerView a;
  a.status = static_cast<unsigned>((data[0] << 8 | data[1]) % 1000);
  a.bodyReachedLimit = data[2] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  auto nl = rest.find('\n');
  if (nl != std::string_view::npos) {
    a.contentType = rest.substr(0, nl);
    a.body = rest.substr(nl + 1);
  } else {
    a.body = rest;
  }
  if (data[2] & 2) a.contentType = "application/json";
  if (data[2] & 4) a.reason = "Whatever";
  auto r = dockerclient::detail::classifyListAnswer(a, "http://docker/v1.52/containers/json?all=1");
  if (!r.ok() && r.failure().text.empty()) std::abort();
  if (r.ok() && (a.status < 200 || a.status > 399)) std::abort();
  return 0;
}
