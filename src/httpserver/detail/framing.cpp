// Framing the answers.
#include "httpserver/detail/framing.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "httpmsg/tokens.hpp"
#include "httpserver/detail/wire.hpp"
#include "httpserver/limits.hpp"
#include "sniff/sniff.hpp"
#include "wordscan/wordscan.hpp"

namespace httpserver {
namespace {

constexpr bool isTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A field value as it is sent: blanks, tabs, CRs and LFs at either end go.
std::string_view trimmedValue(std::string_view value) {
  while (!value.empty() && isTrimmed(value.front())) value.remove_prefix(1);
  while (!value.empty() && isTrimmed(value.back())) value.remove_suffix(1);
  return value;
}

// Each CR and LF within a value becomes a blank, so that a value cannot end
// its line. Whole words without either are passed over.
void blankLineBreaks(char* p, std::size_t n) {
  // A word holding a CR or LF is mended byte by byte, and the loop goes on with the next word.
  // With n = 13 it covers bytes 0 to 7.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = wordscan::Load(p + i);
    if ((wordscan::Equal(w, '\r') | wordscan::Equal(w, '\n')) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      if (p[j] == '\r' || p[j] == '\n') p[j] = ' ';
    }
  }
  // The last n % 8 bytes, too few for a whole Load, are checked singly: bytes 8 to 12 when n is
  // 13.
  for (; i < n; ++i) {
    if (p[i] == '\r' || p[i] == '\n') p[i] = ' ';
  }
}

bool hasCloseToken(std::string_view value) {
  bool found = false;
  // Each element is visited, and `found` stays true once set, so "close" counts wherever it stands
  // in the list.
  httpmsg::ForEachElement(
      value, [&](std::string_view e) { found = found || httpmsg::EqualsLower(e, "close"); });
  return found;
}

// What the framing does with a field of the handler's. Names are canonical,
// so they compare exactly.
enum class Role { kSent, kFraming, kConnection, kType, kDate };

Role roleOf(std::string_view name) {
  // The length picks the one name worth comparing, so a field costs at most one string compare.
  switch (name.size()) {
    case 4:
      return name == "Date" ? Role::kDate : Role::kSent;
    case 10:
      return name == "Connection" ? Role::kConnection : Role::kSent;
    case 12:
      return name == "Content-Type" ? Role::kType : Role::kSent;
    case 14:
      return name == "Content-Length" ? Role::kFraming : Role::kSent;
    case 17:
      return name == "Transfer-Encoding" ? Role::kFraming : Role::kSent;
    default:
      return Role::kSent;
  }
}

}  // namespace

// The workspace is built on a thread's first call and then shared by whatever runs on that thread,
// so two answers must not be in the making there at once.
Workspace& threadWorkspace() {
  thread_local Workspace ws;
  return ws;
}

std::size_t Writer::Write(std::string_view data) {
  // Writing before WriteHeader settles the status as 200 and takes the header snapshot, so fields
  // changed after the first Write are not sent.
  if (!wroteHeader_) WriteHeader(200);
  // For 1xx, 204 and 304 the data is dropped and bodyLen_ stays 0, so Finish adds neither a length
  // nor a type.
  if (!bodyAllowed_) return 0;
  if (isHead_) {
    // Only the length and the bytes that decide the type matter.
    if (bodyLen_ < sniff::kSniffLength) {
      // The subtraction cannot wrap, since bodyLen_ is below kSniffLength here, and substr stops
      // at the end of shorter data.
      ws_.body.append(data.substr(0, sniff::kSniffLength - bodyLen_));
    }
  } else {
    ws_.body.append(data);
  }
  // This counts what the handler wrote, not what is kept: for HEAD it can exceed ws_.body.size().
  bodyLen_ += data.size();
  return data.size();
}

void Writer::Finish(int version, std::string& out, bool& close) {
  if (!wroteHeader_) WriteHeader(200);
  // `close` is only ever turned on here; a true from the caller stays true.
  close = close || handlerClose_;
  bool lengthField = false;
  bool chunked = false;
  std::string_view type;
  if (bodyAllowed_) {
    if (bodyLen_ <= kBodyBufferBytes) {
      // An empty GET answer says Content-Length: 0. A HEAD answer without body bytes leaves the
      // field out, as the handler may not have written what a GET would carry.
      lengthField = !isHead_ || bodyLen_ > 0;
    } else if (!isHead_) {
      // Past the buffer limit HTTP/1.1 gets chunks, and HTTP/1.0, which has none, gets a body
      // ended by closing. A HEAD answer of that size states no length at all.
      if (version >= 11) {
        chunked = true;
      } else {
        close = true;
      }
    }
    if (bodyLen_ > 0 && !handlerType_) {
      type = sniff::DetectContentType(
          std::string_view(ws_.body.data(), std::min(ws_.body.size(), sniff::kSniffLength)));
    }
  }
  std::string_view connection;
  // Only the departure from the version's default is said: HTTP/1.1 connections persist unless
  // told otherwise, HTTP/1.0 ones close.
  if (close) {
    if (version >= 11) connection = "Connection: close\r\n";
  } else if (version == 10) {
    connection = "Connection: keep-alive\r\n";
  }
  const bool sendBody = !isHead_ && bodyAllowed_ && bodyLen_ > 0;
  constexpr std::string_view kLength = "Content-Length: ";
  constexpr std::string_view kType = "Content-Type: ";
  constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";
  constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";
  const std::string_view date = handlerDate_ ? std::string_view() : wire::dateLine();

  // Sized once, then written through one cursor.
  std::size_t room = wire::statusLineBytes(status_) + ws_.fields.size() + date.size() +
                     kLength.size() + wire::kDecimalBytes + 2 + kType.size() + type.size() + 2 +
                     connection.size() + kChunked.size() + 2;
  // kDecimalBytes also has room for the chunk size, because a number never needs more digits in
  // hex than in decimal.
  if (sendBody) room += wire::kDecimalBytes + 2 + ws_.body.size() + kLastChunk.size();
  const std::size_t start = out.size();
  out.resize(start + room);
  // The cursor is taken after the resize, which may move the string's storage. `out` must not grow
  // again until the last put.
  char* to = wire::putStatusLine(out.data() + start, version, status_);
  to = wire::put(to, ws_.fields);
  to = wire::put(to, date);
  if (lengthField) {
    to = wire::put(to, kLength);
    to = wire::putDecimal(to, bodyLen_);
    to = wire::put(to, "\r\n");
  }
  if (!type.empty()) {
    to = wire::put(to, kType);
    to = wire::put(to, type);
    to = wire::put(to, "\r\n");
  }
  to = wire::put(to, connection);
  if (chunked) to = wire::put(to, kChunked);
  to = wire::put(to, "\r\n");
  if (sendBody) {
    if (chunked) {
      // The whole body goes out as one chunk; a length of 5000 would be written as 1388. The CRLF
      // that opens kLastChunk ends the chunk's data, before the zero chunk and the empty trailer.
      to = wire::putHex(to, bodyLen_);
      to = wire::put(to, "\r\n");
      to = wire::put(to, ws_.body);
      to = wire::put(to, kLastChunk);
    } else {
      to = wire::put(to, ws_.body);
    }
  }
  // `room` was an upper bound that counted optional lines too; the unused tail is cut off.
  out.resize(static_cast<std::size_t>(to - out.data()));
}

void Writer::snapshot() {
  // A handler mostly sets the same fields with the same values on every
  // answer, and formatting them again would be a good part of the answer's
  // work.
  Workspace::FieldsMade& made = ws_.made;
  // On a match ws_.fields still holds the right lines, as Workspace::reset leaves it alone, and
  // only the flags of this new Writer need filling in.
  if (made.revision == ws_.headers.Revision() && made.count == ws_.headers.size()) {
    handlerType_ = made.type;
    handlerDate_ = made.date;
    handlerClose_ = made.close;
    return;
  }
  // Sorted by insertion: a new field moves before those with a greater name
  // only, so repeated names keep their order. Answers have a handful of
  // fields.
  auto& order = ws_.order;
  // The pointers lead into the header map and hold only while it is unchanged, so the list is
  // rebuilt on each pass and used only within it.
  order.clear();
  std::size_t room = 0;
  for (const auto& f : ws_.headers) {
    order.push_back(&f);
    // The strict comparison keeps equal names in place: B, A, B becomes A, first B, second B.
    for (std::size_t i = order.size() - 1; i > 0 && f.name < order[i - 1]->name; --i) {
      std::swap(order[i], order[i - 1]);
    }
    // The 4 is for ": " and CRLF. Fields dropped below are counted as well, so the buffer can only
    // be too large.
    room += f.name.size() + f.value.size() + 4;
  }
  ws_.fields.resize(room);
  char* const begin = ws_.fields.data();
  char* to = begin;
  for (const auto* f : order) {
    if (!f->token) continue;  // it could not be sent as a field
    switch (roleOf(f->name)) {
      case Role::kFraming:
        // This continues the loop over the fields, so nothing of the field is written.
        continue;
      case Role::kConnection:
        // Only the wish to close is kept from the field; Finish writes the Connection line itself.
        if (hasCloseToken(f->value)) handlerClose_ = true;
        continue;
      case Role::kType:
        handlerType_ = true;
        break;
      case Role::kDate:
        handlerDate_ = true;
        break;
      case Role::kSent:
        break;
    }
    to = wire::put(to, f->name);
    to = wire::put(to, ": ");
    const std::string_view value = trimmedValue(f->value);
    char* const valueAt = to;
    to = wire::put(to, value);
    // The ends are trimmed already, so this meets only breaks inside the value. Each byte is
    // replaced by one byte, "a\r\nb" giving two blanks, so `to` stays right.
    blankLineBreaks(valueAt, value.size());
    to = wire::put(to, "\r\n");
  }
  ws_.fields.resize(static_cast<std::size_t>(to - begin));
  // Recorded last, when the lines and the three flags are final, for the next snapshot on this
  // thread to compare with.
  made = {ws_.headers.Revision(), ws_.headers.size(), handlerType_, handlerDate_, handlerClose_};
}

void appendErrorAnswer(std::string& out, int status, int version, bool isHead) {
  std::string_view reason = httpmsg::ReasonPhrase(status);
  std::string_view date = wire::dateLine();
  constexpr std::string_view kLength = "Content-Length: ";
  constexpr std::string_view kType = "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  constexpr std::string_view kClose = "Connection: close\r\n";
  const std::size_t start = out.size();
  out.resize(start + wire::statusLineBytes(status) + date.size() + kLength.size() +
             wire::kDecimalBytes + kType.size() + kClose.size() + 2 + 4 + reason.size() + 1);
  char* to = wire::putStatusLine(out.data() + start, version, status);
  to = wire::put(to, date);
  to = wire::put(to, kLength);
  // The 5 is for three status digits, a blank and the newline: "404 Not Found\n" is 9 + 5 = 14
  // bytes. HEAD states the same length without the body.
  to = wire::putDecimal(to, reason.size() + 5);
  to = wire::put(to, kType);
  if (version >= 11) to = wire::put(to, kClose);
  to = wire::put(to, "\r\n");
  if (!isHead) {
    to = wire::putDecimal(to, static_cast<unsigned>(status));
    *to++ = ' ';
    to = wire::put(to, reason);
    *to++ = '\n';
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
}

}  // namespace httpserver
