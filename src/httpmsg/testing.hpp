// Test-only: a ResponseWriter that records what a handler wrote, so that a
// handler or a middleware can be called without a server. Kept out of
// httpmsg.hpp, and built into a library of its own (httpmsg_testing) that
// only tests link.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "httpmsg/httpmsg.hpp"

namespace httpmsg {

// Recorder captures the status, the header map and the body that a handler
// writes to it.
class Recorder final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  std::size_t Write(std::string_view body) override;

  int status() const { return status_; }  // 200 when the handler wrote nothing
  bool wroteHeader() const { return wroteHeader_; }
  const std::string& body() const { return body_; }
  const Headers& headers() const { return headers_; }
  int writes() const { return writes_; }

 private:
  Headers headers_;
  int status_ = 200;
  bool wroteHeader_ = false;
  int writes_ = 0;
  std::string body_;
};

}  // namespace httpmsg
