// The node's package questions answered in the agent's own process through
// librpm: the text "rpm" prints for the same query of the node's database
// (or of package files), and the file tables of a load path read from the
// database, without a process per question.
#pragma once

#include "ldpath_table.h"

#include <string>
#include <vector>

namespace swagent
{

struct RpmAnswer {
    int status = 0;  // rpm's exit status: the number of arguments that failed
    std::string out; // what rpm prints on standard output
    std::string err; // its messages
};

// "rpm -q --qf FORMAT -- NAMES" on the node's database.
RpmAnswer rpm_query_names(const std::string &format, const std::vector<std::string> &names);
// "rpm -qa --qf FORMAT".
RpmAnswer rpm_query_all(const std::string &format);
// "rpm -qp --qf FORMAT -- FILES".
RpmAnswer rpm_query_files(const std::string &format, const std::vector<std::string> &files);

// A new file table (in *out) of the packages of a load path, in its order,
// as libactiveview loads it from one file-list query per package: the same
// listing, the same rules of insertion, a failed package failing the load
// unless it is an outside vendor's. 0 or the failure (*out is then null).
uint64_t load_file_table(const std::string &ldpath, int32_t card_type, file_table **out);

// A stamp of the node's package database files: changes whenever the
// database is written.
std::string rpmdb_stamp();

} // namespace swagent
