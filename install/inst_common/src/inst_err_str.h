/* Operator error texts, progress percentages and the small key files.
 *
 * An operator error text is one zero-filled heap block of 2048 bytes holding
 * segments "E:<message>;" (error) and "R:<message>;" (resolution). After a
 * segment is appended, the last newline anywhere in the text becomes ";", or
 * ";" is appended when the text holds none. A function that offers a text
 * out-parameter builds its own text and, at its end, hands it to the caller
 * only when the caller gave an address whose pointer is still NULL: the first
 * error wins. The caller frees a handed-over text with free(). */
#ifndef SWD_SWCOMMON_INST_ERR_STR_H
#define SWD_SWCOMMON_INST_ERR_STR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define INST_ERR_STR_SIZE 2048

/* Appends an "E:" segment (inst_err_str_add_error) or an "R:" segment
 * (inst_err_str_add_resolution) to *own, allocating the block at the first
 * one. A failed allocation loses the text, never the caller's failure. */
void inst_err_str_add_error(char **own, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void inst_err_str_add_resolution(char **own, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Hands *own to *caller when caller is given and *caller is NULL, else frees
 * it; *own is NULL afterwards. */
void inst_err_str_hand_over(char **own, char **caller);

/* Renders an error text for the operator into buf (size bytes). A text that
 * begins with "E:" becomes an error stack for the location (*new_fmt = 1;
 * the text is changed in place); any other text is copied (*new_fmt = 0). */
void inst_parse_n_dump_err_str(char *err, const char *location, char *buf, uint32_t size, uint32_t *new_fmt);

/* Rewrites a transfer failure message (4096-byte buffer) into operator
 * words: direction 0 download to the administration plane, 1 upload from
 * it, 2 extraction of a base rpm. 0, or 0x40101278ca100803 for NULL. */
uint64_t instcomm_error_message_formating(uint32_t direction, const char *host, const char *path, char *msg);

/* The fields of a caller's progress record that the percentage functions
 * touch. */
typedef struct instcomm_progress {
    uint32_t percent_complete;
    int32_t op_state;
    const char *action;    /* the caller's text, not copied */
    uint32_t present_mask; /* bits 1, 4 and 5 (value 50) are set */
} instcomm_progress_t;

#define INSTCOMM_PROGRESS_MASK 50u

void instcomm_update_absolute_percent_complete(instcomm_progress_t *p, uint32_t sub_ops, uint32_t value,
                                               int32_t op_state, const char *action);
void instcomm_update_sub_op_percent_complete(instcomm_progress_t *p, uint32_t sub_ops, uint32_t value, int32_t op_state,
                                             const char *action);

/* Key files, named by "%s%s" of a directory (with its trailing "/") and a
 * file name. */
uint64_t instcomm_write_rack_sl_num(const char *serial, const char *dir, const char *file);
uint64_t instcomm_read_rack_sl_num(char *serial, const char *dir, const char *file);
uint64_t instcomm_write_preference_file(int32_t old_val, int32_t new_val, const char *dir, const char *file);
uint64_t instcomm_read_preference_file(int32_t *old_val, int32_t *new_val, const char *dir, const char *file);

#pragma GCC visibility pop
#ifdef __cplusplus
}

namespace swd
{
/* An operator error text owned by one function call: add segments as the
 * call fails, and the destructor hands the text to the caller's pointer
 * (first error wins) or frees it. */
class ErrText
{
  public:
    explicit ErrText(char **caller) : caller_(caller) {}
    ~ErrText() { inst_err_str_hand_over(&own_, caller_); }
    ErrText(const ErrText &) = delete;
    ErrText &operator=(const ErrText &) = delete;
    char **own() { return &own_; }
    const char *text() const { return own_; }

  private:
    char **caller_;
    char *own_ = nullptr;
};
} // namespace swd
#endif
#endif
