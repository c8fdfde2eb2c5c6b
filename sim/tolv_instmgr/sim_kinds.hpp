// Shared by the behaviours of the request kinds (sim_kinds*.cpp): the fixed
// paths, name and list helpers, the common reply openings and a behaviour's
// access to the plane.
#pragma once

#include "sim_plane.hpp"
#include "swd/format.hpp"
#include "tstamp.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvsim
{

namespace kinds
{

inline constexpr const char *k_staging = "/install/tmp_staging/";
inline constexpr const char *k_cache = "/install/instmgr_cache/";

inline std::vector<std::string> list(char **v, uint32_t n)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; v && i < n; ++i)
        out.emplace_back(v[i] ? v[i] : "");
    return out;
}

inline std::string strip_rpm(const std::string &f)
{
    return f.size() > 4 && f.compare(f.size() - 4, 4, ".rpm") == 0 ? f.substr(0, f.size() - 4) : f;
}

// A name without its architecture suffix ("pkg-1.0-r1.x86_64" -> "pkg-1.0-r1").
inline std::string strip_arch(const std::string &n)
{
    for (const char *arch : {".x86_64", ".noarch", ".i686", ".aarch64"}) {
        size_t l = strlen(arch);
        if (n.size() > l && n.compare(n.size() - l, l, arch) == 0)
            return n.substr(0, n.size() - l);
    }
    return n;
}

// Whether `name` (with or without architecture) is the image or a package
// of the profile.
inline bool in_profile(const Profile &p, const std::string &name)
{
    if (p.image == name)
        return true;
    for (const auto &e : p.pkgs)
        if (e.name == name || strip_arch(e.name) == strip_arch(name))
            return true;
    return false;
}

inline std::string repo_path(uint32_t plane)
{
    return std::string("/install_repo/gl/") + plane_dir(plane) + "/";
}

template <class R> void ok_err(R &r)
{
    r.err_no = 0;
    WIREC_SET(&r, 1);
}

template <class R> void refuse(Call &c, R &r, uint64_t code, const std::string &msg)
{
    r.err_no = decltype(r.err_no)(code);
    WIREC_SET(&r, 1);
    if (!msg.empty()) {
        r.errmsg = c.arena.str(msg);
        WIREC_SET(&r, 2);
    }
}

// NAME and VERSION-RELEASE of a package name, from the index when it is
// there, else from the text (sim_kinds.cpp).
std::pair<std::string, std::string> base_and_version(const State &st, const std::string &name);

// SP detail records {name, RPM names} of the catalogue's SPs among `names`
// (sim_kinds.cpp).
wirec_sp_detail *sp_details(Arena &ar, const State &st, const std::vector<std::string> &names, uint32_t *count);

} // namespace kinds

// One request's behaviour: the plane and the call.
struct KindsBase {
    Plane &p;
    Call &c;
    State &st() { return p.st_; }
    SdrState &sdr() { return p.st_.sdrs[c.sdr->name]; }
    bool busy() const { return p.st_.admin_busy_until > tstamp_get_stamp_fast(); }
    // The configured duration of the request's kind (0: none).
    uint64_t duration_ms() const
    {
        auto it = p.conf_.duration_ms.find(tolv_instmgr_kind_name(c.kind));
        return it == p.conf_.duration_ms.end() ? 0 : it->second;
    }
    // The answer of "show install request": the plane's own operation, the
    // SDR holding the lock, or none.
    std::string request_text()
    {
        if (busy())
            return "Install operation in progress on the administration plane";
        if (st().lock.held)
            return swd::format("Install operation in progress for %s (action %u)", st().lock.sdr_name.c_str(),
                               st().lock.action);
        return "No install operation in progress";
    }
};

// The active SMUs of profile `a` that a higher version of the same base,
// also active, replaces (sim_kinds_repo.cpp).
std::vector<std::string> superseded_in(const State &st, const Profile &a);

// Extracts the regular files of a tar whose names are one path component into
// `dir` (nullptr: only lists them), ".rpm" removed. The names, or nothing
// when the archive is not a tar of such files; then `refusal` (when given)
// says why an archive was refused (one that would expand beyond its bound,
// a member of another kind, a damaged one), or is "" for a file that is no
// archive. Runs on the file-work pool.
std::optional<std::vector<std::string>> tar_members(const std::string &path, const std::string *dir,
                                                    std::string *refusal = nullptr);
// The same for a service pack's image: its "sp_info.txt" under the name
// `sp` and the packages of its plane folders ("zorv_rpms/..."). Nothing when
// the file is no such image.
std::optional<std::vector<std::string>> sp_image_members(const std::string &path, const std::string &sp,
                                                         const std::string *dir, std::string *refusal = nullptr);
// The index entry of a package file of the repository (header, size, MD5).
RepoEntry entry_of_file(const std::string &path, const std::string &name, uint32_t op_id);

// The behaviours of the kinds built, named in their rows of the kind table
// (sim_kind_table.cpp). The kinds every operation opens with (sim_kinds.cpp):
void kind_lock(Plane &p, Call &c);
void kind_staging(Plane &p, Call &c);
void kind_label(Plane &p, Call &c);
// Package lists (sim_kinds_repo.cpp):
void kind_deactivate_check(Plane &p, Call &c);
void kind_split(Plane &p, Call &c);
void kind_sort(Plane &p, Call &c);
void kind_show_inactive(Plane &p, Call &c);
void kind_superseded(Plane &p, Call &c);
void kind_inactive(Plane &p, Call &c);
void kind_repo_inv(Plane &p, Call &c);
void kind_remove(Plane &p, Call &c);
void kind_disk_precheck(Plane &p, Call &c);
// Software profiles (sim_kinds_profile.cpp):
void kind_ver_pkg_info(Plane &p, Call &c);
void kind_commit(Plane &p, Call &c);
void kind_swp_update(Plane &p, Call &c);
void kind_get_profile(Plane &p, Call &c);
void kind_master_update(Plane &p, Call &c);
void kind_knock_or_add_sp(Plane &p, Call &c);
// The kinds working on files (sim_kinds_files.cpp):
void kind_extract_pre_check(Plane &p, Call &c);
void kind_extract_distribute(Plane &p, Call &c);
void kind_extract_start(Plane &p, Call &c);
void kind_extract_clean(Plane &p, Call &c);
void kind_validate(Plane &p, Call &c);
void kind_deposit(Plane &p, Call &c);
void kind_distribute(Plane &p, Call &c);
void kind_add_clean(Plane &p, Call &c);
void kind_download_sp(Plane &p, Call &c);
void kind_pkg_files(Plane &p, Call &c);
// The commands of the fixed grammar (sim_kinds_exec.cpp):
void kind_execute_cmd(Plane &p, Call &c);
// Package detail and the plane's own views (sim_kinds_views.cpp):
void kind_pkg_detail(Plane &p, Call &c);
void kind_show_active(Plane &p, Call &c);
void kind_show_inactive_view(Plane &p, Call &c);
void kind_show_committed(Plane &p, Call &c);
void kind_show_package(Plane &p, Call &c);
void kind_show_which(Plane &p, Call &c);
void kind_show_request(Plane &p, Call &c);
void kind_show_repo(Plane &p, Call &c);
void kind_show_version(Plane &p, Call &c);
void kind_show_prepare(Plane &p, Call &c);
void kind_show_log(Plane &p, Call &c);
void kind_show_log_last(Plane &p, Call &c);
// System upgrade, cross-VM packages and compatibility (sim_kinds_upgrade.cpp):
void kind_admin_comp(Plane &p, Call &c);
void kind_prepare_lv(Plane &p, Call &c);
void kind_prepare_clean(Plane &p, Call &c);
void kind_prepare_clean_lcp(Plane &p, Call &c);
void kind_install_activate(Plane &p, Call &c);
void kind_system_reload(Plane &p, Call &c);
void kind_su_cleanup(Plane &p, Call &c);
void kind_crvm_prepare(Plane &p, Call &c);
void kind_crvm_activate(Plane &p, Call &c);
void kind_crvm_deactivate(Plane &p, Call &c);
void kind_crvm_cleanup(Plane &p, Call &c);
void kind_tolv_precheck(Plane &p, Call &c);
// The plane's own operations (sim_kinds_actions.cpp):
void kind_add_action(Plane &p, Call &c);
void kind_remove_action(Plane &p, Call &c);
void kind_prepare_action(Plane &p, Call &c);
void kind_activate_action(Plane &p, Call &c);
void kind_deactivate_action(Plane &p, Call &c);
void kind_extract_action(Plane &p, Call &c);
void kind_commit_action(Plane &p, Call &c);

} // namespace tolvsim
