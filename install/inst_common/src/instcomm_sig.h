/* Signature verification of operator input files.
 *
 * An input file of any package type is unpacked or mounted in a private
 * directory, and every RPM reachable in it (bundle members, the RPM
 * directories and boot image of an ISO, nested images, service-pack images)
 * is checked by the install script function verify_signature, which prints
 * "Failed" for a file that does not pass. The check fails closed: a member
 * that cannot be classified, or an input that cannot be unpacked, mounted or
 * listed, fails the call with 0x40101278ca100820 like a bad signature.
 *
 * In the old packaging format every RPM counts as verified and the script is
 * not run. Error texts follow the operator error-text rule. */
#ifndef SWD_SWCOMMON_INSTCOMM_SIG_H
#define SWD_SWCOMMON_INSTCOMM_SIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define INSTCOMM_RC_SIGNATURE_FAILED 0x40101278ca100820ULL

/* The verification result file: the repository verification writes it, and
 * verify_generate_err_string reads it, under this name in the root-only
 * scratch directory (inst_scratch_dir), never at the fixed place in "/tmp/"
 * that the name below gives. */
#define INSTCOMM_VERIFICATION_RESULT_NAME "instagt_verification_result.txt"
#define INSTCOMM_VERIFICATION_RESULT_FILE "/tmp/" INSTCOMM_VERIFICATION_RESULT_NAME

uint64_t instcomm_verify_signature(const char *path, uint32_t pkg_type, char **err_str);
uint64_t instcomm_verify_rpm_signature(const char *rpm_path);
/* Every RPM of the image mounted on the directory (and of its boot image). */
uint64_t instcomm_verify_iso_signature(const char *mount_dir);
uint64_t verify_generate_err_string(char **text);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
#endif
