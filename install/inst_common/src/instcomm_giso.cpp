// Golden ISOs: recognising one and making its content readable according to
// its layout.
#include "instcomm_giso.h"

#include "icu_internal.h"
#include "icu_work.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "noderoot.h"
#include "swd/cptr.hpp"
#include "swd/files.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Decides whether an ISO image is a golden one and, if so, makes its content readable in a
// directory. The script's check comes first, then read_layout obtains a layout number, and the
// layout function for that number mounts and unpacks the image. The layout functions fill one Made
// record, whose mount_dir starts as a mkdtemp template and is completed in place by the first
// mount. On success the record's strings pass to the caller; on failure they are freed and the
// caller gets null pointers.
constexpr long NOT_GISO = 12345;
constexpr const char *INNER_ISO = "iso/system_image.iso";
constexpr const char *DISK_SYSTEM_IMAGE = "/misc/disk1/tftpboot/system_image.iso";

// Quoted here, so that the result stays one shell word when callers append a subcommand and
// arguments.
std::string swtasks_py()
{
    return swd::shell_quote(swd::root_path("/pkg/bin/swtasks.py"));
}

// Unmounts the mount directory between the steps of a layout. A FUSE mount
// that this process may not release itself goes through the umount front.
void unmount_step(const char *dir)
{
    if (umount(dir) == 0)
        return;
    // Saved before the command runs, since that may overwrite errno; the log reports why the
    // direct call failed. A failure of both is only logged, and the layout goes on.
    int e = errno;
    if (inst_runcmd_outbuff(nullptr, 0, "umount -- %s", swd::shell_quote(dir).c_str()) != 0)
        ICU_ERR("ERROR: umount of '%s' failed. Error - %s\n", dir, strerror(e));
}

// The layout of the image, from its information file as isoinfo copies it
// out in this call, into a new scratch file: a failed copy fails the
// detection, so that no earlier image's file decides. The copy is then
// published at its fixed place (a new file renamed over whatever is there).
uint64_t read_layout(const char *iso, long *layout)
{
    swd::ScratchFile copy("giso_info.txt");
    if (!copy.ok()) {
        ICU_ERR("ERROR: failed to run isoinfo\n");
        return RC_INSTLIB_OPEN_FAILED;
    }
    // isoinfo writes the member to standard output, which the shell redirects into the scratch
    // file.
    uint64_t rc = inst_runcmd_outbuff(nullptr, 0, "isoinfo -R -i %s -x %s>%s", swd::shell_quote(iso).c_str(),
                                      "/giso_info.txt", swd::shell_quote(copy.path()).c_str());
    if (rc != 0) {
        ICU_ERR("ERROR: failed to run isoinfo\n");
        return rc;
    }
    std::string out;
    rc = inst_runcmd_output(swtasks_py() + " get_giso_rpm_path " + swd::shell_quote(copy.path()), out);
    if (rc != 0) {
        ICU_ERR("ERROR: failed to run get_giso_rpm_path\n");
        return rc;
    }
    *layout = std::strtol(out.c_str(), nullptr, 10);
    std::string bytes;
    // O_NOFOLLOW refuses a symbolic link at the scratch path. The layout is already known at this
    // point, so a failure to publish the copy is logged but does not fail the detection.
    swd::UniqueFd fd(open(copy.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !icu::read_all(fd.get(), bytes) ||
        swd::atomic_write_file(swd::root_path(INSTCOMM_GISO_INFO_COPY), bytes) != 0)
        ICU_ERR("ERROR: failed to copy %s\n", INSTCOMM_GISO_INFO_COPY);
    return 0;
}

// What a detection made, undone unless handed out.
struct Made {
    // Owns its strings, except that content is an alias of mount_dir or extract, depending on the
    // layout.
    char *mount_dir = nullptr;
    char *content = nullptr;
    char *extract = nullptr;
    char *first_extract = nullptr;

    void release_strings()
    {
        // Compares before freeing because of the aliases: in layouts 1 and 3 content equals
        // extract, in 2 and 4 it equals mount_dir, and a plain free of each field would free one
        // string twice.
        if (content != mount_dir && content != extract)
            free(content);
        if (extract != mount_dir)
            free(extract);
        free(mount_dir);
        free(first_extract);
        mount_dir = content = extract = first_extract = nullptr;
    }
};

// Unpacks twice: the GISO's boot image yields the inner image, whose own boot image yields the
// content. The second pass needs its own directory, because instmgr_mount_extract_giso empties the
// target before it mounts, which would delete the inner image if both used ex1.
uint64_t layout_1(const char *iso, Made &m)
{
    ICU_LOG("New modular nostrel giso format\n");
    const std::string ex1 = swd::root_path(INSTCOMM_GISO_EXTRACT_DIR);
    const std::string ex2 = swd::root_path(INSTCOMM_GISO_EXTRACT_DIR2);
    std::string inner = iso;
    // The system image on disk1 is already the inner image, so the first pass is skipped and
    // first_extract stays null.
    if (inner != swd::root_path(DISK_SYSTEM_IMAGE)) {
        uint64_t rc = instmgr_mount_extract_giso(iso, "iso/*", m.mount_dir, &m.first_extract, ex1.c_str());
        if (rc != 0) {
            ICU_ERR("ERROR: failed to to extract giso");
            return rc;
        }
        // Frees the mount directory for the inner image, which by now is an ordinary file in the
        // first extraction directory.
        unmount_step(m.mount_dir);
        inner = std::string(m.first_extract) + "/" + INNER_ISO;
    }
    uint64_t rc =
        instmgr_mount_extract_giso(inner.c_str(), INSTCOMM_GISO_CONTENT_PATTERNS, m.mount_dir, &m.extract, ex2.c_str());
    if (rc != 0) {
        ICU_ERR("ERROR: failed to to mount/extract system_image.iso");
        return rc;
    }
    unmount_step(m.mount_dir);
    // Removed only after the unmount, since the image mounted in the second pass lies in this
    // directory. Clearing the pointer keeps later cleanup from freeing it again.
    if (m.first_extract != nullptr) {
        ICU_LOG("INFO: removing OLD %s extracted dir\n", m.first_extract);
        wsystem(("rm -rf -- " + swd::shell_quote(m.first_extract)).c_str());
        free(m.first_extract);
        m.first_extract = nullptr;
    }
    m.content = m.extract;
    return 0;
}

// Content is the mounted inner image itself, so both the mount and the extraction directory
// holding that image must outlive this call. That is why two separate strings are handed out.
uint64_t layout_2(const char *iso, Made &m)
{
    ICU_LOG("Eliminate double download giso format\n");
    const std::string ex1 = swd::root_path(INSTCOMM_GISO_EXTRACT_DIR);
    uint64_t rc = instmgr_mount_extract_giso(iso, "iso/*", m.mount_dir, &m.extract, ex1.c_str());
    if (rc != 0) {
        ICU_ERR("ERROR: failed to to extract giso");
        return rc;
    }
    unmount_step(m.mount_dir);
    const std::string inner = std::string(m.extract) + "/" + INNER_ISO;
    rc = instmgr_mount_giso(inner.c_str(), m.mount_dir);
    if (rc != 0) {
        ICU_ERR("ERROR: %s:failed to mount %s to %s", "instcomm_is_golden_iso", inner.c_str(), m.mount_dir);
        return rc;
    }
    m.content = m.mount_dir;
    return 0;
}

// The first mount turns the template in mount_dir into a real directory name; the extraction then
// finds that directory and mounts there again. The content is the unpacked copy, so nothing needs
// to stay mounted at the end.
uint64_t layout_3(const char *iso, Made &m)
{
    ICU_LOG("Non nostrel GISO format\n");
    ICU_LOG("Eliminate double download giso format\n");
    uint64_t rc = instmgr_mount_giso(iso, m.mount_dir);
    if (rc != 0) {
        ICU_ERR("ERROR: failed to mount");
        return rc;
    }
    unmount_step(m.mount_dir);
    const std::string ex1 = swd::root_path(INSTCOMM_GISO_EXTRACT_DIR);
    rc = instmgr_mount_extract_giso(iso, INSTCOMM_GISO_CONTENT_PATTERNS, m.mount_dir, &m.extract, ex1.c_str());
    if (rc != 0) {
        ICU_ERR("ERROR: failed to to extract giso");
        return rc;
    }
    unmount_step(m.mount_dir);
    m.content = m.extract;
    return 0;
}

// Nothing is unpacked: content is the live mount and extract stays null.
uint64_t layout_4(const char *iso, Made &m)
{
    ICU_LOG("Old giso format mount dir %s\n", m.mount_dir);
    uint64_t rc = instmgr_mount_giso(iso, m.mount_dir);
    if (rc != 0) {
        ICU_ERR("ERROR: failed to mount");
        return rc;
    }
    m.content = m.mount_dir;
    return 0;
}

} // namespace

// On success the caller owns the strings handed out. *is_giso becomes 1 before the layout is
// worked on and stays so if that fails, so check the return code first.
extern "C" uint64_t instcomm_is_golden_iso(const char *iso, char **content_dir, uint32_t *is_giso, char **extract_dir)
{
    if (iso == nullptr || is_giso == nullptr || content_dir == nullptr || extract_dir == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    *is_giso = 0;
    if (access(iso, F_OK) != 0) {
        ICU_ERR("ERROR: ISO file %s doesn't exist\n", iso);
        return icu::RC_MISSING;
    }
    // A check that cannot run proves nothing: the detection fails.
    // Any answer but 12345 tells a golden ISO, however long: read whole.
    std::string out;
    uint64_t rc = inst_runcmd_output(swtasks_py() + " check_iso_isgiso " + swd::shell_quote(iso), out);
    if (rc != 0) {
        ICU_ERR("ERROR: Failed to execute check_iso script");
        return rc;
    }
    // strtol ignores what follows the digits, so "12345\n" means an ordinary ISO, which is a
    // successful result with *is_giso 0.
    if (std::strtol(out.c_str(), nullptr, 10) == NOT_GISO) {
        ICU_LOG("INFO: ISO is not GISO\n");
        return 0;
    }
    ICU_LOG("INFO: ISO is golden ISO");
    long layout = 0;
    rc = read_layout(iso, &layout);
    if (rc != 0)
        return rc;
    Made m;
    m.mount_dir = strdup(swd::root_path(INSTCOMM_GISO_MOUNT_TEMPLATE).c_str());
    if (m.mount_dir == nullptr)
        return RC_INSTLIB_NOMEM;
    *is_giso = 1;
    // Output without a leading number was parsed as 0 and ends in the default case, as does any
    // number outside 1 to 4.
    switch (layout) {
    case 1:
        rc = layout_1(iso, m);
        break;
    case 2:
        rc = layout_2(iso, m);
        break;
    case 3:
        rc = layout_3(iso, m);
        break;
    case 4:
        rc = layout_4(iso, m);
        break;
    default:
        ICU_ERR("Couldn't parse giso rpm path\n");
        rc = icu::RC_MISSING;
        break;
    }
    if (rc == 0 && m.extract != nullptr)
        ICU_LOG("INFO: mount path is %s  extract path  %s and iso %s\n", m.mount_dir, m.extract, iso);
    // The marker turns even a successful layout into a failure, which sends it through the cleanup
    // below.
    if (inst_marker_exists("/tmp/inst_check_giso_test")) {
        ICU_LOG("UT file /tmp/inst_check_giso_test exists, skiping  next steps ! \n");
        rc = icu::RC_MISSING;
    }
    if (rc != 0) {
        // Undo what the detection made; nothing is handed out.
        if (access(m.mount_dir, F_OK) == 0)
            wsystem(("umount -- " + swd::shell_quote(m.mount_dir) + " && rm -rf -- " + swd::shell_quote(m.mount_dir) +
                     " 2>&1")
                        .c_str());
        for (char *dir : {m.extract, m.first_extract}) {
            if (dir != nullptr)
                wsystem(("rm -rf -- " + swd::shell_quote(dir)).c_str());
        }
        m.release_strings();
        *content_dir = nullptr;
        *extract_dir = nullptr;
        return rc;
    }
    *content_dir = m.content;
    *extract_dir = m.extract;
    // In layouts 1 and 3 the caller receives no pointer to the mount directory's name, so it is
    // freed here; in 2 and 4 it is the content string and now belongs to the caller.
    if (m.content != m.mount_dir)
        free(m.mount_dir);
    return 0;
}
