// Verification of the package repository: every file is what it claims to
// be (RPM signature, bundle MD5s against the bundle's own information file,
// service-pack membership).
#include "icu_internal.h"
#include "icu_proc.h"
#include "icu_verify.h"
#include "icu_work.h"
#include "inst_runcmd.h"
#include "inst_runcmd_spawn.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_bundle.h"
#include "instcomm_rpm_bundle_info.h"
#include "instcomm_rpm_name_tests.h"
#include "instcomm_sig.h"
#include "swd/format.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

// Checks a package repository directory entry by entry, choosing the check from the output of
// `file -b`. Tar archives are unpacked and compared with their information file, and plain RPMs go
// straight to `rpm -K`. RPMs of service packs are only collected during the scan, because a pack
// gets one verdict once all its members are known. The checks share one RepoCheck, whose
// consistent flag gathers mismatches while the scan goes on, and whose error code ends the scan.
// Results are written to a RepoReport as they arise.
const char *const OWN_REPORT = INSTCOMM_VERIFICATION_RESULT_NAME;
constexpr size_t SP_GROUPS = 20;

// The repository report: the shared one, or a report of this check.
class RepoReport
{
  public:
    // In shared mode the stream is borrowed from gl_verify, and only while report mode is on.
    // Otherwise f_ stays null and write() does nothing.
    explicit RepoReport(bool shared)
    {
        if (shared) {
            f_ = icu::report_mode() ? gl_verify.report : nullptr;
            return;
        }
        // A fixed name that the reader knows, inside the root-only scratch
        // directory and opened without following links.
        int fd = inst_scratch_open(OWN_REPORT, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A successful fdopen takes over the descriptor and fclose releases both. If it fails, the
        // descriptor still belongs to this code and must be closed here.
        if (fd >= 0 && (f_ = fdopen(fd, "w")) == nullptr)
            close(fd);
        // Set only for a stream opened here, so the destructor leaves the shared report open for
        // its owner.
        own_ = f_ != nullptr;
        if (own_)
            ICU_LOG("Repository verification report: %s/%s\n", swd::scratch_dir().c_str(), OWN_REPORT);
    }
    ~RepoReport()
    {
        if (own_)
            fclose(f_);
    }
    // A copy would hold the same FILE pointer and close it a second time.
    RepoReport(const RepoReport &) = delete;
    RepoReport &operator=(const RepoReport &) = delete;

    // The implicit object pointer is argument 1, so the format string is argument 2 and its values
    // start at 3.
    void write(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (f_ == nullptr)
            return;
        va_list ap;
        va_start(ap, fmt);
        std::string line = swd::vformat(fmt, ap);
        va_end(ap);
        fputs(line.c_str(), f_);
        // Flushing after each piece keeps the report current while slow child commands run.
        fflush(f_);
    }

  private:
    FILE *f_ = nullptr;
    bool own_ = false;
};

// First line of `file -b` for a path (empty when file fails).
bool file_type(const std::string &path, std::string &first)
{
    std::string out, err;
    // The argument vector involves no shell, so spaces and quotes in a path need no escaping. With
    // -b the file name is left out of the output, so a name cannot influence classify().
    int status = icu::run_argv({"file", "-b", "--", path}, &out, &err);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    first = out.substr(0, out.find('\n')).substr(0, 511);
    return true;
}

// Bundle, Rpm and Unknown lead to further work on the entry. Link is temporary: the scan replaces
// it with Iso or Unknown before choosing a check.
enum class Kind { Iso, Bundle, Text, Rpm, Other, Link, Unknown };

Kind classify(const std::string &line)
{
    // The table is searched from the top with a case-sensitive substring test and the first hit
    // wins, so the order of rows matters. For example, "POSIX tar archive (GNU)" gives Bundle, and
    // a line that matches no row gives Unknown.
    struct {
        const char *text;
        Kind kind;
    } table[] = {{"CD-ROM", Kind::Iso},        {"tar archive", Kind::Bundle},  {"text", Kind::Text},
                 {"RPM", Kind::Rpm},           {"Linux+Ramdisk", Kind::Other}, {"gzip compressed data", Kind::Other},
                 {"symbolic link", Kind::Link}};
    for (const auto &t : table)
        if (line.find(t.text) != std::string::npos)
            return t.kind;
    return Kind::Unknown;
}

// State of one repository pass. The report is held by reference and must outlive this object.
// sp_paths and sp_names are parallel: index i in both describes the same RPM, so they must grow
// together.
struct RepoCheck {
    RepoCheck(std::string d, RepoReport &r) : dir(std::move(d)), rep(r) {}
    std::string dir;
    RepoReport &rep;
    bool consistent = true;
    uint64_t error = 0;
    swd::ScratchDir extract; // the bundle directory of this check, made at the first bundle
    std::vector<std::string> sp_paths, sp_names;

    // Records the mismatch twice: in the process-wide anomaly flag for users of the shared report,
    // and locally for the closing report line and the return code.
    void inconsistent()
    {
        icu::raise_anomaly();
        consistent = false;
    }

    void bundle(const std::string &entry);
    void rpm(const std::string &entry);
    void unknown(const std::string &entry);
    void sp_groups();
};

// Unpacks one tar archive, reads its bundle_info.txt and compares the computed MD5s with the
// listed ones. The extraction directory is reused, so each path after unpacking has to empty it,
// or files of this bundle would be taken for part of the next.
void RepoCheck::bundle(const std::string &entry)
{
    static const char *const func = "instcomm_do_repo_verify";
    if (!extract.ok()) {
        extract = swd::ScratchDir("tmp_extract");
        if (!extract.ok()) {
            ICU_ERR("cannot create temp directory for extracting tars\n");
            // Without a place to unpack, no later bundle could be checked either, so this sets the
            // error that ends the scan instead of marking the repository inconsistent.
            error = RC_INSTLIB_FAILED;
            return;
        }
    }
    std::string out, err;
    int status = icu::run_argv({"tar", "-xvf", dir + "/" + entry, "-C", extract.path()}, &out, &err);
    // Removes the contents but keeps the directory itself, which the next bundle unpacks into.
    auto empty_extract = [&] {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(extract.path(), ec))
            std::filesystem::remove_all(e.path(), ec);
        if (ec)
            ICU_ERR("cannot delete verified content\n");
    };
    if (status != 0) {
        ICU_ERR(" could not extract tar file %s\n", entry.c_str());
        rep.write(" %s: skipped from verification as it could not be extracted \n", entry.c_str());
        inconsistent();
        empty_extract();
        return;
    }
    bundle_info_t *info = nullptr;
    char *errtxt = nullptr;
    std::string info_file = extract.path() + "/bundle_info.txt";
    uint64_t rc = instcomm_get_bundle_info_from_mdata_file(info_file.c_str(), &info, &errtxt);
    free(errtxt);
    // Frees the bundle information on each return below. It holds the address of info, as
    // free_bundle_info takes a pointer to the pointer.
    struct InfoOwner {
        bundle_info_t **p;
        ~InfoOwner() { free_bundle_info(p); }
    } info_owner{&info};
    // Unreadable information is reported as a skip and leaves the consistent flag as it was.
    if (rc != 0 || info == nullptr) {
        ICU_ERR("%s: failed to get information from bundle meta-data file %s: rc=%ld\n", func, info_file.c_str(),
                static_cast<long>(rc));
        rep.write("%s: skipped from verification as getting bundle_info failed\n", entry.c_str());
        empty_extract();
        return;
    }
    uint32_t n = 0;
    char **names = nullptr, **md5s = nullptr;
    errtxt = nullptr;
    rc = instcomm_get_rpm_packages_with_md5(extract.path().c_str(), &n, &names, &md5s, &errtxt);
    free(errtxt);
    // A HOST-ISO bundle carries an ISO, so a failure to list RPMs is expected for it and must not
    // count as an inconsistency.
    const bool host_iso = info->package_type != nullptr && strcmp(info->package_type, "HOST-ISO") == 0;
    if (rc != 0 && !host_iso) {
        ICU_ERR("%s: failed to get RPMs included in bundle %s from directory %s: rc=%ld\n", func, entry.c_str(),
                extract.path().c_str(), static_cast<long>(rc));
        rep.write("%s: skipped from verification as rpms md5 could not be calculated from it\n", entry.c_str());
        inconsistent();
    } else if (host_iso) {
        rep.write("%s: skipped from verification as Host SMU has ISO\n", entry.c_str());
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            const char *rpm = names[i] != nullptr ? names[i] : "";
            bool matched = false;
            for (uint32_t k = 0; k < info->package_count; ++k) {
                const bundle_pkg_info_t &p = info->packages[k];
                // Names match when either contains the other, which tolerates a suffix on one
                // side: "foo-1.0.rpm" matches a listed "foo-1.0". The loop does not stop at a
                // match, so further matching entries are compared as well.
                if (p.name == nullptr || (strstr(p.name, rpm) == nullptr && strstr(rpm, p.name) == nullptr))
                    continue;
                matched = true;
                const char *md5 = md5s != nullptr && md5s[i] != nullptr ? md5s[i] : "";
                // The length of the computed MD5 limits the comparison, so text after the digest
                // in the listed value is ignored.
                if (p.md5 != nullptr && strncmp(p.md5, md5, strlen(md5)) == 0) {
                    ICU_LOG("rpm %s in %s has same md5 as mentioned in bundle_info file\n", rpm, entry.c_str());
                    rep.write("for %s in %s : current md5 is consistent with md5 in bundle_info file\n", rpm,
                              entry.c_str());
                } else {
                    ICU_ERR("rpm %s in %s has different md5 as mentioned in bundle_info file\n", rpm, entry.c_str());
                    rep.write("for %s in %s : md5 is not consistent with md5 in bundle_info\n", rpm, entry.c_str());
                    inconsistent();
                }
            }
            // An RPM that the information file does not list makes the repository inconsistent,
            // even though the report calls it skipped.
            if (!matched) {
                ICU_ERR("%s has no corresponding entry in bundle_info file\n", rpm);
                rep.write("%s in %s : skipped from verification as it did not have an entry in bundle info\n", rpm,
                          entry.c_str());
                inconsistent();
            }
        }
    }
    inst_free_string_list(n, &names);
    inst_free_string_list(n, &md5s);
    empty_extract();
}

void RepoCheck::rpm(const std::string &entry)
{
    std::string out;
    // The shell helper prints the service pack's name, or nothing for an ordinary RPM. A failed
    // call is only logged, and the output still decides.
    if (inst_runcmd_output(swd::swtasks_sh_source() + "get_sp_name_if_sp_rpm " + swd::shell_quote(entry), out) != 0)
        ICU_ERR("SPERROR: Failed to get SP name\n");
    std::string sp = out.substr(0, out.find('\n'));
    if (!sp.empty()) {
        // Held back for sp_groups(), which needs the members of a pack together.
        sp_paths.push_back(dir + "/" + entry);
        sp_names.push_back(sp);
        return;
    }
    std::string res;
    // The exit status alone decides; the captured output is used only to explain a failure in the
    // report.
    if (icu::runcmd_popen(("rpm -K -- " + swd::shell_quote(dir + "/" + entry)).c_str(), res) == 0) {
        rep.write("%s passed verification\n", entry.c_str());
    } else {
        rep.write("%s failed verification:\n%s", entry.c_str(), res.c_str());
        inconsistent();
    }
}

void RepoCheck::unknown(const std::string &entry)
{
    // A name recognised as a service pack is accepted silently. Other unknown files get a report
    // line but do not make the repository inconsistent.
    if (instcomm_is_sp(entry.c_str()))
        return;
    ICU_ERR("unknown package type\n");
    rep.write(
        "%s: file type can only be one of following 1.tar  2.iso 3.text . \nfile type for above file is unknown\n",
        entry.c_str());
    ICU_LOG("output of file -b for the file whose type is set to default is %s", entry.c_str());
}

void RepoCheck::sp_groups()
{
    // Service packs in order of first appearance, with their RPMs in list
    // order; only the first 20 service packs are checked.
    std::vector<std::string> groups;
    // A repeated name takes no new slot. With names A, B, A the groups are A and B, and A later
    // checks the RPMs at indexes 0 and 2.
    for (const auto &n : sp_names)
        if (std::find(groups.begin(), groups.end(), n) == groups.end() && groups.size() < SP_GROUPS)
            groups.push_back(n);
    for (const auto &g : groups) {
        bool ok = true;
        for (size_t i = 0; i < sp_paths.size() && ok; ++i) {
            if (sp_names[i] != g)
                continue;
            std::string res;
            if (icu::runcmd_popen(("rpm -K -- " + swd::shell_quote(sp_paths[i])).c_str(), res) != 0) {
                rep.write("%s failed verification:\n%s", g.c_str(), res.c_str());
                inconsistent();
                // Ends the loop over this pack, so it gets one failure entry and its remaining
                // RPMs are not run.
                ok = false;
            }
        }
        if (ok)
            rep.write("%s passed verification\n", g.c_str());
    }
}

} // namespace

extern "C" uint64_t instcomm_do_repo_verify(char **repo_dir, uint32_t use_shared_report)
{
    if (repo_dir == nullptr || *repo_dir == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    RepoReport rep(use_shared_report != 0);
    RepoCheck check(*repo_dir, rep);
    rep.write("REPOSITORY VERIFICATION START\n");
    std::string out;
    if (inst_runcmd_output(swd::swtasks_sh_source() + "verify_sp_rpms", out) != 0) {
        // On failure the helper's output names the culprit: a service pack whose SMU list could
        // not be read, or else the missing SMU. The scan continues in both cases.
        if (instcomm_is_sp(out.c_str())) {
            ICU_ERR("SPERROR: Failed to get SMU list from SP %s in tftpboot\n", out.c_str());
            rep.write("Failed to get SMU list for SP %s\n", out.c_str());
        } else {
            ICU_ERR("SPERROR: SMU %s is missing from the repository\n", out.c_str());
            rep.write("SMU %s is missing from the repository\n", out.c_str());
        }
        check.inconsistent();
    }
    DIR *d = opendir(check.dir.c_str());
    if (d == nullptr) {
        ICU_ERR("in %s , could not open repository %s\n", __func__, check.dir.c_str());
        // The entry list stays empty, and the nonzero error also suppresses the closing report
        // lines.
        check.error = INSTCOMM_RC_REPO_UNREADABLE;
    }
    // Names are collected first so that the directory is closed before the checks start their
    // child processes.
    std::vector<std::string> entries;
    while (d != nullptr) {
        struct dirent *e = readdir(d);
        if (e == nullptr)
            break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            entries.emplace_back(e->d_name);
    }
    if (d != nullptr)
        closedir(d);
    for (const auto &entry : entries) {
        if (check.error != 0)
            break;
        std::string path = check.dir + "/" + entry;
        std::string first;
        if (!file_type(path, first)) {
            ICU_ERR("cannot execute %s \n", ("file -b " + path).c_str());
            // An entry that cannot be typed is logged and passed over, with no report line.
            continue;
        }
        Kind kind = classify(first);
        if (kind == Kind::Link) {
            // The target is read whole, whatever its length.
            std::error_code ec;
            const std::string held = std::filesystem::read_symlink(path, ec).string();
            const char *target = held.c_str();
            std::string link_type;
            if (ec) {
                ICU_ERR("Error, could not read the link %s, rc=%d (%s)\n", path.c_str(), ec.value(),
                        ec.message().c_str());
                kind = Kind::Unknown;
            } else {
                ICU_LOG("Symlink to %s\n", target);
                // A relative target is relative to the repository, not to the
                // process's working directory.
                std::string to = target[0] == '/' ? std::string(target) : check.dir + "/" + target;
                if (!file_type(to, link_type)) {
                    ICU_ERR("Error while executing cmd %s\n", (std::string("file -b ") + target).c_str());
                    kind = Kind::Unknown;
                } else {
                    // Only a link to an ISO is accepted. A link to a tar archive or an RPM becomes
                    // Unknown and is reported as such.
                    kind = link_type.find("CD-ROM") != std::string::npos ? Kind::Iso : Kind::Unknown;
                }
            }
        }
        switch (kind) {
        case Kind::Bundle:
            check.bundle(entry);
            break;
        case Kind::Rpm:
            check.rpm(entry);
            break;
        case Kind::Unknown:
            check.unknown(entry);
            break;
        // ISO images, text files and the kinds grouped as Other are accepted without a content
        // check.
        default:
            break;
        }
    }
    if (check.error == 0 && !check.sp_paths.empty())
        check.sp_groups();
    if (check.error == 0) {
        // Written only when the scan ran to its end, so a report without the END line belongs to a
        // check that an error cut short.
        rep.write(check.consistent ? "No inconsistencies found\n" : "Above inconsistencies found\n");
        rep.write("REPOSITORY VERIFICATION END\n");
    }
    check.extract.remove();
    // With the shared report, mismatches reach the caller through the anomaly flag and the return
    // value carries errors alone. With its own report, an inconsistency takes precedence over an
    // error code.
    if (check.consistent || use_shared_report != 0)
        return check.error;
    return INSTCOMM_RC_REPO_INCONSISTENT;
}
