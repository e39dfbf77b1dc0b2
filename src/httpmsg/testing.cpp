/*
 * Keeps the first status a handler sets, and lets a body written before any status imply 200.
 */
#include "httpmsg/testing.hpp"

namespace httpmsg {

void Recorder::WriteHeader(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
}

std::size_t Recorder::Write(std::string_view body) {
  if (!wroteHeader_) WriteHeader(200);
  ++writes_;
  body_.append(body);
  return body.size();
}

}  // namespace httpmsg
