/* Operating-system wrappers: each is the POSIX call of the same name, except
 * zorv_reboot, which on a simulated node asks the simulation to restart that
 * node and never reboots the host. */
#ifndef SWD_PLATFORM_ZORV_OS_H
#define SWD_PLATFORM_ZORV_OS_H

#include <netinet/in.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/select.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Exit status of a simulated process that asks its supervisor to start it
 * again (a new process with a new pid): EX_TEMPFAIL. */
#define ZORV_EXIT_RESTART_ME 75

#pragma GCC visibility push(default)

ssize_t zorv_read(int fd, void *buf, size_t n);
ssize_t zorv_write(int fd, const void *buf, size_t n);
int zorv_close(int fd);
int zorv_select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv);
int zorv_dup2(int oldfd, int newfd);
int zorv_fcntl(int fd, int cmd, ...);
/* Like execl: the argument list ends with a null pointer. */
int zorv_execl(const char *path, const char *arg, ...);
int zorv_posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *fa, const posix_spawnattr_t *attr,
                      char *const argv[], char *const envp[]);
char *zorv_inet_ntoa(struct in_addr in);
/* Appends src to dst of size n; returns the length it tried to create. */
size_t zorv_strlcat(char *dst, const char *src, size_t n);
void *zorvos_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);

/* Restart request. In a simulation ($SWDEPLOY_SIM_CONTROL names the
 * simulation's request file) a line "reboot <node> <how>" is appended to that
 * file and 0 returned; without a simulation the call fails with EPERM. */
int zorv_reboot(int how);

/* One line "<priority> <text>" in the node's system-log file (yoss.h). */
void zorv_syslog(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
