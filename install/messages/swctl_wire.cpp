// Codecs of the command client's messages.
#include "swctl_wire.h"

#include "wirec_engine.hpp"

// Describes the command client's messages as flat records: no field nests another message, so the
// order of the definitions does not matter. Questions and answers are separate records with their
// own numbering; a choice goes out as one prompt string, one string of choices and a numeric
// default, and comes back as a number alone. The operation start carries its arguments as a string
// array whose length is argc, and its token is field 5, while the release message has a token in
// field 2.
WIREC_DESC_DECLARE(wirec_instcmd_install_operation_start)
WIREC_DESC_DECLARE(wirec_instcmd_query_choice_req)
WIREC_DESC_DECLARE(wirec_instcmd_query_choice_resp)
WIREC_DESC_DECLARE(wirec_instcmd_query_yesno_req)
WIREC_DESC_DECLARE(wirec_instcmd_query_yesno_resp)
WIREC_DESC_DECLARE(wirec_instcmd_get_password_req)
WIREC_DESC_DECLARE(wirec_instcmd_get_password_resp)
WIREC_DESC_DECLARE(wirec_instcmd_console_message)
WIREC_DESC_DECLARE(wirec_instcmd_release)
WIREC_DESC_DECLARE(wirec_instmgr_print_status_info_req)

WIREC_MESSAGE(wirec_instcmd_install_operation_start, WIREC_F_STRING(1, user_name), WIREC_F_U32(2, node_id),
              WIREC_F_STRINGS(3, argv, argc), WIREC_F_BOOL(4, respawned), WIREC_F_STRING(5, token))

WIREC_MESSAGE(wirec_instcmd_query_choice_req, WIREC_F_STRING(1, prompt), WIREC_F_STRING(2, choices),
              WIREC_F_U32(3, default_choice))

WIREC_MESSAGE(wirec_instcmd_query_choice_resp, WIREC_F_U32(1, choice))

WIREC_MESSAGE(wirec_instcmd_query_yesno_req, WIREC_F_STRING(1, question), WIREC_F_BOOL(2, default_yes))

WIREC_MESSAGE(wirec_instcmd_query_yesno_resp, WIREC_F_BOOL(1, answer_yes), WIREC_F_STRING(2, reason_text))

WIREC_MESSAGE(wirec_instcmd_get_password_req, WIREC_F_STRING(1, prompt))

// The password of a remote source: wiped in memory before it is released.
WIREC_MESSAGE(wirec_instcmd_get_password_resp, WIREC_F_SECRET(1, password))

WIREC_MESSAGE(wirec_instcmd_console_message, WIREC_F_STRING(1, text))

WIREC_MESSAGE(wirec_instcmd_release, WIREC_F_BOOL(1, respawn), WIREC_F_STRING(2, token))

WIREC_MESSAGE(wirec_instmgr_print_status_info_req, WIREC_F_U32(1, op_id), WIREC_F_U32(2, cat), WIREC_F_STRING(3, info))
