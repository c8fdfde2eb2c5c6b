// Packaging-format detection from the GROUP tags of the installed packages.
#include "instcomm_pkgfmt.h"

#include "icu_internal.h"
#include "inst_safety.h"
#include "instcomm_arch.h"
#include "instcomm_rpm_cmd.h"
#include "instcomm_rpm_mdata.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

// The load-path library's copy of the setter; weak so that a process without
// that library still detects the format.
extern "C" void instcomm_ldpath_set_pkg_fmt_info(const inst_pkg_fmt_info_t *info) __attribute__((weak));

extern "C" uint64_t instcomm_get_pkg_fmt_info(inst_pkg_fmt_info_t *info)
{
    // The first GROUP holding a word of the new format goes to a new file of
    // the root-only scratch directory.
    char path[PATH_MAX];
    int fd = inst_scratch_mkstemp("rpm_grp_cmd.log", path, sizeof path);
    if (fd < 0) {
        ICU_ERR("Failed to open %s\n", "/tmp/rpm_grp_cmd.log");
        return RC_INSTLIB_OPEN_FAILED;
    }
    close(fd);
    std::string cmd =
        "rpm -qa --qf '%{GROUP}\\n' | grep -E \"sysadmin|YOSS-ZORV\" | head -n1 > " + swd::shell_quote(path);
    uint64_t rc = instcomm_rpm_retry_on_failure(cmd.c_str(), 0);
    if (rc != 0)
        ICU_ERR("Failed to run RPM query to get group info\n");

    char text[20] = "";
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) {
        ICU_ERR("Failed to open %s\n", path);
    } else {
        if (std::fgets(text, sizeof text, f) != nullptr && text[0] != '\0')
            text[std::strlen(text) - 1] = '\0'; // the line's last character, its newline
        std::fclose(f);
    }
    unlink(path);
    ICU_LOG("output of file %s [%d]\n", text, static_cast<int>(std::strlen(text)));

    if (rc == 0 && info != nullptr && (std::strcmp(text, "sysadmin") == 0 || std::strcmp(text, "YOSS-ZORV") == 0)) {
        std::memset(info, 0, sizeof *info);
        ICU_LOG("we are in new packaging format\n");
        info->is_new_pkg_fmt = 1;
        std::snprintf(info->pkg_fmt_ver, sizeof info->pkg_fmt_ver, "%.15s", text);
        instcomm_rpm_set_pkg_fmt_info(info);
        if (instcomm_ldpath_set_pkg_fmt_info != nullptr)
            instcomm_ldpath_set_pkg_fmt_info(info);
        instcomm_utils_set_pkg_fmt_info(info);
    } else {
        ICU_ERR("failed to get group info\n");
    }
    return rc;
}
