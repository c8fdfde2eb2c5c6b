/* The terminal inactivity timer of the command line. The stand-in keeps, per
 * terminal of standard input ("notty" when there is none), a count of the
 * suspensions in force in "/var/run/ttyctl/<terminal>" under the node root:
 * the timer runs again once every suspension has been resumed. */
#ifndef SWD_PLATFORM_TTYCTL_H
#define SWD_PLATFORM_TTYCTL_H

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* 0 on success, otherwise an errno value. */
int ttyctl_timeout_suspend(void);
/* 0 on success; EALREADY when no suspension is in force. */
int ttyctl_timeout_resume(void);
/* Suspensions in force for the terminal of standard input (-1 on error). */
int ttyctl_timeout_suspensions(void);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
