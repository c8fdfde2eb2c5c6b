// Codecs of the package-distribution packets. Field i of a packet record is
// field number i + 1 on the wire; the u32 lists are packed so that a node
// address costs at most 5 bytes, which the packet buffer sizes rely on.
#include "wirec_outside_desc.hpp"

// A varint carries seven bits per byte, so a 32-bit value needs at most five. Packing dest_ids,
// req_ids and miss_ids spends one tag and one length on the whole list: ten addresses take at most
// 1 + 1 + 50 = 52 bytes, where a tag before each would make it 60. Dropping the packing therefore
// raises the worst case per address to six bytes. Field numbers here stay at 10 or below, and a
// tag fits one byte up to number 15, so a field numbered 16 or more would cost a second tag byte.
// An empty packed list writes nothing at all, not even its tag.
WIREC_MESSAGE(wirec_pkgdist_ctrl_msg_hdr, WIREC_F_U32(1, type), WIREC_F_U32(2, sender_ip), WIREC_F_U32(3, pid),
              WIREC_F_U32(4, sequence), WIREC_F_U32(5, card_class), WIREC_F_U32(6, segment), WIREC_F_BOOL(7, unicast),
              WIREC_F_U64(8, timestamp), WIREC_F_U32(9, msg_nodeid), WIREC_F_U32(10, ack_sequence))

WIREC_MESSAGE(wirec_pkgdist_ctrl_msg, WIREC_F_U32(1, msg_class), WIREC_F_PACKED_U32S(2, dest_ids, dest_cnt),
              WIREC_F_U32(3, total_size), WIREC_F_U32(4, segment_size), WIREC_F_BOOL(5, retransmit),
              WIREC_F_BYTES(6, data, data_len))

WIREC_MESSAGE(wirec_pkgdist_file_send_ctrl, WIREC_F_U32(1, command), WIREC_F_U32(2, xact_id), WIREC_F_U32(3, file_type),
              WIREC_F_U32(4, storage_loc), WIREC_F_U32(5, prio), WIREC_F_STRINGS(6, file_names, file_cnt))

WIREC_MESSAGE(wirec_pkgdist_data_msg_hdr, WIREC_F_U32(1, type), WIREC_F_U32(2, sender_ip))

WIREC_MESSAGE(wirec_pkgdist_data_send_req, WIREC_F_U32(1, file_type), WIREC_F_U32(2, storage_loc), WIREC_F_U32(3, prio),
              WIREC_F_STRING(4, file_name))

WIREC_MESSAGE(wirec_pkgdist_data_send_req_single, WIREC_F_U32(1, file_id), WIREC_F_U32(2, segment),
              WIREC_F_U32(3, count))

WIREC_MESSAGE(wirec_pkgdist_data_send_req_done, WIREC_F_U32(1, file_id), WIREC_F_U64(2, status),
              WIREC_F_STRING(3, file_name), WIREC_F_U32(4, storage_loc))

WIREC_MESSAGE(wirec_pkgdist_data_send_file_info, WIREC_F_U32(1, file_id), WIREC_F_STRING(2, file_name),
              WIREC_F_U32(3, size), WIREC_F_U32(4, segment_size), WIREC_F_U64(5, status), WIREC_F_U32(6, mode),
              WIREC_F_U32(7, mtime), WIREC_F_PACKED_U32S(8, req_ids, req_cnt), WIREC_F_BOOL(9, symlink),
              WIREC_F_U32(10, storage_loc))

WIREC_MESSAGE(wirec_pkgdist_data_send_segment, WIREC_F_U32(1, file_id), WIREC_F_U32(2, segment),
              WIREC_F_BOOL(3, repair), WIREC_F_BYTES(4, data, data_len))

WIREC_MESSAGE(wirec_pkgdist_data_send_miss_done, WIREC_F_U32(1, file_id), WIREC_F_STRING(2, file_name),
              WIREC_F_PACKED_U32S(3, miss_ids, miss_cnt), WIREC_F_U32(4, storage_loc))
