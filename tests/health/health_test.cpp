#include "health/health.hpp"
#include "health/detail.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "httpmsg/testing.hpp"
#include "sniff/sniff.hpp"

namespace {

using health::makeHealthInfo;

// appendJson writes only the object; the line feed that ends the handler's body is added here.
std::string json(const health::HealthInfo& info) {
  std::string out;
  health::appendJson(out, info);
  out.push_back('\n');
  return out;
}

TEST(Health, ExampleRecordGivesTheExampleBody) {
  auto info = makeHealthInfo("node-1", 4, 2'500'000);
  // makeHealthInfo fills in the build's own architecture, so it is overwritten to get the same
  // body on every machine.
  info.Arch = "arm64";  // the example host's architecture
  std::string body = json(info);
  EXPECT_EQ(body,
            "{\"Hostname\":\"node-1\",\"OS\":\"linux\",\"Arch\":\"arm64\",\"CPU\":\"4\","
            "\"Memory\":\"2 MB\"}\n");
  EXPECT_EQ(body.size(), 76u);
  EXPECT_EQ(health::String(info),
            "HealthInfo{Hostname=node-1, OS=linux, Arch=arm64, CPU=4, Memory=2 MB}");
}

TEST(Health, MemoryIsWholeMebibytesAndCpuIsDecimal) {
  // The division by 1,048,576 rounds down: one byte less than that is still 0 MB, and 2,500,000
  // bytes (about 2.38) are 2 MB.
  struct Case {
    std::uint64_t bytes;
    const char* memory;
  } cases[] = {{0, "0 MB"},
               {1'048'575, "0 MB"},
               {1'048'576, "1 MB"},
               {2'500'000, "2 MB"},
               {std::uint64_t{1} << 40, "1048576 MB"}};
  for (const auto& c : cases) EXPECT_EQ(makeHealthInfo("h", 1, c.bytes).Memory, c.memory);
  EXPECT_EQ(makeHealthInfo("h", 12, 0).CPU, "12");
  EXPECT_EQ(makeHealthInfo("h", 1, 0).CPU, "1");
}

TEST(Health, ArchitectureAndOsAreFixedAtBuildTime) {
  auto info = makeHealthInfo("h", 1, 0);
  EXPECT_EQ(info.OS, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(info.Arch, "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(info.Arch, "arm64");
#elif defined(__arm__)
  EXPECT_EQ(info.Arch, "arm");
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  EXPECT_EQ(info.Arch, "ppc64le");
#elif defined(__s390x__)
  EXPECT_EQ(info.Arch, "s390x");
#else
  ADD_FAILURE() << "no expected Arch for this architecture: " << info.Arch;
#endif
}

TEST(Health, HostNameIsEscapedHtmlSafe) {
  EXPECT_EQ(json(makeHealthInfo("<a&b>\"\\\x01\xff", 1, 0)).substr(0, 64),
            R"({"Hostname":"\u003ca\u0026b\u003e\"\\\u0001\ufffd","OS":"linux",)");
  std::string empty = json(makeHealthInfo("", 1, 0));
  EXPECT_EQ(empty.substr(0, 14), R"({"Hostname":"")");
}

TEST(Health, BodyLengthAndLabel) {
  // This build's architecture and every other label the report can carry: the
  // length does not depend on how long the label is.
  const std::string built = makeHealthInfo("", 1, 0).Arch;
  for (std::string arch :
       {built, std::string("amd64"), std::string("arm"), std::string("ppc64le")}) {
    for (std::string host : {"node-1", "a", "build-host-with-a-long-name.example.internal"}) {
      SCOPED_TRACE(arch + " " + host);
      auto info = makeHealthInfo(host, 16, 123u << 20);
      info.Arch = arch;
      std::string body = json(info);
      // 63 bytes of fixed text, plus the variable parts.
      EXPECT_EQ(body.size(),
                63 + host.size() + arch.size() + info.CPU.size() + (info.Memory.size() - 3));
      EXPECT_EQ(sniff::DetectContentType(body), "text/plain; charset=utf-8") << body;
      auto parsed = boost::json::parse(body).as_object();
      EXPECT_EQ(parsed.at("Hostname").as_string(), host);
      EXPECT_EQ(parsed.at("Arch").as_string(), arch);
      EXPECT_EQ(parsed.size(), 5u);
    }
  }
  // Bytes 34 and 35 "LP" match the embedded OpenType signature.
  std::string body = json(makeHealthInfo("abcdefghijklmnopqrstuLPx", 4, 0));
  ASSERT_EQ(body.substr(34, 2), "LP");
  EXPECT_EQ(sniff::DetectContentType(body), "application/vnd.ms-fontobject");
}

TEST(Health, LiveReportIsComplete) {
  auto info = health::healthCheck();
  EXPECT_FALSE(info.Hostname.empty());
  EXPECT_GE(std::stoul(info.CPU), 1u);
  EXPECT_EQ(info.Memory.substr(info.Memory.size() - 3), " MB");
  EXPECT_EQ(info.CPU, std::to_string(health::UsableProcessors()));

  httpmsg::Recorder rec;
  health::Handle(rec, httpmsg::Request{});
  EXPECT_EQ(rec.writes(), 1);
  // A handler that leaves the status unset passes; one that sets it must use 200.
  EXPECT_FALSE(rec.wroteHeader() && rec.status() != 200);
  EXPECT_TRUE(rec.headers().empty());
  EXPECT_EQ(rec.body().back(), '\n');
}

// Requests on several threads can ask for the first report at the same
// moment; in a build whose malloc is not glibc's (the sanitizers'), nothing
// has touched the allocator statistics before that.
TEST(Health, FirstReportsOnManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  // Sized in advance, so each thread writes an element of its own without a lock; they are read
  // only after the joins.
  std::vector<std::string> memory(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      // Spins until all eight threads have started, so that their first calls fall as close
      // together as possible.
      while (ready.load() < kThreads) {
      }
      memory[t] = health::healthCheck().Memory;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& m : memory) EXPECT_EQ(m.substr(m.size() - 3), " MB");
}

}  // namespace
