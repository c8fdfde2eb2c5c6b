/* Name tests applied to package, RPM and file names before anything else is
 * done with them: service packs, TP packages (another vendor's, whose name
 * lacks the platform name; new packaging format only) and kernel packages. */
#ifndef SWD_PKGMETA_INSTCOMM_RPM_NAME_TESTS_H
#define SWD_PKGMETA_INSTCOMM_RPM_NAME_TESTS_H

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* 1 when the path names a service pack: its base name holds the platform
 * name and the path holds "-sp<digits>-". */
int instcomm_is_sp(const char *path);

/* 1 in the new packaging format when the name lacks the platform name.
 * The second argument is accepted for callers that pass one and not used. */
#ifdef __cplusplus
int instcomm_is_tp_pkg(const char *name, int unused = 0);
#else
int instcomm_is_tp_pkg(const char *name, int unused);
#endif

/* 1 when the name holds "thirdparty" or is a TP package. */
int instcomm_is_kernel_pkg(const char *name);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
