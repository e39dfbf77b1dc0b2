/*
 * Turns the outcome of a Docker API request into either container summaries or a message for the
 * user. ClassifyListAnswer picks the path for an answer that arrived: a status from 200 to 399
 * leads to ParseContainerList, any other to ErrorAnswerText, and both read JSON through parseJson.
 * TransportFailureText covers requests that failed in transport. Nothing here keeps state between
 * calls, and bad input comes back as text in a Failure or a string.
 */
#include "dockerclient/answer.hpp"

#include "httpmsg/httpmsg.hpp"
#include "httpmsg/whitespace.hpp"

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "msgformat/msgformat.hpp"

namespace dockerclient {
namespace {

namespace json = boost::json;

// Test failure before value: a failed parse leaves value as JSON null, which ParseContainerList
// would otherwise take for an empty list.
struct Parsed {
  json::value value;
  std::string failure;  // empty on success
};

// One JSON value; the failure names the byte where reading stopped, which is
// what makes a reader's message useful on a body nobody printed.
Parsed parseJson(std::string_view text) {
  json::parse_options options;
  // Nesting beyond 64 levels ends in an error code like any syntax error, which bounds what a
  // hostile or broken body can make the parser do.
  options.max_depth = 64;
  // Names and labels are logged as sent; a stray byte must not lose the list.
  options.allow_invalid_utf8 = true;
  json::stream_parser parser({}, options);
  json::error_code ec;
  // The count of bytes consumed serves twice: to find what follows the value, and as the position
  // in the failure text.
  std::size_t used = parser.write_some(text.data(), text.size(), ec);
  if (!ec && used < text.size()) {
    // write_some stops after a complete value; anything but white space after it is an error.
    std::string_view rest = TrimSpace(text.substr(used));
    if (!rest.empty()) {
      return {{}, msgformat::Format("unexpected data after the JSON value at byte %d", used)};
    }
  }
  // Input that merely stops early, such as "[1," or an empty text, passes write_some without
  // error, since more could follow. Only finish reports it as incomplete, and release needs the
  // complete value that finish confirms.
  if (!ec) parser.finish(ec);
  if (ec) {
    return {{}, msgformat::Format("%s at byte %d", ec.message(), used)};
  }
  return {parser.release(), {}};
}

// Each phrase carries its article so that it fits straight into messages of the form "container 3
// is a number, not an object".
const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "an array";
    case json::kind::object:
      return "an object";
  }
  return "a value";
}

// A text member: absent and null are the empty text.
bool textMember(const json::object& obj, std::string_view key, std::size_t index, std::string& out,
                std::string& failure) {
  auto it = obj.find(key);
  // Returns without touching out, so the caller must pass a string that is already empty.
  if (it == obj.end() || it->value().is_null()) return true;
  if (const json::string* s = it->value().if_string()) {
    // The characters are copied because the parsed document that owns them is destroyed when
    // ParseContainerList returns.
    out.assign(s->data(), s->size());
    return true;
  }
  failure = msgformat::Format("invalid container list: %q of container %d is %s, not a string", key,
                              index, kindName(it->value()));
  return false;
}

// Checks every element of "Names" but keeps only the one at index 0. ["/web", 5] therefore fails
// on name 1, while [null, "/db"] succeeds and leaves out untouched: a later name never moves up to
// replace a null first one.
bool firstName(const json::object& obj, std::size_t index, std::string& out, std::string& failure) {
  auto it = obj.find("Names");
  if (it == obj.end() || it->value().is_null()) return true;
  const json::array* names = it->value().if_array();
  if (!names) {
    failure =
        msgformat::Format("invalid container list: \"Names\" of container %d is %s, not an array",
                          index, kindName(it->value()));
    return false;
  }
  for (std::size_t k = 0; k < names->size(); ++k) {
    const json::value& name = (*names)[k];
    if (name.is_null()) continue;
    const json::string* s = name.if_string();
    if (!s) {
      failure =
          msgformat::Format("invalid container list: name %d of container %d is %s, not a string",
                            k, index, kindName(name));
      return false;
    }
    if (k == 0) out.assign(s->data(), s->size());
  }
  return true;
}

// The status as the answer sent it, for the failures that name it: the code
// and the reason phrase as received, trimmed, so an empty phrase leaves the
// code alone rather than a phrase the daemon never sent.
std::string sentStatusText(unsigned status, std::string_view reason) {
  // TrimSpace returns a view into the formatted temporary, so the copy has to be made within this
  // same expression.
  return std::string(TrimSpace(msgformat::Format("%d %s", status, reason)));
}

}  // namespace

// The result is a view into the caller's text and lives no longer than it. For "  a b\n" first is
// 2 and last is 4, giving the three characters "a b"; text of white space alone gives an empty
// view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Values above 999 get an empty phrase before the cast, so none too large for an int reaches it.
std::string_view StandardReason(unsigned status) {
  return status > 999 ? std::string_view() : httpmsg::ReasonPhrase(static_cast<int>(status));
}

// Unlike sentStatusText, this fills an empty reason with the standard phrase, and gives the bare
// number when there is none either.
std::string StatusText(unsigned status, std::string_view reason) {
  std::string_view phrase = reason.empty() ? StandardReason(status) : reason;
  if (phrase.empty()) return msgformat::Format("%d", status);
  return msgformat::Format("%d %s", status, phrase);
}

std::string ErrorAnswerText(const AnswerView& answer, std::string_view requestUrl) {
  // The order of these checks matters: a body that broke off or was cut at the limit must be
  // reported as such before anything tries to parse it, or the user would see a misleading JSON
  // error.
  if (!answer.bodyReadFailure.empty()) return std::string(answer.bodyReadFailure);
  if (answer.bodyReachedLimit) {
    return msgformat::Format(
        "request returned %s with a message (> %d bytes) for API route and version %s, check if "
        "the server supports the requested API version",
        sentStatusText(answer.status, answer.reason), kErrorBodyLimit, requestUrl);
  }
  if (answer.body.empty()) {
    return msgformat::Format(
        "request returned %s for API route and version %s, check if the server supports the "
        "requested API version",
        sentStatusText(answer.status, answer.reason), requestUrl);
  }
  // The match is exact, so a content type with parameters or other capitals takes this branch and
  // the body is shown as plain text.
  if (answer.contentType != "application/json") {
    return msgformat::Format("Error response from daemon: %s",
                             httpmsg::TrimWhiteSpace(answer.body));
  }
  Parsed parsed = parseJson(answer.body);
  if (!parsed.failure.empty()) return msgformat::Format("error reading JSON: %s", parsed.failure);
  const json::object* obj = parsed.value.if_object();
  if (!obj) {
    return msgformat::Format("error reading JSON: expected an object, got %s",
                             kindName(parsed.value));
  }
  // Absent, null and empty messages all leave this view empty and share the answer below. It
  // points into parsed, which must outlive its use.
  std::string_view message;
  if (auto it = obj->find("message"); it != obj->end() && !it->value().is_null()) {
    const json::string* s = it->value().if_string();
    if (!s) {
      return msgformat::Format("error reading JSON: \"message\" is %s, not a string",
                               kindName(it->value()));
    }
    message = std::string_view(s->data(), s->size());
  }
  if (message.empty()) {
    return msgformat::Format(
        "Error response from daemon: API returned a %d (%s) but provided no error-message",
        answer.status, StandardReason(answer.status));
  }
  return msgformat::Format("Error response from daemon: %s", httpmsg::TrimWhiteSpace(message));
}

Result<std::vector<ContainerSummary>> ParseContainerList(std::string_view body) {
  Parsed parsed = parseJson(body);
  if (!parsed.failure.empty()) {
    return Failure{msgformat::Format("invalid container list: %s", parsed.failure)};
  }
  std::vector<ContainerSummary> list;
  // A body of null counts as a list with no containers, not as a failure.
  if (parsed.value.is_null()) return list;
  const json::array* items = parsed.value.if_array();
  if (!items) {
    return Failure{msgformat::Format("invalid container list: expected an array, got %s",
                                     kindName(parsed.value))};
  }
  list.reserve(items->size());
  std::string failure;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const json::object* obj = (*items)[i].if_object();
    if (!obj) {
      return Failure{msgformat::Format("invalid container list: container %d is %s, not an object",
                                       i, kindName((*items)[i]))};
    }
    ContainerSummary c;
    // The checks stop at the first bad member, so failure describes that one. A single bad
    // container rejects the whole list.
    if (!textMember(*obj, "Id", i, c.id, failure) || !firstName(*obj, i, c.firstName, failure) ||
        !textMember(*obj, "Image", i, c.image, failure) ||
        !textMember(*obj, "Status", i, c.status, failure)) {
      return Failure{std::move(failure)};
    }
    list.push_back(std::move(c));
  }
  return list;
}

Result<std::vector<ContainerSummary>> ClassifyListAnswer(const AnswerView& answer,
                                                         std::string_view requestUrl) {
  // Redirect statuses up to 399 pass as success, so their bodies are parsed as a list too.
  if (answer.status < 200 || answer.status > 399) {
    return Failure{ErrorAnswerText(answer, requestUrl)};
  }
  if (!answer.bodyReadFailure.empty()) return Failure{std::string(answer.bodyReadFailure)};
  if (answer.bodyReachedLimit) {
    // The figure is the length of the body that was kept, not kErrorBodyLimit, which
    // ErrorAnswerText names.
    return Failure{
        msgformat::Format("the list answer is larger than %d bytes", answer.body.size())};
  }
  return ParseContainerList(answer.body);
}

std::string TransportFailureText(const TransportFailure& failure, std::string_view daemonAddress) {
  switch (failure.kind) {
    case TransportKind::NotHttp:
      return msgformat::Format(
          "%s.\n* Are you trying to connect to a TLS-enabled daemon without TLS?", failure.text);
    case TransportKind::TlsClientAuth:
      return msgformat::Format(
          "the server probably has client authentication (--tlsverify) enabled; check your TLS "
          "client certification settings: %s",
          failure.text);
    // This case and CannotConnect leave out failure.text; the others include it.
    case TransportKind::PermissionDenied:
      return msgformat::Format("permission denied while trying to connect to the docker API at %s",
                               daemonAddress);
    case TransportKind::NoSuchSocket:
      return msgformat::Format(
          "failed to connect to the docker API at %s; check if the path is correct and if the "
          "daemon is running: %s",
          daemonAddress, failure.text);
    case TransportKind::Unresolved:
      return msgformat::Format("failed to connect to the docker API at %s: %s", daemonAddress,
                               failure.text);
    case TransportKind::CannotConnect:
      return msgformat::Format(
          "Cannot connect to the Docker daemon at %s. Is the docker daemon running?",
          daemonAddress);
    // Leaves the switch for the general text below.
    case TransportKind::Other:
      break;
  }
  return msgformat::Format("error during connect: %s", failure.text);
}

}  // namespace dockerclient
