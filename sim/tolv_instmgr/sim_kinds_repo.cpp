// What the simulated plane does for the kinds of package lists: the order of
// a change's packages, a deactivation's check and its split between the SDR
// and the plane, the inactive and superseded packages, the repository's
// inventory and removal, and the disk precheck of the packages' sizes.
#include "sim_files.hpp"
#include "sim_kinds.hpp"
#include "swd/format.hpp"

#include <rpm/rpmver.h>

#include <algorithm>
#include <unistd.h>

namespace tolvsim
{

using namespace kinds;

namespace
{

constexpr uint64_t k_disk_short = 0x40101278ca10082dull;

// Negative, zero or positive as the first version is older, equal or newer. RPM compares runs of
// digits as numbers, so 1.10 is newer than 1.9, which a plain string comparison would get wrong.
int vercmp(const std::string &a, const std::string &b)
{
    return rpmvercmp(a.c_str(), b.c_str());
}

// An empty list gives a null pointer and a count of 0. The callers mark the package field only
// when there are names, so the mark, the pointer and the count agree.
wirec_tolv_pkg_entry *name_entries(Arena &ar, const std::vector<std::string> &names, uint32_t *count)
{
    auto *v = ar.alloc<wirec_tolv_pkg_entry>(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        v[i].name = ar.str(names[i]);
        WIREC_SET(&v[i], 1);
    }
    *count = uint32_t(names.size());
    return names.empty() ? nullptr : v;
}

} // namespace

// A package is superseded when another entry of the same profile has the same base and a strictly
// higher version. With versions 1.0, 1.1 and 1.2 of one base, 1.0 and 1.1 are returned, in profile
// order. The search in the result keeps 1.0 from being added twice, once for each newer version.
// Two entries of equal version do not supersede each other.
std::vector<std::string> superseded_in(const State &st, const Profile &a)
{
    std::vector<std::string> out;
    for (const auto &e : a.pkgs) {
        auto [b, v] = base_and_version(st, e.name);
        for (const auto &o : a.pkgs) {
            auto [ob, ov] = base_and_version(st, o.name);
            if (&o != &e && ob == b && vercmp(ov, v) > 0 && std::find(out.begin(), out.end(), e.name) == out.end())
                out.push_back(e.name);
        }
    }
    return out;
}

// The behaviours, with access to the plane's state.
struct RepoKinds : KindsBase {
    const Profile &plane_profile(uint32_t plane, bool committed)
    {
        if (plane == k_plane_tolv)
            return committed ? st().plane_committed : st().plane_active;
        if (plane == k_plane_host)
            return committed ? st().host_committed : st().host_active;
        // Any plane other than tolv and host gets the SDR's profile, so callers that must refuse
        // unknown planes check the range first.
        return committed ? sdr().committed : sdr().active;
    }

    void sort()
    {
        auto &q = c.rq<wirec_tolv_sdr_install_seq_sort_pkgs_req>();
        auto &r = c.rp<wirec_tolv_sdr_install_seq_sort_pkgs_reply>();
        std::vector<std::string> names = list(q.rpms, q.rpms_cnt);
        struct Item {
            std::string name, base, version;
            bool smu = false;
        };
        std::vector<Item> items;
        for (const auto &n : names) {
            auto [b, v] = base_and_version(st(), n);
            items.push_back({n, b, v, false});
        }
        // An SMU updates a package of the same base that is active or in
        // the same change with a lower version.
        for (auto &i : items) {
            // An item is compared with itself too, which is harmless because equal versions do not
            // count as lower.
            for (const auto &o : items)
                i.smu = i.smu || (o.base == i.base && vercmp(o.version, i.version) < 0);
            for (const auto &e : sdr().active.pkgs) {
                auto [b, v] = base_and_version(st(), e.name);
                i.smu = i.smu || (b == i.base && vercmp(v, i.version) < 0);
            }
        }
        // Packages that are not SMUs come first and compare as equal, so the stable sort keeps
        // them in the order of the request. The SMUs follow, grouped by base with the lowest
        // version first. With nothing active, a request for a-1.1, b-1.0, a-1.0 gives b-1.0,
        // a-1.0, a-1.1.
        std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
            if (a.smu != b.smu)
                return !a.smu;
            if (!a.smu)
                return false;
            if (a.base != b.base)
                return a.base < b.base;
            return vercmp(a.version, b.version) < 0;
        });
        // A deactivation goes the opposite way, so that updates leave before the packages they
        // update. The example above becomes a-1.1, a-1.0, b-1.0.
        if (!q.activate)
            std::reverse(items.begin(), items.end());
        std::vector<std::string> out;
        for (const auto &i : items)
            out.push_back(i.name);
        ok_err(r);
        r.pkgs = name_entries(c.arena, out, &r.pkgs_cnt);
        if (!out.empty())
            WIREC_SET(&r, 3);
    }

    std::vector<std::string> inactive_in(uint32_t plane)
    {
        std::vector<std::string> out;
        // A package counts as inactive only if it is in neither the active nor the committed
        // profile. One that was deactivated but not yet committed is therefore not listed.
        // Service-pack entries are left out.
        for (const auto &e : st().repo[plane])
            if (e.kind != "sp" && !in_profile(plane_profile(plane, false), e.name) &&
                !in_profile(plane_profile(plane, true), e.name))
                out.push_back(e.name);
        return out;
    }

    void show_inactive()
    {
        auto &r = c.rp<wirec_tolv_sdr_get_show_inactive_reply>();
        ok_err(r);
        r.ipv4 = p.conf_.endpoint.ipv4;
        r.path = c.arena.str(repo_path(k_plane_zorv));
        for (int k = 3; k <= 7; ++k)
            WIREC_SET(&r, k);
        std::vector<std::string> names = inactive_in(k_plane_zorv);
        r.pkgs = name_entries(c.arena, names, &r.pkgs_cnt);
        if (!names.empty())
            WIREC_SET(&r, 8);
        // The known SPs, so that the daemon hides their RPMs.
        std::vector<std::string> sps;
        // The whole record is sent, whether or not a service pack has RPMs among the inactive
        // packages.
        for (const auto &[n, e] : st().sps)
            sps.push_back(n);
        r.sp_list.sp_details = sp_details(c.arena, st(), sps, &r.sp_list.sp_cnt);
        if (r.sp_list.sp_cnt != 0) {
            // Two marks are needed: one for the details inside the list and one for the list
            // inside the reply.
            WIREC_SET(&r.sp_list, 1);
            WIREC_SET(&r, 10);
        }
    }

    // Looks only at the SDR's active packages. The trailing flag is sent as 0 even when no package
    // is found.
    void superseded()
    {
        auto &r = c.rp<wirec_tolv_sdr_get_superseded_reply>();
        ok_err(r);
        std::vector<std::string> out = superseded_in(st(), sdr().active);
        r.pkgs = name_entries(c.arena, out, &r.pkgs_cnt);
        if (!out.empty())
            WIREC_SET(&r, 3);
        r.flag = 0;
        WIREC_SET(&r, 4);
    }

    void inactive()
    {
        auto &q = c.rq<wirec_tolv_sdr_get_inactive_req>();
        auto &r = c.rp<wirec_tolv_sdr_get_inactive_reply>();
        ok_err(r);
        std::vector<uint32_t> types;
        std::vector<std::string> names;
        for (uint32_t i = 0; q.vm_types && i < q.vm_types_cnt; ++i)
            for (const auto &n : inactive_in(q.vm_types[i])) {
                // The two lists run in parallel: the type at an index tells the plane of the
                // package at the same index. They must grow together, and a plane without inactive
                // packages adds to neither.
                types.push_back(q.vm_types[i]);
                names.push_back(n);
            }
        r.vm_types = c.arena.u32s(types, &r.vm_types_cnt);
        r.pkgs = name_entries(c.arena, names, &r.pkgs_cnt);
        if (!names.empty()) {
            WIREC_SET(&r, 3);
            WIREC_SET(&r, 4);
        }
    }

    void repo_inv()
    {
        auto &q = c.rq<wirec_tolv_sdr_get_repo_inv_req>();
        auto &r = c.rp<wirec_tolv_sdr_get_repo_inv_reply>();
        ok_err(r);
        // Only an explicit type 3 narrows the answer to one repository. A request without the
        // field, or with another value, gets all three.
        bool zorv_only = WIREC_HAS(&q, 3) && q.vm_type == 3;
        std::vector<uint32_t> planes = zorv_only ? std::vector<uint32_t>{k_plane_zorv}
                                                 : std::vector<uint32_t>{k_plane_host, k_plane_tolv, k_plane_zorv};
        r.repos = c.arena.alloc<wirec_tolv_repo_entry>(planes.size());
        r.repos_cnt = uint32_t(planes.size());
        for (size_t i = 0; i < planes.size(); ++i) {
            wirec_tolv_repo_entry &e = r.repos[i];
            e.ipv4 = p.conf_.endpoint.ipv4;
            e.path = c.arena.str(repo_path(planes[i]));
            e.vm_type = planes[i];
            std::vector<std::string> names;
            for (const auto &x : st().repo[planes[i]])
                names.push_back(x.name);
            e.pkgs = name_entries(c.arena, names, &e.pkgs_cnt);
            for (int k : {1, 2, 3, 4, 5, 7})
                WIREC_SET(&e, k);
            // An empty repository still gets its entry with path and type, only without the mark
            // for packages.
            if (!names.empty())
                WIREC_SET(&e, 6);
        }
        WIREC_SET(&r, 3);
    }

    void remove()
    {
        auto &q = c.rq<wirec_tolv_sdr_install_remove_req>();
        auto &r = c.rp<wirec_tolv_sdr_install_remove_reply>();
        std::vector<std::string> names = list(q.names, q.names_cnt), skipped;
        size_t found = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            // Names beyond the end of the type list, or all of them if there is no such list, are
            // taken to be in the zorv repository.
            uint32_t plane = q.vm_types && i < q.vm_types_cnt ? q.vm_types[i] : k_plane_zorv;
            // This check comes before the plane is used to pick a profile and a repository. Names
            // that fail it are passed over and count neither as found nor as skipped.
            if (plane < k_plane_host || plane > k_plane_zorv || !one_component(names[i]))
                continue;
            // A package in use, or one that a committed profile still names, keeps its file and is
            // reported back as skipped.
            if (in_profile(plane_profile(plane, false), names[i]) || in_profile(plane_profile(plane, true), names[i])) {
                skipped.push_back(names[i]);
                continue;
            }
            const RepoEntry *e = st().find_entry(plane, names[i]);
            if (e == nullptr)
                continue;
            // The file name is read through the entry pointer, so the unlink has to come before
            // the entry is taken out of the state.
            unlink((p.conf_.root + repo_path(plane) + e->file).c_str());
            st().remove_entry(plane, names[i]);
            ++found;
            c.changed = true;
        }
        ok_err(r);
        // Skipped packages alone are no error: the request is refused only when nothing was
        // removed and nothing was skipped. Names not found beside at least one removed package go
        // unreported.
        if (found == 0 && skipped.empty())
            refuse(c, r, 1, "None of the packages to remove is in the repository");
        r.skipped = c.arena.strs(skipped, &r.skipped_cnt);
        if (!skipped.empty())
            WIREC_SET(&r, 3);
    }

    void deactivate_check()
    {
        auto &q = c.rq<wirec_tolv_sdr_install_deactivate_req>();
        auto &r = c.rp<wirec_tolv_sdr_install_deactivate_reply>();
        std::vector<std::string> resolved;
        for (const auto &n : list(q.pkg_names, q.pkg_names_cnt)) {
            const ProfilePkg *hit = nullptr;
            // Matches by full name or without the architecture. The loop does not stop at a hit,
            // so the last matching entry is the one used.
            for (const auto &e : sdr().active.pkgs)
                if (e.name == n || strip_arch(e.name) == strip_arch(n))
                    hit = &e;
            // One name that cannot be deactivated ends the whole check with an error that names
            // it, and no partial list is sent. The image is refused even if an entry of the
            // package list matches it.
            if (n == sdr().active.image || hit == nullptr) {
                r.result = 1;
                WIREC_SET(&r, 1);
                r.errmsg = c.arena.str(swd::format("Package %s cannot be deactivated", n.c_str()));
                WIREC_SET(&r, 2);
                return;
            }
            // The answer carries the names as the profile spells them, which may differ from the
            // request in the architecture.
            resolved.push_back(hit->name);
        }
        r.result = 0;
        WIREC_SET(&r, 1);
        std::string text = "Packages to be deactivated:";
        for (const auto &n : resolved)
            text += "\n    " + n;
        r.info.text = c.arena.str(text);
        r.info.pkg_names = c.arena.strs(resolved, &r.info.pkg_names_cnt);
        WIREC_SET(&r.info, 1);
        WIREC_SET(&r.info, 2);
        WIREC_SET(&r, 3);
    }

    void split()
    {
        auto &q = c.rq<wirec_tolv_swdeployd_get_zorv_tol_pkgs_req>();
        auto &r = c.rp<wirec_tolv_swdeployd_get_zorv_tol_pkgs_reply>();
        std::vector<std::string> sdr_l, tol_l, sdr_skip, tol_skip;
        auto entry_of = [](const Profile &prof, const std::string &n) -> const ProfilePkg * {
            for (const auto &e : prof.pkgs)
                if (e.name == n || strip_arch(e.name) == strip_arch(n))
                    return &e;
            return nullptr;
        };
        for (const auto &n : list(q.pkg_names, q.pkg_names_cnt)) {
            // The SDR is asked first, so a package active in both profiles goes to the SDR's list
            // only. A name active in neither is put in one of the skipped lists: the plane's if no
            // base is found for it or if the tolv repository has it, otherwise the SDR's.
            if (const ProfilePkg *e = entry_of(sdr().active, n))
                sdr_l.push_back(e->name);
            else if (const ProfilePkg *t = entry_of(st().plane_active, n))
                tol_l.push_back(t->name);
            else if (base_and_version(st(), n).first.empty() || st().find_entry(k_plane_tolv, n))
                tol_skip.push_back(n);
            else
                sdr_skip.push_back(n);
        }
        r.result = 0;
        WIREC_SET(&r, 1);
        // The three arrays share one order, and that order also fixes the field numbers: index 0
        // is field 3 and index 3 is field 6. Reordering one of them alone would send a list under
        // the wrong field.
        std::vector<std::string> *lists[] = {&sdr_l, &tol_l, &sdr_skip, &tol_skip};
        char ***members[] = {&r.sdr_pkgs, &r.tolv_pkgs, &r.sdr_skipped, &r.tolv_skipped};
        uint32_t *counts[] = {&r.sdr_pkgs_cnt, &r.tolv_pkgs_cnt, &r.sdr_skipped_cnt, &r.tolv_skipped_cnt};
        for (int k = 0; k < 4; ++k) {
            *members[k] = c.arena.strs(*lists[k], counts[k]);
            if (!lists[k]->empty())
                WIREC_SET(&r, k + 3);
        }
    }

    void disk_precheck()
    {
        auto &q = c.rq<wirec_tolv_instmgr_disk_space_precheck_req>();
        auto &r = c.rp<wirec_tolv_instmgr_disk_space_precheck_reply>();
        uint64_t total = 0;
        std::string lines;
        for (const auto &n : list(q.pkg_names, q.pkg_names_cnt)) {
            uint64_t kb = 0;
            for (uint32_t plane = k_plane_host; plane <= k_plane_zorv; ++plane)
                if (const RepoEntry *e = st().find_entry(plane, strip_rpm(n)))
                    kb = (e->size + 1023) / 1024;
            total += kb;
            lines += swd::format("%s %llu\n", n.c_str(), static_cast<unsigned long long>(kb));
        }
        ok_err(r);
        // Packages that need exactly the free space pass. The error is set after ok_err so that it
        // is not overwritten, and the size text is sent in either case.
        if (total > p.conf_.free_kb["/install_repo"])
            r.err_no = k_disk_short;
        r.disk_space = c.arena.str(swd::format("total_kb=%llu\n", static_cast<unsigned long long>(total)) + lines);
        WIREC_SET(&r, 3);
    }
};

// As with the profile kinds, a fresh object serves each call and only the plane's state outlives
// it.
void kind_deactivate_check(Plane &p, Call &c)
{
    RepoKinds{{p, c}}.deactivate_check();
}

void kind_split(Plane &p, Call &c)
{
    RepoKinds{{p, c}}.split();
}

void kind_sort(Plane &p, Call &c)
{
    RepoKinds{{p, c}}.sort();
}

void kind_show_inactive(Plane &p, Call &c)
{
    RepoKinds{{p, c}}.show_inactive();
}

void kind_superseded(Plane &p, Call &c)
{
    RepoKinds{{p, c}}.superseded();
}

void kind_inactive(Plane &p, Call &c)
{
    RepoKinds{{p, c}}.inactive();
}

void kind_repo_inv(Plane &p, Call &c)
{
    RepoKinds{{p, c}}.repo_inv();
}

void kind_remove(Plane &p, Call &c)
{
    RepoKinds{{p, c}}.remove();
}

void kind_disk_precheck(Plane &p, Call &c)
{
    RepoKinds{{p, c}}.disk_precheck();
}

} // namespace tolvsim
