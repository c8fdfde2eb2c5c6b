// Codecs of the directory-synchronisation records.
#include "wirec_outside_desc.hpp"

// A list is written only when its presence bit is set, so filling files and file_cnt or msg and
// msg_cnt is not enough.
WIREC_MESSAGE(wirec_inst_sync_file, WIREC_F_STRING(1, file), WIREC_F_STRING(2, path), WIREC_F_U32(3, time),
              WIREC_F_U32(4, size), WIREC_F_U32(5, unused), WIREC_F_U32(6, diff), WIREC_F_STRING(7, md5sum))

WIREC_MESSAGE(wirec_inst_sync_fl, WIREC_F_U32(1, version), WIREC_F_U32(2, loctype), WIREC_F_MSGS(3, files, file_cnt))

WIREC_MESSAGE(wirec_inst_sync_mfl, WIREC_F_MSGS(1, msg, msg_cnt))
