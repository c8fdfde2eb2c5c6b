// libFuzzer target over the decoder of the directory service's publication
// files, which every reader of a service takes from the run directory. A
// text that decodes must encode to a text that decodes to the same entries
// and encodes again byte for byte, and the C view of the entries must point
// into them with their lengths. The first byte picks what goes in front of
// the rest (nothing, the first line, the start of an entry, or an entry and
// the start of its attribute), so that most inputs reach the entries.
#include "zorv_ds_store.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

void require(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static const char *const fronts[] = {"", "swdds1\n", "swdds1\nentry ", "swdds1\nentry 7 x41 x0102 1\nattr "};
    const std::string text = fronts[data[0] % 4] + std::string(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::vector<swd::ds::Entry> entries;
    if (!swd::ds::decode(text, entries))
        return 0;
    const std::string once = swd::ds::encode(entries);
    std::vector<swd::ds::Entry> again;
    require(swd::ds::decode(once, again) && swd::ds::encode(again) == once);
    swd::ds::CView view(again);
    require(view.entries.size() == again.size());
    for (size_t i = 0; i < again.size(); ++i) {
        const zorv_ds_service_entry_t &c = view.entries[i];
        const swd::ds::Entry &e = again[i];
        require(c.value == e.value && (c.instance != nullptr) == e.has_instance);
        require(c.endpoint_len == e.endpoint.size() && c.attr_count == e.attrs.size());
        for (size_t k = 0; k < e.attrs.size(); ++k)
            require(c.attrs[k].bytes_len == e.attrs[k].bytes.size());
    }
    return 0;
}
