// The prepare store and the node's package repository: the prepared files
// kept from the cache, the set of a load path laid from the repository, the
// boot of the SDR's software, the repository's clean-up.
#include "node_ops.hpp"

#include "activeview.h"
#include "instcomm_file.h"
#include "instcomm_rpm_cache.h"
#include "node_ops_parts.hpp"
#include "node_rpmdb.hpp"
#include "noderoot.h"
#include "sim_base.hpp"
#include "swd/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace swagent
{

namespace fs = std::filesystem;

using parts::kCache;
using parts::kPrepared;
using parts::kRepo;
using parts::not_installed;
using parts::packages_in;
using parts::rpm_message;
using parts::take;
using parts::without;

namespace
{

void empty_dir(const char *abs)
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(swd::root_path(abs), ec))
        fs::remove_all(e.path(), ec);
}

} // namespace

void RootNodeOps::clean_prepare_store()
{
    empty_dir(kCache);
    empty_dir(kPrepared);
}

namespace
{
// A name the receiver placed in the cache: relative, no "." or ".." step.
bool plain_relative(const std::string &name)
{
    if (name.empty() || name.front() == '/')
        return false;
    for (const auto &part : fs::path(name))
        if (part == "." || part == "..")
            return false;
    return true;
}
} // namespace

std::optional<std::string> RootNodeOps::keep_prepared(const std::string &name, std::string *why)
{
    if (!plain_relative(name) || name.find('/') != std::string::npos) {
        *why = "not a plain file name";
        return std::nullopt;
    }
    std::string from = swd::root_path(kCache) + "/" + name;
    std::string dir = swd::root_path(kPrepared);
    std::string to = dir + "/" + name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_regular_file(fs::symlink_status(from, ec))) {
        *why = "not a regular file in the cache";
        return std::nullopt;
    }
    // A hard link: the cache may be emptied while the prepare still counts.
    fs::remove(to, ec);
    if (::link(from.c_str(), to.c_str()) != 0) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    char md5[64] = "";
    if (calculate_md5sum(md5, sizeof md5, to.c_str()) != 0) {
        *why = "no MD5";
        return std::nullopt;
    }
    return std::string(md5);
}

void RootNodeOps::drop_cached(const std::string &name)
{
    if (!plain_relative(name))
        return;
    std::error_code ec;
    fs::remove(swd::root_path(kCache) + "/" + name, ec);
}

void RootNodeOps::mdata_cleanup()
{
    instcomm_rpm_cleanup_rpm_mdata_list();
}

namespace
{
// Whether NAME-VERSION-RELEASE `nvr` is the package `element` names: the
// same, or, for an element of the old package format's NAME-VERSION, the
// same less its release.
bool is_element(const std::string &nvr, const std::string &element)
{
    if (element.empty() || nvr.empty())
        return false;
    const size_t dash = nvr.rfind('-');
    return nvr == element || (dash != std::string::npos && nvr.compare(0, dash, element) == 0);
}
} // namespace

bool repo_file_of(const std::string &file, const std::string &element)
{
    const std::string nvr = simcommon::rpm_element(file);
    return nvr != file && is_element(nvr, element);
}

namespace
{

// NAME-VERSION-RELEASE and NAME-VERSION of every installed package.
std::set<std::string> installed_elements()
{
    std::set<std::string> out;
    RpmAnswer all = rpm_query_all("%{NAME}-%{VERSION}-%{RELEASE} %{NAME}-%{VERSION}\n");
    if (all.status != 0)
        return out;
    const std::string &text = all.out;
    for (const std::string &line : simcommon::split_lines(text)) {
        size_t sp = line.find(' ');
        out.insert(line.substr(0, sp));
        if (sp != std::string::npos)
            out.insert(line.substr(sp + 1));
    }
    return out;
}

// Removes every link of the view below `dir`: those into the package tree.
// The helper scripts there are regular files and other links (the system
// database's library marker) are the node's own; both stay.
void remove_view_links(const std::string &dir)
{
    std::error_code ec;
    std::vector<fs::path> links;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_symlink(ec) && fs::read_symlink(it->path(), ec).string().rfind("/opt/ostrela/", 0) == 0)
            links.push_back(it->path());
    for (const fs::path &l : links)
        fs::remove(l, ec);
}

} // namespace

namespace
{

// Largest package file a booting node takes from the administration plane.
constexpr size_t kMaxPackageBytes = 256u << 20;

// Whether the package file at `path` holds the package `element` names.
bool holds_element(const std::string &path, const std::string &element)
{
    std::vector<std::string> pkgs = packages_in({path});
    return pkgs.size() == 1 && is_element(simcommon::rpm_element(pkgs.front()), element);
}

// The node repository's file of `element`: one there already whose package
// is the element, else a copy of `source` (a regular file of root's or this
// user's, not a link, whose name fits the element and whose package is the
// element). A file there of the element's name that holds another package
// (or none) is dropped: the source's copy takes its place. "" with *why
// when there is none.
std::string repo_package(const std::string &element, const std::string *source, std::string *why)
{
    std::error_code ec;
    const std::string dir = swd::root_path(kRepo);
    std::vector<fs::path> named;
    for (const auto &f : fs::directory_iterator(dir, ec))
        if (repo_file_of(f.path().filename().string(), element))
            named.push_back(f.path());
    for (const fs::path &f : named) {
        if (fs::is_regular_file(fs::symlink_status(f, ec)) && holds_element(f.string(), element))
            return f.string();
        fs::remove(f, ec);
    }
    if (source == nullptr) {
        *why = "no package file of " + element;
        return "";
    }
    const std::string name = fs::path(*source).filename().string();
    std::string bytes;
    if (!repo_file_of(name, element)) {
        *why = *source + " is not a file of " + element;
        return "";
    }
    if (int err = swd::read_state_file(*source, kMaxPackageBytes, &bytes); err != 0) {
        *why = *source + ": " + std::strerror(err);
        return "";
    }
    fs::create_directories(dir, ec);
    const std::string path = dir + "/" + name;
    if (int err = swd::atomic_write_file(path, bytes); err != 0) {
        *why = path + ": " + std::strerror(err);
        return "";
    }
    if (!holds_element(path, element)) {
        fs::remove(path, ec);
        *why = *source + " does not hold the package " + element;
        return "";
    }
    return path;
}

// `from` less the names in `drop`, in the order of `from`.
std::vector<std::string> set_minus(const std::vector<std::string> &from, const std::vector<std::string> &drop)
{
    std::vector<std::string> out;
    for (const std::string &e : from)
        if (std::find(drop.begin(), drop.end(), e) == drop.end())
            out.push_back(e);
    return out;
}

std::vector<char *> c_strings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (std::string &s : v)
        out.push_back(s.data());
    return out;
}

} // namespace

uint64_t RootNodeOps::apply_set(const std::string &target, const std::string &)
{
    kept_.reset();
    // Packages of the set that the database lacks come from the repository
    // (one the repository lacks too stays out of the database).
    std::string why;
    if (uint64_t rc = install_lacking(split_ldpath(target), {}, false, &why); rc != 0)
        return rc;
    if (uint64_t rc = write_ldpath(target); rc != 0)
        return rc;
    remove_view_links(swd::root_path("/pkg"));
    char *err = nullptr;
    uint64_t rc = instcomm_ldpath_update_symlinks_from_ldpath_str(target.c_str(), nullptr, 3, card_type_, &err);
    std::free(err);
    if (rc != 0)
        return rc;
    return erase_unused({target});
}

NodeOps::DbDiff RootNodeOps::rpmdb_diff(const std::string &ldpath, const std::string &keep)
{
    DbDiff d;
    std::set<std::string> have = installed_elements();
    std::vector<std::string> want = split_ldpath(ldpath);
    for (const std::string &e : want)
        if (have.count(e) == 0)
            d.lacks.push_back(e);
    std::set<std::string> kept(want.begin(), want.end());
    for (const std::string &e : split_ldpath(keep))
        kept.insert(e);
    if (std::optional<std::vector<parts::OwnPackage>> own = parts::own_packages())
        d.beyond = parts::beyond(*own, kept);
    return d;
}

uint64_t RootNodeOps::lay_rpmdb(const std::string &ldpath, const std::string &keep,
                                const std::map<std::string, std::string> &files, std::string *why)
{
    kept_.reset();
    if (uint64_t rc = install_lacking(split_ldpath(ldpath), files, true, why); rc != 0)
        return rc;
    if (uint64_t rc = erase_unused({ldpath, keep}); rc != 0) {
        *why = "cannot erase what the set lacks";
        return rc;
    }
    return 0;
}

namespace
{
// Installs these package files into the node's database as they are (no
// dependency check, no scripts, a package already there laid again); rpm's
// own message in *why when it fails.
uint64_t rpm_install(const std::vector<std::string> &paths, std::string *why)
{
    std::vector<std::string> argv = {"rpm", "-i", "--nodeps", "--replacepkgs", "--oldpackage", "--noscripts", "--"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    std::string out;
    if (run_program(argv, &out) != 0) {
        *why = rpm_message(out);
        return kRcFailed;
    }
    return 0;
}
} // namespace

uint64_t RootNodeOps::install_lacking(const std::vector<std::string> &elements,
                                      const std::map<std::string, std::string> &files, bool need_all, std::string *why)
{
    std::set<std::string> have = installed_elements();
    std::vector<std::string> paths, wanted;
    for (const std::string &e : elements) {
        if (have.count(e) != 0)
            continue;
        auto src = files.find(e);
        std::string f = repo_package(e, src == files.end() ? nullptr : &src->second, why);
        if (f.empty() && need_all)
            return kRcFailed;
        if (f.empty())
            continue;
        paths.push_back(f);
        wanted.push_back(e);
    }
    if (paths.empty())
        return 0;
    if (uint64_t rc = rpm_install(paths, why); rc != 0)
        return rc;
    // A package left out fails the install as rpm's error would: what this
    // call installed leaves the database again.
    if (std::vector<std::string> missing = not_installed(wanted); !missing.empty()) {
        erase(without(wanted, missing));
        *why = missing.front() + " was not installed";
        return kRcFailed;
    }
    return 0;
}

uint64_t RootNodeOps::boot_software(const SdrSoftware &sdr, std::string *why)
{
    const std::string current = active_ldpath();
    std::vector<std::string> have = split_ldpath(current);
    std::vector<std::string> drop = set_minus(have, sdr.rpms), add = set_minus(sdr.rpms, have);
    std::vector<std::string> files;
    for (const std::string &e : add) {
        auto src = sdr.files.find(e);
        std::string f = repo_package(e, src == sdr.files.end() ? nullptr : &src->second, why);
        if (f.empty())
            return kRcFailed;
        files.push_back(f);
    }
    // The load path less what the SDR's set lacks, then with its packages
    // that the load path lacks activated (each in its precedence place).
    std::string target = current;
    char *err = nullptr;
    if (!drop.empty()) {
        char *next = nullptr, *removed = nullptr;
        std::vector<char *> names = c_strings(drop);
        uint64_t rc = instcomm_ldpath_deacti_create_ldpath(names.data(), static_cast<uint32_t>(names.size()), nullptr,
                                                           target.c_str(), &next, &removed, nullptr, &err);
        std::free(removed);
        *why = take(err);
        if (rc != 0)
            return rc;
        target = take(next);
    }
    if (!files.empty()) {
        char *next = nullptr, *added = nullptr, *replaced = nullptr;
        std::vector<char *> names = c_strings(files);
        uint64_t rc =
            instcomm_ldpath_acti_create_ldpath(names.data(), static_cast<uint32_t>(names.size()), nullptr,
                                               target.c_str(), &next, &added, &replaced, nullptr, nullptr, 0, &err);
        std::free(added);
        std::free(replaced);
        *why = take(err);
        if (rc != 0)
            return rc;
        target = take(next);
    }
    if (uint64_t rc = apply_set(target, current); rc != 0) {
        *why = "cannot lay the load path " + target;
        return rc;
    }
    return 0;
}

namespace
{

// A line of "rpm -V" that says a file is not as its package laid it: gone
// ("missing"), or of another size or content (the S or 5 of its flags).
// Owner, group, mode and time are left alone: a node made by another user
// than the package's differs in them from the start.
bool file_wrong(const std::string &line)
{
    if (line.rfind("missing", 0) == 0)
        return true;
    if (line.size() < 10 || line[9] != ' ')
        return false;
    return line[0] == 'S' || line[2] == '5';
}

// The wrong-file lines of "rpm -V" of the packages.
std::vector<std::string> verify_lines(const std::vector<std::string> &pkgs)
{
    std::vector<std::string> argv = {"rpm", "-V", "--nodeps", "--noscripts", "--"};
    argv.insert(argv.end(), pkgs.begin(), pkgs.end());
    std::string out;
    run_program(argv, &out, false);
    std::vector<std::string> lines;
    for (const std::string &l : simcommon::split_lines(out))
        if (file_wrong(l))
            lines.push_back(simcommon::join_words(simcommon::split_words(l)));
    return lines;
}

} // namespace

std::map<std::string, std::vector<std::string>> RootNodeOps::wrong_files(const std::string &ldpath)
{
    std::map<std::string, std::vector<std::string>> out;
    std::optional<std::vector<parts::OwnPackage>> own = parts::own_packages();
    if (!own)
        return out;
    std::vector<std::string> el = split_ldpath(ldpath);
    const std::set<std::string> active(el.begin(), el.end());
    std::vector<std::string> pkgs; // as the load path names them
    for (const parts::OwnPackage &p : *own)
        if (active.count(p.nvr) != 0 || active.count(p.nv) != 0)
            pkgs.push_back(active.count(p.nvr) != 0 ? p.nvr : p.nv);
    // One run for them all; each package on its own only when that one
    // found something, to say whose files they are.
    if (pkgs.empty() || verify_lines(pkgs).empty())
        return out;
    for (const std::string &p : pkgs)
        if (std::vector<std::string> lines = verify_lines({p}); !lines.empty())
            out[p] = std::move(lines);
    return out;
}

uint64_t RootNodeOps::relay_packages(const std::vector<std::string> &elements,
                                     const std::map<std::string, std::string> &files, std::string *why)
{
    kept_.reset();
    std::vector<std::string> paths;
    for (const std::string &e : elements) {
        auto src = files.find(e);
        std::string f = repo_package(e, src == files.end() ? nullptr : &src->second, why);
        if (f.empty())
            return kRcFailed;
        paths.push_back(f);
    }
    if (paths.empty())
        return 0;
    // The same packages again: rpm lays every file of each anew.
    return rpm_install(paths, why);
}

std::string RootNodeOps::first_ldpath()
{
    char *err = nullptr;
    uint64_t rc = instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, nullptr, 3, true, card_type_, &err);
    std::free(err);
    return rc == 0 ? active_ldpath() : std::string();
}

void RootNodeOps::drop_repo(const std::vector<std::string> &keep_ldpaths)
{
    std::vector<std::string> keep;
    for (const std::string &l : keep_ldpaths)
        for (const std::string &e : split_ldpath(l))
            keep.push_back(e);
    std::error_code ec;
    std::vector<fs::path> gone;
    for (const auto &f : fs::directory_iterator(swd::root_path(kRepo), ec)) {
        std::string name = f.path().filename().string();
        if (std::none_of(keep.begin(), keep.end(), [&name](const std::string &e) { return repo_file_of(name, e); }))
            gone.push_back(f.path());
    }
    for (const fs::path &p : gone)
        fs::remove(p, ec);
}

} // namespace swagent
