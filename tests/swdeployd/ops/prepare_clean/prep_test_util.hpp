// The prepare of the checkpoint's reference bytes, as file contents and as an
// operation record, shared by the prepare checkpoint and prepare clean tests.
#pragma once

#include "core/instmgr_fsm_op.h"
#include "daemon_fixture.hpp"
#include "generic/instmgr_prep_chkpt.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace preptest
{
// Operation 12, no base image, restart type 1, prepare only, RPMs a.rpm and
// b.rpm, nodes 257 and 513, one package a.rpm of kind 8, no service pack.
inline std::string golden()
{
    return "operation_id 12\nbase_iso NONE\nrestart_type 1\nsystem_op 0\nis_optim_prepare 0\nprepare_only 1\nrpm_cnt "
           "2\na.rpm b.rpm is_host_iso_smu_present 0\n\nnode_cnt 2\n257 513 \npkg_count 1\n\nPackage_Name "
           "a.rpm\nPackage_type 8\nRPM_count 1\na.rpm \ncrvm_smu_op 0\nsdr_upgrade 0\nSP_COUNT 0\n";
}

inline instmgr::prep_chkpt::Contents golden_contents()
{
    instmgr::prep_chkpt::Contents c;
    c.operation_id = 12;
    c.restart_type = 1;
    c.prepare_only = 1;
    c.rpms = {"a.rpm", "b.rpm"};
    c.nodeids = {257, 513};
    c.packages = {{"a.rpm", 8, {"a.rpm"}}};
    return c;
}

using swdtest::heap_strings;

// The same prepare in the operation record (which owns what is given here).
inline void fill_golden(instmgr_fsm_operation *op)
{
    instmgr_fsm_prep_op &p = op->fsm_prep_op;
    p.restart_type = 1;
    p.prepare_only = 1;
    p.rpms = heap_strings({"a.rpm", "b.rpm"});
    p.rpm_cnt = 2;
    p.nodeid_list = static_cast<uint32_t *>(std::calloc(2, sizeof(uint32_t)));
    p.nodeid_list[0] = 257;
    p.nodeid_list[1] = 513;
    p.nodeid_cnt = 2;
    auto *g = static_cast<instmgr_pkg_group *>(std::calloc(1, sizeof(instmgr_pkg_group)));
    g->pkg_name = strdup("a.rpm");
    g->pkg_type = 8;
    g->rpm_names = heap_strings({"a.rpm"});
    g->rpm_cnt = 1;
    op->fsm_swc_input.swc_pkg_list = g;
    op->fsm_swc_input.swc_pkg_list_cnt = 1;
}
} // namespace preptest
