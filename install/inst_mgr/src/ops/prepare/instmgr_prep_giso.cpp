// A golden ISO named by a prepare: its configuration, script, service-pack
// description and RPMs are taken into the install areas and the prepare's
// package groups. The image is checked for its signature before anything is
// taken from it; copies, renames and clean-up are made in this process.
#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_log.h"
#include "generic/instmgr_child.h"
#include "ops/prepare/instmgr_prep_groups.h"
#include "ops/prepare/instmgr_prepare.h"
#include "plane/instmgr_replies.h"

#include "generic/instmgr_sp_lists.h"
#include "inst_runcmd.h"
#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "instcomm_file.h"
#include "instcomm_giso.h"
#include "instcomm_pkgkind.h"
#include "instcomm_sig.h"
#include "noderoot.h"
#include "swd/files.hpp"
#include "swd/format.hpp"
#include "swd/quote.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <system_error>

namespace
{
constexpr uint64_t k_null_arg = INSTMGR_RC_NULL;
constexpr uint64_t k_missing = INSTMGR_RC_NO_FILE;
constexpr uint64_t k_sp_no_memory = INSTCOMM_RC_NOMEM;
constexpr uint64_t k_sp_no_copy = INSTCOMM_RC_NULL;
constexpr uint64_t k_copy_failed = INSTMGR_RC_FAILED;
constexpr const char *k_instdb = "/var/log/install/instdb/";
constexpr const char *k_router_cfg = "router.cfg";
constexpr const char *k_autorun = "autorun";
constexpr const char *k_sp_info = "sp_info.txt";
constexpr size_t k_iso_path_max = 255;
constexpr size_t k_sp_name_max = 256;

namespace fs = std::filesystem;

using instmgr_prep::is_zorv_group;
using instmgr_prep::Names;

// What the detection handed out, released on every path: the image
// unmounted, the mount directory removed once it is empty (never while
// something is mounted on it), the extraction directory removed.
struct Detected {
    char *content = nullptr;
    char *extract = nullptr;
    ~Detected()
    {
        if (content != nullptr) {
            if (instcomm_is_this_mountpoint(content) != 0)
                unmount(content);
            if (content != extract && instcomm_is_this_mountpoint(content) == 0) {
                std::error_code ec;
                fs::remove(content, ec);
            }
        }
        if (extract != nullptr) {
            std::error_code ec;
            fs::remove_all(extract, ec);
            if (extract != content)
                std::free(extract);
        }
        std::free(content);
    }
    static void unmount(const char *dir)
    {
        if (::umount(dir) == 0)
            return;
        instmgr_child::ChildSlot child;
        if (child.run({"umount", "--", dir}, -1, nullptr) != 0)
            INSTMGR_LOG("ERROR: failed to unmount %s\n", dir);
    }
};

bool exists(const std::string &path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

// Copies the file over whatever the destination holds; false on failure.
bool copy_over(const std::string &from, const std::string &to)
{
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec)
        INSTMGR_LOG("copy of %s to %s failed: %s\n", from.c_str(), to.c_str(), ec.message().c_str());
    return !ec;
}

// Copies a file of the image into the install database, replaced whole
// through a flushed temporary file (the database is mirrored to the other
// route processors, which must never take a cut copy), closed to others.
// False on failure.
bool copy_into_instdb(const std::string &from, const std::string &to)
{
    int e = swd::atomic_copy_file(from, to, INSTMGR_INSTDB_DIR_MODE);
    if (e != 0)
        INSTMGR_LOG("copy of %s to %s failed: %s\n", from.c_str(), to.c_str(), std::strerror(e));
    return e == 0;
}

// The service pack's name from its description: the second blank-separated
// field of each line beginning "name:" (the whole line when it has no blank),
// the lines joined by line ends, at most 256 characters.
std::string sp_name_of(const std::string &info)
{
    std::ifstream in(info);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.rfind("name:", 0) != 0)
            continue;
        std::string field = line;
        if (size_t b = line.find(' '); b != std::string::npos) {
            size_t e = line.find(' ', b + 1);
            field = line.substr(b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
        }
        if (!out.empty())
            out += '\n';
        out += field;
    }
    if (out.size() > k_sp_name_max)
        out.resize(k_sp_name_max);
    return out;
}

// A service-pack name is one path component of the package grammar's
// characters; "." and ".." are none.
bool valid_sp_name(const std::string &name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '+' || c == '-'))
            return false;
    return true;
}

bool is_admin_group(const instmgr_prep_pkg_grp &g)
{
    return g.repo_path != nullptr && std::strstr(g.repo_path, "/tolvaran/") != nullptr;
}

// Drops the base packages whose SMU is in the list, then appends the list to
// the group.
uint64_t add_plane(instmgr_prep_pkg_grp &grp, Names &rpms, const char *remove_err, const char *add_err)
{
    if (rpms.count == 0)
        return 0;
    if (uint64_t rc = instcomm_remove_base_pkg_if_smu_present(rpms.items, nullptr, &rpms.count); rc != 0) {
        INSTMGR_LOG(remove_err, static_cast<long>(rc));
        return rc;
    }
    if (uint64_t rc = instmgr_add_to_list(&grp.grp_pkgs, &grp.pkg_cnt, rpms.items, rpms.count); rc != 0) {
        INSTMGR_LOG("%s", add_err);
        return rc;
    }
    return 0;
}
} // namespace

extern "C" uint64_t instmgr_process_giso(const char *iso_name)
{
    if (gl.pkg_fmt_info.is_new_pkg_fmt == 0)
        return 0;
    instmgr_fsm_operation *op = gl.fctx;
    if (iso_name == nullptr || op == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", __func__, __LINE__,
                    static_cast<long>(k_null_arg));
        return k_null_arg;
    }
    const std::string cache = swd::root_path(INSTMGR_SP_CACHE);
    const char *slash = std::strrchr(iso_name, '/');
    std::string path = cache + (slash != nullptr ? slash + 1 : iso_name);
    if (path.size() > k_iso_path_max)
        path.resize(k_iso_path_max);
    if (!exists(path)) {
        INSTMGR_LOG("ERROR: ISO file %s doesn't exist\n", path.c_str());
        return k_missing;
    }
    Detected d;
    uint32_t is_giso = 0;
    if (uint64_t rc = instcomm_is_golden_iso(path.c_str(), &d.content, &is_giso, &d.extract); rc != 0) {
        INSTMGR_LOG("ERROR: failed to determine iso type\n");
        return rc;
    }
    if (is_giso == 0 || d.content == nullptr)
        return 0;
    const std::string mnt = d.content;
    INSTMGR_LOG("The mount directory got is <<<%s>>>>\n", mnt.c_str());
    // Nothing is taken from an image whose packages do not pass the
    // signature check: the script it carries is run later.
    if (uint64_t rc = instcomm_verify_iso_signature(mnt.c_str()); rc != 0) {
        INSTMGR_LOG("ERROR: signature verification of golden ISO %s failed\n", path.c_str());
        return rc;
    }

    const std::string instdb = swd::root_path(k_instdb);
    bool has_cfg = false, has_script = false;
    if (exists(mnt + "/" + k_router_cfg)) {
        if (!copy_into_instdb(mnt + "/" + k_router_cfg, instdb + k_router_cfg)) {
            INSTMGR_LOG("ERROR: could not copy config file to instdb\n");
            return k_copy_failed;
        }
        has_cfg = true;
    }
    if (exists(mnt + "/" + k_autorun)) {
        if (!copy_into_instdb(mnt + "/" + k_autorun, instdb + k_autorun)) {
            INSTMGR_LOG("ERROR: could not copy giso script to instdb\n");
            return k_copy_failed;
        }
        has_script = true;
    }
    const std::string rule(29, '#');
    INSTMGR_LOG("%s\n", rule.c_str());
    std::string listing;
    inst_runcmd_output("ls -al " + swd::shell_quote(mnt), listing);
    INSTMGR_LOG("%s\n", listing.c_str());
    INSTMGR_LOG("%s\n", rule.c_str());

    const std::string sp_info = mnt + "/" + k_sp_info;
    INSTMGR_LOG("INFO: sp_info file path : %s\n", sp_info.c_str());
    std::string sp_name;
    if (exists(sp_info)) {
        const std::string copy = cache + k_sp_info;
        if (!copy_over(sp_info, copy)) {
            INSTMGR_LOG("ERROR: could not copy %s file to %s\n", k_sp_info, cache.c_str());
            return k_copy_failed;
        }
        std::string name = sp_name_of(copy);
        INSTMGR_LOG("SPINFO: SP Name is: %s", name.c_str());
        // Without a name there is no service pack; a name that is not one
        // path component would lead the rename out of the cache.
        if (!valid_sp_name(name)) {
            INSTMGR_LOG("INFO: no valid service-pack name in %s\n", copy.c_str());
        } else if (std::rename(copy.c_str(), (cache + name).c_str()) != 0) {
            INSTMGR_LOG("INFO: rename(%s, %s) - %s\n", copy.c_str(), (cache + name).c_str(), std::strerror(errno));
        } else {
            sp_name = name;
        }
    }

    Names rpms[3];
    for (uint32_t vm = 1; vm <= 3; ++vm) {
        INSTMGR_LOG("INFO: Looking for RPMS \n");
        uint8_t arch_cnt = 0;
        char **archs = instcomm_get_arch_list(vm, &gl.arch_info, &arch_cnt);
        if (uint64_t rc = instcomm_process_giso_rpms(mnt.c_str(), 0, vm, cache.c_str(), &rpms[vm - 1].items,
                                                     &rpms[vm - 1].count, archs, arch_cnt);
            rc != 0) {
            INSTMGR_LOG("ERROR: failed to process GISO rpms for %s\n", instmgr_vm_type_name(vm));
            return rc;
        }
    }
    Names &host = rpms[0], &admin = rpms[1], &zorv = rpms[2];
    instmgr_fsm_prep_op &p = op->fsm_prep_op;
    for (uint32_t g = 0; p.pkg_grp_list != nullptr && g < p.pkg_grp_cnt; ++g) {
        instmgr_prep_pkg_grp &grp = p.pkg_grp_list[g];
        uint64_t rc = 0;
        if (is_zorv_group(grp))
            rc = add_plane(grp, zorv, "ERROR: Failed to remove zorv base rpm from gisorpm list: 0x%lx\n",
                           "ERROR: failed to add zorv rpms to list\n");
        else if (is_admin_group(grp)) {
            rc = add_plane(grp, admin, "ERROR: Failed to remove tolvaran base rpm from giso rpm list: 0x%lx\n",
                           "ERROR: failed to add tol rpms to list\n");
            if (rc == 0)
                rc = add_plane(grp, host, "ERROR: Failed to remove host base rpm from giso rpm list: 0x%lx\n",
                               "ERROR: failed to add host rpms to list\n");
        }
        if (rc != 0)
            return rc;
    }
    if (host.count + admin.count + zorv.count > 0) {
        instmgr_log_internal('I', gl.sync_op, "Following rpms will be part of operation\n");
        for (uint32_t vm = 1; vm <= 3; ++vm) {
            const Names &list = rpms[vm - 1];
            if (list.count == 0)
                continue;
            instmgr_log_internal('I', gl.sync_op, "%s RPMs\n", instmgr_vm_type_name(vm));
            for (uint32_t i = 0; i < list.count; ++i)
                instmgr_log_internal('I', gl.sync_op, "\t %d:%s\n", static_cast<int>(i + 1), list.items[i]);
        }
    }
    if (has_cfg)
        instmgr_log_internal('I', gl.sync_op,
                             "Golden ISO has default configs. it will override current running configs of Zorv\n");
    if (has_script)
        instmgr_log_internal('I', gl.sync_op, "Golden ISO contains executable script.\n");
    if (!sp_name.empty()) {
        instmgr_fsm_input &in = op->fsm_input;
        auto *grown = static_cast<char **>(std::realloc(in.sp_names, sizeof(char *) * (in.sp_name_cnt + 2)));
        if (grown == nullptr)
            return k_sp_no_memory;
        in.sp_names = grown;
        char *copy = strdup(sp_name.c_str());
        if (copy == nullptr)
            return k_sp_no_copy;
        grown[in.sp_name_cnt++] = copy;
        grown[in.sp_name_cnt] = nullptr;
    }
    return 0;
}
