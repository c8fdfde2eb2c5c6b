// Registration of parcel records in batches.
#include "parcel.h"
#include "parcel_layout.h"
#include "parcel_library.h"

#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

using namespace parcel;

namespace
{

using Key = std::tuple<std::string, uint32_t, uint32_t>;

struct Registered {
    std::string compact;
};

std::mutex g_lock;
// Callers hold g_lock around each use, because the map has no protection of its own.
std::map<Key, Registered> &registry()
{
    static std::map<Key, Registered> r;
    return r;
}

// The batch of the calling thread: each server thread registers on its own.
struct Batch {
    bool open = false;
    std::vector<std::pair<Key, Registered>> pending;
};
thread_local Batch t_batch;

// The schema library named by the descriptor must hold the same schema text
// and version as the descriptor.
uint32_t check_library(const parcel_descriptor *d)
{
    void *dl = open_schema_library(d->library);
    if (dl == nullptr)
        return PARCEL_RC_LIB_NOT_FOUND;
    std::string name = d->name;
    // The symbol is a variable that holds a pointer to the text, so dlsym gives the variable's
    // address and the text is one more dereference away. For a record named Foo the symbols are
    // parcel_bytecode_Foo, parcel_major_version_Foo and parcel_minor_version_Foo.
    auto *text = static_cast<const char *const *>(dlsym(dl, ("parcel_bytecode_" + name).c_str()));
    auto *maj = static_cast<const uint32_t *>(dlsym(dl, ("parcel_major_version_" + name).c_str()));
    auto *min = static_cast<const uint32_t *>(dlsym(dl, ("parcel_minor_version_" + name).c_str()));
    if (text == nullptr || *text == nullptr || maj == nullptr || min == nullptr)
        return PARCEL_RC_LIB_MISMATCH;
    if (std::strcmp(*text, d->schema) != 0 || *maj != d->major || *min != d->minor)
        return PARCEL_RC_LIB_MISMATCH;
    return 0;
}

} // namespace

extern "C" uint32_t parcel_register_start(void)
{
    // A start inside an open batch is accepted and throws away what that batch had pending.
    t_batch.open = true;
    t_batch.pending.clear();
    return 0;
}

extern "C" uint32_t parcel_register(const parcel_descriptor *desc)
{
    if (!t_batch.open)
        return PARCEL_RC_NO_BATCH;
    std::shared_ptr<const Compiled> c;
    if (uint32_t rc = compiled_for(desc, c))
        return rc;
    if (desc->library == nullptr)
        return PARCEL_RC_INVALID_ARG;
    if (uint32_t rc = check_compact(desc))
        return rc;
    if (uint32_t rc = check_library(desc))
        return rc;
    Key key{desc->name, desc->major, desc->minor};
    {
        // The lock covers only this early look at the committed records. Another thread may commit
        // the same key afterwards, so parcel_register_end compares again.
        std::lock_guard lk(g_lock);
        auto it = registry().find(key);
        if (it != registry().end() && it->second.compact != desc->compact_schema)
            return PARCEL_RC_CONFLICT;
    }
    // The same key with the same compact text passes and is queued again; the commit then just
    // writes an equal value twice.
    for (const auto &p : t_batch.pending)
        if (p.first == key && p.second.compact != desc->compact_schema)
            return PARCEL_RC_CONFLICT;
    t_batch.pending.emplace_back(std::move(key), Registered{desc->compact_schema});
    return 0;
}

extern "C" uint32_t parcel_register_end(void)
{
    if (!t_batch.open)
        return PARCEL_RC_NO_BATCH;
    // One lock spans both loops. The first loop changes nothing, so a conflict in one record
    // leaves the registry as it was, and no other thread can commit between the check and the
    // write. After a conflict the batch stays open with its records until parcel_register_abort or
    // a new start clears it.
    std::lock_guard lk(g_lock);
    for (const auto &p : t_batch.pending) {
        auto it = registry().find(p.first);
        if (it != registry().end() && it->second.compact != p.second.compact)
            return PARCEL_RC_CONFLICT;
    }
    for (auto &p : t_batch.pending)
        registry()[p.first] = p.second;
    t_batch.pending.clear();
    t_batch.open = false;
    return 0;
}

extern "C" uint32_t parcel_register_abort(void)
{
    if (!t_batch.open)
        return PARCEL_RC_NO_BATCH;
    t_batch.pending.clear();
    t_batch.open = false;
    return 0;
}

extern "C" int parcel_is_registered(const char *name, uint32_t major, uint32_t minor)
{
    // The key needs a std::string, which cannot be built from a null pointer.
    if (name == nullptr)
        return 0;
    std::lock_guard lk(g_lock);
    return registry().count(Key{name, major, minor}) ? 1 : 0;
}
