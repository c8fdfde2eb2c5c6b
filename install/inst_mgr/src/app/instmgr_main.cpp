// Start-up of the daemon: the chain of set-up steps, the reactor thread and
// the main thread's loop. A failed step skips the steps after it; the process
// then stays alive and idle in its main loop.
#include "core/instmgr_daemon.h"

#include "app/instmgr_register.h"
#include "core/ports.h"
#include "inst_pd.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_add_id.h"
#include "instcomm_iso_mount.h"
#include "instcomm_pkgfmt.h"
#include "instcomm_rpm_mdata.h"
#include "noderoot.h"
#include "platform.h"
#include "rcode.h"
#include "swd/cptr.hpp"
#include "sysmgr.h"
#include "zorv_thread.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Identifier of the daemon's trace format.
constexpr const char *k_trace_format = "5e0d7a41c2b94f6a8d31e07b9a6c4f25";
// Its content is not read here; instmgr_main tests whether it exists and sets gl.chkpt_file_exist
// accordingly.
constexpr const char *k_chkpt_file = "/var/log/install/instdb/operation_checkpoint";

std::string rooted(const char *abs)
{
    return swd::root_path(abs);
}

// Steps 3 and 4: the two event managers and the reactor's loop.
uint64_t make_event_managers(event_manager_t **first, event_msg_t *main_msg, void *main_buf, uint32_t buf_size,
                             event_manager_t **second)
{
    *first = event_manager_create(6, 0, 0, 0);
    if (*first == nullptr) {
        INSTMGR_LOG("evm creation failed err %s\n", std::strerror(errno));
        return INSTMGR_RC_FAILED;
    }
    // The message and its buffer belong to instmgr_main, whose main loop goes on using them, so
    // they must not be locals of this function.
    std::memset(main_msg, 0, sizeof *main_msg);
    main_msg->evm = *first;
    main_msg->buf = main_buf;
    main_msg->buf_size = buf_size;
    // Reported before the wait below, which can last as long as this node is not the primary.
    sysmgr_proc_ready();
    // A failure from here on leaves *first set, so the main loop still has an event manager to
    // wait on.
    if (uint64_t rc = sysmgr_block_until_primary_evm(*first, main_msg); rc != 0) {
        INSTMGR_LOG("sysmgr_block_until_primary_evm failed rc: %s\n", rcode_strerror(rc));
        return INSTMGR_RC_FAILED;
    }
    *second = event_manager_create(6, 0, 0, 0);
    if (*second == nullptr) {
        INSTMGR_LOG("evm creation failed err %s\n", std::strerror(errno));
        return INSTMGR_RC_FAILED;
    }
    return 0;
}

// One directory under the node root with `mode` (the umask applies); an
// existing one is left as it is.
uint64_t create_dir(const char *path, mode_t mode)
{
    std::string full = rooted(path);
    // Anything that exists at the path counts, whatever its type or mode.
    if (::access(full.c_str(), F_OK) == 0)
        return 0;
    // Saved at once, because the logging call may change errno before it is turned into the
    // result.
    int e = errno;
    // ENOSYS is handled like a missing directory: mkdir is tried, and its own error decides.
    if (e != ENOENT && e != ENOSYS) {
        INSTMGR_LOG("Failed to access %s directory, rc=%d (%s)\n", path, e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    // Another process may make the directory between the check and this call; EEXIST is then a
    // success.
    if (::mkdir(full.c_str(), mode) != 0 && errno != EEXIST) {
        e = errno;
        INSTMGR_LOG("Failed to create %s directory, rc=%d (%s)\n", path, e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    INSTMGR_LOG("Created %s directory\n", path);
    return 0;
}

// The install database's folders, closed to other users.
constexpr const char *k_instdb_dirs[] = {"/var/log/install/instdb/", "/var/log/install/instdb/log/",
                                         "/var/log/install/instdb/add_ids/"};

// Closes one folder of the install database where it exists (set_up_libraries
// makes the missing ones): the folder INSTMGR_INSTDB_DIR_MODE and every file in it
// without the others' bits and the group's write bit (0644 becomes 0640). A
// link or anything but a regular file is left alone and never followed.
void close_instdb_dir(const char *path)
{
    const std::string full = rooted(path);
    // O_NOFOLLOW makes the open fail when the last part of the path is a link. That and a missing
    // folder both end in the quiet return below.
    swd::UniqueFd dir(::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {
    };
    if (!dir || ::fstat(dir.get(), &st) != 0)
        return;
    // The mask 07777 takes in the set-id and sticky bits, so a folder with one bit more or less
    // than the wanted mode is changed too.
    if ((st.st_mode & 07777) != INSTMGR_INSTDB_DIR_MODE && ::fchmod(dir.get(), INSTMGR_INSTDB_DIR_MODE) != 0)
        INSTMGR_LOG("WARNING: could not close %s: %s\n", path, std::strerror(errno));
    // fdopendir takes over its descriptor and DirPtr closes it, so it gets a duplicate; dir stays
    // open for fstatat and openat. A failed duplicate gives a null list.
    swd::DirPtr list(::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0)));
    if (!list)
        return;
    while (const dirent *e = ::readdir(list.get())) {
        struct stat fst {
        };
        // 0027 is the group's write bit and all of the others' bits: 0640 has none of them and is
        // skipped, 0644 has one. The entries "." and ".." drop out as directories.
        if (::fstatat(dir.get(), e->d_name, &fst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(fst.st_mode) ||
            (fst.st_mode & 0027) == 0)
            continue;
        // O_NONBLOCK keeps the open from hanging if the entry has become a FIFO since the check,
        // and O_NOFOLLOW refuses one that has become a link.
        swd::UniqueFd f(::openat(dir.get(), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // The mask can only take bits away: 0664 becomes 0640 and 0755 becomes 0750, while 0600
        // never gets this far.
        if (!f || ::fchmod(f.get(), fst.st_mode & 0750) != 0)
            INSTMGR_LOG("WARNING: could not close %s%s: %s\n", path, e->d_name, std::strerror(errno));
    }
}

// The install database is the daemon's and its group's on every route
// processor, whoever made it: on a standby the node's agent makes its folder
// and the distribution's receiver fills it before this daemon goes active.
// Done at every start, before the wait to become the primary, and again once
// the primary made the folders.
void close_instdb()
{
    for (const char *d : k_instdb_dirs)
        close_instdb_dir(d);
}

// Step 4 a-f, on the reactor's loop.
uint64_t set_up_libraries()
{
    if (ringlog_enable_configuration(gl.ringlog_hdl, gl.reactor_loop) != 0) {
        // Goes to standard error because it is the trace's own set-up that failed.
        std::fprintf(stderr, "Failed to enable ringlog config on swdeployd/main:0x%lx\n",
                     static_cast<unsigned long>(INSTMGR_RC_RINGLOG_CONF));
        return INSTMGR_RC_RINGLOG_CONF;
    }
    if (uint64_t rc = rcode_register_dll(7950, "rcodes/liberrtext.dll"); rc != 0) {
        INSTMGR_LOG("Failed to initialise rcode\n");
        return rc;
    }
    if (uint64_t rc = inst_pd_lib_init(gl.ringlog_hdl, gl.reactor_loop, nullptr); rc != 0)
        return rc;
    // The install database and its operation logs are directories the
    // daemon and the install group's tools open files in: they need the
    // search bit, and others have no business there.
    const struct {
        const char *dir;
        mode_t mode;
    } dirs[] = {{"/var/log/install/", 0644},
                {"/var/log/install/instdb/", INSTMGR_INSTDB_DIR_MODE},
                {"/var/log/install/instdb/log/", INSTMGR_INSTDB_DIR_MODE},
                {"/var/log/install/instdb/add_ids/", INSTMGR_INSTDB_DIR_MODE},
                {"/install/", 0644}};
    // The order of the table matters: mkdir makes one level at a time, so a parent must stand
    // before its subfolders.
    for (const auto &d : dirs)
        if (uint64_t rc = create_dir(d.dir, d.mode); rc != 0)
            return rc;
    // create_dir leaves existing folders alone and the umask may cut the mode of new ones; this
    // pass sets the exact mode on both.
    close_instdb();
    // The mount point lies under /install/, which the loop above has made by now.
    if (uint64_t rc = instcomm_mount_install_path("/install/instmgr_cache/", 3); rc != 0)
        return rc;
    if (uint64_t rc = instmgr_create_dir("/install/tmp/"); rc != 0)
        return rc;
    if (uint64_t rc = instcomm_get_pkg_fmt_info(&gl.pkg_fmt_info); rc != 0) {
        INSTMGR_LOG("Failed to get packaging format info.rc=0x%lx", static_cast<unsigned long>(rc));
        return rc;
    }
    instcomm_get_arch_info(&gl.arch_info);
    instcomm_rpm_lib_init(gl.ringlog_hdl, gl.reactor_loop);
    gl.act_comm_swp_equal = 0;
    // Without the marker file the utility library gets a null trace; the file is looked at here
    // once, so adding it later takes a restart.
    ringlog_handle_t trace = inst_marker_exists("/var/log/instcomm_ringlog_enable") ? gl.ringlog_hdl : nullptr;
    return instcomm_util_init(trace, gl.reactor_loop);
}

// Step 7: the daemon's own set-up on the reactor's loop.
uint64_t set_up_daemon(event_manager_t *first, event_manager_t *second)
{
    if (uint64_t rc = instmgr_sh_cmd_ctx_init(); rc != 0)
        return rc;
    // Must exist before it is attached to the reactor, which drives it through instmgr_timer_cb.
    gl.timer_tree = treetimer_tree_new(0, 0);
    if (gl.timer_tree == nullptr) {
        int e = errno;
        INSTMGR_LOG("ERROR: %s failed to create new treetimer_tree: %d(%s)\n", "main", e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    if (reactor_attach_tree_timer(gl.reactor_loop, gl.timer_tree, instmgr_timer_cb, nullptr, 0, 0, nullptr) != 0) {
        INSTMGR_LOG("ERROR: %s failed to attach timer to reactor\n", "main");
        return INSTMGR_RC_FAILED;
    }
    if (uint64_t rc = sysmgr_get_job_id(&gl.jid); rc != 0) {
        INSTMGR_LOG("ERROR: %s failed to get jid, rc=%ld\n", "main", static_cast<long>(rc));
        return rc;
    }
    if (uint64_t rc = instmgr_platform_init(); rc != 0) {
        INSTMGR_LOG("ERROR: instmgr_platform_init failed\n");
        return rc;
    }
    // Given the reactor's event manager, while instmgr_fm_init below gets the main thread's.
    if (instmgr_issu_connect(second) != 0) {
        INSTMGR_LOG("ERROR: instmgr_issu_init failed\n");
        return INSTMGR_RC_FAILED;
    }
    if (uint64_t rc = instmgr_pm_init(); rc != 0) {
        INSTMGR_LOG("Failed to initialize connection to pm\n");
        return rc;
    }
    INSTMGR_LOG("Connection to pm initialized\n");
    struct EdmThread {
        void *(*entry)(void *);
        const char *ok;
        const char *failed;
    };
    // Each entry pairs a thread function with its log lines. The threads start in this order and
    // keep running if a later step of the set-up fails.
    static const EdmThread edm[] = {
        {instmgr_edm_tolv_action_hdlr, "pthread_create() is successfull\n", "pthread_create() unsuccessfull\n"},
        {instmgr_edm_hdlr, "pthread_create() is done\n", "pthread_create() failed\n"},
        {instmgr_edm_tolv_oper_hdlr, "pthread_create() for tolv oper commands is successfull\n",
         "pthread_create() for tolv oper commands is unsuccessfull\n"},
        {instmgr_edm_action_hdlr, "pthread_create() for action command created is successfull\n",
         "pthread_create() for action command is unsuccessfull\n"},
    };
    for (const EdmThread &t : edm) {
        pthread_t id;
        if (int e = oslayer_pthread_create(&id, nullptr, t.entry, nullptr); e != 0) {
            // The text is passed as an argument, not as the format, so a percent sign in the table
            // would do no harm.
            INSTMGR_LOG("%s", t.failed);
            // pthread_create returns its error number and does not set errno, so e is converted
            // directly.
            return INSTMGR_RC_ERRNO(e);
        }
        // The identifier is not kept and no one joins the thread, so it is detached to have its
        // resources released when it ends.
        pthread_detach(id);
        INSTMGR_LOG("%s", t.ok);
    }
    if (uint64_t rc = instmgr_invmgr_init(); rc != 0) {
        INSTMGR_LOG("Failed to initialize connection to invmgr\n");
        return rc;
    }
    INSTMGR_LOG("Connection to invmgr initialized\n");
    if (uint64_t rc = instmgr_issudir_init(); rc != 0)
        return rc;
    INSTMGR_LOG("Connection to issudir initialized\n");
    if (uint64_t rc = instmgr_fsm_init(); rc != 0)
        return rc;
    if (uint64_t rc = instmgr_pkgdist_init(instmgr_recv_chng_hdlr); rc != 0)
        return rc;
    if (uint64_t rc = instmgr_service_init(); rc != 0)
        return rc;
    if (uint64_t rc = instmgr_rp_sync_init(gl.reactor_loop); rc != 0)
        return rc;
    if (uint64_t rc = instcomm_add_id_init(gl.ringlog_hdl, gl.reactor_loop, "/var/log/install/instdb/", "add_ids/", 2);
        rc != 0)
        return rc;
    if (uint64_t rc = instmgr_fm_init(first); rc != 0) {
        INSTMGR_LOG("Instmgr FM init failed, rc = %ld\n", static_cast<long>(rc));
        return rc;
    }
    INSTMGR_LOG("Instmgr FM interface init successful\n");
    return 0;
}

// The server goes first, while the main trace is still open. The trace handle is nulled after its
// close so that gl does not keep a closed one.
void clean_up()
{
    INSTMGR_LOG("Process exits, cleaning up\n");
    if (gl.server_hdl != nullptr)
        instmgr_server_handle_destroy(gl.server_hdl);
    ringlog_close(gl.ringlog_hdl);
    gl.ringlog_hdl = nullptr;
    instmgr_issu_disconnect();
}
} // namespace

extern "C" uint64_t instmgr_create_dir(const char *path)
{
    return create_dir(path, 0644);
}

// Returns pthread_create's error number, 0 on success. A failure to block signals ends the process
// instead of returning.
extern "C" int oslayer_pthread_create(pthread_t *id, const pthread_attr_t *attr, void *(*entry)(void *), void *arg)
{
    pthread_t local;
    // A new thread inherits the signal mask of its creator, so the blocking has to come before the
    // creation.
    int rc = zorv_thread_block_signals();
    if (rc != 0)
        std::abort();
    // pthread_create needs somewhere to store the identifier, so a null id is replaced by a local
    // that is then dropped.
    return pthread_create(id != nullptr ? id : &local, attr, entry, arg);
}

// Does not return: a failed wait is simply tried again. The buffer is on this thread's stack and
// reused for each event.
extern "C" void instmgr_reactor_block_loop(event_manager_t *evm)
{
    char buf[1024];
    event_msg_t msg{};
    msg.evm = evm;
    msg.buf = buf;
    msg.buf_size = sizeof buf;
    for (;;) {
        if (event_block(&msg) == -1)
            continue;
        zorv_event_dispatch(&msg, 0);
    }
}

// Thread entry of the reactor; evm is the second event manager, the one gl.reactor_loop was taken
// from.
extern "C" void *instmgr_reactor_block_thead(void *evm)
{
    INSTMGR_LOG("Going into reactor loop\n");
    instmgr_reactor_block_loop(static_cast<event_manager_t *>(evm));
    return nullptr;
}

// Here rc holds the first failure and decides which steps still run. It is not the return value:
// that is gl.exit_status, which also ends the main loop once it is not zero.
extern "C" int instmgr_main(void)
{
    instmgr_ports_set_defaults();
    instmgr_register_all();
    gl.exit_status = 0;
    uint64_t rc = 0;
    ringlog_set_process_name("swdeployd");
    if (ringlog_open("main", 50000, 5199, "swdeployd_ringlog_dir", k_trace_format, nullptr, &gl.ringlog_hdl) != 0) {
        std::fprintf(stderr, "swdeployd: Unable to open main ringlog\n");
        rc = INSTMGR_RC_RINGLOG;
    } else {
        INSTMGR_LOG("----swdeployd has been spawned,pid=%d----\n", static_cast<int>(::getpid()));
    }
    if (instmgr_sighup_install() == 0)
        INSTMGR_LOG("Established signal-handler to handle SIGHUP\n");
    else
        INSTMGR_LOG("Could not establish signal handler for SIGHUP\n");

    close_instdb();
    event_manager_t *first = nullptr, *second = nullptr;
    char main_buf[128];
    event_msg_t main_msg{};
    if (rc == 0)
        rc = make_event_managers(&first, &main_msg, main_buf, sizeof main_buf, &second);
    // The second event manager is still null when the trace or an earlier step failed; the check
    // on rc below then keeps that first error.
    gl.reactor_loop = second != nullptr ? event_manager_reactor_get(second) : nullptr;
    if (gl.reactor_loop == nullptr) {
        INSTMGR_LOG("Unable to instantiate server reactor\n");
        if (rc == 0)
            rc = INSTMGR_RC_NO_REACTOR;
    } else {
        INSTMGR_LOG("reactor created, %p\n", static_cast<void *>(gl.reactor_loop));
        if (rc == 0)
            rc = set_up_libraries();
    }
    // set_up_libraries sets these near its end, so a failed start may not have reached them. If
    // just its last step failed, this sets them again.
    if (rc != 0) {
        instcomm_get_arch_info(&gl.arch_info);
        gl.act_comm_swp_equal = 0;
    }
    gl.sync_op = 0;
    gl.no_optim_add = 0;
    gl.chkpt_read_done = 0;
    // Done whatever rc is, so the flag is right after a failed start too.
    if (::access(rooted(k_chkpt_file).c_str(), F_OK) == 0) {
        gl.chkpt_file_exist = 1;
        INSTMGR_LOG("Setting gl.chkpt_file_exist\n");
    } else {
        gl.chkpt_file_exist = 0;
        INSTMGR_LOG("Resetting gl.chkpt_file_exist\n");
    }
    // Runs after a failed start as well, and its result is not looked at. The text of
    // swtasks_sh_source() stands directly before the command name, so it must end in its own
    // separator.
    inst_runcmd_outbuff(nullptr, 0, "%sunmount_deleted_files", swd::swtasks_sh_source().c_str());
    if (rc == 0)
        rc = set_up_daemon(first, second);
    centralized_platform = platform_is_centralized() && !platform_am_i_rp_plus_datapath() ? 1 : 0;
    if (rc == 0) {
        // The signal is attached before the thread starts running the loop. If attaching fails,
        // the thread is not created and the main loop below runs alone.
        if (instmgr_sighup_attach(gl.reactor_loop) != 0 ||
            oslayer_pthread_create(nullptr, nullptr, instmgr_reactor_block_thead, second) != 0)
            INSTMGR_LOG("Failed to pthread_create() reactor block\n");
        else
            INSTMGR_LOG("pthread_create() reactor block is done\n");
    }
    // The main loop: the first event manager, or nothing to wait on at all
    // when it could not be made.
    while (gl.exit_status == 0) {
        if (first == nullptr) {
            // Returns once a signal handler has run; the loop then looks at gl.exit_status again.
            pause();
            continue;
        }
        // A failed wait dispatches nothing and goes back to the test of gl.exit_status.
        if (event_block(&main_msg) != -1)
            zorv_event_dispatch(&main_msg, 0);
    }
    clean_up();
    return static_cast<int>(gl.exit_status);
}
