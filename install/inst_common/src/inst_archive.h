/* Unpacking archives that are not trusted yet: boot images (cpio archives,
 * plain or compressed) are unpacked to be verified, so their member names
 * decide nothing outside the directory they are unpacked into.
 *
 * Every member is checked before anything is written. A member with an
 * absolute name or a ".." component, or a selected member that is neither a
 * regular file nor a directory (a symbolic or hard link, a device, a fifo),
 * refuses the whole archive. The selected members are then written below the
 * directory without following any link: missing parents are made as
 * directories, files get the archive's permission bits (never set-id bits)
 * and modification time, and a file of the same name is replaced. */
#ifndef SWD_SWCOMMON_INST_ARCHIVE_H
#define SWD_SWCOMMON_INST_ARCHIVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Unpacks the members of the archive that match one of the blank-separated
 * shell patterns (matched against the whole member name, '*' also matching
 * '/'; NULL or "" selects every member) into dir, an existing directory that
 * the caller made fresh and private. Returns 0; 0x40101278ca100803 for a NULL
 * archive or directory; 0x40101278ca10081c when the disk is full; or
 * 0x40101278ca100801 when the archive cannot be read, is refused, or a
 * member cannot be written (the reason is in the install log). */
uint64_t inst_archive_unpack(const char *archive, const char *dir, const char *patterns);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
