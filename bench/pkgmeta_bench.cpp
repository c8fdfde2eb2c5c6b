// Metadata of 1,000 RPM files: through libpkgmeta's header road (one call,
// every header read in-process) against one "rpm -qp" process per file, the
// way a script would ask, and against the floor of that road: librpm reading
// the same headers with the same transaction set and nothing taken from them.
// Reports the ratios.
#include "instcomm_arch.h"
#include "instcomm_rpm_files.h"
#include "rpm_fixture.h"

#include <benchmark/benchmark.h>
#include <rpm/rpmio.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmmacro.h>
#include <rpm/rpmts.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

double g_library_s = 0, g_rpm_s = 0, g_floor_s = 0;

// Times `pass`, one read of the whole corpus, at each of the state's
// iterations, and keeps its mean in `mean_s`. A pass that fails has given
// the state its error and returns false: the run ends there.
template <typename Pass> void time_passes(benchmark::State &state, double &mean_s, Pass pass)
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
    mean_s = total / static_cast<double>(runs);
    state.counters["files/s"] = benchmark::Counter(FILE_COUNT, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LibraryHeaderRoad(benchmark::State &state)
{
    Corpus &c = corpus();
    g_inst_pkg_fmt_info.is_new_pkg_fmt = 0;
    std::vector<char *> files;
    for (auto &f : c.files)
        files.push_back(f.data());
    time_passes(state, g_library_s, [&] {
        package_mdata_t **list = nullptr;
        if (instcomm_rpm_get_rpm_mdata_from_files(FILE_COUNT, files.data(), &list, nullptr) != 0) {
            state.SkipWithError("the library failed");
            return false;
        }
        for (int i = 0; i < FILE_COUNT; ++i)
            instcomm_rpm_cleanup_package_mdata(&list[i]);
        free(list);
        return true;
    });
}

void BM_RpmQueryPerFile(benchmark::State &state)
{
    Corpus &c = corpus();
    time_passes(state, g_rpm_s, [&] {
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
// released unread.
void BM_LibrpmHeadersOnly(benchmark::State &state)
{
    Corpus &c = corpus();
    time_passes(state, g_floor_s, [&] {
        if (rpmReadConfigFiles(nullptr, nullptr) != 0) {
            state.SkipWithError("rpm configuration");
            return false;
        }
        rpmPushMacro(nullptr, "_dbpath", nullptr, "/var/lib/rpm", RMIL_CMDLINE);
        rpmts ts = rpmtsCreate();
        rpmtsSetRootDir(ts, c.dir.c_str());
        for (const auto &f : c.files) {
            FD_t fd = Fopen(f.c_str(), "r.ufdio");
            Header h = nullptr;
            rpmRC rc = fd != nullptr ? rpmReadPackageFile(ts, fd, f.c_str(), &h) : RPMRC_FAIL;
            if (fd != nullptr)
                Fclose(fd);
            if (rc != RPMRC_OK && rc != RPMRC_NOKEY) {
                state.SkipWithError("a header could not be read");
                return false;
            }
            headerFree(h);
        }
        rpmtsFree(ts);
        rpmFreeMacros(nullptr);
        rpmFreeRpmrc();
        return true;
    });
}

BENCHMARK(BM_LibraryHeaderRoad)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LibrpmHeadersOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RpmQueryPerFile)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_library_s > 0 && g_rpm_s > 0)
        std::printf("metadata of %d RPM files: library %.3f s, one rpm -qp per file %.3f s, ratio %.0fx\n", FILE_COUNT,
                    g_library_s, g_rpm_s, g_rpm_s / g_library_s);
    if (g_library_s > 0 && g_floor_s > 0)
        std::printf("metadata of %d RPM files: library %.4f s, librpm reading the headers alone %.4f s, ratio %.2f\n",
                    FILE_COUNT, g_library_s, g_floor_s, g_library_s / g_floor_s);
    std::error_code ec;
    if (!corpus().dir.empty())
        fs::remove_all(corpus().dir, ec);
    return 0;
}
