// Reading the information file of an ISO image: with isoinfo, or through a
// mount (the platform's mount front mounts images with FUSE), with the
// golden-ISO label and the image validation script.
#include "instcomm_rpm_iso_info.h"

#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_disk.h"
#include "instcomm_file.h"
#include "instcomm_rpm_internal.h"
#include "noderoot.h"
#include "pkgmeta_mount.h"
#include "swd/operand.hpp"
#include "swd/quote.hpp"
#include "swd/rc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace
{

// Gets the information file out of an ISO image, with isoinfo or through a loop mount, and turns
// it into a record. The mount route copies the file, and the metadata of a golden image, into a
// directory, then parses it, attaches the golden label and validates the image; the isoinfo route
// stops after parsing. Functions that return a record work in a scratch directory unless the
// caller names one, while those that deliver the file leave it in the caller's directory or the
// default place. A mount point given by the caller stays mounted on return, but one made here is
// unmounted and removed.
constexpr const char *DEFAULT_DIR = "/install/tmp/";
constexpr const char *INFO_FILE = "iso_info.txt";
constexpr const char *GISO_INFO = "giso_info.txt";
constexpr const char *GISO_MDATA = "yosszorv_image_mdata.yml";
constexpr const char *HINT_SCRIPT = "/opt/ostrela/tolvaran/bin/capsguide.py";
constexpr size_t MOUNT_DIR_MAX = 1023;
// The limit counts characters without the terminator, so buffers for a label need one byte more.
constexpr size_t LABEL_MAX = 127;
constexpr int MOUNT_TRIES = 3;

std::string join(const std::string &dir, const char *name)
{
    return dir + "/" + name;
}

// The file that receives the information file: in the caller's directory, or
// at the default place.
std::string target_in(const char *dest_dir)
{
    // The default directory already ends in a slash, which is why its path has the double slash
    // shown in the header.
    return join(dest_dir != nullptr ? std::string(dest_dir) : swd::root_path(DEFAULT_DIR), INFO_FILE);
}

bool exists(const std::string &p)
{
    // access() follows links, so a dangling link counts as missing. Callers report the errno it
    // leaves, and must read it before any other call.
    return access(p.c_str(), F_OK) == 0;
}

// A fixed place is written only as a regular file of its own: a link left
// there is removed first.
void drop_link(const std::string &p)
{
    struct stat st;
    // lstat looks at the link itself; stat would see the regular file behind it and the link would
    // stay.
    if (lstat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        unlink(p.c_str());
}

// Copies a file into place without following a link at the target.
bool copy_file(const std::string &src, const std::string &dst)
{
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    // O_NOFOLLOW below makes the open fail on a link, so an old one has to go first for the copy
    // to succeed.
    drop_link(dst);
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = out >= 0;
    char buf[8192];
    while (ok) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes is the end of the file and means success; a negative result is an
        // error.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // A short write ends the copy as a failure. The incomplete target is left in place.
        ok = write(out, buf, static_cast<size_t>(n)) == n;
    }
    // The closes below may change errno, which callers use for their messages and return codes.
    int saved = errno;
    close(in);
    // A delayed write error can show up only at close, so a failing close of the target fails the
    // copy.
    if (out >= 0 && close(out) != 0)
        ok = false;
    errno = saved;
    return ok;
}

// "mkdir -p" of a destination directory given by the caller.
uint64_t make_dest(const char *func, const char *dir, const char *text_fmt, char **err)
{
    // The "--" keeps a directory name beginning with a dash from being read as an option. text_fmt
    // must take exactly two strings, the command and the error words.
    std::string cmd = "mkdir -p -- " + swd::shell_quote(dir);
    if (wsystem(cmd.c_str()) != 0 && errno != EEXIST) {
        int e = errno;
        IRPM_ERR("ERROR: %s unable to mkdir %s: %d(%s)\n", func, dir, e, strerror(e));
        inst_err_str_add_error(err, text_fmt, cmd.c_str(), strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    return 0;
}

void remove_file(const char *func, const std::string &p)
{
    // A file already gone is fine, and other failures are only logged, so cleaning up cannot
    // change the result of the caller.
    if (unlink(p.c_str()) != 0 && errno != ENOENT)
        IRPM_ERR("ERROR: %s unable to remove file %s: %d(%s). Ignore the failure\n", func, p.c_str(), errno,
                 strerror(errno));
}

// Mounts the image on the mount point, up to three attempts.
uint64_t mount_image(const char *func, const char *iso, const std::string &mp, char **err)
{
    // The result of this listing of loop devices is not used, so its failure does not stop the
    // mount.
    inst_runcmd_outbuff(nullptr, 0, "losetup -a 2>&1");
    const std::string qiso = swd::shell_quote(iso), qmp = swd::shell_quote(mp);
    for (int attempt = 1; attempt <= MOUNT_TRIES; ++attempt) {
        uint64_t rc = inst_runcmd_outbuff(nullptr, 0, "mount -o loop -- %s %s  2>&1", qiso.c_str(), qmp.c_str());
        if (rc == 0)
            return 0;
        IRPM_ERR("Error! mount failed in %s, rc=%ld\n", func, static_cast<long>(rc));
        IRPM_ERR("Retrying mount\n");
        // Clears whatever a failed attempt may have left on the mount point before the next one;
        // its own result is ignored. It also runs after the third attempt, so a complete failure
        // costs three unmounts and three pauses.
        inst_runcmd_outbuff(nullptr, 0, "umount -- %s  2>&1", qmp.c_str());
        pkgmeta::sleep_one_second();
    }
    // A failed command need not set errno. EIO then takes its place, so that neither the message
    // nor the return code is built from 0.
    int e = errno != 0 ? errno : EIO;
    IRPM_ERR("%s: ERROR! failed to mount iso %s to directory %s\n", func, iso, mp.c_str());
    inst_err_str_add_error(err, "Failed to mount the ISO %s to the directory %s (%s)\n", iso, mp.c_str(), strerror(e));
    return swd::rc_errno(RC_FAC_INSTLIB, e);
}

// Copies the information file, and the golden metadata file of a golden ISO,
// from the mounted image.
uint64_t copy_from_image(const char *func, const char *iso, const std::string &mp, const std::string &target,
                         char **err)
{
    const std::string src = join(mp, INFO_FILE);
    if (!copy_file(src, target)) {
        int e = errno;
        // This text serves the error message only; the copy is made by copy_file and no cp is run.
        std::string cmd = "cp " + src + " " + target;
        IRPM_ERR("ERROR: %s failed to copy iso info file from %s to %s: %d(%s)\n", func, src.c_str(), target.c_str(), e,
                 strerror(e));
        inst_err_str_add_error(err, "Failed to run the command '%s' (%s)\n", cmd.c_str(), strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    // Either sign is enough: "-golden" anywhere in the image path, or giso_info.txt in the root of
    // the image. For "x-golden.iso" the second test is not made.
    if (std::strstr(iso, "-golden") == nullptr && !exists(join(mp, GISO_INFO)))
        return 0;
    IRPM_LOG("INFO: ISO is a GISO. Copying the .yml file.\n");
    const std::string ysrc = join(mp, GISO_MDATA);
    // The target holds at least one slash because join adds it. "/a/iso_info.txt" puts the
    // metadata file into "/a", where parse_and_check looks for it.
    const std::string ydst = join(target.substr(0, target.rfind('/')), GISO_MDATA);
    drop_link(ydst);
    uint64_t rc = instcomm_copy_text_file(ysrc.c_str(), ydst.c_str());
    // A golden image whose metadata cannot be copied fails the whole call, although the
    // information file is already in place.
    if (rc != 0)
        IRPM_ERR("ERROR: Could not copy %s to %s\n", ysrc.c_str(), ydst.c_str());
    return rc;
}

// Checks the image, prepares the directories, mounts, copies, and undoes only a mount it made
// itself. *mounted becomes 1 as soon as the mount succeeds, even if the copy fails afterwards or
// the function's own mount point is unmounted again. It is not set to 0 here, so the caller must
// initialise it.
uint64_t file_by_mount(const char *iso, const char *dest_dir, const char *mount_dir, uint32_t *mounted, char **err)
{
    static const char *const func = "instcomm_get_iso_info_file_by_mount";
    if (iso == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", func, __LINE__);
        return irpm::RC_NULL;
    }
    if (!exists(iso)) {
        int e = errno;
        IRPM_ERR("%s: Error! file %s doesn't exist\n", func, iso);
        inst_err_str_add_error(err, "Failed to access() file %s (%s)\n", iso, strerror(e));
        return irpm::RC_FAILED;
    }
    if (dest_dir != nullptr) {
        if (uint64_t rc = make_dest(func, dest_dir, "Failed to run the command %s (%s)\n", err); rc != 0)
            return rc;
    }
    const std::string target = target_in(dest_dir);
    // The parent comes first because instcomm_create_dir makes one level only. Both directories
    // are created even when the caller names another destination.
    for (const char *d : {"/install/", "/install/tmp/"}) {
        const std::string p = swd::root_path(d);
        if (uint64_t e = instcomm_create_dir(p.c_str()); e != 0) {
            IRPM_ERR("%s: Error! failed to create %s\n", func, p.c_str());
            inst_err_str_add_error(err, "Failed to create directory %s\n", p.c_str());
            return e;
        }
    }
    std::string mp;
    bool own_mp = mount_dir == nullptr;
    if (!own_mp) {
        // A mount point given by the caller must exist already; it is not created here.
        if (!exists(mount_dir)) {
            int e = errno;
            IRPM_ERR("Failed to access directory %s\n", mount_dir);
            inst_err_str_add_error(err, "Failed to access() directory %s (%s)\n", mount_dir, strerror(e));
            return irpm::RC_FAILED;
        }
        mp.assign(mount_dir, strnlen(mount_dir, MOUNT_DIR_MAX));
    } else {
        mp = pkgmeta::make_iso_mount_dir();
        if (mp.empty()) {
            int e = errno;
            IRPM_ERR("%s: Error! failed to mkdtemp %s\n", func, pkgmeta::ISO_MOUNT_DIR_NAME);
            inst_err_str_add_error(err, "Failed to mkdtemp() directory %s (%s)\n", pkgmeta::ISO_MOUNT_DIR_NAME,
                                   strerror(e));
            return swd::rc_errno(RC_FAC_INSTLIB, e);
        }
        inst_runcmd_outbuff(nullptr, 0, "mkdir -p -- %s 2>&1", swd::shell_quote(mp).c_str());
        swd::sync_node_fs();
    }
    uint64_t rc = mount_image(func, iso, mp, err);
    if (rc == 0) {
        if (mounted != nullptr)
            *mounted = 1;
        rc = copy_from_image(func, iso, mp, target, err);
        // Only a mount made here is undone. The caller's mount point stays in use so that it can
        // read more of the image, and the caller has to unmount it.
        if (own_mp) {
            // The file has been copied by now or the copy has failed, so a failing unmount is
            // logged and leaves rc as it is.
            if (int e = pkgmeta::unmount_dir(mp); e != 0)
                IRPM_ERR("%s: ERROR! failed to umount iso directory %s: %d(%s). Ignore the error.\n", func, mp.c_str(),
                         e, strerror(e));
        }
    }
    // This runs after a failed mount too, so that the temporary directory does not remain.
    if (own_mp)
        pkgmeta::remove_mount_dir(func, mp);
    return rc;
}

// Expects in `dir` the files that file_by_mount left there. On success the record in *info belongs
// to the caller.
uint64_t parse_and_check(const char *func, const char *iso, const std::string &dir, iso_info_t **info, char **err)
{
    const std::string target = join(dir, INFO_FILE);
    uint64_t rc = instcomm_get_iso_info_from_mdata_file(target.c_str(), info, err);
    if (rc != 0) {
        IRPM_ERR("%s: failed to get iso info from file %s\n", func, target.c_str());
        return rc;
    }
    // A label set by the parser is dropped, so the one in the result comes solely from the
    // metadata file next to it.
    std::free((*info)->giso_label);
    (*info)->giso_label = nullptr;
    const std::string yml = join(dir, GISO_MDATA);
    if (exists(yml)) {
        char label[LABEL_MAX + 1];
        // A missing label is not fatal: the error text gets a line, the field stays NULL, and the
        // validation below decides the return code.
        if (instcomm_get_giso_label(yml.c_str(), label, sizeof label) == 0) {
            (*info)->giso_label = strdup(label);
            IRPM_LOG("INFO: GISO-Label = %s\n", label);
        } else {
            IRPM_ERR("%s: failed to get GISO label from file %s\n", func, yml.c_str());
            inst_err_str_add_error(err, "Failed to get GISO label from file %s\n", yml.c_str());
        }
    }
    // The text from swtasks_sh_source() stands directly before validate_iso with nothing added
    // between, so it has to bring its own separator. The check gets the image file, not the mount
    // point.
    rc = inst_runcmd_outbuff(nullptr, 0, "%svalidate_iso %s%s", swd::swtasks_sh_source().c_str(),
                             swd::shell_quote(iso).c_str(), "  2>&1");
    if (rc != 0) {
        IRPM_ERR("The md5sum of initrd doesnt match. The iso is corrupted\n");
        inst_err_str_add_error(err, "Validation of ISO %s failed, ISO is corrupt\n", iso);
        // The parsed record is released here, so a corrupt image hands no record to the caller.
        free_iso_info(info);
        return INSTCOMM_RC_ISO_CORRUPT;
    }
    return 0;
}

} // namespace

// Creates a single level and returns plain errno values, not codes built with swd::rc_errno.
// Anything that already exists at the path counts as success, since its kind is not checked.
extern "C" uint64_t instcomm_create_dir(const char *path)
{
    if (path == nullptr)
        return EINVAL;
    if (access(path, F_OK) == 0)
        return 0;
    int e = errno;
    // ENOSYS is let through like ENOENT, which leaves the decision to mkdir.
    if (e != ENOENT && e != ENOSYS) {
        IRPM_ERR("Failed to access %s directory, rc=%d (%s)\n", path, e, strerror(e));
        return static_cast<uint64_t>(e);
    }
    int r = mkdir(path, 0755);
    e = errno;
    IRPM_LOG("Created %s directory\n", path);
    // EEXIST means that someone else created the path between access() and mkdir(), which is as
    // good as having created it here.
    if (r != 0 && e != EEXIST) {
        IRPM_ERR("Failed to create %s directory, rc=%d (%s)\n", path, e, strerror(e));
        return static_cast<uint64_t>(e);
    }
    return 0;
}

extern "C" uint64_t instcomm_get_iso_info_file_by_isoinfo(const char *iso, const char *dest_dir, char **err_str)
{
    static const char *const func = "instcomm_get_iso_info_file_by_isoinfo";
    swd::ErrText err(err_str);
    if (iso == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", func, __LINE__);
        return irpm::RC_NULL;
    }
    if (!exists(iso)) {
        int e = errno;
        IRPM_ERR("%s: Error! file %s doesn't exist\n", func, iso);
        inst_err_str_add_error(err.own(), "Failed to access() %s (%s)\n", iso, strerror(e));
        return irpm::RC_FAILED;
    }
    if (dest_dir != nullptr) {
        if (uint64_t rc = make_dest(func, dest_dir, "Failed to run the command: %s (%s)\n", err.own()); rc != 0)
            return rc;
    }
    const std::string target = target_in(dest_dir);
    // Plain ISO 9660 names are upper case and carry a version, so the file is asked for as
    // "/ISO_INFO.TXT;1". The conversion works in place and keeps the length.
    std::string name = INFO_FILE;
    instcomm_convert_to_uppercase(name.data());
    // The shell's ">" below would write through a link, so one left at the target has to go first.
    drop_link(target);
    // The backslash before ";1" is for the shell, which would otherwise end the command at the
    // semicolon.
    std::string cmd = "isoinfo -i " + swd::shell_quote(swd::path_operand(iso)) + " -x /" + name + "\\;1 > " +
                      swd::shell_quote(target);
    int status = wsystem(cmd.c_str());
    // isoinfo answers a missing file with nothing and success.
    struct stat st;
    int e = status != 0 ? (errno != 0 ? errno : EIO) : 0;
    // The redirection creates the target even when isoinfo finds nothing. The empty file is
    // removed so that no later reader takes it for an information file, and the case is reported
    // as ENOENT.
    if (status == 0 && (stat(target.c_str(), &st) != 0 || st.st_size == 0)) {
        e = ENOENT;
        unlink(target.c_str());
    }
    if (e != 0) {
        IRPM_ERR("ERROR: %s unable to extract iso info file from iso %s to %s: %d(%s)\n", func, iso, target.c_str(), e,
                 strerror(e));
        inst_err_str_add_error(err.own(), "Failed to run the command: %s (%s)\n", cmd.c_str(), strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    return 0;
}

// Needs no mount, but the record is neither validated against the image nor given a label from the
// golden metadata.
extern "C" uint64_t instcomm_get_iso_info_by_isoinfo(const char *iso, const char *dest_dir, iso_info_t **info,
                                                     char **err_str)
{
    static const char *const func = "instcomm_get_iso_info_by_isoinfo";
    swd::ErrText err(err_str);
    if (iso == nullptr || info == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", func, __LINE__);
        return irpm::RC_NULL;
    }
    // Without a caller's directory the file goes to a directory of this call.
    std::optional<swd::ScratchDir> priv;
    const char *dir = dest_dir;
    if (dir == nullptr) {
        if (!priv.emplace("isoinfo").ok())
            return RC_INSTLIB_OPEN_FAILED;
        // `dir` points into the scratch directory object, which therefore lives outside this block
        // until the function returns.
        dir = priv->path().c_str();
    }
    uint64_t rc = instcomm_get_iso_info_file_by_isoinfo(iso, dir, err.own());
    if (rc != 0) {
        IRPM_ERR("%s: instcomm_get_iso_info_file_by_isoinfo() failed to extract iso info file from iso %s to "
                 "directory %s\n",
                 func, iso, dir);
        return rc;
    }
    const std::string target = join(dir, INFO_FILE);
    rc = instcomm_get_iso_info_from_mdata_file(target.c_str(), info, err.own());
    if (rc != 0)
        IRPM_ERR("%s: failed to get iso info from file %s\n", func, target.c_str());
    // The extracted file is removed after a failed parse too, and also from a directory the caller
    // named; only the record remains.
    remove_file(func, target);
    return rc;
}

extern "C" uint64_t instcomm_get_iso_info_file_by_mount(const char *iso, const char *dest_dir, const char *mount_dir,
                                                        uint32_t *mounted, char **err_str)
{
    swd::ErrText err(err_str);
    return file_by_mount(iso, dest_dir, mount_dir, mounted, err.own());
}

// Uses a mount point of its own and drops the error text, so the return code is all the caller
// learns.
extern "C" uint64_t instcomm_get_iso_info_file(const char *iso, const char *dest_dir)
{
    char *err = nullptr;
    uint64_t rc = file_by_mount(iso, dest_dir, nullptr, nullptr, &err);
    std::free(err);
    return rc;
}

extern "C" uint64_t instcomm_get_giso_label(const char *mdata_file, char *buf, uint32_t size)
{
    if (mdata_file == nullptr || buf == nullptr)
        return irpm::RC_NULL;
    // The script's whole answer is searched for the label.
    std::string out;
    // The script's exit status is not looked at; success depends only on the label text being in
    // the output.
    inst_runcmd_output(
        swd::shell_quote(swd::root_path(HINT_SCRIPT).c_str()) + " -f " + swd::shell_quote(mdata_file) + " -g -a", out);
    const char *at = std::strstr(out.c_str(), "GISO Label: ");
    if (at == nullptr) {
        IRPM_ERR("ERROR: GISO Label not found in %s\n", mdata_file);
        return irpm::RC_FAILED;
    }
    at += std::strlen("GISO Label: ");
    std::string label;
    // The label ends at the first character that is no letter, digit or underscore, or after 127
    // characters: "GISO Label: AB_1-x" gives "AB_1". An empty label still counts as found. The
    // cast is needed because isalnum is undefined for negative char values.
    while (label.size() < LABEL_MAX && (std::isalnum(static_cast<unsigned char>(*at)) || *at == '_'))
        label.push_back(*at++);
    // A label longer than the buffer is cut to size - 1 characters. With size 0 the buffer is left
    // untouched and the call still succeeds.
    if (size > 0)
        std::snprintf(buf, size, "%s", label.c_str());
    return 0;
}

// A caller that passes mount_dir has to unmount it when *mounted is 1, even if this call fails,
// because parsing and validation come after the mount.
extern "C" uint64_t instcomm_get_iso_info_by_mount(const char *iso, const char *mount_dir, iso_info_t **info,
                                                   uint32_t *mounted, char **err_str)
{
    static const char *const func = "instcomm_get_iso_info_by_mount";
    swd::ErrText err(err_str);
    if (iso == nullptr || info == nullptr) {
        IRPM_ERR("Unexpected NULL pointer found in function %s:%d\n", func, __LINE__);
        return irpm::RC_NULL;
    }
    // The information file and the golden metadata copy go to a directory of
    // this call, removed at its end.
    swd::ScratchDir priv("isoinfo");
    if (!priv.ok())
        return RC_INSTLIB_OPEN_FAILED;
    // With the scratch directory as destination, calls running at the same time do not overwrite
    // each other's files in the default place.
    uint64_t rc = file_by_mount(iso, priv.path().c_str(), mount_dir, mounted, err.own());
    if (rc != 0) {
        IRPM_ERR("%s: instcomm_get_iso_info_file_by_mount() failed to extract iso info file from iso %s\n", func, iso);
        return rc;
    }
    return parse_and_check(func, iso, priv.path(), info, err.own());
}

// The mount is the only way tried; there is no fallback to isoinfo. On failure a general line is
// added to the error text of the steps below.
extern "C" uint64_t instcomm_get_iso_info_from_iso(const char *iso, const char *mount_dir, iso_info_t **info,
                                                   uint32_t *mounted, char **err_str)
{
    swd::ErrText err(err_str);
    uint64_t rc = instcomm_get_iso_info_by_mount(iso, mount_dir, info, mounted, err.own());
    if (rc != 0)
        inst_err_str_add_error(err.own(), "Failed to get ISO information by mount\n");
    return rc;
}
