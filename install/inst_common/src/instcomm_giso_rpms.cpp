// Golden ISOs: the RPMs of one domain into the package cache, without their
// ".rpm" extension.
#include "instcomm_giso.h"

#include "icu_internal.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_file.h"
#include "noderoot.h"
#include "swd/rc.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace
{

// Copies the RPMs of one domain and a set of architectures from a GISO's content directory into a
// target directory, and returns their names without the extension. The work goes through a scratch
// directory: matching files are copied there, renamed, listed and sorted, and then copied on to
// the target. That way files already in the target are neither renamed nor listed.
struct Domain {
    const char *dir;
    const char *word;
};

bool domain_of(uint32_t vm_type, Domain &d)
{
    switch (vm_type) {
    case 1:
        d = {"host_rpms/", "Host"};
        return true;
    case 2:
        d = {"tolvaran_rpms/", "Admin"};
        return true;
    case 3:
        d = {"zorv_rpms/", "Zorv"};
        return true;
    default:
        return false;
    }
}

// Copies the domain's regular files named "*.<arch>.*" into dir. An
// architecture without RPMs copies nothing and is no failure.
bool copy_arch(const std::string &domain, const char *arch, const std::string &dir)
{
    // For "x86_64" the pattern is "*.x86_64.*", which takes "a-1.x86_64.rpm" but not "a-1.x86_64",
    // as a second dot must follow.
    const std::string pattern = std::string("*.") + arch + ".*";
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(domain, ec)) {
        const std::string name = e.path().filename();
        // fnmatch returns 0 for a match. With FNM_PERIOD the leading "*" does not match an initial
        // dot, so hidden files are left out.
        if (fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0 || !e.is_regular_file(ec))
            continue;
        fs::copy_file(e.path(), dir + "/" + name, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            ICU_ERR("ERROR: failed to copy %s: %s\n", e.path().c_str(), ec.message().c_str());
            return false;
        }
    }
    if (ec) {
        ICU_ERR("ERROR: failed to read %s: %s\n", domain.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

// Drops the final ".rpm" of every file name in dir.
bool strip_extensions(const std::string &dir)
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        const std::string p = e.path();
        // The size test spares a file called just ".rpm", whose new name would be empty.
        // "a-1.x86_64.rpm" has 14 characters and keeps the first 10, "a-1.x86_64".
        if (p.size() > 4 && p.compare(p.size() - 4, 4, ".rpm") == 0) {
            fs::rename(p, p.substr(0, p.size() - 4), ec);
            if (ec)
                return false;
        }
    }
    return !ec;
}

} // namespace

// *rpms and *count are written only on success; the caller then owns the list. When a copy into
// the target fails, files copied before it remain there.
extern "C" uint64_t instcomm_process_giso_rpms(const char *content_dir, uint64_t, uint32_t vm_type, const char *target,
                                               char ***rpms, uint32_t *count, char **archs, uint32_t arch_count)
{
    if (content_dir == nullptr || target == nullptr || rpms == nullptr || count == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    swd::ScratchDir tmp(swd::root_path("/install/tmp"), "bundle");
    if (!tmp.ok()) {
        ICU_ERR("ERROR: mkdtemp failed(%s)\n", strerror(errno));
        return RC_INSTLIB_FAILED;
    }
    Domain d{};
    if (!domain_of(vm_type, d)) {
        ICU_ERR("ERROR: unsupported vm_type\n");
        return RC_INSTLIB_FAILED;
    }
    const std::string domain = std::string(content_dir) + "/" + d.dir;
    ICU_LOG("Looking at %s for RPMS\n", domain.c_str());
    std::error_code ec;
    // A GISO need not carry each domain, so a missing directory is a success with an empty result.
    if (!fs::is_directory(domain, ec)) {
        ICU_LOG("WARNING: No %s RPM directory exist\n", domain.c_str());
        *rpms = nullptr;
        *count = 0;
        return 0;
    }
    ICU_LOG("INFO: %s rpm dir found within GISO\n", d.word);
    for (uint32_t i = 0; i < arch_count; ++i) {
        // Null entries are skipped, and a null archs with a nonzero count copies nothing, giving
        // an empty result.
        if (archs == nullptr || archs[i] == nullptr)
            continue;
        if (!copy_arch(domain, archs[i], tmp.path())) {
            ICU_ERR("ERROR: failed to copy %s rpms to temp dir\n", d.word);
            return RC_INSTLIB_FAILED;
        }
    }
    if (!strip_extensions(tmp.path())) {
        ICU_ERR("ERROR: failed to rename rpms in target dir %s\n", tmp.path().c_str());
        return RC_INSTLIB_FAILED;
    }
    char **list = nullptr;
    uint32_t n = 0;
    // Returns a plain errno value, which is wrapped into a library code to suit this function's
    // 64-bit results.
    if (int e = instcomm_orcdir(tmp.path().c_str(), &n, &list); e != 0) {
        ICU_ERR("ERROR: failed to get rpm list from %s\n", tmp.path().c_str());
        return swd::rc_errno(RC_FAC_INSTLIB, e);
    }
    // Directory order is unspecified; sorting by bytes makes the result and the log repeatable.
    std::sort(list, list + n, [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
    for (uint32_t i = 0; i < n; ++i) {
        fs::copy_file(tmp.path() + "/" + list[i], std::string(target) + "/" + list[i],
                      fs::copy_options::overwrite_existing, ec);
        if (ec) {
            ICU_ERR("ERROR: failed to copy %s rpms to target dir\n", d.word);
            inst_free_string_list(n, &list);
            return RC_INSTLIB_FAILED;
        }
    }
    ICU_LOG("INFO: list of rpms\n");
    for (uint32_t i = 0; i < n; ++i)
        ICU_LOG("\t%d:%s\n", static_cast<int>(i + 1), list[i]);
    // An empty result is handed out as a null list, the same as for a missing domain directory, so
    // callers have one case to handle.
    if (n == 0) {
        inst_free_string_list(n, &list);
        list = nullptr;
    }
    *rpms = list;
    *count = n;
    return 0;
}
