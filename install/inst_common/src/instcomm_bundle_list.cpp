// Directories of RPM files as string lists: the RPMs for a card type, the
// RPMs with their MD5 sums, the files of one RPM, the RPMs of one bundle or
// of a list of bundles, and the package information of a bundle.
#include "instcomm_bundle.h"

#include "icu_internal.h"
#include "icu_work.h"
#include "inst_err_str.h"
#include "inst_runcmd.h"
#include "inst_runcmd_spawn.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_file.h"
#include "instcomm_pkgkind.h"
#include "instcomm_pkgname.h"
#include "instcomm_rpm_cmd.h"
#include "instcomm_rpm_files.h"
#include "swd/cptr.hpp"
#include "swd/lines.hpp"
#include "swd/rc.hpp"
#include "tstamp.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Heap copies of the texts, exactly as many as there are; NULL for none.
bool hand_out(const std::vector<std::string> &items, uint32_t *count, char ***list)
{
    // No items is a success: the caller gets a count of 0 and a NULL list, so it must go by the
    // count before it touches the list.
    if (items.empty()) {
        *count = 0;
        *list = nullptr;
        return true;
    }
    auto **arr = static_cast<char **>(calloc(items.size(), sizeof(char *)));
    if (arr == nullptr)
        return false;
    // The outputs are written after the last copy is made, so a failure leaves the caller's
    // variables as they were. If the third strdup fails, i is 2 and the two strings made so far
    // are freed along with the array.
    for (size_t i = 0; i < items.size(); ++i) {
        arr[i] = strdup(items[i].c_str());
        if (arr[i] == nullptr) {
            inst_free_string_list(static_cast<uint32_t>(i), &arr);
            return false;
        }
    }
    *count = static_cast<uint32_t>(items.size());
    *list = arr;
    return true;
}

// Adds the closing text for the two codes that can arrive without a fuller message. Other codes
// pass through silently, as the place that failed has already described them.
void add_final_texts(uint64_t rc, char **err, const char *null_text)
{
    if (rc == RC_INSTLIB_NOMEM)
        inst_err_str_add_error(err, "Failed to allocate memory\n");
    else if (rc == RC_INSTLIB_NULL_ARG)
        inst_err_str_add_error(err, "%s", null_text);
}

// One line of an md5sum listing: the sum and the file name after it.
bool split_md5_line(const std::string &line, std::string &sum, std::string &name)
{
    // The first run of blanks splits the line, so a name with spaces in it stays whole. For
    // "abc123  foo.rpm" end is 6 and start is 8, which gives the sum "abc123" and the name
    // "foo.rpm".
    size_t end = line.find_first_of(" \t");
    if (end == std::string::npos || end == 0)
        return false;
    size_t start = line.find_first_not_of(" \t", end);
    if (start == std::string::npos)
        return false;
    sum = line.substr(0, end);
    name = line.substr(start);
    // getline leaves the line break on the text, and it would otherwise become part of the name. A
    // line with a sum and blanks but no name ends up empty here and is refused.
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    return !name.empty();
}

// Digests the RPMs one by one into a listing file, then reads that file back as (name, sum) pairs.
// The name comes first in the pair because the sort at the end compares the first member before
// the second.
uint64_t md5_listing(const char *dir, std::vector<std::pair<std::string, std::string>> &found, char **err)
{
    // The listing is a work file of this call, absent until the first RPM is
    // digested.
    swd::ScratchFile work("bundle_rpm_md5.txt");
    const std::string listing = work.path();
    if (!listing.empty())
        unlink(listing.c_str());
    swd::DirPtr d(opendir(dir));
    if (!d) {
        int e = errno;
        ICU_ERR("%s: Error! Can't open directory %s (errno=%d: %s)\n", "instcomm_get_rpm_packages_with_md5", dir, e,
                strerror(e));
        inst_err_str_add_error(err, "Failed to opendir() %s (%s)\n", dir, strerror(e));
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    uint64_t walk = 0;
    // The directory is the same for each entry, so it is quoted once. Quoting keeps a path with
    // blanks or shell signs as one word of the command.
    const std::string qdir = swd::shell_quote(dir);
    while (struct dirent *e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        const std::string path = std::string(dir) + "/" + e->d_name;
        std::string type;
        // With -b the output leaves out the file name, so a name that contains "RPM" cannot pass
        // for the type. Error output is captured too, which lets the message below show what the
        // command said. The "--" keeps a name that starts with a dash from being read as an
        // option.
        uint64_t rc = icu::runcmd_popen(("file -b -- " + swd::shell_quote(path) + " 2>&1").c_str(), type);
        if (rc != 0) {
            ICU_ERR("%s: Failed to get file type for %s: rc=%ld\n", "instcomm_get_rpm_packages_with_md5", e->d_name,
                    static_cast<long>(rc));
            inst_err_str_add_error(err, "Failed to run the command %s (%s)\n", type.c_str(), strerror(errno));
            walk = rc;
            break;
        }
        // The choice goes by content, not by suffix: a text file called a.rpm is skipped, and an
        // RPM without the suffix is digested.
        if (type.find("RPM") == std::string::npos)
            continue;
        // The cd makes md5sum print the bare name instead of a path, and it happens in the child
        // shell, so this process stays where it is. The redirection is opened after the cd, so the
        // listing's path has to be absolute. Appending lets each RPM add its own line.
        std::string cmd =
            "cd -- " + qdir + " && md5sum -- " + swd::shell_quote(e->d_name) + " >> " + swd::shell_quote(listing);
        int status = wsystem(cmd.c_str());
        if (status != 0) {
            int er = errno;
            ICU_ERR("%s: failed to generate md5 (cmd='%s'): %d(%s)\n", "instcomm_get_rpm_packages_with_md5",
                    cmd.c_str(), status, strerror(er));
            inst_err_str_add_error(err, "Failed to run the command '%s' (%s)\n", cmd.c_str(), strerror(er));
            walk = swd::rc_errno(RC_FAC_INSTLIB, er);
            break;
        }
    }
    swd::FilePtr f(listing.empty() ? nullptr : std::fopen(listing.c_str(), "re"));
    if (!f) {
        // With an empty path fopen was not called and errno says nothing about this failure, so
        // EINVAL is used.
        int e = listing.empty() ? EINVAL : errno;
        ICU_ERR("%s: Error! Can't open file %s (errno=%d: %s)\n", "instcomm_get_rpm_packages_with_md5", listing.c_str(),
                e, strerror(e));
        inst_err_str_add_error(err, "Failed to fopen() file %s (%s)\n", listing.c_str(), strerror(e));
        // An error from the walk came first and explains the missing listing, so its code is
        // returned in preference to that of fopen.
        return walk != 0 ? walk : swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    // A walk that broke off may have left a listing of the first few RPMs. It is dropped, so the
    // caller does not take part of the directory for the whole.
    if (walk != 0)
        return walk;
    char *line = nullptr;
    size_t cap = 0;
    std::string sum, name;
    // getline grows one buffer and reuses it for each line, so a single free after the loop is
    // enough, and it is needed even when nothing was read. Lines that do not split into a sum and
    // a name are passed over.
    while (getline(&line, &cap, f.get()) >= 0)
        if (split_md5_line(line, sum, name))
            found.emplace_back(name, sum);
    free(line);
    // Name order, so that the pairs can be checked against a bundle's sorted
    // declaration.
    std::sort(found.begin(), found.end());
    return 0;
}

} // namespace

extern "C" uint64_t instcomm_get_rpm_package_list_from_dir(const char *dir, uint32_t *count, char ***list,
                                                           uint32_t card, char **err_str)
{
    swd::ErrText err(err_str);
    const char *null_text = "Hit an unexpected NULL pointer while getting RPM list from directory\n";
    uint64_t rc = 0;
    if (dir == nullptr || count == nullptr || list == nullptr) {
        rc = RC_INSTLIB_NULL_ARG;
    } else {
        uint32_t n = 0;
        char **all = nullptr;
        rc = instcomm_get_file_list_from_dir(dir, &n, &all, err.own());
        if (rc != 0) {
            ICU_ERR("%s: failed to get file list from directory %s: rc=%ld\n", __func__, dir, static_cast<long>(rc));
            inst_err_str_add_error(err.own(), "Failed to get list of files in the directory %s\n", dir);
        } else {
            std::vector<std::string> kept;
            // The card filter is given the bare name, but the full path is what is kept.
            for (uint32_t i = 0; i < n; ++i)
                if (is_package_matching(instcomm_get_file_basename(all[i]), card))
                    kept.emplace_back(all[i]);
            // The kept strings are copies of their own, so the full list can be released before
            // the result is built.
            inst_free_string_list(n, &all);
            if (!hand_out(kept, count, list))
                rc = RC_INSTLIB_NOMEM;
        }
    }
    add_final_texts(rc, err.own(), null_text);
    return rc;
}

extern "C" uint64_t instcomm_get_rpm_packages_with_md5(const char *dir, uint32_t *count, char ***names, char ***md5s,
                                                       char **err_str)
{
    swd::ErrText err(err_str);
    const char *null_text = "Hit an unexpected NULL pointer while getting RPM packages with MD5\n";
    if (dir == nullptr || count == nullptr || names == nullptr || md5s == nullptr) {
        add_final_texts(RC_INSTLIB_NULL_ARG, err.own(), null_text);
        return RC_INSTLIB_NULL_ARG;
    }
    // A missing directory gives RC_INSTLIB_FAILED here. One that exists but cannot be opened is
    // reported by md5_listing with a code made from errno.
    if (access(dir, F_OK) != 0) {
        int e = errno;
        ICU_ERR("%s: Failed to access directory %s\n", __func__, dir);
        inst_err_str_add_error(err.own(), "Failed to access() directory %s (%s)\n", dir, strerror(e));
        return RC_INSTLIB_FAILED;
    }
    std::vector<std::pair<std::string, std::string>> found;
    uint64_t rc = md5_listing(dir, found, err.own());
    if (rc == 0) {
        // The pairs are split into two parallel lists: the sum at index i belongs to the name at
        // index i.
        std::vector<std::string> n, s;
        for (auto &[name, sum] : found) {
            n.push_back(name);
            s.push_back(sum);
        }
        uint32_t c1 = 0, c2 = 0;
        char **l1 = nullptr, **l2 = nullptr;
        // The two lists are handed out together or not at all. When the second one fails the first
        // already exists and has to be released, and the caller's outputs are set after both are
        // built.
        if (!hand_out(n, &c1, &l1) || !hand_out(s, &c2, &l2)) {
            inst_free_string_list(c1, &l1);
            rc = RC_INSTLIB_NOMEM;
        } else {
            *count = c1;
            *names = l1;
            *md5s = l2;
        }
    }
    add_final_texts(rc, err.own(), null_text);
    return rc;
}

extern "C" uint64_t instcomm_extract_filesincluded_in_rpm(const char *rpm, uint32_t *count, char ***list)
{
    if (rpm == nullptr || count == nullptr || list == nullptr)
        return RC_INSTLIB_NULL_ARG;
    if (access(rpm, F_OK) != 0) {
        ICU_ERR("%s: Error! file %s doesn't exist\n", __func__, rpm);
        return RC_INSTLIB_FAILED;
    }
    swd::ScratchFile out("rpmfileslist.txt");
    if (!out.ok()) {
        ICU_ERR("Error! tmp file creation failed, rc:%d (%s)\n", errno, strerror(errno));
        return RC_INSTLIB_FAILED;
    }
    // The verbose listing starts each line with the file mode, and the loop below needs that first
    // letter to tell directories from files.
    std::string cmd = "rpm -qlvp -- " + swd::shell_quote(rpm) + " > " + swd::shell_quote(out.path());
    ICU_LOG("cmd: %s\n", cmd.c_str());
    // The time is taken around the retry helper, so the recorded duration includes its repeated
    // attempts.
    const uint64_t start = tstamp_get_stamp_fast();
    uint64_t rc = instcomm_rpm_retry_on_failure(cmd.c_str(), 1);
    if (icu_rpm_op_time_hdl != nullptr)
        ship_hist_update(icu_rpm_op_time_hdl, ICU_STAT_QUERY_FILES_IN_RPM, tstamp_get_stamp_fast() - start);
    // Both statistics handles are optional. When they are the same handle the update above has
    // already recorded this query, and counting it here would record it twice.
    if (icu_rpm_op_counter_hdl != nullptr && icu_rpm_op_counter_hdl != icu_rpm_op_time_hdl)
        ship_counter_inc(icu_rpm_op_counter_hdl, ICU_STAT_QUERY_FILES_IN_RPM);
    ICU_LOG("cmd returned: %lx\n", static_cast<unsigned long>(rc));
    if (rc != 0) {
        ICU_ERR("%s: ERROR! failed to get the file list for the rpm  %s, Ignore the error.\n ", __func__, rpm);
        return RC_INSTLIB_FAILED;
    }
    swd::FilePtr f(std::fopen(out.path().c_str(), "re"));
    if (!f) {
        ICU_ERR("Error! tmp file creation failed, rc:%d (%s)\n", errno, strerror(errno));
        return RC_INSTLIB_FAILED;
    }
    // Lines are read whole: a packaged path has any length.
    std::vector<std::string> files;
    swd::LineReader lines(f.get());
    while (auto line = lines.next()) {
        // The path starts at the first slash: "-rw-r--r-- 1 root root 120 Jan 1 2024 /usr/bin/x"
        // gives "/usr/bin/x". Lines that start with 'd' are directories. A line without a slash,
        // such as rpm's note that a package contains no files, is dropped as well.
        size_t slash = line->find('/');
        if (line->empty() || (*line)[0] == 'd' || slash == std::string_view::npos)
            continue;
        files.emplace_back(line->substr(slash));
    }
    if (!hand_out(files, count, list)) {
        ICU_ERR("Error! Failed to allocate memory to thefile list\n");
        return swd::rc_errno(RC_FAC_INSTLIB, ENOMEM);
    }
    return 0;
}

extern "C" uint64_t instcomm_get_rpm_package_list_from_bundle(const char *bundle, const char *dest, uint32_t *count,
                                                              char ***list, uint32_t card, uint64_t *build_time,
                                                              char **err_str)
{
    swd::ErrText err(err_str);
    const char *null_text = "Hit an unexpected error while getting package list from bundle\n";
    if (count == nullptr || list == nullptr || dest == nullptr || bundle == nullptr) {
        inst_err_str_add_error(err.own(), "%s", null_text);
        return RC_INSTLIB_NULL_ARG;
    }
    // Unpacking has to come first, as both the build time and the listing below are read from
    // dest. This function does not remove the unpacked files afterwards, and the returned paths
    // point into dest, so dest must outlast the list.
    uint64_t rc = instcomm_extract_rpm_packages_from_bundle(bundle, dest, err.own());
    if (rc != 0) {
        ICU_ERR("%s: failed to extract RPM packages from bundle %s, rc=%ld\n", __func__, bundle, static_cast<long>(rc));
        inst_err_str_add_error(err.own(), "Failed to extract RPMs from bundle %s\n", bundle);
        add_final_texts(rc, err.own(), null_text);
        return rc;
    }
    uint64_t bt = 0;
    rc = instcomm_get_package_buildtime(dest, bundle, &bt, nullptr, 0, err.own());
    if (rc != 0) {
        ICU_ERR("ERROR: Failed to get buildtime for bundle %s, rc=%ld\n", bundle, static_cast<long>(rc));
        inst_err_str_add_error(err.own(), "Failed to get buildtime for RPM %s\n", bundle);
        add_final_texts(rc, err.own(), null_text);
        return rc;
    }
    // The build time is optional, and it is set before the listing is tried, so it may be filled
    // in even when the call goes on to fail.
    if (build_time != nullptr)
        *build_time = bt;
    uint32_t n = 0;
    char **l = nullptr;
    // The listing covers the whole of dest: a matching file left there from before is returned
    // together with the bundle's own.
    rc = instcomm_get_rpm_package_list_from_dir(dest, &n, &l, card, err.own());
    if (rc != 0) {
        ICU_ERR("%s: failed to get RPM package list from directory %s, rc=%ld\n", __func__, dest,
                static_cast<long>(rc));
        add_final_texts(rc, err.own(), null_text);
        return rc;
    }
    // A bundle with no RPM for this card is not a failure. The caller gets success, a count of 0
    // and a NULL list. Otherwise the list passes to the caller without another copy.
    if (n > 0) {
        fprintf(stderr, "%s: got pkg list from bundle %s: rpm_count=%d\n", __func__, bundle, static_cast<int>(n));
        for (uint32_t i = 0; i < n; ++i)
            fprintf(stderr, "rpm_list[%d]=%s\n", static_cast<int>(i), l[i]);
    } else {
        fprintf(stderr, "%s: tried to get pkg list from bundle %s: rpm_count=%d, rpm_list is %s\n", __func__, bundle,
                static_cast<int>(n), l == nullptr ? "NULL" : "not NULL");
    }
    *count = n;
    *list = l;
    return 0;
}
