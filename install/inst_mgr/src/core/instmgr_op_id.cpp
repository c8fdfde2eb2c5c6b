// The operation ids: the id file read and the next id written and pushed to
// the other route processors. Apart from the log, since the parts the log
// reports to (the data managers' request status) read the current id too.
#include "instmgr_log.h"

#include "instmgr_daemon.h"
#include "noderoot.h"
#include "ports.h"
#include "swd/cptr.hpp"
#include "swd/files.hpp"
#include "swd/format.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr uint32_t k_instdb_loc = 2; // storage location of the install database
constexpr uint32_t k_push_prio = 2;

// Reads the id file without following a link or waiting on a FIFO, and only
// from a regular file of root or of the daemon's user, up to a bound: what
// another user put at its place must neither choose the next id nor hold the
// daemon. 0, or ENOENT (no file), ELOOP (a link), EPERM (not such a file),
// EFBIG (over the bound) or what the open or read reported.
int read_id_file(const std::string &path, std::string &text)
{
    constexpr size_t k_max = 64; // an id file holds one number
    swd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return errno;
    struct stat st {
    };
    if (::fstat(fd.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()))
        return EPERM;
    char buf[k_max + 1];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got > k_max)
        return EFBIG;
    text.assign(buf, got);
    return 0;
}

} // namespace

uint64_t swd::push_instdb_file(const std::string &name, instcomm_rp_sync_push_cb_t cb, void *ctx)
{
    std::string copy = name;
    char *names[] = {copy.data()};
    return instmgr_ports.rp_push(names, 1, k_instdb_loc, k_push_prio, 0, cb, ctx);
}

extern "C" uint64_t instmgr_get_current_operation_id(uint32_t *op_id)
{
    std::string path = swd::root_path(INSTMGR_OP_ID_FILE);
    std::string text;
    int e = read_id_file(path, text);
    if (e == ENOENT || e == ELOOP || e == EPERM || e == EFBIG) {
        if (e != ENOENT)
            INSTMGR_LOG("%s: %s is not a regular file of root or of this user, or too large (%s): no id file\n",
                        __func__, path.c_str(), std::strerror(e));
        *op_id = 0;
        return 0;
    }
    if (e != 0) {
        INSTMGR_LOG("ERROR! %s failed to open %s file for read: %d(%s)\n", __func__, path.c_str(), e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    int id = 0;
    if (std::sscanf(text.c_str(), "%d", &id) != 1) {
        INSTMGR_LOG("ERROR! %s failed to read operation id from %s\n", __func__, path.c_str());
        return INSTMGR_RC_FAILED;
    }
    *op_id = static_cast<uint32_t>(id);
    return 0;
}

extern "C" uint64_t instmgr_update_operation_id(uint32_t *op_id)
{
    uint32_t id = 0;
    if (uint64_t rc = instmgr_get_current_operation_id(&id); rc != 0)
        return rc;
    ++id;
    // Written whole through a flushed temporary file: a torn id file would
    // refuse every later operation.
    std::string path = swd::root_path(INSTMGR_OP_ID_FILE);
    if (int e = swd::atomic_write_file(path, swd::format("%d", static_cast<int>(id))); e != 0) {
        INSTMGR_LOG("ERROR! %s failed to open %s file for write: %d(%s)\n", __func__, path.c_str(), e,
                    std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    if (uint64_t rc = swd::push_instdb_file("operation_id.txt", nullptr, nullptr); rc != 0)
        return rc;
    *op_id = id;
    return 0;
}
