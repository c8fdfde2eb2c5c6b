/* swctl's own state, shared by its files (swctl_main.cpp, swctl_ask.cpp). */
#pragma once

#include "instcomm_log.h"
#include "instmgr_capi.h"
#include "reactor.h"
#include "ringlog.h"
#include "treetimer.h"

#include <cstdint>
#include <string>

// The program's own state (not the daemon's record of the same name).
struct swctl_gl {
    reactor_t *loop;
    instmgr_handle_t *handle;
    ringlog_handle_t trace;
    uint32_t argc;
    char **argv;
    uint32_t respawned;
    uint32_t start_sent;
    // The token of the release that made this copy (a background client's),
    // shown when it attaches again.
    std::string token;
    treetimer_tree_t *tree;
    treetimer_leaf_t *op_leaf;
    treetimer_leaf_t *connect_leaf;
    char user_name[32];
};
extern swctl_gl gl;

// Every line goes to the trace buffer "main" (once open) and to the
// program's install log.
#define swlog(...) instcomm_log_with_trace(gl.trace, 0, RINGLOG_LEVEL_INFO, __VA_ARGS__)

/* The daemon's questions, asked on the terminal (swctl_ask.cpp): a yes/no
 * question, answered within its time limit or with the default, and a
 * password read with echo off. Each sends its answer back. */
void instcmd_instmgr_query_yesno_req(instmgr_handle_t *h, const wirec_instcmd_query_yesno_req *rec, uint32_t id);
void instcmd_instmgr_get_password_req(instmgr_handle_t *h, const wirec_instcmd_get_password_req *rec, uint32_t id);
