// swctl's show commands: each reads one view of the daemon's operational
// data manager under "/oper/swdeployd/gl/" (or a data list of them), decodes
// the answer record and prints it. The result is 0 or the first failing
// code.
#include "swctl_show.h"

#include "instcomm_log.h"
#include "issul.h"
#include "issuschema_records.h"
#include "operschema_records.h"
#include "parcel.h"
#include "platform.h"
#include "rcode.h"
#include "regtree.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// The same value as in swctl_main.cpp. The process status is the code's lowest byte, here 0x22, so
// a command with bad words ends with status 34.
constexpr uint64_t RC_BAD_ARGC = 0x4010133fca100e22ULL;
constexpr uint64_t RC_NOMEM_ROW = 12;
// The item paths built below are relative to this root: "active/0" names the view
// "/oper/swdeployd/gl/active/0".
constexpr const char *k_root = "/oper/swdeployd/gl/";
// The key given for a word the command leaves out (neither "detail" nor
// "verbose" nor "reverse": the plain form).
constexpr const char *k_default_key = "brief";

// Latches once the library has been found. A negative answer is not kept, so the next bind probes
// again; the unbind also reads it and calls into the library only when it is set.
bool g_library_found = false;
// The one set of descriptions loaded at a time. The cache owns this handle: callers of
// instcmd_load_parcel_descriptions use it without unloading it.
parcel_desc_handle_t g_descriptions = nullptr;
// The descriptor g_descriptions was loaded for, compared by address. Whatever its name says, it
// can hold the stage descriptor as well as the inventory one. The two variables are set and
// cleared together.
const parcel_descriptor *issu_inv_parcel_desc = nullptr;

#define swlog instcomm_log

// A null pointer for "%s" is undefined behaviour in printf, so optional record fields go through
// here. The result points into the record and must be used before parcel_free_indirections.
const char *text(const char *t)
{
    return t != nullptr ? t : "";
}

bool empty(const char *t)
{
    return t == nullptr || t[0] == '\0';
}

// A connection of the system database, unbound at the end of the scope.
struct Bound {
    regtree_conn_t *conn = nullptr;
    // Runs on every return path, including the early ones. A bind that found no library leaves
    // conn null, which the unbind ignores, so users of Bound need no check of their own.
    ~Bound() { instcmd_regtree_unbind(conn, REGTREE_LIBRARY_MARKER); }
};

// Binds the root for a command: 0, or the failure (logged).
uint64_t bind(Bound &b, const char *fn)
{
    // The library's 32-bit code is widened to the 64 bits the commands return, so the upper half
    // of such a code is 0.
    uint32_t rc = instcmd_regtree_bind(&b.conn, k_root, 0, REGTREE_LIBRARY_MARKER);
    if (rc != 0)
        swlog("ERROR: %s regtree_bind failed, rc=%ld", fn, static_cast<long>(rc));
    return rc;
}

// Reads one item and decodes it into `rec`: 0, or the failure (logged).
uint64_t read_item(regtree_conn_t *conn, const std::string &path, const char *fn, void *rec,
                   const parcel_descriptor &desc, bool path_in_error = false)
{
    // Starts null so that the free on the failure path is harmless when the get handed out no
    // buffer.
    void *buf = nullptr;
    uint32_t len = 0;
    uint32_t rc = regtree_item_get(conn, path.c_str(), REGTREE_KIND_PARCEL, &buf, &len, 0);
    if (rc != 0) {
        if (path_in_error)
            swlog("ERROR: %s regtree_item_get(%s) failed, rc=%ld(%s)", fn, path.c_str(), static_cast<long>(rc),
                  rcode_strerror(rc));
        else
            swlog("ERROR: %s regtree_item_get failed, rc=%ld(%s)", fn, static_cast<long>(rc), rcode_strerror(rc));
        std::free(buf);
        return rc;
    }
    rc = parcel_decode(buf, len, rec, &desc);
    // Freed before the decode result is looked at, so success and failure both release it. Callers
    // print the record's strings after this point, so the code relies on the decoded record not
    // pointing into buf.
    std::free(buf);
    if (rc != 0)
        swlog(path_in_error ? "ERROR: %s parcel_decode failed, rc=%ld(%s)\n"
                            : "ERROR: %s parcel_decode failed, rc=%ld(%s)",
              fn, static_cast<long>(rc), rcode_strerror(rc));
    return rc;
}

// A view that could not be read, said in one line on standard error (the
// shows that print a text of their own for it do not call this).
uint64_t told(uint64_t rc, const std::string &path)
{
    // Hands rc back unchanged, so a caller can report and return in one statement: return told(rc,
    // path). With rc 0 it prints nothing, which lets read_view pass every result through it.
    if (rc != 0)
        std::fprintf(stderr, "ERROR: Could not read %s: %s\n", path.c_str(), rcode_strerror(rc));
    return rc;
}

// Binds, reads and decodes one item: 0 with `rec` filled, or the failure.
template <typename Rec>
uint64_t read_view_quietly(const char *fn, const std::string &path, Rec &rec, const parcel_descriptor &desc,
                           bool path_in_error = false)
{
    // The connection lasts for this call: it is unbound after read_item has filled the record, so
    // the record outlives it. On 0 the caller owns the record's allocations and releases them with
    // parcel_free_indirections.
    Bound b;
    if (uint64_t rc = bind(b, fn); rc != 0)
        return rc;
    return read_item(b.conn, path, fn, &rec, desc, path_in_error);
}

// The same, its failure told.
template <typename Rec>
uint64_t read_view(const char *fn, const std::string &path, Rec &rec, const parcel_descriptor &desc,
                   bool path_in_error = false)
{
    return told(read_view_quietly(fn, path, rec, desc, path_in_error), path);
}

// A view of the daemon's that nothing serves: no install manager runs (the
// route processors reload, the standby takes over). The daemon's own views
// answer the command client's paths with a text, never with no data. Said
// as such, with the unreached status; any other failure told as it is.
uint64_t view_unread(uint64_t rc, const std::string &path)
{
    // Callers come here after read_view_quietly, so one message appears and not two. Just the
    // no-data code is replaced; any other failure keeps its value and is told with the path.
    if (rc != REGTREE_NO_DATA)
        return told(rc, path);
    std::fprintf(stderr, "ERROR: No install manager answers (the route processors reload, or the standby takes "
                         "over): ask again\n");
    return SWCTL_UNREACHED;
}

std::string numbered(const char *prefix)
{
    // For views whose path has to end in a number key: numbered("request/") gives "request/0".
    return std::string(prefix) + "0";
}

uint64_t instcmd_parse_show_install_version()
{
    swlog("Show install version started\n");
    show_version_info rec{};
    if (uint64_t rc =
            read_view("instcmd_parse_show_install_version", numbered("version/"), rec, show_version_info_parcel);
        rc != 0)
        return rc;
    // Label is a pointer to a string pointer, so both levels are tested before the text is read.
    // Location below has the same shape.
    if (rec.Label != nullptr && !empty(*rec.Label))
        std::printf("Label : %s\n\n", *rec.Label);
    if (!empty(rec.CopyrightInfo))
        std::printf("%s\n\n", rec.CopyrightInfo);
    for (uint32_t i = 0; i < rec.Package.count; ++i) {
        const version_package_list &p = rec.Package.items[i];
        // The fields of a package are printed even when missing, as empty values, so each block
        // keeps its five lines. The parts around the list are left out altogether when empty.
        std::printf("Version    : %s\nBuilt By   : %s\nBuilt On   : %s\nBuild Host : %s\nWorkspace  : %s\n\n",
                    text(p.Version), text(p.BuiltBy), text(p.BuiltOn), text(p.BuildHost), text(p.Workspace));
    }
    if (!empty(rec.HardwareInfo))
        std::printf("%s\n", rec.HardwareInfo);
    if (!empty(rec.SystemUptime))
        std::printf("%s\n", rec.SystemUptime);
    if (rec.Location != nullptr && !empty(*rec.Location))
        std::printf("Packages location: %s\n", *rec.Location);
    // Releases what the decode allocated inside rec. It has to follow the last print, as the
    // strings printed above belong to the record.
    parcel_free_indirections(&rec, &show_version_info_parcel);
    return 0;
}

uint64_t instcmd_parse_show_install_request()
{
    swlog("Show install request command started\n");
    current_install_operation rec{};
    // Read quietly because view_unread chooses the message: a plain read_view would already have
    // printed its own line for the no-data case.
    if (uint64_t rc = read_view_quietly("instcmd_parse_show_install_request", numbered("request/"), rec,
                                        current_install_operation_parcel);
        rc != 0)
        return view_unread(rc, numbered("request/"));
    std::printf("%s\n", text(rec.CurrInstOper));
    parcel_free_indirections(&rec, &current_install_operation_parcel);
    return 0;
}

// Words are counted from "show": w[3] is the log id, w[4] and w[5] the optional keys. A non-zero
// id reads one item; id 0 walks the data list and prints every log in it.
uint64_t instcmd_parse_show_install_log(uint32_t n, char **w)
{
    const char *fn = "instcmd_parse_show_install_log";
    if (n < 4) {
        std::fprintf(stderr, "ERROR: Invalid number of argument: argc=%d\n", static_cast<int>(n + 1));
        // The 1 added stands for the program name, which the words passed here leave out: "show
        // install log" has n = 3 and is reported as argc=4.
        return RC_BAD_ARGC;
    }
    // Without the two keys: the summary filter, oldest log first. The id is
    // a whole number: any other word would read as another log.
    char *end = nullptr;
    // strtol reports overflow through errno only and does not clear it on success, so a value left
    // by an earlier call would otherwise refuse a good id.
    errno = 0;
    // Base 0 also takes hexadecimal and octal: "0x10" is 16 and "010" is 8. The path is built from
    // the number and not from the word, so "0x10" reads "log/16/brief/brief".
    long id = std::strtol(w[3], &end, 0);
    // In order: no digits at all (an empty word), trailing characters as in "12abc", overflow of
    // long, a negative id, and one above 2147483647.
    if (end == w[3] || *end != '\0' || errno != 0 || id < 0 || id > INT32_MAX) {
        std::fprintf(stderr, "ERROR: Invalid argument %d: %s\n", 3, w[3]);
        return RC_BAD_ARGC;
    }
    // A missing word becomes "brief" in its own position, so the path keeps its four elements:
    // "show install log 0 reverse" has n = 5 and gives "log/0/reverse/brief".
    std::string path =
        "log/" + std::to_string(id) + "/" + (n > 4 ? w[4] : k_default_key) + "/" + (n > 5 ? w[5] : k_default_key);
    Bound b;
    if (uint64_t rc = bind(b, fn); rc != 0)
        return told(rc, path);
    // One record serves both branches. In the list loop it is decoded into again for each entry,
    // so its allocations are released after each print and before the next decode.
    install_log rec{};
    if (id != 0) {
        if (uint64_t rc = read_item(b.conn, path, fn, &rec, install_log_parcel); rc != 0)
            return told(rc, path);
        std::printf("%s\n", text(rec.Log));
        parcel_free_indirections(&rec, &install_log_parcel);
        return 0;
    }
    // Starts at -1 so that the "No install operation performed" text depends on the library having
    // reported a count of 0, not on a count left unset.
    int32_t count = -1;
    regtree_datalist_t *list = nullptr;
    uint32_t rc = regtree_datalist(b.conn, path.c_str(), nullptr, &count, &list, 0);
    if (rc != 0) {
        swlog("ERROR: %s regtree_datalist failed, rc=%ld(%s)", fn, static_cast<long>(rc), rcode_strerror(rc));
        regtree_datalist_free(list);
        return told(rc, path);
    }
    if (count == 0)
        std::printf("No install operation performed\n");
    rc = regtree_datalist_start(list);
    if (rc != 0)
        swlog("ERROR: %s regtree_datalist_start failed, rc=%ld(%s)", fn, static_cast<long>(rc), rcode_strerror(rc));
    while (rc == 0) {
        const char *name = nullptr;
        uint32_t kind = 0, len = 0;
        const void *buf = nullptr;
        // The loop is steered by the entries, not by count: success with a null name marks the end
        // of the list and leaves rc at 0, while a failing code ends it as an error.
        rc = regtree_datalist_next(list, &name, &kind, &buf, &len, 0);
        if (rc != 0) {
            swlog("ERROR: %s regtree_datalist_next failed, rc=%ld(%s)", fn, static_cast<long>(rc), rcode_strerror(rc));
            break;
        }
        if (name == nullptr)
            break;
        // The entry's buffer is not freed here, unlike the one regtree_item_get hands out.
        rc = parcel_decode(buf, len, &rec, &install_log_parcel);
        if (rc != 0) {
            swlog("ERROR: %s parcel_decode failed, rc=%ld(%s)", fn, static_cast<long>(rc), rcode_strerror(rc));
            break;
        }
        std::printf("%s\n", text(rec.Log));
        parcel_free_indirections(&rec, &install_log_parcel);
    }
    // Every way out of the loop meets here, so the list is freed once. Entries printed before a
    // failure stay on the screen, and the failing code is returned.
    regtree_datalist_free(list);
    return rc;
}

// The node blocks of the active and committed views.
template <typename Td, typename Row>
uint64_t show_nodes(const char *fn, const char *start, const char *item, const parcel_descriptor &desc, auto Td::*list,
                    int32_t Row::*count, char *Row::*pkgs, const char *count_fmt, const char *no_entry)
{
    swlog("%s", start);
    Td rec{};
    if (uint64_t rc = read_view_quietly(fn, numbered(item), rec, desc); rc != 0)
        return view_unread(rc, numbered(item));
    // list, count and pkgs are pointers to members: rec.*list is the table, r.*count and r.*pkgs
    // are cells of a row. They let the active and committed records, whose field names differ,
    // share this body.
    if ((rec.*list).count == 0)
        std::printf("%s", no_entry);
    for (uint32_t i = 0; i < (rec.*list).count; ++i) {
        const Row &r = (rec.*list).items[i];
        // An error text takes the place of that node's whole block; the nodes after it are still
        // printed.
        if (!empty(r.ErrorMessage)) {
            std::printf("%s\n", r.ErrorMessage);
            continue;
        }
        std::printf("Node %s [%s]\n", text(r.Location), text(r.NodeType));
        std::printf("  Boot Partition: %s\n", text(r.BootPartitionName));
        // count_fmt must hold exactly one %d, which the compiler cannot check through a parameter.
        // The formats passed in end without a line break, so the package text goes on from the
        // count's line unless it starts with a break itself.
        std::printf(count_fmt, static_cast<int>(r.*count));
        std::printf("%s\n", text(r.*pkgs));
    }
    // The rows just printed live in memory owned by rec, so this must stay after the loop.
    parcel_free_indirections(&rec, &desc);
    return 0;
}

// The first entry of a summary; an empty list prints nothing.
template <typename Td, typename Row>
uint64_t instcmd_get_summary_pkgs(const char *start, const char *item, const parcel_descriptor &desc, auto Td::*list,
                                  int32_t Row::*count, char *Row::*pkgs, const char *count_fmt)
{
    swlog("%s", start);
    Td rec{};
    if (uint64_t rc = read_view_quietly("instcmd_get_summary_pkgs", numbered(item), rec, desc); rc != 0)
        return view_unread(rc, numbered(item));
    // The test also guards items[0], which an empty list does not have.
    if ((rec.*list).count > 0) {
        const Row &r = (rec.*list).items[0];
        if (!empty(r.ErrorMessage)) {
            std::printf("%s\n", r.ErrorMessage);
        } else {
            // Here the callers' formats do end in a line break, unlike those given to show_nodes,
            // so the package text starts on its own line.
            std::printf(count_fmt, static_cast<int>(r.*count));
            std::printf("%s\n", text(r.*pkgs));
        }
    }
    parcel_free_indirections(&rec, &desc);
    return 0;
}

uint64_t instcmd_parse_show_install_active(bool summary)
{
    // The summary and the full view decode into the same record type with the same descriptor.
    // They differ in the path read ("act_summary/0" against "active/0") and in how many rows are
    // printed: the first, or all of them.
    if (summary)
        return instcmd_get_summary_pkgs<instmgr_tolv_show_inst_act_td, instmgr_tolv_show_inst_act_row>(
            "show install active summary command started\n", "act_summary/", instmgr_tolv_show_inst_act_td_parcel,
            &instmgr_tolv_show_inst_act_td::ActivePackageInfo, &instmgr_tolv_show_inst_act_row::NumberOfActivePackages,
            &instmgr_tolv_show_inst_act_row::ActivePackages, "    Active Packages: %d\n");
    return show_nodes<instmgr_tolv_show_inst_act_td, instmgr_tolv_show_inst_act_row>(
        "instcmd_parse_show_install_active", "Show install active command started\n", "active/",
        instmgr_tolv_show_inst_act_td_parcel, &instmgr_tolv_show_inst_act_td::ActivePackageInfo,
        &instmgr_tolv_show_inst_act_row::NumberOfActivePackages, &instmgr_tolv_show_inst_act_row::ActivePackages,
        "  Active Packages: %d", "Unable to process request (possible install operation is going on)\n");
}

uint64_t instcmd_parse_show_install_committed(bool summary)
{
    // Built like the active command, with the committed record's own members. A column added to
    // show_nodes or to the summary template must therefore exist in both row types.
    if (summary)
        return instcmd_get_summary_pkgs<instmgr_tolv_show_inst_commit_td, instmgr_tolv_show_inst_commit_row>(
            "show install committed summary command started\n", "comm_summary/",
            instmgr_tolv_show_inst_commit_td_parcel, &instmgr_tolv_show_inst_commit_td::CommittedPackageInfo,
            &instmgr_tolv_show_inst_commit_row::NumberOfCommittedPackages,
            &instmgr_tolv_show_inst_commit_row::CommittedPackages, "    Committed Packages: %d\n");
    return show_nodes<instmgr_tolv_show_inst_commit_td, instmgr_tolv_show_inst_commit_row>(
        "instcmd_parse_show_install_committed", "INFO: Show install commit command started\n", "committed/",
        instmgr_tolv_show_inst_commit_td_parcel, &instmgr_tolv_show_inst_commit_td::CommittedPackageInfo,
        &instmgr_tolv_show_inst_commit_row::NumberOfCommittedPackages,
        &instmgr_tolv_show_inst_commit_row::CommittedPackages, "  Committed Packages: %d",
        "Unable to process request (possible install operation going on.)");
}

// A superseded view's read; a failed one says so to the user.
template <typename Rec>
uint64_t read_superseded(const char *fn, const char *item, Rec &rec, const parcel_descriptor &desc)
{
    // Read quietly: the text below goes to standard output in place of the usual error line, and
    // the reason is left to the log. The code still goes back to the caller.
    uint64_t rc = read_view_quietly(fn, numbered(item), rec, desc);
    if (rc != 0)
        std::printf("%s", "Unable to process request...Try again");
    return rc;
}

uint64_t instcmd_parse_show_superseded_summary()
{
    swlog("show install superseded summary command started\n");
    install_log rec{};
    if (uint64_t rc = read_superseded("instcmd_parse_show_superseded_summary", "sup_summary/", rec, install_log_parcel);
        rc != 0)
        return rc;
    swlog("raw_item.log is %s\n", text(rec.Log));
    // The text is printed as it came, with no line break added, unlike the entries of the log
    // view.
    std::printf("%s", text(rec.Log));
    parcel_free_indirections(&rec, &install_log_parcel);
    return 0;
}

uint64_t instcmd_get_superseded_pkgs()
{
    swlog("show install superseded command started\n");
    instmgr_show_inst_sup_td rec{};
    if (uint64_t rc =
            read_superseded("instcmd_get_superseded_pkgs", "superseded/", rec, instmgr_show_inst_sup_td_parcel);
        rc != 0)
        return rc;
    if (rec.SupersededPackageInfo.count == 0)
        std::printf("Unable to process request (possible install operation is going on)\n");
    for (uint32_t i = 0; i < rec.SupersededPackageInfo.count; ++i) {
        const instmgr_show_inst_sup_row &r = rec.SupersededPackageInfo.items[i];
        // As in show_nodes, a node's error replaces its block and the loop goes on. This view has
        // a separate body because its row type and indentation differ.
        if (!empty(r.ErrorMessage)) {
            std::printf("%s\n", r.ErrorMessage);
            continue;
        }
        std::printf(" Node %s [%s]\n", text(r.Location), text(r.NodeType));
        std::printf("    Boot Partition: %s\n", text(r.BootPartitionName));
        std::printf("    Superseded Packages: %d", static_cast<int>(r.NumberOfPackages));
        std::printf("%s\n", text(r.SupersededPackages));
    }
    parcel_free_indirections(&rec, &instmgr_show_inst_sup_td_parcel);
    return 0;
}

uint64_t instcmd_parse_show_install_prepare()
{
    swlog("INFO: Show install prepare command started\n");
    instmgr_show_install_prepare rec{};
    // The final true puts the path into the log line when the get fails; the other views leave it
    // out.
    if (uint64_t rc = read_view("instcmd_parse_show_install_prepare", numbered("prepare/"), rec,
                                instmgr_show_install_prepare_parcel, true);
        rc != 0)
        return rc;
    // Prints through "%s" so that a percent sign in the daemon's text is not taken as a format. It
    // adds no line break, so the layout rests on the breaks inside the fields.
    auto print = [](const char *t) {
        if (!empty(t))
            std::printf("%s", t);
    };
    // This text excludes all the rest: when it is set, the package lists and the messages of the
    // record are not looked at.
    if (!empty(rec.NoPrepareDone)) {
        std::printf("%s", rec.NoPrepareDone);
    } else {
        print(rec.PreparedBootImage);
        print(rec.PreparedBootPartition);
        print(rec.RestartType);
        if (rec.RpmList.count > 0) {
            std::printf("Prepared Packages:\n");
            // Entries whose text starts with the four characters "INSP" are left out. The heading
            // depends on the list's count alone, so it appears even if every entry is skipped.
            for (uint32_t i = 0; i < rec.RpmList.count; ++i)
                if (std::strncmp(text(rec.RpmList.items[i].package), "INSP", 4) != 0)
                    print(rec.RpmList.items[i].package);
        }
        // Independent of the list above: a record that fills both lists shows the heading twice,
        // once over each.
        if (rec.PackageList.count > 0) {
            std::printf("Prepared Packages:\n");
            for (uint32_t i = 0; i < rec.PackageList.count; ++i)
                print(rec.PackageList.items[i].package);
        }
        print(rec.ActivateMessage);
        print(rec.PrepareCleanMessage);
        print(rec.ErrorMessage);
    }
    parcel_free_indirections(&rec, &instmgr_show_install_prepare_parcel);
    return 0;
}

uint64_t instcmd_parse_show_install_package(uint32_t n, char **w)
{
    if (n < 4) {
        std::fprintf(stderr, "ERROR: Invalid number of argument: argc=%d\n", static_cast<int>(n + 1));
        return RC_BAD_ARGC;
    }
    swlog("Show install package started\n");
    // Goes to standard error, which keeps standard output to the package text alone, for instance
    // when it is redirected.
    std::fprintf(stderr, "This may take a while ...\n");
    Bound b;
    if (uint64_t rc = bind(b, "instcmd_parse_show_install_package"); rc != 0)
        return rc;
    // The name is one path element: encoded, as every text key (the daemon
    // decodes it; a name without characters to encode stays as it is).
    char *encoded = nullptr;
    if (uint32_t rc = regtree_string_encode(w[3], &encoded, nullptr); rc != 0) {
        swlog("ERROR: %s regtree_string_encode failed, rc=%ld(%s)", "instcmd_parse_show_install_package",
              static_cast<long>(rc), rcode_strerror(rc));
        std::fprintf(stderr, "ERROR: Could not retrieve information for package %s\n", w[3]);
        return rc;
    }
    // For a name that encodes to itself, "show install package foo detail" reads
    // "package/foo/detail", and without the last word "package/foo/brief". The string copies the
    // encoded name, so the buffer can be freed right after.
    std::string path = std::string("package/") + encoded + "/" + (n > 4 ? w[4] : k_default_key);
    std::free(encoded);
    install_log rec{};
    if (uint64_t rc = read_item(b.conn, path, "instcmd_parse_show_install_package", &rec, install_log_parcel);
        rc != 0) {
        // Names the package the user typed rather than the encoded path, so told is not used;
        // read_item has already logged the code.
        std::fprintf(stderr, "ERROR: Could not retrieve information for package %s\n", w[3]);
        return rc;
    }
    std::printf("%s", text(rec.Log));
    parcel_free_indirections(&rec, &install_log_parcel);
    return 0;
}

uint64_t instcmd_parse_show_install_which(uint32_t n, char **w)
{
    const char *fn = "instcmd_parse_show_install_which";
    if (n < 4) {
        std::fprintf(stderr, "ERROR: Error: Incomplete command\n");
        std::fprintf(stderr, "ERROR: Usage: show install which <filename>\n");
        return RC_BAD_ARGC;
    }
    // A name that climbs with ".." leaves the place the node's files have:
    // the daemon refuses it, and so it is refused here in words.
    for (const char *p = w[3]; (p = std::strstr(p, "..")) != nullptr; p += 2)
        if ((p == w[3] || p[-1] == '/') && (p[2] == '\0' || p[2] == '/')) {
            // Only a whole path element counts: "/a/../b" and a lone ".." are refused, while
            // "a..b" and "..." pass. p[-1] is read only when p is past the start of the word.
            std::fprintf(stderr, "ERROR: Invalid file name %s: \"..\" is not allowed\n", w[3]);
            return RC_BAD_ARGC;
        }
    swlog("Show install which started\n");
    Bound b;
    // This command makes the library calls itself instead of using bind and read_item, because it
    // also prints the name and code of the failing step on standard error.
    if (uint32_t rc = instcmd_regtree_bind(&b.conn, k_root, 0, REGTREE_LIBRARY_MARKER); rc != 0) {
        swlog("ERROR: %s regtree_bind failed, rc=%ld", fn, static_cast<long>(rc));
        std::fprintf(stderr, "ERROR: ERROR: %s regtree_bind failed, rc=%ld", fn, static_cast<long>(rc));
        return rc;
    }
    char *encoded = nullptr;
    uint32_t len = 0;
    if (uint32_t rc = regtree_string_encode(w[3], &encoded, &len); rc != 0) {
        swlog("ERROR: %s regtree_string_encode failed, rc=%ld(%s)", fn, static_cast<long>(rc), rcode_strerror(rc));
        std::fprintf(stderr, "ERROR: ERROR: %s regtree_string_encode failed, rc=%ld(%s)", fn, static_cast<long>(rc),
                     rcode_strerror(rc));
        return rc;
    }
    // Same form as the package view: the encoded file name, then the word given or "brief".
    std::string path = std::string("which/") + encoded + "/" + (n > 4 ? w[4] : k_default_key);
    std::free(encoded);
    void *buf = nullptr;
    uint32_t blen = 0;
    uint32_t rc = regtree_item_get(b.conn, path.c_str(), REGTREE_KIND_PARCEL, &buf, &blen, 0);
    if (rc != 0) {
        swlog("ERROR: %s regtree_item_get failed, rc=%ld(%s)", fn, static_cast<long>(rc), rcode_strerror(rc));
        std::fprintf(stderr, "ERROR: ERROR: %s regtree_item_get failed, rc=%ld(%s)\n", fn, static_cast<long>(rc),
                     rcode_strerror(rc));
        std::free(buf);
        return rc;
    }
    install_log rec{};
    rc = parcel_decode(buf, blen, &rec, &install_log_parcel);
    std::free(buf);
    if (rc != 0) {
        swlog("ERROR: %s parcel_decode failed, rc=%ld(%s)", fn, static_cast<long>(rc), rcode_strerror(rc));
        std::fprintf(stderr, "ERROR: ERROR: %s parcel_decode failed, rc=%ld(%s)", fn, static_cast<long>(rc),
                     rcode_strerror(rc));
        return rc;
    }
    std::printf("%s\n", text(rec.Log));
    parcel_free_indirections(&rec, &install_log_parcel);
    return 0;
}

// The display text of an enumerator: false after logging a failed lookup.
bool enum_text(const char *name, int32_t value, parcel_desc_handle_t h, const parcel_descriptor &desc, const char **out)
{
    // name is the enumeration's prefix and value the number to look up. h must have been loaded
    // for this same desc, whose version is passed along; the callers use one descriptor for both.
    // After false they do not read *out.
    uint32_t rc = parcel_get_enum(name, desc.major, desc.minor, value, h, out);
    if (rc != 0) {
        swlog("Cannot get parcel enum. rc(%ld):%s\n", static_cast<long>(rc), rcode_strerror(rc));
        return false;
    }
    return true;
}

uint64_t instcmd_parse_show_install_issustage()
{
    isd_stage_info rec{};
    if (uint64_t rc = read_view("instcmd_parse_show_install_issustage", "issu/stage", rec, isd_stage_info_parcel);
        rc != 0)
        return rc;
    // The record holds bare numbers for its states; their names come from the descriptions, loaded
    // once the read has succeeded. A failed load has already printed its reason, so the command
    // just ends.
    parcel_desc_handle_t h = instcmd_load_parcel_descriptions(&isd_stage_info_parcel);
    if (h == nullptr) {
        swlog("parcel handler is a NULL pointer\n");
        return 0;
    }
    const char *t = nullptr;
    // t is reused for each lookup, so every name is printed before the next one is fetched. A
    // number without a name ends the output there, with the lines above it kept.
    if (!enum_text("isd_state_et_", rec.State, h, isd_stage_info_parcel, &t))
        return 0;
    std::printf("%-24s: %-20s\n", "Current status", t);
    std::printf("%-24s: %d%%\n%-24s: %-20d\n%-24s: %-20d\n", "Percentage complete", static_cast<int>(rec.Percentage),
                "ISSU node count", static_cast<int>(rec.ISSUNodeCnt), "ISSU ready node count",
                static_cast<int>(rec.ISSUReadyNodeCnt));
    if (!enum_text("isd_issu_status_et_", rec.ISSUStatus, h, isd_stage_info_parcel, &t))
        return 0;
    std::printf("%-24s: %-20s\n", "ISSU status", t);
    if (!enum_text("isd_error_et_", rec.ISSUError, h, isd_stage_info_parcel, &t))
        return 0;
    std::printf("%-24s: %-20s\n", "ISSU error", t);
    return 0;
}

uint64_t instcmd_parse_show_install_issu_inv()
{
    const char *fn = "instcmd_parse_show_install_issu_inv";
    Bound b;
    if (uint64_t rc = bind(b, fn); rc != 0)
        return rc;
    int32_t count = -1;
    regtree_datalist_t *list = nullptr;
    // The view's path ends in a number key that it does not use.
    uint32_t rc = regtree_datalist(b.conn, "issu/inventory/0", nullptr, &count, &list, 0);
    if (rc == 0)
        rc = regtree_datalist_start(list);
    if (rc != 0) {
        swlog("ERROR: %s regtree_item_get failed, rc=%ld(%s)", fn, static_cast<long>(rc), rcode_strerror(rc));
        regtree_datalist_free(list);
        return rc;
    }
    // One zeroed row is allocated and decoded into again for every node. From here on, each way
    // out has to free both the row and the list.
    auto *row = static_cast<isd_inv_info *>(std::calloc(1, sizeof(isd_inv_info)));
    if (row == nullptr) {
        regtree_datalist_free(list);
        return RC_NOMEM_ROW;
    }
    parcel_desc_handle_t h = instcmd_load_parcel_descriptions(&isd_inv_info_parcel);
    if (h == nullptr) {
        swlog("parcel handler is a NULL pointer\n");
        regtree_datalist_free(list);
        std::free(row);
        return 0;
    }
    const std::string rule(90, '=');
    std::printf("%s\n", rule.c_str());
    std::printf(" Node                   Card Type        ISSU Role       Node Role       Node-Status\n");
    std::printf("%s\n", rule.c_str());
    // Bounded by the reported count, unlike the log loop, which runs to the null name. A count of
    // 0 or less skips the loop, and the table then has a header and a closing rule.
    for (int32_t i = 0; i < count; ++i) {
        const char *name = nullptr;
        uint32_t kind = 0, len = 0;
        const void *buf = nullptr;
        rc = regtree_datalist_next(list, &name, &kind, &buf, &len, 0);
        if (rc != 0 || name == nullptr) {
            swlog("ERROR: %s regtree_item_get failed, rc=%ld(%s)", fn, static_cast<long>(rc), rcode_strerror(rc));
            break;
        }
        rc = parcel_decode(buf, len, row, &isd_inv_info_parcel);
        if (rc != 0) {
            swlog(" %s parcel_decode failed, rc=%ld(%s)", fn, static_cast<long>(rc), rcode_strerror(rc));
            break;
        }
        char node[256] = {};
        // A failed conversion and an empty name are treated alike, so the column always has a text
        // before the id in brackets.
        if (nodeid_to_str_external(static_cast<uint32_t>(row->NodeID), node, sizeof node) != 0 || node[0] == '\0')
            std::snprintf(node, sizeof node, "N/A");
        // Joins the name and the hexadecimal id: a node id of 256 without a name shows as
        // "N/A(0x100)". An unsigned of 32 bits needs at most 8 digits, well within the 16 bytes.
        std::string shown = std::string(node) + "(0x" + [&] {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(row->NodeID));
            return std::string(hex);
        }() + ")";
        const char *card = nullptr, *issu_role = nullptr, *role = nullptr, *state = nullptr;
        // All four names are looked up before the first column is printed, so a failed lookup ends
        // the table between rows and not in the middle of one.
        if (!enum_text("card_type_et_", row->NodeType, h, isd_inv_info_parcel, &card) ||
            !enum_text("issu_node_role_et_", row->ISSUNodeRole, h, isd_inv_info_parcel, &issu_role) ||
            !enum_text("node_role_et_", row->NodeRole, h, isd_inv_info_parcel, &role) ||
            !enum_text("issudir_node_status_et_", row->NodeState, h, isd_inv_info_parcel, &state))
            break;
        // The widths pad but do not cut: a node text longer than 24 characters pushes the rest of
        // its row to the right of the headings.
        std::printf("%-24s", shown.c_str());
        std::printf("%-16s", card);
        std::printf(" %-15s ", issu_role);
        std::printf("%-15s", role);
        std::printf("%s\n", state);
    }
    if (count == 0)
        std::printf("ISSU inventory is empty\n");
    std::printf("\n%s\n", rule.c_str());
    regtree_datalist_free(list);
    std::free(row);
    return 0;
}

uint64_t show_issu(uint32_t n, char **w)
{
    // Checked before the words, so on any other role even an incomplete command gets this answer.
    // Nothing is read from the daemon in that case.
    if (issul_get_issu_role() != 1) {
        std::printf("Please execute command from primary VM\n");
        return RC_BAD_ARGC;
    }
    if (n >= 4 && std::strcmp(w[3], "stage") == 0)
        return instcmd_parse_show_install_issustage();
    if (n >= 4 && std::strcmp(w[3], "inventory") == 0)
        return instcmd_parse_show_install_issu_inv();
    std::fprintf(stderr, "ERROR: Invalid number of argument: argc=%d\n", static_cast<int>(n + 1));
    return RC_BAD_ARGC;
}

} // namespace

uint32_t instcmd_regtree_bind(regtree_conn_t **conn, const char *root, uint32_t mode, const char *library)
{
    (void)library;
    // The probe must come before _regtree_bind: when the library is absent the caller gets
    // REGTREE_LIB_ABSENT as an ordinary failing code and the library is not called.
    if (!g_library_found)
        g_library_found = regtree_library_present() != 0;
    if (!g_library_found)
        return REGTREE_LIB_ABSENT;
    return _regtree_bind(conn, root, mode);
}

void instcmd_regtree_unbind(regtree_conn_t *conn, const char *library)
{
    (void)library;
    // Covers a Bound whose bind failed before a connection existed, as its destructor runs all the
    // same.
    if (!g_library_found || conn == nullptr)
        return;
    _regtree_unbind(conn);
}

parcel_desc_handle_t instcmd_load_parcel_descriptions(const parcel_descriptor *desc)
{
    // Asking for another descriptor drops the cached set first, which ends the life of any handle
    // returned earlier: do not keep one across a call with a different desc.
    if (g_descriptions != nullptr && issu_inv_parcel_desc != desc) {
        parcel_unload_descriptions(g_descriptions);
        g_descriptions = nullptr;
        issu_inv_parcel_desc = nullptr;
    }
    if (g_descriptions != nullptr)
        return g_descriptions;
    parcel_desc_handle_t h = nullptr;
    uint32_t rc = parcel_load_descriptions(desc->library, desc->major, desc->minor, &h);
    // A failed load leaves the cache empty, so a later call tries again instead of returning a
    // stale handle.
    if (rc != 0) {
        std::fprintf(stderr, "Error loading parcel descriptions: %s\n", rcode_strerror(rc));
        return nullptr;
    }
    g_descriptions = h;
    issu_inv_parcel_desc = desc;
    return h;
}

uint64_t instcmd_show(uint32_t n, char **w)
{
    // Needs n to be at least 3, as w[2] is read unchecked; run() in swctl_main.cpp refuses shorter
    // commands first.
    const char *cmd = w[2];
    // Holds for exactly four words: "show install active summary" is the summary, while a fifth
    // word after it selects the full view.
    bool summary = n == 4 && std::strcmp(w[3], "summary") == 0;
    uint64_t rc = 0;
    if (std::strcmp(cmd, "version") == 0)
        rc = instcmd_parse_show_install_version();
    else if (std::strcmp(cmd, "request") == 0)
        rc = instcmd_parse_show_install_request();
    else if (std::strcmp(cmd, "log") == 0)
        rc = instcmd_parse_show_install_log(n, w);
    else if (std::strcmp(cmd, "active") == 0)
        rc = instcmd_parse_show_install_active(summary);
    else if (std::strcmp(cmd, "committed") == 0)
        rc = instcmd_parse_show_install_committed(summary);
    else if (std::strcmp(cmd, "superseded") == 0)
        rc = summary ? instcmd_parse_show_superseded_summary() : instcmd_get_superseded_pkgs();
    else if (std::strcmp(cmd, "prepare") == 0)
        rc = instcmd_parse_show_install_prepare();
    else if (std::strcmp(cmd, "package") == 0)
        rc = instcmd_parse_show_install_package(n, w);
    else if (std::strcmp(cmd, "which") == 0)
        rc = instcmd_parse_show_install_which(n, w);
    else if (std::strcmp(cmd, "issu") == 0)
        rc = show_issu(n, w);
    else
        return SWCTL_SHOW_UNKNOWN;
    std::fflush(stdout);
    // A failing code may have a lowest byte of 0; run() sets its lowest bit then, so that the exit
    // status does not read as success.
    return rc;
}
