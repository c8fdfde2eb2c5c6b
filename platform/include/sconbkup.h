/* Configuration backup stand-in: saves the user's configuration before a
 * reload. Nothing is saved; the result is 0, or the code of a control line
 * "fail <node> reload_sconbkup_lib_initiate_backup <code>" (one call each),
 * so a test can give any result, 0x4fb7b800 included. */
#ifndef SWD_PLATFORM_SCONBKUP_H
#define SWD_PLATFORM_SCONBKUP_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* The four arguments select what is saved and for whom; the stand-in reads
 * none of them. */
uint32_t reload_sconbkup_lib_initiate_backup(uint32_t kind, uint32_t mode, uint32_t node, uint32_t user);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
