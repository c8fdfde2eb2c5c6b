// The RPMs inside an ISO image, with their provides: the image is mounted on
// a private mount point and the files of its RPM directory queried with rpm,
// each named on the command line.
#include "instcomm_rpm_iso_info.h"

#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_rpm_cmd.h"
#include "instcomm_rpm_group.h"
#include "instcomm_rpm_internal.h"
#include "pkgmeta_mount.h"
#include "pkgmeta_scan.h"
#include "swd/cptr.hpp"
#include "swd/lines.hpp"
#include "swd/operand.hpp"
#include "swd/quote.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// Lists the RPMs in an ISO image and, if asked, what they provide, by mounting the image on a
// private mount point and querying its package files with rpm. The image type selects the
// directory, its files become quoted operands, and rpm writes to a scratch file whose lines are
// parsed into arrays handed to the caller. The package query runs inside a lambda, so that each
// early return in it still reaches the final hand-over, the unmount and the removal of the mount
// point. The steps share the return code, the list and its count.
constexpr uint64_t RC_EMPTY = 22;
constexpr uint64_t RC_NO_SPACE = 12;

const char *rpm_dir_of(const iso_info_t *info)
{
    // A missing record is treated like type 0: it and the types without a subdirectory of their
    // own use plain "rpm".
    uint32_t type = info != nullptr ? info->type : 0;
    return type == ISO_TYPE_ZORV ? "rpm/zorv" : type == ISO_TYPE_ADMIN ? "rpm/tolvaran" : "rpm";
}

// The rpm operands of the files of `dir` whose names end in `suffix` (the
// names the shell's "*" would give, in the same order), each quoted. rpm
// expands macros in a package-file operand, and the image's file names are
// not ours: a name that rpm would expand refuses the whole directory, as does
// a directory that cannot be read or holds no such file.
std::optional<std::string> package_operands(const std::string &dir, std::string_view suffix)
{
    if (swd::rpm_expands(dir)) {
        IRPM_ERR("The directory %s holds '%%', which rpm would expand\n", dir.c_str());
        return std::nullopt;
    }
    swd::DirPtr d(opendir(dir.c_str()));
    if (!d) {
        IRPM_ERR("Failed to read the directory %s: %s\n", dir.c_str(), strerror(errno));
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (const dirent *e = readdir(d.get())) {
        std::string_view name = e->d_name;
        // Names beginning with a dot are skipped, as the shell's "*" does, which also leaves out
        // "." and "..". The length is compared before the subtraction, which would otherwise wrap
        // around for a short name. An empty suffix matches each remaining name; ".rpm" keeps
        // "a-1.rpm" and drops "a.txt".
        if (name.empty() || name.front() == '.' || name.size() < suffix.size() ||
            name.substr(name.size() - suffix.size()) != suffix)
            continue;
        if (swd::rpm_expands(name)) {
            IRPM_ERR("The file name %s/%s holds '%%', which rpm would expand\n", dir.c_str(), e->d_name);
            return std::nullopt;
        }
        // The name is copied because the next readdir may overwrite the entry it points into.
        names.emplace_back(name);
    }
    if (names.empty()) {
        IRPM_ERR("No package file in %s\n", dir.c_str());
        return std::nullopt;
    }
    // readdir promises no order; sorting makes the listing the same on each run.
    std::sort(names.begin(), names.end());
    std::string out;
    // Each operand brings its own leading blank, so callers append the result directly after "--".
    for (const std::string &name : names)
        out += " " + swd::shell_quote(dir + "/" + name);
    return out;
}

bool read_lines(const std::string &path, std::vector<std::string> &lines)
{
    swd::FilePtr f(std::fopen(path.c_str(), "re"));
    // False means only that the file could not be opened. An empty file gives true and no lines,
    // which callers test separately.
    if (!f)
        return false;
    swd::LineReader reader(f.get());
    while (auto line = reader.next())
        lines.emplace_back(*line);
    return true;
}

// Fills the records from the package listing; stops at the first line that
// does not hold the seven words. Returns the number filled.
uint32_t fill_rpms(const std::vector<std::string> &lines, installed_rpm_t *list)
{
    uint32_t filled = 0;
    for (const std::string &line : lines) {
        std::string name, version, path, rel, btime, type, presence;
        // The words must come in the order of the query format in
        // instcomm_get_installed_rpms_from_iso. "foo 1.2 foo-1.2-3 3 ..." gives the name "foo",
        // the version "1.2", the install path "foo-1.2-3" and the release "3".
        if (pkgmeta::scan(line, "%s %s %s %s %s %s %s", {&name, &version, &path, &rel, &btime, &type, &presence}) !=
            7) {
            IRPM_ERR("Failed to read %s\n", line.c_str());
            break;
        }
        installed_rpm_t &r = list[filled];
        r.name = strdup(name.c_str());
        r.version = strdup(version.c_str());
        r.install_path = strdup(path.c_str());
        r.release = strdup(rel.c_str());
        // A build time that is not a number becomes 0.
        r.build_time = std::strtoull(btime.c_str(), nullptr, 10);
        r.attr_known = 1;
        r.is_optional = is_optional_pkg(nullptr, name.c_str(), presence.c_str());
        r.is_smu = is_smu_pkg(name.c_str(), type.c_str());
        r.is_pi = 0;
        // The record is counted before its copies are checked, so one with a failed copy is still
        // within the count by which the list is released.
        ++filled;
        if (!r.name || !r.version || !r.install_path || !r.release)
            break;
    }
    return filled;
}

// Both outputs are written only on success. The mount must still be in place, since rpm reads the
// package files from `dir`.
uint64_t read_provides(const std::string &dir, provides_info_t **provides, uint32_t *provides_count)
{
    swd::ScratchFile out("installed_provides.output");
    std::optional<std::string> operands = package_operands(dir, ".rpm");
    if (!out.ok() || !operands) {
        IRPM_ERR("Failed to get provides info");
        return irpm::RC_FAILED;
    }
    std::string cmd = "rpm -qp --provides --" + *operands + " >" + swd::shell_quote(out.path().c_str());
    uint64_t rc = instcomm_rpm_retry_on_failure(cmd.c_str(), 1);
    if (rc != 0) {
        IRPM_ERR("Failed to get provides info");
        return rc;
    }
    std::vector<std::string> lines;
    if (!read_lines(out.path(), lines)) {
        IRPM_ERR("Failed to open provides list\n");
        return RC_NO_SPACE;
    }
    // An empty answer is an error here, even though rpm itself reported success.
    if (lines.empty()) {
        IRPM_ERR("ERROR: failed to get rpms provides list from  the system\n");
        return RC_EMPTY;
    }
    auto *list = static_cast<provides_info_t *>(std::calloc(lines.size(), sizeof(provides_info_t)));
    if (list == nullptr) {
        IRPM_ERR("Failed to create provides info: no enough memory space\n");
        return RC_NO_SPACE;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string name, op, version;
        // The number of words is not checked because a provide may have no version: rpm prints
        // "foo = 1.2-3" or just "foo". Words not filled in are stored as empty strings, not NULL.
        pkgmeta::scan(lines[i], "%s %s %s", {&name, &op, &version});
        list[i].name = strdup(name.c_str());
        list[i].rel_op = strdup(op.c_str());
        list[i].version = strdup(version.c_str());
    }
    *provides = list;
    *provides_count = static_cast<uint32_t>(lines.size());
    return 0;
}

} // namespace

// `info` may be NULL, which selects the default directory. `provides` may be NULL to leave out the
// second query, but if it is given, its count is required too. The arrays belong to the caller.
extern "C" uint64_t instcomm_get_installed_rpms_from_iso(const iso_info_t *info, const char *iso,
                                                         installed_rpm_t **rpms, uint32_t *rpm_count,
                                                         provides_info_t **provides, uint32_t *provides_count)
{
    static const char *const func = "instcomm_get_installed_rpms_from_iso";
    IRPM_LOG("Entering function %s ", func);
    if (rpms == nullptr || rpm_count == nullptr || iso == nullptr ||
        (provides != nullptr && provides_count == nullptr)) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", func, __LINE__);
        return irpm::RC_NULL;
    }
    const std::string mp = pkgmeta::make_iso_mount_dir();
    if (mp.empty()) {
        int e = errno;
        IRPM_ERR("Failure mkdtemp %s\n", pkgmeta::ISO_MOUNT_DIR_NAME);
        return static_cast<uint64_t>(e);
    }
    uint64_t rc = inst_runcmd_outbuff(nullptr, 0, "mount -o loop -- %s %s", swd::shell_quote(iso).c_str(),
                                      swd::shell_quote(mp).c_str());
    if (rc != 0) {
        IRPM_ERR("Failed to mount ISO file %s on %s\n", iso, mp.c_str());
        // The cleanup at the end is not reached from here, and nothing is mounted, so removing the
        // directory is enough.
        pkgmeta::remove_mount_dir(func, mp);
        return rc;
    }
    const std::string dir = mp + "/" + rpm_dir_of(info);
    installed_rpm_t *list = nullptr;
    uint32_t count = 0;
    [&] {
        swd::ScratchFile out("rpm_output");
        if (!out.ok()) {
            IRPM_ERR("Failed to open file for read\n");
            rc = RC_EMPTY;
            return;
        }
        // The empty suffix takes each file not beginning with a dot, whatever its ending, while
        // the provides query takes only ".rpm" names.
        std::optional<std::string> operands = package_operands(dir, "");
        if (!operands) {
            rc = irpm::RC_FAILED;
            return;
        }
        // The seven fields and their order must match what fill_rpms scans. The third joins name,
        // version and release into one word, which becomes the install path. The doubled backslash
        // leaves "\n" for rpm to turn into the line end.
        std::string cmd = "rpm -qp --qf '%{NAME} %{VERSION} %{NAME}-%{VERSION}-%{RELEASE} %{RELEASE} %{BUILDTIME} "
                          "%{PACKAGETYPE} %{PACKAGEPRESENCE}\\n' --" +
                          *operands + " > " + swd::shell_quote(out.path().c_str());
        rc = instcomm_rpm_retry_on_failure(cmd.c_str(), 1);
        if (rc != 0) {
            IRPM_ERR("Failed to execute %s\n", cmd.c_str());
            return;
        }
        std::vector<std::string> lines;
        if (!read_lines(out.path(), lines)) {
            IRPM_ERR("Failed to open file for read\n");
            rc = RC_EMPTY;
            return;
        }
        if (lines.empty()) {
            IRPM_ERR("ERROR: failed to get rpms list from  the system\n");
            rc = RC_EMPTY;
            return;
        }
        list = static_cast<installed_rpm_t *>(std::calloc(lines.size(), sizeof(installed_rpm_t)));
        if (list == nullptr) {
            IRPM_ERR("Error! Can't allocate package_list");
            rc = irpm::RC_NOMEM;
            return;
        }
        count = fill_rpms(lines, list);
        // rc is still 0 here, so the code after the lambda hands out the shorter list: if the
        // fourth of ten lines cannot be read, the caller gets three records. The provides outputs
        // stay untouched.
        if (count < lines.size())
            return; // the records filled are handed out; the provides are not read
        *rpms = list;
        *rpm_count = count;
        if (provides != nullptr) {
            rc = read_provides(dir, provides, provides_count);
            // If the provides cannot be read, the packages are withdrawn as well, so a caller that
            // asked for both does not get half of the answer with an error code.
            if (rc != 0) {
                instcomm_rpm_pkg_list_delete(&list, count);
                *rpms = nullptr;
                *rpm_count = 0;
                // With the pointer cleared, the code after the lambda neither hands out nor
                // releases the list a second time.
                list = nullptr;
            }
        }
    }();
    // Completes the case of the partly filled list; after a full read *rpms already holds the
    // list.
    if (rc == 0 && list != nullptr && *rpms != list) {
        *rpms = list;
        *rpm_count = count;
    } else if (rc != 0 && list != nullptr) {
        instcomm_rpm_pkg_list_delete(&list, count);
    }
    // The records hold copies of the text, so they stay valid once the image is unmounted. A
    // failed unmount is logged and does not change the result.
    if (int e = pkgmeta::unmount_dir(mp); e != 0)
        IRPM_ERR("%s: failed to umount %s: %d(%s)\n", func, mp.c_str(), e, strerror(e));
    pkgmeta::remove_mount_dir(func, mp);
    return rc;
}
