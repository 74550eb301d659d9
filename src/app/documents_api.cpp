/*
 * Answers the window's requests about collected documents. documents_routes ties each path to a
 * handler; those for a single document look its row up in a short reading session and answer 404
 * when it is missing. Corrections, approvals and dismissals go through extractor::review and then
 * a recheck before the answer is made. Importing and reading again are handed to the context's
 * jobs, and the answer carries the job. Input of the wrong form is thrown as BadRequest, while
 * other refusals are returned as error responses.
 */
#include "app/documents_api.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "app/context.hpp"
#include "app/frame.hpp"
#include "app/job_bodies.hpp"
#include "app/summaries.hpp"
#include "connectors/microsoft.hpp"
#include "core/branding.hpp"
#include "core/config.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/words.hpp"
#include "extractor/review.hpp"
#include "parser/pictures.hpp"
#include "quilden/checks.hpp"
#include "store/runs.hpp"
#include "store/sheets.hpp"
#include "work/overview.hpp"

namespace corvane::app {

namespace {

using core::json::Json;
namespace review = extractor::review;

#if defined(_WIN32)
// Fixed when the program is built, not asked at run time; shell passes it on as "system".
constexpr const char* SYSTEM = "windows";
#elif defined(__APPLE__)
constexpr const char* SYSTEM = "mac";
#else
constexpr const char* SYSTEM = "other";
#endif

// Draws through the context, so every picture uses the window's one
// drawing worker under its lock.
class ContextDrawer : public parser::Drawer {
public:
    explicit ContextDrawer(AppContext& context) : m_context(context) {}
    parser::DrawOutcome draw(const parser::DrawRequest& request) override {
        return m_context.draw(request);
    }

private:
    // Held by reference, so a drawer must not outlive its context. picture makes one on the stack
    // for a single request.
    AppContext& m_context;
};

// The kind and status are sent as words rather than enum numbers, so a reader of the answer does
// not depend on the order of the enums.
Json run_summary(const store::Run& run) {
    Json out = Json::object();
    out["kind"] = std::string(core::word(run.kind));
    out["status"] = std::string(core::word(run.status));
    out["started"] = json_time(run.started_at);
    out["finished"] = json_time(run.finished_at);
    out["emails"] = run.emails_checked;
    out["pdfs"] = run.pdfs_processed;
    out["values"] = run.fields_extracted;
    out["errors"] = run.errors;
    return out;
}

Response not_found(std::string_view sentence) {
    return error_response(404, sentence);
}

// The extraction, or none when there is no such number.
std::optional<store::Extraction> find_document(const store::SessionFactory& sessions, int64_t id) {
    // The row is returned by value, so the session is finished before the caller starts its own
    // work on the store.
    store::Session s = sessions.reading();
    auto found = s.get<store::Extraction>(id);
    s.commit();
    return found;
}

// Finds the document, has the page drawn or found by the parser, then sends the file's bytes. The
// outcomes differ: 404 for no document or no picture, 503 when the picture exists by name but
// cannot be read now.
Response picture(AppContext& context, int64_t id, int64_t page) {
    const store::SessionFactory sessions = context.sessions();
    const auto extraction = find_document(sessions, id);
    if (!extraction)
        return not_found(NO_SUCH_DOCUMENT);
    const core::AppConfig config = context.config();
    ContextDrawer drawer(context);
    // Pictures belong to the attachment, not to the extraction, so the document's number is
    // exchanged for its attachment_id here. The size limit comes from the settings as they are at
    // this request.
    const parser::PagePicture picture = parser::page_picture(
        sessions, context.home(), drawer, extraction->attachment_id, static_cast<int>(page),
        static_cast<std::uint64_t>(config.limits.max_attachment_bytes()));
    // No path means no picture. The parser's own sentence is preferred, and NOT_DRAWN is used only
    // when it gave none.
    if (!picture.path)
        return not_found(picture.error ? *picture.error : std::string(NOT_DRAWN));
    // The pictures folder may have been trimmed since the picture was given.
    std::string bytes;
    // A file that has vanished is a passing trouble, so it answers 503 with a sentence asking to
    // try again, not 404. Only system errors are caught; anything else goes on to the caller.
    try {
        bytes = core::read_file(*picture.path);
    } catch (const std::system_error&) {
        return error_response(503, NOT_SHOWN);
    }
    Response response;
    response.body = std::move(bytes);
    response.content_type = "image/png";
    // Set only on the successful answer, so the error answers above do not carry this cache time.
    response.headers.emplace_back("Cache-Control", std::string(PICTURE_CACHE));
    return response;
}

Json review_list(const store::SessionFactory& sessions) {
    Json out = Json::array();
    for (const review::ExtractionView& view : review::needing_review(sessions)) {
        Json row = Json::object();
        row["id"] = view.id;
        row["file"] = view.filename;
        row["kind"] = view.statement ? "statement" : "document";
        row["reason"] = summaries::reason(view);
        // Null covers two cases: the document is not a statement, or it is a statement whose check
        // has no result. The pointer test must come before passed is read.
        row["passed"] = view.statement && view.statement->passed ? Json(*view.statement->passed)
                                                                 : Json(nullptr);
        out.push_back(std::move(row));
    }
    return out;
}

// The row is looked up first so that an unknown number gets the 404 sentence instead of whatever
// review::get does with it. The check of the reading is added as one more key on the description.
Response document_in_full(AppContext& context, int64_t id) {
    const store::SessionFactory sessions = context.sessions();
    if (!find_document(sessions, id))
        return not_found(NO_SUCH_DOCUMENT);
    Json out = summaries::describe(review::get(sessions, id));
    out["check"] = summaries::check_of_reading(sessions, id);
    return json_response(out);
}

// The verdicts of the document and of its supplier's later documents
// brought up to date, behind the run lock; when that cannot be done now
// the next look does it, so what it says is not shown.
Response after_review(AppContext& context, const store::SessionFactory& sessions, int64_t id,
                      const review::ExtractionView& view) {
    // The view was made before this call, so the answer describes the document as the review step
    // left it. The call stays ahead of the answer, so an error thrown by it replaces the answer
    // even though the review change was already made.
    quilden::recheck(sessions, context.home(), id);
    return json_response(summaries::describe(view));
}

// Checks the body before the document, so a bad value is refused with 400 even when the number is
// unknown. The text is passed on as typed, without trimming, and an empty text is not refused
// here.
Response correct(AppContext& context, const Request& request, int64_t id, const std::string& name) {
    const Json body = body_object(request, TYPE_AS_PRINTED);
    const Json* value = field(body, "value");
    // The type test must come first, because get_ref throws on a value that is not text. The limit
    // counts code points, not bytes: 500 accented letters pass though they take more bytes, and
    // 501 are refused.
    if (value == nullptr || !value->is_string() ||
        core::text::length(value->get_ref<const std::string&>()) > MAX_TYPED_VALUE)
        throw BadRequest(std::string(TYPE_AS_PRINTED));
    const store::SessionFactory sessions = context.sessions();
    if (!find_document(sessions, id))
        return not_found(NO_SUCH_DOCUMENT);
    const review::ExtractionView view =
        review::set_value(sessions, id, name, value->get<std::string>());
    return after_review(context, sessions, id, view);
}

// The action is the word matched by the route, which lists approve and dismiss. Everything other
// than "approve" is taken as a dismissal, so a third word added to the route needs its own branch
// here.
Response decide(AppContext& context, int64_t id, const std::string& action) {
    const store::SessionFactory sessions = context.sessions();
    if (!find_document(sessions, id))
        return not_found(NO_SUCH_DOCUMENT);
    const review::ExtractionView view =
        action == "approve" ? review::approve(sessions, id) : review::dismiss(sessions, id);
    return after_review(context, sessions, id, view);
}

Json appearance(AppContext& context, const Request& request) {
    const Json body = body_object(request, CHOOSE_THEME);
    const Json* theme = field(body, "theme");
    // A missing field, a value that is not text and an unknown word all end as no choice, and so
    // share one refusal.
    const auto chosen = theme != nullptr && theme->is_string()
                            ? core::from_word<core::Theme>(theme->get<std::string>())
                            : std::nullopt;
    if (!chosen)
        throw BadRequest(std::string(CHOOSE_THEME));
    // This is a copy of the settings. The new theme lasts only through the save below.
    core::AppConfig config = context.config();
    config.appearance.theme = *chosen;
    core::config::save(config, context.home().config_path());
    return Json{{"theme", std::string(core::word(*chosen))}};
}

// Files chosen in the window's dialog, imported by a job. Refused before
// the dialog opens while a job runs, so nobody chooses files for nothing.
Response import_chosen(AppContext& context) {
    const auto operations = context.operations();
    // The dialog is an operation that may be unset; calling an empty one would throw, so it is
    // tested first and answered with 409.
    if (!operations->choose)
        return error_response(409, ONLY_IN_WINDOW);
    context.jobs().check_free();
    const std::vector<std::filesystem::path> chosen = operations->choose(true);
    // Closing the dialog without a choice is not an error: the answer is a null job, and nothing
    // is started.
    if (chosen.empty())
        return json_response(Json{{"job", nullptr}});
    return json_response(Json{{"job", context.start_import(chosen)}});
}

Response document_again(AppContext& context, int64_t id) {
    if (!find_document(context.sessions(), id))
        return not_found(NO_SUCH_DOCUMENT);
    // The job's function takes the pointer and the number by value, because the handler's own
    // locals may be gone while the job runs. The context itself must outlive the job.
    AppContext* ctx = &context;
    const auto job = context.jobs().start(
        "extract", [ctx, id](const Report& report) { return read_again(*ctx, id, report); });
    return json_response(Json{{"job", job->describe()}});
}

// Reads a collected file again, whether or not it ever became a document. It takes the
// attachment's number, not an extraction's as document_again does.
Response file_again(AppContext& context, int64_t id) {
    std::optional<store::Attachment> file;
    {
        // The block ends the reading session before the job is started, so the two do not overlap.
        store::Session s = context.sessions().reading();
        file = s.get<store::Attachment>(id);
        s.commit();
    }
    // A row without a stored path counts as no file, since there is nothing on disk to read again.
    if (!file || !file->stored_path)
        return not_found(NO_SUCH_FILE);
    // Only the statuses listed in RETRYABLE go on. A file marked needs_ocr, for example, is found
    // in the list and read again; one whose status is absent gets 409.
    if (std::find(RETRYABLE.begin(), RETRYABLE.end(), file->status) == RETRYABLE.end())
        return error_response(409, READ_ALREADY);
    AppContext* ctx = &context;
    const auto job = context.jobs().start(
        "import", [ctx, id](const Report& report) { return read_file_again(*ctx, id, report); });
    return json_response(Json{{"job", job->describe()}});
}

Json latest_job(AppContext& context) {
    const auto job = context.jobs().latest();
    return Json{{"job", job ? job->describe() : Json(nullptr)}};
}

}  // namespace

// Gathers what the frame of every screen shows from the store, the settings and the context. Each
// part is read on its own, so the counts are not one snapshot: a job finishing between two reads
// can show in one and not in the other.
Json shell(AppContext& context) {
    const store::SessionFactory sessions = context.sessions();
    const auto newest = store::runs::latest(sessions);
    const int64_t waiting = review::count_needing_review(sessions);
    const work::AlertCounts alerts = work::alert_counts(sessions);
    const core::AppConfig config = context.config();
    Json out = Json::object();
    out["product"] = core::PRODUCT_NAME;
    out["version"] = core::VERSION;
    // The client is asked for only when there is an office; otherwise the key is still present,
    // with null, so the answer keeps the same keys. A client without an id is sent with an empty
    // text.
    if (context.office()) {
        const office::Client client = context.client();
        out["client"] = {{"id", client.id().value_or("")}, {"name", client.name()}};
    } else {
        out["client"] = nullptr;
    }
    out["review"] = waiting;
    out["alerts"] = {{"stop", alerts.stop}, {"check", alerts.check}};
    out["last_run"] = newest ? run_summary(*newest) : Json(nullptr);
    out["theme"] = std::string(core::word(config.appearance.theme));
    out["google"] = store::sheets::available(config);
    out["microsoft"] = connectors::microsoft::available();
    out["links"] = {{"brimtol", CORVANE_MAKER_URL}};
    out["system"] = SYSTEM;
    return out;
}

// Handlers take path parts by position: in the pages route, number(0) is ID and number(1) is PAGE.
// Moving or adding a part in a path means changing these indexes too.
void documents_routes(RouteTable& table, AppContext& context) {
    // The handlers copy this pointer, so the context must live as long as the table that holds
    // them.
    AppContext* ctx = &context;
    table.add("GET", "/api/shell",
              [ctx](const Request&, const PathParams&) { return json_response(shell(*ctx)); });
    table.add("PUT", "/api/appearance", [ctx](const Request& request, const PathParams&) {
        return json_response(appearance(*ctx, request));
    });
    table.add("GET", "/api/documents/ID/pages/PAGE",
              [ctx](const Request&, const PathParams& params) {
                  return picture(*ctx, params.number(0), params.number(1));
              });
    table.add("GET", "/api/review", [ctx](const Request&, const PathParams&) {
        return json_response(review_list(ctx->sessions()));
    });
    table.add("GET", "/api/home", [ctx](const Request&, const PathParams&) {
        return json_response(summaries::home(ctx->sessions(), ctx->config()));
    });
    table.add("GET", "/api/documents/ID", [ctx](const Request&, const PathParams& params) {
        return document_in_full(*ctx, params.number(0));
    });
    table.add("PUT", "/api/documents/ID/values/VALUE",
              [ctx](const Request& request, const PathParams& params) {
                  return correct(*ctx, request, params.number(0), params.text(1));
              });
    // Both words share one handler; text(1) is the word that matched, after the document's number
    // at position 0.
    table.add("POST", "/api/documents/ID/(approve, dismiss)",
              [ctx](const Request&, const PathParams& params) {
                  return decide(*ctx, params.number(0), params.text(1));
              });
    table.add("GET", "/api/documents", [ctx](const Request&, const PathParams&) {
        return json_response(summaries::documents(ctx->sessions()));
    });
    table.add("POST", "/api/import",
              [ctx](const Request&, const PathParams&) { return import_chosen(*ctx); });
    table.add("POST", "/api/documents/ID/again", [ctx](const Request&, const PathParams& params) {
        return document_again(*ctx, params.number(0));
    });
    table.add("POST", "/api/files/ID/again", [ctx](const Request&, const PathParams& params) {
        return file_again(*ctx, params.number(0));
    });
    table.add("GET", "/api/jobs/latest",
              [ctx](const Request&, const PathParams&) { return json_response(latest_job(*ctx)); });
}

}  // namespace corvane::app
