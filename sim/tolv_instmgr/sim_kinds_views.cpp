// Package detail (kind 27) and the plane's own views (36-46): texts
// and records built from the plane's profiles, its repository index and
// the RPM headers, which are read on the file-work pool.
#include "sim_files.hpp"
#include "sim_kinds.hpp"
#include "sim_rpm.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>

namespace tolvsim
{

using namespace kinds;

namespace
{

// Package lines are "name-version-release" (the view parser of the
// platform scripts reads them so).
std::string package_line(const RepoEntry &e)
{
    // Entries without an RPM name are shown under their repository name, so a line is not left
    // blank for them.
    return e.rpm_name.empty() ? e.name : e.rpm_name;
}

const char *pipd_code(const RpmInfo &i)
{
    // Any value other than "PD", an empty one included, is reported as "PI".
    return i.pipd == "PD" ? "PD" : "PI";
}

} // namespace

// The view handlers of one request. They read st() without changing it. Those that need RPM
// headers queue a job and leave the reply to a continuation, which must not use this object
// because it is gone by then.
struct ViewKinds : KindsBase {
    // The repository RPM a view names: by its repository name (with or
    // without ".rpm"), its name-version-release or its NAME. Only one path
    // component; the file stays inside its plane's directory. A file whose
    // header was not read when it was indexed is no RPM.
    std::optional<std::string> rpm_file(const std::string &n)
    {
        if (!one_component(n))
            return std::nullopt;
        // Stripped once here, so that the four comparisons below need not deal with the ending.
        std::string want = strip_rpm(n);
        // The order of the planes decides when several hold a match: zorv first, then the plane,
        // then the host. A bare NAME can fit several versions, and the first one listed is taken.
        // The path is built from the entry's own file; the requested text only selects the entry.
        for (uint32_t plane : {k_plane_zorv, k_plane_tolv, k_plane_host})
            for (const auto &e : st().repo[plane])
                if (e.kind == "rpm" && !e.rpm_name.empty() &&
                    (e.name == want || e.rpm_name == want || strip_arch(e.name) == want || e.base == want))
                    return p.conf_.root + repo_path(plane) + e.file;
        // pkg_detail() goes on to other_detail() after this, while show_package() refuses.
        return std::nullopt;
    }

    // What a view names that is no RPM of the repositories: an archive, an
    // image or a service pack the repositories list, the active boot image,
    // or an active service pack. Its detail text, or nothing.
    std::optional<std::string> other_detail(const std::string &n)
    {
        if (!one_component(n))
            return std::nullopt;
        auto line = [](const char *label, const std::string &v) {
            // Pads the label to 12 characters, which lines the colons up with those of the RPM
            // text in pkg_detail().
            return swd::format("%-12s: %s\n", label, v.c_str());
        };
        auto sp_text = [&](const std::string &name) {
            std::string text = line("Name", name) + line("Type", "service pack");
            // A service pack without a record in sps still gets its name and type, just no package
            // list.
            auto it = st().sps.find(name);
            if (it != st().sps.end()) {
                text += "Packages:\n";
                for (const auto &rpm : it->second.all())
                    text += "    " + rpm + "\n";
            }
            return text;
        };
        // The repositories come first, then the active profiles, then the service pack records,
        // and the first hit ends the search. Names must match exactly here, as an entry's name or
        // its file; no ending or architecture is stripped.
        for (uint32_t plane : {k_plane_zorv, k_plane_tolv, k_plane_host})
            for (const auto &e : st().repo[plane]) {
                // An entry of kind "rpm" without an RPM name is a file whose
                // header could not be read when it was indexed (a tar put in
                // as it was).
                if ((e.kind == "rpm" && !e.rpm_name.empty()) || (e.name != n && e.file != n))
                    continue;
                if (e.kind == "sp")
                    return sp_text(e.name);
                // The name is tested as well as the kind, so "bundle.tar" indexed as "rpm" without
                // a readable header is still shown as an archive. The size test keeps a bare
                // ".tar" from counting.
                const bool tar = e.kind == "tar" || (e.name.size() > 4 && e.name.ends_with(".tar"));
                return line("Name", e.name) + line("Type", tar ? "archive of packages" : "image") +
                       line("Size", std::to_string(e.size));
            }
        // The request names no SDR: every SDR's active software is looked at.
        std::vector<const Profile *> profiles;
        // Pointers are enough, since the profiles stay in st() and the list does not outlive this
        // call.
        for (const auto &[sdr_name, s] : st().sdrs)
            profiles.push_back(&s.active);
        profiles.push_back(&st().plane_active);
        for (const Profile *prof : profiles) {
            // For each profile the image is compared before its service packs, and an SDR's
            // profile comes before the plane's.
            if (!prof->image.empty() && prof->image == n) {
                std::string text =
                    line("Name", prof->image) + line("Version", prof->version) + line("Type", "boot image");
                if (!prof->image_rpms.empty()) {
                    text += "Packages:\n";
                    for (const auto &rpm : prof->image_rpms)
                        text += "    " + rpm + "\n";
                }
                return text;
            }
            for (const auto &sp : prof->sp_names)
                if (sp == n)
                    return sp_text(sp);
        }
        // Catches a service pack that has a record but is neither listed in a repository nor
        // active.
        if (st().sps.count(n) != 0)
            return sp_text(n);
        return std::nullopt;
    }

    // Reads the header of `file` on the pool, then `done` on the loop with
    // it (nothing when unreadable).
    template <class Done> void with_header(const std::string &file, Done done)
    {
        // Holds the result between the two steps: the job writes it on the pool and the
        // continuation reads it afterwards. Each lambda keeps its own reference, so it outlives
        // this method.
        auto info = std::make_shared<std::optional<RpmInfo>>();
        c.jobs.push_back([info, file] { *info = read_rpm(file); });
        // The continuation is assigned, not appended, so a handler can use this once per call.
        // done gets the call as an argument and should use that, not the handler's member.
        c.then = [info, done](Plane &, Call &c) { done(c, *info); };
    }

    void pkg_detail()
    {
        auto &q = c.rq<wirec_tolv_sdr_get_pkg_detail_req>();
        std::string name = q.pkg_name ? q.pkg_name : "";
        // Any other option text, or none, gives the short form without the file list.
        bool detail = q.option && std::string(q.option) == "detail";
        // Captures a copy of the name and takes the call as a parameter, because it is used both
        // right here and later from the continuation.
        auto missing = [name](Call &c) {
            auto &r = c.rp<wirec_tolv_sdr_get_pkg_detail_reply>();
            refuse(c, r, 1,
                   swd::format("Package %s not found in the repository of the administration plane\n", name.c_str()));
        };
        auto file = rpm_file(name);
        if (!file) {
            // These texts come from the state alone, so the reply is filled at once and no job is
            // queued.
            std::optional<std::string> other = other_detail(name);
            if (!other)
                return missing(c);
            auto &r = c.rp<wirec_tolv_sdr_get_pkg_detail_reply>();
            ok_err(r);
            r.info = c.arena.str(*other);
            WIREC_SET(&r, 3);
            return;
        }
        with_header(*file, [detail, missing](Call &c, const std::optional<RpmInfo> &i) {
            // The entry was indexed, but its file may have gone or become unreadable since. The
            // answer is then the same as for an unknown package.
            if (!i)
                return missing(c);
            auto &r = c.rp<wirec_tolv_sdr_get_pkg_detail_reply>();
            std::string text = swd::format("Name        : %s\nVersion     : %s\nRelease     : %s\nSummary     : %s\n",
                                           i->name.c_str(), i->version.c_str(), i->release.c_str(), i->summary.c_str());
            if (detail) {
                text += "Files:\n";
                for (const auto &f : i->files)
                    text += "    " + f + "\n";
            }
            ok_err(r);
            r.info = c.arena.str(text);
            WIREC_SET(&r, 3);
        });
    }

    // Level 0: the package and its RPM names; 1: their tags; 2: tags and
    // file lists.
    void show_package()
    {
        auto &q = c.rq<wirec_tolv_show_package_for_tolv_req>();
        std::string name = q.pkg_name ? q.pkg_name : "";
        // A level that is absent or above 2 falls back to 0, so a request for 7 is answered like
        // one for 0.
        uint32_t level = WIREC_HAS(&q, 3) && q.detail <= 2 ? q.detail : 0;
        auto missing = [name](Call &c) {
            auto &r = c.rp<wirec_tolv_show_package_for_tolv_reply>();
            refuse(c, r, 1, swd::format("Package %s not found in the software repository", name.c_str()));
        };
        auto file = rpm_file(name);
        if (!file)
            return missing(c);
        // The file name after the last slash. Without a slash, rfind gives npos, and npos + 1
        // wraps to 0, which keeps the whole string.
        std::string base_name = file->substr(file->rfind('/') + 1);
        with_header(*file, [level, missing, base_name](Call &c, const std::optional<RpmInfo> &i) {
            if (!i)
                return missing(c);
            auto &r = c.rp<wirec_tolv_show_package_for_tolv_reply>();
            auto &a = c.arena;
            ok_err(r);
            // Reports the level actually used, after the fallback, which may differ from the
            // requested one.
            r.detail_level = level;
            WIREC_SET(&r, 3);
            r.filename = a.str(base_name);
            WIREC_SET(&r, 4);
            // One file is looked at per request, so there is one detail row, and the count here
            // agrees with rpms_cnt below.
            r.rpm_count = 1;
            WIREC_SET(&r, 11);
            r.iso_type = 0;
            WIREC_SET(&r, 12);
            // Comes from the arena rather than the stack because the reply points at it after this
            // lambda has returned.
            auto *d = a.alloc<wirec_tolv_rpm_detail>();
            d->rpm_name = a.str(i->nvr());
            WIREC_SET(d, 1);
            if (level >= 1) {
                // Each row ties a member to its field number and its value. The number must be
                // that of the member in this very record: version is field 5 in the reply but
                // field 2 in the detail row. A wrong number would mark another field as present.
                const std::pair<char **, std::pair<int, const std::string *>> tops[] = {
                    {&r.version, {5, &i->version}},
                    {&r.parent_version, {6, &i->parent_version}},
                    {&r.platform, {7, &i->arch}},
                    {&r.package_type, {8, &i->package_type}},
                    {&r.restart_type, {9, &i->restart_type}},
                    {&r.install_method, {10, &i->install_method}},
                };
                for (const auto &[member, val] : tops) {
                    *member = a.str(*val.second);
                    WIREC_SET(&r, val.first);
                }
                // A named string, since the table below keeps its address and pipd_code() returns
                // only a plain C string.
                std::string pipd = pipd_code(*i);
                const std::pair<char **, std::pair<int, const std::string *>> rows[] = {
                    {&d->version, {2, &i->version}},
                    {&d->license, {3, &i->license}},
                    {&d->summary, {4, &i->summary}},
                    {&d->description, {5, &i->description}},
                    {&d->package_type, {6, &i->package_type}},
                    {&d->package_presence, {7, &i->package_presence}},
                    {&d->pipd, {8, &pipd}},
                    {&d->restart_type, {9, &i->restart_type}},
                    {&d->install_method, {10, &i->install_method}},
                    {&d->platform, {11, &i->arch}},
                    {&d->card_type, {12, &i->card_type}},
                };
                for (const auto &[member, val] : rows) {
                    *member = a.str(*val.second);
                    WIREC_SET(d, val.first);
                }
            }
            // Level 2 adds the files to what level 1 has already filled in; this field 13 belongs
            // to the detail row, the one below to the reply.
            if (level == 2) {
                d->files = a.strs(i->files, &d->files_cnt);
                WIREC_SET(d, 13);
            }
            r.rpms = d;
            r.rpms_cnt = 1;
            WIREC_SET(&r, 13);
        });
    }

    // Active (committed = false) or committed: one node row per plane node;
    // flag 64 asks for the active superseded packages only.
    template <class R> void nodes(bool committed, bool superseded = false)
    {
        auto &r = c.rp<R>();
        // While an operation runs the profiles may be in the middle of a change, so neither view
        // is given.
        if (busy())
            return refuse(c, r, 1, "Install operation in progress on the administration plane");
        const Profile &prof = committed ? st().plane_committed : st().plane_active;
        std::vector<std::string> names;
        // The superseded form lists nothing else: the image and the packages in force are left
        // out.
        if (superseded) {
            for (const auto &n : superseded_in(st(), prof))
                names.push_back(strip_arch(n));
        } else {
            // The image, if there is one, goes first and counts as a package in pkg_num.
            if (!prof.image.empty())
                names.push_back(prof.image);
            for (const auto &e : prof.pkgs)
                names.push_back(strip_arch(e.name));
        }
        ok_err(r);
        // The profile belongs to the plane as a whole, so every configured node gets the same
        // names and partition; only the location differs between rows.
        r.nodes = c.arena.alloc<wirec_tolv_node_view>(p.conf_.nodes.size());
        r.nodes_cnt = uint32_t(p.conf_.nodes.size());
        for (size_t k = 0; k < p.conf_.nodes.size(); ++k) {
            auto &n = r.nodes[k];
            n.location = c.arena.str(p.conf_.nodes[k].name);
            n.node_type = c.arena.str("RP");
            n.boot_partition = c.arena.str(prof.lv_name);
            n.pkg_num = uint32_t(names.size());
            n.pkg_names = c.arena.strs(names, &n.pkg_names_cnt);
            // All five fields are marked in each row, even when the package list is empty.
            for (int f = 1; f <= 5; ++f)
                WIREC_SET(&n, f);
        }
        // With no node configured the reply still reports success, but the row field stays
        // unmarked.
        if (r.nodes_cnt != 0)
            WIREC_SET(&r, 3);
    }

    void show_inactive()
    {
        auto &r = c.rp<wirec_tolv_sdr_inst_show_inactive_for_tolv_reply>();
        std::vector<std::string> lines;
        // Inactive means in neither the active nor the committed profile, so a package that was
        // deactivated but is still committed is not listed. Only the plane's own repository is
        // read, not the host's or zorv's.
        for (const auto &e : st().repo[k_plane_tolv])
            if (e.kind == "rpm" && !in_profile(st().plane_active, e.name) && !in_profile(st().plane_committed, e.name))
                lines.push_back(package_line(e));
        // Two such packages give "2 inactive package(s) found:" followed by two indented lines;
        // none gives the single sentence.
        std::string text = lines.empty() ? "No inactive package(s) in software repository\n"
                                         : swd::format("%d inactive package(s) found:\n", int(lines.size()));
        for (const auto &l : lines)
            text += "    " + l + "\n";
        ok_err(r);
        r.text = c.arena.str(text);
        WIREC_SET(&r, 3);
    }

    // The package of the plane's repositories whose file list holds the
    // file.
    void show_which()
    {
        auto &q = c.rq<wirec_tolv_show_which_for_tolv_req>();
        std::string wanted = q.file_name ? q.file_name : "";
        // The paths are collected here on the loop so that the job needs no access to st(). Both
        // lists are shared because the job and the continuation run after this method has ended.
        auto files = std::make_shared<std::vector<std::string>>();
        auto owners = std::make_shared<std::vector<std::string>>();
        for (uint32_t plane : {k_plane_host, k_plane_tolv, k_plane_zorv})
            for (const auto &e : st().repo[plane])
                if (e.kind == "rpm")
                    files->push_back(p.conf_.root + repo_path(plane) + e.file);
        // Every RPM header is read for each request. The comparison is on the full path as it
        // stands in the file list, so "/usr/bin/x" is found but "x" alone is not. Files that
        // cannot be read are skipped, and a file in several packages gives one owner for each.
        c.jobs.push_back([files, owners, wanted] {
            for (const auto &f : *files)
                if (auto i = read_rpm(f))
                    for (const auto &x : i->files)
                        if (x == wanted)
                            owners->push_back(i->nvr());
        });
        c.then = [owners, wanted](Plane &, Call &c) {
            auto &r = c.rp<wirec_tolv_show_which_for_tolv_reply>();
            std::string text;
            for (const auto &o : *owners)
                text += swd::format("%s: %s\n", wanted.c_str(), o.c_str());
            // No owner is an ordinary answer and not an error, so the reply is still marked as
            // successful below.
            if (owners->empty())
                text = swd::format("No package in the software repository contains %s\n", wanted.c_str());
            ok_err(r);
            r.text = c.arena.str(text);
            WIREC_SET(&r, 3);
        };
    }

    // Fills any reply type that has texts and texts_cnt, with the list as field 3. The repository,
    // request and prepare views end here.
    template <class R> void texts(const std::vector<std::string> &v)
    {
        auto &r = c.rp<R>();
        ok_err(r);
        r.texts = c.arena.strs(v, &r.texts_cnt);
        WIREC_SET(&r, 3);
    }

    void show_repo()
    {
        std::vector<std::string> v;
        // Host packages come before the plane's, and the zorv repository is not part of this view.
        for (uint32_t plane : {k_plane_host, k_plane_tolv})
            for (const auto &e : st().repo[plane])
                if (e.kind == "rpm")
                    v.push_back(package_line(e));
        texts<wirec_tolv_show_repo_for_tolv_reply>(v);
    }

    void show_version()
    {
        auto &r = c.rp<wirec_tolv_show_version_for_tolv_reply>();
        const Profile &prof = st().plane_active;
        std::string text = swd::format("Version : %s\n", prof.version.c_str());
        // An empty image is skipped so that no blank line appears between the version and the
        // packages.
        if (!prof.image.empty())
            text += prof.image + "\n";
        for (const auto &e : prof.pkgs)
            text += strip_arch(e.name) + "\n";
        ok_err(r);
        r.text = c.arena.str(text);
        WIREC_SET(&r, 3);
    }
};

void kind_show_log(Plane &p, Call &c)
{
    ViewKinds v{{p, c}};
    auto &q = c.rq<wirec_tolv_sdr_inst_show_log_for_tolv_req>();
    auto &r = c.rp<wirec_tolv_sdr_inst_show_log_for_tolv_reply>();
    auto it = v.st().op_logs.find(q.op_id);
    // An unknown operation is refused, whereas a log that exists but is empty is returned as an
    // empty text.
    if (it == v.st().op_logs.end())
        return refuse(c, r, 1, swd::format("No log for install operation %u", q.op_id));
    ok_err(r);
    r.text = c.arena.str(it->second);
    WIREC_SET(&r, 3);
}

// The last n logs ("all": every one), oldest first.
void kind_show_log_last(Plane &p, Call &c)
{
    ViewKinds v{{p, c}};
    auto &q = c.rq<wirec_tolv_show_log_detail_last_n_entries_for_tolv_req>();
    auto &r = c.rp<wirec_tolv_show_log_detail_last_n_entries_for_tolv_reply>();
    const auto &logs = v.st().op_logs;
    // The cap at the number of logs matters for the step back below, as going before the first
    // element would be undefined. With 5 logs, a request for 3 returns the last three and one for
    // 9 returns all five.
    size_t n = WIREC_HAS(&q, 2) && q.all == 1 ? logs.size() : std::min<size_t>(q.last_n, logs.size());
    ok_err(r);
    r.entries = c.arena.alloc<wirec_tolv_log_entry>(n);
    r.entries_cnt = uint32_t(n);
    // With n at 0 this is end(), and the loop does not run, so it is never dereferenced.
    auto it = std::prev(logs.end(), ptrdiff_t(n));
    for (size_t k = 0; k < n; ++k, ++it) {
        r.entries[k].op_id = it->first;
        r.entries[k].text = c.arena.str(it->second);
        WIREC_SET(&r.entries[k], 1);
        WIREC_SET(&r.entries[k], 2);
    }
    // An empty list is reported by leaving the field unmarked while the result is still a success.
    if (n != 0)
        WIREC_SET(&r, 3);
}

void kind_pkg_detail(Plane &p, Call &c)
{
    ViewKinds{{p, c}}.pkg_detail();
}

void kind_show_active(Plane &p, Call &c)
{
    auto &q = c.rq<wirec_tolv_sdr_inst_show_active_for_tolv_req>();
    // The flag counts only when its field is present in the request; any value but 64 gives the
    // normal active view.
    ViewKinds{{p, c}}.nodes<wirec_tolv_sdr_inst_show_active_for_tolv_reply>(false, WIREC_HAS(&q, 2) && q.flag == 64);
}

void kind_show_inactive_view(Plane &p, Call &c)
{
    ViewKinds{{p, c}}.show_inactive();
}

void kind_show_committed(Plane &p, Call &c)
{
    // Same rows as the active view, taken from the committed profile. The superseded form is not
    // offered here.
    ViewKinds{{p, c}}.nodes<wirec_tolv_sdr_inst_show_commit_for_tolv_reply>(true);
}

void kind_show_package(Plane &p, Call &c)
{
    ViewKinds{{p, c}}.show_package();
}

void kind_show_which(Plane &p, Call &c)
{
    ViewKinds{{p, c}}.show_which();
}

void kind_show_request(Plane &p, Call &c)
{
    ViewKinds v{{p, c}};
    // The request view is a single text, sent as a list of one.
    v.texts<wirec_tolv_show_request_for_tolv_reply>({v.request_text()});
}

void kind_show_repo(Plane &p, Call &c)
{
    ViewKinds{{p, c}}.show_repo();
}

// The packages the plane's own prepare made ready, as package lines.
void kind_show_prepare(Plane &p, Call &c)
{
    ViewKinds v{{p, c}};
    std::vector<std::string> lines;
    // An empty set is answered with a sentence of its own, so the reply always has at least one
    // line.
    if (v.st().plane_prepared.empty()) {
        lines.push_back("No prepared packages in the administration plane");
    } else {
        lines.push_back(swd::format("Prepared by install operation %u:", v.st().plane_prepared_op));
        for (const auto &n : v.st().plane_prepared) {
            const RepoEntry *e = nullptr;
            // The null test makes the first hit stand, so the plane's entry is preferred to the
            // host's.
            for (uint32_t plane : {k_plane_tolv, k_plane_host})
                if (e == nullptr)
                    e = v.st().find_entry(plane, n);
            // A package that has left the repositories since the prepare is shown by its stored
            // name, so the list still has a line for each prepared package.
            lines.push_back(e ? package_line(*e) : n);
        }
    }
    v.texts<wirec_tolv_show_prepare_for_tolv_reply>(lines);
}

void kind_show_version(Plane &p, Call &c)
{
    ViewKinds{{p, c}}.show_version();
}

} // namespace tolvsim
