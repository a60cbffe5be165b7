// Throughput of the MIME groundwork on message text fed in 256 KiB blocks: the text classifier
// beside a pass that only finds the LFs (the least any line-length count must do), and the
// quoted-printable and base64 encoders.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mime/base64.h"
#include "mime/quoted_printable.h"
#include "mime/text_class.h"

namespace {

constexpr size_t kInputSize = 4 << 20;  // larger than the caches, like a real message
// Sixteen blocks of 256 KiB make up each 4 MiB pass; the last one may be shorter, since Repeat
// overshoots kInputSize.
constexpr size_t kBlock = 256 << 10;

// Lines of ordinary length built from the paragraph until the size is reached.
std::string Repeat(const std::string& paragraph) {
  // The loop stops at the first whole paragraph at or past kInputSize, so it overshoots by less
  // than one paragraph; the reserve covers that and no reallocation happens.
  std::string text;
  text.reserve(kInputSize + paragraph.size());
  while (text.size() < kInputSize) text += paragraph;
  return text;
}

const std::string& AsciiText() {
  // Built once on first use and shared by every benchmark on this text, so building it is never
  // timed.
  static const std::string text = Repeat(
      "The queue held 42 deferred messages at the start of the run; the server\n"
      "answered every one of them within the usual time, and the report follows.\n"
      "\n"
      "status ok, total 1234 seconds, count 17\n");
  return text;
}

// The same text with CR LF line ends, as files written on other systems have.
const std::string& CrLfText() {
  static const std::string text = Repeat(
      "The queue held 42 deferred messages at the start of the run; the server\r\n"
      "answered every one of them within the usual time, and the report follows.\r\n"
      "\r\n"
      "status ok, total 1234 seconds, count 17\r\n");
  return text;
}

const std::string& GermanText() {
  static const std::string text = Repeat(
      "Die Warteschlange enthielt 42 zur\xC3\xBC"
      "ckgestellte Nachrichten; der Server\n"
      "antwortete auf jede innerhalb der \xC3\xBC"
      "blichen Zeit, Gr\xC3\xBC\xC3\x9F"
      "e.\n");
  return text;
}

const std::string& CyrillicText() {
  static const std::string text = Repeat(
      "\xD0\x9E\xD1\x87\xD0\xB5\xD1\x80\xD0\xB5\xD0\xB4\xD1\x8C \xD1\x81\xD0\xBE\xD0\xBE"
      "\xD0\xB1\xD1\x89\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB9 \xD0\xBF\xD1\x83\xD1\x81\xD1\x82"
      "\xD0\xB0 \xD0\xB8 \xD1\x81\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80 \xD0\xBE\xD1\x82"
      "\xD0\xB2\xD0\xB5\xD1\x82\xD0\xB8\xD0\xBB\n");
  return text;
}

void Classify(benchmark::State& state, const std::string& input) {
  // A new classifier per iteration, so no state from the previous pass carries over; Result is
  // read only after all blocks were added.
  for (auto _ : state) {
    quillpost::TextClassifier classifier;
    for (size_t at = 0; at < input.size(); at += kBlock) {
      // std::min cuts the final block to what remains, since the input is not a multiple of
      // kBlock.
      classifier.Add(input.data() + at, std::min(kBlock, input.size() - at));
    }
    benchmark::DoNotOptimize(classifier.Result());
  }
  // Counting the input's bytes per iteration makes the reported rate directly comparable with
  // BM_FindLineEndsOnly on the same text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_FindLineEndsOnly(benchmark::State& state) {
  const std::string& input = AsciiText();
  for (auto _ : state) {
    size_t lines = 0;
    const char* p = input.data();
    const char* const end = p + input.size();
    // memchr scans only the bytes left; the loop ends when no LF remains, so text after the last
    // LF is not counted as a line.
    while (const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p))) {
      ++lines;
      p = lf + 1;
    }
    // Without this the count is unused and the whole scan could be removed by the optimiser.
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_ClassifyAsciiText(benchmark::State& state) { Classify(state, AsciiText()); }
void BM_ClassifyCrLfText(benchmark::State& state) { Classify(state, CrLfText()); }
void BM_ClassifyGermanText(benchmark::State& state) { Classify(state, GermanText()); }
void BM_ClassifyCyrillicText(benchmark::State& state) { Classify(state, CyrillicText()); }

// The program sends and drops each block's output.
template <typename Encoder>
void EncodeInBlocks(benchmark::State& state, const std::string& input) {
  // Kept outside the loop and only cleared, so its capacity is reused and allocation stays out of
  // the measured encoding.
  std::string out;
  for (auto _ : state) {
    Encoder encoder;
    for (size_t at = 0; at < input.size(); at += kBlock) {
      out.clear();
      encoder.Encode(input.data() + at, std::min(kBlock, input.size() - at), out);
      benchmark::DoNotOptimize(out.data());
    }
    // Finish writes what the encoder still holds after the last block, so every pass encodes the
    // text completely.
    out.clear();
    encoder.Finish(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_QuotedPrintableGermanText(benchmark::State& state) {
  EncodeInBlocks<quillpost::QuotedPrintableEncoder>(state, GermanText());
}
void BM_QuotedPrintableCyrillicText(benchmark::State& state) {
  EncodeInBlocks<quillpost::QuotedPrintableEncoder>(state, CyrillicText());
}
void BM_Base64(benchmark::State& state) {
  // Fed the same text as BM_QuotedPrintableCyrillicText, so the two encoders' rates compare on
  // equal input.
  EncodeInBlocks<quillpost::Base64Encoder>(state, CyrillicText());
}

BENCHMARK(BM_FindLineEndsOnly);
BENCHMARK(BM_ClassifyAsciiText);
BENCHMARK(BM_ClassifyCrLfText);
BENCHMARK(BM_ClassifyGermanText);
BENCHMARK(BM_ClassifyCyrillicText);
BENCHMARK(BM_QuotedPrintableGermanText);
BENCHMARK(BM_QuotedPrintableCyrillicText);
BENCHMARK(BM_Base64);

}  // namespace

BENCHMARK_MAIN();
