// libFuzzer target over the system database's frames as both sides read
// them: the frame splitter, a reader's request (the data manager's side),
// and the answer, item and list payloads (the reader's side). The first byte
// of an input picks the reader, the rest is its bytes. Whatever one accepts
// must come out of the matching writer as the same bytes.
#include "regtree_internal.h"
#include "regtree_lists.h"

#include <cstdlib>
#include <string_view>
#include <vector>

namespace
{

void require(bool ok)
{
    if (!ok)
        std::abort();
}

// `done` is a prefix of `all`.
void prefix(const std::string &done, std::string_view all)
{
    require(done.size() <= all.size() && all.substr(0, done.size()) == done);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    using namespace regtree;
    const std::string_view in(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0: {
        std::string_view payload;
        size_t used = 0;
        Split got = split_frame(in, max_request, payload, used);
        if (got == Split::whole) {
            require(used == 4 + payload.size() && used <= in.size() && payload.size() <= max_request);
            require(payload.data() == in.data() + 4);
        } else if (got == Split::bad) {
            require(in.size() >= 4);
        }
        break;
    }
    case 1: {
        RequestFrame req;
        if (parse_request(in, req)) {
            Out length;
            length.u32(static_cast<uint32_t>(in.size()));
            require(request_frame(req.op, req.kind, req.path) == length.frame().substr(4) + std::string(in));
        }
        break;
    }
    case 2: {
        uint8_t type = 0;
        uint32_t word = 0;
        std::string_view rest;
        if (parse_answer(in, type, word, rest)) {
            Out o;
            o.u8(type);
            o.u32(word);
            require(o.frame().substr(4) + std::string(rest) == std::string(in));
        }
        break;
    }
    case 3: {
        uint32_t kind = 0;
        std::string_view value;
        if (parse_item(in, kind, value)) {
            Out o;
            o.u32(kind);
            o.bytes(value.data(), static_cast<uint32_t>(value.size()));
            prefix(o.frame().substr(4), in);
        }
        break;
    }
    case 4: {
        uint32_t count = 0;
        std::vector<Entry> entries;
        if (parse_list(in, count, entries)) {
            Out o;
            o.u32(count);
            o.u32(static_cast<uint32_t>(entries.size()));
            for (const Entry &e : entries) {
                o.str(e.name);
                o.u32(e.kind);
                o.str(e.value);
            }
            prefix(o.frame().substr(4), in);
        }
        break;
    }
    }
    return 0;
}
