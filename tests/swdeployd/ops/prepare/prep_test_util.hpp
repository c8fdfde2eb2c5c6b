// The prepare's lists as the tests give them to an operation record.
#pragma once

#include "core/instmgr_fsm_op.h"
#include "inst_string_list.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace preptest
{
using Strings = std::vector<std::string>;
using Groups = std::vector<std::pair<const char *, Strings>>;

// A heap string list (NULL-terminated) as the daemon keeps them.
inline char **c_list(const Strings &names)
{
    auto **l = static_cast<char **>(std::calloc(names.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < names.size(); ++i)
        l[i] = strdup(names[i].c_str());
    return l;
}

// Replaces the prepare's names and its repository groups (path, names).
inline void set_prepare(instmgr_fsm_prep_op &p, const Strings &names, const Groups &groups)
{
    inst_free_string_list(p.prep_pkg_cnt, &p.prep_pkgs);
    for (uint32_t g = 0; g < p.pkg_grp_cnt; ++g) {
        std::free(p.pkg_grp_list[g].repo_path);
        inst_free_string_list(p.pkg_grp_list[g].pkg_cnt, &p.pkg_grp_list[g].grp_pkgs);
    }
    std::free(p.pkg_grp_list);
    p.prep_pkgs = c_list(names);
    p.prep_pkg_cnt = static_cast<uint32_t>(names.size());
    p.pkg_grp_list = static_cast<instmgr_prep_pkg_grp *>(std::calloc(groups.size() + 1, sizeof(instmgr_prep_pkg_grp)));
    p.pkg_grp_cnt = static_cast<uint32_t>(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        p.pkg_grp_list[g].repo_path = strdup(groups[g].first);
        p.pkg_grp_list[g].grp_pkgs = c_list(groups[g].second);
        p.pkg_grp_list[g].pkg_cnt = static_cast<uint32_t>(groups[g].second.size());
    }
}

inline Strings group_names(const instmgr_fsm_prep_op &p, uint32_t g)
{
    const instmgr_prep_pkg_grp &grp = p.pkg_grp_list[g];
    return Strings(grp.grp_pkgs, grp.grp_pkgs + grp.pkg_cnt);
}
} // namespace preptest
