// Impacted processes: real programs started from the node root's package
// tree (copies of sleep), with a preloaded library that says when each one
// is loaded, matched against changed-file lists.
#include "ldpath_services.h"
#include "ldpath_test_util.h"
#include "ldpath_view.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using ldtest::take;

const char *const kPkgDir = "/opt/ostrela/ZORV/packages/p-1.0";

// A copy of sleep running until the end of the scope.
class Program
{
  public:
    // Starts exe with the ready library preloaded from preload, and waits
    // until it has been loaded.
    Program(const std::string &exe, const std::string &preload)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        std::string ready = "SWD_READY_FD=" + std::to_string(fds[1]);
        std::string pre = "LD_PRELOAD=" + preload;
        const char *argv[] = {exe.c_str(), "600", nullptr};
        const char *envp[] = {ready.c_str(), pre.c_str(), "PATH=/usr/bin:/bin", nullptr};
        int err = posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, const_cast<char *const *>(argv),
                              const_cast<char *const *>(envp));
        close(fds[1]);
        if (err != 0) {
            pid_ = -1;
        } else {
            struct pollfd p = {fds[0], POLLIN, 0};
            char c = 0;
            loaded_ = poll(&p, 1, 30000) == 1 && read(fds[0], &c, 1) == 1;
        }
        close(fds[0]);
    }
    ~Program()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
    int pid() const { return pid_; }
    bool loaded() const { return loaded_; }

  private:
    pid_t pid_ = -1;
    bool loaded_ = false;
};

struct Procs {
    impacted_proc *list = nullptr;
    uint32_t count = 0;
    ~Procs() { instcomm_ldpath_free_impacted_proc_list(&list, count); }
    const impacted_proc *by_pid(int pid) const
    {
        for (uint32_t i = 0; i < count; ++i)
            if (list[i].pid == pid)
                return &list[i];
        return nullptr;
    }
};

std::string sleep_binary()
{
    for (const char *p : {"/usr/bin/sleep", "/bin/sleep"})
        if (fs::exists(p))
            return p;
    return "/usr/bin/sleep";
}

class ViewProcsTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override { ldtest::set_new_format(false); }

    // A copy of sleep at abs below the given directory (the node root by
    // default).
    std::string program_at(const std::string &abs, const std::string &base = "")
    {
        std::string path = (base.empty() ? root.dir() : base) + abs;
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(sleep_binary(), path, fs::copy_options::overwrite_existing);
        return path;
    }
    // The ready library at abs below the node root.
    std::string library_at(const std::string &abs)
    {
        std::string path = root.path(abs);
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(kPreload, path, fs::copy_options::overwrite_existing);
        return path;
    }

    const std::string kPreload = SWD_READY_LIB;
};

TEST_F(ViewProcsTest, ImpactedAndIdleExecutables)
{
    std::string exe = program_at(std::string(kPkgDir) + "/bin/sleepx");
    Program runs_exe(exe, kPreload);
    Program maps_lib(program_at(std::string(kPkgDir) + "/bin/runner"),
                     library_at(std::string(kPkgDir) + "/lib/libx.so"));
    ASSERT_TRUE(runs_exe.loaded());
    ASSERT_TRUE(maps_lib.loaded());

    file_diff diffs[] = {
        {nullptr, const_cast<char *>("/pkg/bin/sleepx"), 2}, {nullptr, const_cast<char *>("/pkg/lib/libx.so"), 2},
        {nullptr, const_cast<char *>("/pkg/bin/idle"), 2},   {nullptr, const_cast<char *>("/pkg/bin/gone"), 4},
        {nullptr, const_cast<char *>("/pkg/bin/new"), 3},    {nullptr, const_cast<char *>("/pkg/lib/libx.a"), 2},
    };
    Procs r;
    char *err = nullptr;
    ASSERT_EQ(instcomm_ldpath_get_impacted_procs2(diffs, 6, 3, &r.list, &r.count, &err), 0u) << take(err);
    ASSERT_EQ(r.count, 3u);
    const impacted_proc *exe_proc = r.by_pid(runs_exe.pid());
    ASSERT_NE(exe_proc, nullptr);
    EXPECT_STREQ(exe_proc->name, "sleepx");
    EXPECT_STREQ(exe_proc->view_path, "/pkg/bin/sleepx");
    EXPECT_EQ(exe_proc->impact_tag, 2u);
    EXPECT_EQ(exe_proc->lib_count, 0u);
    const impacted_proc *lib_proc = r.by_pid(maps_lib.pid());
    ASSERT_NE(lib_proc, nullptr);
    EXPECT_STREQ(lib_proc->name, "runner");
    EXPECT_STREQ(lib_proc->view_path, "/pkg/bin/runner");
    EXPECT_EQ(lib_proc->impact_tag, 5u);
    ASSERT_EQ(lib_proc->lib_count, 1u);
    EXPECT_STREQ(lib_proc->libs[0], "libx.so");
    EXPECT_EQ(lib_proc->lib_tag[0], 2u);
    // The modified executable that nothing runs comes last.
    EXPECT_EQ(r.list[2].pid, 0);
    EXPECT_STREQ(r.list[2].name, "idle");
    EXPECT_STREQ(r.list[2].view_path, "/pkg/bin/idle");
    EXPECT_EQ(r.list[2].impact_tag, 2u);

    // A program whose file was removed still goes by its name.
    fs::remove(exe);
    Procs again;
    ASSERT_EQ(instcomm_ldpath_get_impacted_procs(diffs, 1, &again.list, &again.count), 0u);
    ASSERT_EQ(again.count, 1u);
    EXPECT_EQ(again.list[0].pid, runs_exe.pid());
    EXPECT_STREQ(again.list[0].view_path, "/pkg/bin/sleepx");
}

// A program whose path is longer than 2047 bytes is still matched by its
// whole path and name.
TEST_F(ViewProcsTest, LongProgramPathIsReadWhole)
{
    std::string deep;
    for (int i = 0; i < 9; ++i)
        deep += "/" + std::string(240, static_cast<char>('a' + i));
    Program p(program_at(std::string(kPkgDir) + deep + "/bin/deepx"), kPreload);
    ASSERT_TRUE(p.loaded());
    std::string view = "/pkg" + deep + "/bin/deepx";
    file_diff diffs[] = {{nullptr, view.data(), 2}};
    Procs r;
    ASSERT_EQ(instcomm_ldpath_get_impacted_procs2(diffs, 1, 3, &r.list, &r.count, nullptr), 0u);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(r.list[0].pid, p.pid());
    EXPECT_STREQ(r.list[0].name, "deepx");
    EXPECT_EQ(r.list[0].view_path, view);
}

// One changed executable names one process even when two run it; a library
// named .zip counts as a library; a program outside the product tree is never
// returned, whatever it maps.
TEST_F(ViewProcsTest, SharedExecutablesZipLibrariesAndOutsiders)
{
    std::string exe = program_at(std::string(kPkgDir) + "/bin/twin");
    Program first(exe, kPreload);
    Program second(exe, kPreload);
    std::string zip = library_at(std::string(kPkgDir) + "/lib/liby.zip");
    Program runner(program_at(std::string(kPkgDir) + "/bin/zrunner"), zip);
    Program outsider(program_at("/usr/local/bin/outsider"), zip);
    ASSERT_TRUE(first.loaded() && second.loaded() && runner.loaded() && outsider.loaded());

    file_diff diffs[] = {{nullptr, const_cast<char *>("/pkg/bin/twin"), 2},
                         {nullptr, const_cast<char *>("/pkg/lib/liby.zip"), 2}};
    Procs r;
    ASSERT_EQ(instcomm_ldpath_get_impacted_procs2(diffs, 2, 3, &r.list, &r.count, nullptr), 0u);
    ASSERT_EQ(r.count, 2u);
    EXPECT_TRUE(r.by_pid(first.pid()) != nullptr || r.by_pid(second.pid()) != nullptr);
    EXPECT_EQ(r.by_pid(outsider.pid()), nullptr);
    const impacted_proc *via_zip = r.by_pid(runner.pid());
    ASSERT_NE(via_zip, nullptr);
    EXPECT_EQ(via_zip->impact_tag, 5u);
    ASSERT_EQ(via_zip->lib_count, 1u);
    EXPECT_STREQ(via_zip->libs[0], "liby.zip");
}

// The programs of another node root are not this node's, even with the
// same package tree below that root.
TEST_F(ViewProcsTest, OtherNodeRootsDoNotCount)
{
    swdtest::TempRoot other; // SWDEPLOY_ROOT now names the other root
    std::string foreign = program_at(std::string(kPkgDir) + "/bin/sleepx", other.dir());
    setenv("SWDEPLOY_ROOT", root.dir().c_str(), 1);
    Program p(foreign, kPreload);
    ASSERT_TRUE(p.loaded());
    file_diff diffs[] = {{nullptr, const_cast<char *>("/pkg/bin/sleepx"), 2}};
    Procs r;
    ASSERT_EQ(instcomm_ldpath_get_impacted_procs2(diffs, 1, 3, &r.list, &r.count, nullptr), 0u);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(r.list[0].pid, 0); // not running on this node
}

TEST_F(ViewProcsTest, FailuresWhileFillingTheResult)
{
    Program in_tree(program_at(std::string(kPkgDir) + "/bin/sleepx"), kPreload);
    Program elsewhere(program_at("/opt/ostrela/other/bin/sleepy"), kPreload);
    ASSERT_TRUE(in_tree.loaded());
    ASSERT_TRUE(elsewhere.loaded());
    char *err = nullptr;
    {
        // An impacted program outside the VM type's package root.
        file_diff diffs[] = {{nullptr, const_cast<char *>("/pkg/bin/sleepy"), 2},
                             {nullptr, const_cast<char *>("/pkg/bin/idle"), 2}};
        Procs r;
        EXPECT_EQ(instcomm_ldpath_get_impacted_procs2(diffs, 2, 3, &r.list, &r.count, &err), 0x40101278ca100801ULL);
        EXPECT_EQ(take(err), "E:Failed to get view path for impacted process list calculation;");
        ASSERT_EQ(r.count, 2u);
        EXPECT_EQ(r.list[0].pid, 0); // the idle executable follows the completed entries
        EXPECT_STREQ(r.list[0].name, "idle");
        EXPECT_EQ(r.list[1].name, nullptr); // the rest stays empty
    }
    {
        root.write("/tmp/err_msg_UT_stub_impacted_proc_calc", "");
        file_diff diffs[] = {{nullptr, const_cast<char *>("/pkg/bin/sleepx"), 2}};
        Procs r;
        EXPECT_EQ(instcomm_ldpath_get_impacted_procs2(diffs, 1, 3, &r.list, &r.count, &err), 0x40101278ca100801ULL);
        EXPECT_EQ(take(err), "E:Failed to get view path for impacted process list calculation;");
        EXPECT_FALSE(fs::exists(root.path("/tmp/err_msg_UT_stub_impacted_proc_calc")));
    }
    Procs empty;
    ASSERT_EQ(instcomm_ldpath_get_impacted_procs2(nullptr, 0, 3, &empty.list, &empty.count, nullptr), 0u);
    EXPECT_EQ(empty.count, 0u);
}

} // namespace
