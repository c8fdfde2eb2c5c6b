// What the simulated plane does for each request kind of the main road:
// lock, repository, prepare support, sort, profiles, commit, remove; the
// kinds working on files and the commands have files of their own.
#include "sim_kinds.hpp"
#include "sim_files.hpp"
#include "sim_kind_table.hpp"
#include "sim_rpm.hpp"
#include "swd/format.hpp"
#include "tstamp.h"

#include <rpm/rpmver.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvsim
{

using namespace kinds;

namespace
{

constexpr uint64_t k_disk_short = 0x40101278ca10082dull;

// NAME and VERSION-RELEASE of a package name, from the index when it is
// there, else from the text.
std::pair<std::string, std::string> base_and_version(const State &st, const std::string &name)
{
    for (uint32_t p = k_plane_host; p <= k_plane_zorv; ++p)
        if (const RepoEntry *e = st.find_entry(p, name); e && !e->base.empty())
            return {e->base, e->version};
    std::string n = strip_arch(strip_rpm(name));
    size_t r = n.rfind('-');
    size_t v = r == std::string::npos || r == 0 ? std::string::npos : n.rfind('-', r - 1);
    if (v == std::string::npos)
        return {n, ""};
    return {n.substr(0, v), n.substr(v + 1)};
}

int vercmp(const std::string &a, const std::string &b)
{
    return rpmvercmp(a.c_str(), b.c_str());
}

void fill_pkg(Arena &ar, wirec_inst_sw_profile_pkg &x, const std::string &name, const std::vector<std::string> &rpms,
              const std::string &md5, int64_t build_time, uint32_t pkg_class, bool of_sp = false)
{
    if (of_sp) {
        x.sp_flag = 1;
        WIREC_SET(&x, 8);
    }
    x.name = ar.str(name);
    WIREC_SET(&x, 1);
    x.rpms = ar.strs(rpms, &x.rpm_cnt);
    if (!rpms.empty())
        WIREC_SET(&x, 2);
    if (!md5.empty()) {
        x.md5 = ar.str(md5);
        WIREC_SET(&x, 3);
    }
    x.build_time = build_time;
    WIREC_SET(&x, 4);
    x.pkg_class = pkg_class;
    WIREC_SET(&x, 5);
}

std::string canonical(const Profile &p, uint32_t vm_type, const std::string &key)
{
    std::string t = swd::format("vm_type=%u\nsdr_key=%s\nlv_name=%s\nimage=%s\nversion=%s\n", vm_type, key.c_str(),
                                p.lv_name.c_str(), p.image.c_str(), p.version.c_str());
    for (const auto &r : p.image_rpms)
        t += "image_rpm=" + r + "\n";
    for (const auto &e : p.pkgs) {
        t += "package=" + e.name + "\n";
        for (const auto &r : e.rpms)
            t += "rpm=" + r + "\n";
    }
    for (const auto &s : p.sp_names)
        t += "sp=" + s + "\n";
    return t;
}

// SP detail records {name, RPM names} of the catalogue's SPs among `names`.
wirec_sp_detail *sp_details(Arena &ar, const State &st, const std::vector<std::string> &names, uint32_t *count)
{
    std::vector<const std::string *> known;
    for (const auto &n : names)
        if (st.sps.count(n) != 0 &&
            std::find_if(known.begin(), known.end(), [&](auto *k) { return *k == n; }) == known.end())
            known.push_back(&n);
    *count = uint32_t(known.size());
    if (known.empty())
        return nullptr;
    auto *v = ar.alloc<wirec_sp_detail>(known.size());
    for (size_t i = 0; i < known.size(); ++i) {
        v[i].sp_name = ar.str(*known[i]);
        WIREC_SET(&v[i], 1);
        v[i].rpm_names = ar.strs(st.sps.at(*known[i]).all(), &v[i].rpm_cnt);
        if (v[i].rpm_cnt != 0)
            WIREC_SET(&v[i], 2);
    }
    return v;
}

void fill_profile(Arena &ar, wirec_inst_sw_profile_sdr_ext &x, const Profile &p, uint32_t vm_type,
                  const std::string &key, const State &st)
{
    wirec_inst_sw_profile_sdr &s = x.sdr;
    s.vm_type = vm_type;
    WIREC_SET(&s, 1);
    s.sdr_key = ar.str(key);
    WIREC_SET(&s, 2);
    wirec_inst_sw_profile &w = s.swp;
    w.lv_name = ar.str(p.lv_name);
    WIREC_SET(&w, 1);
    fill_pkg(ar, w.image, p.image, p.image_rpms, p.image_md5, 0, 0);
    WIREC_SET(&w, 2);
    // Entries whose RPMs belong to one of the profile's service packs are
    // marked so.
    std::vector<std::string> sp_rpms;
    for (const auto &sp : p.sp_names)
        if (auto it = st.sps.find(sp); it != st.sps.end())
            for (const auto &n : it->second.all())
                sp_rpms.push_back(strip_arch(n));
    auto of_sp = [&](const ProfilePkg &e) {
        auto hit = [&](const std::string &n) {
            return std::find(sp_rpms.begin(), sp_rpms.end(), strip_arch(n)) != sp_rpms.end();
        };
        return hit(e.name) || std::any_of(e.rpms.begin(), e.rpms.end(), hit);
    };
    w.packages = ar.alloc<wirec_inst_sw_profile_pkg>(p.pkgs.size());
    w.pkg_cnt = uint32_t(p.pkgs.size());
    for (size_t i = 0; i < p.pkgs.size(); ++i)
        fill_pkg(ar, w.packages[i], p.pkgs[i].name, p.pkgs[i].rpms, "", p.pkgs[i].build_time, p.pkgs[i].pkg_class,
                 of_sp(p.pkgs[i]));
    if (!p.pkgs.empty())
        WIREC_SET(&w, 3);
    w.version = ar.str(p.version);
    WIREC_SET(&w, 4);
    w.sp_details = sp_details(ar, st, p.sp_names, &w.sp_detail_cnt);
    if (w.sp_detail_cnt != 0)
        WIREC_SET(&w, 5);
    w.sp_names = ar.strs(p.sp_names, &w.sp_cnt);
    if (!p.sp_names.empty())
        WIREC_SET(&w, 6);
    WIREC_SET(&s, 3);
    WIREC_SET(&x, 1);
    std::string text = canonical(p, vm_type, key);
    x.checksum = ar.str(md5_text(text));
    WIREC_SET(&x, 2);
    x.length = int32_t(text.size());
    WIREC_SET(&x, 3);
}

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

bool is_sp_name(const std::string &n)
{
    size_t i = 0;
    while (i < n.size() && isalnum(static_cast<unsigned char>(n[i])))
        ++i;
    if (i == 0 || n.compare(i, 3, "-sp") != 0)
        return false;
    size_t d = i += 3;
    while (i < n.size() && isdigit(static_cast<unsigned char>(n[i])))
        ++i;
    return i > d && i < n.size() && n[i] == '-';
}

// The behaviours, with access to the plane's state.
struct Kinds : KindsBase {
    const Profile &plane_profile(uint32_t plane, bool committed)
    {
        if (plane == k_plane_tolv)
            return committed ? st().plane_committed : st().plane_active;
        if (plane == k_plane_host)
            return committed ? st().host_committed : st().host_active;
        return committed ? sdr().committed : sdr().active;
    }

    void lock()
    {
        auto &q = c.rq<wirec_tolv_sdr_check_n_set_op_req>();
        auto &r = c.rp<wirec_tolv_sdr_check_n_set_op_reply>();
        LockState &l = st().lock;
        ok_err(r);
        if (q.set) {
            if (busy() || (l.held && l.sdr_name != c.sdr->name)) {
                r.err_no = 1;
            } else {
                l.held = true;
                l.sdr_id = c.sdr->id;
                l.sdr_name = c.sdr->name;
                l.pid = c.claimed_pid;
                l.action = q.action;
                l.optim = q.optim;
                l.since = int64_t(tstamp_get_stamp_fast() / 1000000000ull);
                c.changed = true;
            }
        } else if (l.held && l.sdr_name == c.sdr->name) {
            l = LockState{};
            c.changed = true;
        }
        r.not_committed = st().uncommitted_su ? 1 : 0;
        WIREC_SET(&r, 3);
    }

    void staging()
    {
        auto &r = c.rp<wirec_tolv_sdr_get_staging_location_reply>();
        ok_err(r);
        r.ipv4 = p.conf_.endpoint.ipv4;
        WIREC_SET(&r, 3);
        r.staging_path = c.arena.str(k_staging);
        WIREC_SET(&r, 4);
    }

    void ver_pkg_info()
    {
        auto &r = c.rp<wirec_tolv_sdr_get_ver_pkg_info_reply>();
        ok_err(r);
        std::vector<std::string> lines{sdr().active.image};
        for (const auto &e : sdr().active.pkgs)
            lines.push_back(e.name);
        r.pkg_info = c.arena.strs(lines, &r.pkg_info_cnt);
        WIREC_SET(&r, 3);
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
            for (const auto &o : items)
                i.smu = i.smu || (o.base == i.base && vercmp(o.version, i.version) < 0);
            for (const auto &e : sdr().active.pkgs) {
                auto [b, v] = base_and_version(st(), e.name);
                i.smu = i.smu || (b == i.base && vercmp(v, i.version) < 0);
            }
        }
        std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
            if (a.smu != b.smu)
                return !a.smu;
            if (!a.smu)
                return false;
            if (a.base != b.base)
                return a.base < b.base;
            return vercmp(a.version, b.version) < 0;
        });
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
        for (const auto &[n, e] : st().sps)
            sps.push_back(n);
        r.sp_list.sp_details = sp_details(c.arena, st(), sps, &r.sp_list.sp_cnt);
        if (r.sp_list.sp_cnt != 0) {
            WIREC_SET(&r.sp_list, 1);
            WIREC_SET(&r, 10);
        }
    }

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
            if (!names.empty())
                WIREC_SET(&e, 6);
        }
        WIREC_SET(&r, 3);
    }

    void commit()
    {
        auto &q = c.rq<wirec_tolv_sdr_install_commit_req>();
        auto &r = c.rp<wirec_tolv_sdr_install_commit_reply>();
        sdr().committed = sdr().active;
        if (!q.sdr_only) {
            st().plane_committed = st().plane_active;
            st().host_committed = st().host_active;
        }
        st().uncommitted_su = false;
        c.changed = true;
        r.result = 0;
        WIREC_SET(&r, 1);
    }

    void remove()
    {
        auto &q = c.rq<wirec_tolv_sdr_install_remove_req>();
        auto &r = c.rp<wirec_tolv_sdr_install_remove_reply>();
        std::vector<std::string> names = list(q.names, q.names_cnt), skipped;
        size_t found = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            uint32_t plane = q.vm_types && i < q.vm_types_cnt ? q.vm_types[i] : k_plane_zorv;
            if (plane < k_plane_host || plane > k_plane_zorv || !one_component(names[i]))
                continue;
            if (in_profile(plane_profile(plane, false), names[i]) || in_profile(plane_profile(plane, true), names[i])) {
                skipped.push_back(names[i]);
                continue;
            }
            const RepoEntry *e = st().find_entry(plane, names[i]);
            if (e == nullptr)
                continue;
            unlink((p.conf_.root + repo_path(plane) + e->file).c_str());
            st().remove_entry(plane, names[i]);
            ++found;
            c.changed = true;
        }
        ok_err(r);
        if (found == 0 && skipped.empty())
            refuse(c, r, 1, "None of the packages to remove is in the repository");
        r.skipped = c.arena.strs(skipped, &r.skipped_cnt);
        if (!skipped.empty())
            WIREC_SET(&r, 3);
    }

    ProfilePkg profile_pkg(const wirec_tolv_pkg_entry &e)
    {
        ProfilePkg x;
        x.name = e.name ? e.name : "";
        // An entry's RPMs are NAME-VERSION-RELEASE texts, as the nodes' rpm
        // databases list them: the daemon names them after the prepared
        // files.
        for (const std::string &n : list(e.rpm_names, e.rpm_names_cnt))
            x.rpms.push_back(strip_arch(strip_rpm(n)));
        for (uint32_t plane = k_plane_host; plane <= k_plane_zorv; ++plane)
            if (const RepoEntry *r = st().find_entry(plane, x.name)) {
                if (x.rpms.empty() && !r->rpm_name.empty())
                    x.rpms.push_back(r->rpm_name);
                x.build_time = r->build_time;
            }
        return x;
    }

    void swp_update()
    {
        auto &q = c.rq<wirec_tolv_sdr_swp_update_req>();
        auto &r = c.rp<wirec_tolv_sdr_swp_update_reply>();
        Profile &a = sdr().active;
        auto drop = [&a](const std::string &n) {
            a.pkgs.erase(
                std::remove_if(a.pkgs.begin(), a.pkgs.end(),
                               [&](const ProfilePkg &e) { return e.name == n || strip_arch(e.name) == strip_arch(n); }),
                a.pkgs.end());
        };
        switch (q.req_type) {
        case 0:
            if (WIREC_HAS(&q, 5) && q.iso_pkg.name) {
                a.image = q.iso_pkg.name;
                // An image named without its RPMs keeps those the plane knows
                // of the partition it boots.
                if (auto rpms = list(q.iso_pkg.rpm_names, q.iso_pkg.rpm_names_cnt); !rpms.empty())
                    a.image_rpms = std::move(rpms);
                auto [b, v] = base_and_version(st(), a.image);
                if (!v.empty())
                    a.version = v;
            }
            a.pkgs.clear();
            for (uint32_t i = 0; i < q.pkgs_cnt; ++i)
                a.pkgs.push_back(profile_pkg(q.pkgs[i]));
            break;
        case 3:
            for (const auto &n : list(q.replacements, q.replacements_cnt))
                drop(n);
            [[fallthrough]];
        case 1:
            for (uint32_t i = 0; i < q.pkgs_cnt; ++i) {
                ProfilePkg x = profile_pkg(q.pkgs[i]);
                drop(x.name);
                a.pkgs.push_back(std::move(x));
            }
            break;
        case 2:
            for (uint32_t i = 0; i < q.pkgs_cnt; ++i)
                if (q.pkgs[i].name)
                    drop(q.pkgs[i].name);
            break;
        case 8:
            // The list's service packs become (kind 1) or stop being (kind
            // 2) the SDR's active ones.
            for (const auto &sp : sp_list_names(q.sp_list)) {
                std::erase(a.sp_names, sp);
                if (q.change_kind != 2)
                    a.sp_names.push_back(sp);
            }
            break;
        default:
            return refuse(c, r, 1, swd::format("Profile update type %u is not supported", q.req_type));
        }
        c.changed = true;
        ok_err(r);
        fill_profile(c.arena, r.sdr_profile, a, 3, c.sdr->name, st());
        WIREC_SET(&r, 3);
        r.act_eq_commit = a.same_software(sdr().committed) ? 1 : 0;
        WIREC_SET(&r, 4);
        if (WIREC_HAS(&q, 12) && sp_change_finished(q)) {
            r.sp_status = 8;
            WIREC_SET(&r, 5);
        }
    }

    static std::vector<std::string> sp_list_names(const wirec_serv_packs &l)
    {
        std::vector<std::string> out;
        for (uint32_t i = 0; l.sp_details && i < l.sp_cnt; ++i)
            if (l.sp_details[i].sp_name != nullptr)
                out.emplace_back(l.sp_details[i].sp_name);
        return out;
    }

    // The plane's record of service packs: the list's SPs added (kind 1) or
    // knocked out (kind 2).
    void knock_or_add_sp()
    {
        auto &q = c.rq<wirec_tolv_sdr_knock_or_add_sp_req>();
        auto &r = c.rp<wirec_tolv_sdr_knock_or_add_sp_reply>();
        if (q.kind != 1 && q.kind != 2)
            return refuse(c, r, 1, swd::format("Service-pack change kind %u is not known", q.kind));
        std::vector<std::string> &rec = st().plane_active.sp_names;
        for (const auto &sp : sp_list_names(q.sp_list)) {
            std::erase(rec, sp);
            if (q.kind == 1)
                rec.push_back(sp);
        }
        c.changed = true;
        ok_err(r);
    }

    // A change carrying service packs is finished when every RPM of its SPs
    // is now active (activation) or none is (deactivation); answering so
    // earlier would end a sequential change before its last part.
    bool sp_change_finished(const wirec_tolv_sdr_swp_update_req &q)
    {
        bool activation = WIREC_HAS(&q, 4) ? q.change_kind != 2 : q.req_type != 2;
        size_t active = 0, total = 0;
        for (uint32_t i = 0; q.sp_list.sp_details && i < q.sp_list.sp_cnt; ++i) {
            const wirec_sp_detail &d = q.sp_list.sp_details[i];
            std::vector<std::string> rpms = list(d.rpm_names, d.rpm_cnt);
            if (rpms.empty() && d.sp_name != nullptr)
                if (auto it = st().sps.find(d.sp_name); it != st().sps.end())
                    rpms = it->second.all();
            for (const auto &n : rpms) {
                ++total;
                active +=
                    in_profile(sdr().active, n) || in_profile(st().plane_active, n) || in_profile(st().host_active, n);
            }
        }
        return activation ? active == total : active == 0;
    }

    void deactivate_check()
    {
        auto &q = c.rq<wirec_tolv_sdr_install_deactivate_req>();
        auto &r = c.rp<wirec_tolv_sdr_install_deactivate_reply>();
        std::vector<std::string> resolved;
        for (const auto &n : list(q.pkg_names, q.pkg_names_cnt)) {
            const ProfilePkg *hit = nullptr;
            for (const auto &e : sdr().active.pkgs)
                if (e.name == n || strip_arch(e.name) == strip_arch(n))
                    hit = &e;
            if (n == sdr().active.image || hit == nullptr) {
                r.result = 1;
                WIREC_SET(&r, 1);
                r.errmsg = c.arena.str(swd::format("Package %s cannot be deactivated", n.c_str()));
                WIREC_SET(&r, 2);
                return;
            }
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
        std::vector<std::string> *lists[] = {&sdr_l, &tol_l, &sdr_skip, &tol_skip};
        char ***members[] = {&r.sdr_pkgs, &r.tolv_pkgs, &r.sdr_skipped, &r.tolv_skipped};
        uint32_t *counts[] = {&r.sdr_pkgs_cnt, &r.tolv_pkgs_cnt, &r.sdr_skipped_cnt, &r.tolv_skipped_cnt};
        for (int k = 0; k < 4; ++k) {
            *members[k] = c.arena.strs(*lists[k], counts[k]);
            if (!lists[k]->empty())
                WIREC_SET(&r, k + 3);
        }
    }

    void get_profile()
    {
        auto &r = c.rp<wirec_tolv_sdr_get_sw_profile_reply>();
        ok_err(r);
        fill_profile(c.arena, r.active, sdr().active, 3, c.sdr->name, st());
        fill_profile(c.arena, r.committed, sdr().committed, 3, c.sdr->name, st());
        fill_profile(c.arena, r.tolv_profile, st().plane_active, 2, "tolvaran", st());
        r.act_eq_commit = sdr().active.same_software(sdr().committed) ? 1 : 0;
        for (int k : {3, 4, 5, 6})
            WIREC_SET(&r, k);
        // Every SP named in either profile.
        std::vector<std::string> named = sdr().active.sp_names;
        for (const auto *prof : {&sdr().committed, &st().plane_active})
            named.insert(named.end(), prof->sp_names.begin(), prof->sp_names.end());
        r.sp_details = sp_details(c.arena, st(), named, &r.sp_details_cnt);
        if (r.sp_details_cnt != 0)
            WIREC_SET(&r, 7);
    }

    void master_update()
    {
        auto &r = c.rp<wirec_tolv_sdr_master_swp_update_reply>();
        ok_err(r);
        fill_profile(c.arena, r.sdr_profile, sdr().active, 3, c.sdr->name, st());
        r.act_eq_commit = sdr().active.same_software(sdr().committed) ? 1 : 0;
        WIREC_SET(&r, 3);
        WIREC_SET(&r, 4);
    }

    void label()
    {
        auto &q = c.rq<wirec_tolv_sdr_update_label_info_req>();
        st().label = q.label ? q.label : "";
        c.changed = true;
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
        if (total > p.conf_.free_kb["/install_repo"])
            r.err_no = k_disk_short;
        r.disk_space = c.arena.str(swd::format("total_kb=%llu\n", static_cast<unsigned long long>(total)) + lines);
        WIREC_SET(&r, 3);
    }
};

void kind_lock(Plane &p, Call &c)
{
    Kinds{{p, c}}.lock();
}

void kind_staging(Plane &p, Call &c)
{
    Kinds{{p, c}}.staging();
}

void kind_ver_pkg_info(Plane &p, Call &c)
{
    Kinds{{p, c}}.ver_pkg_info();
}

void kind_deactivate_check(Plane &p, Call &c)
{
    Kinds{{p, c}}.deactivate_check();
}

void kind_split(Plane &p, Call &c)
{
    Kinds{{p, c}}.split();
}

void kind_sort(Plane &p, Call &c)
{
    Kinds{{p, c}}.sort();
}

void kind_show_inactive(Plane &p, Call &c)
{
    Kinds{{p, c}}.show_inactive();
}

void kind_superseded(Plane &p, Call &c)
{
    Kinds{{p, c}}.superseded();
}

void kind_inactive(Plane &p, Call &c)
{
    Kinds{{p, c}}.inactive();
}

void kind_repo_inv(Plane &p, Call &c)
{
    Kinds{{p, c}}.repo_inv();
}

void kind_commit(Plane &p, Call &c)
{
    Kinds{{p, c}}.commit();
}

void kind_remove(Plane &p, Call &c)
{
    Kinds{{p, c}}.remove();
}

void kind_swp_update(Plane &p, Call &c)
{
    Kinds{{p, c}}.swp_update();
}

void kind_get_profile(Plane &p, Call &c)
{
    Kinds{{p, c}}.get_profile();
}

void kind_master_update(Plane &p, Call &c)
{
    Kinds{{p, c}}.master_update();
}

void kind_disk_precheck(Plane &p, Call &c)
{
    Kinds{{p, c}}.disk_precheck();
}

void kind_knock_or_add_sp(Plane &p, Call &c)
{
    Kinds{{p, c}}.knock_or_add_sp();
}

void kind_label(Plane &p, Call &c)
{
    Kinds{{p, c}}.label();
}

void Plane::behave(Call &c)
{
    const KindRow &row = kind_row(c.kind);
    if (row.behave != nullptr) {
        row.behave(*this, c);
        if (!c.jobs.empty() && !row.file_work)
            fprintf(stderr, "tolv_instmgr_sim: %s left file work but is not marked so in the kind table\n",
                    tolv_instmgr_kind_name(c.kind));
        return;
    }
    // Kinds this plane does not simulate yet: a refusal the daemon reads as
    // such (errno 1 and a message) rather than silence.
    if (c.reply != nullptr) {
        if (!set_member(*c.rep_desc, c.reply, "err_no", Json(1), c.arena))
            set_member(*c.rep_desc, c.reply, "result", Json(1), c.arena);
        set_member(*c.rep_desc, c.reply, "errmsg",
                   Json(swd::format("Request %s is not supported by the simulated administration plane",
                                    tolv_instmgr_kind_name(c.kind))),
                   c.arena);
    }
}

} // namespace tolvsim
