// The table of the operations the daemon runs (instmgr_op_kinds.h). The rows
// are the operations' own (ops/<op>/instmgr_<op>_register.cpp), put here at
// start-up, so that the table names none of them.
#include "core/instmgr_op_kinds.h"

#include "core/instmgr_gl.h"

#include <cstddef>
#include <cstring>

namespace
{
// Holds three fixed-size tables for lookups by the rest of the daemon: operation rows searched in
// the order they were put, and abort and resume handlers indexed directly by number. The register
// functions fill them without taking a lock, so registration has to be over before another thread
// reads. A number outside its table, or a new row when the table is full, is ignored without a
// message. Lookups return pointers into the tables, not copies.
constexpr uint32_t k_op_kind_max = 16;
constexpr uint32_t k_abort_id_max = 32;
constexpr uint32_t k_resume_point_max = 32;

instmgr_abort_kind k_abort_kinds[k_abort_id_max];
instmgr_resume_handler_t k_resume_points[k_resume_point_max];
bool k_resume_after_reload[k_resume_point_max];
} // namespace

extern "C" {

instmgr_op_kind instmgr_op_kinds[k_op_kind_max];
uint32_t instmgr_op_kind_count = 0;

void instmgr_op_kind_register(const instmgr_op_kind *row)
{
    for (uint32_t i = 0; i < instmgr_op_kind_count; ++i) {
        // Replacing in place keeps the row's index, so the word search order stays the same and
        // pointers already handed out see the new contents.
        if (instmgr_op_kinds[i].action == row->action) {
            instmgr_op_kinds[i] = *row;
            return;
        }
    }
    // With 16 rows in place, a row with a 17th action is dropped and the count stays 16.
    if (instmgr_op_kind_count < k_op_kind_max)
        instmgr_op_kinds[instmgr_op_kind_count++] = *row;
}

const instmgr_op_kind *instmgr_op_kind_of(uint32_t action)
{
    for (uint32_t i = 0; i < instmgr_op_kind_count; ++i)
        if (instmgr_op_kinds[i].action == action)
            return &instmgr_op_kinds[i];
    return nullptr;
}

const instmgr_op_kind *instmgr_op_kind_or_none(uint32_t action)
{
    // Callers can read fields without a null check, but the function pointers in this row are
    // themselves null.
    static const instmgr_op_kind k_none{};
    const instmgr_op_kind *k = instmgr_op_kind_of(action);
    return k != nullptr ? k : &k_none;
}

uint32_t instmgr_op_kind_action_of_change(uint8_t change)
{
    // A change of 0 matches the first row that leaves sw_change at zero.
    for (uint32_t i = 0; i < instmgr_op_kind_count; ++i)
        if (instmgr_op_kinds[i].sw_change == change)
            return instmgr_op_kinds[i].action;
    return 0;
}

const instmgr_op_kind *instmgr_op_kind_of_word(const char *word)
{
    for (uint32_t i = 0; word != nullptr && i < instmgr_op_kind_count; ++i)
        if (instmgr_op_kinds[i].word != nullptr && std::strcmp(instmgr_op_kinds[i].word, word) == 0)
            return &instmgr_op_kinds[i];
    return nullptr;
}

void instmgr_abort_kind_register(uint32_t id, instmgr_abort_handler_t run, instmgr_abort_handler_t then)
{
    // The cut_off already stored is carried over, so the two abort registrations may come in
    // either order.
    if (id != INSTMGR_ABORT_DEFAULT && id < k_abort_id_max)
        k_abort_kinds[id] = instmgr_abort_kind{id, run, then, k_abort_kinds[id].cut_off};
}

void instmgr_abort_kind_cut_off_register(uint32_t id, instmgr_abort_cut_off_t cut_off)
{
    if (id != INSTMGR_ABORT_DEFAULT && id < k_abort_id_max)
        k_abort_kinds[id].cut_off = cut_off;
}

const instmgr_abort_kind *instmgr_abort_kind_of(uint32_t id)
{
    // An id that has only a cut_off registered still counts as having no handler.
    return id < k_abort_id_max && k_abort_kinds[id].run != nullptr ? &k_abort_kinds[id] : nullptr;
}

void instmgr_resume_point_register(uint32_t point, instmgr_resume_handler_t run)
{
    if (point != 0 && point < k_resume_point_max)
        k_resume_points[point] = run;
}

instmgr_resume_handler_t instmgr_resume_point_of(uint32_t point)
{
    // Point 0 needs no test of its own: registration refuses it, so its slot stays null.
    return point < k_resume_point_max ? k_resume_points[point] : nullptr;
}

void instmgr_resume_point_after_reload(uint32_t point)
{
    if (point != 0 && point < k_resume_point_max)
        k_resume_after_reload[point] = true;
}

uint32_t instmgr_resume_point_resumes_after_reload(uint32_t point)
{
    return point < k_resume_point_max && k_resume_after_reload[point] ? 1 : 0;
}
}

void swd::op_kind_not_provided(const char *name)
{
    INSTMGR_LOG("ERROR! %s is not registered\n", name);
}
