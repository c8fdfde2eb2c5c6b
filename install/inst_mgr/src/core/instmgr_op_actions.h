/* The action codes, the keys of the operations' rows (instmgr_op_kinds.h):
 * the operation record's action list and current action, the abort record's
 * action and the lock's request carry them. 0 and 9 are invalid (9 marks an
 * ISSU abort's prepare clean in the action list). What the parts below the
 * operations need to know of one operation they ask its row. */
#ifndef SWD_INSTMGR_OP_ACTIONS_H
#define SWD_INSTMGR_OP_ACTIONS_H

#define INSTMGR_ACT_ADD 1
#define INSTMGR_ACT_PREPARE 2
#define INSTMGR_ACT_ACTIVATE 3
#define INSTMGR_ACT_COMMIT 4
#define INSTMGR_ACT_REMOVE 5
#define INSTMGR_ACT_PREP_CLEAN 6
#define INSTMGR_ACT_DEACTIVATE 7
#define INSTMGR_ACT_VERIFY 8
#define INSTMGR_ACT_EXTRACT 10

#endif
