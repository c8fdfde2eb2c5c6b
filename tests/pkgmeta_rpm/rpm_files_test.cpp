// Package metadata of real RPM files: the header road (old format) and the
// cache road (new format, through the rpm front).
#include "instcomm_rpm_cache.h"
#include "instcomm_rpm_files.h"
#include "rpm_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using rpmtest::contains;

namespace
{

// Turns a counted list into a vector that gtest can compare and print in one step. A null entry
// becomes "NULL", since building a std::string from a null pointer is undefined.
std::vector<std::string> list_of(const rpm_str_list_t &l)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < l.count; ++i)
        out.emplace_back(l.list[i] ? l.list[i] : "NULL");
    return out;
}

// Same mapping for a single field: a missing text shows up as a mismatch with "NULL" instead of a
// crash. Where a field must be absent, the tests compare the pointer with nullptr instead.
std::string str(const char *s)
{
    return s ? s : "NULL";
}

class RpmFilesTest : public swdtest::RootedTest
{
  protected:
    // The call takes no argument, so what it releases is held by the library and not by the
    // fixture. It runs after each test so that records read in one cannot answer a lookup in the
    // next.
    void TearDown() override { instcomm_rpm_cleanup_rpm_mdata_list(); }
    // Initialised from root, which belongs to the base class and is therefore already constructed
    // here.
    std::string pkgs = root.path("/pkgs");
};

} // namespace

TEST_F(RpmFilesTest, OldFormatReadsHeadersAndGroupItems)
{
    rpmtest::ScopedFormat fmt(false);
    // The GROUP is split at '/' and read by position from 0: item 2 "quilvane" is the platform, 3
    // "lc" the card type, 4 "SMU" the package type, 5 "OPTIONAL" the presence, 6 "PI", 7 "proc"
    // the restart type and 8 "inst" the install method.
    auto a = rpmtest::old_format_recipe("quilvane-mgmt", "6.1.2",
                                        "Yoss-Zorv/Tolvaran/quilvane/lc/SMU/OPTIONAL/PI/proc/inst");
    a.requires_ = {"yosszorv-base >= 6.1", "/bin/sh"};
    a.obsoletes = {"quilvane-mgmt-old < 6.0"};
    a.vendor = "Ostrela";
    a.packager = "builder";
    // The doubled slashes tell two ways of splitting apart: with runs counted once, item 2 is
    // "quilvane"; if empty items were kept, it would be "two".
    auto b = rpmtest::old_format_recipe("plainpkg", "1.0", "Tolvaran//two//quilvane/rp/PKG");
    // Only a/b/plat/cc lies between the quotes, so item 2 is "plat" and item 3 "cc"; the text
    // around the quotes must not shift the positions.
    auto c = rpmtest::old_format_recipe("quotedpkg", "1.0", "x \"a/b/plat/cc\" rest");
    auto d = rpmtest::old_format_recipe("openquote", "1.0", "x \"a/b/plat/cc");
    std::vector<std::string> paths;
    for (const auto &s : {a, b, c, d})
        paths.push_back(swdfixture::build_rpm(s, pkgs));
    // The call wants an array of char pointers. They point into the strings of paths, so paths
    // must not grow or change while files is in use.
    std::vector<char *> files;
    for (auto &p : paths)
        files.push_back(p.data());

    package_mdata_t **list = nullptr;
    char *err = nullptr;
    // An ASSERT, because the lines below dereference list. The records come back in the order of
    // the files, which is how list[0] to list[3] match a to d.
    ASSERT_EQ(instcomm_rpm_get_rpm_mdata_from_files(4, files.data(), &list, &err), 0u);
    EXPECT_EQ(err, nullptr);
    const package_mdata_t *m = list[0];
    EXPECT_EQ(str(m->name), "quilvane-mgmt");
    EXPECT_EQ(str(m->version), "6.1.2");
    EXPECT_EQ(str(m->release), "r1");
    EXPECT_EQ(str(m->arch), "x86_64");
    EXPECT_EQ(str(m->vendor), "Ostrela");
    EXPECT_EQ(str(m->build_user), "builder");
    // The build sets the time, so the test can only ask that it was read at all.
    EXPECT_NE(m->build_time, 0u);
    EXPECT_EQ(str(m->platform), "quilvane");
    EXPECT_EQ(str(m->card_type), "lc");
    EXPECT_EQ(str(m->package_type), "SMU");
    EXPECT_EQ(str(m->package_presence), "OPTIONAL");
    EXPECT_EQ(str(m->package_PIPD), "PI");
    EXPECT_EQ(str(m->restart_type), "proc");
    EXPECT_EQ(str(m->install_method), "inst");
    // A field without a value stays a null pointer on this road; the cache road gives an empty
    // string for the same field.
    EXPECT_EQ(m->os, nullptr);
    // The full list has the names without their version conditions, so "yosszorv-base >= 6.1"
    // comes back as "yosszorv-base". The rpmlib(...) entries are added when the package is built,
    // not by the recipe.
    EXPECT_EQ(list_of(m->prerequisites_all),
              (std::vector<std::string>{"/bin/sh", "rpmlib(CompressedFileNames)", "rpmlib(FileDigests)",
                                        "rpmlib(PayloadFilesHavePrefix)", "yosszorv-base"}));
    // The short list keeps only what passes the maker's-package filter: /bin/sh and the rpmlib
    // entries drop out.
    EXPECT_EQ(list_of(m->prerequisites), (std::vector<std::string>{"yosszorv-base"}));
    EXPECT_EQ(list_of(m->supercedes_all), (std::vector<std::string>{"quilvane-mgmt-old"}));
    EXPECT_EQ(list_of(m->supercedes), (std::vector<std::string>{"quilvane-mgmt-old"}));

    // Runs of '/' count once; a quoted GROUP is read between its quotes; an
    // unclosed quote leaves the GROUP fields empty.
    EXPECT_EQ(str(list[1]->platform), "quilvane");
    EXPECT_EQ(str(list[1]->card_type), "rp");
    EXPECT_EQ(str(list[1]->package_type), "PKG");
    // This GROUP has five items, 0 to 4, so there is nothing at position 5 for the presence.
    EXPECT_EQ(list[1]->package_presence, nullptr);
    EXPECT_EQ(str(list[2]->platform), "plat");
    EXPECT_EQ(str(list[2]->card_type), "cc");
    EXPECT_EQ(list[3]->platform, nullptr);
    // A GROUP that cannot be read does not fail the record or the call; the other tags are still
    // filled in.
    EXPECT_EQ(str(list[3]->name), "openquote");
    EXPECT_TRUE(contains(rpmtest::read_log(root), "Invalid tag string: no ending token\n"));
    // Two steps of release: each record through the library, then the array that held their
    // pointers with free().
    for (uint32_t i = 0; i < 4; ++i)
        instcomm_rpm_cleanup_package_mdata(&list[i]);
    free(list);

    // One unreadable file fails the call and hands out nothing.
    std::string missing = pkgs + "/missing.rpm";
    files = {paths[0].data(), missing.data()};
    // The old value points to the freed array; it is reset so that the null check below speaks
    // about this call alone.
    list = nullptr;
    EXPECT_EQ(instcomm_rpm_get_rpm_mdata_from_files(2, files.data(), &list, &err), 5u);
    EXPECT_EQ(list, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(contains(err, "E:Failed to fopen() file " + missing)) << err;
    free(err);
    // A count of 0 is refused even though the array itself is valid, and a caller that wants no
    // error text may pass nullptr for it.
    EXPECT_EQ(instcomm_rpm_get_rpm_mdata_from_files(0, files.data(), &list, nullptr), 22u);
}

// A record read from a header holds its texts and lists in its own block;
// a field its owner replaced with a text of its own is freed with the
// record, the texts left in the block are not (the sanitized build checks
// both).
TEST_F(RpmFilesTest, OldFormatRecordReleasesTheFieldsItsOwnerReplaced)
{
    rpmtest::ScopedFormat fmt(false);
    auto s = rpmtest::old_format_recipe("quilvane-mgmt", "6.1.2",
                                        "Yoss-Zorv/Tolvaran/quilvane/lc/SMU/OPTIONAL/PI/proc/inst");
    s.requires_ = {"yosszorv-base >= 6.1"};
    std::string p = swdfixture::build_rpm(s, pkgs);
    package_mdata_t *m = nullptr;
    ASSERT_EQ(instcomm_rpm_get_rpm_mdata_from_file(p.c_str(), &m), 0u);
    ASSERT_NE(m, nullptr);
    // The replacement has to come from malloc, as the cleanup passes it to free(). The old text is
    // not freed here because it lies inside the record's block.
    m->package_type = strdup("PACKAGE");
    m->os = strdup("linux");
    // A replaced list needs its array and each of its entries allocated separately, since both are
    // released one by one.
    auto **names = static_cast<char **>(calloc(1, sizeof(char *)));
    names[0] = strdup("zibkes-extra");
    m->prerequisites = {1, names};
    // Fields that were not replaced still read from the block, so changing some of them must not
    // disturb the others.
    EXPECT_EQ(str(m->name), "quilvane-mgmt");
    EXPECT_EQ(str(m->restart_type), "proc");
    instcomm_rpm_cleanup_package_mdata(&m);
    EXPECT_EQ(m, nullptr);
}

// The translatable texts in the environment's language where the package
// has them, its first text otherwise (a package of one language is read
// without looking the language up).
TEST_F(RpmFilesTest, OldFormatReadsTheSummaryInTheEnvironmentsLanguage)
{
    rpmtest::ScopedFormat fmt(false);
    auto plain = rpmtest::old_format_recipe("plainpkg", "1.0", "Tolvaran/x/quilvane/rp/PKG");
    plain.summary = "plain summary";
    auto translated = rpmtest::old_format_recipe("translated", "1.0", "Tolvaran/x/quilvane/rp/PKG");
    translated.summary = "summary";
    // These come on top of the default summary, so the package holds three texts and a lookup by
    // language is needed.
    translated.summaries = {{"de", "Zusammenfassung"}, {"fr", "resume"}};
    std::vector<std::string> paths = {swdfixture::build_rpm(plain, pkgs), swdfixture::build_rpm(translated, pkgs)};
    std::vector<char *> files = {paths[0].data(), paths[1].data()};
    const char *saved = std::getenv("LANGUAGE");
    // The text is copied because a later setenv() may invalidate the pointer that getenv()
    // returned.
    std::string saved_text = saved ? saved : "";
    struct Case {
        const char *language; // nullptr: unset
        const char *translated;
    };
    // "fr_FR.UTF-8" has no entry of its own and is found under "fr", without territory and
    // charset. "it" has no entry at all and falls back to the default text, as does an unset
    // variable.
    for (const Case &c : {Case{"de", "Zusammenfassung"}, Case{"fr_FR.UTF-8", "resume"}, Case{"it", "summary"},
                          Case{nullptr, "summary"}}) {
        if (c.language)
            setenv("LANGUAGE", c.language, 1);
        else
            unsetenv("LANGUAGE");
        package_mdata_t **list = nullptr;
        ASSERT_EQ(instcomm_rpm_get_rpm_mdata_from_files(2, files.data(), &list, nullptr), 0u);
        // The package of one language gives the same text in every round, whatever LANGUAGE says.
        EXPECT_EQ(str(list[0]->summary), "plain summary") << str(c.language);
        EXPECT_EQ(str(list[1]->summary), c.translated) << str(c.language);
        EXPECT_EQ(str(list[1]->platform), "quilvane");
        for (uint32_t i = 0; i < 2; ++i)
            instcomm_rpm_cleanup_package_mdata(&list[i]);
        free(list);
    }
    // An unset variable is put back as unset, not as an empty one, so later tests see the
    // environment they started with.
    if (saved)
        setenv("LANGUAGE", saved_text.c_str(), 1);
    else
        unsetenv("LANGUAGE");
}

TEST_F(RpmFilesTest, NewFormatCopiesTheCacheRecord)
{
    rpmtest::ScopedFormat fmt(true);
    rpmtest::ToolPath path;
    // Type and presence are arguments of their own here instead of items of a GROUP path.
    auto s = rpmtest::new_format_recipe("quilvane-mgmt", "2.0.0.1", "r611.DFXab12345", "SMU", "OPTIONAL");
    s.requires_ = {"yosszorv-base >= 6.1"};
    s.obsoletes = {"quilvane-old"};
    s.summary = "management";
    std::string p = swdfixture::build_rpm(s, pkgs);

    package_mdata_t *m = nullptr;
    ASSERT_EQ(instcomm_rpm_get_rpm_mdata_from_file(p.c_str(), &m), 0u);
    EXPECT_EQ(str(m->name), "quilvane-mgmt");
    EXPECT_EQ(str(m->release), "r611.DFXab12345");
    EXPECT_EQ(str(m->package_type), "SMU");
    EXPECT_EQ(str(m->package_presence), "OPTIONAL");
    EXPECT_EQ(str(m->package_PIPD), "PD");
    EXPECT_EQ(str(m->platform), "quilvane");
    EXPECT_EQ(str(m->card_type), "rp");
    EXPECT_EQ(str(m->restart_type), "proc");
    EXPECT_EQ(str(m->install_method), "inst");
    EXPECT_EQ(str(m->tp_release), "7.1");
    EXPECT_EQ(str(m->summary), "management");
    // Not copied on this road, although the cache has them.
    EXPECT_STREQ(m->os, "");
    EXPECT_STREQ(m->suppcards, "");
    EXPECT_EQ(m->provides_count, 0u);
    // The cache road keeps the whole condition with its line end, where the header road would give
    // just "yosszorv-base". Code that compares names has to allow for both forms.
    EXPECT_EQ(list_of(m->prerequisites), (std::vector<std::string>{"yosszorv-base >= 6.1\n"}));
    EXPECT_EQ(list_of(m->supercedes_all), (std::vector<std::string>{"quilvane-old\n"}));
    instcomm_rpm_cleanup_package_mdata(&m);

    // A file whose lookup fails fails the whole call.
    std::string missing = pkgs + "/missing.rpm";
    std::vector<char *> files{p.data(), missing.data()};
    package_mdata_t **list = nullptr;
    // The first file is readable, yet its record is not handed out: the result is all files or
    // none.
    EXPECT_NE(instcomm_rpm_get_rpm_mdata_from_files(2, files.data(), &list, nullptr), 0u);
    EXPECT_EQ(list, nullptr);
}
