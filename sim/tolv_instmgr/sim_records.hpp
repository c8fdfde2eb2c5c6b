// Records of the plane's channel handled without their C types: field names
// from the one table, a JSON view for the journal, setting or leaving out a
// reply field by name (faults), encoding and framing.
#pragma once

#include "json.hpp"
#include "swd/cptr.hpp"
#include "tolv_instmgr.h"
#include "wirec_engine.hpp"

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tolvsim
{

// The plane speaks the common JSON of the simulated router.
using simcommon::Json;
using simcommon::json_strings;
using simcommon::strings_of;

// Owns the texts, lists and nested records a reply record points to, for
// the life of the reply.
class Arena
{
  public:
    char *str(std::string_view s);
    char **strs(const std::vector<std::string> &v, uint32_t *count);
    uint32_t *u32s(const std::vector<uint32_t> &v, uint32_t *count);
    // `n` zeroed records of type T.
    template <class T> T *alloc(size_t n = 1) { return static_cast<T *>(raw(sizeof(T) * n)); }
    void *raw(size_t bytes);

  private:
    std::deque<std::string> texts_;
    std::deque<std::vector<char *>> text_lists_;
    std::deque<std::vector<uint32_t>> numbers_;
    std::deque<swd::c_ptr<char>> blocks_;
};

// The record descriptor of the request (which 0) or reply (1) of a kind.
const wirec::msg_desc *record_desc(uint32_t kind, int which);

// The record as JSON: members by name (nested outside records included),
// only those present.
Json record_json(const wirec::msg_desc &d, const void *rec);

// Sets the member `name` of a record (searched at the top level, then in
// nested records) to `value`; false when there is no such member or the
// value does not fit. Numbers, texts, lists of texts and of numbers.
bool set_member(const wirec::msg_desc &d, void *rec, std::string_view name, const Json &value, Arena &arena);
// Marks the member `name` absent wherever it is found; false when nowhere.
bool omit_member(const wirec::msg_desc &d, void *rec, std::string_view name);

// The encoded record.
std::string encode_record(const wirec::msg_desc &d, const void *rec);
// A whole channel message: header (function, request id, status, final) and
// the payload bytes.
std::string frame(uint32_t function, uint32_t request_id, int32_t status, std::string_view payload);

std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view hex);

// A decoded request kept beyond the server's call (pause, delays).
class OwnedRecord
{
  public:
    OwnedRecord(const wirec::msg_desc &d, const void *src);
    ~OwnedRecord();
    OwnedRecord(const OwnedRecord &) = delete;
    OwnedRecord &operator=(const OwnedRecord &) = delete;
    const void *get() const { return mem_.data(); }

  private:
    const wirec::msg_desc &d_;
    std::vector<std::max_align_t> mem_;
};

} // namespace tolvsim
