// Metadata of 1,000 RPM files: through libpkgmeta's header road (one call,
// every header read in-process) against one "rpm -qp" process per file, the
// way a script would ask, and against the floor of that road: librpm reading
// the same headers with the same transaction set and nothing taken from them,
// bare and with the read transaction on the node root's database that the
// library takes so that a database locked by another process cannot hold it
// without end. Reports the ratios of the medians over the repetitions.
#include "instcomm_arch.h"
#include "instcomm_rpm_files.h"
#include "rpm_fixture.h"
#include "rpm_front_query.h"

#include <benchmark/benchmark.h>
#include <rpm/rpmio.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmmacro.h>
#include <rpm/rpmts.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

constexpr int FILE_COUNT = 1000;
constexpr int DISTINCT = 10;

struct Corpus {
    std::string dir;
    std::vector<std::string> files;
};

Corpus &corpus()
{
    static Corpus c = [] {
        Corpus out;
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pkgmeta_bench.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        out.dir = tmpl;
        // The library's logs and the rpm database of signature keys live here.
        setenv("SWDEPLOY_ROOT", out.dir.c_str(), 1);
        std::vector<std::string> built;
        for (int i = 0; i < DISTINCT; ++i) {
            swdfixture::RpmRecipe s;
            s.name = "quilvane-pkg" + std::to_string(i);
            s.version = "7.1." + std::to_string(i);
            s.group = "Yoss-Zorv/Tolvaran/quilvane/lc/SMU/OPTIONAL/PI/proc/inst";
            s.requires_ = {"yosszorv-base >= 7.1", "/bin/sh"};
            s.obsoletes = {"quilvane-old" + std::to_string(i)};
            s.files = {{"/opt/q" + std::to_string(i) + "/data", std::string(4096, 'x')}};
            built.push_back(swdfixture::build_rpm(s, out.dir + "/src"));
        }
        fs::create_directories(out.dir + "/pkgs");
        for (int i = 0; i < FILE_COUNT; ++i) {
            std::string f = out.dir + "/pkgs/p" + std::to_string(i) + ".rpm";
            fs::copy_file(built[i % DISTINCT], f, fs::copy_options::overwrite_existing);
            out.files.push_back(f);
        }
        return out;
    }();
    return c;
}

// The mean time of a pass in each repetition of a benchmark.
std::vector<double> g_rpm_s;
// The time of each pass of the alternating benchmark.
std::vector<double> g_alt_library_s, g_alt_floor_s, g_alt_floor_hold_s;

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Times `pass`, one read of the whole corpus, at each of the state's
// iterations, and adds their mean to `means` (when given). A pass that fails has given
// the state its error and returns false: the run ends there.
template <typename Pass> void time_passes(benchmark::State &state, std::vector<double> *means, Pass pass)
{
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!pass())
            return;
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
    }
    if (means != nullptr && runs > 0)
        means->push_back(total / static_cast<double>(runs));
    state.counters["files/s"] = benchmark::Counter(FILE_COUNT, benchmark::Counter::kIsIterationInvariantRate);
}

// One pass of the library's header road over the corpus.
bool library_pass(benchmark::State &state, std::vector<char *> &files)
{
    package_mdata_t **list = nullptr;
    if (instcomm_rpm_get_rpm_mdata_from_files(FILE_COUNT, files.data(), &list, nullptr) != 0) {
        state.SkipWithError("the library failed");
        return false;
    }
    for (int i = 0; i < FILE_COUNT; ++i)
        instcomm_rpm_cleanup_package_mdata(&list[i]);
    free(list);
    return true;
}

std::vector<char *> corpus_paths()
{
    g_inst_pkg_fmt_info.is_new_pkg_fmt = 0;
    std::vector<char *> files;
    for (auto &f : corpus().files)
        files.push_back(f.data());
    return files;
}

void BM_LibraryHeaderRoad(benchmark::State &state)
{
    std::vector<char *> files = corpus_paths();
    time_passes(state, nullptr, [&] { return library_pass(state, files); });
}

void BM_RpmQueryPerFile(benchmark::State &state)
{
    Corpus &c = corpus();
    time_passes(state, &g_rpm_s, [&] {
        for (const auto &f : c.files) {
            std::string out;
            int rc = swdfixture::run_argv({"rpm", "--root", c.dir, "--dbpath", "/var/lib/rpm", "-qp", "--qf",
                                           "%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{GROUP} [%{REQUIRENAME} ]\\n", f},
                                          &out);
            if (rc != 0) {
                state.SkipWithError("rpm -qp failed");
                return false;
            }
            benchmark::DoNotOptimize(out);
        }
        return true;
    });
}

// The floor: every header read as the library reads it (configuration read
// and freed around the call, one transaction set on the node root), then
// released unread; with `hold`, under the read transaction on the node
// root's database that the library takes around its reads.
bool read_headers_unread(benchmark::State &state, const Corpus &c, bool hold)
{
    if (rpmReadConfigFiles(nullptr, nullptr) != 0) {
        state.SkipWithError("rpm configuration");
        return false;
    }
    rpmPushMacro(nullptr, "_dbpath", nullptr, "/var/lib/rpm", RMIL_CMDLINE);
    std::function<bool()> give_up = [] { return false; };
    swd::rpmfront::DatabaseReadHold db_hold;
    if (hold && !db_hold.take(c.dir, "/var/lib/rpm", give_up)) {
        state.SkipWithError("the database read transaction");
        return false;
    }
    rpmts ts = rpmtsCreate();
    rpmtsSetRootDir(ts, c.dir.c_str());
    bool ok = true;
    for (const auto &f : c.files) {
        FD_t fd = Fopen(f.c_str(), "r.ufdio");
        Header h = nullptr;
        rpmRC rc = fd != nullptr ? rpmReadPackageFile(ts, fd, f.c_str(), &h) : RPMRC_FAIL;
        if (fd != nullptr)
            Fclose(fd);
        if (rc != RPMRC_OK && rc != RPMRC_NOKEY) {
            state.SkipWithError("a header could not be read");
            ok = false;
            break;
        }
        headerFree(h);
    }
    rpmtsFree(ts);
    rpmFreeMacros(nullptr);
    rpmFreeRpmrc();
    return ok;
}

void BM_LibrpmHeadersOnly(benchmark::State &state)
{
    time_passes(state, nullptr, [&] { return read_headers_unread(state, corpus(), false); });
}

// The library and both floors in turn, a pass of each per iteration, so
// that the host's drift from second to second (another process, the CPU's
// clock) falls on all three alike; the ratios printed are of the medians of
// these passes.
void BM_LibraryAndFloorsAlternating(benchmark::State &state)
{
    std::vector<char *> files = corpus_paths();
    std::vector<double> *into[] = {&g_alt_library_s, &g_alt_floor_s, &g_alt_floor_hold_s};
    int first = 0;
    for (auto _ : state) {
        // Each iteration starts with the next of the three, so that none
        // always runs after the same one.
        first = (first + 1) % 3;
        for (int n = 0; n < 3; ++n) {
            int which = (first + n) % 3;
            auto start = std::chrono::steady_clock::now();
            bool ok = which == 0 ? library_pass(state, files) : read_headers_unread(state, corpus(), which == 2);
            if (!ok)
                return;
            into[which]->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
}

BENCHMARK(BM_LibraryHeaderRoad)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LibrpmHeadersOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LibraryAndFloorsAlternating)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_RpmQueryPerFile)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Every ratio is of the library's passes taken in turn with its floors:
    // the separate benchmarks run seconds apart and include the runs that
    // size them.
    double rpm = median(g_rpm_s), library = median(g_alt_library_s), floor = median(g_alt_floor_s),
           floor_hold = median(g_alt_floor_hold_s);
    if (library > 0 && rpm > 0)
        std::printf("metadata of %d RPM files: library %.4f s, one rpm -qp per file %.3f s, ratio %.0fx\n", FILE_COUNT,
                    library, rpm, rpm / library);
    if (library > 0 && floor > 0)
        std::printf("metadata of %d RPM files, %zu passes in turn: library %.4f s, librpm reading the headers alone "
                    "%.4f s, ratio %.3f\n",
                    FILE_COUNT, g_alt_library_s.size(), library, floor, library / floor);
    if (library > 0 && floor_hold > 0)
        std::printf("metadata of %d RPM files, %zu passes in turn: library %.4f s, the same under the database read "
                    "transaction %.4f s, ratio %.3f\n",
                    FILE_COUNT, g_alt_library_s.size(), library, floor_hold, library / floor_hold);
    std::error_code ec;
    if (!corpus().dir.empty())
        fs::remove_all(corpus().dir, ec);
    return 0;
}
