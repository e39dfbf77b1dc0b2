/*
 * Turns what one request brought back, an answer or a transport failure, into a container list or
 * the failure text that the client reports. classifyListExchange is the way in: without an answer
 * it uses transportFailureText, otherwise classifyListAnswer sends a status of 200 to 399 on to
 * parseContainerList and any other to errorAnswerText. Those last two read JSON through parseJson,
 * and the first failure met is passed up as a Result in place of a partial list. No state is kept
 * between calls.
 */
#include "dockerclient/detail/answer.hpp"

#include "httpmsg/httpmsg.hpp"
#include "httpmsg/whitespace.hpp"

#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "msgformat/msgformat.hpp"

namespace dockerclient::detail {
namespace {

namespace json = boost::json;

// One JSON value; the failure names the byte where reading stopped, which is
// what makes a reader's message useful on a body nobody printed.
Result<json::value> parseJson(std::string_view text) {
  json::parse_options options;
  // Arrays and objects nested deeper than this end in a parse error; Boost.JSON's own default is
  // 32.
  options.max_depth = 64;
  // Names and labels are logged as sent; a stray byte must not lose the list.
  options.allow_invalid_utf8 = true;
  json::stream_parser parser({}, options);
  json::error_code ec;
  std::size_t used = parser.write_some(text.data(), text.size(), ec);
  // The check of ec comes first because a syntax error also stops before the end of the text, and
  // would otherwise be reported as unexpected data after a complete value.
  if (!ec && used < text.size()) {
    // write_some stops after a complete value; anything but white space after it is an error.
    std::string_view rest = httpmsg::TrimAsciiSpace(text.substr(used));
    if (!rest.empty()) {
      return Failure{msgformat::Format("unexpected data after the JSON value at byte %d", used)};
    }
  }
  // finish tells a complete value from one that merely ran out of input, which write_some accepts
  // as a first part. For "[1," write_some takes 3 bytes without an error and finish then fails,
  // giving a message that ends in "at byte 3". An empty text fails as well. release needs a
  // complete value, so it has to come after this.
  if (!ec) parser.finish(ec);
  if (ec) return Failure{msgformat::Format("%s at byte %d", ec.message(), used)};
  return parser.release();
}

// The wording carries its article so that it fits straight into "is %s, not a string". The results
// are string literals, so the pointer outlives the value it describes.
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
Result<std::string> textMember(const json::object& obj, std::string_view key, std::size_t index) {
  auto it = obj.find(key);
  // The comparison with end() must stay first, since there is no member to read when the key is
  // absent.
  if (it == obj.end() || it->value().is_null()) return std::string();
  if (const json::string* s = it->value().if_string()) return std::string(s->data(), s->size());
  return Failure{msgformat::Format("invalid container list: %q of container %d is %s, not a string",
                                   key, index, kindName(it->value()))};
}

// The first element of "Names"; every element must be a text or null.
Result<std::string> firstName(const json::object& obj, std::size_t index) {
  auto it = obj.find("Names");
  if (it == obj.end() || it->value().is_null()) return std::string();
  const json::array* names = it->value().if_array();
  if (!names) {
    return Failure{
        msgformat::Format("invalid container list: \"Names\" of container %d is %s, not an array",
                          index, kindName(it->value()))};
  }
  std::string first;
  for (std::size_t k = 0; k < names->size(); ++k) {
    const json::value& name = (*names)[k];
    // A null still takes up its position: for [null, "/web"] the result is empty, not "/web".
    if (name.is_null()) continue;
    const json::string* s = name.if_string();
    if (!s) {
      return Failure{
          msgformat::Format("invalid container list: name %d of container %d is %s, not a string",
                            k, index, kindName(name))};
    }
    // The loop runs on after the first name only to check the kind of the others, so ["/web", 7]
    // is a failure that names element 1.
    if (k == 0) first.assign(s->data(), s->size());
  }
  return first;
}

// The four members of container `index`, or the failure of the first of them
// (in the order Id, Names, Image, Status) that is of the wrong kind.
Result<ContainerSummary> summaryOf(const json::object& obj, std::size_t index) {
  Result<std::string> id = textMember(obj, "Id", index);
  if (!id) return id.failure();
  Result<std::string> name = firstName(obj, index);
  if (!name) return name.failure();
  Result<std::string> image = textMember(obj, "Image", index);
  if (!image) return image.failure();
  Result<std::string> status = textMember(obj, "Status", index);
  if (!status) return status.failure();
  // The four values are matched by position and all are strings, so a swapped pair would still
  // compile.
  return ContainerSummary{std::move(*id), std::move(*name), std::move(*image), std::move(*status)};
}

// The status as the answer sent it, for the failures that name it: the code
// and the reason phrase as received, trimmed, so an empty phrase leaves the
// code alone rather than a phrase the daemon never sent.
std::string sentStatusText(unsigned status, std::string_view reason) {
  return std::string(httpmsg::TrimAsciiSpace(msgformat::Format("%d %s", status, reason)));
}

// The standard reason phrase of a status code, empty for an unknown code.
std::string_view standardReason(unsigned status) {
  // The bound is tested before the cast, so only codes that fit an int reach ReasonPhrase.
  return status > 999 ? std::string_view() : httpmsg::ReasonPhrase(static_cast<int>(status));
}

}  // namespace

// A received phrase wins over the standard one. With no phrase, 404 becomes "404 Not Found", while
// 1000 has no standard phrase and stays "1000".
std::string statusText(unsigned status, std::string_view reason) {
  std::string_view phrase = reason.empty() ? standardReason(status) : reason;
  if (phrase.empty()) return msgformat::Format("%d", status);
  return msgformat::Format("%d %s", status, phrase);
}

std::string errorAnswerText(const AnswerView& answer, std::string_view requestUrl) {
  // A body that was cut short or reached its limit is incomplete, so both cases are settled before
  // anything looks at its content. The read failure goes first and its text is returned unchanged.
  if (answer.bodyReadFailure) return answer.bodyReadFailure->text;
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
  // The comparison is exact: a value with parameters, such as "application/json; charset=utf-8",
  // is reported as plain text, with the body quoted as it came.
  if (answer.contentType != "application/json") {
    return msgformat::Format("Error response from daemon: %s",
                             httpmsg::TrimWhiteSpace(answer.body));
  }
  Result<json::value> parsed = parseJson(answer.body);
  if (!parsed) return msgformat::Format("error reading JSON: %s", parsed.failure().text);
  const json::object* obj = parsed->if_object();
  if (!obj) {
    return msgformat::Format("error reading JSON: expected an object, got %s", kindName(*parsed));
  }
  // This view points into parsed, which has to stay alive until the text is formatted. It stays
  // empty when "message" is absent or null, and so shares the branch for an empty string below.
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
        answer.status, standardReason(answer.status));
  }
  return msgformat::Format("Error response from daemon: %s", httpmsg::TrimWhiteSpace(message));
}

// An empty body is a parse failure, unlike the body "null", which gives an empty list. One
// unusable container fails the whole list, and its index, counted from 0, goes into the text.
Result<std::vector<ContainerSummary>> parseContainerList(std::string_view body) {
  Result<json::value> parsed = parseJson(body);
  if (!parsed) {
    return Failure{msgformat::Format("invalid container list: %s", parsed.failure().text)};
  }
  std::vector<ContainerSummary> list;
  if (parsed->is_null()) return list;
  const json::array* items = parsed->if_array();
  if (!items) {
    return Failure{
        msgformat::Format("invalid container list: expected an array, got %s", kindName(*parsed))};
  }
  list.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const json::object* obj = (*items)[i].if_object();
    if (!obj) {
      return Failure{msgformat::Format("invalid container list: container %d is %s, not an object",
                                       i, kindName((*items)[i]))};
    }
    Result<ContainerSummary> c = summaryOf(*obj, i);
    if (!c) return c.failure();
    list.push_back(std::move(*c));
  }
  return list;
}

Result<std::vector<ContainerSummary>> classifyListAnswer(const AnswerView& answer,
                                                         std::string_view requestUrl) {
  // The status is judged before the body's condition, so an error answer whose body broke off
  // still goes through errorAnswerText.
  if (answer.status < 200 || answer.status > 399) {
    return Failure{errorAnswerText(answer, requestUrl)};
  }
  // A list that broke off or reached its limit is never parsed, and the caller gets the reason
  // instead of a JSON error at the point of the cut.
  if (answer.bodyReadFailure) return *answer.bodyReadFailure;
  if (answer.bodyReachedLimit) {
    return Failure{
        msgformat::Format("the list answer is larger than %d bytes", answer.body.size())};
  }
  return parseContainerList(answer.body);
}

Result<std::vector<ContainerSummary>> classifyListExchange(const Exchange& exchange,
                                                           std::string_view requestUrl,
                                                           std::string_view daemonAddress) {
  if (!exchange) return Failure{transportFailureText(exchange.failure(), daemonAddress)};
  // The view borrows its texts from exchange, which outlives this call; the resulting list holds
  // copies, so it does not depend on the answer.
  return classifyListAnswer(exchange->view(), requestUrl);
}

// Permission and cannot-connect failures name only the daemon's address and drop the transport's
// own reason; the other kinds include it. The switch has no default, which lets a compiler warn
// about a new kind that is not handled here.
std::string transportFailureText(const TransportFailure& failure, std::string_view daemonAddress) {
  switch (failure.kind) {
    case TransportKind::kNotHttp:
      return msgformat::Format(
          "%s.\n* Are you trying to connect to a TLS-enabled daemon without TLS?", failure.text);
    case TransportKind::kTlsClientAuth:
      return msgformat::Format(
          "the server probably has client authentication (--tlsverify) enabled; check your TLS "
          "client certification settings: %s",
          failure.text);
    case TransportKind::kPermissionDenied:
      return msgformat::Format("permission denied while trying to connect to the docker API at %s",
                               daemonAddress);
    case TransportKind::kNoSuchSocket:
      return msgformat::Format(
          "failed to connect to the docker API at %s; check if the path is correct and if the "
          "daemon is running: %s",
          daemonAddress, failure.text);
    case TransportKind::kUnresolved:
      return msgformat::Format("failed to connect to the docker API at %s: %s", daemonAddress,
                               failure.text);
    case TransportKind::kCannotConnect:
      return msgformat::Format(
          "Cannot connect to the Docker daemon at %s. Is the docker daemon running?",
          daemonAddress);
    case TransportKind::kOther:
      break;
  }
  return msgformat::Format("error during connect: %s", failure.text);
}

}  // namespace dockerclient::detail
