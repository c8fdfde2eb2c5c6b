// What the simulated plane does for the kinds of software profiles: the
// SDR's active package list, the profile updates (packages and service
// packs), the plane's record of service packs, the profiles' reads, the
// master update and the commit.
#include "sim_files.hpp"
#include "sim_kinds.hpp"
#include "swd/format.hpp"

#include <algorithm>

namespace tolvsim
{

using namespace kinds;

namespace
{

// The numbers given to WIREC_SET mark which fields the reply carries. Name, build time and class
// are marked for every package, even when zero, while the RPM list, the md5 and the service-pack
// flag are marked only when there is something to tell. A new optional field needs its own mark
// beside the assignment.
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

// Builds the text from which fill_profile takes both checksum and length, so any change of wording
// or order here changes both. Packages, RPMs and service packs go in as stored, unsorted: the same
// software listed in another order gives another checksum. Build times, package classes and the
// image's md5 are left out and do not affect it.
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
    // Names are compared without their architecture, so both sides pass through strip_arch. A
    // service pack with no record in the plane's state adds no RPMs here, and its packages stay
    // unmarked.
    for (const auto &sp : p.sp_names)
        if (auto it = st.sps.find(sp); it != st.sps.end())
            for (const auto &n : it->second.all())
                sp_rpms.push_back(strip_arch(n));
    // One matching RPM is enough to mark the entry, as is a match on the entry's own name.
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
    // The details and the names of the service packs are marked separately, since the details
    // depend on what sp_details returns and the names come straight from the profile.
    if (w.sp_detail_cnt != 0)
        WIREC_SET(&w, 5);
    w.sp_names = ar.strs(p.sp_names, &w.sp_cnt);
    if (!p.sp_names.empty())
        WIREC_SET(&w, 6);
    WIREC_SET(&s, 3);
    WIREC_SET(&x, 1);
    // The text is kept in a variable because the checksum and the length must describe the same
    // bytes.
    std::string text = canonical(p, vm_type, key);
    x.checksum = ar.str(md5_text(text));
    WIREC_SET(&x, 2);
    x.length = int32_t(text.size());
    WIREC_SET(&x, 3);
}

} // namespace

// The behaviours, with access to the plane's state.
struct ProfileKinds : KindsBase {
    // The image comes first and the packages follow in profile order. The list thus has at least
    // one line, which is why its mark needs no check for emptiness.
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

    void commit()
    {
        auto &q = c.rq<wirec_tolv_sdr_install_commit_req>();
        auto &r = c.rp<wirec_tolv_sdr_install_commit_reply>();
        sdr().committed = sdr().active;
        // A commit limited to the SDR leaves the committed profiles of the plane and the host as
        // they were. The mark of an uncommitted update below is cleared in both cases.
        if (!q.sdr_only) {
            st().plane_committed = st().plane_active;
            st().host_committed = st().host_active;
        }
        st().uncommitted_su = false;
        c.changed = true;
        r.result = 0;
        WIREC_SET(&r, 1);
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
        // The search goes on through all planes after a hit. The RPM name comes from the first
        // plane that has one, because the list is no longer empty afterwards, while the build time
        // comes from the last plane that has the entry. With entries in both the host and the zorv
        // repository, the RPM is the host's and the build time is zorv's. RPMs named in the
        // request are kept as they are.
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
        // Removes each entry equal to the name, with or without the architecture. The add path
        // calls it before every insertion, and that keeps a package from being listed twice.
        auto drop = [&a](const std::string &n) {
            a.pkgs.erase(
                std::remove_if(a.pkgs.begin(), a.pkgs.end(),
                               [&](const ProfilePkg &e) { return e.name == n || strip_arch(e.name) == strip_arch(n); }),
                a.pkgs.end());
        };
        switch (q.req_type) {
        case 0:
            // Type 0 replaces the package list as a whole. The image changes only if the request
            // carries one with a name.
            if (WIREC_HAS(&q, 5) && q.iso_pkg.name) {
                a.image = q.iso_pkg.name;
                // An image named without its RPMs keeps those the plane knows
                // of the partition it boots.
                if (auto rpms = list(q.iso_pkg.rpm_names, q.iso_pkg.rpm_names_cnt); !rpms.empty())
                    a.image_rpms = std::move(rpms);
                auto [b, v] = base_and_version(st(), a.image);
                // A name for which no version is found leaves the previous version in place.
                if (!v.empty())
                    a.version = v;
            }
            a.pkgs.clear();
            for (uint32_t i = 0; i < q.pkgs_cnt; ++i)
                a.pkgs.push_back(profile_pkg(q.pkgs[i]));
            break;
        case 3:
            // A replacement first drops the old packages and then falls through to the plain
            // addition, so both types add in the same way.
            for (const auto &n : list(q.replacements, q.replacements_cnt))
                drop(n);
            [[fallthrough]];
        case 1:
            for (uint32_t i = 0; i < q.pkgs_cnt; ++i) {
                ProfilePkg x = profile_pkg(q.pkgs[i]);
                // Dropping before adding moves a package that is already present to the end:
                // adding A to the list A, B gives B, A.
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
                // The name is erased in either direction and added again unless the kind is 2, so
                // repeating an activation leaves one copy. Only the names change here, not the
                // package list.
                std::erase(a.sp_names, sp);
                if (q.change_kind != 2)
                    a.sp_names.push_back(sp);
            }
            break;
        default:
            // Returns before the plane is marked as changed and before the profile is filled in,
            // so a refused request leaves the state untouched.
            return refuse(c, r, 1, swd::format("Profile update type %u is not supported", q.req_type));
        }
        c.changed = true;
        ok_err(r);
        fill_profile(c.arena, r.sdr_profile, a, 3, c.sdr->name, st());
        WIREC_SET(&r, 3);
        r.act_eq_commit = a.same_software(sdr().committed) ? 1 : 0;
        WIREC_SET(&r, 4);
        // This has to follow the switch, as sp_change_finished looks at the active profile that
        // the switch has just updated. The status is sent only for requests that carry field 12.
        if (WIREC_HAS(&q, 12) && sp_change_finished(q)) {
            r.sp_status = 8;
            WIREC_SET(&r, 5);
        }
    }

    static std::vector<std::string> sp_list_names(const wirec_serv_packs &l)
    {
        std::vector<std::string> out;
        // A null array counts as an empty list whatever its count says, and details without a name
        // are skipped.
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
        // The kind is checked before the record is touched, so a refusal changes nothing.
        if (q.kind != 1 && q.kind != 2)
            return refuse(c, r, 1, swd::format("Service-pack change kind %u is not known", q.kind));
        // Only the plane's active record is edited. Its committed copy follows with the next
        // commit that is not limited to the SDR.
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
        // The change kind decides the direction when the request carries it. Otherwise the request
        // type does, with type 2 meaning removal.
        bool activation = WIREC_HAS(&q, 4) ? q.change_kind != 2 : q.req_type != 2;
        size_t active = 0, total = 0;
        for (uint32_t i = 0; q.sp_list.sp_details && i < q.sp_list.sp_cnt; ++i) {
            const wirec_sp_detail &d = q.sp_list.sp_details[i];
            std::vector<std::string> rpms = list(d.rpm_names, d.rpm_cnt);
            // A service pack sent without its RPMs is looked up in the plane's record instead. If
            // it is not there either, it adds nothing to the total.
            if (rpms.empty() && d.sp_name != nullptr)
                if (auto it = st().sps.find(d.sp_name); it != st().sps.end())
                    rpms = it->second.all();
            for (const auto &n : rpms) {
                ++total;
                // The three tests are joined by a logical or, so an RPM active in several profiles
                // counts once and active cannot exceed total. With 2 of 3 RPMs active, neither an
                // activation (2 is not 3) nor a deactivation (2 is not 0) is finished.
                active +=
                    in_profile(sdr().active, n) || in_profile(st().plane_active, n) || in_profile(st().host_active, n);
            }
        }
        // With no RPMs at all both counts are 0, and the change counts as finished in either
        // direction.
        return activation ? active == total : active == 0;
    }

    void get_profile()
    {
        auto &r = c.rp<wirec_tolv_sdr_get_sw_profile_reply>();
        ok_err(r);
        // The first two profiles are the SDR's own, under type 3 and its name. The third is the
        // plane's active profile, under type 2 and a fixed key. Type and key enter the checksum,
        // so equal software in the SDR and the plane still gives different sums.
        fill_profile(c.arena, r.active, sdr().active, 3, c.sdr->name, st());
        fill_profile(c.arena, r.committed, sdr().committed, 3, c.sdr->name, st());
        fill_profile(c.arena, r.tolv_profile, st().plane_active, 2, "tolvaran", st());
        r.act_eq_commit = sdr().active.same_software(sdr().committed) ? 1 : 0;
        for (int k : {3, 4, 5, 6})
            WIREC_SET(&r, k);
        // Every SP named in either profile.
        std::vector<std::string> named = sdr().active.sp_names;
        // The lists are joined as they are, so a service pack that is both active and committed is
        // handed to sp_details twice.
        for (const auto *prof : {&sdr().committed, &st().plane_active})
            named.insert(named.end(), prof->sp_names.begin(), prof->sp_names.end());
        r.sp_details = sp_details(c.arena, st(), named, &r.sp_details_cnt);
        if (r.sp_details_cnt != 0)
            WIREC_SET(&r, 7);
    }

    // Answers with the profile as it stands. It reads nothing from the request and does not mark
    // the plane as changed.
    void master_update()
    {
        auto &r = c.rp<wirec_tolv_sdr_master_swp_update_reply>();
        ok_err(r);
        fill_profile(c.arena, r.sdr_profile, sdr().active, 3, c.sdr->name, st());
        r.act_eq_commit = sdr().active.same_software(sdr().committed) ? 1 : 0;
        WIREC_SET(&r, 3);
        WIREC_SET(&r, 4);
    }
};

// The inner braces initialise the KindsBase part with the plane and the call. The object lives for
// this one call, so whatever must last has to go into the plane's state.
void kind_ver_pkg_info(Plane &p, Call &c)
{
    ProfileKinds{{p, c}}.ver_pkg_info();
}

void kind_commit(Plane &p, Call &c)
{
    ProfileKinds{{p, c}}.commit();
}

void kind_swp_update(Plane &p, Call &c)
{
    ProfileKinds{{p, c}}.swp_update();
}

void kind_get_profile(Plane &p, Call &c)
{
    ProfileKinds{{p, c}}.get_profile();
}

void kind_master_update(Plane &p, Call &c)
{
    ProfileKinds{{p, c}}.master_update();
}

void kind_knock_or_add_sp(Plane &p, Call &c)
{
    ProfileKinds{{p, c}}.knock_or_add_sp();
}

} // namespace tolvsim
