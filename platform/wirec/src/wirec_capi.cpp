// Codecs of the framework's message header and of a message-channel endpoint.
#include "wirec_outside_desc.hpp"

WIREC_MESSAGE(wirec_capi_header, WIREC_F_U32(1, function), WIREC_F_U32(2, request_id), WIREC_F_I32(3, status),
              WIREC_F_BOOL(4, final), WIREC_F_STRING(5, service), WIREC_F_U32(6, address), WIREC_F_U32(7, pid),
              WIREC_F_STRING(8, version), WIREC_F_STRING(9, argv0), WIREC_F_U32(10, sequence))

WIREC_MESSAGE(wirec_msgchan_endpoint, WIREC_F_U32(1, ipv4), WIREC_F_U32(2, port))
