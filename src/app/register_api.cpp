/*
 * Serves the routes for alerts, suppliers, bank details, approvers, the register's key file and
 * payment runs. A route that changes the register reads its body fields, takes the sessions, opens
 * the seal and calls into quilden, letting exceptions travel out of the handler. Reading routes
 * gather views and shape them into JSON through shared helpers, so the same item looks alike in a
 * list and on its own. The supplier import takes two requests, with the chosen path held in the
 * context between them. The scan alone goes to a background job.
 */
#include "app/register_api.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/context.hpp"
#include "app/documents_api.hpp"
#include "app/frame.hpp"
#include "app/jobs.hpp"
#include "app/routes.hpp"
#include "core/files.hpp"
#include "core/keychain.hpp"
#include "core/runlock.hpp"
#include "core/text.hpp"
#include "quilden/approval.hpp"
#include "quilden/keyfile.hpp"
#include "quilden/modulus.hpp"
#include "quilden/payments.hpp"
#include "quilden/register.hpp"
#include "quilden/scan.hpp"
#include "quilden/sealing.hpp"
#include "quilden/supplier_file.hpp"
#include "store/tables.hpp"
#include "work/steps.hpp"

namespace corvane::app {

namespace {

namespace q = quilden;
namespace pay = quilden::payments;
using core::json::Json;

constexpr std::string_view SCAN_LOCK = "suppliers scan";

// Null leaves the fallback to the caller: details_entry shows an unknown status as its own key and
// an unknown origin as an empty text. The view points into the table, so the table must outlive
// it.
template <std::size_t N>
std::optional<std::string_view> words_for(const std::array<Words, N>& table, std::string_view key) {
    for (const Words& w : table)
        if (w.key == key)
            return w.said;
    return std::nullopt;
}

// Null stands for a missing value, so the key is present in the answer either way.
Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Shared by the answer for one check and the rows of a payment run, which gives alerts the same
// four keys in both.
Json alerts_of(const std::vector<q::Alert>& alerts) {
    Json out = Json::array();
    for (const q::Alert& a : alerts)
        out.push_back(Json{{"kind", a.kind},
                           {"level", std::string(core::word(a.level))},
                           {"title", a.title},
                           {"explanation", a.explanation}});
    return out;
}

std::string_view decision_said(std::string_view decision) {
    for (const q::DecisionWords& d : q::DECISIONS)
        if (d.key == decision)
            return d.said;
    // An unknown decision is shown as its own key. The view then points into the caller's string,
    // so it must be used while that string lives.
    return decision;
}

// Read afresh for each answer, so a change of approvers shows in the next one.
Json approval_of(const store::SessionFactory& sessions) {
    auto [on, names] = q::approvers(sessions);
    return Json{{"required", on}, {"approvers", names}};
}

// Keyed by the method's key, with its wording as the value; the supplier list and the answer for
// one check both carry it.
Json methods() {
    Json out = Json::object();
    for (const q::Method& m : q::METHODS)
        out[std::string(m.key)] = m.words;
    return out;
}

// How many documents' checks name each supplier.
std::map<int64_t, int64_t> invoices_by_supplier(const store::SessionFactory& sessions) {
    // One grouped query serves the whole list instead of one query per supplier. A supplier that
    // no check names has no entry, so the caller must read a missing id as 0.
    store::Session session = sessions.reading();
    std::map<int64_t, int64_t> out;
    for (const store::Row& row :
         session.query("SELECT {supplier_id}, COUNT(*) FROM {payment_checks} WHERE {supplier_id} "
                       "IS NOT NULL GROUP BY {supplier_id}"))
        out[row.get<int64_t>(0)] = row.get<int64_t>(1);
    return out;
}

Json details_entry(const q::DetailsView& set, bool sealed) {
    const std::string status(core::word(set.status));
    // A set that could not be opened is marked only when the seal itself is open. With the seal
    // shut, the answer's `problem` already gives the reason for the whole list, and repeating it
    // on each set would hide that. Otherwise the warning comes from checking the details, and it
    // stays null when there are none or nothing is found.
    Json warning = nullptr;
    if (sealed && set.unopened)
        warning = q::UNOPENED_SAID;
    else if (set.details)
        if (std::optional<std::string> said = q::warning(q::check_details(*set.details)))
            warning = *said;
    return Json{
        {"id", set.id},
        {"shown", set.shown},
        {"status", status},
        {"status_said", words_for(STATUSES, status).value_or(status)},
        {"origin_said", words_for(ORIGINS, set.origin).value_or("")},
        {"verified", set.verification ? Json(set.verification->said()) : Json(nullptr)},
        {"approved_by", optional_text(set.approved_by)},
        {"warning", warning},
    };
}

// This and the helpers below fix the refusal sentences and the length limit, so the routes turn
// down bad input in the same way.
Json object_of(const Request& request) {
    return body_object(request, NOT_UNDERSTOOD);
}
std::string text(const Json& body, std::string_view key) {
    return text_field(body, key, UNUSABLE_FIELD, TEXT_LIMIT);
}
// Passwords and the key file's passphrase are read through here and not through text.
std::string password(const Json& body, std::string_view key) {
    return password_field(body, key, UNUSABLE_FIELD, TEXT_LIMIT);
}
std::vector<std::string> domains_of(const Json& body) {
    return domains_field(body, "domains", UNUSABLE_FIELD, TEXT_LIMIT);
}

// How a set was confirmed; who confirmed is the person signing in when
// `by` is left empty.
q::Verification verification_of(const Json& body) {
    std::string method = text(body, "method");
    std::string on = text(body, "on");
    std::string by = text(body, "by");
    if (by.empty())
        by = text(body, "by_name");
    return q::verification(method, on, by);
}

// The sign-in of the person confirming, none without a name.
std::optional<q::SignIn> confirming_of(const Json& body) {
    std::string name = text(body, "by_name");
    // Returns before the password is read, so a password sent without a name is neither used nor
    // refused.
    if (name.empty())
        return std::nullopt;
    return q::SignIn{name, password(body, "by_password")};
}

// Up to two sign-ins allowing a change to approval; a pair without a name
// is left out, its password unread.
std::vector<q::SignIn> allowing_of(const Json& body) {
    std::vector<q::SignIn> given;
    // The pairs are independent: the result holds none, one or two sign-ins in this order, and the
    // second pair may be filled in alone.
    for (auto [name_key, password_key] :
         {std::pair{"by_name", "by_password"}, std::pair{"also_name", "also_password"}}) {
        std::string name = text(body, name_key);
        if (!name.empty())
            given.push_back({name, password(body, password_key)});
    }
    return given;
}

// Gives the details in their written form, where check_answer lists the masked one. Only a route
// meant to reveal the details should use it.
Json written(const std::vector<q::BankDetails>& sets) {
    Json out = Json::array();
    for (const q::BankDetails& set : sets)
        out.push_back(set.written());
    return out;
}

Json preview_of(const q::ImportPreview& p) {
    // Turns the field-to-heading pairs into one object, keyed by field.
    Json columns = Json::object();
    for (const auto& [field, heading] : p.columns)
        columns[field] = heading;
    return Json{{"file", p.file},
                {"new_suppliers", p.new_suppliers},
                {"known_suppliers", p.known_suppliers},
                {"details", p.details},
                {"confirmed", p.confirmed},
                {"known_details", p.known_details},
                {"columns", std::move(columns)},
                {"ignored", p.ignored},
                {"held", p.held}};
}

// The list of runs and the answer for a single run both start from this, so their shared keys
// cannot drift apart.
Json run_line(const pay::StoredRun& run) {
    return Json{
        {"id", run.id},         {"file", run.file_name}, {"checked", json_time(run.checked_at)},
        {"by", run.checked_by}, {"stops", run.stops},    {"checks", run.checks}};
}

// The scan holds the run lock from start to end, so no run or refresh
// works on the documents it reads.
std::shared_ptr<const Job> start_scan(AppContext& context) {
    // Copied here for the job to own, since its thread may outlive the context. The scan also
    // stays with this client's folder and sessions whatever the context holds later.
    const core::Home home = context.home();
    const store::SessionFactory sessions = context.sessions();
    return context.jobs().start("scan", [home, sessions](const Report& report) {
        // Taken on the job's thread and released when the body returns or throws. A lock held
        // elsewhere therefore fails the job and not the request that started it.
        core::HeldLock lock = core::hold(home, SCAN_LOCK);
        // Opened before the scan, so a register that cannot be opened ends the job before a
        // document is read.
        q::Seal seal = q::open_seal(sessions);
        auto [templates, notes] = work::templates_for(home);
        // Notes from loading the templates become progress lines, which can be read while the scan
        // still runs.
        for (const std::string& note : notes)
            report(note);
        q::ScanResult result = q::scan(sessions, seal, home, templates, q::signed_in_user());
        // Runs after the scan, so the checks can take account of what it has just added.
        q::refresh(sessions, seal, std::nullopt);
        // These counts become the job's result, which a page reads from the job's description once
        // it is done.
        return Json{{"read", result.read},
                    {"with_details", result.with_details},
                    {"suppliers_added", result.suppliers_added},
                    {"details_added", result.details_added},
                    {"already_known", result.already_known},
                    {"for_a_person", result.for_a_person}};
    });
}

// Saving writes through a temporary file renamed over the one chosen, so a
// failure part-way leaves the file that was there, and the key file is
// owner-only whatever the umask; the save dialog has asked before
// replacing.
Response register_key(AppContext& context, bool saving, const std::string& passphrase) {
    // Checked before the dialog opens, so nobody picks a file only to be refused. It applies to
    // saving alone; when a key file is used, the passphrase goes to import_key whatever its
    // length.
    if (saving && core::text::length(passphrase) < q::PASSPHRASE_MIN)
        throw q::KeyFileError(q::SHORT_PASSPHRASE_SAID);
    // Holding the shared pointer keeps the operations alive while the dialog is open.
    std::shared_ptr<const Operations> operations = context.operations();
    if (!operations->choose_key)
        return error_response(409, ONLY_IN_WINDOW);
    std::optional<std::filesystem::path> path = operations->choose_key(saving);
    // Closing the dialog without a choice is an ordinary answer, not an error.
    if (!path)
        return json_response(Json{{"done", false}});
    // Answers and error sentences name the file alone, without its folder.
    const std::string name = path->filename().string();
    const store::SessionFactory sessions = context.sessions();
    if (saving) {
        // The bytes are made before the file is touched, so a failed export leaves nothing to undo
        // on disk.
        std::string bytes = q::export_key(sessions, passphrase);
        try {
            core::AtomicFile file(*path);
            file.write(bytes);
            file.commit();
        } catch (const std::system_error& e) {
            throw q::KeyFileError(name + " could not be saved: " + e.code().message());
        }
    } else {
        // The limit keeps a very large file, picked by mistake, from being read whole into memory.
        core::Result<std::string> read = core::read_file_limited(*path, q::FILE_LIMIT);
        if (!read) {
            // The error's category tells the reader's own refusals from system failures. The first
            // kind means the file cannot be a key file; the second, such as a missing permission,
            // is told with the system's message.
            if (read.error().code.category() == core::read_refusal_category())
                throw q::KeyFileError(q::NOT_KEY_FILE_SAID);
            throw q::KeyFileError(name + " could not be read: " + read.error().code.message());
        }
        q::import_key(sessions, read.value(), passphrase);
    }
    return json_response(Json{{"done", true}, {"file", name}});
}

}  // namespace

// The row for one check in the alerts list, and the base that check_answer adds to. A key changed
// here changes both answers.
Json check_line(const q::CheckView& check) {
    std::vector<std::string> titles;
    // Keeps each title once, in order of first appearance: alerts titled A, B, A give A, B. The
    // full alerts, repeats included, are in check_answer.
    for (const q::Alert& alert : check.alerts)
        if (std::find(titles.begin(), titles.end(), alert.title) == titles.end())
            titles.push_back(alert.title);
    return Json{
        {"id", check.attachment_id ? Json(*check.attachment_id) : Json(nullptr)},
        {"key", check.key()},
        {"kind", check.kind()},
        {"extraction_id", check.extraction_id ? Json(*check.extraction_id) : Json(nullptr)},
        {"file", check.filename},
        {"supplier", optional_text(check.supplier)},
        {"from", optional_text(check.sender)},
        {"received", check.received ? Json(json_time(*check.received)) : Json(nullptr)},
        {"pages", check.pages ? Json(*check.pages) : Json(nullptr)},
        {"verdict", std::string(core::word(check.verdict))},
        {"titles", titles},
        {"stop", check.verdict == store::Verdict::stop},
        {"decision", optional_text(check.decision)},
        {"decision_said", check.decision ? Json(decision_said(*check.decision)) : Json(nullptr)},
        {"decided_by", optional_text(check.decided_by)},
        {"decided_at", check.decided_at ? Json(json_time(*check.decided_at)) : Json(nullptr)},
        {"note", optional_text(check.note)},
    };
}

Json alerts_answer(const store::SessionFactory& sessions, const core::Home& home) {
    // Refreshed before listing, so the items reflect the register as it is now. A problem comes
    // back as text and is sent beside the items, so the list is still answered.
    std::optional<std::string> problem = q::guarded_refresh(sessions, home, std::nullopt);
    Json items = Json::array();
    for (const q::CheckView& check : q::listed(sessions, true))
        items.push_back(check_line(check));
    return Json{{"items", std::move(items)}, {"problem", optional_text(problem)}};
}

// Answers even when the register is locked. The suppliers are then listed without a seal, and
// `problem` says why their details could not be opened.
Json suppliers_answer(const store::SessionFactory& sessions) {
    std::optional<q::Seal> seal;
    std::optional<std::string> problem;
    // Only a locked register and an unreachable keychain are tolerated; another failure leaves the
    // function and no list is given.
    try {
        seal.emplace(q::open_seal(sessions));
    } catch (const q::RegisterLocked& e) {
        problem = e.what();
    } catch (const core::keychain::KeychainError& e) {
        problem = e.what();
    }
    std::map<int64_t, int64_t> invoices = invoices_by_supplier(sessions);
    Json listed = Json::array();
    // The pointer is null when the seal did not open. It points into the local optional, so it
    // must not be kept beyond this function.
    for (const q::SupplierView& supplier : q::suppliers(sessions, seal ? &*seal : nullptr)) {
        Json sets = Json::array();
        for (const q::DetailsView& set : supplier.details)
            sets.push_back(details_entry(set, seal.has_value()));
        // No entry means that no check names this supplier, hence the 0 below.
        auto counted = invoices.find(supplier.id);
        listed.push_back(Json{
            {"id", supplier.id},
            {"name", supplier.name},
            {"domains", supplier.domains},
            {"vat_number", supplier.vat_number},
            {"company_number", supplier.company_number},
            {"invoices", counted == invoices.end() ? 0 : counted->second},
            {"details", std::move(sets)},
        });
    }
    return Json{{"approval", approval_of(sessions)},
                {"suppliers", std::move(listed)},
                {"problem", optional_text(problem)},
                {"methods", methods()}};
}

std::optional<Json> check_answer(const store::SessionFactory& sessions, const core::Home& home,
                                 std::string_view key) {
    // Opened first and not tolerated when it fails, unlike in suppliers_answer: without the seal
    // there are no details to compare, so the exception ends the request.
    q::Seal seal = q::open_seal(sessions);
    // Must come before the check is read, or the answer could show a verdict from before the
    // latest changes.
    std::optional<std::string> problem = q::guarded_refresh(sessions, home, std::nullopt);
    std::optional<q::CheckView> check = q::check_for(sessions, key);
    // No check has this key; the route turns the empty answer into a 404.
    if (!check)
        return std::nullopt;
    std::optional<q::Compared> compared;
    std::optional<std::pair<q::Offer, q::BankDetails>> offered;
    {
        // One session serves both readings, and the block closes it before the calls below open
        // readings of their own.
        store::Session session = sessions.reading();
        compared = q::compared(session, seal, key);
        offered = q::offer(session, seal, key);
    }
    Json answer = check_line(*check);
    answer["summary"] = check->summary();
    std::optional<std::string_view> action = check->action();
    answer["action"] = action ? Json(*action) : Json(nullptr);
    answer["alerts"] = alerts_of(check->alerts);
    // Both lists are set to empty arrays first, so the keys are present even when there is nothing
    // to compare.
    answer["asked"] = Json::array();
    answer["trusted"] = Json::array();
    if (compared) {
        for (const q::BankDetails& set : compared->asked)
            answer["asked"].push_back(set.masked());
        for (const q::BankDetails& set : compared->trusted)
            answer["trusted"].push_back(set.masked());
    }
    // Null when there are no details to offer for trusting.
    answer["offer"] = offered ? Json{{"shown", offered->first.shown},
                                     {"supplier", offered->first.supplier},
                                     {"new", offered->first.is_new}}
                              : Json(nullptr);
    answer["approval"] = approval_of(sessions);
    Json decisions = Json::object();
    // Sends the wording of each possible decision, keyed by the value that the decide route takes
    // in its `decision` field.
    for (const q::DecisionWords& d : q::DECISIONS)
        decisions[std::string(d.key)] = d.said;
    answer["decisions"] = std::move(decisions);
    answer["methods"] = methods();
    // Says openly that the trusted list is incomplete, so a shorter list is not taken for the
    // whole. A count of 1 gives "One set of details"; a count of 3 gives "3 sets of details".
    if (compared && compared->unopened > 0) {
        const std::string supplier = compared->supplier.value_or("");
        std::string unopened = compared->unopened == 1
                                   ? "One set of details trusted for " + supplier +
                                         " could not be opened, so it is not shown here."
                                   : std::to_string(compared->unopened) +
                                         " sets of details trusted for " + supplier +
                                         " could not be opened, so they are not shown here.";
        // Added after the refresh's problem when there is one, so neither sentence hides the
        // other.
        problem = problem ? *problem + " " + unopened : unopened;
    }
    answer["problem"] = optional_text(problem);
    return answer;
}

// The handlers keep a reference to the context, so it must outlive the table. Each asks the
// context for its sessions on every request, which lets a change of client take effect. Those that
// hold a local copy work with the same sessions to their end, even if the context changes
// meanwhile.
void register_routes(RouteTable& table, AppContext& context) {
    table.add("GET", "/api/alerts", [&context](const Request&, const PathParams&) {
        return json_response(alerts_answer(context.sessions(), context.home()));
    });
    table.add("GET", "/api/alerts/KEY", [&context](const Request&, const PathParams& params) {
        std::optional<Json> answer =
            check_answer(context.sessions(), context.home(), params.text());
        return answer ? json_response(*answer) : error_response(404, NOT_CHECKED_SAID);
    });
    table.add(
        "GET", "/api/alerts/KEY/details", [&context](const Request&, const PathParams& params) {
            const store::SessionFactory sessions = context.sessions();
            q::Seal seal = q::open_seal(sessions);
            std::optional<q::Compared> compared;
            {
                // The session is needed for the comparison alone and is closed before the answer
                // is built.
                store::Session session = sessions.reading();
                compared = q::compared(session, seal, params.text());
            }
            if (!compared)
                return error_response(404, NOT_CHECKED_SAID);
            // Unlike the answer for the check itself, this one carries the details unmasked, and
            // only on a request of its own.
            return json_response(
                Json{{"asked", written(compared->asked)}, {"trusted", written(compared->trusted)}});
        });
    table.add("POST", "/api/alerts/KEY/decide",
              [&context](const Request& request, const PathParams& params) {
                  // The fields are read before the seal is opened, so a malformed request is
                  // refused without reaching for the register's key.
                  Json body = object_of(request);
                  std::string decision = text(body, "decision");
                  std::string note = text(body, "note");
                  const store::SessionFactory sessions = context.sessions();
                  q::Seal seal = q::open_seal(sessions);
                  // The person deciding is taken from the signed-in user, not from the request, so
                  // a page cannot name someone else.
                  q::decide(sessions, seal, params.text(), decision, q::signed_in_user(), note);
                  return json_response(Json{{"decided", true}});
              });
    table.add("POST", "/api/alerts/KEY/trust",
              [&context](const Request& request, const PathParams& params) {
                  Json body = object_of(request);
                  // How the details were confirmed must be given to trust them; the sign-in of the
                  // person confirming is optional here and is passed on as none when no name is
                  // sent.
                  q::Verification verified = verification_of(body);
                  std::optional<q::SignIn> confirming = confirming_of(body);
                  const store::SessionFactory sessions = context.sessions();
                  q::Seal seal = q::open_seal(sessions);
                  // `awaiting` comes from the register and is sent on, so the page can tell a
                  // trust that still waits from one already in force.
                  auto [made, awaiting] = q::trust(sessions, seal, params.text(), verified,
                                                   q::signed_in_user(), confirming);
                  // The trust stands whether or not the checks can follow now.
                  (void)q::guarded_refresh(sessions, context.home(), std::nullopt);
                  return json_response(Json{{"trusted", made.shown},
                                            {"supplier", made.supplier},
                                            {"added", made.is_new},
                                            {"awaiting", awaiting}});
              });
    table.add("GET", "/api/suppliers", [&context](const Request&, const PathParams&) {
        return json_response(suppliers_answer(context.sessions()));
    });
    table.add("POST", "/api/suppliers", [&context](const Request& request, const PathParams&) {
        Json body = object_of(request);
        std::string name = text(body, "name");
        // No domains are accepted as well, whereas the route that adds domains to an existing
        // supplier refuses an empty list.
        std::vector<std::string> domains = domains_of(body);
        std::string vat = text(body, "vat_number");
        std::string company = text(body, "company_number");
        const store::SessionFactory sessions = context.sessions();
        q::Seal seal = q::open_seal(sessions);
        int64_t id =
            q::add_supplier(sessions, seal, name, q::signed_in_user(), domains, vat, company);
        return json_response(Json{{"id", id}});
    });
    table.add("POST", "/api/suppliers/scan", [&context](const Request&, const PathParams&) {
        // Answers as soon as the job has started, with its description and not its outcome. While
        // another job runs, start throws Busy and nothing is begun.
        return json_response(Json{{"job", start_scan(context)->describe()}});
    });
    table.add("POST", "/api/suppliers/import/choose",
              [&context](const Request&, const PathParams&) {
                  std::shared_ptr<const Operations> operations = context.operations();
                  // Without a file dialog there is no way to choose, so the request is refused
                  // before anything changes.
                  if (!operations->choose_csv)
                      return error_response(409, ONLY_IN_WINDOW);
                  // The earlier choice is forgotten before the dialog opens. A cancelled dialog or
                  // an unreadable file then leaves nothing behind that the import route could act
                  // on.
                  context.set_supplier_file(std::nullopt);
                  std::optional<std::filesystem::path> path = operations->choose_csv();
                  if (!path)
                      return json_response(Json{{"preview", nullptr}});
                  const store::SessionFactory sessions = context.sessions();
                  q::Seal seal = q::open_seal(sessions);
                  q::SupplierFile file = q::read_supplier_file(*path);
                  q::ImportPreview shown = q::preview(sessions, seal, file);
                  // Remembered only once the preview has worked, so the import route finds a path
                  // only after a successful preview.
                  context.set_supplier_file(*path);
                  return json_response(Json{{"preview", preview_of(shown)}});
              });
    table.add("POST", "/api/suppliers/import", [&context](const Request&, const PathParams&) {
        std::optional<std::filesystem::path> path = context.supplier_file();
        // Cleared before the work starts, so one preview allows one import. Sending the request
        // twice cannot import the file twice, and after a failure the file has to be chosen again.
        context.set_supplier_file(std::nullopt);
        if (!path)
            return error_response(409, IMPORT_AGAIN_SAID);
        const store::SessionFactory sessions = context.sessions();
        q::Seal seal = q::open_seal(sessions);
        // Only the path was kept, so the file is read again here. The counts answered below come
        // from this import and not from the preview.
        q::SupplierFile file = q::read_supplier_file(*path);
        // The checks are refreshed afterwards and the outcome is dropped, because the import
        // stands even if they cannot follow.
        q::Imported done = q::import_rows(sessions, seal, file, q::signed_in_user());
        (void)q::guarded_refresh(sessions, context.home(), std::nullopt);
        return json_response(
            Json{{"suppliers", done.suppliers}, {"details", done.details}, {"held", done.held}});
    });
    table.add("POST", "/api/suppliers/ID/rename",
              [&context](const Request& request, const PathParams& params) {
                  Json body = object_of(request);
                  std::string name = text(body, "name");
                  const store::SessionFactory sessions = context.sessions();
                  q::Seal seal = q::open_seal(sessions);
                  // The signed-in user goes along as the person making the change, as in the other
                  // routes that alter the register.
                  q::rename(sessions, seal, params.number(), name, q::signed_in_user());
                  return json_response(Json{{"renamed", true}});
              });
    table.add("POST", "/api/suppliers/ID/domains",
              [&context](const Request& request, const PathParams& params) {
                  Json body = object_of(request);
                  std::vector<std::string> domains = domains_of(body);
                  // Refused before the seal is opened, since there would be nothing to add.
                  if (domains.empty())
                      throw q::RegisterError(std::string(NO_DOMAIN_SAID));
                  const store::SessionFactory sessions = context.sessions();
                  q::Seal seal = q::open_seal(sessions);
                  std::vector<std::string> added =
                      q::add_domains(sessions, seal, params.number(), domains, q::signed_in_user());
                  return json_response(Json{{"added", added}});
              });
    table.add(
        "POST", "/api/suppliers/ID/bank",
        [&context](const Request& request, const PathParams& params) {
            Json body = object_of(request);
            const std::string sort_code = text(body, "sort_code");
            const std::string account = text(body, "account_number");
            const std::string iban = text(body, "iban");
            const std::string bic = text(body, "bic");
            const std::string payee = text(body, "payee_name");
            // Built before the confirmation fields are read, so the details themselves are dealt
            // with first.
            q::BankDetails details = q::bank_details({.sort_code = sort_code,
                                                      .account_number = account,
                                                      .iban = iban,
                                                      .bic = bic,
                                                      .payee_name = payee});
            std::optional<q::Verification> verified;
            std::optional<q::SignIn> confirming;
            // Without the flag both stay empty, and the method, date and sign-in fields are not
            // read even if they were sent. The details are then added as unconfirmed.
            if (flag_field(body, "confirmed")) {
                verified = verification_of(body);
                confirming = confirming_of(body);
            }
            const store::SessionFactory sessions = context.sessions();
            q::Seal seal = q::open_seal(sessions);
            // TYPED records that the details were entered by hand here.
            int64_t id =
                q::add_bank_details(sessions, seal, params.number(), details, q::signed_in_user(),
                                    q::TYPED, verified, flag_field(body, "shared"), confirming);
            // Worked out after saving, so a warning does not stop the details from being added. It
            // travels beside the masked form for the person to judge.
            std::optional<std::string> warning = q::warning(q::check_details(details));
            return json_response(
                Json{{"id", id}, {"shown", details.masked()}, {"warning", optional_text(warning)}});
        });
    table.add("GET", "/api/bank-details/ID", [&context](const Request&, const PathParams& params) {
        const store::SessionFactory sessions = context.sessions();
        q::Seal seal = q::open_seal(sessions);
        std::optional<store::BankDetailsRecord> record;
        {
            // The record is copied out and the session closed before the seal opens its contents.
            store::Session session = sessions.reading();
            record = session.get<store::BankDetailsRecord>(params.number());
        }
        if (!record)
            return error_response(404, q::NO_DETAILS_SAID);
        // Gives the unmasked details of a single set, opened on request.
        return json_response(Json{{"written", seal.open(record->sealed).written()}});
    });
    table.add("POST", "/api/bank-details/ID/(verify, retire)",
              [&context](const Request& request, const PathParams& params) {
                  Json body = object_of(request);
                  // The route has two variable parts: index 0 is the ID and index 1 the word after
                  // it. The pattern lists two words, so anything but "verify" is "retire".
                  const bool verifying = params.text(1) == "verify";
                  const store::SessionFactory sessions = context.sessions();
                  // Each branch reads only its own fields, and does so before opening the seal:
                  // retiring needs a reason, verifying needs a method and may carry a sign-in.
                  if (verifying) {
                      q::Verification verified = verification_of(body);
                      std::optional<q::SignIn> confirming = confirming_of(body);
                      q::Seal seal = q::open_seal(sessions);
                      q::verify(sessions, seal, params.number(0), verified, q::signed_in_user(),
                                confirming);
                  } else {
                      std::string reason = text(body, "reason");
                      q::Seal seal = q::open_seal(sessions);
                      q::retire(sessions, seal, params.number(0), q::signed_in_user(), reason);
                  }
                  return json_response(Json{{"changed", true}});
              });
    table.add("POST", "/api/approvers", [&context](const Request& request, const PathParams&) {
        Json body = object_of(request);
        std::string name = text(body, "name");
        std::string secret = password(body, "password");
        // These sign-ins belong to the people allowing the change, not to the new approver, whose
        // name and password are read above. Their number is not checked here; they are handed on
        // as given.
        std::vector<q::SignIn> allowed = allowing_of(body);
        const store::SessionFactory sessions = context.sessions();
        q::Seal seal = q::open_seal(sessions);
        q::add_approver(sessions, seal, name, secret, q::signed_in_user(), allowed);
        return json_response(Json{{"added", true}});
    });
    table.add("POST", "/api/approvers/remove",
              [&context](const Request& request, const PathParams&) {
                  Json body = object_of(request);
                  // The person being removed is named without a password; the sign-ins that allow
                  // the removal are read separately.
                  std::string name = text(body, "name");
                  std::vector<q::SignIn> allowed = allowing_of(body);
                  const store::SessionFactory sessions = context.sessions();
                  q::Seal seal = q::open_seal(sessions);
                  q::remove_approver(sessions, seal, name, q::signed_in_user(), allowed);
                  return json_response(Json{{"removed", true}});
              });
    table.add("POST", "/api/approval/(on, off)",
              [&context](const Request& request, const PathParams& params) {
                  Json body = object_of(request);
                  // The bracketed choice is this route's only variable part, so no index is given.
                  // The same value is sent back as `required`.
                  const bool on = params.text() == "on";
                  std::vector<q::SignIn> allowed = allowing_of(body);
                  const store::SessionFactory sessions = context.sessions();
                  q::Seal seal = q::open_seal(sessions);
                  q::set_required(sessions, seal, on, q::signed_in_user(), allowed);
                  return json_response(Json{{"required", on}});
              });
    table.add("POST", "/api/bank-details/ID/approve",
              [&context](const Request& request, const PathParams& params) {
                  Json body = object_of(request);
                  std::string name = text(body, "name");
                  // The approver proves who they are with a name and password of their own. The
                  // signed-in user is passed separately, so the register receives both.
                  std::string secret = password(body, "password");
                  const store::SessionFactory sessions = context.sessions();
                  q::Seal seal = q::open_seal(sessions);
                  q::approve(sessions, seal, params.number(), name, secret, q::signed_in_user());
                  return json_response(Json{{"approved", true}});
              });
    table.add("POST", "/api/register-key/(save, use)",
              [&context](const Request& request, const PathParams& params) {
                  Json body = object_of(request);
                  // "save" writes the register's key to a chosen file and "use" takes one in; both
                  // protect or open it with the same passphrase field.
                  return register_key(context, params.text() == "save",
                                      password(body, "passphrase"));
              });
    table.add("GET", "/api/payment-runs", [&context](const Request&, const PathParams&) {
        Json runs = Json::array();
        // Gives the summary line of each run without its rows, which are fetched one run at a time
        // by the route with an ID.
        for (const pay::StoredRun& run : pay::runs(context.sessions()))
            runs.push_back(run_line(run));
        return json_response(Json{{"runs", std::move(runs)}});
    });
    table.add("POST", "/api/payment-runs", [&context](const Request&, const PathParams&) {
        std::shared_ptr<const Operations> operations = context.operations();
        if (!operations->choose_csv)
            return error_response(409, ONLY_IN_WINDOW);
        std::optional<std::filesystem::path> path = operations->choose_csv();
        // A cancelled dialog gives a null run, so the page can tell it from a failure.
        if (!path)
            return json_response(Json{{"run", nullptr}});
        const store::SessionFactory sessions = context.sessions();
        q::Seal seal = q::open_seal(sessions);
        std::string content = pay::read_file(*path);
        // The file's name is recorded without its folder. Only the new run's id is answered, and
        // the page fetches the rows with it.
        auto [id, found] =
            pay::check(sessions, seal, path->filename().string(), content, q::signed_in_user());
        return json_response(Json{{"run", id}});
    });
    table.add("GET", "/api/payment-runs/ID", [&context](const Request&, const PathParams& params) {
        auto found = pay::run_rows(context.sessions(), params.number());
        if (!found)
            return error_response(404, NO_RUN_SAID);
        // These names refer into `found`, which therefore has to live until the answer is built.
        const auto& [run, rows] = *found;
        // Starts from the same summary as the list and adds the rows, so one request is enough to
        // show the run.
        Json answer = run_line(run);
        Json listed = Json::array();
        // An amount or supplier that is missing is sent as null, which keeps a row without an
        // amount apart from one with an amount of zero.
        for (const pay::RowCheck& row : rows)
            listed.push_back(Json{{"row", row.row},
                                  {"payee", row.payee},
                                  {"shown", row.shown},
                                  {"amount", row.amount ? Json(*row.amount) : Json(nullptr)},
                                  {"reference", row.reference},
                                  {"verdict", std::string(core::word(row.verdict))},
                                  {"supplier", optional_text(row.supplier)},
                                  {"alerts", alerts_of(row.alerts)}});
        answer["rows"] = std::move(listed);
        return json_response(answer);
    });
}

}  // namespace corvane::app
