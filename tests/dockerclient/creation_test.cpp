// Creating the client from the environment: every way the settings can be
// refused, and which refusal wins when several settings are bad.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "dockerclient/detail/client.hpp"
#include "dockerclient/dockerclient.hpp"
#include "dockerclient/fake_docker.hpp"

namespace dockerclient {
namespace {

using fakedocker::RunShell;
using fakedocker::WriteFile;

// Holds the certificates and the faulty directories, which are made once for the suite because
// that means running openssl. The tests only read them.
class CreationTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new fakedocker::TempDir();
    certs_ = new fakedocker::Certificates(fakedocker::MakeCertificates(tmp_->path()));
    // certs_ is set even when making the certificates failed, so SetUp can always read its error.
    if (!certs_->error.empty()) return;
    // One directory per way of getting the TLS files wrong.
    const std::string& d = tmp_->path();
    const std::string good = certs_->clientDir;
    std::string log;
    // With "set -e" the first failing command ends the script with a non-zero status. Apart from
    // no-files, which stays empty, each directory is meant to have a single defect, so only one
    // check can refuse it. The two encrypted keys differ in format: "openssl ec" writes the older
    // PEM form with a DEK-Info header, "openssl pkey" an encrypted PKCS#8 block.
    std::string script =
        "set -e; cd '" + d + "'\n" +
        "mkdir no-files bad-ca no-cert no-key key-not-pem key-dek key-pkcs8 "
        "mismatch\n"
        "echo 'no certificate here' > bad-ca/ca.pem\n"
        "cp client/ca.pem client/key.pem no-cert/\n"
        "cp client/ca.pem client/cert.pem no-key/\n"
        "cp client/ca.pem client/cert.pem key-not-pem/; echo 'not a key' > "
        "key-not-pem/key.pem\n"
        "cp client/ca.pem client/cert.pem key-dek/\n"
        "openssl ec -in client/key.pem -aes128 -passout pass:x -out key-dek/key.pem\n"
        "cp client/ca.pem client/cert.pem key-pkcs8/\n"
        "openssl pkey -in client/key.pem -aes128 -passout pass:x -out "
        "key-pkcs8/key.pem\n"
        "cp client/ca.pem client/cert.pem mismatch/; cp stranger/key.pem "
        "mismatch/key.pem\n";
    // The failure is kept in certs_->error, with the script's output, for SetUp to report in each
    // test.
    if (RunShell(script, &log) != 0) certs_->error = "preparing TLS files failed: " + log;
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete tmp_;
  }
  void SetUp() override {
    // GTEST_FAIL is a fatal failure, so the test body does not run without its files.
    if (!certs_->error.empty()) GTEST_FAIL() << certs_->error;
  }

  static fakedocker::TempDir* tmp_;
  static fakedocker::Certificates* certs_;
};

fakedocker::TempDir* CreationTest::tmp_ = nullptr;
fakedocker::Certificates* CreationTest::certs_ = nullptr;

// Takes the settings from a map, so the process environment plays no part. A name not in the map
// gives an empty string, which makes an unset variable and an empty one the same.
Result<Client> create(const std::map<std::string, std::string>& env) {
  return detail::fromLookup([&](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
}

// The search goes on behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty: it would match at every position and the loop would
// not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

struct CreationCase {
  const char* name;
  const char* certDir;  // under the suite's directory; "" leaves DOCKER_CERT_PATH unset
  std::string host;
  const char* version;
  // "{dir}" stands for the DOCKER_CERT_PATH value; "" means creation succeeds.
  std::string expected;
  // Set where the text ends in an inner failure that the table does not spell out; the test then
  // asks for the given beginning and something after it.
  bool prefixOnly = false;
};

// The slash and 108 letters make 109 bytes, one more than a socket path may have. It has to stand
// before kCases, because the globals of a file are initialised in order and the table copies its
// value.
const std::string kLongPath = "/" + std::string(108, 'p');

const std::vector<CreationCase> kCases = {
    {"fine with TLS", "client", "tcp://127.0.0.1:2376", "1.44", ""},
    {"fine without anything", "", "", "", ""},
    {"ca.pem cannot be read", "no-files", "", "",
     "could not read CA certificate \"{dir}/ca.pem\": open {dir}/ca.pem: No such file or "
     "directory"},
    {"ca.pem holds no certificate", "bad-ca", "", "",
     "failed to append certificates from PEM file: \"{dir}/ca.pem\""},
    {"cert.pem cannot be read", "no-cert", "", "",
     "could not load X509 key pair: open {dir}/cert.pem: No such file or directory"},
    {"key.pem cannot be read", "no-key", "", "",
     "could not load X509 key pair: open {dir}/key.pem: No such file or directory"},
    {"key.pem holds no PEM block", "key-not-pem", "", "",
     "could not load X509 key pair: no valid private key found"},
    {"key.pem is encrypted the old way", "key-dek", "", "",
     "could not load X509 key pair: private key is encrypted; encrypted private keys are "
     "obsolete, and not supported"},
    {"key.pem needs a pass phrase", "key-pkcs8", "", "", "could not load X509 key pair: ", true},
    {"certificate and key do not match", "mismatch", "", "",
     "could not load X509 key pair: key values mismatch"},
    {"address without ://", "", "docker.test:2375", "",
     "unable to parse docker host `docker.test:2375`"},
    {"address with nothing after ://", "", "unix://", "", "unable to parse docker host `unix://`"},
    {"tcp address that is no URL", "", "tcp://docker test:2375", "",
     "parse \"tcp://docker test:2375\": invalid URL (", true},
    {"tcp address with a port that is no number", "", "tcp://docker.test:x", "",
     "parse \"tcp://docker.test:x\": invalid host or port"},
    {"tcp address with a port out of range", "", "tcp://docker.test:65536", "",
     "parse \"tcp://docker.test:65536\": invalid host or port"},
    {"socket path too long", "", "unix://" + kLongPath, "",
     "unix socket path \"" + kLongPath + "\" is too long"},
    {"named pipe", "", "npipe:////./pipe/docker_engine", "", "protocol not available"},
    {"malformed version", "", "", " v1 ",
     "invalid API version (v1): must be formatted <major>.<minor>"},
    // The first bad setting in the order TLS, address, version gives the text.
    {"TLS before address and version", "no-files", "docker.test", "vv",
     "could not read CA certificate \"{dir}/ca.pem\": ", true},
    {"address before version", "client", "npipe://x", "vv", "protocol not available"},
    {"version last", "client", "tcp://docker.test:2376", "1.x",
     "invalid API version (1.x): invalid minor version: must be formatted <major>.<minor>"},
};

TEST_F(CreationTest, RefusesBadSettingsWithTheFirstFailure) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env;
    std::string dir;
    // Without a directory `dir` stays empty and DOCKER_CERT_PATH is not set at all. The other two
    // settings are always present, possibly empty.
    if (*c.certDir) {
      dir = tmp_->path() + "/" + c.certDir;
      env["DOCKER_CERT_PATH"] = dir;
    }
    env["DOCKER_HOST"] = c.host;
    env["DOCKER_API_VERSION"] = c.version;
    // No daemon is started for any case, so those that succeed also show that creating a client
    // does not need one.
    Result<Client> r = create(env);
    // The path of the temporary directory is known only at run time, so "{dir}" is filled in here.
    std::string expected = replaceAll(c.expected, "{dir}", dir);
    if (expected.empty()) {
      EXPECT_TRUE(r.ok()) << r.failure().text;
      continue;
    }
    // Reading failure() below needs a failed result, so an unexpected success ends the whole test,
    // including the cases that follow.
    ASSERT_FALSE(r.ok());
    if (c.prefixOnly) {
      EXPECT_TRUE(r.failure().text.starts_with(expected)) << r.failure().text;
      // A message that stops right after the prefix would hide the actual cause.
      EXPECT_GT(r.failure().text.size(), expected.size()) << "the inner failure is missing";
    } else {
      EXPECT_EQ(r.failure().text, expected);
    }
  }
}

TEST(CreationVersionTest, SettlesFromTheEnvironmentOnly) {
  // The spaces, the "v" and the leading zeros all go: " v01.044 " becomes "1.44". A version given
  // this way counts as settled.
  Result<Client> r = create({{"DOCKER_API_VERSION", " v01.044 "}});
  ASSERT_TRUE(r.ok()) << r.failure().text;
  EXPECT_EQ(detail::apiVersion(*r), "1.44");
  EXPECT_TRUE(detail::versionSettled(*r));

  // Nothing is left after the "v", so this acts as no version at all: the client starts from 1.52
  // and leaves it unsettled.
  r = create({{"DOCKER_API_VERSION", "v"}});
  ASSERT_TRUE(r.ok()) << r.failure().text;
  EXPECT_EQ(detail::apiVersion(*r), "1.52");
  EXPECT_FALSE(detail::versionSettled(*r));
}

}  // namespace
}  // namespace dockerclient
