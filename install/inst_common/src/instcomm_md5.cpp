// MD5 digests of files: in-process (EVP) and through md5sum.
#include "icu_internal.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "instcomm_file.h"
#include "swd/cptr.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <openssl/evp.h>

namespace
{

struct EvpCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
} // namespace

extern "C" uint64_t calculate_md5sum(char *buf, size_t size, const char *path)
{
    if (buf == nullptr || path == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    // The sum takes 32 hex digits and a closing NUL, so 33 bytes is the smallest size accepted.
    if (size <= 32) {
        ICU_ERR("Buffer too small to hold md5sum value\n");
        return RC_INSTLIB_FAILED;
    }
    // The match is on the whole path, so a directory such as "/x.tmp.d/" also makes every file
    // below it refused.
    if (std::strstr(path, ".tmp") != nullptr) {
        ICU_ERR("%s : File yet to be downloaded fully.Skipping md5sum calculation \n", path);
        return RC_INSTLIB_FAILED;
    }
    swd::FilePtr f(fopen(path, "rbe"));
    if (!f) {
        ICU_ERR("ERR: %s: %s - %s\n", "calculate_md5sum", path, strerror(errno));
        return RC_INSTLIB_FAILED;
    }
    std::unique_ptr<EVP_MD_CTX, EvpCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        ICU_ERR("MD5_Update() failed\n");
        return RC_INSTLIB_FAILED;
    }
    unsigned char block[4096];
    size_t n;
    // fread returns 0 both at the end of the file and on a read error; the ferror check after the
    // loop tells them apart, so a partly read file yields no digest.
    while ((n = fread(block, 1, sizeof block, f.get())) > 0) {
        if (EVP_DigestUpdate(ctx.get(), block, n) != 1) {
            ICU_ERR("MD5_Update() failed\n");
            return RC_INSTLIB_FAILED;
        }
    }
    if (ferror(f.get())) {
        ICU_ERR("ERR: %s: %s - %s\n", "calculate_md5sum", path, strerror(errno));
        return RC_INSTLIB_FAILED;
    }
    // An empty file has a digest too (that of no data).
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 16) {
        ICU_ERR("MD5_Final() failed\n");
        return RC_INSTLIB_FAILED;
    }
    // Byte i goes to offset 2 * i, and each NUL is overwritten by the next pair; the last pair
    // fills 30 and 31, leaving the NUL at 32.
    for (unsigned int i = 0; i < len; ++i)
        snprintf(buf + 2 * i, 3, "%02x", digest[i]);
    ICU_LOG("MD5SUM: %s - %s\n", path, buf);
    return 0;
}

extern "C" uint64_t inst_get_md5(const char *path, char *buf, size_t size)
{
    if (path == nullptr || buf == nullptr || size == 0) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    // md5sum repeats the path, of any length, after the sum.
    std::string out;
    // The quoting keeps the path one shell word, and "--" keeps a path that starts with a dash
    // from being read as an option.
    uint64_t rc = inst_runcmd_output("nice -20 md5sum -- " + swd::shell_quote(path), out);
    if (rc != 0)
        return rc;
    // Without a space find gives npos, and the minimum then keeps the whole output.
    out.resize(std::min(out.size(), out.find(' ')));
    snprintf(buf, size, "%s", out.c_str());
    return 0;
}
