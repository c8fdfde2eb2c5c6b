// Packaging-format detection from the GROUP tags of the installed packages.
#include "instcomm_pkgfmt.h"

#include "icu_internal.h"
#include "inst_safety.h"
#include "instcomm_arch.h"
#include "instcomm_rpm_cmd.h"
#include "instcomm_rpm_mdata.h"
#include "swcommon_deps.h" // instcomm_ldpath_set_pkg_fmt_info (weak)
#include "swd/cptr.hpp"
#include "swd/lines.hpp"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

extern "C" uint64_t instcomm_get_pkg_fmt_info(inst_pkg_fmt_info_t *info)
{
    // The GROUP of every installed package goes to a new file of the
    // root-only scratch directory; rpm alone writes it, so that its failure
    // is the query's failure (a pipeline would report its last command).
    char path[PATH_MAX];
    int fd = inst_scratch_mkstemp("rpm_grp_cmd.log", path, sizeof path);
    if (fd < 0) {
        ICU_ERR("Failed to open %s\n", "/tmp/rpm_grp_cmd.log");
        return RC_INSTLIB_OPEN_FAILED;
    }
    close(fd);
    std::string cmd = "rpm -qa --qf '%{GROUP}\\n' > " + swd::shell_quote(path);
    uint64_t rc = instcomm_rpm_retry_on_failure(cmd.c_str(), 0);
    if (rc != 0)
        ICU_ERR("Failed to run RPM query to get group info\n");

    // The first GROUP holding a word of the new format, whole.
    std::string text;
    swd::FilePtr f(std::fopen(path, "re"));
    if (!f) {
        ICU_ERR("Failed to open %s\n", path);
    } else {
        swd::LineReader lines(f.get());
        while (auto line = lines.next()) {
            if (line->find("sysadmin") != std::string_view::npos || line->find("YOSS-ZORV") != std::string_view::npos) {
                text = *line;
                break;
            }
        }
    }
    unlink(path);
    ICU_LOG("output of file %s [%d]\n", text.c_str(), static_cast<int>(text.size()));

    if (rc == 0 && info != nullptr && (text == "sysadmin" || text == "YOSS-ZORV")) {
        std::memset(info, 0, sizeof *info);
        ICU_LOG("we are in new packaging format\n");
        info->is_new_pkg_fmt = 1;
        std::snprintf(info->pkg_fmt_ver, sizeof info->pkg_fmt_ver, "%.15s", text.c_str());
        instcomm_rpm_set_pkg_fmt_info(info);
        if (instcomm_ldpath_set_pkg_fmt_info != nullptr)
            instcomm_ldpath_set_pkg_fmt_info(info);
        else
            ICU_LOG("libactiveview is not loaded: its copy of the packaging format stays unset\n");
        instcomm_utils_set_pkg_fmt_info(info);
    } else {
        ICU_ERR("failed to get group info\n");
    }
    return rc;
}
