// Reading a DescribeSnapshots reply of 100,000 snapshots (about 68 MB). With
// OSTREL_EC2_PARSE_BODY=FILE the body comes from that file, so that
// bench/compare_botocore_parse.py can time botocore on the very same bytes.
//
// `--stream FILE` reads the file once in the pieces libcurl would deliver
// (256 KiB) through the streaming reader, as the client reads a reply from
// the network, and prints {"seconds": ..., "snapshots": ...}: run under
// /usr/bin/time -v, its peak memory is that of reading the reply.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cloud/ec2_wire.h"
#include "cloud/snapshot_stream_reader.h"

namespace {

std::string generated_body(int count) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<DescribeSnapshotsResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">\n"
      "  <requestId>6c5b8f1e-1a2b-4c3d-8e9f-0a1b2c3d4e5f</requestId>\n  <snapshotSet>\n";
  char item[1024];
  for (int i = 0; i < count; ++i) {
    std::snprintf(item, sizeof item,
                  "    <item>\n"
                  "      <snapshotId>snap-%017x</snapshotId>\n"
                  "      <volumeId>vol-%017x</volumeId>\n"
                  "      <status>completed</status>\n"
                  "      <startTime>2024-%02d-%02dT%02d:%02d:%02d.%03dZ</startTime>\n"
                  "      <progress>100%%</progress>\n"
                  "      <ownerId>123456789012</ownerId>\n"
                  "      <volumeSize>%d</volumeSize>\n"
                  "      <description>Created by CreateImage(i-%017x) for ami-%017x</description>\n"
                  "      <encrypted>false</encrypted>\n"
                  "      <storageTier>standard</storageTier>\n"
                  "      <tagSet>\n"
                  "        <item><key>Name</key><value>backup &amp; restore %d</value></item>\n"
                  "        <item><key>instance-id</key><value>i-%017x</value></item>\n"
                  "      </tagSet>\n"
                  "    </item>\n",
                  i, i / 3, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60, i % 1000, 8 + i % 500,
                  i / 7, i % 97, i, i / 7);
    body += item;
  }
  body += "  </snapshotSet>\n</DescribeSnapshotsResponse>\n";
  return body;
}

const std::string& body() {
  static const std::string text = [] {
    if (const char* path = std::getenv("OSTREL_EC2_PARSE_BODY")) {
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::runtime_error(std::string("cannot read ") + path);
      std::ostringstream s;
      s << in.rdbuf();
      return s.str();
    }
    return generated_body(100'000);
  }();
  return text;
}

void read_describe_snapshots_100k(benchmark::State& state) {
  const std::string& text = body();
  std::size_t count = 0;
  for (auto _ : state) {
    auto page = cloud::wire::read_describe_snapshots(text);
    count = page.response.Snapshots ? page.response.Snapshots->size() : 0;
    benchmark::DoNotOptimize(page);
  }
  state.counters["snapshots"] = static_cast<double>(count);
  state.counters["body_MB"] = static_cast<double>(text.size()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(read_describe_snapshots_100k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int stream_file(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::perror(path);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  cloud::wire::snapshot_stream_reader reader;
  // As the transport does with the reply's Content-Length.
  std::fseek(f, 0, SEEK_END);
  reader.expect_size(static_cast<std::uint64_t>(std::ftell(f)));
  std::fseek(f, 0, SEEK_SET);
  std::vector<char> piece(256 * 1024);
  while (std::size_t n = std::fread(piece.data(), 1, piece.size(), f))
    reader.feed(std::string_view(piece.data(), n));
  std::fclose(f);
  auto page = reader.finish();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"seconds\": %.6f, \"snapshots\": %zu}\n", seconds,
              page.response.Snapshots ? page.response.Snapshots->size() : std::size_t{0});
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--stream") return stream_file(argv[2]);
  // `--write-body FILE` writes the generated body and exits.
  if (argc == 3 && std::string(argv[1]) == "--write-body") {
    std::ofstream(argv[2], std::ios::binary) << generated_body(100'000);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
