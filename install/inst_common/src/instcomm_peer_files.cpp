// Operable package files: which files of a package lie in a directory and
// which are missing, per architecture for the maker's packages and through
// the package-listing script for host and thirdparty packages.
#include "instcomm_peer.h"

#include "icu_internal.h"
#include "inst_runcmd.h"
#include "inst_runcmd_spawn.h"
#include "inst_safety.h"
#include "instcomm_file.h"
#include "instcomm_pkgkind.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace
{

// Sorts the names a package stands for into a found and a missing list by testing paths on disk.
// instcomm_list_operable_files picks the route: the maker's packages are expanded here, one
// candidate per architecture, while others go through instcomm_get_host_rpm_peers, which runs the
// script and tests the names it prints. Names are recorded through report in the caller's lists
// and counters. A counter must equal the number of slots already used, and one found list must be
// filled with the same names_without_dir setting throughout, because already_found compares the
// recorded texts.
bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Appends a copy of the name to the list (when given) and advances the
// counter (when given). The slot is the counter's value, or the first empty
// one without a counter. False when the list has no room or memory runs out.
bool report(inst_name_slots_t *list, uint32_t *count, const std::string &name)
{
    if (list != nullptr && list->names != nullptr) {
        uint32_t slot = 0;
        if (count != nullptr) {
            // The slot is taken on the counter's word and not tested for an older text, so a
            // counter that lags behind the list would overwrite a pointer and lose its copy.
            slot = *count;
        } else {
            // Without a counter the unused slots must be null beforehand, since the first null one
            // is taken as free.
            while (slot < list->capacity && list->names[slot] != nullptr)
                ++slot;
        }
        // Checked before the copy is made, so a refusal leaves list and counter as they were and
        // nothing to free. With capacity 4, slots 0 to 3 can be filled and a counter of 4 is
        // refused.
        if (slot >= list->capacity) {
            ICU_ERR("ERROR: No room for %s in a list of %u names\n", name.c_str(), list->capacity);
            return false;
        }
        char *copy = strdup(name.c_str());
        if (copy == nullptr)
            return false;
        list->names[slot] = copy;
    }
    if (count != nullptr)
        ++*count;
    return true;
}

// True when one of the names found so far begins with `name`.
bool already_found(const inst_name_slots_t *found, const uint32_t *found_count, const std::string &name)
{
    if (found == nullptr || found->names == nullptr)
        return false;
    uint32_t n = found_count != nullptr ? *found_count : found->capacity;
    if (n > found->capacity)
        n = found->capacity;
    for (uint32_t i = 0; i < n; ++i) {
        // Comparing only the length of `name` lets a package name without architecture match a
        // recorded file: "p-1.0" is found by "p-1.0.x86_64".
        if (found->names[i] != nullptr && std::strncmp(found->names[i], name.c_str(), name.size()) == 0)
            return true;
    }
    return false;
}

bool in_archs(char **archs, uint32_t count, const char *text)
{
    for (uint32_t i = 0; archs != nullptr && i < count; ++i) {
        if (archs[i] != nullptr && std::strcmp(archs[i], text) == 0)
            return true;
    }
    return false;
}

} // namespace

extern "C" void instcomm_list_operable_files(const char *dir, const char *pkg_name, inst_name_slots_t *found,
                                             uint32_t *found_count, inst_name_slots_t *missing, uint32_t *missing_count,
                                             int names_without_dir, char **archs, uint32_t arch_count)
{
    // In the old packaging format instcomm_is_ostrela_pkg answers 1 for any name, so the script is
    // then not used from here.
    if (instcomm_is_ostrela_pkg(pkg_name))
        instcomm_list_operable_files_ostrela_pkgs(dir, pkg_name, found, found_count, missing, missing_count,
                                                  names_without_dir, archs, arch_count);
    else
        instcomm_list_operable_files_tp_host_pkgs(dir, pkg_name, found, found_count, missing, missing_count,
                                                  names_without_dir, archs, arch_count);
}

// Works in two steps: first decide whether the name stands for one file or for one per
// architecture, then test and record. With dir "/d/", archs x86_64 and arm, and no file
// "/d/p.x86_64", the name "p.x86_64" is cut to "p" and both "/d/p.x86_64" and "/d/p.arm" are
// tested.
extern "C" void instcomm_list_operable_files_ostrela_pkgs(const char *dir, const char *pkg_name,
                                                          inst_name_slots_t *found, uint32_t *found_count,
                                                          inst_name_slots_t *missing, uint32_t *missing_count,
                                                          int names_without_dir, char **archs, uint32_t arch_count)
{
    if (pkg_name == nullptr) {
        ICU_LOG_NULL_ARG();
        return;
    }
    const std::string prefix = dir != nullptr ? dir : "";
    const std::string dir_text = dir != nullptr ? dir : "(null)";
    std::string name = pkg_name;
    // Plain joining: dir must bring its own trailing slash, as "/d" and "p" would give "/dp".
    std::string path = prefix + name;
    bool accessible = exists(path);
    uint32_t type = INST_FILE_TYPE_UNKNOWN;
    if (accessible && instcomm_get_file_type(path.c_str(), &type) != 0)
        ICU_ERR("ERROR:%s: Failed to get package type\n", "instcomm_check_if_valid_arch_and_access");

    bool expand = false;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && in_archs(archs, arch_count, name.c_str() + dot + 1)) {
        // An existing file that is not an RPM keeps its full name and is reported alone. An absent
        // file or an RPM loses its architecture, so that the files of the other requested
        // architectures are looked for as well.
        if (!accessible || type == INST_FILE_TYPE_RPM) {
            name.resize(dot);
            expand = true;
            ICU_LOG("pkg_path = %s, pkg_name = %s, is_valid_arch = %d; is_accessible = %d\n", dir_text.c_str(),
                    name.c_str(), 1, accessible ? 1 : 0);
        } else {
            ICU_LOG("pkg_path = %s, pkg_name = %s, is_valid_arch = %d; is_accessible = %d\n", dir_text.c_str(),
                    name.c_str(), 0, 1);
        }
    } else {
        ICU_LOG("pkg_path = %s, pkg_name = %s, is_valid_arch = %d; is_accessible = %d\n", dir_text.c_str(),
                name.c_str(), 0, accessible ? 1 : 0);
        if (!accessible) {
            // With no architecture to append there is no candidate to test, so the package goes
            // into neither list.
            if (archs == nullptr || arch_count == 0)
                return;
            expand = true;
        }
    }

    if (!expand) {
        path = prefix + name;
        const std::string shown = names_without_dir ? name : path;
        if (!exists(path))
            report(missing, missing_count, shown);
        else
            report(found, found_count, shown);
        return;
    }
    for (uint32_t i = 0; i < arch_count; ++i) {
        if (archs[i] == nullptr)
            continue;
        std::string full = prefix + name + "." + archs[i];
        std::string shown = names_without_dir ? name + "." + archs[i] : full;
        if (found != nullptr && found->names != nullptr) {
            // Names that differ only in architecture expand to the same files. After "p.x86_64"
            // has recorded "p.x86_64" and "p.arm", a call for "p.arm" adds neither again.
            if (already_found(found, found_count, shown))
                continue;
            if (exists(full))
                report(found, found_count, shown);
            else
                report(missing, missing_count, shown);
        } else if (exists(full)) {
            if (found_count != nullptr)
                ++*found_count;
        } else {
            report(missing, missing_count, shown);
        }
    }
}

extern "C" void instcomm_list_operable_files_tp_host_pkgs(const char *dir, const char *pkg_name,
                                                          inst_name_slots_t *found, uint32_t *found_count,
                                                          inst_name_slots_t *missing, uint32_t *missing_count,
                                                          int names_without_dir, char **archs, uint32_t arch_count)
{
    // The found list is required here, and without it not even the missing list is filled.
    if (found == nullptr || found->names == nullptr || pkg_name == nullptr)
        return;
    const std::string path = std::string(dir != nullptr ? dir : "") + pkg_name;
    if (already_found(found, found_count, names_without_dir ? std::string(pkg_name) : path))
        return;
    char *rpm = const_cast<char *>(path.c_str());
    // The peers of this one package; their result is not the caller's.
    (void)instcomm_get_host_rpm_peers(dir, &rpm, 1, found, found_count, missing, missing_count, names_without_dir,
                                      archs, static_cast<int>(arch_count));
}

// A failure on one RPM need not stop the others: the result keeps the latest code, and names
// recorded so far stay in the lists. Inside the loop, only the branch for an RPM without peers can
// return at once.
extern "C" uint64_t instcomm_get_host_rpm_peers(const char *dir, char **rpms, uint32_t rpm_count,
                                                inst_name_slots_t *found, uint32_t *found_count,
                                                inst_name_slots_t *missing, uint32_t *missing_count,
                                                int names_without_dir, char **archs, int arch_count)
{
    if (rpms == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    const std::string prefix = dir != nullptr ? dir : "";
    const uint32_t n_archs = arch_count > 0 ? static_cast<uint32_t>(arch_count) : 0;
    // The script's whole path: one cut to a buffer would name no script.
    const std::string tool = icu::rpm_tool_location();
    const std::string arch_opt =
        n_archs == 1 && archs != nullptr && archs[0] != nullptr ? "-a " + swd::shell_quote(archs[0]) : "";
    std::string out;
    uint64_t result = 0;
    for (uint32_t r = 0; r < rpm_count; ++r) {
        if (rpms[r] == nullptr)
            continue;
        const std::string rpm = rpms[r];
        const std::string base = base_name(rpm);
        const std::string rpm_dir = dir_name(rpm);
        ICU_LOG("rpm_name = %s dir name = %s\n", base.empty() ? "none" : base.c_str(), rpm_dir.c_str());
        // The peers' names are read whole, whatever their length.
        uint64_t rc = icu::runcmd_popen(
            (swd::shell_quote(tool) + " -v host " + arch_opt + " " + swd::shell_quote(base)).c_str(), out);
        const char *text = out.c_str();
        // A leading newline is the script's answer for no peer. Wholly empty output does not count
        // as that: with rc 0 it yields no words and nothing is recorded.
        if (text[0] != '\n') {
            if (rc != 0) {
                ICU_ERR("Failed to get output of %s -v host %s\n", tool.c_str(), base.c_str());
                result = icu::RC_MISSING;
                continue;
            }
            std::istringstream words(text);
            std::string word;
            // The limit is tested before a word is read, so at most as many peers as architectures
            // are taken; with no architecture nothing is recorded.
            for (uint32_t k = 0; k < n_archs && words >> word; ++k) {
                std::string peer = prefix + word;
                bool ok = exists(peer);
                ICU_LOG("Access for %s is %d\n", peer.c_str(), ok ? 0 : -1);
                if (!ok && !names_without_dir) {
                    // A second try beside the RPM itself: with no dir, rpm "/a/p.rpm" and word
                    // "q.rpm", first "q.rpm" and then "/a/q.rpm" is tested. The second path is
                    // kept even when absent, so it is the one reported missing.
                    std::string tmp = rpm_dir + "/" + peer;
                    ok = exists(tmp);
                    ICU_LOG("Access for tmp %s is %d\n", tmp.c_str(), ok ? 0 : -1);
                    peer = tmp;
                }
                const std::string shown = names_without_dir ? base_name(peer) : peer;
                // A caller without a missing counter gets these peers in the found list, present
                // on disk or not.
                if (ok || missing_count == nullptr) {
                    uint32_t index = found_count != nullptr ? *found_count : 0;
                    if (!report(found, found_count, shown))
                        result = RC_INSTLIB_FAILED;
                    else
                        ICU_LOG("rpm_list_out[%d] = %s\n", static_cast<int>(index), shown.c_str());
                } else {
                    ICU_LOG("Missing rpm : %s\n", shown.c_str());
                    if (!report(missing, missing_count, shown))
                        result = RC_INSTLIB_FAILED;
                }
            }
            continue;
        }
        // The script knows no peer: the RPM itself is missing.
        if (missing == nullptr || missing_count == nullptr)
            continue;
        if (rc != 0 || base.empty()) {
            ICU_ERR("ERROR: Failed to allocate memory for missing pkgs\n");
            return RC_INSTLIB_NULL_ARG;
        }
        // The bare file name is recorded here whatever names_without_dir says.
        if (!report(missing, missing_count, base)) {
            ICU_ERR("ERROR: Failed to allocate memory for missing pkgs\n");
            return RC_INSTLIB_NOMEM;
        }
    }
    return result;
}
