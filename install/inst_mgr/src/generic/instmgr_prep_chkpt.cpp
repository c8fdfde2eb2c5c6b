// The prepare checkpoint's bytes: formatted in memory and put in place in one
// step, and read back token by token in the file's order.
#include "generic/instmgr_prep_chkpt.h"

#include "core/instmgr_gl.h"
#include "core/ports.h"
#include "noderoot.h"
#include "platform.h"
#include "swd/cptr.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace instmgr::prep_chkpt
{
namespace
{
// A failed scan: the stream's errno, or EINVAL for a token that did not
// match or a file that ended early.
int scan_errno()
{
    // Relies on each Reader method clearing errno right before its fscanf; otherwise the error of
    // an earlier call would be reported for this token.
    return errno != 0 ? errno : EINVAL;
}

// Walks the stream strictly forward: each call consumes the next tokens, and the first failure is
// recorded in *err_ and returned as false, so calls can be chained with && or ||. Both pointers
// are borrowed; the stream is not closed here.
class Reader
{
  public:
    Reader(std::FILE *f, ReadError *err) : f_(f), err_(err) {}

    // The format must read a string of at most 31 characters and then an int, as key has 32 bytes.
    // The key is only stepped over, and *value is left alone when the scan fails.
    bool number(const char *fmt, Item item, int32_t *value, int index = 0)
    {
        char key[32];
        int v = 0;
        errno = 0;
        if (std::fscanf(f_, fmt, key, &v) != 2)
            return fail(item, scan_errno(), index);
        *value = v;
        return true;
    }
    // A count of a list, refused over the limit before anything is allocated.
    bool count(const char *fmt, Item item, uint32_t *n, int index = 0)
    {
        int32_t v = 0;
        if (!number(fmt, item, &v, index))
            return false;
        // ERANGE tells a readable but unacceptable count from a bad token, which gives EINVAL.
        // 4096 passes; 4097 and -1 are refused.
        if (v < 0 || static_cast<uint32_t>(v) > k_max_count)
            return fail(item, ERANGE, index);
        *n = static_cast<uint32_t>(v);
        return true;
    }
    // The format must cap the name at 256 characters, one less than the buffer, to leave room for
    // the terminating zero.
    bool keyed_name(const char *fmt, Item item, std::string *value, int index = 0)
    {
        char key[32];
        char name[k_max_name + 1];
        errno = 0;
        if (std::fscanf(f_, fmt, key, name) != 2)
            return fail(item, scan_errno(), index);
        *value = name;
        return true;
    }
    // Needs an n that has passed count(), which bounds the reserve. The package index only goes
    // into the error record, to tell which package the failing RPM belongs to.
    bool names(uint32_t n, Item item, std::vector<std::string> *out, int package = 0)
    {
        out->reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            char name[k_max_name + 1];
            errno = 0;
            // The conversion skips leading blanks and line ends, so names may be spread over
            // lines, but it leaves the blank after the last name in the stream.
            if (std::fscanf(f_, "%256s", name) != 1)
                return fail(item, scan_errno(), static_cast<int>(i), package);
            out->emplace_back(name);
        }
        return true;
    }
    // Reads back ids that format() wrote as signed numbers: 0xC0000201 is stored as -1073741311,
    // and %u accepts the minus sign and wraps it to the same 32 bits. The blank in the format also
    // swallows the line ends after the last id.
    bool nodeids(uint32_t n, std::vector<uint32_t> *out)
    {
        out->reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            unsigned v = 0;
            errno = 0;
            if (std::fscanf(f_, "%u ", &v) != 1)
                return fail(Item::nodeid, scan_errno(), static_cast<int>(i));
            out->push_back(v);
        }
        return true;
    }
    // The rest of the line after the last package's RPM names (at most 19
    // characters) is dropped.
    void drop_line_rest()
    {
        // Stops at the line end or after 19 characters, whichever comes first. In a file made by
        // format() only a blank and the line end remain here. Reaching the end of the file is no
        // failure; the next scan reports it.
        char rest[20];
        if (std::fgets(rest, sizeof rest, f_) == nullptr)
            rest[0] = '\0';
    }
    // Returns false in every case so that a caller can record the error and leave in one
    // statement.
    bool fail(Item item, int e, int index = 0, int package = 0)
    {
        *err_ = ReadError{item, index, package, e};
        return false;
    }

  private:
    std::FILE *f_;
    ReadError *err_;
};

// Fills the entries in file order. A failure can leave *c half filled, which is harmless to the
// caller because read_stream() then discards it.
bool read_packages(Reader &r, Contents *c)
{
    uint32_t n = 0;
    if (!r.count("\n%20s %d\n", Item::pkg_count, &n))
        return false;
    c->packages.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        Package &p = c->packages[i];
        int idx = static_cast<int>(i);
        uint32_t rpms = 0;
        // The || chain fixes the scan order: name, type, RPM count, then the RPM names. The count
        // has to be read before names() is reached, as rpms is its length.
        if (!r.keyed_name("\n%20s %256s\n", Item::pkg_name, &p.name, idx) ||
            !r.number("%20s %d\n", Item::pkg_type, &p.type, idx) ||
            !r.count("%20s %d\n", Item::pkg_rpm_count, &rpms, idx) || !r.names(rpms, Item::pkg_rpm, &p.rpms, idx))
            return false;
    }
    // With no packages there is no RPM line to finish: the count's format has already skipped the
    // line end, and dropping a line here would eat "crvm_smu_op".
    if (n != 0)
        r.drop_line_rest();
    return true;
}

// Differs from the packages in that no line is dropped at the end, so a pack with no RPMs is fine:
// names() reads nothing and the next key's scan skips the empty line.
bool read_service_packs(Reader &r, Contents *c)
{
    uint32_t n = 0;
    if (!r.count("%20s %d", Item::sp_count, &n))
        return false;
    c->service_packs.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        ServicePack &sp = c->service_packs[i];
        int idx = static_cast<int>(i);
        uint32_t rpms = 0;
        if (!r.keyed_name("%20s %256s", Item::sp_name, &sp.name, idx) ||
            !r.count("%20s %d", Item::sp_rpm_count, &rpms, idx) || !r.names(rpms, Item::sp_rpm, &sp.rpms, idx))
            return false;
    }
    return true;
}

// One token: 1 to 256 characters, no blank or control character.
bool is_token(const std::string &s)
{
    // The limit matches the reader's %256s: a longer name would be split there and its tail taken
    // as the next value, shifting everything after it. An empty name would shift the values the
    // same way.
    if (s.empty() || s.size() > k_max_name)
        return false;
    // Taken as unsigned char because isspace() and iscntrl() are undefined for the negative values
    // a plain char can hold.
    for (unsigned char ch : s)
        if (std::isspace(ch) != 0 || std::iscntrl(ch) != 0)
            return false;
    return true;
}

// Stops at the first bad name. On success *why stays as it was, which format() relies on to see
// which check failed.
bool names_ok(const std::vector<std::string> &names, const char *what, std::string *why)
{
    if (names.size() > k_max_count) {
        *why = std::string(what) + ": more than 4096 names";
        return false;
    }
    for (const std::string &n : names)
        if (!is_token(n)) {
            *why = std::string(what) + ": name \"" + n + "\" is not one token of at most 256 characters";
            return false;
        }
    return true;
}

void append(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string *out, const char *fmt, ...)
{
    // One call adds at most 511 characters. The longest line format() builds this way is a package
    // name, 14 + 256 + 1 = 271 characters, so it is not cut; lists of names go through
    // append_names() instead.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, which can exceed the buffer, so
    // it is capped to what was stored. A negative result, an encoding error, adds nothing.
    if (n > 0)
        out->append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// Leaves a blank after the last name too, so whatever is written next starts a new token even
// without a line end.
void append_names(std::string *out, const std::vector<std::string> &names)
{
    for (const std::string &n : names) {
        out->append(n);
        out->push_back(' ');
    }
}

// The count line is written even for an empty list, since a read up to the service packs requires
// it.
void append_service_packs(std::string *out, const std::vector<ServicePack> &sps)
{
    append(out, "SP_COUNT %d\n", static_cast<int>(sps.size()));
    for (const ServicePack &sp : sps) {
        append(out, "SP_NAME %s\n", sp.name.c_str());
        append(out, "RPM_COUNT %d\n", static_cast<int>(sp.rpms.size()));
        append_names(out, sp.rpms);
        out->push_back('\n');
    }
}

// Items whose message needs an index are worded by read_error_line() itself and do not come
// through here, so they have no case. The words are for the log and can differ from the file's
// keys.
const char *item_words(Item item)
{
    switch (item) {
    case Item::operation_id:
        return "operation id";
    case Item::base_iso:
        return "base_iso";
    case Item::restart_type:
        return "restart_type";
    case Item::system_op:
        return "system_op";
    case Item::is_optim_prepare:
        return "is_optim_prep";
    case Item::prepare_only:
        return "prepare_only";
    case Item::rpm_cnt:
        return "rpm_cnt";
    case Item::is_host_iso_smu_present:
        return "is_host_iso_smu_present";
    case Item::host_iso_smu:
        return "host_iso_smu";
    case Item::node_cnt:
        return "node_cnt";
    case Item::pkg_count:
        return "Package count";
    case Item::pkg_type:
        return "package-type";
    case Item::pkg_rpm_count:
        return "RPM count";
    case Item::crvm_smu_op:
        return "crvm_smu_op";
    case Item::sdr_upgrade:
        return "sdr_upgrade";
    case Item::sp_count:
        return "SP_COUNT";
    case Item::sp_name:
        return "SP_NAME";
    case Item::sp_rpm_count:
        return "RPM_COUNT";
    default:
        return "item";
    }
}
} // namespace

// Collects into a local and moves it to *out only on success, so after a failure the caller's
// contents are unchanged. err may be null; the errno value is returned either way.
int read_stream(std::FILE *f, Contents *out, ReadError *err, Upto upto, bool stop_at_optim)
{
    Contents c;
    ReadError e;
    Reader r(f, &e);
    uint32_t n = 0;
    // && stops at the first failed scan, which keeps e pointing at that item; a further scan would
    // read from the wrong place and overwrite it.
    bool ok = r.number("%20s %d\n", Item::operation_id, &c.operation_id) &&
              r.keyed_name("%20s %256s\n", Item::base_iso, &c.base_iso) &&
              r.number("%20s %d\n", Item::restart_type, &c.restart_type) &&
              r.number("%20s %d\n", Item::system_op, &c.system_op) &&
              r.number("%20s %d\n", Item::is_optim_prepare, &c.is_optim_prepare);
    // Tested before the next scan because a file that ends after this flag would otherwise fail at
    // prepare_only.
    if (ok && stop_at_optim && c.is_optim_prepare != 0) {
        *out = std::move(c);
        return 0;
    }
    // n serves one list after another: count() sets it just before the names() or nodeids() call
    // that uses it, so each pair must stay together and in this order.
    ok = ok && r.number("%20s %d\n", Item::prepare_only, &c.prepare_only) && r.count("%20s %d\n", Item::rpm_cnt, &n) &&
         r.names(n, Item::rpm, &c.rpms) &&
         r.number("%30s %d\n", Item::is_host_iso_smu_present, &c.is_host_iso_smu_present);
    // The line exists only when the flag is set. Reading it without the flag would take "node_cnt"
    // as the key and the node count as the name.
    if (ok && c.is_host_iso_smu_present != 0)
        ok = r.keyed_name("%20s %256s\n", Item::host_iso_smu, &c.host_iso_smu);
    ok = ok && r.count("%20s %d\n", Item::node_cnt, &n) && r.nodeids(n, &c.nodeids) && read_packages(r, &c) &&
         r.number("%20s %d", Item::crvm_smu_op, &c.crvm_smu_op) &&
         r.number("%20s %d", Item::sdr_upgrade, &c.sdr_upgrade);
    // A failure in this section fails the whole read: none of the values already scanned reach
    // *out.
    if (ok && upto == Upto::service_packs)
        ok = read_service_packs(r, &c);
    if (!ok) {
        if (err != nullptr)
            *err = e;
        return e.err;
    }
    *out = std::move(c);
    return 0;
}

int read(Contents *out, ReadError *err, Upto upto, bool stop_at_optim, const char *path)
{
    swd::UniqueFd fd;
    struct stat st {
    };
    if (int e = swd::open_state_file(swd::root_path(path), &fd, &st); e != 0) {
        if (err != nullptr)
            *err = ReadError{Item::open, 0, 0, e};
        return e;
    }
    swd::FilePtr f(::fdopen(fd.get(), "r"));
    if (!f) {
        // errno is saved first, before another call can change it. The descriptor still belongs to
        // fd here and is closed by it on return.
        int e = errno;
        if (err != nullptr)
            *err = ReadError{Item::open, 0, 0, e};
        return e;
    }
    // The stream now owns the descriptor; without the release both owners would close it.
    fd.release();
    return read_stream(f.get(), out, err, upto, stop_at_optim);
}

std::string read_error_line(const char *func, const ReadError &e, const char *path)
{
    char buf[1024];
    const char *text = std::strerror(e.err);
    // Indexes are printed as stored, counting from 0: index 2 with package 0 reads "rpm 2 of pkg
    // 0" and means the third RPM of the first package. A package name that failed shares the RPM
    // wording, with the package's own index.
    switch (e.item) {
    case Item::open:
        std::snprintf(buf, sizeof buf, "ERROR! %s failed to open %s file for read: %d(%s)\n", func, path, e.err, text);
        break;
    case Item::rpm:
    case Item::pkg_name:
        std::snprintf(buf, sizeof buf, "ERROR! %s failed to read rpm %d from %s: %d(%s)\n", func, e.index, path, e.err,
                      text);
        break;
    case Item::nodeid:
        std::snprintf(buf, sizeof buf, "ERROR! %s failed to read nodeid %d from %s: %d(%s)\n", func, e.index, path,
                      e.err, text);
        break;
    case Item::pkg_rpm:
    case Item::sp_rpm:
        std::snprintf(buf, sizeof buf, "ERROR! %s failed to read rpm %d of pkg %d from %s: %d(%s)\n", func, e.index,
                      e.package, path, e.err, text);
        break;
    default:
        std::snprintf(buf, sizeof buf, "ERROR! %s failed to read %s from %s: %d(%s)\n", func, item_words(e.item), path,
                      e.err, text);
        break;
    }
    return buf;
}

std::string summary(const Contents &c)
{
    std::string s;
    append(&s, "operation_id=%d, base_iso=%s, restart_type=%d, system_op=%d, is_optim_prepare=%d", c.operation_id,
           c.base_iso.c_str(), c.restart_type, c.system_op, c.is_optim_prepare);
    // This is the state a read with stop_at_optim leaves. Ending here keeps defaults that were not
    // read from the file out of the log.
    if (c.is_optim_prepare != 0 && c.rpms.empty() && c.nodeids.empty() && c.packages.empty())
        return s;
    append(&s, ", prepare_only=%d, rpm_cnt=%d, rpms=", c.prepare_only, static_cast<int>(c.rpms.size()));
    // Names are added straight to the string, since a long list would be cut by the 512-byte
    // buffer of append().
    for (size_t i = 0; i < c.rpms.size(); ++i)
        s += (i == 0 ? "" : " ") + c.rpms[i];
    append(&s, ", is_host_iso_smu_present=%d", c.is_host_iso_smu_present);
    if (!c.host_iso_smu.empty())
        s += ", host_iso_smu=" + c.host_iso_smu;
    append(&s, ", node_cnt=%d, pkg_count=%d", static_cast<int>(c.nodeids.size()), static_cast<int>(c.packages.size()));
    // Packages are logged with the number of their RPMs only, not the names; the service packs are
    // left out of the line.
    for (const Package &p : c.packages)
        append(&s, ", Package_Name=%s, Package_type=%d, RPM_count=%d", p.name.c_str(), p.type,
               static_cast<int>(p.rpms.size()));
    append(&s, ", crvm_smu_op=%d, sdr_upgrade=%d", c.crvm_smu_op, c.sdr_upgrade);
    return s;
}

// Checks all names and counts before it builds anything, and sets *bytes only at the end, so a
// refusal leaves the caller's bytes alone. *why should come in empty: the package and service pack
// checks test it to see whether names_ok() has already given a reason.
bool format(const Contents &c, std::string *bytes, std::string *why)
{
    if (!is_token(c.base_iso)) {
        *why = "base_iso: \"" + c.base_iso + "\" is not one token of at most 256 characters";
        return false;
    }
    if (!names_ok(c.rpms, "rpms", why))
        return false;
    bool with_host_smu = c.is_host_iso_smu_present != 0;
    if (with_host_smu && !is_token(c.host_iso_smu)) {
        // The readers take a "host_iso_smu" line whenever the flag is set.
        *why = "host_iso_smu: the flag is set without one token of a name";
        return false;
    }
    if (c.nodeids.size() > k_max_count || c.packages.size() > k_max_count || c.service_packs.size() > k_max_count) {
        *why = "more than 4096 nodes, packages or service packs";
        return false;
    }
    for (const Package &p : c.packages)
        if (!is_token(p.name) || !names_ok(p.rpms, "package rpms", why)) {
            // Empty means that the entry's own name failed, since names_ok() sets its own text.
            if (why->empty())
                *why = "package name \"" + p.name + "\" is not one token of at most 256 characters";
            return false;
        }
    if (!c.packages.empty() && c.packages.back().rpms.empty()) {
        // The readers drop the rest of the last package's RPM line before
        // "crvm_smu_op": without RPMs that line would be "crvm_smu_op" itself.
        *why = "the last package entry " + c.packages.back().name + " has no RPMs";
        return false;
    }
    for (const ServicePack &sp : c.service_packs)
        if (!is_token(sp.name) || !names_ok(sp.rpms, "service pack rpms", why)) {
            if (why->empty())
                *why = "service pack name \"" + sp.name + "\" is not one token of at most 256 characters";
            return false;
        }

    std::string s;
    append(&s, "operation_id %d\n", c.operation_id);
    append(&s, "base_iso %s\n", c.base_iso.c_str());
    append(&s, "restart_type %d\n", c.restart_type);
    // Any non-zero value is stored as 1, so 5 is read back as 1. restart_type and is_optim_prepare
    // below and above keep their exact value.
    append(&s, "system_op %d\n", c.system_op != 0 ? 1 : 0);
    append(&s, "is_optim_prepare %d\n", c.is_optim_prepare);
    append(&s, "prepare_only %d\n", c.prepare_only != 0 ? 1 : 0);
    append(&s, "rpm_cnt %d\n", static_cast<int>(c.rpms.size()));
    // No line end follows the names: the next key stands on the same line, as in "a.rpm b.rpm
    // is_host_iso_smu_present 0", and is split off by the blank.
    append_names(&s, c.rpms);
    append(&s, "is_host_iso_smu_present %d\n", c.is_host_iso_smu_present);
    if (with_host_smu)
        append(&s, "host_iso_smu %s\n", c.host_iso_smu.c_str());
    append(&s, "\nnode_cnt %d\n", static_cast<int>(c.nodeids.size()));
    for (uint32_t id : c.nodeids)
        append(&s, "%d ", static_cast<int32_t>(id));
    append(&s, "\npkg_count %d\n", static_cast<int>(c.packages.size()));
    // The flag counts for nothing without a package, otherwise the closing test below would expect
    // an entry that is not there.
    bool iso_first = c.iso_entry_first && !c.packages.empty();
    for (size_t i = 0; i < c.packages.size(); ++i) {
        const Package &p = c.packages[i];
        append(&s, "\nPackage_Name %s\n", p.name.c_str());
        append(&s, "Package_type %d\n", p.type);
        append(&s, "RPM_count %d\n", static_cast<int>(p.rpms.size()));
        append_names(&s, p.rpms);
        // With a second package following, this line end and the one that opens the next entry
        // leave an empty line between them, which the reader's formats skip.
        if (i == 0 && iso_first)
            s.push_back('\n');
    }
    // The line end that closes the list; with the ISO entry alone its own
    // line end does.
    if (c.packages.size() > (iso_first ? 1u : 0u))
        s.push_back('\n');
    append(&s, "crvm_smu_op %d\n", c.crvm_smu_op);
    append(&s, "sdr_upgrade %d\n", c.sdr_upgrade != 0 ? 1 : 0);
    append_service_packs(&s, c.service_packs);
    *bytes = std::move(s);
    return true;
}

// Copies the strings, so the result does not depend on the list afterwards. A null name becomes an
// empty one instead of being skipped; format() then refuses it, so a gap in the list shows up as
// an error.
std::vector<ServicePack> service_packs_of(const inst_sp_list *list)
{
    std::vector<ServicePack> sps;
    for (uint32_t i = 0; list != nullptr && list->sp_details != nullptr && i < list->sp_cnt; ++i) {
        const wirec_sp_detail &d = list->sp_details[i];
        ServicePack sp;
        sp.name = d.sp_name != nullptr ? d.sp_name : "";
        for (uint32_t j = 0; d.rpm_names != nullptr && j < d.rpm_cnt; ++j)
            sp.rpms.emplace_back(d.rpm_names[j] != nullptr ? d.rpm_names[j] : "");
        sps.push_back(std::move(sp));
    }
    return sps;
}

// The stage is handed back on success as well as on failure, so only the return value tells
// whether the write worked.
int write_file(const std::string &bytes, swd::WriteStage *stage, const char *path)
{
    swd::WriteStage at = swd::WriteStage::create;
    int e = swd::atomic_write_file(swd::root_path(path), bytes, INSTMGR_INSTDB_FILE_MODE, &at);
    if (stage != nullptr)
        *stage = at;
    return e;
}
uint64_t delete_everywhere(const char *fn, pkgdist_data_status_cb_t cb)
{
    gl.op_failure_rc = 0;
    // Kept in arrays because the names are passed as char *, to which a string literal does not
    // convert in C++.
    char chkpt[] = "prepare_chkpt";
    char cfg[] = "router.cfg";
    char *names[] = {chkpt, cfg};
    constexpr uint32_t k_loc_instdb = 2, k_card_class_rp = 1;
    uint64_t rc = instcomm_pkgdist_data_send_file_delete(names, 2, k_loc_instdb, instcomm_pkgdist_get_send_xact_id(),
                                                         k_card_class_rp, nullptr, 0, gl.reactor_loop, cb, nullptr);
    if (rc != 0)
        INSTMGR_LOG("ERROR! %s failed pkgdist delete of prepare chkpt file, rc=%ld\n", fn, static_cast<long>(rc));
    return rc;
}

void log_deleted(const char *fn, const pkgdist_node_status *nodes, uint32_t count)
{
    INSTMGR_LOG("prepare_chkpt delete now completed successfully\n");
    if (nodes == nullptr) {
        INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d (%ld)", fn, __LINE__,
                    static_cast<long>(INSTMGR_RC_NULL));
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const pkgdist_node_status &n = nodes[i];
        char name[33] = "";
        uint32_t id = 0;
        // The name lookup runs only once the address has given an id. If either step fails the
        // name is emptied, and the answer is logged by address below.
        if (nodeid_from_InternalEtherIPAddr(n.node_ip, &id) != 0 || instmgr_ports.node_name(id, name, sizeof name) != 0)
            name[0] = '\0';
        const unsigned long status = static_cast<unsigned long>(n.status);
        if (name[0] != '\0') {
            if (status == 0)
                INSTMGR_LOG("PUSH: Node %s got Success\n", name);
            else
                INSTMGR_LOG("PUSH: Node %s got error 0x%lx\n", name, status);
            continue;
        }
        // Splits the address with the highest byte first: 0x0A0B0C0D prints as 10, 11, 12 and 13.
        const uint32_t a = n.node_ip;
        const int b0 = static_cast<int>(a >> 24), b1 = static_cast<int>((a >> 16) & 0xff),
                  b2 = static_cast<int>((a >> 8) & 0xff), b3 = static_cast<int>(a & 0xff);
        if (status == 0)
            INSTMGR_LOG("PUSH: Node %d.%d.%d.%d got Success\n", b0, b1, b2, b3);
        else
            INSTMGR_LOG("PUSH: Node %d.%d.%d.%d got error 0x%lx\n", b0, b1, b2, b3, status);
    }
}
} // namespace instmgr::prep_chkpt
