// The plane's answer to an inactive-package show that lists two packages,
// "zorv-a-1.0.0-r1" and "zorv-sp1-b-1.0.0-r1", and the service pack
// "zorv-sp1-1.0.0" that holds the second: the inactive views leave a service
// pack's packages out of the names. The reply points into the object itself,
// so it is neither copied nor moved.
#pragma once

#include "plane/instmgr_tolv.h"

namespace swdtest
{

struct SpInactiveReply {
    wirec_tolv_pkg_entry pkgs[2]{};
    char *sp_rpms[1]{};
    wirec_sp_detail sp{};
    wirec_tolv_sdr_get_show_inactive_reply reply{};

    SpInactiveReply()
    {
        pkgs[0].name = const_cast<char *>("zorv-a-1.0.0-r1");
        pkgs[1].name = const_cast<char *>("zorv-sp1-b-1.0.0-r1");
        for (auto &p : pkgs)
            WIREC_SET(&p, 1);
        sp_rpms[0] = pkgs[1].name;
        sp.sp_name = const_cast<char *>("zorv-sp1-1.0.0");
        sp.rpm_names = sp_rpms;
        sp.rpm_cnt = 1;
        WIREC_SET(&sp, 1);
        WIREC_SET(&sp, 2);
        reply.pkgs = pkgs;
        reply.pkgs_cnt = 2;
        WIREC_SET(&reply, 8);
        reply.sp_list.sp_details = &sp;
        reply.sp_list.sp_cnt = 1;
        WIREC_SET(&reply.sp_list, 1);
        WIREC_SET(&reply, 10);
    }
    SpInactiveReply(const SpInactiveReply &) = delete;
    SpInactiveReply &operator=(const SpInactiveReply &) = delete;
};

} // namespace swdtest
