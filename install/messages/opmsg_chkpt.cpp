// Codecs of the abort record, the operation checkpoint with its parts and
// the ISSU sync record. The prepare part's node locations are outside
// records whose descriptor comes from libwirec.
#include "instmgr_chkpt_wire.h"

#include "wirec_outside_desc.hpp"

WIREC_DESC_DECLARE(wirec_issu_sync_data)

// ---- the checkpoint and its parts, from instmgr_chkpt_table.h ----

#define CHKPT_DESC(n, K, name, aux, when) CHKPT_DESC_##K(n, name)
#define CHKPT_DESC_FLAG(n, name) WIREC_F_BOOL(n, name),
#define CHKPT_DESC_U32(n, name) WIREC_F_U32(n, name),
#define CHKPT_DESC_STR(n, name) WIREC_F_STRING(n, name),
#define CHKPT_DESC_STRS(n, name) WIREC_F_STRINGS(n, name, name##_cnt),
#define CHKPT_DESC_U32S(n, name) WIREC_F_U32S(n, name, name##_cnt),
#define CHKPT_DESC_ACTIONS(n, name) WIREC_F_U32S(n, name, name##_cnt),
#define CHKPT_DESC_LOCS(n, name) WIREC_F_MSGS(n, name, name##_cnt),
#define CHKPT_DESC_GROUPS(n, name) WIREC_F_MSGS(n, name, name##_cnt),
#define CHKPT_DESC_MSG(n, name) WIREC_F_MSG(n, name),
#define CHKPT_DESC_CNT(n, name)
#define CHKPT_DESC_RSV_U32(n, name) WIREC_F_U32(n, name),
#define CHKPT_DESC_RSV_STR(n, name) WIREC_F_STRING(n, name),
#define CHKPT_DESC_RSV_FLAG(n, name) WIREC_F_BOOL(n, name),

// Every descriptor is declared first, so that records may nest any other.
#define CHKPT_DECLARE(L, T) WIREC_DESC_DECLARE(T)
#define CHKPT_DECLARE_SUB(L, R, T) WIREC_DESC_DECLARE(T)
INSTMGR_CHKPT_SUBRECORDS(CHKPT_DECLARE_SUB)
INSTMGR_CHKPT_WIRE_ONLY(CHKPT_DECLARE)
CHKPT_DECLARE(INSTMGR_CHKPT, wirec_instmgr_chkpt)

#define CHKPT_DEFINE(L, T) WIREC_MESSAGE(T, L(CHKPT_DESC))
#define CHKPT_DEFINE_SUB(L, R, T) CHKPT_DEFINE(L, T)
INSTMGR_CHKPT_SUBRECORDS(CHKPT_DEFINE_SUB)
INSTMGR_CHKPT_WIRE_ONLY(CHKPT_DEFINE)
CHKPT_DEFINE(INSTMGR_CHKPT, wirec_instmgr_chkpt)

// ---- ISSU sync record ----

WIREC_MESSAGE(wirec_issu_sync_data, WIREC_F_U32(1, op_id), WIREC_F_STRING(2, base_iso),
              WIREC_F_STRINGS(3, rpms, rpm_count), WIREC_F_BOOL(4, ha_disabled), WIREC_F_BOOL(5, state_preserve),
              WIREC_F_BOOL(6, timer_off), WIREC_F_BOOL(7, abort_disabled), WIREC_F_BOOL(8, step_by_step),
              WIREC_F_BOOL(9, is_deact), WIREC_F_BOOL(10, auto_abort_cleanup), WIREC_F_U32(11, issu_type))
