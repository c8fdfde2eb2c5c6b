// What the simulated plane does for a request: the behaviour its kind's row
// names (sim_kind_table.cpp), or a refusal for a kind it does not simulate;
// the kinds every operation opens with (lock, staging location, label) and
// what the families of kinds share. The families stand in files of their
// own: package lists (sim_kinds_repo.cpp), profiles (sim_kinds_profile.cpp),
// files, commands, views, the plane's own operations and the upgrade.
#include "sim_kinds.hpp"
#include "sim_kind_table.hpp"
#include "swd/format.hpp"
#include "tstamp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tolvsim
{

using namespace kinds;

namespace kinds
{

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

} // namespace kinds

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
        r.last_op_id = sdr().last_op_id;
        WIREC_SET(&r, 4);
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

    void label()
    {
        auto &q = c.rq<wirec_tolv_sdr_update_label_info_req>();
        st().label = q.label ? q.label : "";
        c.changed = true;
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
