// HTTP client service stand-in (httpc.h): one service thread per process
// fetches the queued requests with libcurl and runs the response callback.
#include "httpc.h"

#include "rcode.h"
#include "sim_control.h"
#include "swd/env.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
constexpr uint64_t bad_arg = RC_MAKE_ERRNO(RC_FAC_PLATFORM, EINVAL);

// Overwrites a secret before its storage is given back.
void wipe(std::string &s)
{
    // The compiler may not drop explicit_bzero, as it may a memset on storage that is about to be
    // released.
    if (!s.empty())
        explicit_bzero(s.data(), s.size());
    s.clear();
}

// Copies from a fixed-size field that may lack a terminator.
std::string bounded(const char *text, size_t max)
{
    return std::string(text, strnlen(text, max));
}

struct Credentials {
    std::string user, password;
    ~Credentials()
    {
        wipe(user);
        wipe(password);
    }
    // Replaces only the values marked present. Applied on top of a session's credentials, a
    // request that carries just a password keeps the session's user.
    void take(const httpc_app_params_t &p)
    {
        if (p.present & HTTPC_APP_USER)
            user = bounded(p.user_id, sizeof p.user_id);
        if (p.present & HTTPC_APP_PASSWORD)
            password = bounded(p.password, sizeof p.password);
    }
};

// Holds copies of what the transfer needs, so neither the caller's parameters nor the session have
// to outlive the send call. Ownership moves from the sender to the queue and then to the service
// thread.
struct Job {
    uint8_t sid = 0;
    uint32_t tid = 0;
    std::string url, dest;
    Credentials cred;
    // Makes the service thread skip both the transfer and the callback.
    bool drop = false;
    // Set when the sender waits until the response callback has run.
    std::shared_ptr<bool> answered;
    ~Job() { wipe(url); }
};

// mu guards all the other members except cv. The one condition variable serves the thread waiting
// for jobs and senders waiting for an answer, which is why notify_all is used.
struct Service {
    std::mutex mu;
    std::condition_variable cv;
    std::map<uint8_t, std::unique_ptr<Credentials>> sessions;
    uint8_t next_sid = 1;
    uint32_t next_tid = 1;
    httpc_response_cb_t cb = nullptr;
    std::deque<std::unique_ptr<Job>> jobs;
    bool running = false;
};

// Lives as long as the process: its thread may still be in a transfer when
// the process ends.
Service &service()
{
    // Allocated on first use and never deleted, so no destructor runs at exit under a thread that
    // still uses it.
    static Service *s = new Service;
    return *s;
}

// Starts as a transfer error, so success has to be set explicitly.
struct Outcome {
    uint32_t req_status = HTTPC_REQ_TRANSFER_ERROR;
    long http_status = 0;
    std::string reason;
    int64_t length = 0;
};

// State of one transfer, shared by the two libcurl callbacks through their data pointers.
struct Transfer {
    int fd = -1;
    int64_t bytes = 0;
    std::string reason;
};

// Writes a piece of the body to the scratch file. Returning anything but the full length tells
// libcurl to abort.
size_t on_body(char *data, size_t size, size_t n, void *p)
{
    auto *t = static_cast<Transfer *>(p);
    size_t len = size * n;
    size_t done = 0;
    // write may take only part of the data or be interrupted by a signal, so the loop goes on from
    // what has been written.
    while (done < len) {
        ssize_t w = write(t->fd, data + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return 0; // curl ends the transfer with a write error
        done += static_cast<size_t>(w);
    }
    t->bytes += static_cast<int64_t>(len);
    return len;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 404 Not Found").
size_t on_header(char *data, size_t size, size_t n, void *p)
{
    auto *t = static_cast<Transfer *>(p);
    size_t len = size * n;
    std::string line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason starts at 13. A
        // line without a second space gives an empty reason. A later status line in the same
        // transfer replaces an earlier one.
        size_t code = line.find(' ');
        size_t reason = code == std::string::npos ? std::string::npos : line.find(' ', code + 1);
        t->reason = reason == std::string::npos ? "" : line.substr(reason + 1);
    }
    return len;
}

// Folds libcurl's codes into the few request states callers know. Codes not listed, such as a
// timeout or a failed initialisation, count as transfer errors.
uint32_t status_of(CURLcode c)
{
    switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return HTTPC_REQ_SSL_ERROR;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
        return HTTPC_REQ_CONNECT_ERROR;
    case CURLE_WRITE_ERROR:
        return HTTPC_REQ_FILE_ERROR;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return HTTPC_REQ_BAD_URL;
    default:
        return HTTPC_REQ_TRANSFER_ERROR;
    }
}

// A scratch file beside the destination, renamed over it on a 2xx answer.
Outcome fetch(const Job &job)
{
    Outcome out;
    // Keeps the trailing slash: "/a/b" gives "/a/", and the scratch name starts with "/a/.httpc.";
    // a bare "b" gives "" and then "./". Sharing the directory keeps the rename within one file
    // system, where it replaces the destination in one step.
    std::string dir = job.dest.substr(0, job.dest.rfind('/') + 1);
    std::string scratch = (dir.empty() ? std::string("./") : dir) + ".httpc.XXXXXX";
    Transfer t;
    // Replaces the X characters in place, so scratch then holds the real name that rename and
    // unlink need.
    t.fd = mkostemp(scratch.data(), O_CLOEXEC);
    if (t.fd < 0) {
        out.req_status = HTTPC_REQ_FILE_ERROR;
        return out;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
    // Remains in force when no curl handle could be made, and then ends as a transfer error.
    CURLcode rc = CURLE_FAILED_INIT;
    if (c) {
        CURL *h = c.get();
        curl_easy_setopt(h, CURLOPT_URL, job.url.c_str());
        // Another scheme makes libcurl fail with CURLE_UNSUPPORTED_PROTOCOL, which status_of
        // reports as a bad URL.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps libcurl from using signals for its timeouts, which does not suit a process with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        // A server that stops sending ends the transfer instead of holding
        // the service's one thread.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // With the limit above, less than 1 byte per second for 60 seconds ends the transfer.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
        // Without this variable libcurl keeps its default CA store.
        if (std::string ca = swd::env_or("SWDEPLOY_HTTPC_CAFILE"); !ca.empty())
            curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
        if (!job.cred.user.empty() || !job.cred.password.empty()) {
            curl_easy_setopt(h, CURLOPT_USERNAME, job.cred.user.c_str());
            curl_easy_setopt(h, CURLOPT_PASSWORD, job.cred.password.c_str());
        }
        rc = curl_easy_perform(h);
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.http_status);
    }
    // Flushed before the rename, so the destination name is not given to data that failed to reach
    // the disk.
    bool synced = fsync(t.fd) == 0;
    close(t.fd);
    out.reason = t.reason;
    out.length = t.bytes;
    // The first failure decides: libcurl's error, then the HTTP status, then the file. A 404 is
    // CURLE_OK to libcurl here, so its body lands in the scratch file and is removed below.
    if (rc != CURLE_OK) {
        out.req_status = status_of(rc);
    } else if (out.http_status < 200 || out.http_status > 299) {
        out.req_status = HTTPC_REQ_HTTP_ERROR;
    } else if (!synced || rename(scratch.c_str(), job.dest.c_str()) != 0) {
        out.req_status = HTTPC_REQ_FILE_ERROR;
    } else {
        out.req_status = HTTPC_REQ_OK;
        // Returns before the unlink, because the scratch name no longer exists after the rename.
        return out;
    }
    unlink(scratch.c_str());
    return out;
}

char *dup_text(const std::string &s)
{
    return strdup(s.c_str());
}

// Hands the outcome to the registered callback on the service thread. If the session has ended or
// no callback is set by then, the outcome is dropped.
void deliver(Service &s, const Job &job, const Outcome &out)
{
    httpc_response_cb_t cb;
    {
        std::lock_guard lk(s.mu);
        // Only the choice is made under the lock. The callback itself runs without it, because the
        // httpc functions it may call take the same mutex.
        cb = s.sessions.count(job.sid) ? s.cb : nullptr;
    }
    if (!cb)
        return;
    // Made with calloc and strdup to match httpc_free_response, which the receiver calls when
    // done. A text whose copy failed is null.
    auto *r = static_cast<httpc_response_t *>(calloc(1, sizeof(httpc_response_t)));
    if (!r)
        return;
    r->http_status = static_cast<int32_t>(out.http_status);
    r->file_name = dup_text(job.dest);
    r->status_str = dup_text(out.reason);
    r->content_length = out.length;
    cb(job.sid, job.tid, out.req_status, r);
}

// Body of the service thread. Takes jobs in sending order, one at a time, and never returns.
void run(Service &s)
{
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock lk(s.mu);
            // The predicate covers spurious wake-ups, notifications meant for waiting senders, and
            // jobs queued before the wait began.
            s.cv.wait(lk, [&] { return !s.jobs.empty(); });
            job = std::move(s.jobs.front());
            s.jobs.pop_front();
        }
        // The transfer runs without the lock, so other threads can queue requests and manage
        // sessions meanwhile.
        if (!job->drop)
            deliver(s, *job, fetch(*job));
        // Set only after deliver has returned, and under the mutex, so the waiting sender cannot
        // miss the change.
        if (job->answered) {
            std::lock_guard lk(s.mu);
            *job->answered = true;
            s.cv.notify_all();
        }
    }
}
} // namespace

// Clears the present mask too, so no field counts as given until the caller marks it.
extern "C" void httpc_init_app_params(httpc_app_params_t *params)
{
    if (params)
        std::memset(params, 0, sizeof *params);
}

extern "C" void httpc_init_request_params(httpc_request_params_t *params, uint32_t method)
{
    if (!params)
        return;
    std::memset(params, 0, sizeof *params);
    params->method = method;
}

// Needs a non-empty application name marked present. The credentials given here become the
// defaults for the session's requests.
extern "C" uint64_t httpc_session_register(const httpc_app_params_t *params, uint8_t *sid)
{
    if (!params || !sid || !(params->present & HTTPC_APP_NAME) || !params->app_name[0])
        return bad_arg;
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    Service &s = service();
    std::lock_guard lk(s.mu);
    // An 8-bit id has 255 values besides 0. Refusing a further session here guarantees that the
    // search below finds a free id.
    if (s.sessions.size() >= 255)
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, ENOSPC);
    // After 255 the counter wraps to 0, which is skipped, and ids still in use are passed over.
    while (s.next_sid == 0 || s.sessions.count(s.next_sid))
        ++s.next_sid;
    auto cred = std::make_unique<Credentials>();
    cred->take(*params);
    *sid = s.next_sid++;
    s.sessions[*sid] = std::move(cred);
    return 0;
}

// Jobs already queued for the session are still fetched, but deliver drops their answers. An
// unknown id gives ENOENT.
extern "C" uint64_t httpc_session_unregister(uint8_t sid)
{
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    Service &s = service();
    std::lock_guard lk(s.mu);
    return s.sessions.erase(sid) ? 0 : RC_MAKE_ERRNO(RC_FAC_PLATFORM, ENOENT);
}

// One callback serves all sessions. It is read at delivery, so a change also affects requests
// already queued.
extern "C" void httpc_set_response_callback(httpc_response_cb_t cb)
{
    Service &s = service();
    std::lock_guard lk(s.mu);
    s.cb = cb;
}

// Queues a GET whose body goes to a file; other methods and body targets are refused. A return of
// 0 means queued, and the result of the transfer comes through the callback.
extern "C" uint64_t httpc_send_request(uint8_t sid, uint32_t method, const httpc_request_params_t *params,
                                       uint32_t *tid)
{
    if (!params || !tid || !params->url || method != HTTPC_METHOD_GET || params->body_to != HTTPC_BODY_TO_FILE ||
        !params->dest_file[0])
        return bad_arg;
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    static std::once_flag curl_ready;
    // libcurl's global setup must come before the first handle and is run once, even when several
    // threads send at the same time.
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    auto job = std::make_unique<Job>();
    job->url = params->url;
    job->dest = bounded(params->dest_file, sizeof params->dest_file);
    // A second control point, separate from the failure of the call itself: 1 drops the request
    // silently, and 2 makes this call wait until the response callback has run.
    uint64_t how = swd::sim::take_failure("httpc_response");
    job->drop = how == 1;
    if (how == 2)
        job->answered = std::make_shared<bool>(false);
    // Kept apart because the job is moved into the queue and may be destroyed before this function
    // looks at the flag.
    std::shared_ptr<bool> answered = job->answered;

    Service &s = service();
    std::unique_lock lk(s.mu);
    auto session = s.sessions.find(sid);
    if (session == s.sessions.end())
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, ENOENT);
    // The session's values come first and the request's override them: session "u"/"x" with a
    // request password "y" gives "u"/"y".
    job->cred.user = session->second->user;
    job->cred.password = session->second->password;
    if (params->app_params)
        job->cred.take(*params->app_params);
    job->sid = sid;
    // The lock is still held, so the thread cannot take the job, and the callback cannot arrive,
    // before the caller's *tid is set.
    job->tid = *tid = s.next_tid++;
    s.jobs.push_back(std::move(job));
    // The first request starts the thread, and later ones reuse it.
    if (!s.running) {
        s.running = true;
        std::thread([&s] { run(s); }).detach();
    }
    s.cv.notify_all();
    // Waiting releases the mutex, which the service thread needs to take the job.
    if (answered)
        s.cv.wait(lk, [&] { return *answered; });
    return 0;
}

// The texts are literals and must not be freed; an unknown status gets a text as well.
extern "C" const char *httpc_get_errstring(uint32_t req_status)
{
    switch (req_status) {
    case HTTPC_REQ_OK:
        return "Success";
    case HTTPC_REQ_HTTP_ERROR:
        return "Server answered with an error status";
    case HTTPC_REQ_SSL_ERROR:
        return "Error during SSL communication";
    case HTTPC_REQ_CONNECT_ERROR:
        return "Could not connect to the server";
    case HTTPC_REQ_FILE_ERROR:
        return "Could not write the destination file";
    case HTTPC_REQ_TRANSFER_ERROR:
        return "Transfer failed";
    case HTTPC_REQ_BAD_URL:
        return "URL not supported";
    default:
        return "Unknown request status";
    }
}

// Releases what deliver built. Texts whose copy failed are null, which free accepts.
extern "C" void httpc_free_response(httpc_response_t *response)
{
    if (!response)
        return;
    free(response->file_name);
    free(response->status_str);
    free(response);
}

size_t swd::httpc_open_sessions()
{
    Service &s = service();
    std::lock_guard lk(s.mu);
    return s.sessions.size();
}
