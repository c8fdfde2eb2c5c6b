// Laying the install view of a load path of 200 packages with 500 files each
// (100,000 view paths) through libactiveview, against "cp -rs" of the same
// package tree, in the same run. Reports the ratio of the two.
//
// The package tree holds real (empty) files. The package database's answer
// to the file-list query is a prepared listing that an "rpm" stand-in first
// on PATH prints, so the library's side costs one process per package plus
// its own work: parsing, the file table and one symbolic link per view path.
// The links alone (from a file table loaded beforehand) are timed too, and so
// is the floor of the library's work: the same 200 rpm queries run bare (the
// rpm process alone, its output to a file) plus the links alone.
#include "instcomm_arch.h"
#include "ldpath_table.h"
#include "ldpath_view.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{

constexpr int PACKAGES = 200;
constexpr int FILES = 500;
const std::string PKG_ROOT = "/opt/ostrela/ZORV/packages";

struct Tree {
    std::string dir;    // the node root
    std::string ldpath; // every package, in order
};

std::string package(int i)
{
    return "quilvane-p" + std::to_string(i) + "-1.0";
}

Tree &tree()
{
    static Tree t = [] {
        Tree out;
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/ldpath_view_bench.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        out.dir = tmpl;
        setenv("SWDEPLOY_ROOT", out.dir.c_str(), 1);
        fs::create_directories(out.dir + "/fake/out");
        for (int i = 0; i < PACKAGES; ++i) {
            std::string pkg = package(i);
            std::ofstream listing(out.dir + "/fake/out/" + pkg);
            for (int d = 0; d < 10; ++d) {
                std::string dir = PKG_ROOT + "/" + pkg + "/lib/g" + std::to_string(d);
                fs::create_directories(out.dir + dir);
                listing << "FILE " << dir << " MODE 16877 MD5  \n";
            }
            for (int k = 0; k < FILES; ++k) {
                std::string file = PKG_ROOT + "/" + pkg + "/lib/g" + std::to_string(k % 10) + "/p" + std::to_string(i) +
                                   "_" + std::to_string(k);
                std::ofstream(out.dir + file).flush();
                listing << "FILE " << file << " MODE 33188 MD5 0123456789abcdef0123456789abcdef \n";
            }
            out.ldpath += (i ? ":" : "") + pkg;
        }
        std::string rpm = out.dir + "/fake/bin/rpm";
        fs::create_directories(out.dir + "/fake/bin");
        std::ofstream(rpm) << "#!/bin/sh\nfor a in \"$@\"; do p=$a; done\nexec cat '" << out.dir
                           << "/fake/out/'\"$p\"\n";
        chmod(rpm.c_str(), 0755);
        const char *path = std::getenv("PATH");
        setenv("PATH", (out.dir + "/fake/bin:" + (path ? path : "")).c_str(), 1);
        return out;
    }();
    return t;
}

double g_view_s = 0, g_links_s = 0, g_cp_s = 0, g_bare_rpm_s = 0;

template <typename Body> double timed_runs(benchmark::State &state, const std::string &clean, Body body)
{
    double total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(clean);
        // Every run starts with nothing of the earlier one left unwritten;
        // only the tree's file system is flushed, not the whole machine's.
        if (int fd = open(tree().dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
            syncfs(fd);
            close(fd);
        }
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        if (!body()) {
            state.SkipWithError("the run failed");
            return 0;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
    }
    state.counters["paths/s"] = benchmark::Counter(PACKAGES * FILES, benchmark::Counter::kIsIterationInvariantRate);
    return runs ? total / static_cast<double>(runs) : 0;
}

void BM_LayViewThroughLibrary(benchmark::State &state)
{
    Tree &t = tree();
    g_inst_pkg_fmt_info.is_new_pkg_fmt = 0;
    g_view_s = timed_runs(state, t.dir + "/pkg", [&] {
        char *err = nullptr;
        uint64_t rc = instcomm_ldpath_update_symlinks_from_ldpath_str(t.ldpath.c_str(), nullptr, 3, 0, &err);
        free(err);
        return rc == 0 && fs::is_symlink(t.dir + "/pkg/lib/g0/p0_0");
    });
}

// The links alone: the file table is loaded once, outside the timing; each
// run applies it to an empty view as a changed-file list (every path added).
void BM_LinksFromLoadedTable(benchmark::State &state)
{
    Tree &t = tree();
    g_inst_pkg_fmt_info.is_new_pkg_fmt = 0;
    file_table *table = nullptr;
    if (instcomm_ldpath_load_files_from_ldpath_str(t.ldpath.c_str(), nullptr, 3, &table, 0, nullptr) != 0 ||
        table->file_num != PACKAGES * FILES) {
        state.SkipWithError("the file table could not be loaded");
        instcomm_file_table_delete(&table);
        return;
    }
    g_links_s = timed_runs(state, t.dir + "/pkg", [&] {
        file_diff *diffs = nullptr;
        uint32_t count = 0;
        bool ok = instcomm_ldpath_get_files_diff(nullptr, table, table, nullptr, &diffs, &count, nullptr) == 0 &&
                  instcomm_ldpath_update_changed_symlinks(diffs, count, nullptr) == 0;
        instcomm_ldpath_free_file_diff_list(&diffs, count);
        return ok && fs::is_symlink(t.dir + "/pkg/lib/g0/p0_0");
    });
    instcomm_file_table_delete(&table);
}

// The package database's answers alone: one "rpm -q" per package with the
// library's query, started without a shell, its output to a file.
void BM_BareRpmQueries(benchmark::State &state)
{
    Tree &t = tree();
    const std::string out = t.dir + "/bare.out";
    g_bare_rpm_s = timed_runs(state, out, [&] {
        for (int i = 0; i < PACKAGES; ++i) {
            std::string pkg = package(i);
            const char *argv[] = {
                "rpm",           "-q",
                "--queryformat", "[FILE %{FILENAMES} MODE %{FILEMODES} FLAGS %{FILEFLAGS} MD5 %{FILEMD5S} \\n]",
                pkg.c_str(),     nullptr};
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            pid_t pid;
            int rc = posix_spawnp(&pid, "rpm", &fa, nullptr, const_cast<char *const *>(argv), environ);
            posix_spawn_file_actions_destroy(&fa);
            int status = 0;
            if (rc != 0 || waitpid(pid, &status, 0) != pid || status != 0)
                return false;
        }
        return true;
    });
}

void BM_CpRs(benchmark::State &state)
{
    Tree &t = tree();
    std::string cmd = "cp -rs '" + t.dir + PKG_ROOT + "/.' '" + t.dir + "/cprs'";
    g_cp_s = timed_runs(state, t.dir + "/cprs", [&] { return std::system(cmd.c_str()) == 0; });
}

BENCHMARK(BM_LayViewThroughLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_LinksFromLoadedTable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareRpmQueries)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpRs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_view_s > 0 && g_cp_s > 0) {
        const double floor = g_bare_rpm_s + g_links_s;
        std::printf("install view of %d packages x %d files: library %.3f s (links alone %.3f s), cp -rs %.3f s, "
                    "ratio library/cp -rs %.2f (links alone %.2f)\n",
                    PACKAGES, FILES, g_view_s, g_links_s, g_cp_s, g_view_s / g_cp_s, g_links_s / g_cp_s);
        std::printf("floor (%d bare rpm -q %.3f s + links alone %.3f s) %.3f s, ratio library/floor %.2f\n", PACKAGES,
                    g_bare_rpm_s, g_links_s, floor, g_view_s / floor);
    }
    std::error_code ec;
    if (!tree().dir.empty())
        fs::remove_all(tree().dir, ec);
    return 0;
}
