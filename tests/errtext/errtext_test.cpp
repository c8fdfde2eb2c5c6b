/*
 * Checks a table of error texts in two ways: as raw memory behind an exported symbol, read at
 * fixed byte offsets, and through registration and lookup by code. Both ways must give the same
 * texts for codes 0 and 1.
 */
#include "rcode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>

namespace
{

// Copies the bytes out, so the read breaks no alignment or aliasing rule; T must be trivially
// copyable.
template <typename T> T at(const unsigned char *base, size_t offset)
{
    T v;
    std::memcpy(&v, base + offset, sizeof v);
    return v;
}

// The bytes of `rcode_data` in the layout the error-code facility reads:
// the record, then the entries right behind it.
TEST(ErrText, TableLayoutAndRegistrationByName)
{
    void *lib = dlopen(SWD_ERRTEXT_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto *base = static_cast<const unsigned char *>(dlsym(lib, "rcode_data"));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(at<uint64_t>(base, 0), 2u);
    EXPECT_STREQ(at<const char *>(base, 8), "Keldra-Install");
    EXPECT_EQ(at<uint32_t>(base, 16), 7950u);
    EXPECT_EQ(at<uint32_t>(base, 20), 2u);
    EXPECT_EQ(at<const unsigned char *>(base, 24), base + 48) << "entries follow the record";
    EXPECT_EQ(at<uint64_t>(base, 32), 1u);
    EXPECT_EQ(at<uint64_t>(base, 40), 0u);
    // An entry takes 16 bytes, a number and then a text pointer: entry 1 starts at 48 + 16 = 64,
    // its text pointer at 72.
    EXPECT_EQ(at<uint64_t>(base, 48), 0u);
    EXPECT_STREQ(at<const char *>(base, 56), "Success");
    EXPECT_EQ(at<uint64_t>(base, 64), 1u);
    EXPECT_STREQ(at<const char *>(base, 72),
                 "Install operation is in progress. Please use 'show install request' to monitor the status.");
    // The library may be unmapped here, so base and its texts are not used below.
    dlclose(lib);

    ASSERT_EQ(rcode_register_dll(7950, "rcodes/liberrtext.dll"), 0u);
    EXPECT_STREQ(rcode_strerror(RC_MAKE(7950, 1)),
                 "Install operation is in progress. Please use 'show install request' to monitor the status.");
    EXPECT_STREQ(rcode_strerror(RC_MAKE(7950, 0)), "Success");
}

} // namespace
