// Lists a data manager builds for its answers, and the lists readers walk.
#include "regtree_lists.h"

#include <new>

using regtree::Entry;

// The nothrow form turns a failed allocation into REGTREE_NOMEM instead of an exception leaving a
// C interface.
extern "C" uint32_t regtree_edm_list_create(regtree_edm_list_t **list)
{
    if (list == nullptr)
        return REGTREE_INVALID_ARG;
    *list = new (std::nothrow) regtree_edm_list;
    return *list ? REGTREE_OK : REGTREE_NOMEM;
}

// Stores a copy of the name with kind 0 and an empty value; the last two arguments are ignored.
extern "C" uint32_t regtree_edm_list_add(regtree_edm_list_t *list, const char *name, int32_t, uint32_t)
{
    if (list == nullptr || name == nullptr)
        return REGTREE_INVALID_ARG;
    list->entries.push_back(Entry{name, 0, {}});
    return REGTREE_OK;
}

// A list placed in a request is freed by the request's destructor through this function, so a data
// manager must not free that one itself. Null is accepted.
extern "C" void regtree_edm_list_free(regtree_edm_list_t *list)
{
    delete list;
}

extern "C" uint32_t regtree_edm_datalist_create(regtree_edm_datalist_t **list)
{
    if (list == nullptr)
        return REGTREE_INVALID_ARG;
    *list = new (std::nothrow) regtree_edm_datalist;
    return *list ? REGTREE_OK : REGTREE_NOMEM;
}

extern "C" uint32_t regtree_edm_datalist_add(regtree_edm_datalist_t *list, const char *name, uint32_t kind, uint32_t,
                                             const void *buffer, uint32_t length)
{
    // A null buffer is allowed for an empty value only.
    if (list == nullptr || name == nullptr || (buffer == nullptr && length > 0))
        return REGTREE_INVALID_ARG;
    Entry e{name, kind, {}};
    // The explicit length keeps zero bytes inside the value.
    if (length > 0)
        e.value.assign(static_cast<const char *>(buffer), length);
    list->entries.push_back(std::move(e));
    return REGTREE_OK;
}

extern "C" void regtree_edm_datalist_free(regtree_edm_datalist_t *list)
{
    delete list;
}

extern "C" uint32_t regtree_datalist_start(regtree_datalist_t *list)
{
    if (list == nullptr)
        return REGTREE_INVALID_ARG;
    // Rewinds the cursor, so the same list can be walked again.
    list->next = 0;
    return REGTREE_OK;
}

// Hands out one entry per call. The name and buffer pointers refer to the list's own strings: the
// caller must not free them, and they die with the list.
extern "C" uint32_t regtree_datalist_next(regtree_datalist_t *list, const char **name, uint32_t *kind,
                                          const void **buffer, uint32_t *length, uint32_t)
{
    if (list == nullptr || name == nullptr)
        return REGTREE_INVALID_ARG;
    // The end is reported as REGTREE_OK with a null name, so a loop has to test the name and not
    // the code. `kind` keeps its old value here.
    if (list->next >= list->entries.size()) {
        *name = nullptr;
        if (buffer)
            *buffer = nullptr;
        if (length)
            *length = 0;
        return REGTREE_OK;
    }
    const Entry &e = list->entries[list->next++];
    *name = e.name.c_str();
    if (kind)
        *kind = e.kind;
    if (buffer)
        *buffer = e.value.data();
    if (length)
        *length = static_cast<uint32_t>(e.value.size());
    return REGTREE_OK;
}

extern "C" void regtree_datalist_free(regtree_datalist_t *list)
{
    delete list;
}
