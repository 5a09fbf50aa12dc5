// The block walker against libdeflate's full decompression, on the chunks of
// a real binary compressed as the tool compresses them (level 6, 2 MiB
// chunks): walking a chunk must cost well under inflating it, since the walk
// only finds block boundaries and writes nothing.
//
//   walk_bench FILE [benchmark options]
// Prints Google Benchmark's table, then the ratio of walking to inflating.
#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "deflate_walk.h"
#include "gzip.h"

namespace {

struct Chunk {
  std::vector<uint8_t> compressed;
  size_t size;  // uncompressed
};

std::vector<Chunk> chunks;
size_t inputBytes = 0;

void compressFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  libdeflate_compressor* c = libdeflate_alloc_compressor(quorvane::kGzipLevel);
  for (size_t at = 0; at < data.size(); at += quorvane::kGzipChunkSize) {
    const size_t n = std::min(quorvane::kGzipChunkSize, data.size() - at);
    Chunk chunk{std::vector<uint8_t>(libdeflate_deflate_compress_bound(c, n)), n};
    chunk.compressed.resize(libdeflate_deflate_compress(
        c, data.data() + at, n, chunk.compressed.data(), chunk.compressed.size()));
    chunks.push_back(std::move(chunk));
  }
  libdeflate_free_compressor(c);
  inputBytes = data.size();
}

void walk(benchmark::State& state) {
  for (auto _ : state)
    for (const Chunk& chunk : chunks)
      if (!quorvane::isCompleteDeflateStream(chunk.compressed)) state.SkipWithError("walk failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * inputBytes));
}

void inflate(benchmark::State& state) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::vector<uint8_t> out(quorvane::kGzipChunkSize);
  for (auto _ : state)
    for (const Chunk& chunk : chunks)
      if (libdeflate_deflate_decompress(d, chunk.compressed.data(), chunk.compressed.size(),
                                        out.data(), chunk.size, nullptr) != LIBDEFLATE_SUCCESS)
        state.SkipWithError("inflate failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * inputBytes));
  libdeflate_free_decompressor(d);
}

// Keeps each benchmark's time per iteration, to print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : true)
        seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: walk_bench FILE [benchmark options]\n");
    return 2;
  }
  compressFile(argv[1]);
  std::printf("%zu chunks, %zu bytes in, from %s\n", chunks.size(), inputBytes, argv[1]);
  benchmark::RegisterBenchmark("walk", walk)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("inflate", inflate)->Unit(benchmark::kMillisecond);
  argv[1] = argv[0];
  --argc;
  benchmark::Initialize(&argc, argv + 1);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("walk/inflate: %.2f\n", reporter.seconds["walk"] / reporter.seconds["inflate"]);
}
