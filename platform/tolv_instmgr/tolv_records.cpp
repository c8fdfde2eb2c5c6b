// The records of the administration plane's API, their codecs and the kind
// table, all expanded from tolv_instmgr_table.h.
#include "tolv_kinds.hpp"
#include "wirec_outside_desc.hpp"

#include <iterator>

// Descriptor entries of the field kinds of the table.
#define TOLV_DESC_U8(n, name) WIREC_F_BOOL(n, name),
#define TOLV_DESC_U32(n, name) WIREC_F_U32(n, name),
#define TOLV_DESC_I32(n, name) WIREC_F_I32(n, name),
#define TOLV_DESC_U64(n, name) WIREC_F_U64(n, name),
#define TOLV_DESC_I64(n, name) WIREC_F_I64(n, name),
#define TOLV_DESC_STR(n, name) WIREC_F_STRING(n, name),
// The list entries paste the count member's name, so a list member x needs a u32 member x_cnt
// beside it in the record.
#define TOLV_DESC_STRS(n, name) WIREC_F_STRINGS(n, name, name##_cnt),
#define TOLV_DESC_U32S(n, name) WIREC_F_U32S(n, name, name##_cnt),
#define TOLV_DESC_MSG(n, name) WIREC_F_MSG(n, name),
#define TOLV_DESC_MSGS(n, name) WIREC_F_MSGS(n, name, name##_cnt),
// K picks the entry macro by pasting: (3, STR, x, T) becomes WIREC_F_STRING(3, x) and a comma. The
// comma belongs to the entry, so a record's list is just entries in a row. T is not used here,
// because nested entries take their type from the member itself.
#define TOLV_DESC(n, K, name, T) TOLV_DESC_##K(n, name)

// Every descriptor is declared first, so that records may nest any other.
#define TOLV_DECLARE_NESTED(name) WIREC_DESC_DECLARE(wirec_tolv_##name)
#define TOLV_DECLARE_R(num, kind, key)                                                                                 \
    WIREC_DESC_DECLARE(wirec_tolv_##kind##_req)                                                                        \
    WIREC_DESC_DECLARE(wirec_tolv_##kind##_reply)
#define TOLV_DECLARE_N(num, kind) WIREC_DESC_DECLARE(wirec_tolv_##kind##_req)
// These kinds are answered with the owner's reply record, so they have only a request of their own
// to declare.
#define TOLV_DECLARE_S(num, kind, owner) TOLV_DECLARE_N(num, kind)
#define TOLV_DECLARE_U(func, key) WIREC_DESC_DECLARE(wirec_tolv_##key##_msg)
TOLV_NESTED(TOLV_DECLARE_NESTED)
TOLV_INSTMGR_KINDS(TOLV_DECLARE_R, TOLV_DECLARE_S, TOLV_DECLARE_N, TOLV_DECLARE_N)
TOLV_INSTMGR_UNASKED(TOLV_DECLARE_U)

#define TOLV_DEFINE(T, L) WIREC_MESSAGE(T, L(TOLV_DESC))
#define TOLV_DEFINE_NESTED(name) TOLV_DEFINE(wirec_tolv_##name, TOLV_REC_##name)
#define TOLV_DEFINE_R(num, kind, key)                                                                                  \
    TOLV_DEFINE(wirec_tolv_##kind##_req, TOLV_REQ_##kind)                                                              \
    TOLV_DEFINE(wirec_tolv_##kind##_reply, TOLV_REP_##kind)
#define TOLV_DEFINE_N(num, kind) TOLV_DEFINE(wirec_tolv_##kind##_req, TOLV_REQ_##kind)
#define TOLV_DEFINE_S(num, kind, owner) TOLV_DEFINE_N(num, kind)
#define TOLV_DEFINE_U(func, key) TOLV_DEFINE(wirec_tolv_##key##_msg, TOLV_MSG_##key)
TOLV_NESTED(TOLV_DEFINE_NESTED)
TOLV_INSTMGR_KINDS(TOLV_DEFINE_R, TOLV_DEFINE_S, TOLV_DEFINE_N, TOLV_DEFINE_N)
TOLV_INSTMGR_UNASKED(TOLV_DEFINE_U)

namespace tolv
{
namespace
{

// Gives a stored callback its record type back before calling it. Rec must be the type the
// callback was registered with, since calling through any other function type is undefined; the
// table therefore pairs each invoker with the descriptor of the same record.
template <class Rec>
void call_as(generic_cb cb, tolv_instmgr_handle_t *h, const void *rec, uint32_t flags, uint32_t error, void *context)
{
    using typed = void (*)(tolv_instmgr_handle_t *, const Rec *, uint32_t, uint32_t, void *);
    reinterpret_cast<typed>(cb)(h, static_cast<const Rec *>(rec), flags, error, context);
}

// Field 1 of the request is the SDR header when its first entry nests it.
bool first_is_hdr(const wirec::msg_desc &d)
{
    // The count is tested before the first entry is read. Descriptors are compared by address,
    // which works because each record type has a single descriptor object.
    return d.field_count > 0 && d.fields[0].number == 1 && d.fields[0].k == wirec::kind::message &&
           d.fields[0].sub == &wirec::desc_of<wirec_tolv_sdr_hdr>::value;
}

// A kind with its own reply is its own slot: its number appears both as function and as slot.
#define TOLV_INFO_R(num, kind, key)                                                                                    \
    {num,                                                                                                              \
     #kind,                                                                                                            \
     &wirec::desc_of<wirec_tolv_##kind##_req>::value,                                                                  \
     &wirec::desc_of<wirec_tolv_##kind##_reply>::value,                                                                \
     num,                                                                                                              \
     &call_as<wirec_tolv_##kind##_reply>},
// Reply descriptor, slot and invoker all come from the owner, so the callback held for the owner
// can take this kind's answer too. The three must keep naming the same kind.
#define TOLV_INFO_S(num, kind, owner)                                                                                  \
    {num,                                                                                                              \
     #kind,                                                                                                            \
     &wirec::desc_of<wirec_tolv_##kind##_req>::value,                                                                  \
     &wirec::desc_of<wirec_tolv_##owner##_reply>::value,                                                               \
     TOLV_KIND_##owner,                                                                                                \
     &call_as<wirec_tolv_##owner##_reply>},
// Never answered: the null reply is what the server tests before it sends an error or accepts a
// reply for the kind.
#define TOLV_INFO_N(num, kind) {num, #kind, &wirec::desc_of<wirec_tolv_##kind##_req>::value, nullptr, 0, nullptr},
// The message record takes the place of the request, so senders of unasked messages find their
// descriptor in req.
#define TOLV_INFO_U(func, key)                                                                                         \
    {func, #key, &wirec::desc_of<wirec_tolv_##key##_msg>::value, nullptr, 0, &call_as<wirec_tolv_##key##_msg>},

// Descriptor and invoker addresses are constant expressions, so the table is complete at compile
// time and does not depend on initialisation order.
constexpr kind_info g_kinds[] = {TOLV_INSTMGR_KINDS(TOLV_INFO_R, TOLV_INFO_S, TOLV_INFO_N, TOLV_INFO_N)};
constexpr kind_info g_unasked[] = {TOLV_INSTMGR_UNASKED(TOLV_INFO_U)};

// Proves that entry i holds number i + 1 and that no kind is absent, which kind_of relies on when
// it turns a number straight into an index.
constexpr bool numbered_in_order()
{
    for (size_t i = 0; i < std::size(g_kinds); ++i)
        if (g_kinds[i].function != i + 1)
            return false;
    return std::size(g_kinds) == TOLV_INSTMGR_KIND_COUNT;
}
static_assert(numbered_in_order(), "the kinds are numbered 1-60 in table order");

} // namespace

// For example 1 gives g_kinds[0] and 60 gives g_kinds[59], while 0 and 61 match neither range and
// give nullptr.
const kind_info *kind_of(uint32_t function)
{
    if (function >= 1 && function <= std::size(g_kinds))
        return &g_kinds[function - 1];
    // Position stands for number here as well, so the unasked table must run upwards from
    // TOLV_INSTMGR_FUNC_PROGRESS without gaps; the compile-time check covers only the kinds.
    if (is_unasked(function))
        return &g_unasked[function - TOLV_INSTMGR_FUNC_PROGRESS];
    return nullptr;
}

// When this holds, the header lies inline at the offset of the request's first field, which is how
// the server reaches it without knowing the record type.
bool has_hdr(const kind_info &k)
{
    return first_is_hdr(*k.req);
}

const wirec::msg_desc &sdr_hdr_desc()
{
    return wirec::desc_of<wirec_tolv_sdr_hdr>::value;
}

} // namespace tolv

// Hands out the msg_desc behind an untyped pointer: which is 0 for the request or unasked message
// and 1 for the reply. A kind that is never answered also gives nullptr for 1.
extern "C" TOLV_INSTMGR_API const void *tolv_instmgr_record_desc(uint32_t function, uint32_t which)
{
    const tolv::kind_info *k = tolv::kind_of(function);
    if (k == nullptr || which > 1 || (which == 1 && tolv::is_unasked(function)))
        return nullptr;
    return which == 0 ? k->req : k->reply;
}

// The name is a string literal in the table, so the caller must not free it.
extern "C" TOLV_INSTMGR_API const char *tolv_instmgr_kind_name(uint32_t function)
{
    const tolv::kind_info *k = tolv::kind_of(function);
    return k ? k->name : nullptr;
}

// Gives 1 also for kinds answered with another kind's reply record, and 0 for unknown numbers.
extern "C" TOLV_INSTMGR_API int tolv_instmgr_kind_answered(uint32_t function)
{
    const tolv::kind_info *k = tolv::kind_of(function);
    return k != nullptr && !tolv::is_unasked(function) && k->reply != nullptr;
}
