// Codecs of the administration plane's shared install records.
#include "wirec_outside_desc.hpp"

// The numbers identify the fields on the wire, so renumbering one breaks exchange with peers built
// on the old numbers. Each list names its array and then the member that counts it, and the
// pairing differs between records: sp_cnt counts sp_details in wirec_serv_packs, but in
// wirec_inst_sw_profile it counts sp_names, while sp_detail_cnt counts sp_details there.
WIREC_MESSAGE(wirec_inst_node_loc, WIREC_F_U32(1, rack), WIREC_F_U32(2, slot), WIREC_F_U32(3, instance))

WIREC_MESSAGE(wirec_sp_detail, WIREC_F_STRING(1, sp_name), WIREC_F_STRINGS(2, rpm_names, rpm_cnt))

WIREC_MESSAGE(wirec_serv_packs, WIREC_F_MSGS(1, sp_details, sp_cnt))

WIREC_MESSAGE(wirec_inst_sw_profile_pkg, WIREC_F_STRING(1, name), WIREC_F_STRINGS(2, rpms, rpm_cnt),
              WIREC_F_STRING(3, md5), WIREC_F_I64(4, build_time), WIREC_F_U32(5, pkg_class), WIREC_F_U32(6, superseded),
              WIREC_F_STRINGS(7, sup_pkgs, sup_cnt), WIREC_F_U32(8, sp_flag))

WIREC_MESSAGE(wirec_inst_sw_profile, WIREC_F_STRING(1, lv_name), WIREC_F_MSG(2, image),
              WIREC_F_MSGS(3, packages, pkg_cnt), WIREC_F_STRING(4, version),
              WIREC_F_MSGS(5, sp_details, sp_detail_cnt), WIREC_F_STRINGS(6, sp_names, sp_cnt))

WIREC_MESSAGE(wirec_inst_sw_profile_loc, WIREC_F_MSGS(1, nodes, node_cnt), WIREC_F_MSG(2, swp))

WIREC_MESSAGE(wirec_inst_sw_profile_sdr, WIREC_F_U32(1, vm_type), WIREC_F_STRING(2, sdr_key), WIREC_F_MSG(3, swp),
              WIREC_F_MSGS(4, locations, loc_cnt))

WIREC_MESSAGE(wirec_inst_sw_profile_sdr_ext, WIREC_F_MSG(1, sdr), WIREC_F_STRING(2, checksum), WIREC_F_I32(3, length))
