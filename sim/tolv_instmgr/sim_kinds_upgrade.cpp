// What the simulated plane does for the system upgrade (new partition,
// activation, its clean-ups and the system reload) and for the cross-VM
// packages of the plane and the host (prepare, activate, deactivate, clean-up,
// the plane's deactivation check), and the compatibility check of an image.
#include "sim_files.hpp"
#include "sim_kinds.hpp"
#include "sim_rpm.hpp"

#include <algorithm>
#include <memory>

namespace tolvsim
{

using namespace kinds;

namespace
{

// An image or package name without its ".iso" or ".rpm" ending.
std::string stem(const std::string &n)
{
    // The ".iso" test runs on what strip_rpm leaves, and the size must exceed 4, so a name that is
    // only ".iso" is kept. "zorv-image-7.1.0.iso" becomes "zorv-image-7.1.0".
    std::string s = strip_rpm(n);
    return s.size() > 4 && s.compare(s.size() - 4, 4, ".iso") == 0 ? s.substr(0, s.size() - 4) : s;
}

// Key of the prepared_lv and crvm_prepared maps, for example "default:12". crvm_activate searches
// by the part up to the colon, so the SDR name has to stay first and the separator has to stay the
// same in both places.
std::string op_key(const std::string &sdr, uint32_t op)
{
    return swd::format("%s:%u", sdr.c_str(), op);
}

// The version in an image name ("zorv-image-7.1.0" -> "7.1.0"): its last
// part that starts with a digit.
std::string image_version(const std::string &image)
{
    std::string s = stem(image);
    // npos stands for "no such part yet" and turns into an empty version at the end.
    size_t at = std::string::npos;
    // Each later match overwrites the earlier one, so "zorv-7-image-7.1.0" gives "7.1.0" and not
    // "7-image-7.1.0". Writing the bound as i + 1 < size keeps s[i + 1] in range and also copes
    // with an empty name, where size - 1 would wrap around.
    for (size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i] == '-' && isdigit(static_cast<unsigned char>(s[i + 1])))
            at = i + 1;
    return at == std::string::npos ? "" : s.substr(at);
}

} // namespace

// The handlers of one request. An object is built from the plane and the call for a single method
// and dies right after it, so whatever must last goes into st(), into the reply, or into the
// call's jobs and continuation.
struct UpgradeKinds : KindsBase {
    // The repository entry of plane `plane` that a request names (with or
    // without ".rpm"/".iso" or architecture).
    const RepoEntry *entry(uint32_t plane, const std::string &n)
    {
        // The first match in repository order wins, and the result points at the stored entry, so
        // it must not be kept across a change of the repository. An entry without an RPM name is
        // left out of the rpm_name comparison, as an empty name would otherwise match an empty
        // request.
        for (const auto &e : st().repo[plane])
            if (e.name == n || stem(e.name) == stem(n) || strip_arch(e.name) == strip_arch(stem(n)) ||
                (!e.rpm_name.empty() && e.rpm_name == stem(n)))
                return &e;
        return nullptr;
    }

    // A plane or host package (cross-VM packages live in those two).
    const RepoEntry *own_entry(const std::string &n, uint32_t *plane)
    {
        // The plane is searched before the host, so a name found in both resolves to the plane's
        // entry. The output is written only on a hit; on nullptr the caller's value is untouched.
        for (uint32_t pl : {k_plane_tolv, k_plane_host})
            if (const RepoEntry *e = entry(pl, n)) {
                *plane = pl;
                return e;
            }
        return nullptr;
    }

    // Everything but the host maps to the plane's profile, k_plane_zorv included. A caller that
    // may hold a zorv package has to pick the SDR's profile itself, as activate() does.
    Profile &active(uint32_t plane) { return plane == k_plane_host ? st().host_active : st().plane_active; }

    // Keeps the profiles as they are before operation `op` changes them,
    // once per operation.
    void snapshot(uint32_t op)
    {
        // A repeated activation must not replace the first picture, because by then the profiles
        // already carry the operation's changes and restore() would bring those back.
        if (st().snapshots.count(op) != 0)
            return;
        Snapshot &s = st().snapshots[op];
        // Snapshots are keyed by the operation alone, so the SDR's name is stored with them for
        // restore() to find whose profile to put back.
        s.sdr = c.sdr->name;
        s.sdr_active = sdr().active;
        s.plane_active = st().plane_active;
        s.host_active = st().host_active;
        s.uncommitted_su = st().uncommitted_su;
    }

    void admin_comp()
    {
        auto &q = c.rq<wirec_tolv_sdr_check_sdr_admin_comp_req>();
        auto &r = c.rp<wirec_tolv_sdr_check_sdr_admin_comp_reply>();
        // The error number stays 0 even for an incompatible image; the verdict travels in
        // is_sdr_admin_comp and the reason in comp_log.
        r.err_no = 0;
        WIREC_SET(&r, 1);
        std::vector<std::string> images = list(q.image_names, q.image_names_cnt);
        std::string log;
        // An empty image list therefore counts as compatible, with an empty log.
        uint32_t ok = 1;
        for (const auto &img : images) {
            std::string v = image_version(img);
            const auto &allowed = p.conf_.compatible;
            // An empty list in the configuration accepts every image. With only "7.1.0" allowed,
            // "zorv-image-7.2.0.iso" yields "7.2.0" and is turned down; an image name without a
            // version yields "" and is turned down as well.
            if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), v) == allowed.end()) {
                ok = 0;
                log = swd::format("Sysadmin version %s is not compatible with %s (version %s)", p.conf_.version.c_str(),
                                  img.c_str(), v.c_str());
                // Stopping here keeps the log on the image that failed; going on would let a later
                // compatible image overwrite it. When all pass, the log names the last one.
                break;
            }
            log = swd::format("Sysadmin version %s compatible with %s", p.conf_.version.c_str(), img.c_str());
        }
        r.is_sdr_admin_comp = ok;
        WIREC_SET(&r, 2);
        r.comp_log = c.arena.str(log);
        WIREC_SET(&r, 3);
    }

    // A new partition: the base image and the packages must be in the
    // repository; a system upgrade needs a single SDR.
    void prepare_lv()
    {
        auto &q = c.rq<wirec_tolv_sdr_install_prepare_lv_req>();
        auto &r = c.rp<wirec_tolv_sdr_install_prepare_lv_reply>();
        // Every refusal in this method leaves through here, before anything is stored, so a failed
        // prepare leaves the state as it was.
        auto fail = [&](uint32_t code, const std::string &msg) {
            r.result = code;
            WIREC_SET(&r, 1);
            r.errmsg = c.arena.str(msg);
            WIREC_SET(&r, 2);
        };
        if (q.system_op && p.conf_.sdrs.size() > 1)
            return fail(9, "System upgrade is not possible with multiple SDR configured");
        std::string base = q.base_image ? q.base_image : "";
        // The base image is looked up among the zorv entries only; an empty name is refused before
        // the lookup.
        if (base.empty() || entry(k_plane_zorv, base) == nullptr)
            return fail(1, swd::format("Base image %s not found in the repository", base.c_str()));
        PreparedLv lv;
        lv.sdr = c.sdr->name;
        lv.op_id = q.op_id;
        // Stored without its ending because activate() strips the requested name in the same way
        // and then compares the two for equality.
        lv.base_image = stem(base);
        lv.system_op = q.system_op != 0;
        lv.sp_names = list(q.sp_names, q.sp_names_cnt);
        for (uint32_t i = 0; q.pkgs && i < q.pkgs_cnt; ++i) {
            std::string n = q.pkgs[i].rpm_name ? q.pkgs[i].rpm_name : "";
            uint32_t vm = q.pkgs[i].vm_type;
            // The type comes from the request and selects a repository, so its range is checked
            // before the lookup. A type outside the range ends in the same "not found" answer as
            // an unknown package.
            const RepoEntry *e = vm >= k_plane_host && vm <= k_plane_zorv ? entry(vm, n) : nullptr;
            if (e == nullptr)
                return fail(1, swd::format("Package %s not found in the repository", n.c_str()));
            // The repository's own spelling is kept, not the requested one, so the profiles later
            // hold one form of the name whichever form the request used.
            lv.pkgs.emplace_back(e->name, vm);
        }
        // Preparing again under the same SDR and operation replaces the earlier partition.
        st().prepared_lv[op_key(c.sdr->name, q.op_id)] = std::move(lv);
        c.changed = true;
        r.result = 0;
        WIREC_SET(&r, 1);
    }

    // Drops what a prepare of operation `prepared_op_id` left: a new
    // partition or a cross-VM set; 7 when there was none.
    template <class Req> void prepare_clean()
    {
        // Works for both clean-up requests, since each has a prepared_op_id and they share one
        // reply type.
        auto &q = c.rq<Req>();
        auto &r = c.rp<wirec_tolv_sdr_install_prepare_clean_reply>();
        std::string key = op_key(c.sdr->name, q.prepared_op_id);
        // The two counts are added, not joined with ||, so that both erases run even when the
        // first one found something.
        bool cleaned = st().prepared_lv.erase(key) + st().crvm_prepared.erase(key) != 0;
        r.result = cleaned ? 0 : 7;
        WIREC_SET(&r, 1);
        if (!cleaned) {
            r.errmsg = c.arena.str(swd::format("Nothing prepared for operation %u", q.prepared_op_id));
            WIREC_SET(&r, 2);
        }
        // Keeps a mark that was set before; a clean-up that found nothing does not set it.
        c.changed = c.changed || cleaned;
    }

    // The SDR boots the prepared partition whose base image the request
    // names; a system upgrade stays uncommitted until the commit.
    void activate()
    {
        auto &q = c.rq<wirec_tolv_sdr_install_activate_req>();
        auto &r = c.rp<wirec_tolv_sdr_install_activate_reply>();
        std::string base = stem(q.base_iso ? q.base_iso : "");
        // Without a base image in the request, the first prepared partition of this SDR is taken.
        // The search goes by SDR and image, not by key, because the operation number in the
        // request is the activation's own and may differ from the prepare's.
        auto it = std::find_if(st().prepared_lv.begin(), st().prepared_lv.end(), [&](const auto &kv) {
            return kv.second.sdr == c.sdr->name && (base.empty() || kv.second.base_image == base);
        });
        if (it == st().prepared_lv.end()) {
            r.result = 1;
            WIREC_SET(&r, 1);
            r.errmsg = c.arena.str(swd::format("No prepared partition for %s", base.c_str()));
            WIREC_SET(&r, 2);
            return;
        }
        // Copied before the erase, which makes the iterator invalid; the rest of the method works
        // on the copy.
        PreparedLv lv = it->second;
        st().prepared_lv.erase(it);
        // Has to come before the first change to a profile, or the clean-up would restore a
        // half-changed state. It is filed under the activation's operation, which is the number
        // the clean-up must then name.
        snapshot(q.op_id);
        Profile &a = sdr().active;
        // May be nullptr if the entry has left the repository since the prepare. The image's RPM
        // list then stays as it was, as it does for an entry without an RPM name.
        const RepoEntry *img = entry(k_plane_zorv, lv.base_image);
        a.image = lv.base_image;
        a.image_rpms = img && !img->rpm_name.empty() ? std::vector<std::string>{img->rpm_name} : a.image_rpms;
        if (std::string v = image_version(lv.base_image); !v.empty())
            a.version = v;
        // Uses the number of the operation that prepared the partition: SDR "default" prepared by
        // operation 12 gives "default_lv12".
        a.lv_name = swd::format("%s_lv%u", c.sdr->name.c_str(), lv.op_id);
        // The new partition holds just the packages prepared with it. The plane's and the host's
        // profiles are not emptied; there, a package only replaces the entry of the same name.
        a.pkgs.clear();
        for (const auto &[n, vm] : lv.pkgs) {
            const RepoEntry *e = entry(vm, n);
            // If the entry has gone since the prepare, the package is still listed, with its own
            // name in place of the RPM name and a build time of 0.
            ProfilePkg pkg{n, {e && !e->rpm_name.empty() ? e->rpm_name : n}, e ? e->build_time : 0, 0};
            // The zorv case is split off because active() would return the plane's profile for it.
            Profile &prof = vm == k_plane_zorv ? a : active(vm);
            // Removing first keeps one entry per name when the package was already active.
            std::erase_if(prof.pkgs, [&](const ProfilePkg &x) { return x.name == n; });
            prof.pkgs.push_back(std::move(pkg));
        }
        a.sp_names = lv.sp_names;
        // Only ever raised here. The earlier value is in the snapshot, so restore() can lower it
        // again.
        if (q.system_op)
            st().uncommitted_su = true;
        c.changed = true;
        Json line;
        line["level"] = 6;
        line["text"] = swd::format("System upgrade activation started for operation %u", q.op_id);
        p.send_unasked(c.conn, TOLV_INSTMGR_FUNC_SYSLOG, 0, line);
        r.result = 0;
        WIREC_SET(&r, 1);
    }

    // No reply: recorded for the launcher, once per operation and flag.
    void system_reload()
    {
        auto &q = c.rq<wirec_tolv_sdr_install_system_reload_req>();
        // A repeat of operation 12 with the same flag adds nothing, while operation 12 with the
        // other flag gets a record of its own.
        for (const Json &x : st().reloads.as_array())
            if (x["sdr"].as_string() == c.sdr->name && x["op_id"].as_int() == q.op_id &&
                x["crvm_smu"].as_int() == q.crvm_smu)
                return;
        Json rec;
        rec["sdr"] = c.sdr->name;
        rec["op_id"] = q.op_id;
        rec["crvm_smu"] = q.crvm_smu;
        // Divided by 10^9 to store whole seconds: a stamp of 5,000,000,000 is recorded as 5.
        rec["t_s"] = int64_t(tstamp_get_stamp_fast() / 1000000000ull);
        // The image the SDR's nodes boot after a system upgrade's reload (a
        // cross-VM reload keeps theirs).
        if (q.crvm_smu == 0)
            rec["boot"] = boot_record(sdr().active);
        st().reloads.push(std::move(rec));
        c.changed = true;
    }

    // Restores what the operation's activation changed (a cross-VM
    // clean-up: only the plane's and the host's profiles).
    void restore(uint32_t op, bool sdr_too)
    {
        auto it = st().snapshots.find(op);
        // Without a snapshot there is nothing to undo, so a clean-up sent twice, or for an
        // operation that never activated, changes nothing.
        if (it == st().snapshots.end())
            return;
        const Snapshot &s = it->second;
        if (sdr_too) {
            // Looked up by the stored name, not through the current call. If that SDR no longer
            // exists its profile is passed over and the rest is still restored.
            if (auto sd = st().sdrs.find(s.sdr); sd != st().sdrs.end())
                sd->second.active = s.sdr_active;
            st().uncommitted_su = s.uncommitted_su;
        }
        st().plane_active = s.plane_active;
        st().host_active = s.host_active;
        // Must stay last, as s refers into this element. Dropping it also means that an operation
        // can be undone once only, whichever of the two clean-ups comes first.
        st().snapshots.erase(it);
        c.changed = true;
    }

    void crvm_prepare()
    {
        auto &q = c.rq<wirec_tolv_sdr_inst_crvm_smu_prepare_req>();
        auto &r = c.rp<wirec_tolv_sdr_inst_crvm_smu_prepare_reply>();
        std::string key = op_key(c.sdr->name, q.op_id);
        r.prepare_mode = q.mode;
        // The mode is echoed before the outcome is known, so a refused prepare carries it too.
        WIREC_SET(&r, 3);
        r.result = 0;
        WIREC_SET(&r, 1);
        // Mode 0 withdraws the SDR's set for this operation and reports success even when there
        // was none.
        if (q.mode == 0) {
            c.changed = st().crvm_prepared.erase(key) != 0;
            return;
        }
        std::vector<std::string> names;
        for (const auto &n : list(q.pkg_names, q.pkg_names_cnt)) {
            uint32_t plane = 0;
            const RepoEntry *e = own_entry(n, &plane);
            if (e == nullptr) {
                // Field 1 is already marked above, so only the value changes and just the message
                // needs a mark. Names collected so far are dropped: a set is stored complete or
                // not at all.
                r.result = 1;
                r.errmsg = c.arena.str(swd::format("Package %s not found in the repository", n.c_str()));
                WIREC_SET(&r, 2);
                return;
            }
            names.push_back(e->name);
        }
        // An empty list is stored too, and crvm_activate() then finds a prepared set with nothing
        // in it.
        st().crvm_prepared[key] = names;
        c.changed = true;
    }

    void crvm_activate()
    {
        auto &q = c.rq<wirec_tolv_sdr_inst_crvm_smu_activate_req>();
        auto &r = c.rp<wirec_tolv_sdr_inst_crvm_smu_activate_reply>();
        // The activation is an operation of its own: it takes the SDR's
        // prepared set, whichever operation prepared it.
        auto it = st().crvm_prepared.find(op_key(c.sdr->name, q.op_id));
        // rfind with position 0 tests for a prefix. The colon belongs to it so that SDR "a1" does
        // not pick up a set stored as "a10:5".
        if (it == st().crvm_prepared.end())
            it = std::find_if(st().crvm_prepared.begin(), st().crvm_prepared.end(),
                              [&](const auto &kv) { return kv.first.rfind(c.sdr->name + ":", 0) == 0; });
        if (it == st().crvm_prepared.end()) {
            r.result = 1;
            WIREC_SET(&r, 1);
            r.errmsg = c.arena.str(swd::format("No cross-VM packages prepared for operation %u", q.op_id));
            WIREC_SET(&r, 2);
            return;
        }
        // Taken only once a set has been found, so a refused activation leaves no snapshot behind.
        snapshot(q.op_id);
        for (const auto &n : it->second) {
            uint32_t plane = 0;
            // Looked up again because the set holds names only, and the plane decides which
            // profile changes. A name that is no longer in either repository is passed over.
            if (const RepoEntry *e = own_entry(n, &plane)) {
                Profile &a = active(plane);
                std::erase_if(a.pkgs, [&](const ProfilePkg &x) { return x.name == e->name; });
                a.pkgs.push_back({e->name, {e->rpm_name.empty() ? e->name : e->rpm_name}, e->build_time, 0});
            }
        }
        // The set is used up by the activation, and the erase waits until after the loop because
        // the loop reads from it.
        st().crvm_prepared.erase(it);
        c.changed = true;
        r.result = 0;
        WIREC_SET(&r, 1);
    }

    void crvm_deactivate()
    {
        auto &q = c.rq<wirec_tolv_swdeployd_crvm_smu_deactivate_req>();
        auto &r = c.rp<wirec_tolv_swdeployd_crvm_smu_deactivate_reply>();
        std::vector<std::string> names = list(q.pkg_names, q.pkg_names_cnt);
        // All names are checked before the first removal, so one inactive package refuses the
        // request with both profiles unchanged. Being active in either profile is enough.
        for (const auto &n : names)
            if (!in_profile(st().plane_active, n) && !in_profile(st().host_active, n))
                return refuse(c, r, 1, swd::format("Package %s is not active", n.c_str()));
        snapshot(q.op_id);
        for (const auto &n : names)
            for (uint32_t plane : {k_plane_tolv, k_plane_host})
                std::erase_if(active(plane).pkgs,
                              [&](const ProfilePkg &x) { return x.name == n || strip_arch(x.name) == strip_arch(n); });
        c.changed = true;
        ok_err(r);
    }

    void crvm_cleanup()
    {
        auto &q = c.rq<wirec_tolv_crvm_acti_deacti_cleanup_req>();
        auto &r = c.rp<wirec_tolv_crvm_acti_deacti_cleanup_reply>();
        // Undoes an activation or a deactivation, as both take a snapshot under their operation
        // number. The reply reports success even if none was found.
        restore(q.op_id, false);
        r.err_no = 0;
        WIREC_SET(&r, 1);
    }

    // 3 (reload) when a named package's restart type says reload, else 2;
    // the headers are read on the pool.
    void tolv_precheck()
    {
        auto &q = c.rq<wirec_tolv_swdeployd_deactivate_tolv_pkgs_precheck_req>();
        auto &r = c.rp<wirec_tolv_swdeployd_deactivate_tolv_pkgs_precheck_reply>();
        // Shared because the job and the continuation run after this method has returned and the
        // handler object is gone. For the same reason the lambdas capture these pointers and not
        // this.
        auto files = std::make_shared<std::vector<std::string>>();
        for (const auto &n : list(q.pkg_names, q.pkg_names_cnt)) {
            uint32_t plane = 0;
            const RepoEntry *e = own_entry(n, &plane);
            // Refusing here happens before a job is queued, so an unknown name costs no file
            // access.
            if (e == nullptr)
                return refuse(c, r, 1, swd::format("Package %s not found in the repository", n.c_str()));
            files->push_back(p.conf_.root + repo_path(plane) + e->file);
        }
        auto reload = std::make_shared<bool>(false);
        // Runs on the pool and touches only what it captured, never st(). A file whose header
        // cannot be read does not count as a reload.
        c.jobs.push_back([files, reload] {
            for (const auto &f : *files)
                if (auto i = read_rpm(f); i && i->restart_type == "reload")
                    *reload = true;
        });
        // Takes the call from its argument, and fetches the reply from it again, because the outer
        // references belong to a method that has ended.
        c.then = [reload](Plane &, Call &c) {
            auto &r = c.rp<wirec_tolv_swdeployd_deactivate_tolv_pkgs_precheck_reply>();
            ok_err(r);
            r.restart_type = *reload ? 3 : 2;
            WIREC_SET(&r, 3);
        };
    }
};

void kind_admin_comp(Plane &p, Call &c)
{
    UpgradeKinds{{p, c}}.admin_comp();
}

void kind_prepare_lv(Plane &p, Call &c)
{
    UpgradeKinds{{p, c}}.prepare_lv();
}

void kind_prepare_clean(Plane &p, Call &c)
{
    UpgradeKinds{{p, c}}.prepare_clean<wirec_tolv_sdr_install_prepare_clean_req>();
}

void kind_prepare_clean_lcp(Plane &p, Call &c)
{
    // Differs from kind_prepare_clean in the request type only, and fills the same reply.
    UpgradeKinds{{p, c}}.prepare_clean<wirec_tolv_sdr_install_prepare_clean_lcp_req>();
}

void kind_install_activate(Plane &p, Call &c)
{
    UpgradeKinds{{p, c}}.activate();
}

void kind_system_reload(Plane &p, Call &c)
{
    UpgradeKinds{{p, c}}.system_reload();
}

void kind_su_cleanup(Plane &p, Call &c)
{
    // true brings back the SDR's profile and the uncommitted mark as well. No reply field is
    // filled on this path.
    UpgradeKinds{{p, c}}.restore(c.rq<wirec_tolv_su_activate_cleanup_req>().op_id, true);
}

void kind_crvm_prepare(Plane &p, Call &c)
{
    UpgradeKinds{{p, c}}.crvm_prepare();
}

void kind_crvm_activate(Plane &p, Call &c)
{
    UpgradeKinds{{p, c}}.crvm_activate();
}

void kind_crvm_deactivate(Plane &p, Call &c)
{
    UpgradeKinds{{p, c}}.crvm_deactivate();
}

void kind_crvm_cleanup(Plane &p, Call &c)
{
    UpgradeKinds{{p, c}}.crvm_cleanup();
}

void kind_tolv_precheck(Plane &p, Call &c)
{
    UpgradeKinds{{p, c}}.tolv_precheck();
}

} // namespace tolvsim
