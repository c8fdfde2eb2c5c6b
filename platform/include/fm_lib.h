/* Fault manager stand-in: registration of a fault owner and the declaring and
 * clearing of its faults. Every declare or clear is appended to
 * "<run dir>/sim/alarms" as one line:
 *   "<process> <local fault id, hex> <node name> <state> <DECLARED|CLEARED> <description>"
 * (state 1 declared, 2 cleared; the description without its trailing blanks
 * and newline). Results are 0 or an error code; a control line
 * "fail <node> <function> <code>" fails the next call of that function. */
#ifndef SWD_PLATFORM_FM_LIB_H
#define SWD_PLATFORM_FM_LIB_H
#include "event_manager.h"
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)
typedef struct fm_lib_handle *fm_lib_handle_t;

typedef struct fm_lib_init_info {
    reactor_t *loop;      /* loop of the fault manager's callbacks */
    event_manager_t *evm; /* event manager of the registration */
    uint32_t flags;
    char process_name[64];
    char node_name[32];
} fm_lib_init_info_t;

typedef struct fm_lib_location {
    uint32_t kind; /* 1: a node by rack, slot, instance */
    uint32_t rack;
    uint32_t slot;
    uint32_t inst;
} fm_lib_location_t;

typedef struct fm_lib_object {
    uint32_t kind;
    uint32_t subkind;
    uint32_t id; /* the owner's process id */
} fm_lib_object_t;

typedef struct fm_lib_fault_data {
    fm_lib_location_t location;
    fm_lib_object_t object;
    uint32_t location_count;
    uint64_t local_fault_id;
    char node_name[32];
    char description[256];
    uint32_t state; /* 1 declare, 2 clear */
    uint32_t value1;
    uint32_t value2;
    uint8_t *extra; /* the two-byte value, owned by the caller */
    uint32_t extra_len;
} fm_lib_fault_data_t;

uint64_t fm_lib_init(const char *process_name);
void fm_lib_init_info_init(fm_lib_init_info_t *info);
uint64_t fm_lib_register(const char *description_file, const fm_lib_init_info_t *info, fm_lib_handle_t *out);
uint64_t fm_lib_set_owner_comp_ha_role(fm_lib_handle_t h, uint32_t role);
uint64_t fm_lib_local_vm_ip_update(uint32_t ipv4);
uint64_t fm_lib_registerations_complete(const char *process_name);
/* phase 1 starts a resynchronisation, 2 ends it. */
uint64_t fm_lib_fault_report_resync(fm_lib_handle_t h, uint32_t phase);
void fm_lib_fault_data_init(fm_lib_fault_data_t *data);
uint64_t fm_lib_create_local_fault_id(uint32_t group, uint32_t index);
uint64_t fm_lib_set_owner_comp_object_id(fm_lib_handle_t h, const fm_lib_location_t *location);
/* Declares (state 1) or clears (state 2) the fault. */
uint64_t fm_lib_fault_declare(fm_lib_handle_t h, uint64_t local_fault_id, const fm_lib_fault_data_t *data);
/* Ends the registration. NULL is ignored. */
void fm_lib_unregister(fm_lib_handle_t h);
#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
