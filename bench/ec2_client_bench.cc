// The client's own cost per call: one DescribeVolumes round trip on loopback
// over a kept-alive connection, with signing and reading of a small reply,
// against an in-process server. The counters give the median and the 99th
// percentile of single calls.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cloud/ec2_client_internal.h"

namespace {

// Times the client in two ways: whole calls answered by a local server thread, and the signing
// step alone with no network, so the share of signing in a call can be judged. The call benchmark
// waits for its server to run, makes one untimed call, then clocks each later call itself and
// sorts the samples. The server is stopped before its thread is joined.
constexpr const char* reply =
    R"(<DescribeVolumesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId>
  <volumeSet><item><volumeId>vol-1234567890abcdef0</volumeId><size>80</size><snapshotId/>
    <availabilityZone>us-east-1a</availabilityZone><status>in-use</status>
    <createTime>2013-12-18T22:35:00.084Z</createTime><volumeType>gp3</volumeType><iops>3000</iops>
    <throughput>125</throughput><encrypted>false</encrypted></item></volumeSet>
</DescribeVolumesResponse>)";

struct static_keys : cloud::credential_provider {
  cloud::aws_credentials get() override {
    return {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};
  }
};

void describe_volumes_on_loopback(benchmark::State& state) {
  httplib::Server server;
  // Without this, small writes could wait for acknowledgements and add that delay to the samples.
  server.set_tcp_nodelay(true);
  server.Post("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(reply, "text/xml");
  });
  // The system picks a free port, so binding must come before the endpoint is built from it.
  int port = server.bind_to_any_port("127.0.0.1");
  // Listening blocks until the server is stopped, so it needs its own thread.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  cloud::ec2_client_settings settings;
  settings.region = "us-east-1";
  settings.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto client = cloud::make_ec2_client_from_parts(settings, std::make_unique<static_keys>(),
                                                  cloud::make_curl_transport());
  const cloud::describe_volumes_request request{{"vol-1234567890abcdef0"}};
  client->describe_volumes(request);  // opens the connection

  std::vector<double> micros;
  // Up to 100,000 samples are stored without the vector reallocating inside the loop.
  micros.reserve(100'000);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto response = client->describe_volumes(request);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    benchmark::DoNotOptimize(response);
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    // Integer division keeps both indexes in range: 1,000 samples give 500 and 990, a single one
    // gives 0 twice.
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  // Stopping ends the blocking listen; the join would otherwise never return.
  server.stop();
  serving.join();
}
BENCHMARK(describe_volumes_on_loopback)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void sign_one_request(benchmark::State& state) {
  const cloud::header_list headers{
      {"Host", "ec2.us-east-1.amazonaws.com"},
      {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  const std::string body =
      "Action=DescribeVolumes&Version=2016-11-15&VolumeId.1=vol-1234567890abcdef0";
  const cloud::aws_credentials keys{
      "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};
  // Read once, so that every iteration signs identical input and the clock read is not measured.
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        cloud::sign_request({"POST", "/", "", headers, body}, "us-east-1", "ec2", keys, now));
  }
}
BENCHMARK(sign_one_request)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
