#pragma once
// The window's background jobs: work that can take long (importing, reading
// again, a whole run, a sign-in in the browser, a register scan) runs on a
// thread of its own, one job at a time, while the pages follow the latest
// job through its description.
//
// A job's thread is named "corvane-" and its kind, carries a copy of the
// starting thread's keychain scope and nothing else, and is detached: it
// does not keep the process alive, and nothing stops it once started.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "core/words.hpp"

namespace corvane::app {

inline constexpr const char* BUSY_SENTENCE =
    "Veltrane is already working on something. Wait for it to finish, then try again.";
// The error of a job whose failure is not one of KNOWN_PROBLEMS.
inline constexpr const char* JOB_WENT_WRONG = "Something went wrong. The log has the details.";

// The kinds of job there are.
inline constexpr std::array<std::string_view, 6> JOB_KINDS = {"import", "extract",   "run",
                                                              "google", "microsoft", "scan"};

// A job is running, so nothing else may start (and no client switch, no
// dialog). Not the run lock's core::Busy.
class Busy : public core::UserError {
public:
    Busy() : core::UserError(BUSY_SENTENCE) {}
};

// Progress of a job body: each line is appended to the job's lines.
// Callable from the job's thread only.
using Report = std::function<void(const std::string& line)>;
// A job body: given its Report, gives the job's result, an object (null
// counts as an empty one). Whatever it throws fails the job.
using Work = std::function<core::json::Json(const Report& report)>;

// The failures a job reports in their own words: ConfigError, ReviewError,
// SheetsError, ImapError (with ImapLoginError, MicrosoftError and
// SignInNeeded) and the run lock's core::Busy, in this order.
struct KnownProblem {
    std::string_view name;
    bool (*matches)(const std::exception& error);
};
extern const std::array<KnownProblem, 5> KNOWN_PROBLEMS;
// The sentence of `error` when it is a known problem, else none.
std::optional<std::string> known_problem(const std::exception& error);
// The sentence a job that failed with `error` shows: its own for a
// known problem, else JOB_WENT_WRONG.
std::string job_error(const std::exception& error);

enum class JobState { running, done, failed };
inline constexpr std::array JOB_STATE_WORDS{core::Word<JobState>{JobState::running, "running"},
                                            core::Word<JobState>{JobState::done, "done"},
                                            core::Word<JobState>{JobState::failed, "failed"}};
constexpr const auto& words_of(JobState) {
    return JOB_STATE_WORDS;
}

// One background job as the pages see it. Its number, kind and start are
// fixed; its lines, state, result, error and finishing time are written by
// its own thread and read from any thread, each read whole under the job's
// lock.
class Job {
public:
    Job(int64_t number, std::string kind, core::TimePoint started);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    int64_t number() const { return m_number; }
    const std::string& kind() const { return m_kind; }
    core::TimePoint started() const { return m_started; }

    JobState state() const;
    bool running() const { return state() == JobState::running; }
    std::vector<std::string> lines() const;
    // An object: empty until done, and still empty when failed.
    core::json::Json result() const;
    std::optional<std::string> error() const;
    std::optional<core::TimePoint> finished() const;

    // {number, kind, state, lines, result, error, started, finished} in
    // this order, from one consistent reading; times in the window's form
    // (frame.hpp json_time), `error` and `finished` null when none.
    core::json::Json describe() const;

    // Waits until the job is no longer running or `deadline` passes; true
    // when it has finished.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;

private:
    friend class Jobs;
    void add_line(std::string line);
    // Sets the state, the result or error, and the finishing time last.
    void end(JobState state, core::json::Json result, std::optional<std::string> error);

    const int64_t m_number;
    const std::string m_kind;
    const core::TimePoint m_started;
    mutable core::Mutex m_mutex;
    mutable std::condition_variable m_ended;
    JobState m_state GUARDED_BY(m_mutex) = JobState::running;
    std::vector<std::string> m_lines GUARDED_BY(m_mutex);
    core::json::Json m_result GUARDED_BY(m_mutex) = core::json::Json::object();
    std::optional<std::string> m_error GUARDED_BY(m_mutex);
    std::optional<core::TimePoint> m_finished GUARDED_BY(m_mutex);
};

// The window's one-job-at-a-time runner. Keeps only the latest job; jobs
// are numbered from 1 (refused ones take numbers too). Safe to use from any
// thread. A job outlives the runner: it is never stopped.
class Jobs {
public:
    Jobs() = default;
    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    // Starts `work` on its own thread and gives its job at once, still
    // running. Throws Busy while the latest job runs (nothing is started),
    // std::invalid_argument for a kind not in JOB_KINDS.
    std::shared_ptr<const Job> start(std::string_view kind, Work work);
    // Records work that could not begin: a new numbered job, already
    // failed with `reason`, finished as it started. It becomes the latest
    // only when the latest job is not running.
    std::shared_ptr<const Job> refuse(std::string_view kind, std::string reason);
    // The latest job, or none.
    std::shared_ptr<const Job> latest() const;
    // Throws Busy while the latest job runs.
    void check_free() const;
    // The latest job at the time of the call (none when there is none),
    // after waiting while it runs, for at most `timeout` (none: no limit).
    std::shared_ptr<const Job> wait(std::optional<std::chrono::milliseconds> timeout) const;

private:
    std::shared_ptr<Job> make(std::string_view kind) REQUIRES(m_mutex);

    mutable core::Mutex m_mutex;
    std::shared_ptr<Job> m_latest GUARDED_BY(m_mutex);
    int64_t m_count GUARDED_BY(m_mutex) = 0;
};

}  // namespace corvane::app
