/*
 * Turns 64-bit result codes into text. Tables registered per facility, directly or from a
 * library's rcode_data symbol, sit in one map under g_lock. rcode_strerror tries success,
 * errno-form codes, those tables, the built-in texts and the regtree texts in that order, and
 * formats the number as a last resort. Some results point into a per-thread buffer, so a later
 * call on the same thread may overwrite them.
 */
#include "rcode.h"

#include "named_library.h"
#include "regtree_codes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{

// Texts of the codes the platform itself knows; facility tables registered
// later take precedence for their facility.
const std::map<uint64_t, const char *> &builtin_texts()
{
    static const std::map<uint64_t, const char *> t = {
        {RC_INSTLIB_FAILED, "Generic failure"},
        {RC_INSTLIB_NOMEM, "Out of memory"},
        {RC_INSTLIB_NULL_ARG, "Unexpected NULL argument"},
        {RC_INSTLIB_OPEN_FAILED, "File or directory cannot be opened or created"},
        {RC_INSTLIB_NOT_INIT, "Library not initialised"},
        {RC_PLATFORM_NOMEM, "Out of memory"},
        {RC_PLATFORM_NULL_ARG, "Unexpected NULL argument"},
        {RC_INSTMGR_NOMEM, "Out of memory"},
        {RC_INSTMGR_FAILED, "Generic failure"},
        {RC_INSTMGR_NULL_PTR, "Unexpected NULL pointer"},
    };
    return t;
}

struct Registered {
    // Kept by pointer, not copied: the table and its texts must outlive their registration, since
    // rcode_strerror returns the text after releasing g_lock.
    const rcode_table_t *table;
    void *dl; // library handle kept open for the table's lifetime
};

std::mutex g_lock;
// Built on first use, so a registration made during static initialisation still finds a
// constructed map. Callers hold g_lock.
std::map<uint32_t, Registered> &tables()
{
    static std::map<uint32_t, Registered> t;
    return t;
}

thread_local char t_buf[160];

const char *lookup(const rcode_table_t *t, uint64_t code)
{
    for (uint32_t i = 0; i < t->count; ++i)
        if (t->entries[i].code == code)
            return t->entries[i].text;
    return nullptr;
}

} // namespace

extern "C" uint64_t rcode_register_table(const rcode_table_t *table)
{
    if (table == nullptr || (table->count > 0 && table->entries == nullptr))
        return RC_PLATFORM_NULL_ARG;
    std::lock_guard lk(g_lock);
    // A second registration for the same facility replaces the first.
    tables()[table->facility] = Registered{table, nullptr};
    return 0;
}

extern "C" uint64_t rcode_register_dll(uint32_t facility, const char *libname)
{
    if (libname == nullptr)
        return RC_PLATFORM_NULL_ARG;
    // The library stays loaded for the life of the process (its table is
    // referenced from the registry).
    void *h = swd::open_named_library(libname);
    if (h == nullptr)
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, ENOENT);
    auto *t = static_cast<const rcode_table_t *>(dlsym(h, "rcode_data"));
    if (t == nullptr || t->facility != facility || (t->count > 0 && t->entries == nullptr))
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, EINVAL);
    std::lock_guard lk(g_lock);
    tables()[facility] = Registered{t, h};
    return 0;
}

extern "C" const char *rcode_strerror(uint64_t code)
{
    if (code == 0)
        return "Success";
    if (rc_is_errno_form(code))
        return strerror_r(static_cast<int>(rc_code(code)), t_buf, sizeof t_buf);
    // Tests the top 16 bits and bits 16 to 31, so codes of the form 0x4010xxxxca10yyyy pass
    // whatever x and y are.
    if ((code >> 48) == 0x4010u && ((code >> 16) & 0xffffu) == 0xca10u) {
        {
            std::lock_guard lk(g_lock);
            auto it = tables().find(rc_facility(code));
            // Registered tables are searched by rc_code(code), the built-in map by the whole code.
            // A table without this entry falls through to the built-in texts.
            if (it != tables().end())
                if (const char *s = lookup(it->second.table, rc_code(code)))
                    return s;
        }
        auto it = builtin_texts().find(code);
        if (it != builtin_texts().end())
            return it->second;
    }
    if (const char *s = regtree_code_text(code)) // system database and record encoding
        return s;
    std::snprintf(t_buf, sizeof t_buf, "Unknown error code 0x%llx", static_cast<unsigned long long>(code));
    return t_buf;
}

extern "C" const char *kel_rcodes_strerror(uint64_t code)
{
    return rcode_strerror(code);
}
