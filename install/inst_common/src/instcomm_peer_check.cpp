// The RPM peer check of an add operation: every administration-plane RPM
// must come with one peer per architecture of its plane, and the thirdparty
// RPMs with plane suffixes bring the peers the hook script names.
#include "instcomm_peer.h"

#include "icu_internal.h"
#include "icu_sp.h"
#include "inst_runcmd.h"
#include "inst_runcmd_spawn.h"
#include "inst_safety.h"
#include "instcomm_arch.h"
#include "instcomm_file.h"
#include "instcomm_pkgkind.h"
#include "instcomm_pkgname.h"
#include "noderoot.h"
#include "swd/format.hpp"

#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// Longest message text in characters, without the closing NUL; set_message cuts longer texts to
// it.
constexpr size_t MSG_MAX = 511;

// A parsed file name, released with the object.
struct Parsed {
    rpm_mdata_t md{};
    // Non-zero when the name could not be parsed; the check tests it before it relies on md.
    int32_t rc = 0;
    Parsed(const char *name, uint32_t type) { rc = instcomm_get_rpm_mdata_from_filename(name, &md, type); }
    ~Parsed() { free_rpm_mdata(&md); }
    // The destructor frees what md points to, so a copy would free the same texts twice.
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    bool rpm_ext() const { return md.ext != nullptr && std::strcmp(md.ext, "rpm") == 0; }
};

// The architectures of a VM type's plane.
std::vector<std::string> plane_archs(uint32_t vm_type)
{
    plat_arch_info info{};
    instcomm_get_arch_info(&info);
    uint8_t n = 0;
    char **list = instcomm_get_arch_list(vm_type, &info, &n);
    std::vector<std::string> out;
    // The names are copied because info is freed before the return. A null entry becomes an empty
    // string instead of being skipped, since the position in this list is the bit number in the
    // bitmaps.
    for (uint8_t i = 0; list != nullptr && i < n; ++i)
        out.emplace_back(list[i] != nullptr ? list[i] : "");
    free_plat_arch_info(&info);
    return out;
}

// The file name without its last two dot-separated components.
std::string base_of(const char *file)
{
    std::string s = file;
    // "/d/a-1.0.x86_64.rpm" becomes "/d/a-1.0", which is equal for the builds of one package that
    // differ only in architecture. The directory stays in, so peers must be named with the same
    // directory. A name with fewer dots loses only what it has.
    for (int i = 0; i < 2; ++i) {
        size_t dot = s.rfind('.');
        if (dot == std::string::npos)
            break;
        s.resize(dot);
    }
    return s;
}

// The message and result of a file name that cannot be parsed: the parser's
// result, sign-extended.
uint64_t parse_failure(std::string &message, const Parsed &p)
{
    message = "Either file is not proper or error in getting rpm metadata from rpm file\n";
    ICU_ERR("%s", message.c_str());
    // A null file name can arrive here with a parser result of 0; -1 stands in so that the check
    // still fails.
    return static_cast<uint64_t>(static_cast<int64_t>(p.rc != 0 ? p.rc : -1));
}

// A type of 0 means the caller gave none, and the extension decides; any other type is taken at
// its word.
bool is_rpm_file(uint32_t type, const Parsed &p)
{
    return type == INST_FILE_TYPE_RPM || (type == 0 && p.rpm_ext());
}

void set_message(std::string &msg, const std::string &text)
{
    msg = text.substr(0, MSG_MAX);
}

// "/opt/ostrela/tolvaran/bin/swhook.py" when the administration plane's
// package view exists, "/pkg/bin/swhook.py" when the router plane's does,
// else the bare name.
std::string hook_script()
{
    if (access(swd::root_path(tolvaran_symlink_farm).c_str(), F_OK) == 0)
        return swd::root_path("/opt/ostrela/tolvaran/bin/") + "swhook.py";
    if (access(swd::root_path(zorv_symlink_farm).c_str(), F_OK) == 0)
        return swd::root_path("/pkg/bin/") + "swhook.py";
    return "swhook.py";
}

// A bitmap of 0 belongs to a file that was never marked and is printed as 0xFF, so that value in
// the log does not mean all architectures were found.
void dump_files(char **files, const uint32_t *types, uint32_t count, const std::vector<uint8_t> &bitmap)
{
    for (uint32_t k = 0; k < count; ++k)
        ICU_ERR("pkg[%d] = %-64s : pkg_type[%d] = %d : bitmap[%d] = 0x%02X\n", static_cast<int>(k),
                files[k] != nullptr ? files[k] : "NULL", static_cast<int>(k), types != nullptr ? types[k] : 0,
                static_cast<int>(k), bitmap[k] == 0 ? 0xFF : bitmap[k]);
}

// Asks the hook script for the peers of the thirdparty candidates and
// appends the words of its answer to the list.
void ask_tp_peers(const std::vector<std::string> &candidates, icu::StrList &peers)
{
    std::string cmd = swd::shell_quote(hook_script()) + " -a ";
    for (const auto &c : candidates) {
        std::string piece = " " + swd::shell_quote(c);
        // The >= leaves room for the closing NUL within the command size. The first candidate that
        // does not fit ends the loop, so shorter ones after it are not tried either.
        if (cmd.size() + piece.size() >= INST_PEER_HOOK_CMD_SIZE) {
            ICU_ERR("ERROR: thirdparty peer command is full, %s and later left out\n", c.c_str());
            break;
        }
        cmd += piece;
    }
    // A hook that fails names no peers, whatever it printed; the peers it
    // names are read whatever their number.
    std::string out;
    if (uint64_t rc = icu::runcmd_popen(cmd.c_str(), out); rc != 0) {
        ICU_ERR("ERROR: thirdparty peer command failed, rc=%ld\n", static_cast<long>(rc));
        return;
    }
    if (!out.empty())
        out.pop_back();
    std::istringstream words(out);
    std::string w;
    while (words >> w) {
        // A failed push ends the reading; the peers stored before it stay in the list.
        if (!peers.push(w.c_str()))
            break;
    }
}

} // namespace

extern "C" void update_check_marks(uint32_t vm_type, uint8_t *bitmap, const char *arch)
{
    if (bitmap == nullptr || arch == nullptr)
        return;
    std::vector<std::string> archs = plane_archs(vm_type);
    // The loop does not stop at the first match, so an architecture listed twice sets both bits.
    // Position 2, for example, sets 0x04. An architecture missing from the list leaves the bitmap
    // as it was.
    for (size_t i = 0; i < archs.size(); ++i) {
        if (archs[i] != arch)
            continue;
        if (i >= INST_PEER_MAX_ARCHS) {
            ICU_ERR("ERROR: No bitmap place for arch %s at position %d\n", arch, static_cast<int>(i));
            continue;
        }
        ICU_LOG("Setting bitmap for arch %s\n", arch);
        *bitmap = static_cast<uint8_t>(*bitmap | (1u << i));
    }
}

extern "C" uint64_t instcomm_check_for_rpm_peers(char **files, const uint32_t *types, uint32_t count, char **msg,
                                                 char ***missing, int *missing_count, char ***tp_peers, int *tp_count)
{
    // The counters are cleared before any argument is checked, so they read 0 on every early
    // return.
    if (missing_count != nullptr)
        *missing_count = 0;
    if (tp_count != nullptr)
        *tp_count = 0;
    if (files == nullptr && count != 0) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    // This chooses between two behaviours: with both out-parameters the missing peers are
    // collected and do not by themselves make the call fail; without them the first incomplete
    // file ends the check with an error.
    const bool want_missing = missing != nullptr && missing_count != nullptr;
    const bool want_tp = tp_peers != nullptr && tp_count != nullptr;
    // One byte per input file; 0 means that neither the file's own scan nor an earlier file's has
    // marked it yet.
    std::vector<uint8_t> bitmap(count, 0);
    std::vector<std::string> candidates;
    icu::StrList missing_list;
    std::string message;
    uint64_t result = 0;
    auto type_of = [types](uint32_t k) { return types != nullptr ? types[k] : 0u; };

    bool stopped = false;
    for (uint32_t i = 0; i < count && !stopped; ++i) {
        Parsed pi(files[i], type_of(i));
        if (files[i] == nullptr || pi.rc != 0) {
            result = parse_failure(message, pi);
            stopped = true;
            break;
        }
        if (!pi.rpm_ext())
            continue;
        // An RPM with a plane suffix is only collected for the hook and skips the architecture
        // check. When the caller wants no thirdparty peers it goes on to the name test below like
        // any other RPM.
        if (want_tp && pi.md.plane != nullptr) {
            if (candidates.size() < INST_PEER_MAX_TP_CANDIDATES)
                candidates.emplace_back(files[i]);
            else
                ICU_ERR("ERROR: more than %u thirdparty peer candidates, %s left out\n", INST_PEER_MAX_TP_CANDIDATES,
                        files[i]);
            continue;
        }
        if (pi.md.name == nullptr || std::strstr(pi.md.name, "sysadmin") == nullptr)
            continue;
        uint32_t vm_i = 0;
        if (instcomm_get_vm_type_for_repo(&pi.md, &vm_i) != 0) {
            set_message(message, "Error: Error in getting vm type from rpm file\n");
            result = RC_INSTLIB_FAILED;
            stopped = true;
            break;
        }
        const std::string base_i = base_of(files[i]);
        bool judge = true;
        // A file that an earlier one has marked as its peer already has bits; it skips the scan
        // and is judged on those.
        if (is_rpm_file(type_of(i), pi) && bitmap[i] == 0) {
            update_check_marks(vm_i, &bitmap[i], pi.md.arch);
            // Starting behind i is enough: an earlier file with the same base has already had its
            // own scan reach this one.
            for (uint32_t j = i + 1; j < count; ++j) {
                Parsed pj(files[j], type_of(j));
                if (files[j] == nullptr || pj.rc != 0) {
                    result = parse_failure(message, pj);
                    // Only the judgement of file i is dropped here. The outer loop goes on and,
                    // unless something stops it sooner, meets the unparsable file itself and ends
                    // there with the same failure.
                    judge = false;
                    break;
                }
                if (pj.md.ext != nullptr && !pj.rpm_ext())
                    continue;
                // A name without an extension ends the scan but sets no error: the warning becomes
                // the message, and file i is judged on the peers found so far.
                if (pj.md.ext == nullptr) {
                    set_message(message, swd::format("Warning: File name %s is unknown \n", files[j]));
                    ICU_ERR(" Warning: File name  %s is invalid \n", files[j]);
                    break;
                }
                uint32_t vm_j = 0;
                instcomm_get_vm_type_for_repo(&pj.md, &vm_j);
                if (is_rpm_file(type_of(j), pj) && bitmap[j] == 0 && base_of(files[j]) == base_i) {
                    // Both files get both architectures, each by its own plane's list. With a list
                    // of x and y, file i for x starts at 0x01 and file j for y at 0; afterwards
                    // both hold 0x03.
                    update_check_marks(vm_j, &bitmap[j], pi.md.arch);
                    update_check_marks(vm_j, &bitmap[j], pj.md.arch);
                    update_check_marks(vm_i, &bitmap[i], pj.md.arch);
                }
            }
            if (!judge)
                continue; // the check goes on with the next file
        }
        const std::vector<std::string> archs = plane_archs(vm_i);
        if (archs.size() > INST_PEER_MAX_ARCHS) {
            set_message(message, swd::format("ERROR! More than %u architectures to check for '%s'\n",
                                             INST_PEER_MAX_ARCHS, files[i]));
            ICU_ERR("%s", message.c_str());
            result = RC_INSTLIB_FAILED;
            stopped = true;
            break;
        }
        // Two architectures give (1 << 2) - 1 = 0x03 and eight give 0xFF, the most a byte holds,
        // hence the limit above. An empty list gives 0, which an unmarked file already equals, so
        // nothing is reported.
        const auto complete = static_cast<uint8_t>((1u << archs.size()) - 1u);
        if (bitmap[i] == complete)
            continue;
        if (!want_missing) {
            set_message(message, swd::format("ERROR! Please include all the peers for '%s'\n", files[i]));
            ICU_ERR("%s", message.c_str());
            result = RC_INSTLIB_FAILED;
            dump_files(files, types, count, bitmap);
            stopped = true;
            break;
        }
        for (size_t a = 0; a < archs.size(); ++a) {
            if ((bitmap[i] >> a) & 1u)
                continue;
            // The expected name is rebuilt from the base: "/d/a-1.0" and y give "/d/a-1.0.y.rpm".
            if (!missing_list.push(swd::format("%s.%s.rpm", base_i.c_str(), archs[a].c_str()).c_str())) {
                result = RC_INSTLIB_NOMEM;
                // The break leaves only the loop over the architectures; the flag also ends the
                // loop over the files.
                stopped = true;
                break;
            }
        }
    }

    // The hook runs only after a scan that reached the last file, so a stopped check leaves the
    // thirdparty count at 0.
    if (!stopped && want_tp && !candidates.empty()) {
        icu::StrList peers;
        ask_tp_peers(candidates, peers);
        uint32_t n = 0;
        peers.hand_out(tp_peers, &n);
        *tp_count = static_cast<int>(n);
    }
    // Peers collected before some other failure are still handed out, so the caller may have a
    // list to free even when the result is not 0. Only running out of memory withholds it.
    if (want_missing && result != RC_INSTLIB_NOMEM && missing_list.count() > 0) {
        uint32_t n = 0;
        missing_list.hand_out(missing, &n);
        *missing_count = static_cast<int>(n);
    }
    // A message can come with a result of 0, as after the unknown-file warning, so the result and
    // not the message tells whether the check failed.
    if (!message.empty() && msg != nullptr)
        *msg = strdup(message.c_str());
    return result;
}
