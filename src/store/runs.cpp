/*
 * Keeps a record of each run in the database: start adds a row marked running, finish fills in its
 * outcome, and the other functions read rows back. The id returned by start ties these calls
 * together. Each function that touches the database opens its own session, and the two that write
 * commit before they return, so no transaction stays open while a run is at work.
 */
#include "store/runs.hpp"

#include <stdexcept>

#include "core/logging.hpp"

namespace corvane::store::runs {

namespace {

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("store.runs");
    return logger;
}

Value text(std::string_view s) {
    return Value{std::string(s)};
}

}  // namespace

int64_t start(const SessionFactory& sessions, RunKind kind) {
    Session session = sessions();
    // Closes rows left as running by runs that never reached finish. It must come before the
    // insert, or it would mark the new row too, and calling start while another run is at work
    // marks that one as interrupted. Both changes share one commit.
    session.execute("UPDATE {runs} SET {status} = ? WHERE {status} = ?",
                    {to_value(RunStatus::interrupted), to_value(RunStatus::running)});
    Run run;
    run.kind = kind;
    run.status = RunStatus::running;
    run.started_at = core::utcnow();
    session.insert(run);
    session.commit();
    return run.id;
}

std::string write_details(const core::json::Json& details) {
    return core::json::write(details, {.spaced = true, .ascii = true, .sort_keys = false});
}

// Loads the stored row first, so the kind and start time set by start are kept.
Run finish(const SessionFactory& sessions, int64_t run_id, const Finish& outcome) {
    Session session = sessions();
    std::optional<Run> found = session.get<Run>(run_id);
    if (!found)
        throw std::logic_error("there is no run " + std::to_string(run_id) + " to finish");
    Run run = std::move(*found);

    core::json::Json lines = core::json::Json::array();
    // Lines pass through redact before they are stored, as details are kept in the database.
    for (const std::string& line : outcome.errors)
        lines.push_back(core::logging::redact(line));
    // Anything but an object is replaced by an empty one, since the list is added under a key.
    core::json::Json details = outcome.details && outcome.details->is_object()
                                   ? *outcome.details
                                   : core::json::Json::object();
    // A list the caller put under this key is dropped, so the stored lines agree with the count in
    // run.errors.
    details.erase("errors");
    details["errors"] = std::move(lines);

    run.finished_at = core::utcnow();
    run.emails_checked = outcome.emails_checked;
    run.pdfs_processed = outcome.pdfs_processed;
    run.fields_extracted = outcome.fields_extracted;
    run.errors = static_cast<int>(outcome.errors.size());
    // The first match wins: a failed run with 3 errors is stored as failed, with errors = 3, and
    // the status errors is left for runs that got to their end.
    run.status = outcome.interrupted       ? RunStatus::interrupted
                 : outcome.failed          ? RunStatus::failed
                 : !outcome.errors.empty() ? RunStatus::errors
                                           : RunStatus::ok;
    run.details = write_details(details);
    session.update(run);
    session.commit();

    // Logged after the commit, so the line appears only for an outcome that was saved.
    log().info(
        "Run {} ({}) finished, {}: {} email(s) checked, {} PDF(s) processed, {} value(s) "
        "extracted, {} error(s)",
        run.id, core::word(run.kind), core::word(run.status), run.emails_checked,
        run.pdfs_processed, run.fields_extracted, run.errors);
    return run;
}

SoFar so_far(const SessionFactory& sessions, int64_t run_id) {
    Session session = sessions.reading();
    std::optional<Run> run = session.get<Run>(run_id);
    if (!run)
        throw std::logic_error("there is no run " + std::to_string(run_id));
    SoFar done;
    // Counts by time and not by run, so attachments parsed since the start are included whoever
    // parsed them.
    const auto read = session.query_one("SELECT COUNT(*) FROM {attachments} WHERE {parsed_at} >= ?",
                                        {to_value(run->started_at)});
    // The run id is on the extraction and not on the field, hence the join.
    const auto found = session.query_one(
        "SELECT COUNT(*) FROM {fields} {f} JOIN {extractions} {e} ON {e.id} = {f.extraction_id}"
        " WHERE {e.run_id} = ? AND {f.value} IS NOT NULL AND {f.value} <> ?",
        {Value{run_id}, text("")});
    // COUNT(*) gives one row even for an empty table, so the results are read without a check.
    done.pdfs_read = static_cast<int>(read->get<int64_t>(0));
    done.values_extracted = static_cast<int>(found->get<int64_t>(0));
    return done;
}

// The highest id counts as the latest; start times are not compared.
std::optional<Run> latest(const SessionFactory& sessions) {
    Session session = sessions.reading();
    return session.first<Run>("ORDER BY {id} DESC");
}

std::optional<Run> latest_of(const SessionFactory& sessions, const std::vector<RunKind>& kinds) {
    // An empty list would make "IN ()", which PostgreSQL and MySQL reject.
    if (kinds.empty())
        return std::nullopt;
    std::string marks;
    Params params;
    // Three kinds give "?, ?, ?" and three values in the same order; only the marks go into the
    // SQL text.
    for (RunKind kind : kinds) {
        marks += marks.empty() ? "?" : ", ?";
        params.push_back(to_value(kind));
    }
    Session session = sessions.reading();
    return session.first<Run>("WHERE {kind} IN (" + marks + ") ORDER BY {id} DESC", params);
}

std::vector<Run> recent(const SessionFactory& sessions, int limit) {
    // PostgreSQL refuses a negative LIMIT, so such a limit is answered here without a query.
    if (limit <= 0)
        return {};
    Session session = sessions.reading();
    return session.all<Run>("ORDER BY {id} DESC LIMIT ?", {Value{int64_t{limit}}});
}

std::optional<Run> get(const SessionFactory& sessions, int64_t run_id) {
    Session session = sessions.reading();
    return session.get<Run>(run_id);
}

// Empty text, text that does not parse and JSON that is no object all give an empty object, so
// callers can look up keys without checking the kind first.
core::json::Json details(const Run& run) {
    if (run.details.empty())
        return core::json::Json::object();
    std::optional<core::json::Json> parsed = core::json::parse(run.details);
    if (!parsed || !parsed->is_object())
        return core::json::Json::object();
    return *parsed;
}

}  // namespace corvane::store::runs
