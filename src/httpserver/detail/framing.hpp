// Answer framing: the ResponseWriter that a handler writes to, which frames
// the answer it is given (status line, the handler's fields sorted and
// cleaned, Date, Content-Length or chunks, the sniffed Content-Type,
// Connection), and the server's own error answers. Inside the server only.
#pragma once
#include "httpserver/detail/internals.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpmsg/httpmsg.hpp"

namespace httpserver {

// Workspace is scratch space for the one request a thread works on at a time.
// Kept per thread, not per connection, so that an idle connection holds none of
// it and a busy one reuses its capacity.
struct Workspace {
  // What the last snapshot made of the header map: its lines in `fields`,
  // and what the framing learnt from them. Valid while the map keeps the
  // revision and the size it had then; it starts as what a fresh map, of
  // revision 0 and no fields, makes: no lines.
  struct FieldsMade {
    std::uint64_t revision = 0;
    std::size_t count = 0;
    bool type = false;   // a Content-Type field is among them
    bool date = false;   // a Date field is among them
    bool close = false;  // a Connection field names "close"
  };

  httpmsg::Headers headers;
  std::string body;
  std::string fields;  // the handler's header lines, formatted when the status is written
  FieldsMade made;
  std::vector<const httpmsg::Headers::Field*> order;

  // Kept from the last answer: `fields`, which the next snapshot writes
  // afresh or finds still true of the map.
  void reset() {
    headers.Clear();
    body.clear();
  }
  // A rare huge answer should not pin its memory for the thread's lifetime.
  void trim() {
    if (body.capacity() > 64 * 1024) std::string().swap(body);
  }
};

// threadWorkspace is the calling thread's workspace.
Workspace& threadWorkspace();

// Writer is the ResponseWriter a handler gets: it collects the status, the
// header snapshot and the whole body in the thread's workspace; Finish
// frames them.
class Writer final : public httpmsg::ResponseWriter {
 public:
  Writer(Workspace& ws, bool isHead) : ws_(ws), isHead_(isHead) {}

  httpmsg::Headers& Header() override { return ws_.headers; }

  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status >= 100 && status <= 999 ? status : 500;
    bodyAllowed_ = status_ >= 200 && status_ != 204 && status_ != 304;
    snapshot();
  }

  std::size_t Write(std::string_view data) override;

  // Finish appends the complete answer; `close` says whether the connection
  // ends after it and may be set here (by the handler's Connection field,
  // or for an HTTP/1.0 body that only closing delimits).
  void Finish(int version, std::string& out, bool& close);

 private:
  // snapshot formats the handler's fields as they stand now: sorted by name
  // (stable for repeated names), values cleaned. The server frames every
  // answer itself, so the handler's own framing fields are not sent: a wrong
  // Content-Length would desynchronise the connection.
  void snapshot();

  Workspace& ws_;
  bool isHead_;
  bool wroteHeader_ = false;
  bool bodyAllowed_ = true;
  bool handlerType_ = false;
  bool handlerDate_ = false;
  bool handlerClose_ = false;
  int status_ = 200;
  std::uint64_t bodyLen_ = 0;
};

// appendErrorAnswer appends the server's own answer with `status`: its
// reason phrase as a plain-text body (none for HEAD), and Connection: close
// for HTTP/1.1. The connection ends after it.
void appendErrorAnswer(std::string& out, int status, int version, bool isHead);

}  // namespace httpserver
