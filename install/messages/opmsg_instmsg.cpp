// Codecs of the install messages between the daemon and the node agents.
// Fields 6, 10 and 19 of the manager message and field 8 of the agent message
// hold outside records, whose descriptors come from libwirec.
#include "instmsg_wire.h"

#include "wirec_outside_desc.hpp"

// Binds the members of the manager and agent messages to field numbers, so one flat struct per
// direction serves many message ids. Numbers count separately in each record: msg_id is field 1
// from the daemon but field 2 from an agent, and op_id is 2 and 3, so a number must not be carried
// over from one direction to the other. Both ends must agree on number and kind, and a changed
// entry must still match its struct member in instmsg_wire.h. The precheck answer packs restart
// types into one integer: accepting types 2 and 4 gives (1 << 2) | (1 << 4) = 20.
WIREC_DESC_DECLARE(wirec_instmsg_mgr_swc_begin)
WIREC_DESC_DECLARE(wirec_instmsg_mgr_v2_partition_info)
WIREC_DESC_DECLARE(wirec_instmsg_mgr_msg)
WIREC_DESC_DECLARE(wirec_instmsg_agt_swc_go)
WIREC_DESC_DECLARE(wirec_instmsg_agt_deact_prechk)
WIREC_DESC_DECLARE(wirec_instmsg_agt_v2_partition_info)
WIREC_DESC_DECLARE(wirec_instmsg_agt_msg)

WIREC_MESSAGE(wirec_instmsg_mgr_swc_begin, WIREC_F_BOOL(1, activate), WIREC_F_U32(2, restart_type),
              WIREC_F_BOOL(3, force))

WIREC_MESSAGE(wirec_instmsg_mgr_v2_partition_info, WIREC_F_BOOL(1, flag))

WIREC_MESSAGE(wirec_instmsg_mgr_msg, WIREC_F_U32(1, msg_id), WIREC_F_U32(2, op_id),
              WIREC_F_STRINGS(3, pkg_names, pkg_count), WIREC_F_MSG(4, swc_begin), WIREC_F_U32(5, lead_ip),
              WIREC_F_MSG(6, mfl), WIREC_F_U32(7, sh_ctx_index), WIREC_F_U32(8, sh_txid), WIREC_F_U32(9, seq_index),
              WIREC_F_MSG(10, sw_profile), WIREC_F_BOOL(11, new_request), WIREC_F_MSG(12, partition_info),
              WIREC_F_BOOL(13, profiles_equal), WIREC_F_STRING(14, text), WIREC_F_BOOL(15, cross_vm),
              WIREC_F_STRING(16, disk_space_data), WIREC_F_U32(17, action), WIREC_F_BOOL(18, sw_changed),
              WIREC_F_MSG(19, serv_packs), WIREC_F_U64(20, end_time))

WIREC_MESSAGE(wirec_instmsg_agt_swc_go, WIREC_F_BOOL(1, restart_manager), WIREC_F_BOOL(2, restart_agent),
              WIREC_F_STRINGS(3, proc_names, proc_count), WIREC_F_U32S(4, impact_codes, impact_count))

WIREC_MESSAGE(wirec_instmsg_agt_deact_prechk, WIREC_F_U32(1, restart_mask))

WIREC_MESSAGE(wirec_instmsg_agt_v2_partition_info, WIREC_F_BOOL(1, flag))

WIREC_MESSAGE(wirec_instmsg_agt_msg, WIREC_F_U32(1, node_id), WIREC_F_U32(2, msg_id), WIREC_F_U32(3, op_id),
              WIREC_F_U64(4, result), WIREC_F_STRING(5, error_text), WIREC_F_MSG(6, swc_go),
              WIREC_F_MSG(7, deact_prechk), WIREC_F_MSG(8, sw_profile), WIREC_F_STRING(9, node_type),
              WIREC_F_U32(10, sh_ctx_index), WIREC_F_U32(11, sh_txid), WIREC_F_BOOL(12, agent_restart_pending),
              WIREC_F_MSG(13, partition_info), WIREC_F_U32(14, percent), WIREC_F_STRING(15, admin_node_name),
              WIREC_F_U32(16, progress_state), WIREC_F_STRING(17, current_action), WIREC_F_STRING(18, op_log))
