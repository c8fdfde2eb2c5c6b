// What the simulated plane does for the kinds that work on files: add
// (validate, deposit, distribute, clean), extract, service-pack download and
// package files. Copies, header reads and archives run on the worker pool.
#include "sim_files.hpp"
#include "sim_kinds.hpp"
#include "sim_rpm.hpp"
#include "swd/format.hpp"
#include "swd/rpm_label.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvsim
{

using namespace kinds;

namespace
{

// What an archive's member becomes: nothing refuses the archive, "" passes
// the member over, a name keeps it under that name.
using MemberName = std::function<std::optional<std::string>(const std::string &path, bool regular)>;

// The most an archive may expand to, in bytes and in times its own size: a
// small compressed file that would fill the plane's disk is refused before
// any of it is written or read through.
constexpr uint64_t kMaxExpandedBytes = 4ull << 30;
constexpr uint64_t kMaxExpansionRatio = 100;

// The members of the archive at `path` (a tar, or an ISO image with `iso`)
// that `name_of` keeps, each extracted into `dir` under its name when `dir`
// is given; nothing when the archive cannot be read or is refused (then
// *refusal, when given, says why an archive was refused: "" for a file that
// is no archive).
std::optional<std::vector<std::string>> archive_members(const std::string &path, bool iso, const std::string *dir,
                                                        const MemberName &name_of, std::string *refusal)
{
    std::string why;
    struct archive *a = archive_read_new();
    if (iso) {
        archive_read_support_format_iso9660(a);
    } else {
        archive_read_support_format_tar(a);
        archive_read_support_filter_all(a);
    }
    int fd = open_regular_nofollow(path);
    struct stat st {
    };
    std::optional<std::vector<std::string>> out;
    if (fd >= 0 && fstat(fd, &st) == 0 && archive_read_open_fd(a, fd, 65536) == ARCHIVE_OK) {
        out.emplace();
        const uint64_t bound = std::min(kMaxExpandedBytes, kMaxExpansionRatio * std::max<uint64_t>(st.st_size, 512));
        uint64_t expanded = 0;
        struct archive_entry *e;
        int rc;
        bool first = true;
        while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
            first = false;
            std::string n = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
            if (n.rfind("./", 0) == 0)
                n = n.substr(2);
            // What a member holds is counted from its header, before its
            // data is read or passed over.
            if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0)
                expanded += uint64_t(archive_entry_size(e));
            if (expanded > bound) {
                why = swd::format("expands to more than %llu bytes (%llu times its size at most)",
                                  static_cast<unsigned long long>(bound),
                                  static_cast<unsigned long long>(kMaxExpansionRatio));
                out.reset();
                break;
            }
            std::optional<std::string> name = name_of(n, archive_entry_filetype(e) == AE_IFREG);
            if (!name) {
                why = "holds " + n + ", which is not a plain file name";
                out.reset();
                break;
            }
            if (name->empty())
                continue;
            if (dir) {
                std::string target = *dir + "/" + *name;
                int w = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
                if (w < 0 || archive_read_data_into_fd(a, w) != ARCHIVE_OK) {
                    if (w >= 0)
                        close(w);
                    why = "cannot be expanded: " + *name;
                    out.reset();
                    break;
                }
                close(w);
            }
            out->push_back(*name);
        }
        if (out && rc != ARCHIVE_EOF && rc != ARCHIVE_OK) {
            // A file whose first header is no archive's is no archive,
            // unless it was compressed: an information file is plain text.
            if (!first || archive_filter_count(a) > 1)
                why = "is a damaged archive";
            out.reset();
        }
    }
    if (fd >= 0)
        close(fd);
    archive_read_free(a);
    if (refusal)
        *refusal = out ? "" : why;
    return out;
}

} // namespace

std::optional<std::vector<std::string>> tar_members(const std::string &path, const std::string *dir,
                                                    std::string *refusal)
{
    return archive_members(
        path, false, dir,
        [](const std::string &n, bool regular) -> std::optional<std::string> {
            if (!regular || !one_component(n))
                return std::nullopt;
            return strip_rpm(n);
        },
        refusal);
}

std::optional<std::vector<std::string>> sp_image_members(const std::string &path, const std::string &sp,
                                                         const std::string *dir, std::string *refusal)
{
    static const char *const plane_dirs[] = {"host_rpms/", "tolvaran_rpms/", "zorv_rpms/"};
    bool info = false;
    // The information file takes the service pack's name; a package of a
    // plane's folder its own; anything else stays in the image.
    auto members = archive_members(
        path, true, dir,
        [&](const std::string &n, bool regular) {
            std::string name;
            if (!regular)
                return name;
            if (n == "sp_info.txt") {
                info = true;
                name = sp;
            }
            for (const char *d : plane_dirs)
                if (n.rfind(d, 0) == 0 && one_component(n.substr(strlen(d))))
                    name = strip_rpm(n.substr(strlen(d)));
            return name;
        },
        refusal);
    if (members && !info) {
        members.reset();
        if (refusal)
            *refusal = "holds no sp_info.txt";
    }
    return members;
}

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

namespace
{

// What validate learns of one file off the loop: a staged file, or a member
// of a staged tar that the plane expanded.
struct StagedRead {
    std::string file;
    std::optional<std::string> path; // resolved inside the RP's root (a member: where it was expanded)
    std::optional<RpmInfo> info;
    std::string damage; // of a package whose digests are wrong: rpm's finding
    std::string md5;
    bool sp_info = false;            // a service pack's information file
    bool tar = false;                // a tar of packages, expanded into `members`
    std::vector<StagedRead> members; // of a tar
    std::string refusal;             // why an archive was refused
};

// Reads what validate needs of the file at `path`.
void read_staged(StagedRead &r, const std::string &path)
{
    r.path = path;
    r.info = read_rpm(path);
    // A header that reads may still head a damaged payload, which only
    // the node's rpm would find, at the activation.
    if (r.info)
        r.damage = rpm_digest_fault(path);
    if (int fd = open_regular_nofollow(path); fd >= 0) {
        r.md5 = md5_fd(fd).value_or("");
        close(fd);
    }
    r.sp_info = !r.info && is_sp_name(r.file);
}

// The RPMs a service pack's information file lists, by plane.
SpEntry sp_of_info(const std::string &text)
{
    static const std::pair<const char *, uint32_t> dirs[] = {
        {"host_rpms/", k_plane_host}, {"tolvaran_rpms/", k_plane_tolv}, {"zorv_rpms/", k_plane_zorv}};
    SpEntry e;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? end : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        const std::string tag = "Packagepath: ";
        if (line.rfind(tag, 0) != 0)
            continue;
        std::string path = line.substr(tag.size());
        for (const auto &[dir, plane] : dirs)
            if (path.rfind(dir, 0) == 0 && one_component(path.substr(strlen(dir))))
                e.rpms[plane].push_back(strip_rpm(path.substr(strlen(dir))));
    }
    return e;
}

} // namespace

struct FileKinds : KindsBase {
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
        c.then = [out, names](Plane &p, Call &c) { FileKinds{{p, c}}.extracted(*out, names); };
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

    void validate()
    {
        auto &q = c.rq<wirec_tolv_sdr_install_add_validate_req>();
        // Header reads and checksums off the loop, the decision on it.
        auto reads = std::make_shared<std::vector<StagedRead>>();
        for (const auto &f : list(q.file_names, q.file_names_cnt))
            reads->emplace_back().file = f;
        std::string staging = c.rp_root + k_staging;
        // A staged tar is expanded on the plane's own disk, one directory
        // per SDR and tar, never into the node's staging directory.
        std::string expand = expand_dir();
        for (size_t i = 0; i < reads->size(); ++i)
            c.jobs.push_back([reads, i, root = c.rp_root, staging, expand] {
                StagedRead &r = (*reads)[i];
                auto path = resolve_inside(root, staging, r.file);
                if (!path)
                    return;
                read_staged(r, *path);
                if (r.info)
                    return;
                // A service pack's image stands for its information file and
                // its packages, as a tar for its members.
                const std::string iso = ".iso";
                const bool image = r.sp_info && r.file.size() > iso.size() &&
                                   r.file.compare(r.file.size() - iso.size(), iso.size(), iso) == 0;
                const std::string sp = image ? r.file.substr(0, r.file.size() - iso.size()) : "";
                if (image ? !sp_image_members(*path, sp, nullptr, &r.refusal)
                          : !tar_members(*path, nullptr, &r.refusal))
                    return;
                // A tar named after its service pack is expanded like any
                // other; its information file is one of its members.
                r.sp_info = false;
                std::string dir = expand + r.file;
                if (make_dirs(dir) != 0)
                    return;
                dir += "/";
                auto members =
                    image ? sp_image_members(*path, sp, &dir, &r.refusal) : tar_members(*path, &dir, &r.refusal);
                r.tar = members.has_value();
                for (const auto &m : members.value_or(std::vector<std::string>{})) {
                    StagedRead x;
                    x.file = m;
                    read_staged(x, dir + m);
                    r.members.push_back(std::move(x));
                }
            });
        // The field after the names carries the add's operation id; 0 (an
        // older sender) names none.
        const uint32_t op_id = WIREC_HAS(&q, 3) ? q.reserved : 0;
        c.then = [reads, staging, op_id](Plane &p, Call &c) { FileKinds{{p, c}}.validated(*reads, staging, op_id); };
    }

    void validated(const std::vector<StagedRead> &reads, const std::string &staging, uint32_t op_id)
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
        // A tar stands for its members, each validated as a staged file; a
        // refused archive fails the add, whatever its name.
        std::vector<std::pair<const StagedRead *, std::string>> files; // read, the staged tar (if a member)
        for (const auto &rd : reads) {
            if (!rd.refusal.empty())
                return fail(swd::format("ERROR! %s %s", rd.file.c_str(), rd.refusal.c_str()));
            if (!rd.tar)
                files.emplace_back(&rd, "");
            for (const auto &m : rd.members)
                files.emplace_back(&m, rd.file);
        }
        for (const auto &[rdp, tar] : files) {
            const StagedRead &rd = *rdp;
            const std::string &f = rd.file;
            if (!rd.path)
                return fail(swd::format("ERROR! %s is not a valid package", f.c_str()));
            std::string name = strip_rpm(f);
            uint32_t plane = k_plane_zorv;
            if (rd.info) {
                if (!rd.damage.empty())
                    return fail(swd::format("ERROR! %s is not a valid package: %s", f.c_str(), rd.damage.c_str()));
                plane = plane_of_vmtype(rd.info->vmtype);
                if (plane == 0)
                    return fail(swd::format("ERROR! %s has an unknown VM type %s", f.c_str(), rd.info->vmtype.c_str()));
                if (std::string why = swd::rpm_label_refusal(f, rd.info->name, rd.info->version, rd.info->release);
                    !why.empty())
                    return fail("ERROR! " + why);
            } else if (!rd.sp_info && (f.size() < 4 || f.compare(f.size() - 4, 4, ".iso") != 0)) {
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
            set.push_back({tar.empty() ? f : tar, name, plane, tar.empty() ? "" : *rd.path, rd.sp_info ? "sp" : "",
                           c.sdr != nullptr ? c.sdr->name : "", op_id});
        }
        // The RP's last add is over, whether its clean came or not: what it
        // deposited stays marked with its id.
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
        const std::string sdr = c.sdr != nullptr ? c.sdr->name : "";
        // The add's set is remembered under the staging directory of the RP
        // that validated it; after a failover the other RP of the SDR sends
        // the clean.
        std::vector<std::string> dirs{c.rp_root + k_staging};
        for (const std::string &rp : c.sdr != nullptr ? c.sdr->rps : std::vector<std::string>{})
            if (std::string d = p.conf_.node_root(rp) + k_staging; d != dirs.front())
                dirs.push_back(d);
        const std::vector<std::string> named = list(q.tmp_pkgs, q.tmp_pkgs_cnt);
        auto is_named = [&named](const std::string &n) {
            return named.empty() || std::find(named.begin(), named.end(), n) != named.end();
        };
        // The sets this clean ends: its add's, and one validated without an
        // operation id (an older sender), which is taken for the add whose
        // clean this is, as such a sender expects: what was deposited from it
        // is marked with this add's id. Another add's set (its clean lost) is
        // left to the RP's next validation.
        bool own_set = false;
        for (const std::string &staging : dirs) {
            auto it = st().adds.find(staging);
            if (it == st().adds.end())
                continue;
            const uint32_t set_op = it->second.empty() ? q.op_id : it->second.front().op_id;
            if (set_op != q.op_id && set_op != 0)
                continue;
            own_set = own_set || (staging == dirs.front() && set_op == q.op_id && q.op_id != 0);
            for (const StagedFile &f : it->second)
                for (RepoEntry &e : st().repo[f.plane])
                    if (set_op == 0 && e.name == f.name && e.added_by == 0 && e.added_sdr == sdr)
                        e.added_by = q.op_id;
            st().adds.erase(it);
        }
        c.changed = true;
        if (!q.success && q.op_id != 0 && !sdr.empty()) {
            // After an abort: what this add deposited goes again, found by its
            // mark. An RP that deposited under this id itself undoes only its
            // own (another RP's add of the same number is not this one);
            // otherwise the add was another RP's, cut off by a failover, and
            // this RP ends it.
            auto ours = [&](const RepoEntry &e) { return e.added_by == q.op_id && e.added_sdr == sdr; };
            bool own_entry = false;
            for (const auto &[plane, entries] : st().repo)
                for (const RepoEntry &e : entries)
                    own_entry = own_entry || (ours(e) && e.added_rp == c.rp_root);
            const bool only_own = own_set || own_entry;
            std::vector<std::pair<uint32_t, std::string>> gone; // plane, name
            for (const auto &[plane, entries] : st().repo)
                for (const RepoEntry &e : entries)
                    if (ours(e) && is_named(e.name) && (!only_own || e.added_rp == c.rp_root))
                        gone.emplace_back(plane, e.name);
            for (const auto &[plane, name] : gone) {
                if (const RepoEntry *e = st().find_entry(plane, name))
                    unlink((p.conf_.root + repo_path(plane) + e->file).c_str());
                st().remove_entry(plane, name);
            }
        }
        // The tars this SDR's add expanded on the plane's disk go too.
        c.jobs.push_back([dir = expand_dir()] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
    }

    // Where the plane expands the tars an SDR's add stages.
    std::string expand_dir() { return p.conf_.root + "/var/lib/tolv_instmgr/expand/" + c.sdr->name + "/"; }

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
        SpEntry sp; // a service pack's information file: its RPMs
    };
    auto results = std::make_shared<std::vector<Copied>>();
    for (const StagedFile &f : it->second)
        results->emplace_back().f = f;
    for (size_t i = 0; i < results->size(); ++i) {
        std::string repo_dir = conf_.root + repo_path((*results)[i].f.plane);
        w.jobs.push_back([results, i, rp_root, staging_dir, repo_dir, op_id] {
            Copied &r = (*results)[i];
            const StagedFile &f = r.f;
            // An expanded member is read from where the plane put it.
            auto path = f.source.empty() ? resolve_inside(rp_root, staging_dir, f.staged)
                                         : std::optional<std::string>(f.source);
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
                e.kind = f.kind == "sp" ? "sp" : "iso";
            }
            if (f.kind == "sp") {
                std::ifstream in(*path);
                std::stringstream text;
                text << in.rdbuf();
                r.sp = sp_of_info(text.str());
            }
            if (int err = copy_file(*path, f.source.empty(), repo_dir, f.name, &e.md5, &e.size); err != 0) {
                r.error = swd::format("Error: cannot deposit %s: %s", f.staged.c_str(), strerror(err));
                return;
            }
            // Marked with the add that validated it (the plane's own
            // deposits name theirs).
            e.added_by = f.op_id != 0 ? f.op_id : op_id;
            e.added_sdr = f.sdr;
            e.added_rp = rp_root;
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
            // A service pack added through an add joins the catalogue.
            if (r.f.kind == "sp")
                st_.sps[r.f.name] = std::move(r.sp);
        }
        return first;
    };
    return w;
}

void kind_extract_pre_check(Plane &p, Call &c)
{
    FileKinds{{p, c}}.extract_pre_check();
}

void kind_extract_distribute(Plane &p, Call &c)
{
    FileKinds{{p, c}}.extract_distribute();
}

void kind_extract_start(Plane &p, Call &c)
{
    FileKinds{{p, c}}.extract_start();
}

void kind_extract_clean(Plane &p, Call &c)
{
    FileKinds{{p, c}}.extract_clean();
}

void kind_validate(Plane &p, Call &c)
{
    FileKinds{{p, c}}.validate();
}

void kind_deposit(Plane &p, Call &c)
{
    FileKinds{{p, c}}.deposit();
}

void kind_distribute(Plane &p, Call &c)
{
    FileKinds{{p, c}}.distribute();
}

void kind_add_clean(Plane &p, Call &c)
{
    FileKinds{{p, c}}.add_clean();
}

void kind_download_sp(Plane &p, Call &c)
{
    FileKinds{{p, c}}.download_sp();
}

void kind_pkg_files(Plane &p, Call &c)
{
    FileKinds{{p, c}}.pkg_files();
}

} // namespace tolvsim
