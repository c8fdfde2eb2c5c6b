/*
 * Builds what the install-view tests work on: file tables filled through the insertion call, a
 * shell script that answers as rpm, and a reader for links below the node root. Script and C++
 * code meet in one directory: answers are written to out/<pkg>, the script prints them, and it
 * appends its arguments to calls, which the tests read back.
 */
#include "view_test_util.h"

#include "ldpath_table_private.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace viewtest
{

Table::Table()
{
    EXPECT_EQ(inst_file_table_new(&t), 0u);
}

uint64_t Table::add(const std::string &pkg, const std::string &rel, const std::string &md5)
{
    std::string path = std::string(kPkgRoot) + "/" + pkg + "/" + rel;
    return inst_ldpath_file_table_insert_file(t, nullptr, pkg.c_str(), path.c_str(), md5.c_str(), 3, 0);
}

FakeRpm::FakeRpm(const swdtest::TempRoot &root) : dir_(root.path("/fakerpm"))
{
    // The package is the last argument, which the loop leaves in p. The call is logged before the
    // check for an answer, so queries that fail are logged too.
    swdtest::write_file(dir_ + "/bin/rpm", "#!/bin/sh\n"
                                           "dir='" +
                                               dir_ +
                                               "'\n"
                                               "printf '%s\\n' \"$*\" >> \"$dir/calls\"\n"
                                               "for a in \"$@\"; do p=$a; done\n"
                                               "[ -f \"$dir/out/$p\" ] || exit 1\n"
                                               "cat \"$dir/out/$p\"\n");
    chmod((dir_ + "/bin/rpm").c_str(), 0755);
    // The old PATH stays behind the fake directory because the script itself needs cat from it.
    const char *path = getenv("PATH");
    path_ = std::make_unique<swdtest::ScopedEnv>("PATH", dir_ + "/bin:" + (path ? path : ""));
}

void FakeRpm::answer(const std::string &pkg, const std::string &output)
{
    swdtest::write_file(dir_ + "/out/" + pkg, output);
}

void FakeRpm::files(const std::string &pkg, const std::vector<std::string> &rels, const std::string &md5_seed)
{
    std::string out;
    for (const std::string &rel : rels) {
        // The digest depends on seed and path, so another seed makes the same files look changed.
        std::string md5 = md5_seed + std::to_string(std::hash<std::string>{}(rel) % 100000);
        out += "FILE " + std::string(kPkgRoot) + "/" + pkg + "/" + rel + " MODE 33188 FLAGS 0 MD5 " + md5 + " \n";
    }
    answer(pkg, out);
}

std::vector<std::string> FakeRpm::calls() const
{
    std::vector<std::string> out;
    std::istringstream in(swdtest::read_file(dir_ + "/calls"));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string link_at(const swdtest::TempRoot &root, const std::string &view_path)
{
    char target[4096];
    // readlink writes no terminator, so its result bounds the string; the -1 of a failure gives
    // the empty string.
    ssize_t n = readlink(root.path(view_path).c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

void marker(const swdtest::TempRoot &root, const std::string &abs)
{
    root.write(abs, "");
}

} // namespace viewtest
