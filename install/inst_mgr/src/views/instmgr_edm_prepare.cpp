// "show install prepare" and the management agent's prepare data: what the
// last successful prepare left for activation, read from the prepare
// checkpoint (through its one reader, which bounds every count and name
// before it allocates) and changed in nothing. Key 1 asks for the management
// agent's record, any other number for the command line's. Runs on the oper
// data-manager thread.
#include "core/instmgr_gl.h"
#include "generic/instmgr_prep_chkpt.h"
#include "views/instmgr_edm.h"

#include "instcomm_pkgkind.h"
#include "instcomm_pkgname.h"
#include "noderoot.h"
#include "rcode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

namespace pc = instmgr::prep_chkpt;

constexpr const char *k_fn = "instmgr_edm_prepare_get";
constexpr const char *k_in_progress =
    "Install operation is in progress.\nPlease use 'show install request' to monitor the status.";
// Searched for anywhere in a line, so other text before or after it does not prevent a match.
constexpr const char *k_abort_line = "abort 1";

bool chkpt_exists()
{
    struct stat st {
    };
    // lstat does not follow a link, so a link counts as present even if its target is gone. Any
    // failure of the call, not just a missing file, reads as no checkpoint.
    return lstat(swd::root_path(INSTMGR_PREP_CHKPT_FILE).c_str(), &st) == 0;
}

// The view's line for a read that stopped at `e`.
void log_read_error(const pc::ReadError &e)
{
    const char *path = INSTMGR_PREP_CHKPT_FILE;
    int err = e.err;
    // The text is taken once from the error number saved by the reader, because errno itself may
    // have changed since the read stopped.
    const char *text = std::strerror(err);
    // Each item has its own line so that the log shows where in the checkpoint the read stopped.
    // There is no default branch: a new item needs a case here, or its failure is returned without
    // a log line.
    switch (e.item) {
    case pc::Item::open:
    case pc::Item::none:
        INSTMGR_LOG("ERROR:%s fopen failed: %d(%s)\n", k_fn, err, text);
        return;
    case pc::Item::operation_id:
        INSTMGR_LOG("ERROR! %s failed to read operation id from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::base_iso:
        INSTMGR_LOG("ERROR! %s failed to read base_iso from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::restart_type:
        INSTMGR_LOG("ERROR! %s failed to read restart_type from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::system_op:
        INSTMGR_LOG("ERROR! %s failed to read system_op from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::is_optim_prepare:
        INSTMGR_LOG("ERROR! %s failed to read is_optim_prepare from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::prepare_only:
        INSTMGR_LOG("ERROR! %s failed to read prepare_only from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::rpm_cnt:
        INSTMGR_LOG("ERROR! %s failed to read rpm_cnt from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::rpm:
        INSTMGR_LOG("ERROR! %s failed to read rpm %d from %s: %d(%s)\n", k_fn, e.index, path, err, text);
        return;
    case pc::Item::is_host_iso_smu_present:
        INSTMGR_LOG("ERROR! %s failed to read is_host_iso_smu_present from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::host_iso_smu:
        INSTMGR_LOG("ERROR! %s failed to read host_iso_smu from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::node_cnt:
        INSTMGR_LOG("ERROR! %s failed to read node_cnt from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::nodeid:
        INSTMGR_LOG("ERROR! %s failed to read node ID %d from %s: %d(%s)\n", k_fn, e.index, path, err, text);
        return;
    case pc::Item::pkg_count:
        INSTMGR_LOG("ERROR! %s failed to read Package count from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::pkg_name:
        INSTMGR_LOG("ERROR! %s failed to read rpm %d from %s:%d(%s)\n", k_fn, e.index, path, err, text);
        return;
    case pc::Item::pkg_type:
        INSTMGR_LOG("ERROR! %s failed to read package-type from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::pkg_rpm_count:
        INSTMGR_LOG("ERROR! %s failed to read RPM count from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::pkg_rpm:
        // Two indexes are needed here: e.index is the rpm within the package and e.package is the
        // package that holds it.
        INSTMGR_LOG("ERROR! %s failed to read rpm %d of pkg %d from %s: %d(%s)\n", k_fn, e.index, e.package, path, err,
                    text);
        return;
    case pc::Item::crvm_smu_op:
        INSTMGR_LOG("ERROR! %s failed to read crvm_smu_op from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::sdr_upgrade:
        INSTMGR_LOG("ERROR! %s failed to read sdr_upgrade from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::sp_count:
    case pc::Item::sp_rpm_count:
        INSTMGR_LOG("ERROR! %s failed to read sp count from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::sp_name:
        INSTMGR_LOG("ERROR! %s failed to read SP name from %s: %d(%s)\n", k_fn, path, err, text);
        return;
    case pc::Item::sp_rpm:
        INSTMGR_LOG("ERROR! %s failed to read sp rpm %s  to %s: %d(%s)\n", k_fn, std::to_string(e.index).c_str(), path,
                    err, text);
        return;
    }
}

std::string stripped(const std::string &name)
{
    // The strip function edits a C string in place, so it gets a writable copy with its own
    // terminator. The result is read up to the first zero byte, and an empty name stays empty.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    instcomm_strip_arch_from_package_name(buf.data());
    return buf.data();
}

// 1 when the checkpoint carries the line that marks a reload after an ISSU
// prepare.
bool has_abort_line()
{
    std::ifstream in(swd::root_path(INSTMGR_PREP_CHKPT_FILE));
    std::string line;
    while (std::getline(in, line))
        if (line.find(k_abort_line) != std::string::npos)
            return true;
    return false;
}

// The answer before it is encoded, filled by build(). The entries of rpm_list and package_list are
// display lines with a leading space and a newline, while candidates and sp_rpms hold bare names
// for the management agent's list.
struct View {
    std::string boot_image, partition, restart, activate, prepare_clean;
    std::vector<std::string> rpm_list, package_list, candidates, sp_rpms;
    bool packages_present = false;
};

const char *restart_text(int32_t t, bool yang)
{
    // The management agent gets the bare word and the command line a whole labelled line. Types 3
    // and 4 read the same, and a value outside 1 to 5 becomes Unknown, so the result is never
    // NULL.
    switch (t) {
    case 1:
        return yang ? "Process restart" : "Restart Type: Process restart\n";
    case 2:
        return yang ? "Manual reload" : "Restart Type: Manual reload\n";
    case 3:
    case 4:
        return yang ? "Reboot" : "Restart Type: Reboot\n";
    case 5:
        return yang ? "ISSU" : "Restart Type: ISSU\n";
    default:
        return yang ? "Unknown" : "Restart Type:  Unknown\n";
    }
}

void build(const pc::Contents &c, bool yang, View &v)
{
    bool issu = c.restart_type == 5;
    v.restart = restart_text(c.restart_type, yang);
    v.boot_image = yang ? c.base_iso : "Prepared Boot Image:  " + c.base_iso + "\n";
    bool none = c.base_iso == "NONE";
    // The volume name ends in the operation id, printed as an unsigned number: id 12 gives
    // /dev/moravin_vol_grp/zorv_lv12. It is shown only when there is a base image; otherwise the
    // partition reads None or NONE.
    std::string lv = "/dev/moravin_vol_grp/zorv_lv" + std::to_string(static_cast<uint32_t>(c.operation_id));
    v.partition = yang ? (none ? "None" : lv) : "Prepared Boot Partition:  " + (none ? std::string("NONE") : lv) + "\n";
    // The base image leads the command-line list but is not made a candidate, so the management
    // agent sees it only as the boot image.
    if (!none && !issu)
        v.rpm_list.push_back(" " + stripped(c.base_iso) + "\n");
    if (!issu) {
        for (const std::string &r : c.rpms) {
            // Each rpm is kept twice, as a display line and as a bare name. The display line may
            // be overwritten by the service-pack pass below, while the candidate stays and is
            // filtered later in answer_yang().
            std::string s = stripped(r);
            v.rpm_list.push_back(" " + s + "\n");
            v.candidates.push_back(s);
        }
    }
    // This line is added for an ISSU prepare too, with the name as it was stored, and it is not a
    // candidate.
    if (c.is_host_iso_smu_present != 0 && !c.host_iso_smu.empty())
        v.rpm_list.push_back(" " + c.host_iso_smu + "\n");
    if (issu) {
        for (const pc::Package &p : c.packages)
            v.package_list.push_back(" " + p.name + "\n");
    } else if (!c.service_packs.empty()) {
        // Only the first service pack is shown.
        const pc::ServicePack &sp = c.service_packs.front();
        INSTMGR_LOG("The SP count %d\n", static_cast<int>(c.service_packs.size()));
        INSTMGR_LOG("The SP Name %s\n", sp.name.c_str());
        INSTMGR_LOG("The SP rpm count %d\n", static_cast<int>(sp.rpms.size()));
        v.rpm_list.push_back(" " + sp.name + "\n");
        v.candidates.push_back(sp.name);
        for (const std::string &r : sp.rpms) {
            std::string s = stripped(r);
            INSTMGR_LOG("The SP rpm after strip %s\n", s.c_str());
            v.sp_rpms.push_back(s);
            // Marks the display line of an rpm that the service pack brings along. For the pack's
            // rpm foo-1.0 the entry " foo-1.0\n" has 9 characters, substr(1, 7) gives foo-1.0, and
            // the line becomes INSP. An entry that is only the beginning of the pack's rpm name,
            // such as foo, matches as well.
            for (std::string &entry : v.rpm_list) {
                // The length test keeps size() - 2 from wrapping around. Lines already marked are
                // passed over, so that each rpm of the pack looks only at names still in the list.
                if (entry.size() < 2 || entry == "INSP\n")
                    continue;
                std::string name = entry.substr(1, entry.size() - 2);
                if (s.compare(0, name.size(), name) == 0) {
                    entry = "INSP\n";
                    // One rpm of the pack marks at most one line, the first that matches.
                    break;
                }
            }
        }
    }
    // True for an ISSU prepare even though it adds no candidates, so the management agent then
    // gets a package list that is present but empty.
    v.packages_present = issu || !c.rpms.empty() || !c.service_packs.empty();
    bool aborted = false;
    if (issu) {
        // The checkpoint is opened once more for this line, and only for an ISSU prepare; for
        // other prepares the abort state stays false.
        aborted = has_abort_line();
        v.activate = aborted ? "\nError: Detected node-reload/switch-over condition post install prepare operation.\n"
                               "Please do \"install prepare clean\" before trying any other install operation.\n"
                             : "\nUse the \"install activate issu\" command to activate the prepared packages.\n";
    } else {
        v.activate = "\nUse the \"install activate\" command to activate the prepared packages.\n";
    }
    // After an abort the activate text already tells the user to run the clean command, so this
    // field stays an empty string.
    if (!aborted)
        v.prepare_clean = "Use the \"install prepare clean\" command to undo the install prepare operation.\n";
}

uint64_t encode_into(regtree_edm_req_t *req, const void *rec, const parcel_descriptor *desc)
{
    return instmgr_edm_set_parcel(req, rec, desc, "parcel_encode failed, rc(%ld): %s");
}

char *text(const std::string &s)
{
    // Copies into malloc memory, because the records are plain C structures that are released by
    // the instmgr_edm_free functions. A failed copy throws, which lets the callers fill many
    // fields without a check after each one.
    char *t = strdup(s.c_str());
    if (t == nullptr)
        throw std::bad_alloc();
    return t;
}

void fill_list(parcel_list_inst_string_ptr &l, const std::vector<std::string> &v)
{
    // An empty list stays at NULL and 0. Without this return, a calloc of zero elements could give
    // NULL and be taken for a lack of memory.
    if (v.empty())
        return;
    l.items = static_cast<inst_string_ptr *>(std::calloc(v.size(), sizeof(inst_string_ptr)));
    if (l.items == nullptr)
        throw std::bad_alloc();
    // The array is zeroed and count grows with the copies, so if one of them throws, the cleanup
    // finds only filled or NULL packages within the count.
    for (const std::string &s : v)
        l.items[l.count++].package = text(s);
}

uint64_t answer_cli(regtree_edm_req_t *req, const View *v, const char *no_prepare, const char *error)
{
    instmgr_show_install_prepare rec{};
    // Failure is the starting value: if a copy throws before the encoding, 1 is returned without
    // further handling.
    uint64_t rc = 1;
    try {
        // The error wins over the no-prepare text, and either one is the only field set. With both
        // NULL, the view must be given, since it is dereferenced without a check.
        if (error != nullptr) {
            rec.ErrorMessage = text(error);
        } else if (no_prepare != nullptr) {
            rec.NoPrepareDone = text(no_prepare);
        } else {
            rec.PreparedBootImage = text(v->boot_image);
            rec.PreparedBootPartition = text(v->partition);
            rec.RestartType = text(v->restart);
            fill_list(rec.RpmList, v->rpm_list);
            fill_list(rec.PackageList, v->package_list);
            rec.ActivateMessage = text(v->activate);
            rec.PrepareCleanMessage = text(v->prepare_clean);
        }
        rc = encode_into(req, &rec, &instmgr_show_install_prepare_parcel);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("ERROR: failed to allocate memory for rpm_list\n");
    }
    // Runs after success and after a throw alike. The record was zeroed at the start, so fields
    // not reached are still NULL here.
    instmgr_edm_free_prepare(&rec);
    return rc;
}

uint64_t answer_yang(regtree_edm_req_t *req, const View *v, int32_t restart_type)
{
    instmgr_yang_show_install_prepare rec{};
    // Both pointers are kept outside the record because it is linked to them only once both
    // allocations have worked. If just one succeeds, the cleanup at the end still receives it.
    package_list *list = nullptr;
    instmgr_pkg_ *array = nullptr;
    uint64_t rc = 1;
    try {
        // A NULL view stands for no prepare; restart_type is not looked at in that case.
        if (v == nullptr) {
            rec.NoPrepareDone = text("No prepare operation in effect");
        } else {
            rec.PreparedBootImage = text(v->boot_image);
            rec.PreparedBootPartition = text(v->partition);
            rec.RestartType = text(v->restart);
            if (v->packages_present) {
                list = static_cast<package_list *>(std::calloc(1, sizeof(package_list)));
                // One element more than the candidates keeps the size above zero, as in an ISSU
                // prepare without candidates, where a NULL from an empty calloc would look like a
                // failure. The loop never uses more entries than there are candidates.
                array = static_cast<instmgr_pkg_ *>(std::calloc(v->candidates.size() + 1, sizeof(instmgr_pkg_)));
                if (list == nullptr || array == nullptr) {
                    INSTMGR_LOG("ERROR: failed to allocate memory for package_list\n");
                    throw std::bad_alloc();
                }
                list->Packages.items = array;
                rec.Packages = list;
                // The prepared packages of an ISSU prepare are not listed here.
                for (const std::string &cand : restart_type == 5 ? std::vector<std::string>{} : v->candidates) {
                    INSTMGR_LOG("RPM IS %s\n", cand.c_str());
                    bool in_sp = false;
                    // Drops an rpm that the service pack already brings. The prefix test runs the
                    // other way round from build(): here the candidate must begin with the pack's
                    // rpm name, so foo-1.0 in the pack removes foo-1.0 and also foo-1.0-r1.
                    for (const std::string &s : v->sp_rpms)
                        in_sp = in_sp || cand.compare(0, s.size(), s) == 0;
                    if (in_sp)
                        continue;
                    // The count goes up before the name is split, so an entry left half filled by
                    // a failed split lies within the range that the cleanup is given.
                    instmgr_pkg_ &p = array[list->Packages.count++];
                    // Zero means that the name could not be split. One such name fails the whole
                    // answer instead of leaving a gap in the list.
                    if (instmgr_edm_split_pkg_name(cand.c_str(), &p, "") == 0)
                        throw std::runtime_error("split");
                }
            }
        }
        rc = encode_into(req, &rec, &instmgr_yang_show_install_prepare_parcel);
    } catch (const std::exception &) {
        rc = 1;
    }
    instmgr_edm_free_yang_prepare(&rec, list, array);
    return rc;
}

} // namespace

extern "C" uint64_t instmgr_edm_prepare_get(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)
{
    // The key is read directly as a 32-bit number after the count and the pointer are checked.
    // Without a key the command-line form is chosen.
    bool yang = keys != nullptr && keys->count > 0 && keys->key[0] != nullptr &&
                *static_cast<const uint32_t *>(keys->key[0]) == 1;
    if (instmgr_is_show_allowed("prepare") == 0) {
        INSTMGR_LOG("DEBUG: Show not allowed\n");
        // A blocked show is refused only when there is a checkpoint that the running operation
        // could be changing. Without one the code goes on and gives the usual no-prepare answer.
        if (chkpt_exists())
            return yang ? REGTREE_NO_DATA : answer_cli(req, nullptr, nullptr, k_in_progress);
    }
    if (!chkpt_exists()) {
        INSTMGR_LOG("No prepare chkpt %s\n", INSTMGR_PREP_CHKPT_FILE);
        return yang ? answer_yang(req, nullptr, 0)
                    : answer_cli(req, nullptr, "No prepare operation in effect.\n", nullptr);
    }
    INSTMGR_LOG("INFO: Chpt File for prepare present\n");
    try {
        pc::Contents c;
        pc::ReadError e;
        // An ISSU prepare's view ends with its packages: its service packs
        // are not read.
        int rc = pc::read(&c, &e, pc::Upto::sdr_upgrade);
        if (rc == 0 && c.restart_type != 5)
            rc = pc::read(&c, &e, pc::Upto::service_packs);
        if (rc != 0) {
            log_read_error(e);
            return 1;
        }
        View v;
        build(c, yang, v);
        // The view lives in this block, and both answer functions copy its strings into their own
        // record, so nothing points into it after the return.
        return yang ? answer_yang(req, &v, c.restart_type) : answer_cli(req, &v, nullptr, nullptr);
    } catch (const std::bad_alloc &) {
        // Covers the reading and build(), whose strings and vectors may run out of memory. An
        // exception must not leave this function, which is called through a C interface.
        INSTMGR_LOG("ERROR: failed to allocate memory for rpm_list\n");
        return 1;
    }
}
