// One run of "true" through the command runners against system("true") in
// the same run. Reports the ratio of each runner to system().
#include "inst_runcmd.h"
#include "instcomm_rpm_cmd.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

constexpr int RUNS = 200;

double g_system_ms = 0, g_outbuff_ms = 0, g_shell_ms = 0, g_debug_ms = 0, g_rpm_worker_ms = 0, g_rpm_query_ms = 0;

// Milliseconds per call of `body`, timed over RUNS calls per iteration.
template <typename Body> void per_call(benchmark::State &state, double &ms, Body body)
{
    double total = 0;
    int64_t calls = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < RUNS; ++i) {
            if (!body()) {
                state.SkipWithError("the command failed");
                return;
            }
        }
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        calls += RUNS;
    }
    ms = calls ? total / static_cast<double>(calls) : 0;
    state.counters["ms/call"] = ms;
}

void BM_SystemTrue(benchmark::State &state)
{
    per_call(state, g_system_ms, [] { return std::system("true") == 0; });
}

void BM_OutbuffTrue(benchmark::State &state)
{
    per_call(state, g_outbuff_ms, [] { return inst_runcmd_outbuff(nullptr, 0, "true") == 0; });
}

// A command that needs the shell ("true" is started as its program).
void BM_OutbuffShellTrue(benchmark::State &state)
{
    per_call(state, g_shell_ms, [] { return inst_runcmd_outbuff(nullptr, 0, "true; true") == 0; });
}

void BM_WsystemDebugTrue(benchmark::State &state)
{
    per_call(state, g_debug_ms, [] { return wsystem_debug("true", nullptr) == 0; });
}

// The road of every rpm query: a worker thread with a deadline around
// wsystem_wrap.
void BM_RpmWorkerTrue(benchmark::State &state)
{
    per_call(state, g_rpm_worker_ms, [] { return instcomm_rpm_retry_on_failure("true", 1) == 0; });
}

// The same road for an rpm query: the runner flushes the node's file systems
// after every command but an rpm query ("true" is none), so the words of a
// query follow "true", which ignores them.
void BM_RpmWorkerQueryTrue(benchmark::State &state)
{
    per_call(state, g_rpm_query_ms, [] { return instcomm_rpm_retry_on_failure("true rpm -q x", 1) == 0; });
}

BENCHMARK(BM_SystemTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OutbuffTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OutbuffShellTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WsystemDebugTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RpmWorkerTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RpmWorkerQueryTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    // The install log and scratch files go to a root of this run.
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/runcmd_bench.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        return 1;
    setenv("SWDEPLOY_ROOT", dir.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_system_ms > 0)
        std::printf("\"true\" per call: system() %.2f ms; inst_runcmd_outbuff %.2f ms (ratio %.2f), with the shell "
                    "(\"true; true\") %.2f ms (ratio %.2f); wsystem_debug %.2f ms (ratio %.2f); rpm worker road "
                    "%.2f ms (ratio %.2f), of a query (no flush after it) %.2f ms (ratio %.2f)\n",
                    g_system_ms, g_outbuff_ms, g_outbuff_ms / g_system_ms, g_shell_ms, g_shell_ms / g_system_ms,
                    g_debug_ms, g_debug_ms / g_system_ms, g_rpm_worker_ms, g_rpm_worker_ms / g_system_ms,
                    g_rpm_query_ms, g_rpm_query_ms / g_system_ms);
    std::string rm = "rm -rf '" + dir + "'";
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
