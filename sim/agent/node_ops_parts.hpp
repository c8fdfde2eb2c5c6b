// What the files of the node operations share (node_ops.cpp,
// node_ops_change.cpp, node_ops_checks.cpp, node_ops_repo.cpp): the fixed
// paths under /install/swagent, the package questions of an install, and
// the file tables a change keeps for its view switch; not for their users.
#pragma once

#include "activeview.h"
#include "sim_base.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace swagent
{

// The file-table pair of two load paths and the changed files between them.
struct Diff {
    file_table *old_table = nullptr;
    file_table *new_table = nullptr;
    file_diff *list = nullptr;
    uint32_t count = 0;
    ~Diff()
    {
        instcomm_ldpath_free_file_diff_list(&list, count);
        instcomm_file_table_delete(&old_table);
        instcomm_file_table_delete(&new_table);
    }
};

// A diff kept from the begin of a change for its view switch: valid for the
// same two load paths while the package database is as it was when the
// tables were read.
struct KeptDiff {
    std::string from, to, stamp;
    Diff diff;
};

namespace parts
{

inline constexpr const char *kPrepared = "/install/swagent/prepared";
inline constexpr const char *kCache = "/install/swagent/cache";
inline constexpr const char *kRepo = simcommon::kNodeRepoDir;

// The text of a string the C libraries allocated, freed.
inline std::string take(char *s)
{
    std::string out = s ? s : "";
    std::free(s);
    return out;
}

// The names of `names` that no package in the node's database matches (a
// name is NAME-VERSION-RELEASE.ARCH, NAME-VERSION-RELEASE or, in the old
// package format, NAME-VERSION), from one query of them all. rpm leaves out
// of an install, without an error, a package that another package of the
// same call obsoletes.
std::vector<std::string> not_installed(const std::vector<std::string> &names);

// A package of the node's own (vm type "zorv") in the database, in the two
// forms a load-path element may name it by.
struct OwnPackage {
    std::string nvr, nv; // NAME-VERSION-RELEASE, NAME-VERSION
};
// The node's own packages, from one query of them all; nullopt when the
// database cannot be read.
std::optional<std::vector<OwnPackage>> own_packages();
// NAME-VERSION-RELEASE of the packages of `own` that `keep` names in neither
// form.
std::vector<std::string> beyond(const std::vector<OwnPackage> &own, const std::set<std::string> &keep);

// `names` without those in `drop`.
std::vector<std::string> without(std::vector<std::string> names, const std::vector<std::string> &drop);

// NAME-VERSION-RELEASE.ARCH of the packages in the files, from one query of
// them all: rpm prints one line for each package on standard output, its
// errors (a file that is no package) on standard error, which is dropped.
std::vector<std::string> packages_in(const std::vector<std::string> &files);

// rpm's message in its output: the first "error:" line (the host's rpm may
// print a notice of its own before it), else the first line.
std::string rpm_message(const std::string &out);

} // namespace parts

} // namespace swagent
