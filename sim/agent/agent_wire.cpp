/*
 * Converts between the codec's C records and plain C++ values in both directions. On the way out,
 * a zeroed record is filled with pointers borrowed from the value and from a Holder, a presence
 * bit is set for each field that is to travel, and encode_with turns the record into bytes. On the
 * way in, the codec fills a zeroed record through wirec_plain_alloc, the values are copied out,
 * and the record is freed with wirec_plain_free. Request differs in that it keeps its decoded
 * record for as long as the object lives. Because the outgoing records own nothing, the source
 * value and the Holder must stay alive and unchanged until encoding is done.
 */
#include "agent_wire.hpp"

#include <cstring>
#include <deque>

namespace swagent
{

Request::~Request()
{
    if (decoded_)
        wirec_instmsg_mgr_msg_free_ext(&rec_, wirec_plain_free, nullptr, 0);
}

int32_t Request::decode(const void *data, size_t size)
{
    // An object may decode more than once. The earlier record has to be released before the
    // memset, which would otherwise overwrite the only pointers to its allocations.
    if (decoded_)
        wirec_instmsg_mgr_msg_free_ext(&rec_, wirec_plain_free, nullptr, 0);
    std::memset(&rec_, 0, sizeof rec_);
    // Set before the result is known, so that the destructor or the next decode also releases a
    // record whose decoding failed part way.
    decoded_ = true;
    return wirec_instmsg_mgr_msg_decode_ext(&rec_, data, size, wirec_plain_alloc, nullptr, 0);
}

// Null entries are skipped, so the result can be shorter than pkg_count and its indexes need not
// match those of the record.
std::vector<std::string> Request::pkg_names() const
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < rec_.pkg_count; ++i)
        if (rec_.pkg_names[i] != nullptr)
            out.emplace_back(rec_.pkg_names[i]);
    return out;
}

std::string Request::profile_bytes() const
{
    if (!has(10))
        return {};
    // The first call has no buffer and only yields the length; the second writes into a string of
    // exactly that size.
    uint64_t n = wirec_inst_sw_profile_sdr_ext_encode_ext(&rec_.sw_profile, nullptr, 0, nullptr, nullptr, 0);
    std::string out(n, '\0');
    wirec_inst_sw_profile_sdr_ext_encode_ext(&rec_.sw_profile, out.data(), n, nullptr, nullptr, 0);
    return out;
}

namespace
{

// Keeps the C arrays that a record borrows while it is encoded.
struct Holder {
    // These are deques because emplace_back on a deque leaves references to earlier elements
    // valid. A record may already point into an earlier array when the next one is added.
    std::deque<std::vector<char *>> lists;
    std::deque<std::vector<wirec_inst_sw_profile_pkg>> pkgs;
    std::deque<std::vector<wirec_sp_detail>> sps;
    std::deque<std::vector<uint32_t>> nums;

    // The result points into t itself, so t must outlive the encoding; a temporary string would
    // leave the record with a dangling pointer. The cast is there because the record's fields are
    // plain char pointers.
    static char *s(const std::string &t) { return const_cast<char *>(t.c_str()); }
    char **list(const std::vector<std::string> &v, uint32_t *count)
    {
        // The array is filled completely before its address is handed out, since push_back may
        // move the elements. The Holder owns only the array of pointers, while the characters stay
        // in v.
        auto &l = lists.emplace_back();
        for (const std::string &t : v)
            l.push_back(s(t));
        *count = static_cast<uint32_t>(l.size());
        // An empty list becomes a null pointer with a count of 0.
        return l.empty() ? nullptr : l.data();
    }
};

// Fills one package entry, which must be zeroed beforehand because bits are only ever added. The
// md5 is borrowed just for the image, which is why callers can pass an empty temporary for
// ordinary packages.
void fill_pkg(Holder &h, wirec_inst_sw_profile_pkg &out, const ProfilePkg &p, bool image, const std::string &md5)
{
    out.name = Holder::s(p.name);
    WIREC_SET(&out, 1);
    out.rpms = h.list(p.rpms, &out.rpm_cnt);
    WIREC_SET(&out, 2);
    // The image carries fields 1 to 3 and stops here, so the build time, class and superseded
    // values of its ProfilePkg are not sent. Ordinary packages carry 1, 2 and 4 to 6, and 7 only
    // when sup_pkgs has entries.
    if (image) {
        out.md5 = Holder::s(md5);
        WIREC_SET(&out, 3);
        return;
    }
    out.build_time = p.build_time;
    out.pkg_class = p.pkg_class;
    out.superseded = p.superseded ? 1 : 0;
    WIREC_SET(&out, 4);
    WIREC_SET(&out, 5);
    WIREC_SET(&out, 6);
    if (!p.sup_pkgs.empty()) {
        out.sup_pkgs = h.list(p.sup_pkgs, &out.sup_cnt);
        WIREC_SET(&out, 7);
    }
}

// Builds the whole nested record in place. The image comes as a separate argument because Profile
// stores its name and rpms as loose members; the caller makes a ProfilePkg from them and must keep
// it alive until the encode, as ext points into it.
void fill_profile(Holder &h, wirec_inst_sw_profile_sdr_ext &ext, const Profile &p, const ProfilePkg &image)
{
    std::memset(&ext, 0, sizeof ext);
    wirec_inst_sw_profile_sdr &sdr = ext.sdr;
    sdr.vm_type = 3;
    WIREC_SET(&sdr, 1);
    wirec_inst_sw_profile &swp = sdr.swp;
    swp.lv_name = Holder::s(p.lv_name);
    WIREC_SET(&swp, 1);
    fill_pkg(h, swp.image, image, true, p.image_md5);
    WIREC_SET(&swp, 2);
    // The vector gets its final size at once and its entries start zeroed, so fill_pkg begins with
    // no presence bits and the entries don't move afterwards.
    auto &pk = h.pkgs.emplace_back(p.packages.size());
    for (size_t i = 0; i < p.packages.size(); ++i)
        fill_pkg(h, pk[i], p.packages[i], false, {});
    swp.packages = pk.empty() ? nullptr : pk.data();
    swp.pkg_cnt = static_cast<uint32_t>(pk.size());
    WIREC_SET(&swp, 3);
    swp.version = Holder::s(p.version);
    WIREC_SET(&swp, 4);
    if (!p.service_packs.empty()) {
        auto &sd = h.sps.emplace_back(p.service_packs.size());
        std::vector<std::string> names;
        for (size_t i = 0; i < p.service_packs.size(); ++i) {
            sd[i].sp_name = Holder::s(p.service_packs[i].name);
            sd[i].rpm_names = h.list(p.service_packs[i].rpms, &sd[i].rpm_cnt);
            WIREC_SET(&sd[i], 1);
            WIREC_SET(&sd[i], 2);
        }
        swp.sp_details = sd.data();
        swp.sp_detail_cnt = static_cast<uint32_t>(sd.size());
        WIREC_SET(&swp, 5);
        // The service pack names travel twice, inside sp_details and as this flat list.
        // profile_from reads only the details, so both must be built from the same service_packs.
        auto &l = h.lists.emplace_back();
        for (const ServicePack &sp : p.service_packs)
            l.push_back(Holder::s(sp.name));
        swp.sp_names = l.data();
        swp.sp_cnt = static_cast<uint32_t>(l.size());
        WIREC_SET(&swp, 6);
    }
    WIREC_SET(&sdr, 3);
    WIREC_SET(&ext, 1);
}

// Runs the encoder twice: if the call without a buffer returns 42, a string of 42 bytes is made
// and the second call fills it. The record must not change in between, or the size would no longer
// fit.
template <typename T, typename Enc> std::string encode_with(const T &rec, Enc enc)
{
    uint64_t n = enc(&rec, nullptr, 0, nullptr, nullptr, 0);
    std::string out(n, '\0');
    enc(&rec, out.data(), n, nullptr, nullptr, 0);
    return out;
}

// A null item becomes an empty string instead of being skipped, so the result has n entries and
// positions are kept.
std::vector<std::string> texts(char **items, uint32_t n)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n; ++i)
        out.emplace_back(items[i] ? items[i] : "");
    return out;
}

// Copies everything into owned strings and vectors, so the caller can free the record afterwards.
// Presence bits aren't consulted: absent fields read as zero or null from the zeroed record and
// end up as 0 or empty.
Profile profile_from(const wirec_inst_sw_profile_sdr_ext &ext)
{
    const wirec_inst_sw_profile &swp = ext.sdr.swp;
    Profile p;
    p.lv_name = swp.lv_name ? swp.lv_name : "";
    p.image_name = swp.image.name ? swp.image.name : "";
    p.image_md5 = swp.image.md5 ? swp.image.md5 : "";
    p.image_rpms = texts(swp.image.rpms, swp.image.rpm_cnt);
    p.version = swp.version ? swp.version : "";
    for (uint32_t i = 0; i < swp.pkg_cnt; ++i) {
        const wirec_inst_sw_profile_pkg &k = swp.packages[i];
        p.packages.push_back({k.name ? k.name : "", texts(k.rpms, k.rpm_cnt), k.build_time, k.pkg_class,
                              k.superseded != 0, texts(k.sup_pkgs, k.sup_cnt)});
    }
    for (uint32_t i = 0; i < swp.sp_detail_cnt; ++i)
        p.service_packs.push_back({swp.sp_details[i].sp_name ? swp.sp_details[i].sp_name : "",
                                   texts(swp.sp_details[i].rpm_names, swp.sp_details[i].rpm_cnt)});
    return p;
}

} // namespace

std::string encode_profile(const Profile &p)
{
    Holder h;
    wirec_inst_sw_profile_sdr_ext ext;
    // The zeros and the false only fill the struct; fill_pkg doesn't send them for an image.
    ProfilePkg image{p.image_name, p.image_rpms, 0, 0, false, {}};
    fill_profile(h, ext, p, image);
    return encode_with(ext, wirec_inst_sw_profile_sdr_ext_encode_ext);
}

std::optional<Profile> decode_profile(std::string_view bytes)
{
    wirec_inst_sw_profile_sdr_ext ext;
    std::memset(&ext, 0, sizeof ext);
    int32_t rc =
        wirec_inst_sw_profile_sdr_ext_decode_ext(&ext, bytes.data(), bytes.size(), wirec_plain_alloc, nullptr, 0);
    std::optional<Profile> out;
    if (rc == 0)
        out = profile_from(ext);
    // Runs after a failed decode too, which is why ext is zeroed first. It must come after
    // profile_from, which reads through the record's pointers.
    wirec_inst_sw_profile_sdr_ext_free_ext(&ext, wirec_plain_free, nullptr, 0);
    return out;
}

// A field is sent when its optional is engaged, whatever its value: an op_id holding 0 goes out
// with bit 3 set, while an empty optional leaves the bit clear. A new field needs matching entries
// here, in decode_reply and in omit_field.
std::string encode_reply(const Reply &r)
{
    Holder h;
    wirec_instmsg_agt_msg m;
    std::memset(&m, 0, sizeof m);
    auto set = [&m](int f) { WIREC_SET(&m, f); };
    if (r.node_id) {
        m.node_id = *r.node_id;
        set(1);
    }
    if (r.msg_id) {
        m.msg_id = *r.msg_id;
        set(2);
    }
    if (r.op_id) {
        m.op_id = *r.op_id;
        set(3);
    }
    if (r.result) {
        m.result = *r.result;
        set(4);
    }
    if (r.error_text) {
        m.error_text = Holder::s(*r.error_text);
        set(5);
    }
    if (r.swc_go) {
        wirec_instmsg_agt_swc_go &g = m.swc_go;
        g.restart_manager = r.swc_go->restart_manager;
        g.restart_agent = r.swc_go->restart_agent;
        WIREC_SET(&g, 1);
        WIREC_SET(&g, 2);
        if (!r.swc_go->proc_names.empty()) {
            g.proc_names = h.list(r.swc_go->proc_names, &g.proc_count);
            WIREC_SET(&g, 3);
        }
        if (!r.swc_go->impact_codes.empty()) {
            // r is const, so the codes are copied into an array that the Holder owns and the
            // record can point to.
            auto &n = h.nums.emplace_back(r.swc_go->impact_codes);
            g.impact_codes = n.data();
            g.impact_count = static_cast<uint32_t>(n.size());
            WIREC_SET(&g, 4);
        }
        set(6);
    }
    if (r.restart_mask) {
        m.deact_prechk.restart_mask = *r.restart_mask;
        WIREC_SET(&m.deact_prechk, 1);
        set(7);
    }
    ProfilePkg image; // borrowed by the record until it is encoded
    if (r.profile) {
        image = {r.profile->image_name, r.profile->image_rpms, 0, 0, false, {}};
        fill_profile(h, m.sw_profile, *r.profile, image);
        set(8);
    }
    if (r.node_type) {
        m.node_type = Holder::s(*r.node_type);
        set(9);
    }
    if (r.sh_ctx_index) {
        m.sh_ctx_index = *r.sh_ctx_index;
        set(10);
    }
    if (r.sh_txid) {
        m.sh_txid = *r.sh_txid;
        set(11);
    }
    if (r.agent_restart_pending) {
        m.agent_restart_pending = *r.agent_restart_pending;
        set(12);
    }
    if (r.percent) {
        m.percent = *r.percent;
        set(14);
    }
    if (r.admin_node_name) {
        m.admin_node_name = Holder::s(*r.admin_node_name);
        set(15);
    }
    if (r.progress_state) {
        m.progress_state = *r.progress_state;
        set(16);
    }
    if (r.current_action) {
        m.current_action = Holder::s(*r.current_action);
        set(17);
    }
    if (r.op_log) {
        m.op_log = Holder::s(*r.op_log);
        set(18);
    }
    return encode_with(m, wirec_instmsg_agt_msg_encode_ext);
}

// The reverse of encode_reply: an optional is engaged only if the field's bit was set, so an
// absent field stays distinct from one that holds 0 or an empty text.
std::optional<Reply> decode_reply(std::string_view bytes)
{
    wirec_instmsg_agt_msg m;
    std::memset(&m, 0, sizeof m);
    int32_t rc = wirec_instmsg_agt_msg_decode_ext(&m, bytes.data(), bytes.size(), wirec_plain_alloc, nullptr, 0);
    std::optional<Reply> out;
    if (rc == 0) {
        Reply r;
        auto has = [&m](int f) { return WIREC_HAS(&m, f) != 0; };
        if (has(1))
            r.node_id = m.node_id;
        if (has(2))
            r.msg_id = m.msg_id;
        if (has(3))
            r.op_id = m.op_id;
        if (has(4))
            r.result = m.result;
        if (has(5))
            r.error_text = m.error_text ? m.error_text : "";
        if (has(6)) {
            Reply::Go g;
            g.restart_manager = m.swc_go.restart_manager;
            g.restart_agent = m.swc_go.restart_agent;
            g.proc_names = texts(m.swc_go.proc_names, m.swc_go.proc_count);
            // The inner fields of swc_go are read without checking their own bits. An absent list
            // has a count of 0, which makes this an empty range.
            g.impact_codes.assign(m.swc_go.impact_codes, m.swc_go.impact_codes + m.swc_go.impact_count);
            r.swc_go = std::move(g);
        }
        if (has(7))
            r.restart_mask = m.deact_prechk.restart_mask;
        if (has(8))
            r.profile = profile_from(m.sw_profile);
        if (has(9))
            r.node_type = m.node_type ? m.node_type : "";
        if (has(10))
            r.sh_ctx_index = m.sh_ctx_index;
        if (has(11))
            r.sh_txid = m.sh_txid;
        if (has(12))
            r.agent_restart_pending = m.agent_restart_pending != 0;
        if (has(14))
            r.percent = m.percent;
        if (has(15))
            r.admin_node_name = m.admin_node_name ? m.admin_node_name : "";
        if (has(16))
            r.progress_state = m.progress_state;
        if (has(17))
            r.current_action = m.current_action ? m.current_action : "";
        if (has(18))
            r.op_log = m.op_log ? m.op_log : "";
        out = std::move(r);
    }
    // The Reply holds copies by now, so freeing the record doesn't touch it; a failed decode
    // passes through here as well.
    wirec_instmsg_agt_msg_free_ext(&m, wirec_plain_free, nullptr, 0);
    return out;
}

// Clearing the optional is enough, because encode_reply then leaves the field's bit unset.
void omit_field(Reply &r, uint32_t field)
{
    switch (field) {
    case 1:
        r.node_id.reset();
        break;
    case 2:
        r.msg_id.reset();
        break;
    case 3:
        r.op_id.reset();
        break;
    case 4:
        r.result.reset();
        break;
    case 5:
        r.error_text.reset();
        break;
    case 6:
        r.swc_go.reset();
        break;
    case 7:
        r.restart_mask.reset();
        break;
    case 8:
        r.profile.reset();
        break;
    case 9:
        r.node_type.reset();
        break;
    case 10:
        r.sh_ctx_index.reset();
        break;
    case 11:
        r.sh_txid.reset();
        break;
    case 12:
        r.agent_restart_pending.reset();
        break;
    case 14:
        r.percent.reset();
        break;
    case 15:
        r.admin_node_name.reset();
        break;
    case 16:
        r.progress_state.reset();
        break;
    case 17:
        r.current_action.reset();
        break;
    case 18:
        r.op_log.reset();
        break;
    // Number 13 has no member in Reply and lands here with 0 and anything above 18; the reply
    // stays as it was.
    default:
        break;
    }
}

} // namespace swagent
