/* Temporary stand-ins of the data side's set-up calls (instmgr_pkgdist_shim.cpp). */
#ifndef SWD_INSTMGR_PKGDIST_SHIM_H
#define SWD_INSTMGR_PKGDIST_SHIM_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
uint64_t instmgr_shim_data_send_init(uint32_t mc_addr, uint16_t mc_port, uint16_t req_port);
uint64_t instmgr_shim_set_send_repository(const char *dir, uint32_t type);
#ifdef __cplusplus
}
#endif
#endif
