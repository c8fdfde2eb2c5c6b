/* The daemon's start-up and its registration. The lower parts (the machine's engine,
 * the tables of core, generic and plane) name nothing of the parts above
 * them: they hold tables of function pointers with safe defaults, and the
 * parts above fill their entries here, once at start-up (instmgr_main) and
 * in the tests' daemon fixture. Each operation's folder has one
 * instmgr_<op>_register(). */
#ifndef SWD_INSTMGR_REGISTER_H
#define SWD_INSTMGR_REGISTER_H

#include "event_manager.h"

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fills every table; again, it sets every entry back to the daemon's own. */
void instmgr_register_all(void);

/* ---- start-up (instmgr_main.cpp) ---- */
/* The whole process: start-up chain, then the main loop; returns exit_status. */
int instmgr_main(void);
uint64_t instmgr_create_dir(const char *path);
/* Blocks the process's signals in the calling thread, so that the new thread
 * starts with them blocked, then pthread_create; aborts when they cannot be
 * blocked. */
int oslayer_pthread_create(pthread_t *id, const pthread_attr_t *attr, void *(*entry)(void *), void *arg);
void *instmgr_reactor_block_thead(void *evm);
void instmgr_reactor_block_loop(event_manager_t *evm);

#ifdef __cplusplus
}
#endif
#endif
