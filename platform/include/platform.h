/* Platform identity (own node, card type, chassis, platform name, multicast
 * groups, architectures, command prefix, batch size) and node ids.
 *
 * Values come from the simulated router's configuration file named by
 * $SWDEPLOY_ROUTER_CONF (format: platform/ROUTER_CONF.md); without one the
 * router is a single route processor "0/RP0/VM0". The own node is the one
 * named by $SWDEPLOY_NODE, else the first node that runs the daemon.
 *
 * A node id packs rack, slot, instance and VM instance, 8 bits each, from
 * the highest byte down. IPv4 addresses are u32 in host byte order
 * (127.1.2.3 is 0x7f010203). Functions with a uint64_t result return 0 or an
 * error code. */
#ifndef SWD_PLATFORM_PLATFORM_H
#define SWD_PLATFORM_PLATFORM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Card types by index. */
enum platform_card_type {
    PLATFORM_CARD_RP = 0,
    PLATFORM_CARD_DRP = 1,
    PLATFORM_CARD_LC = 2,
    PLATFORM_CARD_SC = 3,
    PLATFORM_CARD_SP = 4,
};
const char *platform_card_type_name(uint32_t card_type); /* "rp", ...; NULL past the end */

/* (Re)reads the configuration; called implicitly by every query. */
uint64_t platform_init(void);
/* Drops the cached configuration so that the next query reads it again. */
void platform_reload(void);

uint64_t platform_get_my_nodeid(uint32_t *nodeid);
uint64_t platform_get_my_cardtype(uint32_t *card_type);
bool platform_is_centralized(void);
bool platform_am_i_rp_plus_datapath(void);
/* The command line's hook: non-zero when the warm activation is offered on
 * this platform (router configuration key warm_activate, default no). */
int check_if_warm_supported_in_cli(void);
int platform_get_type(void);
const char *platform_get_name(void); /* owned by the platform */
bool platform_is_sim_platform(void);
uint32_t platform_get_router_number(void);
/* Multicast group of distribution channel 7 (control) or 8 (data). */
uint64_t platform_get_mcast_ip(uint32_t group_id, uint32_t *addr);
/* Fills a new array of new strings for "TOLV_SUPPORTED_ARCHS" or
 * "ZORV_SUPPORTED_ARCHS"; release with platform_free_string_array. */
uint64_t platform_get_supported_architectures(const char *key, char ***archs, uint32_t *count);
void platform_free_string_array(char **arr, uint32_t count);
/* Prefix put before commands run on another node ("" when none). */
const char *platform_get_vrf_exec_cmd(int vrf);
uint64_t platform_get_pkgdist_batch_size(uint32_t *batch_size);
/* Endpoint of the administration-plane install manager ("ip:port"), or "". */
const char *platform_get_admin_endpoint(void);

/* Nodes of the router, in configuration order. */
uint32_t platform_node_count(void);
uint64_t platform_node_at(uint32_t index, uint32_t *nodeid);
uint64_t platform_node_card_type(uint32_t nodeid, uint32_t *card_type);
uint64_t platform_node_card_class(uint32_t nodeid, uint32_t *card_class);
bool platform_node_runs_daemon(uint32_t nodeid);
/* Card instances of the node, such as "0,1" ("" when none). */
const char *platform_node_instances(uint32_t nodeid);

/* Node ids. */
uint32_t nodeid_make(uint32_t rack, uint32_t slot, uint32_t instance, uint32_t vm_instance);
uint64_t nodeid_extract_fields(uint32_t nodeid, uint32_t *rack, uint32_t *slot, uint32_t *instance);
uint64_t nodeid_extract_vm_inst_fields(uint32_t nodeid, uint32_t *vm_instance);
/* The node's name ("0/RP0/VM0"); generic "<rack>/<slot>/<instance>/<vm>"
 * for a node the configuration does not name. */
uint64_t nodeid_to_str_external(uint32_t nodeid, char *buf, size_t len);
uint64_t nodeid_from_str_external(const char *name, uint32_t *nodeid);
uint64_t nodeid_to_InternalEtherIPAddr(uint32_t nodeid, uint32_t *ipv4);
uint64_t nodeid_from_InternalEtherIPAddr(uint32_t ipv4, uint32_t *nodeid);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
