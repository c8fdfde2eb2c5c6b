// The nodes' answers to a show fan-out: each agent answer becomes a node
// answer of its show context, kept in card order (route processors, system
// controllers, line cards, the rest; one card kind by node id); nodes that
// took the request and stayed silent get an unresponsive answer at the time
// limit, and nodes of the SDR the request did not reach an answer that says
// so; and the node answers become the rows of the answer record.
//
// Everything here runs under instmgr_sh_cmd_ctx_lock. The names the agents
// send are data: they are copied into the rows as they are, and where a
// script splits a node's package text, the text reaches it as one quoted
// word.
#include "core/instmgr_gl.h"
#include "core/ports.h"
#include "generic/instmgr_fsm_generic.h"
#include "views/instmgr_edm.h"

#include "inst_runcmd.h"
#include "inst_string_list.h"
#include "instcomm_pkgname.h"
#include "instcomm_sp.h"
#include "noderoot.h"
#include "platform.h"
#include "swd/quote.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

// The show contexts: the fan-out opens and closes them, the answers fill
// them; they stand here, with the answers, so that the two files do not
// use each other.
extern "C" {
// An answer list hangs off node_resp, and num_nodes holds the row count of the last build, which
// the free functions read back. The functions that create, fill and build use their index
// unchecked, so callers must pass one below INSTMGR_SH_CTX_MAX.
instmgr_sh_cmd_ctx_entry gl_sh_cmd_ctx[INSTMGR_SH_CTX_MAX];
}

namespace
{

// Only the reason. add_error_row puts the line naming the node in front of it and a tab and
// newline after it.
constexpr const char *k_unresponsive =
    "    Node unresponsive (possible ongoing install operation).\n    Please try command later";

// Returns malloc memory, or NULL when there is none, so the result can be released with free() by
// instmgr_sh_node_resp_free.
char *dup(const std::string &s)
{
    return strdup(s.c_str());
}

// A profile counts as present when its own field is marked, or when any presence byte inside it is
// set. Either is enough, so an answer whose inner fields are marked but whose outer field is not
// is still used.
bool swp_present(const wirec_inst_sw_profile_sdr_ext &p)
{
    const wirec_inst_sw_profile &swp = p.sdr.swp;
    if (WIREC_HAS(&p.sdr, 3))
        return true;
    for (uint8_t b : swp.present)
        if (b != 0)
            return true;
    return false;
}

// The same two-step test as swp_present, one level down: the image field's own mark, or any mark
// inside the image.
bool image_present(const wirec_inst_sw_profile &swp)
{
    if (WIREC_HAS(&swp, 2))
        return true;
    for (uint8_t b : swp.image.present)
        if (b != 0)
            return true;
    return false;
}

// The buffer starts zeroed and its last byte is forced to zero, so the text is terminated whatever
// the port writes. If the port writes nothing, the location is empty.
std::string location_of(uint32_t node_id)
{
    char buf[32] = {};
    instmgr_ports.node_name(node_id, buf, sizeof(buf));
    buf[sizeof(buf) - 1] = '\0';
    return buf;
}

// Inserts in card order, nodes of one key by their node id: the same order
// whatever the order the answers came in.
void insert_sorted(instmgr_sh_cmd_ctx_entry &c, instmgr_sh_node_resp *r)
{
    // Walks the links rather than the nodes, so putting an answer at the head, in the middle or at
    // the end takes the same two assignments. With keys 210 and 2049 in the list, a new 1198 stops
    // at the link that points to 2049 and goes in before it.
    instmgr_sh_node_resp **at = &c.node_resp;
    while (*at != nullptr &&
           ((*at)->sort_key < r->sort_key || ((*at)->sort_key == r->sort_key && (*at)->node_id < r->node_id)))
        at = &(*at)->next;
    // From here on the context's list owns the answer, and the caller must not free it.
    r->next = *at;
    *at = r;
}

// The sort key of a node that sent no answer, by the card type the platform
// knows for it (unknown: after the known ones).
uint32_t unanswered_sort_key(uint32_t node_id, const std::string &loc)
{
    uint32_t card_type = 0;
    const char *type = nullptr;
    // type stays null when the platform has no card type for the node, and also when the type has
    // no name. Both cases are then treated as unknown.
    if (platform_node_card_type(node_id, &card_type) == 0)
        type = platform_card_type_name(card_type);
    // The sort key compares upper-case prefixes, so a known type name is raised to upper case, as
    // new_resp does for the type an agent sends. The word "unknown" can stay as it is, since it
    // has to match no prefix and so falls into the last group.
    std::string upper = type != nullptr ? type : "unknown";
    if (type != nullptr)
        for (char &ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return instmgr_sh_card_sort_key(loc.c_str(), upper.c_str());
}

// A node answer that only names the node and says why it has no packages.
bool add_error_row(instmgr_sh_cmd_ctx_entry &c, uint32_t node_id, const std::string &why)
{
    // Zeroed memory gives the answer a num_of_pkg of 0, which makes the YANG builders skip it, and
    // null text pointers, which can be freed if a later step fails.
    instmgr_sh_node_resp *r = static_cast<instmgr_sh_node_resp *>(std::calloc(1, sizeof(instmgr_sh_node_resp)));
    if (r == nullptr) {
        INSTMGR_LOG("%d: mem alloc failed for node_resp.\n", __LINE__);
        return false;
    }
    std::string loc = location_of(node_id);
    // For a node called 0/1 the text is "Node 0/1 ", a newline, the reason, then a tab and a
    // newline.
    std::string err = "Node " + loc + " \n" + why + "\t\n";
    r->node_id = node_id;
    r->sort_key = unanswered_sort_key(node_id, loc);
    r->error_msg = dup(err);
    // The other texts are empty rather than null. The node is named only inside error_msg, so a
    // search by a real location does not match this answer.
    r->location = strdup("");
    r->node_type = strdup("");
    r->boot_partition_name = strdup("");
    r->packages = strdup("");
    if (r->error_msg == nullptr || r->location == nullptr || r->node_type == nullptr ||
        r->boot_partition_name == nullptr || r->packages == nullptr) {
        // The answer is not in the list yet, so it is freed here. Texts that failed to allocate
        // are null, which free() accepts.
        instmgr_sh_node_resp_free(r);
        INSTMGR_LOG("%d: mem alloc failed for node_resp.\n", __LINE__);
        return false;
    }
    insert_sorted(c, r);
    return true;
}

// Both fill functions ask this before adding an answer. That keeps them from giving a node a
// second one, even when they are run again on the same context.
bool has_answer(const instmgr_sh_cmd_ctx_entry &c, uint32_t node_id)
{
    for (const instmgr_sh_node_resp *r = c.node_resp; r != nullptr; r = r->next)
        if (r->node_id == node_id)
            return true;
    return false;
}

// Bounded by the array size as well as by the count, so a count larger than the table does not
// read past its end.
bool reported_down(uint32_t node_id)
{
    for (uint32_t i = 0; i < gl.node_down_cnt && i < INSTMGR_NODE_DOWN_MAX; ++i)
        if (gl.node_down_id[i] == node_id)
            return true;
    return false;
}

// The common part of an answer: location, card type and sort key. NULL when
// the answer has no profile.
instmgr_sh_node_resp *new_resp(const wirec_instmsg_agt_msg *msg, bool sorted)
{
    // The profile is not looked at here: the callers test it with swp_present first. NULL from
    // this function means that memory ran out. On success the caller owns the answer until
    // insert_sorted takes it, and has still to set the partition, the packages and their number.
    instmgr_sh_node_resp *r = static_cast<instmgr_sh_node_resp *>(std::calloc(1, sizeof(instmgr_sh_node_resp)));
    if (r == nullptr) {
        INSTMGR_LOG("%d: mem alloc failed for node_resp.\n", __LINE__);
        return nullptr;
    }
    r->node_id = msg->node_id;
    std::string loc = location_of(msg->node_id);
    INSTMGR_LOG("Response received from %s\n", loc.c_str());
    r->location = dup(loc);
    if (WIREC_HAS(msg, 9) && msg->node_type != nullptr) {
        r->node_type = strdup(msg->node_type);
        // The prefixes that instmgr_sh_card_sort_key looks for are upper case, so the type must be
        // converted before the key is worked out.
        if (r->node_type != nullptr)
            instcomm_convert_to_uppercase(r->node_type);
        r->sort_key = sorted ? instmgr_sh_card_sort_key(r->location, r->node_type) : 0;
    } else {
        INSTMGR_LOG("node type is not received.\n");
        r->node_type = strdup("UNKNOWN");
        // Key 0 puts an answer without a card type in front of those with a larger key. This
        // differs from a silent node of unknown type, whose key starts at 3000.
        r->sort_key = 0;
    }
    if (r->location == nullptr || r->node_type == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        instmgr_sh_node_resp_free(r);
        return nullptr;
    }
    return r;
}

// The result is borrowed: it points into the message or at a constant, so it must not be freed and
// must be copied before the message goes away. error_line is used as the log format and gets one
// integer, so it must hold exactly one %d.
const char *text_or_unknown(bool has, const char *text, const char *error_line)
{
    if (has && text != nullptr)
        return text;
    INSTMGR_LOG(error_line, __LINE__);
    return "UNKNOWN";
}

// A flag whose presence mark is missing counts as not set, whatever value it holds. The same goes
// for superseded.
bool is_sp_pkg(const wirec_inst_sw_profile_pkg &p)
{
    return WIREC_HAS(&p, 8) && p.sp_flag != 0;
}

bool superseded(const wirec_inst_sw_profile_pkg &p)
{
    return WIREC_HAS(&p, 6) && p.superseded != 0;
}

// The ':'-separated names a swtasks sub-command prints for a node's text,
// at most `max` of them; false when the script fails.
bool run_split(const char *cmd_word, const char *text, const char *extra, uint32_t max, std::vector<std::string> &out)
{
    // Only the script path and the node's text are quoted. cmd_word and extra go into the command
    // as they stand, so they must be fixed words from this code and never text that came from an
    // agent.
    std::string cmd = swd::shell_quote(swd::root_path("/pkg/bin/swtasks.py")) + " " + cmd_word + " " +
                      swd::shell_quote(text != nullptr ? text : "");
    if (extra != nullptr)
        cmd += std::string(" ") + extra;
    // The answer is read whole, whatever the length of its names.
    std::string s;
    if (inst_runcmd_output(cmd, s) != 0)
        return false;
    // Without this, the newline that ends the script's output would become part of the last name.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    size_t start = 0;
    // Empty names are dropped and do not count towards max: "a::b:" gives a and b. Start may equal
    // the length after a trailing colon, which yields one empty name and ends the loop. Empty
    // output gives no names and still counts as success.
    while (out.size() < max && start <= s.size()) {
        size_t colon = s.find(':', start);
        std::string name = s.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!name.empty())
            out.push_back(name);
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return true;
}

// Turns the splitter's nonzero result into success. The fields it sets in p belong to the row and
// are released by free_pkg.
bool fill_pkg(instmgr_pkg_ &p, const std::string &name, const char *prefix)
{
    return instmgr_edm_split_pkg_name(name.c_str(), &p, prefix) != 0;
}

// Clearing the struct after the frees leaves no stale pointers behind, so a second call on the
// same package does nothing.
void free_pkg(instmgr_pkg_ &p)
{
    std::free(p.Name);
    std::free(p.Architecture);
    std::free(p.Version);
    std::free(p.Release);
    std::free(p.Epoch);
    p = instmgr_pkg_{};
}

// Frees the array even when count is 0. The superseded builder relies on this, because it can fail
// after allocating items and before setting the count.
void free_pkg_list(parcel_list_instmgr_pkg_ &l)
{
    for (uint32_t i = 0; i < l.count && l.items != nullptr; ++i)
        free_pkg(l.items[i]);
    std::free(l.items);
    l = {};
}

// Undoes the nested build of instmgr_yang_prepare_sh_cmd_output_lines_superseded from the inside
// out. Entries may be half built, which is why each level tests items for null as well as its
// count.
void free_sup_list(package_list_sup *l)
{
    if (l == nullptr)
        return;
    for (uint32_t i = 0; i < l->SupersededPackage.count && l->SupersededPackage.items != nullptr; ++i) {
        package_info_sup &e = l->SupersededPackage.items[i];
        free_pkg_list(e.Package);
        for (uint32_t k = 0; k < e.SupersededBy.count && e.SupersededBy.items != nullptr; ++k)
            free_pkg_list(e.SupersededBy.items[k].Packages);
        std::free(e.SupersededBy.items);
    }
    std::free(l->SupersededPackage.items);
    std::free(l);
}

uint32_t count_resp(const instmgr_sh_cmd_ctx_entry &c)
{
    uint32_t n = 0;
    for (const instmgr_sh_node_resp *r = c.node_resp; r != nullptr; r = r->next)
        ++n;
    return n;
}

// The command-line rows of every node answer.
template <typename Row, typename Fill> int32_t build_rows(uint32_t index, Row **out, Fill fill)
{
    // num_nodes belongs to the context, not to the rows. Rows from one build must therefore be
    // freed before another build runs on the same index, or the free function would work with the
    // wrong count.
    instmgr_sh_cmd_ctx_entry &c = gl_sh_cmd_ctx[index];
    *out = nullptr;
    // Reset first, so that a failed allocation leaves no count from an earlier build behind.
    c.num_nodes = 0;
    uint32_t n = count_resp(c);
    INSTMGR_LOG(" Num of nodes = %d \n", n);
    // At least one row is allocated, so a context without answers gives a non-null array with
    // num_nodes 0, and null can only mean that memory ran out.
    Row *rows = static_cast<Row *>(std::calloc(n ? n : 1, sizeof(Row)));
    if (rows == nullptr)
        return static_cast<int32_t>(INSTMGR_RC_NOMEM);
    *out = rows;
    uint32_t k = 0;
    for (const instmgr_sh_node_resp *r = c.node_resp; r != nullptr; r = r->next, ++k) {
        if (r->error_msg != nullptr && r->error_msg[0] != '\0')
            INSTMGR_LOG(" Error message: %s\n", r->error_msg);
        else
            INSTMGR_LOG(
                " Location : %s\n Node type : %s\n Boot Partition Name : %s\n Packages : %s\n Num of pkg : %d\n",
                r->location ? r->location : "", r->node_type ? r->node_type : "",
                r->boot_partition_name ? r->boot_partition_name : "", r->packages ? r->packages : "", r->num_of_pkg);
        // Counted before the row is filled. If fill fails halfway through row 2, num_nodes is
        // already 3, and the free function releases the texts that row did get; the rest are null
        // from calloc.
        c.num_nodes = static_cast<uint16_t>(k + 1);
        if (!fill(rows[k], *r)) {
            INSTMGR_LOG("Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
            // The rows built so far stay in *out on this path, so the caller has to free them
            // after an error too.
            return static_cast<int32_t>(INSTMGR_RC_NULL);
        }
    }
    return 0;
}

// A null source becomes an empty string, so a false result means only that the copy could not be
// allocated.
bool copy(char *&to, const char *from)
{
    to = strdup(from != nullptr ? from : "");
    return to != nullptr;
}

// Frees the command-line rows built for context `index` (their texts, the
// package text `pkgs` names) and the array.
template <typename Row> void free_text_rows(Row *rows, uint32_t index, char *Row::*pkgs)
{
    // The three row types share four field names and differ in the package field, which is why
    // that one comes in as a member pointer.
    if (rows == nullptr)
        return;
    // The count comes from the context, so this must run before num_nodes is changed. With an
    // index out of range the count is unknown, and only the array itself is freed.
    uint32_t n = index < INSTMGR_SH_CTX_MAX ? gl_sh_cmd_ctx[index].num_nodes : 0;
    for (uint32_t k = 0; k < n; ++k) {
        std::free(rows[k].ErrorMessage);
        std::free(rows[k].Location);
        std::free(rows[k].NodeType);
        std::free(rows[k].BootPartitionName);
        std::free(rows[k].*pkgs);
    }
    std::free(rows);
}

} // namespace

extern "C" {

// Adds the character codes of the location after its first slash to a base for the card kind.
// "0/RP0" on an RP gives 82+80+48 = 210, "0/SC0" on an SC gives 1000+198 = 1198, and "0/1" on an
// LC gives 2000+49 = 2049. The groups stay apart as long as the sum is below 1000.
uint32_t instmgr_sh_card_sort_key(const char *location, const char *card_type)
{
    if (location == nullptr || card_type == nullptr)
        return 0;
    // A location without a slash gets key 0, as null arguments do, and so sorts first.
    const char *slash = std::strchr(location, '/');
    if (slash == nullptr)
        return 0;
    // The sum ignores the order of characters: "12" and "21" both give 99. insert_sorted settles
    // such ties by node id. Bytes from 0x80 up count as negative on every platform, because of the
    // signed char cast.
    auto sum = [](const char *s) {
        uint32_t v = 0;
        for (; *s != '\0'; ++s)
            v += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)));
        return v;
    };
    // Only the first two letters are compared, and case matters, so callers pass the type in upper
    // case.
    if (std::strncmp(card_type, "RP", 2) == 0)
        return sum(slash + 1);
    if (std::strncmp(card_type, "SC", 2) == 0)
        return 1000 + sum(slash + 1);
    if (std::strncmp(card_type, "LC", 2) == 0)
        return 2000 + sum(slash + 1);
    INSTMGR_LOG("Received response from an UNKNOWN card type(%s)\n", location);
    // Here the whole location is summed, including the part before the slash, unlike the three
    // known kinds.
    return 3000 + sum(location);
}

// Does not unlink the answer or look at next. An answer that is already in a context's list must
// be taken out of it first.
void instmgr_sh_node_resp_free(instmgr_sh_node_resp *r)
{
    if (r == nullptr)
        return;
    std::free(r->error_msg);
    std::free(r->location);
    std::free(r->node_type);
    std::free(r->boot_partition_name);
    std::free(r->packages);
    std::free(r);
}

// Serves both the active and the committed shows; the message id decides which. The three active
// ids give the active form and any other id the committed one.
uint64_t instmgr_create_active_resp_str(const wirec_instmsg_agt_msg *msg, uint32_t index)
{
    instmgr_sh_cmd_ctx_entry &c = gl_sh_cmd_ctx[index];
    c.msg_type = static_cast<uint16_t>(msg->msg_id);
    if (!swp_present(msg->sw_profile)) {
        INSTMGR_LOG("%d: ERROR: response does not have needed info.\n", __LINE__);
        // Returns 0 without adding an answer. The node therefore still counts as silent, and
        // instmgr_fill_unrcvd_response will give it an unresponsive answer if the request was sent
        // to it.
        return 0;
    }
    const wirec_inst_sw_profile &swp = msg->sw_profile.sdr.swp;
    bool active = msg->msg_id == INSTMSG_SH_ACTIVE_RESP || msg->msg_id == INSTMSG_YANG_SH_ACTIVE_RESP ||
                  msg->msg_id == INSTMSG_YANG_SH_ALL_ACTIVE_RESP;
    const char *partition =
        text_or_unknown(WIREC_HAS(&swp, 1), swp.lv_name, "%d: ERROR: response does not have partition name.\n");
    const char *image =
        text_or_unknown(image_present(swp), swp.image.name, "%d: ERROR: response does not have boot image name.\n");
    const char *version =
        text_or_unknown(WIREC_HAS(&swp, 4), swp.version, "%d: ERROR: response does not have boot image version.\n");
    uint32_t pkg_cnt = WIREC_HAS(&swp, 3) ? swp.pkg_cnt : 0;
    if (!WIREC_HAS(&swp, 3))
        INSTMGR_LOG("Info: response contains no pkg\n");
    for (uint32_t k = 0; k < pkg_cnt; ++k)
        if (is_sp_pkg(swp.packages[k]))
            INSTMGR_LOG("INFO: %s is sp rpm \n", swp.packages[k].name ? swp.packages[k].name : "");
    uint32_t sp_cnt = WIREC_HAS(&swp, 6) ? swp.sp_cnt : 0;
    if (!WIREC_HAS(&swp, 6))
        INSTMGR_LOG("Info: response contains no SP\n");
    else if (sp_cnt == 0)
        INSTMGR_LOG("SPWARNING: %s SP Name not found\n", image);
    if (sp_cnt > 0) {
        if (active) {
            // Sorts the names inside the message itself. The order matters below, since the active
            // list shows only the name that ends up in slot 0.
            sort_spdescending(swp.sp_names, static_cast<int>(sp_cnt));
            INSTMGR_LOG("SPINFO: Active SP is %s\n", swp.sp_names[0]);
        } else {
            INSTMGR_LOG("SPINFO: Committed  SP count %d total cnt %d\n", sp_cnt, pkg_cnt + sp_cnt);
        }
    }
    // The strings below can throw when memory runs out. The exception is turned into a return code
    // here, so that it does not leave a function with C linkage.
    try {
        instmgr_sh_node_resp *r = new_resp(msg, true);
        if (r == nullptr)
            return INSTMGR_RC_NOMEM;
        std::string boot = partition;
        if (instmgr_manual_reload_pending(nullptr) != 0)
            boot += "    WARNING: Reload pending after install operation\n";
        std::string pkgs = "\n        " + std::string(image) + " version=" + version + " [Boot image]\n";
        uint32_t listed = 0;
        for (uint32_t k = 0; k < pkg_cnt; ++k) {
            const wirec_inst_sw_profile_pkg &p = swp.packages[k];
            // SP packages are left out because the SP names are added after this loop. Superseded
            // packages are left out of the active list only; the committed list still shows them.
            if (is_sp_pkg(p) || (active && superseded(p)))
                continue;
            pkgs += "        " + std::string(p.name ? p.name : "") + "\n";
            ++listed;
        }
        uint32_t sp_lines = active ? (sp_cnt > 0 ? 1 : 0) : sp_cnt;
        for (uint32_t k = 0; k < sp_lines; ++k)
            pkgs += "        " + std::string(swp.sp_names[k] ? swp.sp_names[k] : "") + "\n";
        // The extra one is the boot image line. Take 5 packages, one of them an SP and another
        // superseded, and 2 SP names. Active gives 3 + 1 + 1 = 5, committed gives 4 + 2 + 1 = 7.
        // The YANG active builder later uses this number as the limit on names, so it must match
        // the lines written.
        r->num_of_pkg = listed + sp_lines + 1;
        if (active)
            INSTMGR_LOG("Active Packages: %d\n", r->num_of_pkg);
        else
            INSTMGR_LOG("Committed Packages: %d", r->num_of_pkg);
        INSTMGR_LOG("Packages list: %s \n", pkgs.c_str());
        r->boot_partition_name = dup(boot);
        r->packages = dup(pkgs);
        if (r->boot_partition_name == nullptr || r->packages == nullptr) {
            instmgr_sh_node_resp_free(r);
            INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
            return INSTMGR_RC_NOMEM;
        }
        insert_sorted(c, r);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    return 0;
}

// Writes one line per superseded package, then one for each SP name after the first. As in the
// active case, an answer without a profile returns 0 and adds nothing to the list.
uint64_t instmgr_create_superseded_resp_str(const wirec_instmsg_agt_msg *msg, uint32_t index)
{
    instmgr_sh_cmd_ctx_entry &c = gl_sh_cmd_ctx[index];
    INSTMGR_LOG("msg_type is %d\n", msg->msg_id);
    c.msg_type = static_cast<uint16_t>(msg->msg_id);
    if (!swp_present(msg->sw_profile)) {
        INSTMGR_LOG("%d: ERROR: response does not have needed info.\n", __LINE__);
        return 0;
    }
    const wirec_inst_sw_profile &swp = msg->sw_profile.sdr.swp;
    const char *partition =
        text_or_unknown(WIREC_HAS(&swp, 1), swp.lv_name, "%d: ERROR: response does not have partition name.\n");
    uint32_t pkg_cnt = WIREC_HAS(&swp, 3) ? swp.pkg_cnt : 0;
    if (!WIREC_HAS(&swp, 3))
        INSTMGR_LOG("Info: response contains no pkg\n");
    uint32_t sp_cnt = WIREC_HAS(&swp, 6) ? swp.sp_cnt : 0;
    if (!WIREC_HAS(&swp, 6))
        INSTMGR_LOG("Info: response contains no SP\n");
    else if (sp_cnt == 0)
        INSTMGR_LOG("SPWARNING: %s SP Name not found\n", partition);
    // Must come before the text is built: slot 0 is named below as the SP that supersedes the
    // others.
    if (sp_cnt > 0)
        sort_spdescending(swp.sp_names, static_cast<int>(sp_cnt));
    try {
        instmgr_sh_node_resp *r = new_resp(msg, true);
        if (r == nullptr)
            return INSTMGR_RC_NOMEM;
        std::string text = "\n";
        uint32_t n = 0;
        for (uint32_t k = 0; k < pkg_cnt; ++k) {
            const wirec_inst_sw_profile_pkg &p = swp.packages[k];
            for (uint32_t s = 0; s < p.sup_cnt && p.sup_pkgs != nullptr; ++s) {
                const char *name = p.sup_pkgs[s] ? p.sup_pkgs[s] : "";
                bool in_sp = false;
                // Looks for an SP package whose name starts with this one, and leaves the
                // superseded package out if there is one. Only the length of the superseded name
                // is compared, so "abc-1.0" matches an SP package "abc-1.0.x". An empty name
                // matches any named SP package.
                for (uint32_t q = 0; q < pkg_cnt && !in_sp; ++q)
                    in_sp = is_sp_pkg(swp.packages[q]) && swp.packages[q].name != nullptr &&
                            std::strncmp(swp.packages[q].name, name, std::strlen(name)) == 0;
                if (in_sp)
                    continue;
                // A package superseded by an SP package is reported under the first SP name
                // instead of the package's own name. Without SP names the package name is used.
                const char *by = is_sp_pkg(p) && sp_cnt > 0 ? swp.sp_names[0] : (p.name ? p.name : "");
                text += "      " + std::string(name) + " is fully superseded by " + by + "\n";
                ++n;
            }
        }
        // Runs from the last name to the second. With 3 names, slot 2 and then slot 1 are reported
        // as superseded by slot 0. Stopping at 2 leaves slot 0 out and keeps the unsigned counter
        // from wrapping when sp_cnt is 0.
        for (uint32_t k = sp_cnt; k >= 2; --k) {
            text += "      " + std::string(swp.sp_names[k - 1]) + " is fully superseded by " + swp.sp_names[0] + "\n";
            ++n;
        }
        // This sentence is for the command line. num_of_pkg stays 0, which keeps the YANG builder
        // from handing the sentence to the script as if it were a list.
        if (n == 0)
            text = "\n\tNo fully superseded package(s) found on the system\n";
        r->num_of_pkg = n;
        r->boot_partition_name = strdup(partition);
        r->packages = dup(text);
        INSTMGR_LOG("Number of superseded packages: %d\n", n);
        if (r->boot_partition_name == nullptr || r->packages == nullptr) {
            instmgr_sh_node_resp_free(r);
            INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
            return INSTMGR_RC_NOMEM;
        }
        insert_sorted(c, r);
    } catch (const std::bad_alloc &) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    return 0;
}

// Goes through the nodes the request was sent to. If memory runs out it stops, and the nodes after
// that point stay without an answer.
void instmgr_fill_unrcvd_response(uint32_t index)
{
    instmgr_sh_cmd_ctx_entry &c = gl_sh_cmd_ctx[index];
    if (c.node_ids == nullptr || c.agent_sent_cnt == 0)
        return;
    for (uint32_t k = 0; k < c.agent_sent_cnt; ++k) {
        if (has_answer(c, c.node_ids[k]))
            continue;
        INSTMGR_LOG("Filling dummy response\n");
        if (!add_error_row(c, c.node_ids[k], k_unresponsive))
            return;
    }
}

// Run this after instmgr_fill_unrcvd_response. It adds an answer for any node that has none, so
// run first it would report silent nodes as unreachable, and the other function would then skip
// them.
void instmgr_fill_unreached_nodes(uint32_t index)
{
    instmgr_sh_cmd_ctx_entry &c = gl_sh_cmd_ctx[index];
    // The SDR's nodes as the inventory knows them: those up, then those it
    // reported down.
    std::vector<uint32_t> nodes;
    for (uint32_t i = 0; i < gl.node_inv_cnt && gl.node_inv_id != nullptr; ++i)
        nodes.push_back(gl.node_inv_id[i]);
    // A node may stand in both tables. It is added once, so that the loop below does not look at
    // it twice.
    for (uint32_t i = 0; i < gl.node_down_cnt && i < INSTMGR_NODE_DOWN_MAX; ++i)
        if (std::find(nodes.begin(), nodes.end(), gl.node_down_id[i]) == nodes.end())
            nodes.push_back(gl.node_down_id[i]);
    for (uint32_t id : nodes) {
        if (has_answer(c, id))
            continue;
        INSTMGR_LOG("Node %s did not get the show request\n", location_of(id).c_str());
        // The down table decides the wording, even for a node that is also in the inventory table.
        const char *why = reported_down(id) ? "    Node is down."
                                            : "    Node did not answer: its install agent cannot be reached (the "
                                              "node is down or not yet back after a reload).";
        if (!add_error_row(c, id, why))
            return;
    }
}

// Release the rows with free_tolv_show_inst_active and the same index, also when this returns an
// error. Each text in a finished row is non-null, with an empty error for nodes that answered.
int32_t instmgr_prepare_sh_cmd_output_lines_active(uint32_t index, instmgr_tolv_show_inst_act_row **rows)
{
    return build_rows(index, rows, [](instmgr_tolv_show_inst_act_row &row, const instmgr_sh_node_resp &r) {
        row.NumberOfActivePackages = static_cast<int32_t>(r.num_of_pkg);
        return copy(row.ErrorMessage, r.error_msg) && copy(row.Location, r.location) &&
               copy(row.NodeType, r.node_type) && copy(row.BootPartitionName, r.boot_partition_name) &&
               copy(row.ActivePackages, r.packages);
    });
}

int32_t instmgr_prepare_sh_cmd_output_lines_committed(uint32_t index, instmgr_tolv_show_inst_commit_row **rows)
{
    return build_rows(index, rows, [](instmgr_tolv_show_inst_commit_row &row, const instmgr_sh_node_resp &r) {
        row.NumberOfCommittedPackages = static_cast<int32_t>(r.num_of_pkg);
        return copy(row.ErrorMessage, r.error_msg) && copy(row.Location, r.location) &&
               copy(row.NodeType, r.node_type) && copy(row.BootPartitionName, r.boot_partition_name) &&
               copy(row.CommittedPackages, r.packages);
    });
}

int32_t instmgr_prepare_sh_cmd_output_lines_superseded(uint32_t index, instmgr_show_inst_sup_row **rows)
{
    return build_rows(index, rows, [](instmgr_show_inst_sup_row &row, const instmgr_sh_node_resp &r) {
        row.NumberOfPackages = static_cast<int32_t>(r.num_of_pkg);
        // ErrorMessage stays null when there is no error, whereas the active and committed rows
        // carry an empty string. Readers of this row must accept null.
        if (r.error_msg != nullptr && r.error_msg[0] != '\0' && !copy(row.ErrorMessage, r.error_msg))
            return false;
        return copy(row.Location, r.location) && copy(row.NodeType, r.node_type) &&
               copy(row.BootPartitionName, r.boot_partition_name) && copy(row.SupersededPackages, r.packages);
    });
}

// Gives the packages of the one node named by req_location, one row each, so num_nodes counts
// packages here and not nodes. No answers at all returns 1 and a missing location REGTREE_NO_DATA.
// A node that is not found or has no packages returns 0 with *rows null.
int32_t instmgr_prepare_yang_sh_cmd_output_lines_active(uint32_t index, instmgr_pkg_ **rows)
{
    instmgr_sh_cmd_ctx_entry &c = gl_sh_cmd_ctx[index];
    *rows = nullptr;
    c.num_nodes = 0;
    if (c.node_resp == nullptr) {
        INSTMGR_LOG("node_resp is NULL, returning..\n");
        return 1;
    }
    if (c.req_location == nullptr) {
        INSTMGR_LOG("DEBUG: Invalid node name\n");
        return static_cast<int32_t>(REGTREE_NO_DATA);
    }
    const instmgr_sh_node_resp *r = c.node_resp;
    // The match is on the exact text, so req_location has to be spelled as the node_name port
    // spells it.
    while (r != nullptr && (r->location == nullptr || std::strcmp(r->location, c.req_location) != 0))
        r = r->next;
    if (r == nullptr || r->num_of_pkg == 0)
        return 0;
    try {
        std::vector<std::string> names;
        // The package names exist only inside the display text built earlier, so the script has to
        // take them out of it again. num_of_pkg limits how many are accepted.
        if (!run_split("parse_pkg_str", r->packages, nullptr, r->num_of_pkg, names))
            return 1;
        for (size_t k = 0; k < names.size(); ++k)
            INSTMGR_LOG("pkg_name[%d] is %s\n", static_cast<int>(k), names[k].c_str());
        // One spare entry keeps the size above zero when the script returns no names, so null
        // means only that memory ran out.
        instmgr_pkg_ *out = static_cast<instmgr_pkg_ *>(std::calloc(names.size() + 1, sizeof(instmgr_pkg_)));
        if (out == nullptr)
            return static_cast<int32_t>(INSTMGR_RC_NOMEM);
        *rows = out;
        for (size_t k = 0; k < names.size(); ++k) {
            // Raised before the row is filled, so that free_yang_per_node_data also releases a row
            // that failed partway. *rows is already set by then, and the caller must free it on
            // error too.
            c.num_nodes = static_cast<uint16_t>(k + 1);
            if (!fill_pkg(out[k], names[k], ""))
                return 1;
        }
    } catch (const std::bad_alloc &) {
        return static_cast<int32_t>(INSTMGR_RC_NOMEM);
    }
    return 0;
}

// Builds a tree for each node: a row, its list of superseded packages, and for each of those one
// superseding package. Pointers are hooked into the tree as they are made and counts raised early,
// so after any error free_yang_show_inst_superseded can release what was built.
int32_t instmgr_yang_prepare_sh_cmd_output_lines_superseded(uint32_t index, instmgr_show_inst_superseded_row **rows)
{
    instmgr_sh_cmd_ctx_entry &c = gl_sh_cmd_ctx[index];
    *rows = nullptr;
    c.num_nodes = 0;
    if (c.node_resp == nullptr) {
        INSTMGR_LOG("node_resp is NULL, returning..\n");
        return 1;
    }
    uint32_t n = count_resp(c);
    INSTMGR_LOG(" Num of nodes = %d \n", n);
    // n is at least 1 here, because an empty list has already returned.
    instmgr_show_inst_superseded_row *out =
        static_cast<instmgr_show_inst_superseded_row *>(std::calloc(n, sizeof(instmgr_show_inst_superseded_row)));
    if (out == nullptr)
        return static_cast<int32_t>(INSTMGR_RC_NOMEM);
    *rows = out;
    uint32_t k = 0;
    try {
        for (const instmgr_sh_node_resp *r = c.node_resp; r != nullptr; r = r->next, ++k) {
            instmgr_show_inst_superseded_row &row = out[k];
            c.num_nodes = static_cast<uint16_t>(k + 1);
            if ((r->error_msg != nullptr && r->error_msg[0] != '\0' && !copy(row.Error, r->error_msg)) ||
                !copy(row.Location, r->location) || !copy(row.NodeType, r->node_type) ||
                !copy(row.BootPartitionName, r->boot_partition_name))
                return static_cast<int32_t>(INSTMGR_RC_NULL);
            row.NumberOfPackages = static_cast<int32_t>(r->num_of_pkg);
            INSTMGR_LOG("num_of_pkgs %d\n", r->num_of_pkg);
            // Allocated even for a node without packages, so that a finished row has an empty list
            // rather than a null one.
            row.Packages = static_cast<package_list_sup *>(std::calloc(1, sizeof(package_list_sup)));
            if (row.Packages == nullptr)
                return static_cast<int32_t>(INSTMGR_RC_NOMEM);
            // Covers both the nodes with an error answer and those whose text only says that
            // nothing was found. Neither has pairs to split.
            if (r->num_of_pkg == 0)
                continue;
            std::vector<std::string> sup, by;
            // The script is run twice on the same text, once for each side of "is fully superseded
            // by". The two results are matched by position only.
            if (!run_split("parse_sup_pkg", r->packages, "superseded_pkg", r->num_of_pkg, sup)) {
                INSTMGR_LOG("Failed to parse superseded string\n");
                return 1;
            }
            if (!run_split("parse_sup_pkg", r->packages, "superseded_by_pkg", r->num_of_pkg, by)) {
                INSTMGR_LOG("Failed to parse superseded_by string\n");
                return 1;
            }
            for (size_t s = 0; s < sup.size(); ++s)
                INSTMGR_LOG("sup_pkg[%d] = %s\n", static_cast<int>(s), sup[s].c_str());
            for (size_t s = 0; s < by.size(); ++s)
                INSTMGR_LOG("sup_by_pkg[%d] = %s\n", static_cast<int>(s), by[s].c_str());
            // If the lists differ in length, the surplus is dropped: 3 superseded names and 2
            // superseding ones give 2 pairs.
            size_t pairs = std::min(sup.size(), by.size());
            package_info_sup *e = static_cast<package_info_sup *>(std::calloc(pairs + 1, sizeof(package_info_sup)));
            if (e == nullptr)
                return static_cast<int32_t>(INSTMGR_RC_NOMEM);
            row.Packages->SupersededPackage = {0, e};
            for (size_t s = 0; s < pairs; ++s) {
                // Raised before the entry's own allocations, so that free_sup_list reaches an
                // entry that was only partly built.
                row.Packages->SupersededPackage.count = static_cast<uint32_t>(s + 1);
                e[s].Package.items = static_cast<instmgr_pkg_ *>(std::calloc(1, sizeof(instmgr_pkg_)));
                e[s].SupersededBy.items = static_cast<superseded_info *>(std::calloc(1, sizeof(superseded_info)));
                if (e[s].Package.items == nullptr || e[s].SupersededBy.items == nullptr)
                    return static_cast<int32_t>(INSTMGR_RC_NOMEM);
                // The inner counts are set only once both arrays exist. When just one allocation
                // worked, its count is still 0 and only the bare array is freed.
                e[s].Package.count = 1;
                e[s].SupersededBy.count = 1;
                superseded_info &si = e[s].SupersededBy.items[0];
                si.Packages.items = static_cast<instmgr_pkg_ *>(std::calloc(1, sizeof(instmgr_pkg_)));
                if (si.Packages.items == nullptr)
                    return static_cast<int32_t>(INSTMGR_RC_NOMEM);
                si.Packages.count = 1;
                // The superseding package is split with the prefix "sup: ", the superseded one
                // with none.
                if (!fill_pkg(e[s].Package.items[0], sup[s], "") || !fill_pkg(si.Packages.items[0], by[s], "sup: "))
                    return 1;
            }
        }
    } catch (const std::bad_alloc &) {
        return static_cast<int32_t>(INSTMGR_RC_NOMEM);
    }
    return 0;
}

void free_tolv_show_inst_active(instmgr_tolv_show_inst_act_row *rows, uint32_t index)
{
    free_text_rows(rows, index, &instmgr_tolv_show_inst_act_row::ActivePackages);
}

void free_tolv_show_inst_committed(instmgr_tolv_show_inst_commit_row *rows, uint32_t index)
{
    free_text_rows(rows, index, &instmgr_tolv_show_inst_commit_row::CommittedPackages);
}

void free_show_inst_superseded(instmgr_show_inst_sup_row *rows, uint32_t index)
{
    free_text_rows(rows, index, &instmgr_show_inst_sup_row::SupersededPackages);
}

// Needs the index the rows were built with, and num_nodes unchanged since then. Unlike
// free_text_rows it does not check the index, except that null rows return before it is used.
void free_yang_show_inst_superseded(instmgr_show_inst_superseded_row *rows, uint32_t index)
{
    if (rows == nullptr)
        return;
    for (uint32_t k = 0; k < gl_sh_cmd_ctx[index].num_nodes; ++k) {
        std::free(rows[k].Location);
        std::free(rows[k].NodeType);
        std::free(rows[k].BootPartitionName);
        std::free(rows[k].Error);
        free_sup_list(rows[k].Packages);
    }
    std::free(rows);
}

// num_nodes is the number of packages here, as instmgr_prepare_yang_sh_cmd_output_lines_active
// left it. It must not have been changed by another build on this index.
void free_yang_per_node_data(instmgr_pkg_ *rows, uint32_t index)
{
    if (rows == nullptr)
        return;
    for (uint32_t k = 0; k < gl_sh_cmd_ctx[index].num_nodes; ++k)
        free_pkg(rows[k]);
    std::free(rows);
}

} // extern "C"
