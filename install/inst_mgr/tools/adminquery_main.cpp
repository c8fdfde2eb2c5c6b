// adminquery: reads the administration plane's install data through the
// system database, where swdeployd serves it under "/oper/tolv-instmgr/gl/",
// and runs one command line in the administration plane through the same
// root. One word: "active", "committed" or "inactive" print that package
// view; any other word is a command line whose output is printed.
//
// Exit status: 0 when the view was printed or the command succeeded, 255 on
// every failure (no word, a failed bind, read, decode or encoding, a failed
// command, an answer that is neither success nor failure). Log lines go to
// the install log only.
#include "instcomm_log.h"
#include "operschema_records.h"
#include "parcel.h"
#include "rcode.h"
#include "regtree.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr int k_failed = 255;
constexpr const char *k_root = "/oper/tolv-instmgr/gl/";

// Set once the system database's library was found readable in this process.
bool g_library_checked = false;

void log_read_failure(uint32_t rc)
{
    instcomm_log("ERROR: regtree_item_get failed, rc=%ld(%s)\n", static_cast<long>(rc), rcode_strerror(rc));
}

void log_decode_failure(const char *fn, uint32_t rc)
{
    instcomm_log("ERROR: %s parcel_decode failed, rc=%ld(%s)\n", fn, static_cast<long>(rc), rcode_strerror(rc));
}

// Reads one item of the bound root as a parcel and decodes it into `rec`:
// 0, or the failing code (logged).
uint32_t read_record(regtree_conn_t *conn, const std::string &item, const char *fn, void *rec,
                     const parcel_descriptor &desc)
{
    void *buf = nullptr;
    uint32_t len = 0;
    uint32_t rc =
        conn != nullptr ? regtree_item_get(conn, item.c_str(), REGTREE_KIND_PARCEL, &buf, &len, 0) : REGTREE_LIB_ABSENT;
    if (rc != 0) {
        log_read_failure(rc);
        std::free(buf);
        return rc;
    }
    instcomm_log("SUCCESS: regtree_item_get succeeded\n");
    rc = parcel_decode(buf, len, rec, &desc);
    std::free(buf);
    if (rc != 0)
        log_decode_failure(fn, rc);
    return rc;
}

// Prints the rows of an active or committed view; 0 printed or nothing to
// print (logged), k_failed when the view could not be read.
template <typename Td, typename Row>
int print_nodes(regtree_conn_t *conn, const std::string &item, const parcel_descriptor &desc, auto Td::*list,
                int32_t Row::*count, char *Row::*pkgs, const char *count_fmt)
{
    Td rec{};
    if (read_record(conn, item, "show_install_cmd", &rec, desc) != 0)
        return k_failed;
    if ((rec.*list).count == 0) {
        instcomm_log("Unable to process request (possible install operation is going on)\n");
        parcel_free_indirections(&rec, &desc);
        return 0;
    }
    for (uint32_t i = 0; i < (rec.*list).count; ++i) {
        const Row &row = (rec.*list).items[i];
        if (row.ErrorMessage != nullptr && row.ErrorMessage[0] != '\0') {
            instcomm_log("%s\n", row.ErrorMessage);
            continue;
        }
        std::printf(" Node %s [%s]\n", row.Location != nullptr ? row.Location : "",
                    row.NodeType != nullptr ? row.NodeType : "");
        std::printf(count_fmt, static_cast<int>(row.*count));
        std::printf(" %s", row.*pkgs != nullptr ? row.*pkgs : "");
    }
    parcel_free_indirections(&rec, &desc);
    return 0;
}

int show_install_cmd(regtree_conn_t *conn, const char *word)
{
    instcomm_log("Entered in show_install_cmd api\n");
    std::string item = std::string(word) + "/" + "0";
    instcomm_log("Final path is: %s\n", item.c_str());
    if (std::strcmp(word, "active") == 0)
        return print_nodes<instmgr_tolv_show_inst_act_td, instmgr_tolv_show_inst_act_row>(
            conn, item, instmgr_tolv_show_inst_act_td_parcel, &instmgr_tolv_show_inst_act_td::ActivePackageInfo,
            &instmgr_tolv_show_inst_act_row::NumberOfActivePackages, &instmgr_tolv_show_inst_act_row::ActivePackages,
            "    Active Packages: %d\n");
    if (std::strcmp(word, "committed") == 0)
        return print_nodes<instmgr_tolv_show_inst_commit_td, instmgr_tolv_show_inst_commit_row>(
            conn, item, instmgr_tolv_show_inst_commit_td_parcel,
            &instmgr_tolv_show_inst_commit_td::CommittedPackageInfo,
            &instmgr_tolv_show_inst_commit_row::NumberOfCommittedPackages,
            &instmgr_tolv_show_inst_commit_row::CommittedPackages, "    Committed Packages: %d\n");
    instcomm_log("Inactive: Decoding the parcel for output\n");
    install_log rec{};
    if (read_record(conn, item, "show_install_cmd", &rec, install_log_parcel) != 0)
        return k_failed;
    std::printf(" %s", rec.Log != nullptr ? rec.Log : "");
    parcel_free_indirections(&rec, &install_log_parcel);
    return 0;
}

// Runs the command line in the administration plane and prints its output:
// 0 when it succeeded, k_failed otherwise.
int cmd_execution_in_sysadmin(regtree_conn_t *conn, const char *cmd)
{
    instcomm_log("cmd is: %s\n", cmd);
    char *encoded = nullptr;
    uint32_t encoded_len = 0;
    uint32_t rc = regtree_string_encode(cmd, &encoded, &encoded_len);
    if (rc != 0) {
        instcomm_log("regtree_string_encode failed, rc(%d): %s\n", static_cast<int>(rc), rcode_strerror(rc));
        return k_failed;
    }
    instcomm_log("encoded_str_len is: %d\n", static_cast<int>(encoded_len));
    // The shell's redirection stays outside the encoding: it reaches the
    // plane as the end of the command line.
    std::string item = std::string("command/") + encoded + " 2>&1";
    std::free(encoded);
    instcomm_log("path formed is %s\n", item.c_str());
    admin_output out{};
    rc = read_record(conn, item, "cmd_execution_in_sysadmin", &out, admin_output_parcel);
    if (rc != 0)
        return k_failed;
    instcomm_log("Decoding parcel for output\n");
    int status = k_failed;
    if (out.Error == 0 || out.Error == 1) {
        instcomm_log("error is %d\n", static_cast<int>(out.Error));
        instcomm_log("decoded_ouptut from parcel: %s\n", out.Response != nullptr ? out.Response : "");
        if (out.Response != nullptr)
            std::printf("%s", out.Response);
        status = out.Error == 0 ? 0 : k_failed;
    } else {
        instcomm_log("error is %d\n", static_cast<int>(out.Error));
    }
    parcel_free_indirections(&out, &admin_output_parcel);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argv[1] == nullptr) {
        instcomm_log("adminquery: no word given\n");
        std::fprintf(stderr, "usage: adminquery active|committed|inactive|'COMMAND LINE'\n");
        return k_failed;
    }
    const char *word = argv[1];
    regtree_conn_t *conn = nullptr;
    if (!g_library_checked)
        g_library_checked = regtree_library_present() != 0;
    if (g_library_checked) {
        uint32_t rc = _regtree_bind(&conn, k_root, REGTREE_BIND_READER);
        if (rc == 0) {
            instcomm_log("REGTREE BIND SUCCESS\n");
        } else {
            if (rc != REGTREE_LIB_ABSENT)
                instcomm_log("%s: regtree bind, %s\n", "main", rcode_strerror(rc));
            conn = nullptr;
        }
    }
    int status = 0;
    if (std::strcmp(word, "inactive") == 0 || std::strcmp(word, "committed") == 0 || std::strcmp(word, "active") == 0)
        status = show_install_cmd(conn, word);
    else
        status = cmd_execution_in_sysadmin(conn, word);
    std::fflush(stdout);
    _regtree_unbind(conn);
    return status;
}
