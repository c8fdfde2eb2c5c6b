// The 23 descriptors against their schema texts and the schema library, their
// registration, and records encoded and decoded through them.
#include "operschema_records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <random>
#include <string>
#include <vector>

namespace
{

// The loops over descriptors take them from this list, so a descriptor left out of it goes
// unchecked there.
const parcel_descriptor *const all_descriptors[] = {
    &install_log_parcel,
    &admin_output_parcel,
    &current_install_operation_parcel,
    &show_version_info_parcel,
    &instmgr_operation_id_parcel,
    &instmgr_tolv_show_inst_act_td_parcel,
    &inst_packages_parcel_parcel,
    &instmgr_show_inst_superseded_td_parcel,
    &instmgr_show_inst_sup_summary_td_parcel,
    &instmgr_show_inst_log_td_parcel,
    &instmgr_show_inst_request_td_parcel,
    &instmgr_show_valid_logid_td_parcel,
    &instmgr_show_inst_repo_td_parcel,
    &instmgr_show_inst_inactive_parcel,
    &instmgr_show_inst_sup_td_parcel,
    &inst_all_packages_parcel_parcel,
    &instmgr_tolv_show_inst_log_td_parcel,
    &instmgr_tolv_show_inst_package_td_parcel,
    &instmgr_tolv_operation_id_parcel,
    &instmgr_tolv_show_inst_commit_td_parcel,
    &inst_string_ptr_parcel,
    &instmgr_show_install_prepare_parcel,
    &instmgr_yang_show_install_prepare_parcel,
};

// The compact form by the rule: member names with their braces removed and
// every enumeration reference written as the bare letter e.
std::string compact_by_rule(const std::string &schema)
{
    // For example, "$50={package}s;" becomes "$50=s;". The text must close every brace and bracket
    // it opens.
    std::string out;
    for (size_t i = 0; i < schema.size(); ++i) {
        char c = schema[i];
        if (c == '{') {
            // Leaves i on the closing brace, and the loop's own step moves past it.
            i = schema.find('}', i);
            continue;
        }
        if (c == '[') { // "[name]e" becomes "e"
            // Leaves i on the letter after the bracket. The loop's step then skips that letter, so
            // the e added here is the only one written.
            i = schema.find(']', i) + 1;
            out += 'e';
            continue;
        }
        out += c;
    }
    return out;
}

TEST(OperSchemaDescriptors, AgreeWithTheirSchemaTextsAndTheLibrary)
{
    void *dl = dlopen(SWD_BUILD_DIR "/lib/liboperschema.so", RTLD_NOW);
    ASSERT_NE(dl, nullptr);
    for (const parcel_descriptor *d : all_descriptors) {
        SCOPED_TRACE(d->name);
        EXPECT_EQ(d->format, 1u);
        EXPECT_EQ(d->major, 0u);
        EXPECT_EQ(d->minor, 6u);
        // The descriptor names the library with a .dll ending although the file opened above ends
        // in .so; parcel_load_descriptions is given the same .dll form further down.
        EXPECT_STREQ(d->library, "liboperschema.dll");
        EXPECT_EQ(compact_by_rule(d->schema), d->compact_schema);
        // The exported symbol is a pointer variable, so dlsym gives the address of the pointer and
        // the text is one dereference away.
        auto *text = static_cast<const char *const *>(dlsym(dl, (std::string("parcel_bytecode_") + d->name).c_str()));
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(*text, d->schema);
    }
    dlclose(dl);
    // The loop compares forms of the schema with each other and would pass if they were all wrong
    // in the same way; these fixed texts would not.
    EXPECT_STREQ(instmgr_show_inst_request_td_parcel.compact_schema, "$28=sessp(D);");
    EXPECT_NE(strstr(instmgr_tolv_show_inst_package_td_parcel.schema, "{RMPFileInfo}a($43)"), nullptr);
    EXPECT_STREQ(inst_string_ptr_parcel.schema, "$50={package}s;");
    EXPECT_EQ(show_version_info_parcel.layout->subtype_count, 2u);
    EXPECT_EQ(show_version_info_parcel.layout->subtypes[0].offsets, nullptr); // $4=s
}

TEST(OperSchemaDescriptors, RegisterInOneBatch)
{
    // One call registers the whole list under version 0.6, and the loop then asks for each record
    // by name.
    ASSERT_EQ(parcel_register_all_instmgr_edm_oper_parcels(), 0u);
    for (const parcel_descriptor *d : all_descriptors)
        EXPECT_EQ(parcel_is_registered(d->name, 0, 6), 1) << d->name;
    // Registering again (every server thread does) is harmless.
    EXPECT_EQ(parcel_register_all_instmgr_edm_oper_parcels(), 0u);
}

// A descriptor whose texts do not match its library is refused, and an
// aborted batch leaves nothing registered.
TEST(OperSchemaDescriptors, RegistrationChecksTheDescriptor)
{
    // Copies are altered, so the shared descriptors stay intact for the other tests. Each copy
    // differs from a good descriptor in one member, which ties each result code to one cause.
    parcel_descriptor wrong_text = install_log_parcel;
    wrong_text.name = "instmgr_operation_id"; // library's text for that record differs
    parcel_descriptor bad_compact = instmgr_operation_id_parcel;
    // Only the compact text changes; the full schema beside it stays, so the two no longer agree.
    bad_compact.compact_schema = "$12=sD;";
    parcel_descriptor no_library = install_log_parcel;
    no_library.library = "libnosuchschema.dll";
    parcel_descriptor wrong_version = install_log_parcel;
    wrong_version.minor = 7;

    struct Case {
        const parcel_descriptor *d;
        uint32_t rc;
    } cases[] = {{&wrong_text, PARCEL_RC_LIB_MISMATCH},
                 {&bad_compact, PARCEL_RC_BAD_SCHEMA},
                 {&no_library, PARCEL_RC_LIB_NOT_FOUND},
                 {&wrong_version, PARCEL_RC_LIB_MISMATCH},
                 {nullptr, PARCEL_RC_INVALID_ARG}};
    // Every case gets a batch of its own and aborts it, so a refused descriptor cannot affect the
    // next case.
    for (const auto &c : cases) {
        ASSERT_EQ(parcel_register_start(), 0u);
        EXPECT_EQ(parcel_register(c.d), c.rc);
        EXPECT_EQ(parcel_register_abort(), 0u);
    }
    // Asks for minor version 7, which only the altered copy carries. Version 0.6 would prove
    // nothing, as another test in this process may have registered it.
    EXPECT_EQ(parcel_is_registered("install_log", 0, 7), 0);
    // After the abort no batch is open, so even a good descriptor is turned away, and so is the
    // end call.
    EXPECT_EQ(parcel_register(&install_log_parcel), PARCEL_RC_NO_BATCH);
    EXPECT_EQ(parcel_register_end(), PARCEL_RC_NO_BATCH);
}

// Texts in the fixture must come from the heap, because parcel_free_indirections releases them
// with the record; a literal could not be freed.
char *dup(const char *s)
{
    return strdup(s);
}

// A record with every kind of member: nested lists, optional sub-types,
// absent and empty texts, an enumeration and optional integers.
struct SupersededFixture {
    instmgr_show_inst_superseded_td rec{};

    // Everything is taken from calloc or strdup, and whatever is not assigned stays null or zero.
    // That is how absent members are made.
    SupersededFixture()
    {
        rec.PackageInfo.count = 2;
        rec.PackageInfo.items =
            static_cast<instmgr_show_inst_superseded_row *>(calloc(2, sizeof(instmgr_show_inst_superseded_row)));
        auto &row = rec.PackageInfo.items[0];
        row.Location = dup("0/RP0/VM0");
        row.NodeType = dup("RP");
        // Present but empty, in contrast to Error in the same row, which stays null. The round
        // trip must keep the two apart.
        row.BootPartitionName = dup("");
        // A negative number shows whether the sign survives.
        row.NumberOfPackages = -3;
        row.Packages = static_cast<package_list_sup *>(calloc(1, sizeof(package_list_sup)));
        auto &sup = row.Packages->SupersededPackage;
        sup.count = 1;
        sup.items = static_cast<package_info_sup *>(calloc(1, sizeof(package_info_sup)));
        sup.items[0].Package.count = 1;
        sup.items[0].Package.items = static_cast<instmgr_pkg_ *>(calloc(1, sizeof(instmgr_pkg_)));
        sup.items[0].Package.items[0].Name = dup("pkg-a");
        sup.items[0].Package.items[0].Epoch = dup("0");
        // One entry whose own Packages list is left empty, so a list of zero items occurs inside a
        // list that has some.
        sup.items[0].SupersededBy.count = 1;
        sup.items[0].SupersededBy.items = static_cast<superseded_info *>(calloc(1, sizeof(superseded_info)));
        // The second row carries only this text; its Packages pointer stays null, which covers the
        // absent sub-type.
        rec.PackageInfo.items[1].Error = dup("node not answering");
    }
    // Also runs when a failed ASSERT leaves the test early, so the nested allocations are released
    // in either case.
    ~SupersededFixture() { parcel_free_indirections(&rec, &instmgr_show_inst_superseded_td_parcel); }
};

TEST(ParcelCodec, RoundTripOfANestedRecord)
{
    SupersededFixture f;
    void *buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(parcel_encode(&buf, &len, &f.rec, &instmgr_show_inst_superseded_td_parcel), 0u);
    instmgr_show_inst_superseded_td out;
    // The record is handed over uninitialised, so decoding has to set every member, including
    // those absent from the buffer.
    ASSERT_EQ(parcel_decode(buf, len, &out, &instmgr_show_inst_superseded_td_parcel), 0u);
    ASSERT_EQ(out.PackageInfo.count, 2u);
    const auto &row = out.PackageInfo.items[0];
    EXPECT_STREQ(row.Location, "0/RP0/VM0");
    EXPECT_STREQ(row.BootPartitionName, "");
    EXPECT_EQ(row.Error, nullptr);
    EXPECT_EQ(row.NumberOfPackages, -3);
    ASSERT_NE(row.Packages, nullptr);
    const auto &pkg = row.Packages->SupersededPackage.items[0];
    EXPECT_STREQ(pkg.Package.items[0].Name, "pkg-a");
    EXPECT_EQ(pkg.Package.items[0].Version, nullptr);
    EXPECT_EQ(pkg.SupersededBy.count, 1u);
    EXPECT_EQ(pkg.SupersededBy.items[0].Packages.count, 0u);
    EXPECT_EQ(out.PackageInfo.items[1].Packages, nullptr);
    EXPECT_STREQ(out.PackageInfo.items[1].Error, "node not answering");

    // Encoding the decoded record gives the same bytes.
    void *again = nullptr;
    uint32_t again_len = 0;
    ASSERT_EQ(parcel_encode(&again, &again_len, &out, &instmgr_show_inst_superseded_td_parcel), 0u);
    ASSERT_EQ(again_len, len);
    // Equal bytes also cover the members not compared by name above, such as NodeType and Epoch.
    EXPECT_EQ(memcmp(again, buf, len), 0);

    parcel_free_indirections(&out, &instmgr_show_inst_superseded_td_parcel);
    // Releasing resets the list as well, so no pointer to freed rows is left behind in the record.
    EXPECT_EQ(out.PackageInfo.items, nullptr);
    EXPECT_EQ(out.PackageInfo.count, 0u);
    free(again);
    free(buf);
}

TEST(ParcelCodec, OptionalValuesAndEnumerations)
{
    // The record points at these locals and at a literal, so it must never go to
    // parcel_free_indirections. Only the decoded copy, which has its own allocations, does.
    int32_t op = 17;
    inst_req_state_type status = inst_req_state_type_Failure;
    instmgr_show_inst_log_td rec{};
    rec.OpId = &op;
    rec.Status = &status;
    rec.Action = const_cast<char *>("activate");
    void *buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(parcel_encode(&buf, &len, &rec, &instmgr_show_inst_log_td_parcel), 0u);
    instmgr_show_inst_log_td out;
    ASSERT_EQ(parcel_decode(buf, len, &out, &instmgr_show_inst_log_td_parcel), 0u);
    // Optional integers and enumerations are pointers, so their presence is established before
    // they are read.
    ASSERT_TRUE(out.OpId && out.Status);
    EXPECT_EQ(*out.OpId, 17);
    EXPECT_EQ(*out.Status, inst_req_state_type_Failure);
    EXPECT_STREQ(out.Action, "activate");
    EXPECT_EQ(out.InputPackages, nullptr);
    parcel_free_indirections(&out, &instmgr_show_inst_log_td_parcel);
    free(buf);
}

// Every way a buffer can be wrong is refused, leaving nothing allocated (the
// sanitizer build checks the last part).
TEST(ParcelCodec, RefusesWrongAndDamagedBuffers)
{
    SupersededFixture f;
    void *buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(parcel_encode(&buf, &len, &f.rec, &instmgr_show_inst_superseded_td_parcel), 0u);
    auto *bytes = static_cast<unsigned char *>(buf);
    instmgr_show_inst_superseded_td out;

    // Another record's descriptor, even one of the same shape.
    instmgr_show_inst_sup_summary_td other;
    // The buffer is whole here; only the descriptor is the wrong one, and decoding must notice
    // that from the buffer itself.
    EXPECT_EQ(parcel_decode(buf, len, &other, &instmgr_show_inst_sup_summary_td_parcel), PARCEL_RC_DECODE);
    instmgr_tolv_operation_id tolv;
    instmgr_operation_id id{const_cast<char *>("12"), const_cast<char *>("x")};
    void *idbuf = nullptr;
    uint32_t idlen = 0;
    ASSERT_EQ(parcel_encode(&idbuf, &idlen, &id, &instmgr_operation_id_parcel), 0u);
    EXPECT_EQ(parcel_decode(idbuf, idlen, &tolv, &instmgr_tolv_operation_id_parcel), PARCEL_RC_DECODE);
    free(idbuf);

    // Every truncation, and a trailing byte.
    for (uint32_t n = 0; n < len; ++n)
        ASSERT_EQ(parcel_decode(buf, n, &out, &instmgr_show_inst_superseded_td_parcel), PARCEL_RC_DECODE) << n;
    // The extra byte needs a copy, since the encoded buffer ends at len. Decoding has to use up
    // the whole length, not just find a complete record at the front.
    std::vector<unsigned char> longer(bytes, bytes + len);
    longer.push_back(0);
    EXPECT_EQ(parcel_decode(longer.data(), len + 1, &out, &instmgr_show_inst_superseded_td_parcel), PARCEL_RC_DECODE);

    // Every single byte changed to every value: never a crash or a leak, and
    // a failure always leaves the record empty.
    std::vector<unsigned char> copy(bytes, bytes + len);
    for (uint32_t i = 0; i < len; ++i) {
        // Steps of 17 give sixteen values, 0x00, 0x11 and so on up to 0xff, which keeps the number
        // of decodes at 16 times len.
        for (int v = 0; v < 256; v += 17) {
            copy[i] = static_cast<unsigned char>(v);
            uint32_t rc = parcel_decode(copy.data(), len, &out, &instmgr_show_inst_superseded_td_parcel);
            // Success is allowed: the value may equal the original byte, or may fall inside a text
            // and merely change a letter. The record then owns memory and has to be released.
            if (rc == 0)
                parcel_free_indirections(&out, &instmgr_show_inst_superseded_td_parcel);
            else
                ASSERT_EQ(out.PackageInfo.items, nullptr);
        }
        // Put back so that the next position is tried with just one byte differing.
        copy[i] = bytes[i];
    }
    free(buf);
}

// Random damage of several bytes at once, and random lengths, over records
// of every shape; whatever decodes re-encodes and is released cleanly.
TEST(ParcelCodec, SurvivesRandomDamage)
{
    SupersededFixture f;
    int32_t op = 3;
    inst_req_state_type st = inst_req_state_type_Success;
    instmgr_show_inst_log_td log{};
    log.OpId = &op;
    log.Status = &st;
    log.Error = const_cast<char *>("e");
    struct Sample {
        const void *rec;
        const parcel_descriptor *desc;
    } samples[] = {{&f.rec, &instmgr_show_inst_superseded_td_parcel}, {&log, &instmgr_show_inst_log_td_parcel}};
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937 rng(8);
    // Raw storage that serves both record types. The layout's size is checked against it before
    // the first decode.
    alignas(8) unsigned char out[512];
    for (const auto &sm : samples) {
        void *buf = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(parcel_encode(&buf, &len, sm.rec, sm.desc), 0u);
        ASSERT_LE(sm.desc->layout->size, sizeof out);
        for (int round = 0; round < 20000; ++round) {
            std::vector<unsigned char> b(static_cast<unsigned char *>(buf), static_cast<unsigned char *>(buf) + len);
            // One to four writes; two may hit the same position, and a write may repeat the old
            // value, so some rounds change less.
            for (int k = rng() % 4 + 1; k > 0; --k)
                b[rng() % b.size()] = static_cast<unsigned char>(rng());
            // In about one round of eight the length is drawn anew, from 0 to 15 bytes beyond the
            // original, and added bytes are zero. A 100-byte buffer thus becomes 0 to 115 bytes
            // long.
            b.resize(rng() % 8 == 0 ? rng() % (b.size() + 16) : b.size(), 0);
            // A refused buffer leaves nothing to release, so the round ends here.
            if (parcel_decode(b.data(), static_cast<uint32_t>(b.size()), out, sm.desc) != 0)
                continue;
            void *again = nullptr;
            uint32_t again_len = 0;
            // Whatever decoding accepts must be a record that encoding accepts too, even if its
            // values are nonsense.
            EXPECT_EQ(parcel_encode(&again, &again_len, out, sm.desc), 0u);
            free(again);
            parcel_free_indirections(out, sm.desc);
        }
        free(buf);
    }
}

TEST(ParcelCodec, ListWithoutItemsCannotBeEncoded)
{
    inst_packages_parcel rec{};
    // The count promises three items while the pointer stays null.
    rec.Packages.count = 3;
    void *buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(parcel_encode(&buf, &len, &rec, &inst_packages_parcel_parcel), PARCEL_RC_BAD_RECORD);
    // The failed call hands out no buffer, so there is nothing to free.
    EXPECT_EQ(buf, nullptr);
}

TEST(ParcelDescriptions, EnumerationTexts)
{
    parcel_desc_handle_t h = nullptr;
    ASSERT_EQ(parcel_load_descriptions("liboperschema.dll", 0, 6, &h), 0u);
    struct Case {
        int32_t value;
        uint32_t rc;
        const char *text;
    } cases[] = {{0, 0, "In progress"},
                 {1, 0, "Success"},
                 {2, 0, "Failure"},
                 {3, PARCEL_RC_NOT_FOUND, nullptr},
                 {-1, PARCEL_RC_NOT_FOUND, nullptr}};
    for (const auto &c : cases) {
        const char *text = nullptr;
        // Values just outside the range on both sides, 3 and -1, give the not-found code and no
        // text.
        EXPECT_EQ(parcel_get_enum("inst_req_state_type", 0, 6, c.value, h, &text), c.rc) << c.value;
        if (c.text) {
            EXPECT_STREQ(text, c.text);
        }
    }
    const char *text = nullptr;
    // An unknown enumeration gives the same code as an unknown value, so a caller cannot tell the
    // two apart by it.
    EXPECT_EQ(parcel_get_enum("no_such_enum", 0, 6, 0, h, &text), PARCEL_RC_NOT_FOUND);
    parcel_unload_descriptions(h);

    // A library that exists in another version and one that does not exist give different codes.
    // The earlier handle is already unloaded, so h can be reused.
    EXPECT_EQ(parcel_load_descriptions("liboperschema.dll", 1, 0, &h), PARCEL_RC_LIB_MISMATCH);
    EXPECT_EQ(parcel_load_descriptions("libnosuchschema.dll", 0, 6, &h), PARCEL_RC_LIB_NOT_FOUND);
}

} // namespace
