// Throughput of the body encoder (line ends to CR LF, dot-stuffing) on message
// text of several shapes, fed in blocks as the program streams a message file.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "mime/body_encoder.h"

namespace {

constexpr size_t kInputSize = 4 << 20;  // larger than the caches, like a real message

// A small deterministic generator: the same text on every run and machine.
class Lcg {
 public:
  uint32_t Next(uint32_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33) % bound;
  }

 private:
  uint64_t state_ = 1;
};

// Log- and report-like text: lines of 20 to 78 characters, some empty, a few
// starting with "." so that stuffing happens at its natural rate.
std::string Text(const char* line_end, int dot_percent) {
  static const char* const kWords[] = {"the",    "report", "line",     "value",   "error",
                                       "status", "server", "response", "total",   "count",
                                       "queue",  "mail",   "deferred", "seconds", "ok"};
  Lcg rng;
  std::string text;
  text.reserve(kInputSize + 128);
  while (text.size() < kInputSize) {
    const uint32_t kind = rng.Next(100);
    if (kind >= 6) {
      const size_t start = text.size();
      const size_t want = 20 + rng.Next(59);
      if (rng.Next(100) < static_cast<uint32_t>(dot_percent)) text += '.';
      while (text.size() - start < want) {
        text += kWords[rng.Next(sizeof kWords / sizeof kWords[0])];
        text += ' ';
      }
      text.pop_back();
    }
    text += line_end;
  }
  return text;
}

// One line per byte pair: the worst case for any per-line work.
std::string ShortLines() {
  std::string text;
  for (size_t i = 0; text.size() < kInputSize; ++i) text += (i % 4 == 0) ? ".\n" : "x\n";
  return text;
}

// One endless line: nothing to convert, the copy alone.
std::string NoLineEnds() { return std::string(kInputSize, 'x'); }

void EncodeInBlocks(benchmark::State& state, const std::string& input) {
  const size_t block = static_cast<size_t>(state.range(0));
  std::string out;
  out.reserve(2 * block + 2);
  for (auto _ : state) {
    quillpost::BodyEncoder encoder;
    for (size_t at = 0; at < input.size(); at += block) {
      out.clear();  // the program sends and drops each block's output
      const size_t size = input.size() - at < block ? input.size() - at : block;
      encoder.Encode(input.data() + at, size, out);
      benchmark::DoNotOptimize(out.data());
    }
    out.clear();
    encoder.Finish(out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
}

void BM_EncodeLfText(benchmark::State& state) {
  static const std::string input = Text("\n", 4);
  EncodeInBlocks(state, input);
}

void BM_EncodeCrLfText(benchmark::State& state) {
  static const std::string input = Text("\r\n", 4);
  EncodeInBlocks(state, input);
}

void BM_EncodeDotLines(benchmark::State& state) {
  static const std::string input = Text("\n", 100);
  EncodeInBlocks(state, input);
}

void BM_EncodeShortLines(benchmark::State& state) {
  static const std::string input = ShortLines();
  EncodeInBlocks(state, input);
}

void BM_EncodeNoLineEnds(benchmark::State& state) {
  static const std::string input = NoLineEnds();
  EncodeInBlocks(state, input);
}

// 64 KiB blocks as a file is streamed; 4 KiB shows what each call costs.
BENCHMARK(BM_EncodeLfText)->Arg(4096)->Arg(65536);
BENCHMARK(BM_EncodeCrLfText)->Arg(65536);
BENCHMARK(BM_EncodeDotLines)->Arg(65536);
BENCHMARK(BM_EncodeShortLines)->Arg(65536);
BENCHMARK(BM_EncodeNoLineEnds)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
