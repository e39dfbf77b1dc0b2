// One exchange with the daemon: what came back (an answer, or the reason
// there is none), and every failure text that the client makes of it. Pure
// functions, with no I/O, so that tests and fuzzers can drive them with any
// input; the transport only fills in these types, each reason in its own words.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dockerclient/dockerclient.hpp"

namespace dockerclient::detail {

// kErrorBodyLimit: an error answer's body is read up to this many bytes; one
// that reaches it is reported by its size alone.
inline constexpr std::size_t kErrorBodyLimit = 1048576;

// AnswerView is one answer as received, in texts that it does not own, which is
// all that deciding on it needs: tests and fuzzers make one from any bytes.
// `body` holds at most the body limit of the request (kErrorBodyLimit for an
// error answer); `bodyReachedLimit` says the body went on past it.
// `bodyReadFailure`, when set, is the failure that cut the body short.
struct AnswerView {
  unsigned status = 0;
  std::string_view reason;       // reason phrase as received
  std::string_view contentType;  // "Content-Type" as received, empty when absent
  std::string_view body;
  bool bodyReachedLimit = false;
  const Failure* bodyReadFailure = nullptr;
};

// Answer is the same answer owning its texts, as the transport fills it in,
// with the "Api-Version" that a ping answer offers.
struct Answer {
  unsigned status = 0;
  std::string reason;
  std::string contentType;
  std::string apiVersion;  // empty when absent
  std::string body;
  bool bodyReachedLimit = false;
  std::optional<Failure> bodyReadFailure;

  AnswerView view() const {
    const Failure* cut = bodyReadFailure ? &*bodyReadFailure : nullptr;
    return {status, reason, contentType, body, bodyReachedLimit, cut};
  }
};

// TransportKind says why a request got no answer, in the order in which the
// kinds are told apart.
enum class TransportKind {
  kNotHttp,           // plain HTTP and the first answer line is no status line
  kTlsClientAuth,     // the TLS peer sent a handshake-failure or bad-certificate alert
  kPermissionDenied,  // connecting was not permitted
  kNoSuchSocket,      // the socket or a directory of its path does not exist
  kUnresolved,        // the host name could not be resolved
  kCannotConnect,     // refused, timed out, or a Unix socket failed otherwise
  kOther,
};

// TransportFailure is why a request got no answer.
struct TransportFailure {
  TransportKind kind = TransportKind::kOther;
  // The reason in the transport's words. For NoSuchSocket it names the
  // socket but not the request; for the others it begins with the request
  // it belongs to.
  std::string text;
};

// Exchange is what one request brought: the daemon's answer, or why there is
// none.
using Exchange = Result<Answer, TransportFailure>;

// classifyListExchange gives the list that the exchange of a list request
// brought, or the failure that the client reports: transportFailureText's when
// there is no answer, classifyListAnswer's for an answer. `requestUrl` is the
// written form of the URL the request went to, `daemonAddress` the address text
// that names the daemon (DOCKER_HOST or the default).
Result<std::vector<ContainerSummary>> classifyListExchange(const Exchange& exchange,
                                                           std::string_view requestUrl,
                                                           std::string_view daemonAddress);

// classifyListAnswer reads a list answer: a status from 200 to 399 gives the
// parsed list, any other the failure of errorAnswerText.
Result<std::vector<ContainerSummary>> classifyListAnswer(const AnswerView& answer,
                                                         std::string_view requestUrl);

// parseContainerList reads the body of a successful list answer: a JSON
// array of container objects, or null for none.
Result<std::vector<ContainerSummary>> parseContainerList(std::string_view body);

// transportFailureText is the failure text of a request without an answer.
std::string transportFailureText(const TransportFailure& failure, std::string_view daemonAddress);

// errorAnswerText is the failure text of an answer whose status is outside
// 200 to 399.
std::string errorAnswerText(const AnswerView& answer, std::string_view requestUrl);

// statusText is the code and the reason phrase as received, or the standard
// phrase when none was sent: how a proxy's refusal of a tunnel is named. The failures of
// errorAnswerText name the status only as the daemon sent it.
std::string statusText(unsigned status, std::string_view reason);

}  // namespace dockerclient::detail
