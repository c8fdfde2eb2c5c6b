/* State records of the install manager daemon: the abort record, the
 * operation checkpoint with its parts (file "operation_checkpoint", at most
 * 364,935 bytes) and the ISSU sync record (file "issu_in_progress.txt", at
 * most 8672 bytes). */
#ifndef SWD_INSTMGR_CHKPT_WIRE_H
#define SWD_INSTMGR_CHKPT_WIRE_H

#include "instmgr_chkpt_table.h"
#include "wirec.h"
#include "wirec_inst_admin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The records and their fields are described in instmgr_chkpt_table.h. */
#define INSTMGR_CHKPT_WIRE_SUB(L, R, T) INSTMGR_CHKPT_WIRE_RECORD(L, T)
INSTMGR_CHKPT_SUBRECORDS(INSTMGR_CHKPT_WIRE_SUB)
INSTMGR_CHKPT_WIRE_ONLY(INSTMGR_CHKPT_WIRE_RECORD)
INSTMGR_CHKPT_WIRE_RECORD(INSTMGR_CHKPT, wirec_instmgr_chkpt)
#undef INSTMGR_CHKPT_WIRE_SUB

/* Size of the buffer into which the daemon encodes a checkpoint. */
#define WIREC_INSTMGR_CHKPT_MAX_SIZE 364935u

/* ---- ISSU sync record ---- */

typedef struct wirec_issu_sync_data {
    uint32_t op_id; /* 1 */
    char *base_iso; /* 2 */
    char **rpms;    /* 3 */
    uint32_t rpm_count;
    uint8_t ha_disabled;        /* 4 */
    uint8_t state_preserve;     /* 5 */
    uint8_t timer_off;          /* 6 */
    uint8_t abort_disabled;     /* 7 */
    uint8_t step_by_step;       /* 8 */
    uint8_t is_deact;           /* 9 */
    uint8_t auto_abort_cleanup; /* 10 */
    uint32_t issu_type;         /* 11 */
    uint8_t present[2];
} wirec_issu_sync_data;

/* Size of the buffer into which the daemon encodes the ISSU sync record. */
#define WIREC_ISSU_SYNC_DATA_MAX_SIZE 8672u

WIREC_CODEC_DECLARE(wirec_instmgr_abort_add)
WIREC_CODEC_DECLARE(wirec_instmgr_abort_extract)
WIREC_CODEC_DECLARE(wirec_instmgr_abort)
WIREC_CODEC_DECLARE(wirec_instmgr_fsm_rmv_input_chkpt)
WIREC_CODEC_DECLARE(wirec_instmgr_fsm_input_chkpt)
WIREC_CODEC_DECLARE(wirec_instmgr_fsm_op_chkpt)
WIREC_CODEC_DECLARE(wirec_instmgr_fsm_prep_op_chkpt)
WIREC_CODEC_DECLARE(wirec_inst_pkg_list_td)
WIREC_CODEC_DECLARE(wirec_instmgr_fsm_swc_input_chkpt)
WIREC_CODEC_DECLARE(wirec_instmgr_fsm_deact_input_chkpt)
WIREC_CODEC_DECLARE(wirec_instmgr_fsm_extract_input_chkpt)
WIREC_CODEC_DECLARE(wirec_instmgr_fsm_issu_op_chkpt)
WIREC_CODEC_DECLARE(wirec_instmgr_chkpt)
WIREC_CODEC_DECLARE(wirec_issu_sync_data)

#ifdef __cplusplus
}
#endif

#endif
