// Reading and writing one large request line: both must stay linear in the line length.
#include <benchmark/benchmark.h>

#include <string>

#include "json/request_reader.hpp"
#include "json/writer.hpp"

namespace {

// The content is all 'x', so nothing in it needs escaping and the line is content_bytes long plus
// a short fixed envelope.
std::string large_write_line(std::size_t content_bytes) {
  return R"({"jsonrpc":"2.0","method":"fs_write","id":1,"params":{"path":"big.txt","content":")" +
         std::string(content_bytes, 'x') + R"(","context":{"agent_run_id":"r"}}})";
}

void BM_ReadLargeRequestLine(benchmark::State& state) {
  const std::string line = large_write_line(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto request = zv::read_request_line(line);
    benchmark::DoNotOptimize(request);
  }
  // Counts the whole line, envelope included. A linear reader shows about the same bytes per
  // second at 1 MiB and 20 MiB; a quadratic one would fall to about a twentieth.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ReadLargeRequestLine)->Arg(1 << 20)->Arg(20 << 20)->Unit(benchmark::kMillisecond);

void BM_WriteLargeString(benchmark::State& state) {
  const zv::Json value = {{"content", std::string(static_cast<std::size_t>(state.range(0)), 'x')}};
  for (auto _ : state) {
    auto text = zv::write_json(value);
    benchmark::DoNotOptimize(text);
  }
  // Counts the content bytes alone, leaving out the key, quotes and braces around them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_WriteLargeString)->Arg(20 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
