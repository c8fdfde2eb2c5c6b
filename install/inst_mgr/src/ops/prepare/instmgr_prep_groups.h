// Small helpers the prepare's steps share: an owned string list and the
// prepare's Zorv package groups.
#ifndef SWD_INSTMGR_PREP_GROUPS_H
#define SWD_INSTMGR_PREP_GROUPS_H

#include "core/instmgr_fsm_op.h"

#include "inst_string_list.h"

#include <cstdint>
#include <cstring>

namespace instmgr_prep
{
// A string list as the libraries hand them out, released with the object.
struct Names {
    char **items = nullptr;
    uint32_t count = 0;
    Names() = default;
    Names(const Names &) = delete;
    Names &operator=(const Names &) = delete;
    ~Names() { inst_free_string_list(count, &items); }
};

// A group of the Zorv repository: its path holds "/zorv/".
inline bool is_zorv_group(const instmgr_prep_pkg_grp &g)
{
    return g.repo_path != nullptr && std::strstr(g.repo_path, "/zorv/") != nullptr;
}

// The first Zorv group of the prepare, wherever the plane listed it.
inline instmgr_prep_pkg_grp *first_zorv_group(instmgr_fsm_prep_op &p)
{
    for (uint32_t g = 0; p.pkg_grp_list != nullptr && g < p.pkg_grp_cnt; ++g)
        if (is_zorv_group(p.pkg_grp_list[g]))
            return &p.pkg_grp_list[g];
    return nullptr;
}
} // namespace instmgr_prep

#endif
