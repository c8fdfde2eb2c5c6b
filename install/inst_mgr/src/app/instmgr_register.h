/* The daemon's start-up registration. The lower parts (the machine's engine,
 * the tables of core, generic and plane) name nothing of the parts above
 * them: they hold tables of function pointers with safe defaults, and the
 * parts above fill their entries here, once at start-up (instmgr_main) and
 * in the tests' daemon fixture. Each operation's folder has one
 * instmgr_<op>_register(). */
#ifndef SWD_INSTMGR_REGISTER_H
#define SWD_INSTMGR_REGISTER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Fills every table; again, it sets every entry back to the daemon's own. */
void instmgr_register_all(void);

#ifdef __cplusplus
}
#endif
#endif
