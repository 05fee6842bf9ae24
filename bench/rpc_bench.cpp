// Throughput of the JSON-RPC front end measured on the real engine binary: many small requests,
// and one very large request line. Each iteration starts the engine on a prepared input file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Workspace {
  std::filesystem::path dir;
  Workspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~Workspace() { std::filesystem::remove_all(dir); }
};

std::filesystem::path write_input(const Workspace& ws, const std::string& content) {
  auto path = ws.dir / "input.jsonl";
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Runs the engine with stdin from `input` and stdout/stderr to /dev/null; returns its status.
int run_engine(const Workspace& ws, const std::filesystem::path& input) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(input.c_str(), O_RDONLY);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(ws.dir.c_str()) != 0) ::_exit(126);
    ::execl(ZV_ENGINE_BINARY, ZV_ENGINE_BINARY, "--environment-id", "env-bench", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

void BM_UnknownMethodRequests(benchmark::State& state) {
  Workspace ws;
  std::string input;
  const int count = static_cast<int>(state.range(0));
  for (int i = 0; i < count; ++i) {
    input += R"({"jsonrpc":"2.0","method":"no_such_method","id":)" + std::to_string(i) + "}\n";
  }
  const auto path = write_input(ws, input);
  for (auto _ : state) {
    if (run_engine(ws, path) != 0) state.SkipWithError("engine failed");
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_UnknownMethodRequests)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_OneLargeLine(benchmark::State& state) {
  Workspace ws;
  const std::string data(static_cast<std::size_t>(state.range(0)), 'a');
  const auto path =
      write_input(ws, R"({"jsonrpc":"2.0","method":"no_such_method","params":{"content":")" + data +
                          R"("},"id":1})"
                          "\n");
  for (auto _ : state) {
    if (run_engine(ws, path) != 0) state.SkipWithError("engine failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OneLargeLine)->Arg(20 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
