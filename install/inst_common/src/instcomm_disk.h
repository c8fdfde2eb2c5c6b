/* Disk space and file sizes. Sizes are 64-bit bytes unless a function says
 * 1K blocks; a size that cannot be measured is all ones (a 32-bit all-ones
 * value, 0xFFFFFFFF, for the 1K-block partition sizes). */
#ifndef SWD_SWCOMMON_INSTCOMM_DISK_H
#define SWD_SWCOMMON_INSTCOMM_DISK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define INSTCOMM_SIZE_UNKNOWN UINT64_MAX
#define INSTCOMM_PART_SIZE_UNKNOWN 0xFFFFFFFFULL
/* Free space an RPM needs above its archive size. */
#define INSTCOMM_RPM_SPACE_MARGIN 104857600ULL
/* Free kilobytes an operation needs in each inspected directory. */
#define INSTCOMM_MIN_FREE_KB 10240
#define INSTCOMM_DISK_SPACE_ERR 0x40101278ca10082dULL

/* Partition indexes of instcomm_find_available_space. */
enum {
    INSTCOMM_PART_BOOT = 0,
    INSTCOMM_PART_INSTALL_REPO = 1,
    INSTCOMM_PART_SCRATCH = 2,
    INSTCOMM_PART_DISK1 = 3,
};

uint64_t instcomm_get_free_disk_space(const char *path);
uint64_t instcomm_get_file_size_on_disk(const char *path);
uint64_t instcomm_get_file_delta_size_on_disk(uint64_t base, uint64_t count, uint64_t block_size);
/* 1K blocks; node address 0 for this node (measured with statvfs), else the
 * node's IPv4 address (df over ssh, the remote command sent as one word). */
uint64_t instcomm_get_part_free_size(uint32_t node_addr, const char *path);
uint64_t instcomm_get_part_total_size(const char *path);
uint32_t instcomm_find_available_space(uint32_t required_kb, uint32_t scratch_total, uint32_t kind);
uint64_t instcomm_get_file_apparent_size(uint32_t node_addr, const char *path);
/* 1 when the downloaded file in the area of `location` (0 "/install/zip/",
 * 1 "/install_repo/zip/", 2 "/misc/scratch/zip/") has the expected size. */
uint32_t instcomm_compare_file_size(const char *path, uint32_t location, uint64_t expected);
uint64_t instcomm_is_safe_for_ignoresize(const char *partition, const char *rpm, uint32_t *safe, char *msg,
                                         uint32_t msg_size);
/* Free kilobytes of the file system of the path (statvfs); a path that does
 * not exist gives 0x40101278ca100805 and leaves the result alone. */
uint64_t instcomm_get_avail_disk_space_in_kb(const char *path, uint32_t *avail_kb);
uint64_t instcomm_check_and_report_disk_space_err(const char *path, char *msg, uint32_t msg_size);
/* Flushes the file system of the node root (what a command wrote there
 * reaches the disk before the caller goes on), not the whole machine's. */
void instcomm_sync_node_fs(void);
/* Flushes the file system of the node root after a command run on the node,
 * except when every rpm the command runs only reads the package database
 * (query, verify and signature-check modes): a query changes nothing that
 * must reach the disk. Any other command, or one without rpm, is followed by
 * the flush. */
void instcomm_sync_node_fs_after(const char *cmd);

#pragma GCC visibility pop
#ifdef __cplusplus
}

namespace swd
{
inline void sync_node_fs()
{
    instcomm_sync_node_fs();
}
inline void sync_node_fs_after(const char *cmd)
{
    instcomm_sync_node_fs_after(cmd);
}
} // namespace swd
#endif
#endif
