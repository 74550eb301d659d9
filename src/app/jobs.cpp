/*
 * Runs background work one job at a time and keeps a record that other threads can read while it
 * runs. Jobs creates a numbered Job under its own lock, then a detached thread calls the body,
 * appends its progress lines and ends the job as done or failed. Each Job guards its changing
 * fields with a second lock and wakes its waiters when it ends. Where both locks are held, the
 * runner's is taken before the job's; taking them the other way round could deadlock.
 */
#include "app/jobs.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "app/frame.hpp"
#include "connectors/imap.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/runlock.hpp"
#include "extractor/review.hpp"
#include "store/sheets.hpp"

namespace corvane::app {

namespace {

template <typename Kind>
bool is(const std::exception& error) {
    // The pointer form of the cast gives null on a mismatch instead of throwing, and it also
    // accepts classes derived from Kind.
    return dynamic_cast<const Kind*>(&error) != nullptr;
}

const core::logging::Logger& jobs_log() {
    static const core::logging::Logger log = core::logging::logger("app.jobs");
    return log;
}

}  // namespace

// The Busy row matches core::Busy, not this namespace's own Busy class. A new row means raising
// the count here and in the header's declaration.
const std::array<KnownProblem, 5> KNOWN_PROBLEMS = {{
    {"ConfigError", is<core::ConfigError>},
    {"ReviewError", is<extractor::review::ReviewError>},
    {"SheetsError", is<store::sheets::SheetsError>},
    {"ImapError", is<connectors::ImapError>},
    {"Busy", is<core::Busy>},
}};

std::optional<std::string> known_problem(const std::exception& error) {
    // The row that matches does not change the sentence, so overlapping rows do no harm.
    for (const KnownProblem& problem : KNOWN_PROBLEMS)
        if (problem.matches(error))
            return core::logging::shown_sentence(error);
    return std::nullopt;
}

std::string job_error(const std::exception& error) {
    return known_problem(error).value_or(JOB_WENT_WRONG);
}

// --- Job ---------------------------------------------------------------------

Job::Job(int64_t number, std::string kind, core::TimePoint started)
    : m_number(number), m_kind(std::move(kind)), m_started(started) {}

JobState Job::state() const {
    core::MutexLock lock(m_mutex);
    return m_state;
}

std::vector<std::string> Job::lines() const {
    // Gives a copy, since a reference would be read after the lock is released, while the job's
    // thread may be appending.
    core::MutexLock lock(m_mutex);
    return m_lines;
}

core::json::Json Job::result() const {
    core::MutexLock lock(m_mutex);
    return m_result;
}

std::optional<std::string> Job::error() const {
    core::MutexLock lock(m_mutex);
    return m_error;
}

std::optional<core::TimePoint> Job::finished() const {
    core::MutexLock lock(m_mutex);
    return m_finished;
}

core::json::Json Job::describe() const {
    core::json::Json out = core::json::Json::object();
    // One lock hold covers every field. Calling the accessors here would lock m_mutex a second
    // time.
    core::MutexLock lock(m_mutex);
    out["number"] = m_number;
    out["kind"] = m_kind;
    out["state"] = std::string(core::word(m_state));
    out["lines"] = m_lines;
    out["result"] = m_result;
    out["error"] = json_or_null(m_error);
    out["started"] = json_time(m_started);
    out["finished"] = json_time(m_finished);
    return out;
}

bool Job::wait_until(std::chrono::steady_clock::time_point deadline) const {
    core::MutexLock lock(m_mutex);
    while (m_state == JobState::running) {
        // The loop absorbs spurious wake-ups. On a timeout the state is read once more, because
        // the job may have ended just as the deadline passed.
        if (lock.wait_until(m_ended, deadline) == std::cv_status::timeout)
            return m_state != JobState::running;
    }
    return true;
}

void Job::add_line(std::string line) {
    core::MutexLock lock(m_mutex);
    m_lines.push_back(std::move(line));
}

void Job::end(JobState state, core::json::Json result, std::optional<std::string> error) {
    {
        // A reader that sees the job ended also sees its result, error and finishing time.
        core::MutexLock lock(m_mutex);
        m_result = std::move(result);
        m_error = std::move(error);
        m_state = state;
        m_finished = core::utcnow();
    }
    m_ended.notify_all();
}

// --- Jobs --------------------------------------------------------------------

std::shared_ptr<Job> Jobs::make(std::string_view kind) {
    // Checked before counting, so an unknown kind uses up no number.
    if (std::find(JOB_KINDS.begin(), JOB_KINDS.end(), kind) == JOB_KINDS.end())
        throw std::invalid_argument("no job is of kind " + std::string(kind));
    ++m_count;
    return std::make_shared<Job>(m_count, std::string(kind), core::utcnow());
}

std::shared_ptr<const Job> Jobs::start(std::string_view kind, Work work) {
    std::shared_ptr<Job> job;
    {
        // Checking and replacing the latest job in one lock hold keeps two callers from both
        // finding the runner free.
        core::MutexLock lock(m_mutex);
        if (m_latest && m_latest->running())
            throw Busy();
        job = make(kind);
        m_latest = job;
    }
    // The thread holds the job, never the runner, so a job may outlive the
    // window's context; detached, it does not keep the process alive.
    std::thread thread =
        core::keychain::thread_with_scope("corvane-" + job->kind(), [job, work = std::move(work)] {
            const Report report = [&job](const std::string& line) { job->add_line(line); };
            try {
                core::json::Json result = work(report);
                if (result.is_null())
                    result = core::json::Json::object();
                job->end(JobState::done, std::move(result), std::nullopt);
            } catch (const std::exception& e) {
                std::optional<std::string> sentence = known_problem(e);
                // Only an unknown failure is logged here; a known one is told in its own sentence.
                if (!sentence)
                    jobs_log().exception(fmt::format("The app's {} did not finish", job->kind()),
                                         e);
                job->end(JobState::failed, core::json::Json::object(),
                         sentence.value_or(JOB_WENT_WRONG));
            } catch (...) {
                // An exception leaving the thread's function would end the whole process, so this
                // also takes those not derived from std::exception.
                jobs_log().error("The app's {} did not finish", job->kind());
                job->end(JobState::failed, core::json::Json::object(), JOB_WENT_WRONG);
            }
        });
    thread.detach();
    return job;
}

std::shared_ptr<const Job> Jobs::refuse(std::string_view kind, std::string reason) {
    core::MutexLock lock(m_mutex);
    std::shared_ptr<Job> job = make(kind);
    {
        core::MutexLock job_lock(job->m_mutex);
        job->m_state = JobState::failed;
        job->m_error = std::move(reason);
        job->m_finished = job->m_started;
    }
    // A running job stays the latest, so start and check_free still see it.
    if (!m_latest || !m_latest->running())
        m_latest = job;
    return job;
}

std::shared_ptr<const Job> Jobs::latest() const {
    core::MutexLock lock(m_mutex);
    return m_latest;
}

void Jobs::check_free() const {
    // The answer holds only for this moment; start checks again under the lock.
    if (const std::shared_ptr<const Job> job = latest(); job && job->running())
        throw Busy();
}

std::shared_ptr<const Job> Jobs::wait(std::optional<std::chrono::milliseconds> timeout) const {
    std::shared_ptr<const Job> job = latest();
    if (!job)
        return job;
    if (timeout) {
        // The outcome is ignored, so the job returned may still be running.
        job->wait_until(std::chrono::steady_clock::now() + *timeout);
        return job;
    }
    // Waits in slices of an hour and goes round again while the job runs.
    while (!job->wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1))) {
    }
    return job;
}

}  // namespace corvane::app
