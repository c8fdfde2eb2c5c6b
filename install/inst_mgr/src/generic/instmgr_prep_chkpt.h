// The prepare checkpoint "/var/log/install/instdb/prepare_chkpt": the
// hand-over from a successful prepare to the activation, the prepare clean
// and the prepare view. One writer and one reader of its bytes.
//
// The file is a fixed sequence of key and value tokens; readers take every
// value by its position and never compare the keys. Layout, as written:
//   "operation_id %d\n" "base_iso %s\n" "restart_type %d\n" "system_op %d\n"
//   "is_optim_prepare %d\n" "prepare_only %d\n" "rpm_cnt %d\n" ("%s " per RPM)
//   "is_host_iso_smu_present %d\n" ["host_iso_smu %s\n"]
//   "\nnode_cnt %d\n" ("%d " per node id) "\npkg_count %d\n"
//   per package "\nPackage_Name %s\n" "Package_type %d\n" "RPM_count %d\n" ("%s " per RPM)
//   ["\n" when there are packages] "crvm_smu_op %d\n" "sdr_upgrade %d\n"
//   "SP_COUNT %d\n", per service pack "SP_NAME %s\n" "RPM_COUNT %d\n" ("%s " per RPM) "\n"
#ifndef SWD_INSTMGR_PREP_CHKPT_H
#define SWD_INSTMGR_PREP_CHKPT_H

#include "instcomm_sp.h"
#include "pkgdist_data_send.h"
#include "swd/files.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The file's path below the root.
#define INSTMGR_PREP_CHKPT_FILE "/var/log/install/instdb/prepare_chkpt"

namespace instmgr::prep_chkpt
{
// Every list of the file holds at most this many entries; a reader refuses a
// larger count before it allocates anything.
constexpr uint32_t k_max_count = 4096;
// A name token is at most this many characters.
constexpr size_t k_max_name = 256;

struct Package {
    std::string name;
    int32_t type = 0; // the file kind (1 an ISO image)
    std::vector<std::string> rpms;
};

struct ServicePack {
    std::string name;
    std::vector<std::string> rpms;
};

// What the file holds, in its order.
struct Contents {
    int32_t operation_id = 0;
    std::string base_iso = "NONE";
    int32_t restart_type = 0;
    int32_t system_op = 0;
    int32_t is_optim_prepare = 0;
    int32_t prepare_only = 0;
    std::vector<std::string> rpms;
    int32_t is_host_iso_smu_present = 0;
    std::string host_iso_smu; // written only when the flag is set and the name is not empty
    std::vector<uint32_t> nodeids;
    std::vector<Package> packages;
    // The first package is the router-plane ISO of an ISSU prepare: its entry
    // ends with a line end of its own (written only, never read back).
    bool iso_entry_first = false;
    int32_t crvm_smu_op = 0;
    int32_t sdr_upgrade = 0;
    std::vector<ServicePack> service_packs;
};

// The item a read stopped at.
enum class Item {
    none,
    open,
    operation_id,
    base_iso,
    restart_type,
    system_op,
    is_optim_prepare,
    prepare_only,
    rpm_cnt,
    rpm, // index: the RPM
    is_host_iso_smu_present,
    host_iso_smu,
    node_cnt,
    nodeid, // index: the node
    pkg_count,
    pkg_name,      // index: the package
    pkg_type,      // index: the package
    pkg_rpm_count, // index: the package
    pkg_rpm,       // index: the RPM, package: the package
    crvm_smu_op,
    sdr_upgrade,
    sp_count,
    sp_name,      // index: the service pack
    sp_rpm_count, // index: the service pack
    sp_rpm,       // index: the RPM, package: the service pack
};

struct ReadError {
    Item item = Item::none;
    int index = 0;
    int package = 0;
    int err = 0; // errno; ENOENT for a missing file, ERANGE for a count over the limit
};

// How far a read goes.
enum class Upto {
    sdr_upgrade,   // through "sdr_upgrade" (the service packs are left unread)
    service_packs, // through the service-pack section
};

// Reads the file (path below the root). Opened without following a link and
// taken only when it is a regular file. With `stop_at_optim`, a non-zero
// "is_optim_prepare" ends the read there with success (the rest stays
// default). Returns 0, or the errno of the failure with *err telling where.
int read(Contents *out, ReadError *err, Upto upto = Upto::sdr_upgrade, bool stop_at_optim = false,
         const char *path = INSTMGR_PREP_CHKPT_FILE);

// Reads from an open stream positioned at the file's start (the same rules).
int read_stream(std::FILE *f, Contents *out, ReadError *err, Upto upto, bool stop_at_optim);

// The daemon's install-log line of a failed read, "ERROR! <func> failed to read
// … from <path>: <errno>(<text>)\n", in the wording of the prepare clean.
std::string read_error_line(const char *func, const ReadError &e, const char *path = INSTMGR_PREP_CHKPT_FILE);

// "key=value" pairs of what was read, comma separated, for the install log.
std::string summary(const Contents &c);

// The file's bytes. Refuses (false, *why set) a list over the limit, a name
// that is empty, longer than a token or not one token, and a last package
// entry without RPMs (the readers could not take the line after it).
bool format(const Contents &c, std::string *bytes, std::string *why);

// The service packs of an operation's list (none without a list).
std::vector<ServicePack> service_packs_of(const inst_sp_list *list);

// Replaces the file (path below the root) with `bytes`: a temporary file in
// the same directory, written, flushed and renamed over it, then the
// directory flushed; the old file stays whole on failure. 0 or an errno value,
// with *stage (when given) telling where the write stopped.
int write_file(const std::string &bytes, swd::WriteStage *stage = nullptr, const char *path = INSTMGR_PREP_CHKPT_FILE);

// Deletes the prepare checkpoint and the golden ISO's "router.cfg" on every
// route processor (the install database of card class 1); `cb` runs on the
// daemon's reactor with the nodes' answers. Clears the operation's failure
// code first. The start's result; its failure is logged with `fn`.
uint64_t delete_everywhere(const char *fn, pkgdist_data_status_cb_t cb);
// Logs the end of that deletion and each node's answer ("PUSH: Node …").
void log_deleted(const char *fn, const pkgdist_node_status *nodes, uint32_t count);
} // namespace instmgr::prep_chkpt

#endif
