#include "events_test_util.h"
#include "instcomm_sync.h"
#include "pkgdist_fake.hpp"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <utime.h>

namespace fs = std::filesystem;

namespace
{

std::vector<std::string> trace(const char *buffer)
{
    std::vector<std::string> out;
    ringlog_read(
        ringlog_find(buffer),
        [](void *ctx, uint64_t, uint32_t, int, const char *text) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(text);
        },
        &out);
    return out;
}

size_t count_lines(const std::string &line)
{
    size_t n = 0;
    for (const char *b : {"rpsync", "rpsync_err"})
        for (const std::string &l : trace(b))
            n += l == line;
    return n;
}

void write(const std::string &path, const std::string &text)
{
    swdtest::write_file(path, text);
}

// The lead's master list, made in a process of its own over directory `dir`
// and carried back in the wire encoding, as the broadcast carries it.
std::vector<uint8_t> lead_mfl_bytes(const std::string &dir)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        reactor_t *loop = reactor_create("lead", 0);
        instcomm_rp_sync_init(nullptr, loop);
        instcomm_rp_sync_set_dir(2, dir.c_str(), 12);
        wirec_inst_sync_mfl msg{};
        if (instcomm_rp_sync_get_mfl(&msg) != 0)
            _exit(1);
        std::vector<uint8_t> buf(wirec_inst_sync_mfl_encode_ext(&msg, nullptr, 0, nullptr, nullptr, 0));
        wirec_inst_sync_mfl_encode_ext(&msg, buf.data(), buf.size(), nullptr, nullptr, 0);
        ssize_t n = ::write(fds[1], buf.data(), buf.size());
        _exit(n == static_cast<ssize_t>(buf.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return bytes;
}

// A node route processor: the library on a loop thread, its repository 2
// in <root>/node, the lead's copy in <root>/lead.
class PeerSync : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        pkgdist_fake::reset();
        lead = root.path("/lead");
        node = root.path("/node");
        fs::create_directories(lead);
        fs::create_directories(node);
        pkgdist_fake::set_dirs(2, lead, node);
        ASSERT_EQ(instcomm_rp_sync_init(nullptr, lt.loop()), 0u);
        instcomm_rp_sync_set_idt_cb([](void *data) { ++*static_cast<int *>(data); }, &idt_calls);
        lt.start();
    }
    void TearDown() override
    {
        on_loop([] {
            for (uint32_t t = 1; t <= 6; t++)
                instcomm_rp_sync_unset_dir(t);
        });
        lt.stop();
    }
    void on_loop(std::function<void()> fn) { evtest::on_loop(lt.loop(), std::move(fn)); }
    // Processes a master list on the loop and returns the result.
    uint64_t process(const wirec_inst_sync_mfl &msg)
    {
        uint64_t rc = 0;
        on_loop([&] { rc = instcomm_rp_sync_process_mfl(&msg); });
        return rc;
    }
    void finish_pulls(uint64_t status = 0)
    {
        pkgdist_fake::finish_pulls(status);
        on_loop([] {}); // the completions were posted before this
    }

    evtest::LoopThread lt{"rpsync"};
    std::string lead, node;
    int idt_calls = 0;
};

struct Mfl {
    wirec_inst_sync_mfl msg{};
    explicit Mfl(const std::vector<uint8_t> &bytes)
    {
        EXPECT_EQ(wirec_inst_sync_mfl_decode_ext(&msg, bytes.data(), bytes.size(), wirec_plain_alloc, nullptr, 0), 0);
    }
    Mfl() = default;
    ~Mfl() { wirec_inst_sync_mfl_free_ext(&msg, wirec_plain_free, nullptr, 0); }
};

// A hand-made master list of repository 2 with the given (path, file, size).
struct HandMfl {
    std::vector<wirec_inst_sync_file> files;
    wirec_inst_sync_fl fl{};
    wirec_inst_sync_mfl msg{};
    HandMfl(uint32_t loctype, uint32_t version, const std::vector<std::tuple<const char *, const char *, uint32_t>> &e)
    {
        for (const auto &[path, file, size] : e) {
            wirec_inst_sync_file f{};
            f.path = const_cast<char *>(path);
            f.file = const_cast<char *>(file);
            f.size = size;
            files.push_back(f);
        }
        fl.version = version;
        fl.loctype = loctype;
        fl.files = files.data();
        fl.file_cnt = static_cast<uint32_t>(files.size());
        msg.msg = &fl;
        msg.msg_cnt = 1;
    }
};

// What the distribution is handed (the end-to-end run over the real one is
// peersync_dist_test): pulls of file type 2 into the repository's location,
// pushes of file type 5 to card class 12 with the caller's completion called
// once through the library's wrapper; a list of the same version is skipped.
TEST_F(PeerSync, DistributionCallsCarryTheirArgumentsAndASameVersionIsSkipped)
{
    write(lead + "/a.txt", "alpha\n");
    write(lead + "/big.bin", std::string(60000, 'b'));
    write(node + "/big.bin", "short");
    on_loop([&] { instcomm_rp_sync_set_dir(2, node.c_str(), 12); });

    Mfl mfl(lead_mfl_bytes(lead));
    ASSERT_EQ(mfl.msg.msg_cnt, 1u);
    EXPECT_EQ(mfl.msg.msg[0].loctype, 2u);
    EXPECT_EQ(mfl.msg.msg[0].version, 1u);
    EXPECT_EQ(mfl.msg.msg[0].file_cnt, 2u);

    EXPECT_EQ(process(mfl.msg), 0u);
    auto pulls = pkgdist_fake::pulls();
    ASSERT_EQ(pulls.size(), 2u);
    for (const auto &[i, name, prio, xact] : {std::tuple{0, "a.txt", 2u, 100u}, std::tuple{1, "big.bin", 4u, 101u}}) {
        EXPECT_EQ(pulls[i].name, name);
        EXPECT_EQ(pulls[i].file_type, 2u);
        EXPECT_EQ(pulls[i].loc, 2u);
        EXPECT_EQ(pulls[i].prio, prio);
        EXPECT_EQ(pulls[i].xact, xact);
    }
    finish_pulls();
    EXPECT_EQ(idt_calls, 1);

    // The same version again is skipped; the node stays in sync.
    EXPECT_EQ(process(mfl.msg), 0u);
    EXPECT_EQ(pkgdist_fake::pulls().size(), 2u);
    EXPECT_EQ(idt_calls, 1);

    char name[] = "add_ids/add_id.5";
    char *names[] = {name};
    std::vector<uint64_t> done;
    on_loop([&] {
        EXPECT_EQ(instcomm_rp_sync_push_files(
                      names, 1, 2, 2, 0,
                      [](uint64_t status, uint32_t, uint32_t xact, void *ctx, pkgdist_node_status *, uint32_t) {
                          static_cast<std::vector<uint64_t> *>(ctx)->push_back(status << 32 | xact);
                      },
                      &done),
                  0u);
    });
    on_loop([] {});
    auto sends = pkgdist_fake::sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_FALSE(sends[0].is_delete);
    EXPECT_EQ(sends[0].xact, 300u);
    EXPECT_EQ(sends[0].card_class, 12u);
    EXPECT_EQ(sends[0].file_type, 5u);
    EXPECT_EQ(sends[0].loc, 2u);
    EXPECT_EQ(sends[0].names, std::vector<std::string>{"add_ids/add_id.5"});
    EXPECT_EQ(done, std::vector<uint64_t>{300u}) << "the caller's completion, once, through the wrapper";
}

TEST_F(PeerSync, TimeIsNotComparedAndContentIs)
{
    write(lead + "/same.txt", "one\n");
    write(lead + "/changed.txt", "AAAA\n");
    write(node + "/same.txt", "one\n");
    write(node + "/changed.txt", "BBBB\n");
    utimbuf old{1000, 1000};
    ASSERT_EQ(utime((node + "/same.txt").c_str(), &old), 0);
    on_loop([&] { instcomm_rp_sync_set_dir(2, node.c_str(), 12); });
    Mfl mfl(lead_mfl_bytes(lead));
    EXPECT_EQ(process(mfl.msg), 0u);
    auto pulls = pkgdist_fake::pulls();
    ASSERT_EQ(pulls.size(), 1u);
    EXPECT_EQ(pulls[0].name, "changed.txt");
    EXPECT_EQ(count_lines("file same.txt: IDENTICAL\n"), 1u);
    EXPECT_EQ(count_lines("file changed.txt: DIFFERENT (md5sum)\n"), 1u);
    // The identical file stands for the lead's copy from now on: like a
    // pulled one, its inode is changed when the list came (a route processor
    // that comes back keeps the checkpoint it wrote in its last life, and the
    // daemon that goes active judges it by its change time); its
    // modification time stays the writer's, as a pulled file keeps the
    // sender's.
    struct stat st {
    };
    ASSERT_EQ(stat((node + "/same.txt").c_str(), &st), 0);
    EXPECT_NE(st.st_atime, 1000);
    EXPECT_EQ(st.st_mtime, 1000);
}

TEST_F(PeerSync, ListArrivingDuringPullsWaitsAndANewerVersionKeepsItOutOfSync)
{
    // The trace buffers are the process's: earlier tests' lines stay in them.
    const std::string in_sync = "Last file rxd, repo[2] is now in-sync\n";
    const size_t in_sync_before = count_lines(in_sync);
    write(lead + "/a.txt", "alpha\n");
    on_loop([&] { instcomm_rp_sync_set_dir(2, node.c_str(), 12); });
    Mfl v1(lead_mfl_bytes(lead));
    EXPECT_EQ(process(v1.msg), 0u);
    ASSERT_EQ(pkgdist_fake::pulls().size(), 1u);

    v1.msg.msg[0].version = 2; // the lead recomputed meanwhile
    EXPECT_EQ(process(v1.msg), 0u);
    EXPECT_EQ(count_lines("repo[2] still has 1 files in flight, cannot process rxd MFL version 2 right now\n"), 1u);
    EXPECT_EQ(pkgdist_fake::pulls().size(), 1u);
    finish_pulls();
    EXPECT_EQ(count_lines(in_sync), in_sync_before);
    EXPECT_EQ(idt_calls, 0);

    EXPECT_EQ(process(v1.msg), 0u);
    EXPECT_EQ(pkgdist_fake::pulls().size(), 1u) << "now identical";
    EXPECT_EQ(idt_calls, 1);
}

// Names from the network stay inside the repository: nothing is pulled for
// an escaping name, a symbolic link among the parents is not followed, and
// local links the lead does not have are removed themselves, not their
// targets.
TEST_F(PeerSync, NamesFromTheLeadAreConfinedToTheRepository)
{
    const std::string outside = root.path("/outside");
    fs::create_directories(outside);
    write(outside + "/target", "keep me\n");
    fs::create_directory_symlink(outside, node + "/linked");
    fs::create_symlink(outside + "/target", node + "/stray");
    on_loop([&] { instcomm_rp_sync_set_dir(2, node.c_str(), 12); });

    HandMfl mfl(2, 1,
                {{"", "../escape", 1},
                 {"/etc", "passwd", 1},
                 {"a/../..", "x", 1},
                 {"", ".", 1},
                 {"", "..", 1},
                 {"sub/./deeper", "y", 1},
                 {"linked", "target", 1},
                 {"", "ok", 1},
                 {"fresh/dir", "new", 1}});
    EXPECT_EQ(process(mfl.msg), 0u);
    std::vector<std::string> pulled;
    for (const auto &p : pkgdist_fake::pulls())
        pulled.push_back(p.name);
    EXPECT_EQ(pulled, (std::vector<std::string>{"ok", "fresh/dir/new"}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(node + "/stray"))) << "the local link itself is deleted";
    EXPECT_EQ(swdtest::read_file(outside + "/target"), "keep me\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(node + "/linked"))) << "a link the lead does not list goes";
    EXPECT_TRUE(fs::is_directory(outside));
    write(lead + "/ok", "ok\n");
    write(lead + "/fresh/dir/new", "new\n");
    finish_pulls();
    EXPECT_EQ(idt_calls, 0) << "a refused name keeps the repository out of sync";
}

TEST_F(PeerSync, RegistrationOutsideOneToSixIsRefusedAndChangesNothing)
{
    on_loop([&] {
        for (uint32_t t : {0u, 7u})
            instcomm_rp_sync_set_dir(t, node.c_str(), 12);
    });
    EXPECT_EQ(count_lines("Error setting RP sync directory, param 1 is too large\n"), 2u);
    on_loop([&] {
        wirec_inst_sync_mfl msg{};
        EXPECT_EQ(instcomm_rp_sync_get_mfl(&msg), 0u);
        EXPECT_EQ(msg.msg_cnt, 0u);
        wirec_inst_sync_mfl_free_ext(&msg, wirec_plain_free, nullptr, 0);
    });
    HandMfl mfl(7, 1, {{"", "f", 1}});
    EXPECT_EQ(process(mfl.msg), 0u);
    EXPECT_EQ(count_lines("REPO loctype=7 {not initialized} SKIP\n"), 1u);
    EXPECT_TRUE(pkgdist_fake::pulls().empty());
}

TEST_F(PeerSync, AllStoragePushCallsTheClientOnceAfterEveryType)
{
    static std::vector<uint64_t> client;
    client.clear();
    auto cb = [](uint64_t status, uint32_t, uint32_t, void *, pkgdist_node_status *, uint32_t) {
        client.push_back(status);
    };
    inst_storage_filelist list{};
    on_loop([&] { EXPECT_EQ(instcomm_rpsync_allstoragefilelist_push_files(&list, 0, nullptr, cb), 0); });
    EXPECT_TRUE(pkgdist_fake::sends().empty());

    EXPECT_EQ(instcomm_rpsync_allstoragefilelist_add_file("log/install_operation_3.log", 2, &list), 0);
    EXPECT_EQ(instcomm_rpsync_allstoragefilelist_add_file("operation_id.txt", 2, &list), 0);
    EXPECT_EQ(instcomm_rpsync_allstoragefilelist_add_file("pkg.rpm", 1, &list), 0);
    EXPECT_EQ(instcomm_rpsync_allstoragefilelist_add_file("x", 7, &list), -1);
    for (int i = 0; i < 253; i++)
        ASSERT_EQ(instcomm_rpsync_allstoragefilelist_add_file("f", 2, &list), 0);
    EXPECT_EQ(instcomm_rpsync_allstoragefilelist_add_file("f", 2, &list), -1) << "255 names a type";
    EXPECT_EQ(list.count[2], 255);

    on_loop([&] { EXPECT_EQ(instcomm_rpsync_allstoragefilelist_push_files(&list, 0, nullptr, cb), 0); });
    on_loop([] {});
    auto sends = pkgdist_fake::sends();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].loc, 1u);
    EXPECT_EQ(sends[0].prio, 2u);
    EXPECT_EQ(sends[1].loc, 2u);
    EXPECT_EQ(sends[1].names.size(), 255u);
    EXPECT_EQ(client, std::vector<uint64_t>{0});

    // A type whose push cannot start fails the call; the client hears once,
    // when the pushes that did start are through, and hears of the failure.
    client.clear();
    pkgdist_fake::refuse_next(0x40101278ca100801ULL, 1);
    on_loop([&] { EXPECT_NE(instcomm_rpsync_allstoragefilelist_push_files(&list, 0, nullptr, cb), 0); });
    on_loop([] {});
    EXPECT_EQ(pkgdist_fake::sends().size(), 3u);
    EXPECT_EQ(client, std::vector<uint64_t>{1});
    instcomm_rpsync_allstoragefilelist_free(&list);
    EXPECT_EQ(list.count[2], 0);
    EXPECT_EQ(list.files[2], nullptr);
}

TEST_F(PeerSync, NonModularNodeIsInSyncAndPushesCompleteAtOnce)
{
    on_loop([&] {
        instcomm_rp_sync_mark_non_modular();
        instcomm_rp_sync_set_dir(2, node.c_str(), 12);
        char name[] = "operation_id.txt";
        char *names[] = {name};
        uint32_t value = 0;
        EXPECT_EQ(instcomm_rp_sync_push_files(
                      names, 1, 2, 2, 77,
                      [](uint64_t, uint32_t v, uint32_t xact, void *ctx, pkgdist_node_status *, uint32_t) {
                          EXPECT_EQ(xact, 77u);
                          *static_cast<uint32_t *>(ctx) = v;
                      },
                      &value),
                  0u);
        EXPECT_EQ(value, 5u);
    });
    EXPECT_TRUE(pkgdist_fake::sends().empty());
    EXPECT_EQ(idt_calls, 1);
}

TEST_F(PeerSync, TimedOutBootImagePullIsAskedForAgain)
{
    const std::string boot = root.path("/misc/disk1/tftpboot");
    fs::create_directories(boot);
    pkgdist_fake::set_dirs(5, lead, boot);
    write(lead + "/r-mini-x.img", "img");
    on_loop([&] { instcomm_rp_sync_set_dir(5, boot.c_str(), 1); });
    HandMfl mfl(5, 1, {{"", "r-mini-x.img", 3}});
    EXPECT_EQ(process(mfl.msg), 0u);
    finish_pulls(0x40001278ca10006eULL);
    auto pulls = pkgdist_fake::pulls();
    ASSERT_EQ(pulls.size(), 2u);
    EXPECT_EQ(pulls[1].name, "r-mini-x.img");
    EXPECT_EQ(pulls[1].prio, 4u);
    EXPECT_EQ(pulls[1].xact, 101u);
    EXPECT_EQ(count_lines("[RE-PULLING] file=r-mini-x.img prio=4 xact_id=101\n"), 1u);
}

// An operation log of the install database whose copy here holds its end
// record is kept when the lead's copy differs (a lead that took over with a
// copy cut before the end, or that wrote an end of its own): the record of
// how the operation ended is not lost. A state file of the install database
// (the id file, the checkpoints, an add id's record) that the lead lists
// empty is a damaged copy (a power loss before its bytes reached the lead's
// disk): it does not replace a whole one here. Any other difference is
// pulled.
TEST_F(PeerSync, AnEndedOperationLogOrAWholeStateFileIsNotReplacedByTheLeadsCopy)
{
    const std::string began = "IDec 16 04:00:00 Install operation 47 started by root:\n";
    const std::string ended = began + "IDec 16 04:01:00 Install operation 47 finished successfully\n"
                                      "IDec 16 04:01:00 Ending operation 47\n";
    const std::string cut = began + "IDec 16 04:00:30 Activating Zorv packages\n";
    const std::string closed = cut + "IDec 16 04:02:00 Install operation 47 aborted due to node reload/failover\n"
                                     "IDec 16 04:02:00 Ending operation 47\n";
    struct Case {
        const char *name;
        std::string file, here, lead;
        bool pulled;
    } cases[] = {
        {"ended here, cut at the lead", "log/install_operation_47.log", ended, cut, false},
        {"ended here, closed otherwise at the lead", "log/install_operation_47.log", ended, closed, false},
        // Closed here by a daemon that took over without knowing the end:
        // the lead's copy is the one both keep.
        {"closed here, ended at the lead", "log/install_operation_47.log", closed, ended, true},
        {"closed here, cut at the lead", "log/install_operation_47.log", closed, cut, true},
        {"closed as finished here, ended at the lead", "log/install_operation_47.log",
         cut + "DDec 16 04:02:00 Install operation 47 was closed as finished by a route processor that took over\n"
               "IDec 16 04:02:00 Install operation 47 finished successfully\n"
               "IDec 16 04:02:00 Ending operation 47\n",
         ended, true},
        {"cut here, ended at the lead", "log/install_operation_47.log", cut, ended, true},
        {"another operation's end only", "log/install_operation_48.log", ended, cut, true},
        {"not an operation log", "log/install_operation_47.txt", ended, cut, true},
        {"the id file empty at the lead", "operation_id.txt", "47", "", false},
        {"the checkpoint empty at the lead", "operation_checkpoint", "\x08\x2f", "", false},
        {"the prepare checkpoint empty at the lead", "prepare_chkpt", "operation_id 46\n", "", false},
        {"an add id's record empty at the lead", "add_ids/add_id.45", "quilvane-ripd-1.0-r701 0\n", "", false},
        {"the id file empty here, whole at the lead", "operation_id.txt", "", "47", true},
        {"the id file moved on at the lead", "operation_id.txt", "46", "47", true},
        {"another file empty at the lead", "router.cfg", "a", "", true},
    };
    // The ended logs kept here are handed to the lead.
    std::vector<std::pair<uint32_t, std::string>> handed;
    on_loop([&] {
        instcomm_rp_sync_set_ended_log_cb(
            [](uint32_t id, const char *text, uint32_t size, void *data) {
                static_cast<decltype(handed) *>(data)->emplace_back(id, std::string(text, size));
                return 1;
            },
            &handed);
    });
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string lead_dir = lead + "/" + std::to_string(++n), node_dir = node + "/" + std::to_string(n);
        write(node_dir + "/" + c.file, c.here);
        write(lead_dir + "/" + c.file, c.lead);
        pkgdist_fake::reset();
        pkgdist_fake::set_dirs(2, lead_dir, node_dir);
        on_loop([&] { instcomm_rp_sync_set_dir(2, node_dir.c_str(), 12); });
        Mfl mfl(lead_mfl_bytes(lead_dir));
        EXPECT_EQ(process(mfl.msg), 0u);
        EXPECT_EQ(pkgdist_fake::pulls().size(), c.pulled ? 1u : 0u);
        finish_pulls();
        EXPECT_EQ(swdtest::read_file(node_dir + "/" + c.file), c.pulled ? c.lead : c.here);
        // In sync either way: the same list again is not compared.
        const size_t compared = count_lines("repo[2] OOS msg_version=1 my_version=1 ==>need compare\n") +
                                count_lines("repo[2] in-sync msg_version=1 my_version=1 ==>need compare\n");
        EXPECT_EQ(process(mfl.msg), 0u);
        EXPECT_EQ(count_lines("repo[2] OOS msg_version=1 my_version=1 ==>need compare\n") +
                      count_lines("repo[2] in-sync msg_version=1 my_version=1 ==>need compare\n"),
                  compared);
        on_loop([] { instcomm_rp_sync_unset_dir(2); });
    }
    EXPECT_EQ(count_lines("file install_operation_47.log: ended operation log kept\n"), 2u);
    EXPECT_EQ(handed, (std::vector<std::pair<uint32_t, std::string>>{{47, ended}, {47, ended}}));
    for (const char *kept : {"operation_id.txt", "operation_checkpoint", "prepare_chkpt", "add_id.45"})
        EXPECT_EQ(
            count_lines(std::string("file ") + kept + ": the lead's copy is empty (damaged), the local one kept\n"), 1u)
            << kept;
}

// An ended log kept here is handed to the lead once for each copy of the
// lead's: a list of a new version with the same copies does not hand it
// again, one the host could not hand on is handed at the next list, and a
// new copy at the lead has it handed again.
TEST_F(PeerSync, AnEndedLogKeptIsHandedToTheLeadOnceForEachCopyOfTheLeads)
{
    const std::string file = "log/install_operation_47.log";
    const std::string began = "IDec 16 04:00:00 Install operation 47 started by root:\n";
    const std::string ended = began + "IDec 16 04:01:00 Install operation 47 finished successfully\n"
                                      "IDec 16 04:01:00 Ending operation 47\n";
    write(node + "/" + file, ended);
    write(lead + "/" + file, began);
    struct Host {
        int calls = 0;
        int accept = 0; // 0: the host cannot hand it on
    } host;
    on_loop([&] {
        instcomm_rp_sync_set_dir(2, node.c_str(), 12);
        instcomm_rp_sync_set_ended_log_cb(
            [](uint32_t id, const char *, uint32_t, void *data) {
                auto *h = static_cast<Host *>(data);
                ++h->calls;
                return id == 47 ? h->accept : 0;
            },
            &host);
    });
    Mfl mfl(lead_mfl_bytes(lead));
    uint32_t version = 1;
    auto next_list = [&] {
        mfl.msg.msg[0].version = version++;
        EXPECT_EQ(process(mfl.msg), 0u);
        EXPECT_TRUE(pkgdist_fake::pulls().empty());
    };
    next_list();
    EXPECT_EQ(host.calls, 1);
    host.accept = 1;
    next_list();
    EXPECT_EQ(host.calls, 2);
    next_list();
    EXPECT_EQ(host.calls, 2);
    // The lead's copy changed (another cut of the same log).
    write(lead + "/" + file, began + "IDec 16 04:00:30 Activating Zorv packages\n");
    Mfl changed(lead_mfl_bytes(lead));
    changed.msg.msg[0].version = version++;
    EXPECT_EQ(process(changed.msg), 0u);
    EXPECT_EQ(host.calls, 3);
    EXPECT_EQ(swdtest::read_file(node + "/" + file), ended);
}

} // namespace
