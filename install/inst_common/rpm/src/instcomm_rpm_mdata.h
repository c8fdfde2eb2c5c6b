/* The package metadata record of libpkgmeta and the library's start-up.
 *
 * A package_mdata holds the metadata of one RPM: its header tags, the
 * system's own tags, its requires, obsoletes and provides. It is filled from
 * the RPM header (old package format) or from a cached rpm query (new
 * format). Every text field is an owned text or NULL. Records from
 * instcomm_alloc_pkg_mdata_all have zero-filled buffers of the capacities
 * below, each allocated apart. A record filled from a header holds
 * exact-length copies in the record's own allocation, its lists and their
 * texts too (the maker's lists point to texts of the full lists): such a
 * field may be replaced by a text allocated apart, which the release
 * frees, but is never freed by itself.
 *
 * A record belongs to whoever received it and is released with
 * instcomm_rpm_cleanup_package_mdata; records of the metadata cache stay the
 * cache's (instcomm_rpm_cache.h). */
#ifndef SWD_PKGMETA_INSTCOMM_RPM_MDATA_H
#define SWD_PKGMETA_INSTCOMM_RPM_MDATA_H

#include "ringlog.h"
#include "ship.h"

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

struct reactor;
struct inst_pkg_fmt_info;

/* One provided or required capability: name, version and relational
 * operator, each an owned text (the last two may be NULL). */
typedef struct provides_info {
    char *name;
    char *version;
    char *rel_op;
} provides_info_t;

/* A string list inside a record: a count, then the array (each element
 * owned); an empty list has count 0 and no array. */
typedef struct rpm_str_list {
    uint32_t count;
    char **list;
} rpm_str_list_t;

typedef struct package_mdata {
    char *name;
    char *version;
    char *release;
    char *tp_release;
    char *arch;
    char *license;
    char *vendor;
    char *summary;
    char *description;
    char *package_type;
    char *package_presence;
    char *package_PIPD;
    char *restart_type;
    char *install_method;
    uint64_t build_time;
    char *build_host;
    char *build_user;
    char *platform;
    char *card_type;
    char *os;
    char *parent_version;
    char *suppcards;
    char *prefixes;
    rpm_str_list_t prerequisites_all;
    rpm_str_list_t prerequisites;
    rpm_str_list_t supercedes_all;
    rpm_str_list_t supercedes;
    provides_info_t *provides;
    uint32_t provides_count;
} package_mdata_t;

/* Capacities of the buffers of instcomm_alloc_pkg_mdata_all. */
enum {
    PKG_MDATA_NAME_LEN = 500,
    PKG_MDATA_VERSION_LEN = 32,
    PKG_MDATA_RELEASE_LEN = 64,
    PKG_MDATA_TP_RELEASE_LEN = 64,
    PKG_MDATA_ARCH_LEN = 32,
    PKG_MDATA_LICENSE_LEN = 256,
    PKG_MDATA_VENDOR_LEN = 25,
    PKG_MDATA_SUMMARY_LEN = 256,
    PKG_MDATA_DESCRIPTION_LEN = 2048,
    PKG_MDATA_PACKAGE_TYPE_LEN = 64,
    PKG_MDATA_PRESENCE_LEN = 32,
    PKG_MDATA_PIPD_LEN = 64,
    PKG_MDATA_RESTART_TYPE_LEN = 32,
    PKG_MDATA_INSTALL_METHOD_LEN = 64,
    PKG_MDATA_BUILD_HOST_LEN = 128,
    PKG_MDATA_BUILD_USER_LEN = 128,
    PKG_MDATA_PLATFORM_LEN = 25,
    PKG_MDATA_CARD_TYPE_LEN = 64,
    PKG_MDATA_OS_LEN = 20,
    PKG_MDATA_PARENT_VERSION_LEN = 64,
    PKG_MDATA_SUPPCARDS_LEN = 64,
    PKG_MDATA_PREFIXES_LEN = 512,
};

/* Library objects. */
extern ringlog_handle_t instcomm_rpm_ringlog_hdl_g;
extern ship_handle_t rpm_op_counter_hdl;
extern ship_handle_t rpm_op_time_hdl;
extern char *rpm_card_type_str[5];
/* Debug line buffer of the library's debug printers. Each thread has its own
 * so that concurrent printers never write into one buffer. */
#define RPM_DEBUG_INFO_LEN 1024
extern __thread char rpm_debug_info_g[RPM_DEBUG_INFO_LEN];

/* Items of the statistics groups "RPM_LIB". */
enum {
    RPM_STAT_INSTALL = 0,
    RPM_STAT_ERASE = 1,
    RPM_STAT_QUERY = 2,
    RPM_STAT_VERIFY = 3,
    RPM_STAT_INIT_DB = 4,
    RPM_STAT_REBUILD_DB = 5,
    RPM_STAT_VERIFY_DB = 6,
    RPM_STAT_QUERY_PKG_CNT = 7,
    RPM_STAT_QUERY_ALL = 8,
};

/* Writes "RPM DEBUG: <text>" to standard error. */
#define RPM_PRINT_DEBUG(text) fprintf(stderr, "RPM DEBUG: %s", (text))

/* Start-up: trace buffer, the two statistics groups, the card-type texts.
 * Returns the result of registering the second statistics group. */
uint64_t instcomm_rpm_lib_init(ringlog_handle_t trace_ctx, struct reactor *loop);
/* Opens the trace buffer and, with a loop, enables its configuration: 0,
 * 0x40101278ca100811 when the buffer cannot be opened, or the result of
 * enabling the configuration. */
uint64_t instcomm_rpm_ringlog_init(ringlog_handle_t trace_ctx, struct reactor *loop);

/* The packaging-format record g_inst_pkg_fmt_info (libswcommon): copy the
 * new-format flag and the format text (at most 15 characters) in or out; a
 * NULL record changes nothing. */
void instcomm_rpm_set_pkg_fmt_info(const struct inst_pkg_fmt_info *info);
void instcomm_rpm_get_pkg_fmt_info(struct inst_pkg_fmt_info *info);
/* Stores the two option words in g_inst_pkg_fmt_info and returns it. */
struct inst_pkg_fmt_info *instcomm_rpm_set_async_options(uint32_t option1, uint32_t option2);

/* Record life. The holder functions take the address of the caller's record
 * pointer; on failure they release the record and clear the holder. */
void init_package_mdata(package_mdata_t *mdata);
uint64_t instcomm_alloc_pkg_group_mdata(package_mdata_t **holder);
uint64_t instcomm_alloc_pkg_mdata_all(package_mdata_t **holder);
void instcomm_rpm_cleanup_package_mdata(package_mdata_t **holder);
/* Debug dump to standard error while "/tmp/debug_rpm_install" exists. */
int print_package_mdata(const package_mdata_t *mdata);

/* Keeps, in input order, the names that contain one of the maker's package
 * texts. The kept array has `count` slots (only *kept_count filled) and is
 * handed out even when nothing was kept; release it with
 * inst_free_string_list(count, ...). */
uint64_t get_manual_input_pkgs(uint32_t count, char **names, uint32_t *kept_count, char ***kept);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
