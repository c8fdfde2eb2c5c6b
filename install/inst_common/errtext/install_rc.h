/* The install results the daemon returns and tests, by name. A result is 64
 * bits: 0x4010, a 16-bit facility, 0xca10 and a 16-bit code; the texts of
 * the install facility's codes are in this folder's liberrtext. Facility
 * 0x133f is the daemon's and its client programs', 0x1278 the install
 * libraries' (the node agents answer with those too). A failed system call
 * is 0x4000, the facility, 0xca10 and errno in the low 11 bits. */
#ifndef SWD_INSTALL_RC_H
#define SWD_INSTALL_RC_H

#include <stdint.h>

/* ---- the daemon (facility 0x133f) ---- */
#define INSTMGR_RC_SYNTAX 0x4010133fca100e22ULL
#define INSTMGR_RC_NOMEM 0x4010133fca100e24ULL
#define INSTMGR_RC_NO_FILE 0x1010133fca100e25ULL
#define INSTMGR_RC_FAILED 0x4010133fca100e27ULL
#define INSTMGR_RC_NODE_TIMEOUT 0x1010133fca100e28ULL
#define INSTMGR_RC_NULL 0x4010133fca100e2bULL
#define INSTMGR_RC_FSM_INIT 0x4010133fca100e2cULL
#define INSTMGR_RC_FSM_ATTACH 0x4010133fca100e2dULL
#define INSTMGR_RC_FSM_FIFO 0x4010133fca100e2eULL
#define INSTMGR_RC_USER_ABORT 0x4010133fca100e2fULL
#define INSTMGR_RC_NO_USER 0x4010133fca100e30ULL
/* A node's agent stayed silent. */
#define INSTMGR_RC_UNRESPONSIVE 0x4010133fca100e31ULL
#define INSTMGR_RC_NODE_COUNT 0x4010133fca100e32ULL
#define INSTMGR_RC_BUSY 0x4010133fca100e35ULL
#define INSTMGR_RC_NOT_COMMITTED 0x4010133fca100e37ULL
#define INSTMGR_RC_NOT_DEFAULT_SDR 0x4010133fca100e3aULL
#define INSTMGR_RC_NOTHING_LEFT 0x4010133fca100e3dULL
#define INSTMGR_RC_SUP_REFUSED 0x4010133fca100e3eULL
/* The prepare: a package group's list could not be allocated; a package
 * is found in several releases; an ISO this operation does not take. */
#define INSTMGR_RC_GROUP_NOMEM 0x4010133fca100e29ULL
#define INSTMGR_RC_SEVERAL_RELEASES 0x4010133fca100e38ULL
#define INSTMGR_RC_ISO_REFUSED 0x4010133fca100e39ULL
#define INSTMGR_RC_RINGLOG 0x4010133fca100f11ULL
#define INSTMGR_RC_NO_REACTOR 0x4010133fca100f12ULL
#define INSTMGR_RC_RINGLOG_CONF 0x4010133fca100f13ULL
#define INSTMGR_RC_ERRNO(e) (0x4000133fca100000ULL | ((uint64_t)(e)&0x7ffu))
/* An add: a file the server does not have, or a copy over scp that failed. */
#define INSTMGR_RC_ADD_NO_FILE 0x4010133fca100e3cULL
#define INSTMGR_RC_ADD_SCP_FAILED 0x4010133fca100f17ULL
/* The names the add's steps give the daemon's codes. */
#define INSTMGR_RC_ADD_INPUT INSTMGR_RC_SYNTAX
#define INSTMGR_RC_ADD_FAILED INSTMGR_RC_FAILED
#define INSTMGR_RC_ADD_NULL INSTMGR_RC_NULL
#define INSTMGR_RC_ADD_NOMEM INSTMGR_RC_NOMEM

/* ---- the install libraries and the node agents (facility 0x1278) ---- */
#define INSTCOMM_RC_FAILED 0x40101278ca100801ULL
#define INSTCOMM_RC_NOMEM 0x40101278ca100802ULL
#define INSTCOMM_RC_NULL 0x40101278ca100803ULL
/* The names the plane's answers give two of them. */
#define INSTMGR_RC_DEACT_SETUP INSTCOMM_RC_FAILED
#define INSTMGR_RC_SP_NOMEM INSTCOMM_RC_NOMEM
/* A node's verify found its packages not as recorded, or programs restarted
 * during the verify: the verify's own states report them. */
#define INSTCOMM_RC_VERIFY_ANOMALY 0x40101278ca100816ULL /* INSTCOMM_RC_REPO_INCONSISTENT of the verify */
#define INSTCOMM_RC_VERIFY_RESTARTED 0x40101278ca100817ULL
#define INSTCOMM_RC_INVALID_LOCATION 0x40101278ca100818ULL
/* The administration plane restarted, or its disk check failed. */
#define INSTCOMM_RC_PLANE_RESTARTED 0x40101278ca10081aULL
#define INSTCOMM_RC_PLANE_CHECK_FAILED 0x40101278ca10082fULL
/* A node's self test: a program did not restart (reload the location), or
 * the node is to be reloaded from the administration plane. */
#define INSTCOMM_RC_PROC_NOT_RESTARTED 0x40101278ca100825ULL
#define INSTCOMM_RC_RELOAD_FROM_ADMIN 0x40101278ca100826ULL
#define INSTCOMM_RC_RELOAD_FROM_ADMIN2 0x40101278ca100827ULL
/* Not enough disk space: to unpack (an add's download, a prepare's boot
 * space), and on a node, with an operator message. */
#define INSTCOMM_RC_LOW_SPACE 0x40101278ca10081cULL
#define INSTMGR_RC_ADD_LOW_SPACE INSTCOMM_RC_LOW_SPACE
#define INSTMGR_RC_DISK_SHORT 0x40101278ca10082dULL
/* The named package is not in the repository. */
#define INSTCOMM_RC_NO_SUCH_PKG 0x40101278ca10081eULL
/* A node's agent refuses the rest of a software change that its node's boot
 * undid (the node booted after the change's switch and before its end). */
#define INSTCOMM_RC_CHANGE_UNDONE_BY_BOOT 0x40101278ca100838ULL
/* An add names more than one service pack. */
#define INSTCOMM_RC_MULTI_SP 0x40101278ca100837ULL

#endif
