// Queries that the rpm front answers itself: those whose query format names
// the system's own tags. Everything else goes to the real rpm.
#pragma once

#include "rpm_front_qf.h"

#include <functional>
#include <string>
#include <vector>

struct sqlite3;

namespace swd::rpmfront
{

struct QueryRequest {
    enum class Kind { Names, All, Files, Group };
    Kind kind = Kind::Names;
    std::vector<std::string> args; // package names, name patterns (-qa), files (-qp) or groups (-g)
    std::string root;              // root directory ("/" for none)
    std::string dbpath;            // database path inside the root
    QueryFormat format;
    // Set by callers that bound their wait for the package database: called
    // while another process holds the database locked against readers (an
    // exclusive lock of its sqlite file), it waits a little and returns true
    // to try again, or false to give up, and the query then fails. Unset,
    // the query waits as rpm does, for as long as the lock is held.
    std::function<bool()> wait_for_lock;
};

// Runs the query and prints its answer on stdout, rpm's messages on stderr.
// Returns rpm's exit status: the number of failed arguments (1 when nothing
// could be opened), 0 on success.
int run_query(const QueryRequest &req);

// The same query answered into `out` (what rpm prints on stdout) and `err`
// (its messages), for a caller that asks in its own process. librpm's
// configuration is read for the call and released after it: callers that
// share librpm with other threads hold their lock around it.
// `locked` (when given) tells that it failed because wait_for_lock gave up.
int query(const QueryRequest &req, std::string &out, std::string &err, bool *locked = nullptr);

// A read transaction on the sqlite file of a package database, held for the
// object's life around a read of the database through librpm. librpm waits
// for a locked database without end (it asks sqlite again after each of its
// 10-s busy timeouts); with this transaction taken first, under the
// caller's bound, nobody can lock the file exclusively while librpm reads
// it, and a lock held by a process that is stuck ends the caller's wait
// instead of blocking it. Take it after librpm's configuration is read and
// let it go after the transaction set that reads the database.
class DatabaseReadHold
{
  public:
    DatabaseReadHold() = default;
    ~DatabaseReadHold();
    DatabaseReadHold(const DatabaseReadHold &) = delete;
    DatabaseReadHold &operator=(const DatabaseReadHold &) = delete;

    // Takes the transaction on the database `dbpath` inside `root` ("/" for
    // none), calling `wait` (which must outlive the hold) while another
    // process keeps readers out: true to try again, false to give up. False
    // when it gave up. Any other failure, or a database of another kind,
    // leaves the read to librpm as it was.
    bool take(const std::string &root, const std::string &dbpath, const std::function<bool()> &wait);
    // The database's sqlite file once take() looked for it.
    const std::string &file() const { return file_; }

  private:
    static int on_busy(void *self, int);

    sqlite3 *db_ = nullptr;
    const std::function<bool()> *wait_ = nullptr;
    std::string file_;
};

// Checks the parts of a query format that rpm formats itself (unknown tags,
// bad syntax) against an empty header; error gets rpm's message.
bool validate_format(const QueryFormat &format, std::string &error);

} // namespace swd::rpmfront
