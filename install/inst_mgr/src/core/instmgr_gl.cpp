// The daemon's global record and the globals shared across its parts.
#include "core/instmgr_gl.h"

extern "C" {
instmgr_gl_t gl;

int32_t centralized_platform;
struct timespec instmgr_service_timer_ts = {5, 0};
char *con_output;
char gl_op_req_data[INSTMGR_OP_REQ_DATA_LEN];
int32_t xml_reload_sdr;
int32_t xml_install_add;
int32_t instmgr_fsm_timer_running;

pthread_mutex_t instmgr_instcmd_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t instmgr_sw_profile_lock = PTHREAD_MUTEX_INITIALIZER;
instmgr_offline_buf_t instmgr_offline_buf;
}
