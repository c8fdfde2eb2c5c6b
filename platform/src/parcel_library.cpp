// Schema libraries: loading by name, description texts and enumerations.
#include "parcel_library.h"

#include "named_library.h"
#include "parcel.h"
#include "parcel_schema.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>

namespace parcel
{

namespace
{

using fetch_fn = const char *(*)(const char *);

} // namespace

std::string library_file_name(const char *libname)
{
    return swd::named_library_file(libname);
}

// The handle is shared by the whole process, so callers must not dlclose it.
void *open_schema_library(const char *libname)
{
    return swd::open_named_library(libname);
}

} // namespace parcel

using namespace parcel;

// Borrows the library handle; deleting this object does not close the library.
struct parcel_descriptions {
    void *dl;
};

extern "C" uint32_t parcel_name_hash(const char *name)
{
    return name ? name_hash(name) : 0;
}

// Binary search by name hash. Rows must be sorted by key as signed 32-bit numbers, so 0xFFFFFFFF,
// read as -1, comes before 0; an unsigned order would make lookups miss.
extern "C" const char *parcel_fetch_string(const char *name, const parcel_field_desc *table, uint32_t rows)
{
    if (name == nullptr || table == nullptr)
        return nullptr;
    auto key = static_cast<int32_t>(name_hash(name));
    uint32_t lo = 0, hi = rows;
    // Narrows to the first row whose key is not below the wanted one, or to rows if there is none.
    // With keys -5, 2, 9 and 2 wanted, the middle row sets hi to 1, then row 0 sets lo to 1, and
    // the loop ends there.
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        auto k = static_cast<int32_t>(static_cast<uint32_t>(table[mid].key));
        if (k < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Keys are unique within a table, but the name must match too: another
    // name may have the same hash.
    if (lo < rows && static_cast<int32_t>(static_cast<uint32_t>(table[lo].key)) == key && table[lo].name != nullptr &&
        std::strcmp(table[lo].name, name) == 0)
        return table[lo].description;
    return nullptr;
}

extern "C" uint32_t parcel_load_descriptions(const char *library, uint32_t major, uint32_t minor,
                                             parcel_desc_handle_t *handle)
{
    if (library == nullptr || handle == nullptr)
        return PARCEL_RC_INVALID_ARG;
    void *dl = open_schema_library(library);
    if (dl == nullptr)
        return PARCEL_RC_LIB_NOT_FOUND;
    // The library must carry the set at this version: its first record's
    // version objects say which.
    auto *set = static_cast<const char *const *>(dlsym(dl, "parcel_filename"));
    if (set == nullptr || *set == nullptr)
        return PARCEL_RC_LIB_MISMATCH;
    // The remaining symbol names are built from data in the library: a set "oper" whose first
    // record is "job" leads to "parcel_oper_parcel_count", "parcel_oper_parcels" and
    // "parcel_major_version_job".
    std::string prefix = std::string("parcel_") + *set;
    auto *count = static_cast<const uint32_t *>(dlsym(dl, (prefix + "_parcel_count").c_str()));
    auto *names = static_cast<const char *const *>(dlsym(dl, (prefix + "_parcels").c_str()));
    if (count == nullptr || names == nullptr || *count == 0 || names[0] == nullptr)
        return PARCEL_RC_LIB_MISMATCH;
    auto *maj = static_cast<const uint32_t *>(dlsym(dl, (std::string("parcel_major_version_") + names[0]).c_str()));
    auto *min = static_cast<const uint32_t *>(dlsym(dl, (std::string("parcel_minor_version_") + names[0]).c_str()));
    // Both numbers must match exactly. A newer minor version is refused here, whereas
    // parcel_decode accepts one with the same compact schema.
    if (maj == nullptr || min == nullptr || *maj != major || *min != minor)
        return PARCEL_RC_LIB_MISMATCH;
    auto *h = new (std::nothrow) parcel_descriptions{dl};
    if (h == nullptr)
        return PARCEL_RC_NOMEM;
    *handle = h;
    return 0;
}

extern "C" void parcel_unload_descriptions(parcel_desc_handle_t handle)
{
    // The library stays loaded: descriptors of other users may name it.
    delete handle;
}

extern "C" uint32_t parcel_get_enum(const char *enum_name, uint32_t major, uint32_t minor, int32_t value,
                                    parcel_desc_handle_t handle, const char **text)
{
    if (enum_name == nullptr || handle == nullptr || text == nullptr)
        return PARCEL_RC_INVALID_ARG;
    // The version is part of the symbol, so enumeration "color" at 1.2 is looked up as
    // "parcel_fetch_color_1_2".
    std::string sym =
        std::string("parcel_fetch_") + enum_name + "_" + std::to_string(major) + "_" + std::to_string(minor);
    auto fetch = reinterpret_cast<fetch_fn>(dlsym(handle->dl, sym.c_str()));
    if (fetch == nullptr)
        return PARCEL_RC_NOT_FOUND;
    // "%ids%" lists the enumerators as "<value>:<name>;" in value order.
    const char *ids = fetch("%ids%");
    if (ids == nullptr)
        return PARCEL_RC_NOT_FOUND;
    // The colon ends the number, so 1 does not match the item "12:blue".
    std::string want = std::to_string(value) + ":";
    std::string_view rest(ids);
    // With "1:red;12:blue;" and value 12, the first item is skipped and the second yields "blue",
    // which is then passed to the same function for its display text.
    while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        // The last item may lack its semicolon; the rest then becomes empty and the loop ends
        // after it.
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        if (item.substr(0, want.size()) != want)
            continue;
        std::string name(item.substr(want.size()));
        // The result is passed on without a copy, and a listed name that has no text counts as not
        // found.
        const char *display = fetch(name.c_str());
        if (display == nullptr)
            return PARCEL_RC_NOT_FOUND;
        *text = display;
        return 0;
    }
    return PARCEL_RC_NOT_FOUND;
}
