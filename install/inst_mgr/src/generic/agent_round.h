/* One round of an install message to the node agents: the message goes to
 * every node waiting in the operation's tracking table, or again to one node
 * whose agent came back, and each answer is taken into the table until no
 * node is left to answer. A round is a row: the message and the answer it
 * waits for, the card class, the time limit, the completion callbacks, the
 * texts of its log lines and what happens once all have answered or when an
 * answer cannot be placed. A row names only what it has: the fields it
 * leaves out are 0 or NULL (C++ only). Runs on the reactor thread, which owns the
 * table. */
#ifndef SWD_AGENT_ROUND_H
#define SWD_AGENT_ROUND_H

#include "instmsg_wire.h"
#include "pkgdist.h"

#include <stdint.h>

struct instmgr_fsm_operation;

struct instmgr_agent_round {
    uint32_t msg_id = 0;    /* the message sent */
    uint32_t answer_id = 0; /* the answer the tracking table waits for */
    uint32_t card_class = 0;
    int32_t limit_s = 0; /* > 0: the state timer is armed for it at each send */
    /* Completion of the send to the waiting nodes (context NULL), and of the
     * send to one node (context: the message id; NULL: not asked). */
    pkgdist_ctrl_mc_status_cb_t mc_done = nullptr, uc_done = nullptr;

    /* The texts of the sender `sender` (printf forms; NULL: no line, except
     * for too_large and not_taken, which every row has). */
    const char *sender = nullptr;
    const char *sending = nullptr;   /* before each send */
    const char *too_large = nullptr; /* sender, largest size, size */
    const char *mc_failed = nullptr; /* result of the send to the waiting nodes */
    const char *uc_failed = nullptr; /* result of the send to one node */
    const char *no_table = nullptr;  /* result: the table could not be built */
    const char *not_armed = nullptr; /* result: the table could not be armed */

    /* The texts of the answer handler `handler`. */
    const char *handler = nullptr;
    const char *not_taken = nullptr;   /* handler, result: the table refused the answer */
    const char *no_name = nullptr;     /* handler, result; NULL: a failed node's name is not looked up */
    const char *error_reply = nullptr; /* handler, node name, address (4 numbers) */
    const char *error_text = nullptr;  /* for the operation log: node name, the agent's text; NULL: not shown */
    int error_text_console = 0;        /* 1: that line goes to the console also in a background operation */
    const char *received = nullptr;    /* address (4 numbers): after every answer taken */

    /* Once every node has answered (the table still holds their results),
     * and when an answer could not be placed while others are still due. */
    void (*all_answered)(struct instmgr_fsm_operation *op) = nullptr;
    void (*lost)(void) = nullptr;
};

/* What one answer did to the table. */
struct instmgr_round_answer {
    uint32_t error;  /* the node answered with an error */
    uint32_t all;    /* no node is left to answer */
    int name_failed; /* the failed node's name could not be found */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the table from the live nodes and arms it for the round's answer;
 * 0 or the failing step's result (logged with the row's texts). */
uint64_t instmgr_agent_round_start(const struct instmgr_agent_round *r);
/* Encodes `m` and sends it to every waiting node (node_ip 0) or to one
 * node; the state timer is armed for the row's limit just before. 0 or the
 * failure (logged). */
uint64_t instmgr_agent_round_send(const struct instmgr_agent_round *r, const struct wirec_instmsg_mgr_msg *m,
                                  uint32_t node_ip);
/* Takes one answer into the table: 0 (and a log line) when the table
 * refused it. For a failed node its name is looked up into the operation's
 * node_name and the error reply logged, as the row says. */
int instmgr_agent_round_take(const struct instmgr_agent_round *r, const struct wirec_instmsg_agt_msg *msg,
                             uint32_t sender, struct instmgr_round_answer *a);
/* The whole answer handler of a row with all_answered: take, the row's
 * received line, then lost() when a name could not be found and others are
 * due, or all_answered() once none is. */
void instmgr_agent_round_answer(const struct instmgr_agent_round *r, const struct wirec_instmsg_agt_msg *msg,
                                uint32_t sender);
/* After the last answer: whether a node failed (its result `only`, or any
 * result when `only` is 0); the table is reset. */
int instmgr_agent_round_close(uint64_t only);
/* When the last answers will not come (the kick-start): whether a node
 * failed by its last failure, which marks also the nodes that went silent;
 * the table is left as it is. */
int instmgr_agent_round_failed_unanswered(uint64_t only);

#ifdef __cplusplus
}
#endif
#endif
