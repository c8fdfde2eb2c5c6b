// The served views and the swctl runner of views_support.hpp.
#include "views_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace viewstest
{

// Puts a data manager and a bound reader around the daemon's view handlers, fills a minimal
// software profile, and runs swctl as a child process. Base set-up runs first and base tear-down
// last, so the reader and the data manager live only inside the daemon fixture's lifetime.
void ServedViews::SetUp()
{
    ViewsTest::SetUp();
    ASSERT_EQ(dm.start(k_root, instmgr_edm_get_shim, instmgr_edm_list_shim, instmgr_edm_datalist_shim), "");
    ASSERT_EQ(_regtree_bind(&reader, k_root, REGTREE_BIND_READER), 0u);
}

void ServedViews::TearDown()
{
    _regtree_unbind(reader);
    dm.stop();
    ViewsTest::TearDown();
}

void ServedProfileViews::TearDown()
{
    // Resetting the struct after the free leaves no stale pointers for the next test's tear-down
    // to free again.
    wirec_inst_sw_profile_sdr_ext_free_ext(&gl.sdr_sw_profile, wirec_plain_free, nullptr, 0);
    gl.sdr_sw_profile = {};
    ServedViews::TearDown();
}

// Each WIREC_SET marks a field as present next to its assignment. The profile borrows its strings
// and the entries buffer, so a caller that wants to keep it must duplicate it.
void base_profile(wirec_inst_sw_profile_sdr_ext &p, const std::vector<std::string> &names,
                  std::vector<wirec_inst_sw_profile_pkg> &entries)
{
    WIREC_SET(&p, 1);
    WIREC_SET(&p.sdr, 3);
    wirec_inst_sw_profile &swp = p.sdr.swp;
    swp.image.name = const_cast<char *>("zorv-mini-x64-7.1.1");
    WIREC_SET(&swp.image, 1);
    WIREC_SET(&swp, 2);
    swp.version = const_cast<char *>("7.1.1");
    WIREC_SET(&swp, 4);
    entries.assign(names.size(), wirec_inst_sw_profile_pkg{});
    for (size_t i = 0; i < names.size(); ++i) {
        entries[i].name = const_cast<char *>(names[i].c_str());
        WIREC_SET(&entries[i], 1);
    }
    swp.packages = entries.data();
    swp.pkg_cnt = static_cast<uint32_t>(entries.size());
    WIREC_SET(&swp, 3);
}

std::pair<int, std::string> swctl(std::vector<std::string> words)
{
    words.insert(words.begin(), std::string(SWD_BUILD_DIR) + "/bin/swctl");
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Without this close the read below would never see end of file. Reading to the end before
    // waitpid keeps a child with much output from blocking on a full pipe.
    close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    if (rc != 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return {-1, text};
    return {WEXITSTATUS(st), text};
}

} // namespace viewstest
