// The daemon's system-log records: every record's id, mnemonic, severity and
// fixed slots, as the platform's log and its readers key on them.
#include "core/instmgr_syslog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace
{
// One expected record: the pointer to the daemon's own record and the values it must carry. Fields
// that are the same across the records, such as facility and category, are checked in the test
// body instead.
struct Row {
    const yoss_msg_rec_t *rec;
    uint64_t id;
    const char *mnemonic;
    // The plain severity number; the record keeps it shifted into the upper half of a 32-bit word.
    uint64_t severity;
    // True when the record's data pointer refers to a word of its own, false when it must be null.
    bool has_word;
    // The beginning of the format, compared as a prefix, so a row may stop early. Text after the
    // prefix is not checked.
    const char *format_start;
};

// The ids are not contiguous: 3, 9 and 0xa are absent from the low digits, so a row's position
// says nothing about its id. A new row also changes the count of 19 at the end of the test, and
// one with a word the count of 2.
const Row k_rows[] = {
    {&yoss_msg_rec_instmgr_instmgr_restart_info, 0x133f0000, "INSTMGR_RESTART_INFO", 2, false, "Instmgr process"},
    {&yoss_msg_rec_instmgr_operation_abort, 0x133f0001, "OPERATION_ABORT", 3, false, "Install operation %d aborted"},
    {&yoss_msg_rec_instmgr_operation_success, 0x133f0002, "OPERATION_SUCCESS", 2, false, "Install operation %d fin"},
    {&yoss_msg_rec_instmgr_rep_com_remove_aborted, 0x133f0004, "REP_COM_REMOVE_ABORTED", 2, false,
     "This operation was"},
    {&yoss_msg_rec_instmgr_rep_com_remove_not_triggered, 0x133f0005, "REP_COM_REMOVE_NOT_TRIGGERED", 2, false,
     "This operation is replace commit, commit failed/aborted."},
    {&yoss_msg_rec_instmgr_rep_com_remove_pending, 0x133f0006, "REP_COM_REMOVE_PENDING", 2, false,
     "This operation is replace commit, 'install remove"},
    {&yoss_msg_rec_instmgr_rep_com_remove_started, 0x133f0007, "REP_COM_REMOVE_STARTED", 2, false,
     "This operation was an install replace commit, commit completed successfully install remove inactive all "
     "operation has been started."},
    {&yoss_msg_rec_instmgr_rep_com_remove_trigger_failure, 0x133f0008, "REP_COM_REMOVE_TRIGGER_FAILURE", 2, false,
     "This operation was an install replace commit, commit completed successfully install remove inactive all "
     "operation couldn't be triggered."},
    {&yoss_msg_rec_instmgr_replace_commit_not_committing, 0x133f000b, "REPLACE_COMMIT_NOT_COMMITTING", 2, false,
     "This operation was an install replace commit, commit is not attempted"},
    {&yoss_msg_rec_instmgr_replace_commit_pending, 0x133f000c, "REPLACE_COMMIT_PENDING", 2, false,
     "This operation has a pending install commit which will be triggered after reload"},
    {&yoss_msg_rec_instmgr_replace_commit_started, 0x133f000d, "REPLACE_COMMIT_STARTED", 2, false,
     "This operation was an install replace commit, commit operation has been started."},
    {&yoss_msg_rec_instmgr_replace_commit_trigger_failure, 0x133f000e, "REPLACE_COMMIT_TRIGGER_FAILURE", 2, false,
     "This operation was an install replace commit, commit operation couldn't be triggered."},
    {&yoss_msg_rec_instmgr_sdr_reboot_info, 0x133f000f, "SDR_REBOOT_INFO", 2, false, "The system will be rebooted"},
    {&yoss_msg_rec_instmgr_sdr_reload_info, 0x133f0010, "SDR_RELOAD_INFO", 2, false, "The system will be reloaded"},
    {&yoss_msg_rec_instmgr_sdr_trigger_system_reload, 0x133f0011, "SDR_TRIGGER_SYSTEM_RELOAD", 6, false,
     "User needs to trigger an explicit system reload for software [de]activation done via op id %d."},
    {&yoss_msg_rec_instmgr_sys_reload_failure, 0x133f0012, "SYS_RELOAD_FAILURE", 3, true,
     "Failed to send system reload request to Admin"},
    {&yoss_msg_rec_instmgr_system_reload_info, 0x133f0013, "SYSTEM_RELOAD_INFO", 2, false, "The whole system"},
    {&yoss_msg_rec_instmgr_sys_upgrade_failure, 0x133f0014, "SYS_UPGRADE_FAILURE", 3, true, "%s"},
    {&yoss_msg_rec_instmgr_sys_upgrade_info, 0x133f0015, "SYS_UPGRADE_INFO", 6, false, "%s"},
};
} // namespace

TEST(SyslogRecords, EveryRecordCarriesItsIdMnemonicSeverityAndFixedSlots)
{
    // The sets collect ids and word addresses across the rows; a duplicate does not add an
    // element, so the sizes at the end reveal it.
    std::set<uint64_t> ids;
    std::set<const void *> words;
    for (const Row &r : k_rows) {
        SCOPED_TRACE(r.mnemonic);
        EXPECT_EQ(r.rec->reserved0, 0u);
        EXPECT_EQ(r.rec->reserved7, 0u);
        EXPECT_EQ(r.rec->msg_id, r.id);
        EXPECT_STREQ(r.rec->mnemonic, r.mnemonic);
        // A severity of 3 is stored as 0x30000. Comparing the whole word also shows that its low
        // 16 bits are zero.
        EXPECT_EQ(r.rec->severity_word, r.severity << 16);
        EXPECT_STREQ(r.rec->facility, "INSTMGR");
        EXPECT_STREQ(r.rec->category, "INSTALL");
        // Fatal, because the next check reads through the pointer. A null format therefore ends
        // the test before the remaining rows and the final counts.
        ASSERT_NE(r.rec->format, nullptr);
        EXPECT_EQ(std::strncmp(r.rec->format, r.format_start, std::strlen(r.format_start)), 0) << r.rec->format;
        EXPECT_EQ(r.rec->data != nullptr, r.has_word);
        // The check above is not fatal, so a record that lacks its expected word still gets here
        // and must not be dereferenced.
        if (r.rec->data != nullptr) {
            EXPECT_EQ(*static_cast<const uint64_t *>(r.rec->data), 0u);
            words.insert(r.rec->data);
        }
        ids.insert(r.rec->msg_id);
    }
    // One id per row: two records sharing an id would leave fewer than 19.
    EXPECT_EQ(ids.size(), 19u);
    // The two failure records with a word must point to different ones; a shared word would leave
    // a single address in the set.
    EXPECT_EQ(words.size(), 2u);
}
