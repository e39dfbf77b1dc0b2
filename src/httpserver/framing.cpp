// Framing the answers.
#include "httpserver/framing.hpp"

#include <algorithm>

#include "httpmsg/tokens.hpp"
#include "httpserver/session.hpp"
#include "httpserver/wire.hpp"
#include "sniff/sniff.hpp"

namespace httpserver {
namespace {

// Each CR and LF becomes a blank; blanks, tabs, CRs and LFs at either end go.
void appendFieldValue(std::string& out, std::string_view value) {
  auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && trimmed(value.front())) value.remove_prefix(1);
  while (!value.empty() && trimmed(value.back())) value.remove_suffix(1);
  // Only bytes from here on are rewritten, so the CRLFs of fields already in `out` survive.
  std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

bool hasCloseToken(std::string_view value) {
  bool found = false;
  httpmsg::ForEachElement(
      value, [&](std::string_view e) { found = found || httpmsg::EqualsLower(e, "close"); });
  return found;
}

}  // namespace

// Each thread gets one workspace, built on its first call and reused after, so two answers must
// not be in progress on one thread at once.
Workspace& threadWorkspace() {
  thread_local Workspace ws;
  return ws;
}

// Reports the full size even where a HEAD answer drops bytes, and 0 where the status allows no
// body.
std::size_t Writer::Write(std::string_view data) {
  if (!wroteHeader_) WriteHeader(200);
  if (!bodyAllowed_) return 0;
  if (isHead_) {
    // Only the length and the bytes that decide the type matter.
    if (bodyLen_ < sniff::kSniffLength) {
      ws_.body.append(data.substr(0, sniff::kSniffLength - bodyLen_));
    }
  } else {
    ws_.body.append(data);
  }
  // Counts what was written, not what was kept, so a HEAD answer can state the length of the body
  // it leaves out.
  bodyLen_ += data.size();
  return data.size();
}

// Appends to `out`, which may already hold earlier pipelined answers. `close` works both ways: the
// caller's true stands, and the handler or the framing can turn false into true.
void Writer::Finish(int version, std::string& out, bool& close) {
  if (!wroteHeader_) WriteHeader(200);
  close = close || handlerClose_;
  wire::appendStatusLine(out, version, status_);
  out.append(ws_.fields);
  if (!handlerDate_) out.append(wire::dateLine());
  bool chunked = false;
  if (bodyAllowed_) {
    // A body of 2048 bytes still gets a Content-Length; one of 2049 does not.
    if (bodyLen_ <= kBodyBufferBytes) {
      // A HEAD answer with nothing written names no length, as 0 would claim an empty body.
      if (!isHead_ || bodyLen_ > 0) {
        out.append("Content-Length: ");
        wire::appendDecimal(out, bodyLen_);
        out.append("\r\n");
      }
    } else if (!isHead_) {
      if (version >= 11) {
        chunked = true;
      } else {
        // HTTP/1.0 has no chunks, so the end of the connection ends the body; this must be settled
        // before the Connection field below.
        close = true;
      }
    }
    if (bodyLen_ > 0 && !handlerType_) {
      std::string_view first(ws_.body.data(), std::min(ws_.body.size(), sniff::kSniffLength));
      out.append("Content-Type: ");
      out.append(sniff::DetectContentType(first));
      out.append("\r\n");
    }
  }
  if (close) {
    if (version >= 11) out.append("Connection: close\r\n");
  } else if (version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
  if (isHead_ || !bodyAllowed_ || bodyLen_ == 0) return;
  if (chunked) {
    // The whole body is one chunk, its size in hex: 3000 bytes give BB8.
    wire::appendHex(out, bodyLen_);
    out.append("\r\n");
    out.append(ws_.body);
    out.append("\r\n0\r\n\r\n");
  } else {
    out.append(ws_.body);
  }
}

// Sorts pointers, not fields, by name; upper_bound keeps fields of equal name in the order they
// were added.
void Writer::snapshot() {
  auto& order = ws_.order;
  order.clear();
  for (const auto& f : ws_.headers) {
    const httpmsg::Headers::Field* p = &f;
    auto at = std::upper_bound(order.begin(), order.end(), p,
                               [](const auto* a, const auto* b) { return a->name < b->name; });
    order.insert(at, p);
  }
  for (const auto* f : order) {
    std::string_view name = f->name;
    if (!f->token) continue;  // it could not be sent as a field
    // Finish chooses the framing, and a second, differing length or coding would contradict it.
    if (name == "Content-Length" || name == "Transfer-Encoding") continue;
    if (name == "Connection") {
      if (hasCloseToken(f->value)) handlerClose_ = true;
      continue;
    }
    // Presence alone counts: even an empty value stops Finish from adding its own.
    if (name == "Content-Type") handlerType_ = true;
    if (name == "Date") handlerDate_ = true;
    ws_.fields.append(name);
    ws_.fields.append(": ");
    appendFieldValue(ws_.fields, f->value);
    ws_.fields.append("\r\n");
  }
}

void appendErrorAnswer(std::string& out, int status, int version, bool isHead) {
  wire::appendStatusLine(out, version, status);
  out.append(wire::dateLine());
  std::string_view reason = httpmsg::ReasonPhrase(status);
  out.append("Content-Length: ");
  // Three status digits, a blank and the newline make 5: "400 Bad Request" and its newline are 11
  // + 5 = 16 bytes.
  wire::appendDecimal(out, reason.size() + 5);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\n");
  if (version >= 11) out.append("Connection: close\r\n");
  out.append("\r\n");
  if (!isHead) {
    wire::appendDecimal(out, static_cast<unsigned>(status));
    out.push_back(' ');
    out.append(reason);
    out.push_back('\n');
  }
}

}  // namespace httpserver
