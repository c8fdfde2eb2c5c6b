// What the simulated plane does for each request kind of the main road:
// lock, add, repository, prepare support, sort, profiles, commit, remove,
// extract and commands.
#include "sim_files.hpp"
#include "sim_plane.hpp"
#include "sim_rpm.hpp"
#include "swd/format.hpp"
#include "tstamp.h"

#include <archive.h>
#include <archive_entry.h>
#include <rpm/rpmver.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvsim
{

namespace
{

constexpr const char *k_staging = "/install/tmp_staging/";
constexpr const char *k_cache = "/install/instmgr_cache/";
constexpr uint64_t k_disk_short = 0x40101278ca10082dull;
constexpr uint64_t k_total_kb = 8388608;

std::vector<std::string> list(char **v, uint32_t n)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; v && i < n; ++i)
        out.emplace_back(v[i] ? v[i] : "");
    return out;
}

std::string strip_rpm(const std::string &f)
{
    return f.size() > 4 && f.compare(f.size() - 4, 4, ".rpm") == 0 ? f.substr(0, f.size() - 4) : f;
}

// A name without its architecture suffix ("pkg-1.0-r1.x86_64" -> "pkg-1.0-r1").
std::string strip_arch(const std::string &n)
{
    for (const char *arch : {".x86_64", ".noarch", ".i686", ".aarch64"}) {
        size_t l = strlen(arch);
        if (n.size() > l && n.compare(n.size() - l, l, arch) == 0)
            return n.substr(0, n.size() - l);
    }
    return n;
}

std::string repo_path(uint32_t plane)
{
    return std::string("/install_repo/gl/") + plane_dir(plane) + "/";
}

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
              const std::string &md5, int64_t build_time, uint32_t pkg_class)
{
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
    w.packages = ar.alloc<wirec_inst_sw_profile_pkg>(p.pkgs.size());
    w.pkg_cnt = uint32_t(p.pkgs.size());
    for (size_t i = 0; i < p.pkgs.size(); ++i)
        fill_pkg(ar, w.packages[i], p.pkgs[i].name, p.pkgs[i].rpms, "", p.pkgs[i].build_time, p.pkgs[i].pkg_class);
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

bool in_profile(const Profile &p, const std::string &name)
{
    if (p.image == name)
        return true;
    for (const auto &e : p.pkgs)
        if (e.name == name || strip_arch(e.name) == strip_arch(name))
            return true;
    return false;
}

// Extracts the regular files of a tar whose names are one path component into
// `dir`, ".rpm" removed. The names, or nothing when the archive is not a tar
// of such files.
std::optional<std::vector<std::string>> tar_members(const std::string &path, const std::string *dir)
{
    struct archive *a = archive_read_new();
    archive_read_support_format_tar(a);
    archive_read_support_filter_all(a);
    int fd = open_regular_nofollow(path);
    std::optional<std::vector<std::string>> out;
    if (fd >= 0 && archive_read_open_fd(a, fd, 65536) == ARCHIVE_OK) {
        out.emplace();
        struct archive_entry *e;
        int rc;
        while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
            std::string n = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
            if (n.rfind("./", 0) == 0)
                n = n.substr(2);
            if (archive_entry_filetype(e) != AE_IFREG || !one_component(n)) {
                out.reset();
                break;
            }
            std::string name = strip_rpm(n);
            if (dir) {
                std::string target = *dir + "/" + name;
                int w = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
                if (w < 0 || archive_read_data_into_fd(a, w) != ARCHIVE_OK) {
                    if (w >= 0)
                        close(w);
                    out.reset();
                    break;
                }
                close(w);
            }
            out->push_back(name);
        }
        if (rc != ARCHIVE_EOF && rc != ARCHIVE_OK)
            out.reset();
    }
    if (fd >= 0)
        close(fd);
    archive_read_free(a);
    return out;
}

// One path inside the plane's root: absolute, no "." or ".." component.
bool confined_path(const std::string &p)
{
    if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos)
        return false;
    size_t pos = 1;
    while (pos <= p.size()) {
        size_t end = p.find('/', pos);
        if (end == std::string::npos)
            end = p.size();
        std::string part = p.substr(pos, end - pos);
        if (part == "." || part == "..")
            return false;
        pos = end + 1;
    }
    return true;
}

// The index entry of a package file of the repository (header, size, MD5).
RepoEntry entry_of_file(const std::string &path, const std::string &name, uint32_t op_id)
{
    RepoEntry e;
    e.name = e.file = name;
    if (auto info = read_rpm(path)) {
        e.rpm_name = info->nvr();
        e.base = info->name;
        e.version = info->version + "-" + info->release;
        e.build_time = info->build_time;
    }
    int fd = open_regular_nofollow(path);
    if (fd >= 0) {
        e.md5 = md5_fd(fd).value_or("");
        struct stat sb {
        };
        fstat(fd, &sb);
        e.size = uint64_t(sb.st_size);
        close(fd);
    }
    e.added_by = op_id;
    return e;
}

// What validate learns of one staged file off the loop.
struct StagedRead {
    std::string file;
    std::optional<std::string> path; // resolved inside the RP's root
    std::optional<RpmInfo> info;
    std::string md5;
};

} // namespace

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
struct Kinds {
    Plane &p;
    Call &c;
    State &st() { return p.st_; }
    SdrState &sdr() { return p.st_.sdrs[c.sdr->name]; }
    bool busy() const { return p.st_.admin_busy_until > tstamp_get_stamp_fast(); }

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
        std::vector<std::string> out;
        const Profile &a = sdr().active;
        for (const auto &e : a.pkgs) {
            auto [b, v] = base_and_version(st(), e.name);
            for (const auto &o : a.pkgs) {
                auto [ob, ov] = base_and_version(st(), o.name);
                if (&o != &e && ob == b && vercmp(ov, v) > 0 && std::find(out.begin(), out.end(), e.name) == out.end())
                    out.push_back(e.name);
            }
        }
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

    std::string zorv_dir() { return p.conf_.root + repo_path(k_plane_zorv); }

    void extract_pre_check()
    {
        auto &q = c.rq<wirec_tolv_sdr_extract_pre_check_req_req>();
        auto &r = c.rp<wirec_tolv_sdr_extract_pre_check_req_reply>();
        ok_err(r);
        std::vector<std::string> names = list(q.names, q.names_cnt);
        for (const auto &n : names)
            if (!one_component(n) || st().find_entry(k_plane_zorv, n) == nullptr)
                return refuse(c, r, 1, swd::format("ERROR! %s is not in the repository", n.c_str()));
        // The archives are read on the pool.
        auto bad = std::make_shared<std::vector<bool>>(names.size());
        for (size_t i = 0; i < names.size(); ++i)
            c.jobs.push_back([bad, i, path = zorv_dir() + names[i]] { (*bad)[i] = !tar_members(path, nullptr); });
        c.then = [bad, names](Plane &, Call &c) {
            auto &r = c.rp<wirec_tolv_sdr_extract_pre_check_req_reply>();
            for (size_t i = 0; i < names.size(); ++i)
                if ((*bad)[i])
                    return refuse(c, r, 1, swd::format("ERROR! %s is not a tar file of packages", names[i].c_str()));
        };
    }

    void extract_start()
    {
        auto &q = c.rq<wirec_tolv_sdr_extract_start_req_req>();
        auto &r = c.rp<wirec_tolv_sdr_extract_start_req_reply>();
        ok_err(r);
        std::vector<std::string> names = list(q.names, q.names_cnt);
        std::string dir = zorv_dir();
        for (const auto &n : names)
            if (!one_component(n) || st().find_entry(k_plane_zorv, n) == nullptr)
                return refuse(c, r, 1, swd::format("ERROR! failed to extract %s", n.c_str()));
        // Extraction and the members' headers on the pool, one archive a
        // job; the index on the loop.
        struct Extracted {
            bool ok = false;
            std::vector<RepoEntry> entries;
        };
        auto out = std::make_shared<std::vector<Extracted>>(names.size());
        for (size_t i = 0; i < names.size(); ++i)
            c.jobs.push_back([out, i, dir, path = dir + names[i], op_id = q.op_id] {
                auto members = tar_members(path, &dir);
                Extracted &x = (*out)[i];
                x.ok = members.has_value();
                for (const auto &m : members.value_or(std::vector<std::string>{}))
                    x.entries.push_back(entry_of_file(dir + m, m, op_id));
            });
        c.then = [out, names](Plane &p, Call &c) { Kinds{p, c}.extracted(*out, names); };
    }

    template <class Out> void extracted(const Out &out, const std::vector<std::string> &names)
    {
        auto &q = c.rq<wirec_tolv_sdr_extract_start_req_req>();
        auto &r = c.rp<wirec_tolv_sdr_extract_start_req_reply>();
        // What was extracted is indexed and remembered for the clean-up,
        // also when another archive failed.
        std::vector<std::string> all;
        std::string failed;
        for (size_t i = 0; i < out.size(); ++i) {
            if (!out[i].ok && failed.empty())
                failed = names[i];
            for (const RepoEntry &e : out[i].entries) {
                st().remove_entry(k_plane_zorv, e.name);
                st().repo[k_plane_zorv].push_back(e);
                all.push_back(e.name);
            }
        }
        st().extracted[swd::format("%s:%u", c.sdr->name.c_str(), q.op_id)] = all;
        c.changed = true;
        if (!failed.empty())
            return refuse(c, r, 1, swd::format("ERROR! failed to extract %s", failed.c_str()));
        r.extracted = c.arena.strs(all, &r.extracted_cnt);
        if (!all.empty())
            WIREC_SET(&r, 3);
    }

    void extract_distribute()
    {
        auto &q = c.rq<wirec_tolv_sdr_extract_distribute_req_req>();
        auto &r = c.rp<wirec_tolv_sdr_extract_distribute_req_reply>();
        ok_err(r);
        for (const auto &n : list(q.names, q.names_cnt))
            if (st().find_entry(k_plane_zorv, n) == nullptr)
                return refuse(c, r, 1, swd::format("ERROR! %s was not extracted", n.c_str()));
    }

    void extract_clean()
    {
        auto &q = c.rq<wirec_tolv_sdr_install_extract_clean_req>();
        std::string key = swd::format("%s:%u", c.sdr->name.c_str(), q.op_id);
        for (const auto &n : st().extracted[key]) {
            st().remove_entry(k_plane_zorv, n);
            unlink((zorv_dir() + n).c_str());
        }
        st().extracted.erase(key);
        c.changed = true;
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
        x.rpms = list(e.rpm_names, e.rpm_names_cnt);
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
                a.image_rpms = list(q.iso_pkg.rpm_names, q.iso_pkg.rpm_names_cnt);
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

    void validate()
    {
        auto &q = c.rq<wirec_tolv_sdr_install_add_validate_req>();
        // Header reads and checksums off the loop, the decision on it.
        auto reads = std::make_shared<std::vector<StagedRead>>();
        for (const auto &f : list(q.file_names, q.file_names_cnt))
            reads->push_back({f, std::nullopt, std::nullopt, ""});
        std::string staging = c.rp_root + k_staging;
        for (size_t i = 0; i < reads->size(); ++i)
            c.jobs.push_back([reads, i, root = c.rp_root, staging] {
                StagedRead &r = (*reads)[i];
                r.path = resolve_inside(root, staging, r.file);
                if (!r.path)
                    return;
                r.info = read_rpm(*r.path);
                if (int fd = open_regular_nofollow(*r.path); fd >= 0) {
                    r.md5 = md5_fd(fd).value_or("");
                    close(fd);
                }
            });
        c.then = [reads, staging](Plane &p, Call &c) { Kinds{p, c}.validated(*reads, staging); };
    }

    void validated(const std::vector<StagedRead> &reads, const std::string &staging)
    {
        auto &r = c.rp<wirec_tolv_sdr_install_add_validate_reply>();
        std::vector<std::string> valid, names, skipped;
        std::vector<uint32_t> planes, skipped_planes;
        std::vector<StagedFile> set;
        r.result = 0;
        WIREC_SET(&r, 1);
        auto fail = [&](const std::string &msg) {
            r.result = 1;
            r.errmsg = c.arena.str(msg);
            WIREC_SET(&r, 2);
        };
        for (const auto &rd : reads) {
            const std::string &f = rd.file;
            if (!rd.path)
                return fail(swd::format("ERROR! %s is not a valid package", f.c_str()));
            std::string name = strip_rpm(f);
            uint32_t plane = k_plane_zorv;
            if (rd.info) {
                plane = plane_of_vmtype(rd.info->vmtype);
                if (plane == 0)
                    return fail(swd::format("ERROR! %s has an unknown VM type %s", f.c_str(), rd.info->vmtype.c_str()));
            } else if (f.size() < 4 || f.compare(f.size() - 4, 4, ".iso") != 0) {
                return fail(swd::format("ERROR! %s is not a valid package", f.c_str()));
            }
            if (const RepoEntry *e = st().find_entry(plane, name)) {
                if (e->md5 != rd.md5)
                    return fail(
                        swd::format("ERROR! %s is already in the repository with another content", name.c_str()));
                skipped.push_back(name);
                skipped_planes.push_back(plane);
                continue;
            }
            valid.push_back(k_staging + f);
            names.push_back(name);
            planes.push_back(plane);
            set.push_back({f, name, plane});
        }
        st().adds[staging] = set;
        c.changed = true;
        r.valid_pkgs = c.arena.strs(valid, &r.valid_pkgs_cnt);
        r.tmp_pkgs = c.arena.strs(names, &r.tmp_pkgs_cnt);
        r.tmp_pkg_repos = c.arena.u32s(planes, &r.tmp_pkg_repos_cnt);
        r.skipped = c.arena.strs(skipped, &r.skipped_cnt);
        r.skipped_repos = c.arena.u32s(skipped_planes, &r.skipped_repos_cnt);
        for (int k : {3, 4, 5})
            if (!valid.empty())
                WIREC_SET(&r, k);
        for (int k : {7, 8})
            if (!skipped.empty())
                WIREC_SET(&r, k);
    }

    void deposit()
    {
        auto answer = [](Call &c, const std::string &err) {
            auto &r = c.rp<wirec_tolv_sdr_install_add_deposit_reply>();
            r.result = err.empty() ? 0 : 1;
            WIREC_SET(&r, 1);
            if (!err.empty()) {
                r.errmsg = c.arena.str(err);
                WIREC_SET(&r, 2);
            }
            c.changed = true;
        };
        Plane::DepositWork w = p.deposit(c.rp_root + k_staging, 0);
        if (!w.error.empty())
            return answer(c, w.error);
        c.jobs = std::move(w.jobs);
        c.then = [apply = std::move(w.apply), answer](Plane &, Call &c) { answer(c, apply()); };
    }

    void distribute()
    {
        auto &r = c.rp<wirec_tolv_sdr_install_add_distribute_reply>();
        r.result = 0;
        WIREC_SET(&r, 1);
    }

    void add_clean()
    {
        auto &q = c.rq<wirec_tolv_sdr_install_add_clean_req>();
        std::string staging = c.rp_root + k_staging;
        auto it = st().adds.find(staging);
        if (!q.success && it != st().adds.end()) {
            // After an abort: what this add deposited goes again.
            std::vector<std::string> named = list(q.tmp_pkgs, q.tmp_pkgs_cnt);
            for (const StagedFile &f : it->second) {
                if (!named.empty() && std::find(named.begin(), named.end(), f.name) == named.end())
                    continue;
                if (const RepoEntry *e = st().find_entry(f.plane, f.name))
                    unlink((p.conf_.root + repo_path(f.plane) + e->file).c_str());
                st().remove_entry(f.plane, f.name);
            }
        }
        if (it != st().adds.end())
            st().adds.erase(it);
        c.changed = true;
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

    void download_sp()
    {
        auto &q = c.rq<wirec_tolv_sdr_download_sp_req>();
        auto &r = c.rp<wirec_tolv_sdr_download_sp_reply>();
        ok_err(r);
        // The SPs among the names, known to the catalogue: their information
        // files go to the RP's package cache under the SP's name.
        std::vector<std::string> found;
        for (const auto &n : list(q.pkg_names, q.pkg_names_cnt)) {
            if (!is_sp_name(n))
                continue;
            if (!one_component(n) || st().sps.count(n) == 0)
                return refuse(c, r, 1, swd::format("Service pack %s not found", n.c_str()));
            if (std::find(found.begin(), found.end(), n) == found.end())
                found.push_back(n);
        }
        r.found_sps = c.arena.strs(found, &r.found_sps_cnt);
        if (!found.empty())
            WIREC_SET(&r, 3);
        const auto &sps = sdr().active.sp_names;
        r.active_sps = c.arena.strs(sps, &r.active_sps_cnt);
        if (!sps.empty())
            WIREC_SET(&r, 4);
        std::string cache = c.rp_root + k_cache;
        if (!found.empty() && make_dirs(cache) != 0)
            return refuse(c, r, 1, "Cannot make the package cache");
        auto errors = std::make_shared<std::vector<std::string>>(found.size());
        for (size_t i = 0; i < found.size(); ++i)
            c.jobs.push_back([errors, i, src = zorv_dir() + found[i], cache, name = found[i]] {
                if (int err = copy_file(src, false, cache, name); err != 0)
                    (*errors)[i] = swd::format("Cannot copy service pack %s: %s", name.c_str(), strerror(err));
            });
        c.then = [errors](Plane &, Call &c) {
            auto &r = c.rp<wirec_tolv_sdr_download_sp_reply>();
            for (const auto &e : *errors)
                if (!e.empty())
                    return refuse(c, r, 1, e);
        };
    }

    void pkg_files()
    {
        auto &q = c.rq<wirec_tolv_sdr_get_pkg_files_req>();
        auto &r = c.rp<wirec_tolv_sdr_get_pkg_files_reply>();
        r.op_id = q.op_id;
        WIREC_SET(&r, 1);
        r.result = 0;
        WIREC_SET(&r, 2);
        if (!q.dest || std::string(q.dest) != k_cache)
            return pkg_files_fail(c, swd::format("Destination %s is not the package cache", q.dest ? q.dest : ""));
        std::vector<std::string> names = list(q.names, q.names_cnt), paths = list(q.repo_paths, q.repo_paths_cnt);
        std::string cache = c.rp_root + k_cache;
        if (make_dirs(cache) != 0)
            return pkg_files_fail(c, "Cannot make the package cache");
        // One copy per name, each on the pool; the first failure answers.
        auto errors = std::make_shared<std::vector<std::string>>(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            std::string path = i < paths.size() ? paths[i] : "";
            bool known = false;
            for (uint32_t plane = k_plane_host; plane <= k_plane_zorv; ++plane)
                known = known || path == repo_path(plane);
            std::string missing = swd::format("Package %s not found in %s", names[i].c_str(), path.c_str());
            if (!one_component(names[i]) || !known)
                return pkg_files_fail(c, missing);
            c.jobs.push_back([errors, i, src = p.conf_.root + path + names[i], cache, name = names[i], missing] {
                if (copy_file(src, false, cache, name) != 0)
                    (*errors)[i] = missing;
            });
        }
        c.then = [errors](Plane &, Call &c) {
            for (const auto &e : *errors)
                if (!e.empty())
                    return pkg_files_fail(c, e);
        };
    }

    static void pkg_files_fail(Call &c, const std::string &msg)
    {
        auto &r = c.rp<wirec_tolv_sdr_get_pkg_files_reply>();
        c.jobs.clear();
        r.result = 1;
        r.errmsg = c.arena.str(msg);
        WIREC_SET(&r, 3);
    }

    // Commands of the fixed grammar; never a shell.
    void execute()
    {
        auto &q = c.rq<wirec_tolv_sdr_execute_cmd_req>();
        auto &r = c.rp<wirec_tolv_sdr_execute_cmd_reply>();
        std::string cmd = q.cmd ? q.cmd : "";
        std::string line = cmd;
        if (line.size() >= 5 && line.compare(line.size() - 5, 5, " 2>&1") == 0)
            line.resize(line.size() - 5);
        auto out = [&](const std::string &text) {
            ok_err(r);
            r.output = c.arena.str(text);
            WIREC_SET(&r, 3);
        };
        auto unsupported = [&] {
            refuse(c, r, 1,
                   swd::format("Command not supported by the simulated administration plane: %s", cmd.c_str()));
        };
        // Words, with ';' a word of its own and one pair of single quotes
        // holding blanks.
        std::vector<std::string> w;
        std::string cur;
        bool quoted = false, had = false;
        for (char ch : line) {
            if (ch == '\'') {
                quoted = !quoted;
                had = true;
            } else if (!quoted && (ch == ' ' || ch == '\t' || ch == ';')) {
                if (had || !cur.empty())
                    w.push_back(cur);
                cur.clear();
                had = false;
                if (ch == ';')
                    w.push_back(";");
            } else {
                cur += ch;
            }
        }
        if (quoted)
            return unsupported();
        if (had || !cur.empty())
            w.push_back(cur);
        const std::string swtasks = "/opt/ostrela/tolvaran/bin/swtasks.sh";
        if (w.size() >= 3 && w[0] == "source" && w[1] == swtasks && w[2] == ";") {
            std::vector<std::string> rest(w.begin() + 3, w.end());
            if (rest.size() == 2 && rest[0] == "tol_dir_usage_in_pcent" && confined_path(rest[1])) {
                uint64_t free_kb = p.conf_.free_kb.count(rest[1]) ? p.conf_.free_kb[rest[1]] : p.conf_.free_kb["/tmp"];
                uint64_t pct = free_kb >= k_total_kb ? 0 : (k_total_kb - free_kb) * 100 / k_total_kb;
                std::string text;
                for (const auto &n : p.conf_.nodes) {
                    if (!text.empty())
                        text += "#";
                    text += swd::format("%s:%s:%llu:%llu", n.name.c_str(), ipv4_text(n.ipv4).c_str(),
                                        static_cast<unsigned long long>(pct), static_cast<unsigned long long>(free_kb));
                }
                return out(text);
            }
            if (rest.size() == 2 && rest[0] == "/opt/ostrela/tolvaran/bin/adminshow" &&
                rest[1] == "show install request")
                return out(request_text());
            if (rest.size() == 3 && rest[0] == "find_obsolete")
                return find_obsolete(rest[1], rest[2], unsupported);
            return unsupported();
        }
        if (w.size() == 2 && w[0] == "stat" && confined_path(w[1])) {
            struct stat sb {
            };
            if (lstat((p.conf_.root + w[1]).c_str(), &sb) != 0)
                return refuse(c, r, 1, swd::format("stat: cannot stat '%s': No such file or directory", w[1].c_str()));
            return out(swd::format("  File: %s\n  Size: %lld\n", w[1].c_str(), static_cast<long long>(sb.st_size)));
        }
        if (w.size() == 2 && w[0] == "touch" && confined_path(w[1])) {
            int fd = open((p.conf_.root + w[1]).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0)
                return refuse(c, r, 1, swd::format("touch: cannot touch '%s': %s", w[1].c_str(), strerror(errno)));
            close(fd);
            return out("");
        }
        unsupported();
    }

    std::string request_text()
    {
        if (busy())
            return "Install operation in progress on the administration plane";
        if (st().lock.held)
            return swd::format("Install operation in progress for %s (action %u)", st().lock.sdr_name.c_str(),
                               st().lock.action);
        return "No install operation in progress";
    }

    // The file of a package named by a repository name or a path inside the
    // plane's root.
    std::optional<std::string> package(const std::string &n)
    {
        if (confined_path(n))
            return p.conf_.root + n;
        if (!one_component(n))
            return std::nullopt;
        for (uint32_t plane = k_plane_host; plane <= k_plane_zorv; ++plane)
            if (const RepoEntry *e = st().find_entry(plane, strip_rpm(n)))
                return p.conf_.root + repo_path(plane) + e->file;
        return std::nullopt;
    }

    // Whether a's header obsoletes b: both headers are read on the pool.
    template <class Bad> void find_obsolete(const std::string &a, const std::string &b, Bad bad)
    {
        auto pa = package(a), pb = package(b);
        if (!pa || !pb)
            return bad();
        auto infos = std::make_shared<std::pair<std::optional<RpmInfo>, std::optional<RpmInfo>>>();
        c.jobs.push_back([infos, pa = *pa, pb = *pb] {
            infos->first = read_rpm(pa);
            infos->second = read_rpm(pb);
        });
        c.then = [infos](Plane &, Call &c) {
            auto &r = c.rp<wirec_tolv_sdr_execute_cmd_reply>();
            const auto &[ia, ib] = *infos;
            if (!ia || !ib) {
                auto &q = c.rq<wirec_tolv_sdr_execute_cmd_req>();
                return refuse(
                    c, r, 1,
                    swd::format("Command not supported by the simulated administration plane: %s", q.cmd ? q.cmd : ""));
            }
            bool obs = std::find(ia->obsoletes.begin(), ia->obsoletes.end(), ib->name) != ia->obsoletes.end();
            ok_err(r);
            r.output = c.arena.str(obs ? "Obsoletes the other pkg" : "");
            WIREC_SET(&r, 3);
        };
    }
};

Plane::DepositWork Plane::deposit(const std::string &dir, uint32_t op_id)
{
    DepositWork w;
    std::string staging_dir = dir;
    while (!staging_dir.empty() && staging_dir.back() == '/')
        staging_dir.pop_back();
    staging_dir += "/";
    auto it = st_.adds.find(staging_dir);
    if (it == st_.adds.end() || it->second.empty()) {
        w.error = "Error: no validated packages for " + staging_dir;
        return w;
    }
    // The node root the staging directory belongs to.
    if (staging_dir.size() < strlen(k_staging) ||
        staging_dir.compare(staging_dir.size() - strlen(k_staging), strlen(k_staging), k_staging) != 0) {
        w.error = "Error: " + dir + " is not a staging directory";
        return w;
    }
    std::string rp_root = staging_dir.substr(0, staging_dir.size() - strlen(k_staging));
    // One result per staged file, written by its job.
    struct Copied {
        StagedFile f;
        std::string error;
        RepoEntry entry;
    };
    auto results = std::make_shared<std::vector<Copied>>();
    for (const StagedFile &f : it->second)
        results->push_back({f, "", {}});
    for (size_t i = 0; i < results->size(); ++i) {
        std::string repo_dir = conf_.root + repo_path((*results)[i].f.plane);
        w.jobs.push_back([results, i, rp_root, staging_dir, repo_dir, op_id] {
            Copied &r = (*results)[i];
            const StagedFile &f = r.f;
            auto path = resolve_inside(rp_root, staging_dir, f.staged);
            if (!path) {
                r.error = "Error: " + f.staged + " is not a regular file in the staging directory";
                return;
            }
            RepoEntry &e = r.entry;
            e.name = e.file = f.name;
            if (auto info = read_rpm(*path)) {
                e.rpm_name = info->nvr();
                e.base = info->name;
                e.version = info->version + "-" + info->release;
                e.build_time = info->build_time;
                if (f.name != info->nvr() + "." + info->arch && f.name != info->nvr()) {
                    r.error = "Invalid RPM Name " + f.staged;
                    return;
                }
            } else {
                e.kind = "iso";
            }
            if (int err = copy_file(*path, true, repo_dir, f.name, &e.md5, &e.size); err != 0) {
                r.error = swd::format("Error: cannot deposit %s: %s", f.staged.c_str(), strerror(err));
                return;
            }
            e.added_by = op_id;
        });
    }
    w.apply = [this, results] {
        // What was copied is indexed; the first failure is the answer.
        std::string first;
        for (Copied &r : *results) {
            if (!r.error.empty()) {
                if (first.empty())
                    first = r.error;
                continue;
            }
            st_.remove_entry(r.f.plane, r.f.name);
            st_.repo[r.f.plane].push_back(r.entry);
        }
        return first;
    };
    return w;
}

void Plane::behave(Call &c)
{
    Kinds k{*this, c};
    switch (c.kind) {
    case 1:
        return k.lock();
    case 3:
        return k.staging();
    case 8:
        return k.ver_pkg_info();
    case 9:
        return k.deactivate_check();
    case 10:
        return k.split();
    case 12:
        return k.sort();
    case 13:
        return k.show_inactive();
    case 14:
        return k.superseded();
    case 15:
        return k.inactive();
    case 16:
        return k.repo_inv();
    case 17:
        return k.extract_pre_check();
    case 18:
        return k.extract_distribute();
    case 19:
        return k.extract_start();
    case 20:
        return k.commit();
    case 23:
        return k.remove();
    case 24:
        return k.swp_update();
    case 28:
        return k.execute();
    case 47:
        return k.validate();
    case 48:
        return k.deposit();
    case 49:
        return k.distribute();
    case 50:
        return k.get_profile();
    case 51:
        return k.master_update();
    case 52:
        return k.disk_precheck();
    case 53:
        return k.download_sp();
    case 55:
        return k.pkg_files();
    case 56:
        return k.add_clean();
    case 57:
        return k.extract_clean();
    case 60: {
        auto &q = c.rq<wirec_tolv_sdr_update_label_info_req>();
        st_.label = q.label ? q.label : "";
        c.changed = true;
        return;
    }
    default:
        // Kinds this plane does not simulate yet: a refusal the daemon reads
        // as such (errno 1 and a message) rather than silence.
        if (c.reply != nullptr) {
            if (!set_member(*c.rep_desc, c.reply, "err_no", Json(1), c.arena))
                set_member(*c.rep_desc, c.reply, "result", Json(1), c.arena);
            set_member(*c.rep_desc, c.reply, "errmsg",
                       Json(swd::format("Request %s is not supported by the simulated administration plane",
                                        tolv_instmgr_kind_name(c.kind))),
                       c.arena);
        }
        return;
    }
}

} // namespace tolvsim
