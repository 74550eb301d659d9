/*
 * Keeps the stored verdicts on documents and emails in step with their readings and the audit log,
 * and records what people decide about them. refresh plans under a reading session, leaving out
 * documents up_to_date accepts, then writes the plan through a second session with one commit;
 * guarded_refresh runs it under the run lock and turns the failures it knows into sentences. Views
 * join the stored rows with the "check decided" log entries, so a decision made on a milder
 * verdict is shown as an earlier one. offer, trust and compared gather the request again instead
 * of relying on the stored verdict. The audit head ties these together: a check keeps the head it
 * was worked out under and goes stale when the log grows.
 */
#include "quilden/checks.hpp"

#include <algorithm>
#include <map>

#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/runlock.hpp"
#include "core/text.hpp"
#include "quilden/audit.hpp"
#include "quilden/identity.hpp"
#include "quilden/lookalike.hpp"
#include "quilden/register.hpp"
#include "quilden/wording.hpp"
#include "store/errors.hpp"

namespace corvane::quilden {

namespace {

constexpr std::size_t IN_LIST = 500;  // ids bound in one statement
// The comparison is strict and looks at the ids the caller gave: 20 documents are still looked up
// one by one, 21 read the tables ahead.
constexpr std::size_t READ_AHEAD_FROM = 20;

using store::Verdict;

// Worse verdicts come first in their set.
int severity(Verdict verdict) {
    // Negated so that a greater result means a worse verdict; fill_decision and the sort in listed
    // both rely on that direction, and on the order of the enumerators.
    return -static_cast<int>(verdict);
}

bool flagged(Verdict verdict) {
    return verdict == Verdict::stop || verdict == Verdict::check;
}

// The hash of the newest log entry stands for the state a verdict was worked out in, and is empty
// while the log has no entries. An entry of any kind moves it, and up_to_date then counts checks
// stored under the old head as stale.
std::string audit_head(store::Session& session) {
    const auto row = session.query_one("SELECT {hash} FROM {audit_log} ORDER BY {id} DESC LIMIT 1");
    return row ? row->get<std::string>(0) : std::string();
}

// For 3 this gives "?, ?, ?". For 0 it gives an empty text, which would make an empty IN list;
// in_chunks asks for at least one.
std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += i ? ", ?" : "?";
    return out;
}

// Calls f once per batch with the placeholder text and the values to bind: 1200 ids arrive as 500,
// 500 and 200. An empty list makes no call, so whatever f fills stays as it was.
template <typename F>
void in_chunks(const std::vector<int64_t>& ids, F&& f) {
    for (std::size_t i = 0; i < ids.size(); i += IN_LIST) {
        const std::size_t n = std::min(IN_LIST, ids.size() - i);
        store::Params params(ids.begin() + static_cast<std::ptrdiff_t>(i),
                             ids.begin() + static_cast<std::ptrdiff_t>(i + n));
        f(placeholders(n), params);
    }
}

// One document as a refresh sees it.
struct Doc {
    int64_t attachment_id = 0;
    // False for a document known only through its stored check. up_to_date refuses such a
    // document, so it is assessed again and its check can be deleted.
    bool has_reading = false;
    core::TimePoint read_at{};
    // The newest of the document's extractions, and below it the newest review; either may be
    // absent, and an absent time does not make a check stale.
    std::optional<core::TimePoint> extracted_at;
    std::optional<core::TimePoint> reviewed_at;
    std::optional<store::PaymentCheck> check;
};

// Collects readings, extraction times and stored checks, keyed by attachment id. Without ids it
// reads the whole tables; with an empty list it returns nothing. The map's ascending order matters
// to refresh, which has to reach earlier documents before the later ones they affect.
std::map<int64_t, Doc> documents(store::Session& session,
                                 const std::optional<std::vector<int64_t>>& ids) {
    std::map<int64_t, Doc> docs;
    // The three reads must stay in this order: readings create the entries, extractions only
    // update entries that exist, and checks come last so that one without a reading still gets an
    // entry.
    const auto add_readings = [&](const std::string& where, const store::Params& params) {
        for (const auto& row : session.query(
                 "SELECT {attachment_id}, {read_at} FROM {bank_readings} " + where, params)) {
            Doc d;
            d.attachment_id = row.get<int64_t>(0);
            d.read_at = row.get<core::TimePoint>(1);
            d.has_reading = true;
            // emplace keeps the first row read should an attachment have more than one reading.
            docs.emplace(d.attachment_id, d);
        }
        for (const auto& row : session.query("SELECT {attachment_id}, {created_at}, {reviewed_at} "
                                             "FROM {extractions} " +
                                                 where,
                                             params)) {
            // An extraction alone gives no bank details to check, so a document without a reading
            // is not added for it.
            auto it = docs.find(row.get<int64_t>(0));
            if (it == docs.end())
                continue;
            const auto created = row.get<core::TimePoint>(1);
            const auto reviewed = row.get<std::optional<core::TimePoint>>(2);
            // Rows arrive in no set order, so the later time is kept by comparison. Creation and
            // review are tracked apart, because an old extraction may have been reviewed recently.
            if (!it->second.extracted_at || created > *it->second.extracted_at)
                it->second.extracted_at = created;
            if (reviewed && (!it->second.reviewed_at || *reviewed > *it->second.reviewed_at))
                it->second.reviewed_at = reviewed;
        }
        // A check whose document lost its reading is looked at too: it goes.
        for (auto& check : session.all<store::PaymentCheck>(where, params)) {
            Doc& d = docs[check.attachment_id];
            d.attachment_id = check.attachment_id;
            d.check = std::move(check);
        }
    };
    if (!ids) {
        add_readings("", {});
    } else {
        in_chunks(*ids, [&](const std::string& list, const store::Params& params) {
            add_readings("WHERE {attachment_id} IN (" + list + ")", params);
        });
    }
    return docs;
}

// True when the stored check can stay as it is: it was worked out under the current head, no
// earlier than the document's reading, extraction and review, the caller did not ask for it again,
// and no earlier document of its supplier changed in this refresh.
bool up_to_date(const Doc& d, const std::string& head, const std::set<int64_t>& again,
                const std::map<int64_t, int64_t>& changed_from) {
    if (!d.has_reading || !d.check || again.count(d.attachment_id) ||
        d.check->register_at != head) {
        return false;
    }
    // The comparisons are strict, so a reading stored at the very instant of the check counts as
    // already seen by it.
    const auto at = d.check->checked_at;
    if (at < d.read_at)
        return false;
    if (d.extracted_at && at < *d.extracted_at)
        return false;
    if (d.reviewed_at && at < *d.reviewed_at)
        return false;
    // Only documents after the one that changed are affected. If supplier 7 changed from
    // attachment 40, its check on 41 is worked out again, while those on 39 and 40 are not stale
    // for this reason.
    if (d.check->supplier_id) {
        const auto it = changed_from.find(*d.check->supplier_id);
        if (it != changed_from.end() && d.attachment_id > it->second)
            return false;
    }
    return true;
}

// What a refresh will write for one document: a check's new verdict
// columns, or its deletion.
struct Planned {
    int64_t attachment_id = 0;
    std::optional<Assessment> assessment;  // none: delete the check
    bool exists = false;
};

// The same for an email whose check is already stored: new verdict columns, or deletion when there
// is no assessment.
struct PlannedEmail {
    int64_t email_id = 0;
    std::optional<Assessment> assessment;
};

// Updates the existing row, or inserts one when the update matched nothing. Committing is left to
// the caller, so that a whole refresh lands together.
void write_check(store::Session& session, const Planned& p, const std::string& head,
                 core::TimePoint at) {
    if (!p.assessment) {
        session.execute("DELETE FROM {payment_checks} WHERE {attachment_id} = ?",
                        {p.attachment_id});
        return;
    }
    const Assessment& a = *p.assessment;
    store::PaymentCheck row;
    row.attachment_id = p.attachment_id;
    row.supplier_id = a.supplier_id;
    row.verdict = a.verdict;
    row.alerts = alerts_json(a.alerts);
    row.amount = a.amount;
    // The same cut of 120 is used in same_history and in the pending entries; if one differed, a
    // long producer would look changed at each refresh.
    row.producer = core::text::cut(a.producer, 120);
    row.template_name =
        a.template_name ? std::optional(core::text::cut(*a.template_name, 100)) : std::nullopt;
    // The head read while planning, not the present one. If the log grew in between, the mismatch
    // makes the next refresh work this check out again.
    row.register_at = head;
    row.checked_at = at;
    // Only the verdict's own columns: a decision recorded while the
    // verdicts were being worked out stays.
    const int64_t changed = session.execute(
        "UPDATE {payment_checks} SET {supplier_id} = ?, {verdict} = ?, {alerts} = ?, {amount} = "
        "?, {producer} = ?, {template} = ?, {register_at} = ?, {checked_at} = ? WHERE "
        "{attachment_id} = ?",
        {store::to_value(row.supplier_id), store::to_value(row.verdict), row.alerts,
         store::to_value(row.amount), row.producer, store::to_value(row.template_name),
         row.register_at, row.checked_at, row.attachment_id});
    if (changed == 0)
        session.insert(row);
}

// Unlike write_check this never inserts: if the row was deleted after planning, the update matches
// nothing and the email stays without a check.
void write_email_check(store::Session& session, const PlannedEmail& p, const std::string& head,
                       core::TimePoint at) {
    if (!p.assessment) {
        session.execute("DELETE FROM {email_checks} WHERE {email_id} = ?", {p.email_id});
        return;
    }
    const Assessment& a = *p.assessment;
    session.execute(
        "UPDATE {email_checks} SET {supplier_id} = ?, {verdict} = ?, {alerts} = ?, {register_at} "
        "= ?, {checked_at} = ? WHERE {email_id} = ?",
        {store::to_value(a.supplier_id), store::to_value(a.verdict), alerts_json(a.alerts), head,
         at, p.email_id});
}

// Tells whether a document still counts the same towards its supplier's later documents. Only
// supplier, amount and producer are compared, so a change of verdict or alerts alone does not
// spread. A check appearing or disappearing is a change; having none before and after is not.
bool same_history(const std::optional<store::PaymentCheck>& before,
                  const std::optional<Assessment>& after) {
    if (!before || !after)
        return !before && !after;
    // The stored producer was cut when written, so the new one is cut before comparing. A producer
    // of 130 characters would otherwise differ from its own stored 120.
    return before->supplier_id == after->supplier_id && before->amount == after->amount &&
           before->producer == core::text::cut(after->producer, 120);
}

// The verdict each "check decided" entry was made on, by subject, the
// newest entry winning.
std::map<std::string, Verdict> decided_on(store::Session& session) {
    // Keys are subjects such as "document 12" or "email 7", spelt as record_decision writes them;
    // document_view and email_view build the same text to look them up.
    std::map<std::string, Verdict> verdicts;
    for (const auto& row : session.query(
             "SELECT {subject}, {detail} FROM {audit_log} WHERE {action} = ? ORDER BY {id}",
             {std::string("check decided")})) {
        // An entry whose detail is not an object, or has no verdict text, is passed over, leaving
        // an older entry for the same subject in force.
        const auto detail = core::json::parse(row.get<std::string>(1));
        if (!detail || !detail->is_object())
            continue;
        const auto it = detail->find("verdict");
        if (it == detail->end() || !it->is_string())
            continue;
        // Rows come in id order, so plain assignment lets a later decision replace an earlier one.
        verdicts[row.get<std::string>(0)] = store::stored_word<Verdict>(it->get<std::string>());
    }
    return verdicts;
}

// Shared by both kinds of check. A decision stands while the verdict is no worse than the one it
// was made on. Decided on "check" and now "stop", it moves to earlier_decision and the view counts
// as undecided again; decided on "stop" and now "check", it still stands.
template <typename Check>
void fill_decision(CheckView& view, const Check& check, const std::string& subject,
                   const std::map<std::string, Verdict>& decided) {
    view.verdict = check.verdict;
    view.alerts = alerts_from_json(check.alerts);
    if (!check.decision)
        return;
    const auto it = decided.find(subject);
    // A decision with no usable log entry has nothing to be compared with and is taken to stand.
    const bool holds = it == decided.end() || severity(check.verdict) <= severity(it->second);
    if (holds) {
        view.decision = check.decision;
        view.decided_by = check.decided_by;
        view.decided_at = check.decided_at;
        view.note = check.decision_note;
    } else {
        view.earlier_decision = check.decision;
    }
}

std::optional<std::string> supplier_name(store::Session& session, std::optional<int64_t> id) {
    if (!id)
        return std::nullopt;
    const auto row = session.get<store::Supplier>(*id);
    return row ? std::optional(row->name) : std::nullopt;
}

// Fills the view from whatever rows remain: if the attachment or its email is gone, those fields
// keep their defaults and the verdict is still shown.
CheckView document_view(store::Session& session, const store::PaymentCheck& check,
                        const std::map<std::string, Verdict>& decided) {
    CheckView view;
    view.attachment_id = check.attachment_id;
    if (const auto attachment = session.get<store::Attachment>(check.attachment_id)) {
        view.filename = attachment->filename;
        view.pages = attachment->page_count;
        if (attachment->email_id) {
            if (const auto email = session.get<store::Email>(*attachment->email_id)) {
                view.sender = email->sender;
                view.received = email->received_at;
            }
        }
    }
    // A document may have been extracted more than once; the highest id is the newest extraction.
    if (const auto extraction = session.first<store::Extraction>(
            "WHERE {attachment_id} = ? ORDER BY {id} DESC", {check.attachment_id})) {
        view.extraction_id = extraction->id;
    }
    view.supplier = supplier_name(session, check.supplier_id);
    fill_decision(view, check, "document " + std::to_string(check.attachment_id), decided);
    return view;
}

// The filename field carries the subject here, with a stand-by text for an email that is gone or
// has an empty subject.
CheckView email_view(store::Session& session, const store::EmailCheck& check,
                     const std::map<std::string, Verdict>& decided) {
    CheckView view;
    view.email_id = check.email_id;
    view.filename = "An email with no subject";
    if (const auto email = session.get<store::Email>(check.email_id)) {
        if (!email->subject.empty())
            view.filename = email->subject;
        view.sender = email->sender;
        view.received = email->received_at;
    }
    view.supplier = supplier_name(session, check.supplier_id);
    fill_decision(view, check, "email " + std::to_string(check.email_id), decided);
    return view;
}

// None means that no check is stored for the target. The whole decision log is read even for a
// single view, because the newest entry has to be known before a decision can be shown.
std::optional<CheckView> view_of(store::Session& session, const Target& t) {
    const auto decided = decided_on(session);
    if (t.kind == "document") {
        const auto check =
            session.first<store::PaymentCheck>("WHERE {attachment_id} = ?", {t.number});
        if (!check)
            return std::nullopt;
        return document_view(session, *check, decided);
    }
    const auto check = session.first<store::EmailCheck>("WHERE {email_id} = ?", {t.number});
    if (!check)
        return std::nullopt;
    return email_view(session, *check, decided);
}

std::optional<Request> gather(store::Session& session, const Seal& seal, const Target& t) {
    return t.kind == "document" ? gather_document(session, &seal, t.number)
                                : gather_email(session, &seal, t.number);
}

// Writes the decision on the stored check and logs it with the verdict it was made on, which
// fill_decision later compares with. The caller commits, so the row and its log entry are kept or
// lost together.
void record_decision(store::Session& session, const Seal& seal, const Target& t,
                     std::string_view decision, std::string_view who, std::string_view note) {
    std::string cut_note = core::text::cut(core::text::collapse_whitespace(note), NOTE_LIMIT);
    const std::string subject = t.kind + " " + std::to_string(t.number);
    Verdict verdict = Verdict::none;
    const auto now = core::utcnow();
    const std::string by = core::text::cut(who, DECIDED_BY_LIMIT);
    // An empty note is stored as null in the check, while the log entry below keeps it as an empty
    // text.
    const auto note_value = cut_note.empty() ? std::optional<std::string>() : cut_note;
    int64_t changed = 0;
    if (t.kind == "document") {
        const auto check =
            session.first<store::PaymentCheck>("WHERE {attachment_id} = ?", {t.number});
        if (check) {
            // Taken from the row in the same session that writes the decision, so the log names
            // the verdict stored at that moment.
            verdict = check->verdict;
            changed = session.execute(
                "UPDATE {payment_checks} SET {decision} = ?, {decided_by} = ?, {decided_at} = ?, "
                "{decision_note} = ? WHERE {attachment_id} = ?",
                {std::string(decision), by, now, store::to_value(note_value), t.number});
        }
    } else {
        const auto check = session.first<store::EmailCheck>("WHERE {email_id} = ?", {t.number});
        if (check) {
            verdict = check->verdict;
            changed = session.execute(
                "UPDATE {email_checks} SET {decision} = ?, {decided_by} = ?, {decided_at} = ?, "
                "{decision_note} = ? WHERE {email_id} = ?",
                {std::string(decision), by, now, store::to_value(note_value), t.number});
        }
    }
    // Covers both a missing check and an update that matched no row. Throwing before the log is
    // written keeps it free of decisions that belong to no check.
    if (changed == 0) {
        throw RegisterError(NOT_CHECKED);
    }
    core::json::Json detail = core::json::Json::object();
    detail["verdict"] = std::string(core::word(verdict));
    detail["decision"] = std::string(decision);
    detail["note"] = cut_note;
    record(session, seal, who, "check decided", subject, detail);
}

}  // namespace

// The text that target() reads back: "12" for attachment 12, "e7" for email 7. The attachment id
// wins if both are set.
std::string CheckView::key() const {
    return attachment_id ? std::to_string(*attachment_id)
                         : "e" + std::to_string(email_id.value_or(0));
}

std::string_view CheckView::kind() const {
    return attachment_id ? "document" : "email";
}

std::string CheckView::summary() const {
    switch (verdict) {
        case Verdict::stop:
            return "Stop: do not pay this yet.";
        case Verdict::check:
            return "Check before paying.";
        case Verdict::clear:
            // With a supplier the sentence names it; without one it speaks only of details already
            // confirmed. The closing advice is added in both cases.
            return "Nothing unusual found: the bank details match" +
                   (supplier ? " the ones confirmed for " + *supplier
                             : std::string(" ones already confirmed")) +
                   ". Automated checks can be wrong, so follow your normal payment checks.";
        case Verdict::none:
            break;
    }
    return "No bank details to check.";
}

std::optional<std::string_view> CheckView::action() const {
    if (verdict == Verdict::stop)
        return STOP_ACTION;
    if (verdict == Verdict::check)
        return CHECK_ACTION;
    // A clear verdict, or none, asks nothing of the reader.
    return std::nullopt;
}

// Turns a key from the list into a kind and a number: " E7 " becomes email 7 and "12" document 12.
// Signs, inner spaces, an "e" with no digits and an empty key are refused with RegisterError,
// which quotes the key as it was given.
Target target(std::string_view key) {
    const std::string text = core::text::to_lower(core::text::trim(key));
    const auto refuse = [&]() -> Target {
        throw RegisterError("'" + std::string(key) + "' is not a number from the list of checks.");
    };
    std::string_view digits = text;
    std::string kind = "document";
    if (!digits.empty() && digits.front() == 'e') {
        kind = "email";
        digits.remove_prefix(1);
    }
    // At most 18 digits, so every number fits an int64_t.
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return refuse();
    }
    return {kind, std::stoll(std::string(digits))};
}

// Stores a check only for a flagged email; otherwise nothing is written and none is returned.
// There is no commit here, so the row lasts only if the caller commits the session. Emails that
// were not flagged have no row, and so a full refresh does not return to them.
std::optional<Verdict> keep_if_flagged(store::Session& session, const Seal* seal,
                                       int64_t email_id) {
    const auto assessment = assess_email(session, seal, email_id);
    if (!assessment || !flagged(assessment->verdict)) {
        return std::nullopt;
    }
    store::EmailCheck check;
    check.email_id = email_id;
    check.supplier_id = assessment->supplier_id;
    check.verdict = assessment->verdict;
    check.alerts = alerts_json(assessment->alerts);
    check.register_at = audit_head(session);
    check.checked_at = core::utcnow();
    session.insert(check);
    return assessment->verdict;
}

// Works out stale checks and returns how many verdicts were written; deletions are not counted. No
// ids means all documents and the stored email checks, while given ids bring in later documents of
// suppliers whose history changed. Ids in `again` are assessed even when their check is current,
// provided the refresh reaches them.
int refresh(const store::SessionFactory& sessions, const Seal& seal,
            const std::optional<std::set<int64_t>>& attachment_ids,
            const std::set<int64_t>& again) {
    // Everything stored after this instant counts as newer than the
    // verdicts written now.
    const core::TimePoint began = core::utcnow();
    std::string head;
    std::vector<Planned> planned;
    std::vector<PlannedEmail> planned_emails;
    {
        // Assessment is done in this block under a reading session, which ends before the writing
        // session opens; writing therefore takes only as long as the planned rows need.
        store::Session session = sessions.reading();
        head = audit_head(session);
        RegisterDomains domains = RegisterDomains::read(session);
        // Past a handful of documents, one read of each table beats a scan
        // of it per document.
        if (!attachment_ids || attachment_ids->size() > READ_AHEAD_FROM) {
            domains.ahead = ReadAhead::read(session);
        }
        // Results not written yet. The tables hold the old rows until the end, so assess is given
        // these to take this refresh's own changes into account.
        PendingChecks pending;
        std::map<int64_t, int64_t> changed_from;  // supplier -> attachment id
        // Documents already handled, whether or not they were stale. It keeps a document from
        // being planned twice and lets the loop below come to an end.
        std::set<int64_t> seen;

        // Runs in ascending attachment order within a pass, so a change noted in changed_from is
        // known before the later documents it affects are tested.
        const auto work = [&](Doc& d) {
            seen.insert(d.attachment_id);
            if (up_to_date(d, head, again, changed_from))
                return;
            auto assessment = assess(session, seal, d.attachment_id, &domains, &pending);
            if (!same_history(d.check, assessment)) {
                // Both sides of a move are marked: a document going from supplier 3 to supplier 8
                // alters the history of each. A new check has only the second, a deleted one only
                // the first.
                for (const auto& supplier : {d.check ? d.check->supplier_id : std::nullopt,
                                             assessment ? assessment->supplier_id : std::nullopt}) {
                    if (supplier)
                        changed_from.emplace(*supplier, d.attachment_id);
                }
            }
            if (assessment) {
                pending.by_attachment[d.attachment_id] =
                    PendingChecks::Kept{assessment->supplier_id, assessment->amount,
                                        core::text::cut(assessment->producer, 120)};
            } else if (d.check) {
                // An empty entry says that the check is going, which differs from no entry at all,
                // where the stored row still counts.
                pending.by_attachment[d.attachment_id] = std::nullopt;
            } else {
                // Neither a stored check nor a new verdict, so there is nothing to write or
                // delete.
                return;
            }
            planned.push_back({d.attachment_id, std::move(assessment), d.check.has_value()});
        };

        std::optional<std::vector<int64_t>> ids;
        if (attachment_ids)
            ids.emplace(attachment_ids->begin(), attachment_ids->end());
        auto docs = documents(session, ids);
        for (auto& [id, d] : docs)
            work(d);

        // Follows changes outwards when only some documents were asked for; a full refresh has
        // already visited them all. Each pass may change further suppliers, so it repeats until a
        // pass finds no unseen document.
        while (attachment_ids && !changed_from.empty()) {
            // One bound serves the query for all changed suppliers. With suppliers changed from 40
            // and 90 it is 40, so a document 60 of the second may be read too; up_to_date then
            // leaves it alone unless it is stale for another reason.
            int64_t lowest = changed_from.begin()->second;
            for (const auto& [supplier, from] : changed_from)
                lowest = std::min(lowest, from);
            std::vector<int64_t> suppliers;
            for (const auto& [supplier, from] : changed_from)
                suppliers.push_back(supplier);
            std::set<int64_t> later;
            // The parameters are taken by value because the bound is appended to them; it must
            // come last, to match the final placeholder.
            in_chunks(suppliers, [&](const std::string& list, store::Params params) {
                params.push_back(lowest);
                for (const auto& row : session.query(
                         "SELECT {attachment_id} FROM {payment_checks} WHERE {supplier_id} IN (" +
                             list + ") AND {attachment_id} > ?",
                         params)) {
                    later.insert(row.get<int64_t>(0));
                }
            });
            // Checks this refresh moved to one of those suppliers count too.
            for (const auto& [id, kept] : pending.by_attachment) {
                if (kept && kept->supplier_id && changed_from.count(*kept->supplier_id) &&
                    id > lowest) {
                    later.insert(id);
                }
            }
            std::vector<int64_t> fresh;
            for (int64_t id : later) {
                if (!seen.count(id))
                    fresh.push_back(id);
            }
            if (fresh.empty())
                break;
            auto more = documents(session, fresh);
            for (int64_t id : fresh) {
                // Marked as seen although nothing was loaded, since otherwise the same id would
                // come back as fresh in each pass.
                if (!more.count(id))
                    seen.insert(id);
            }
            for (auto& [id, d] : more)
                work(d);
        }

        // Email checks are renewed only in a full refresh. One whose email no longer has a reading
        // is left as stored.
        if (!attachment_ids) {
            for (const auto& check : session.all<store::EmailCheck>("ORDER BY {email_id}")) {
                const auto reading =
                    session.first<store::EmailReading>("WHERE {email_id} = ?", {check.email_id});
                if (!reading)
                    continue;
                // Here too an equal time counts as current, as it does for documents.
                if (check.register_at == head && check.checked_at >= reading->read_at)
                    continue;
                planned_emails.push_back(
                    {check.email_id, assess_email(session, &seal, check.email_id, &domains)});
            }
        }
    }

    int written = 0;
    // Planned rows are written and committed once, so a failure on the way leaves the refresh
    // uncommitted. They carry the time the refresh began, not the time of writing.
    store::Session session = sessions();
    for (const auto& p : planned) {
        write_check(session, p, head, began);
        written += p.assessment ? 1 : 0;
    }
    for (const auto& p : planned_emails) {
        write_email_check(session, p, head, began);
        written += p.assessment ? 1 : 0;
    }
    session.commit();
    return written;
}

// Returns none on success, or a sentence for the person when the lock, the seal or the database
// stood in the way. Other exceptions pass through to the caller.
std::optional<std::string> guarded_refresh(const store::SessionFactory& sessions,
                                           const core::Home& home,
                                           const std::optional<std::set<int64_t>>& attachment_ids) {
    // Declared outside the try block so that the lock is held until the function returns, through
    // opening the seal and the whole refresh.
    std::optional<core::HeldLock> lock;
    try {
        lock.emplace(core::waiting(
            home.root() / core::LOCK_FILE_NAME,
            std::chrono::milliseconds(static_cast<int64_t>(REFRESH_WAIT_SECONDS * 1000)),
            REFRESHING, REFRESHING));
    } catch (const core::Busy& busy) {
        // A holder that names itself as refreshing is doing this same work, and an unnamed one is
        // taken to be; another name gets the sentence about other work.
        if (busy.holder.empty() || busy.holder.starts_with(REFRESHING)) {
            return std::string(REFRESH_ELSEWHERE);
        }
        return std::string(OTHER_WORK);
    }
    try {
        const Seal seal = open_seal(sessions);
        refresh(sessions, seal, attachment_ids);
    } catch (const RegisterLocked& e) {
        return std::string(e.what());
    } catch (const core::keychain::KeychainError& e) {
        return std::string(e.what());
    } catch (const core::keychain::ClientNotChosen& e) {
        return std::string(e.what());
    } catch (const store::BusyError&) {
        return std::string(DATABASE_BUSY);
    }
    return std::nullopt;
}

// Renews the check on the document an extraction belongs to. An extraction that is gone gives
// none, just as success does. The reading session closes before the refresh waits for the lock.
std::optional<std::string> recheck(const store::SessionFactory& sessions, const core::Home& home,
                                   int64_t extraction_id) {
    std::optional<int64_t> attachment;
    {
        store::Session session = sessions.reading();
        if (const auto extraction = session.get<store::Extraction>(extraction_id)) {
            attachment = extraction->attachment_id;
        }
    }
    if (!attachment)
        return std::nullopt;
    return guarded_refresh(sessions, home, std::set<int64_t>{*attachment});
}

// Lists documents, then emails, each newest id first, before sorting. Unless everything is wanted,
// only flagged checks without a standing decision remain; one whose verdict has worsened since it
// was decided therefore comes back.
std::vector<CheckView> listed(const store::SessionFactory& sessions, bool everything) {
    store::Session session = sessions.reading();
    const auto decided = decided_on(session);
    std::vector<CheckView> views;
    for (const auto& check : session.all<store::PaymentCheck>("ORDER BY {attachment_id} DESC")) {
        views.push_back(document_view(session, check, decided));
    }
    for (const auto& check : session.all<store::EmailCheck>("ORDER BY {email_id} DESC")) {
        views.push_back(email_view(session, check, decided));
    }
    if (!everything) {
        std::erase_if(views, [](const CheckView& v) { return v.decision || !flagged(v.verdict); });
    }
    // Undecided checks first, then the worse verdict first. The sort is stable, so among equals
    // documents stay ahead of emails and higher ids ahead of lower.
    std::stable_sort(views.begin(), views.end(), [](const CheckView& a, const CheckView& b) {
        if (a.decision.has_value() != b.decision.has_value())
            return !a.decision.has_value();
        return severity(a.verdict) > severity(b.verdict);
    });
    return views;
}

// Throws RegisterError for a malformed key, while a well-formed key with no stored check gives
// none.
std::optional<CheckView> check_for(const store::SessionFactory& sessions, std::string_view key) {
    const Target t = target(key);
    store::Session session = sessions.reading();
    return view_of(session, t);
}

std::optional<CheckView> check_for(const store::SessionFactory& sessions, int64_t attachment_id) {
    store::Session session = sessions.reading();
    return view_of(session, Target{"document", attachment_id});
}

// Accepts a decision word in loose spelling: " Confirmed " is read as "confirmed", and hyphens and
// inner spaces become underscores. Both key and word are tested before the writing session opens.
void decide(const store::SessionFactory& sessions, const Seal& seal, std::string_view key,
            std::string_view decision, std::string_view who, std::string_view note) {
    const Target t = target(key);
    std::string word = core::text::to_lower(core::text::trim(decision));
    std::replace(word.begin(), word.end(), '-', '_');
    std::replace(word.begin(), word.end(), ' ', '_');
    if (std::none_of(DECISIONS.begin(), DECISIONS.end(),
                     [&](const DecisionWords& d) { return d.key == word; })) {
        throw RegisterError(UNKNOWN_DECISION);
    }
    store::Session session = sessions();
    record_decision(session, seal, t, word, who, note);
    session.commit();
}

// What could be confirmed from this request: the masked details, the supplier's name, whether that
// supplier would be new, and the full set. None when there is not exactly one set of details, when
// part of the request could not be opened, or when the register already answers the question. It
// writes nothing.
std::optional<std::pair<Offer, BankDetails>> offer(store::Session& session, const Seal& seal,
                                                   std::string_view key) {
    const Target t = target(key);
    const auto request = gather(session, seal, t);
    if (!request || request->found.size() != 1 || !request->unopened_invoice.empty() ||
        !request->unopened_email.empty()) {
        return std::nullopt;
    }
    const BankDetails& set = request->found.front();
    std::vector<store::BankDetailsRecord> records = records_for(session, seal, set);
    // Retired records neither block the offer nor count as the details being held.
    std::erase_if(records, [](const store::BankDetailsRecord& r) {
        return r.status == store::BankDetailsStatus::retired;
    });
    const auto supplier = supplier_for(session, request->clues);
    const std::string shown = set.masked();
    if (!supplier) {
        // Details another supplier holds are left to the register screens,
        // where they can be marked as shared.
        if (!records.empty())
            return std::nullopt;
        const auto name = request->clues.suggested_name();
        if (!name || name->empty())
            return std::nullopt;
        // The clues did not lead to a supplier, but the suggested name may still belong to one;
        // the offer then uses the stored name and creates no second supplier.
        if (const auto existing =
                session.first<store::Supplier>("WHERE {name_hash} = ?", {name_hash(*name)})) {
            return std::pair{Offer{shown, existing->name, false}, set};
        }
        return std::pair{Offer{shown, *name, true}, set};
    }
    const Fingerprints marks = seal.fingerprints(set);
    // One record held by another supplier is enough to withdraw the offer. For this supplier only
    // verified or awaiting records that cover the set do so, as there is nothing left to add; a
    // record in another state does not.
    for (const auto& record : records) {
        if (record.supplier_id != supplier->id)
            return std::nullopt;
        if ((record.status == store::BankDetailsStatus::verified ||
             record.status == store::BankDetailsStatus::awaiting) &&
            record_covers(record, marks, set)) {
            return std::nullopt;
        }
    }
    return std::pair{Offer{shown, supplier->name, false}, set};
}

// Makes the offer again in the writing session, so what is stored follows the register as it is
// now. Adds the supplier if new, then the details, then the decision, and commits last. The
// returned flag is true when a second person still has to approve the details.
std::pair<Offer, bool> trust(const store::SessionFactory& sessions, const Seal& seal,
                             std::string_view key, const Verification& verification,
                             std::string_view who, const std::optional<SignIn>& signed_in) {
    const Target t = target(key);
    store::Session session = sessions();
    auto offered = offer(session, seal, key);
    if (!offered) {
        throw RegisterError(NOTHING_TO_TRUST);
    }
    // These names refer into `offered`, which must stay alive and unmoved until the return.
    auto& [made, set] = *offered;
    store::Supplier supplier;
    if (made.is_new) {
        // Only the sender's own domain, and never one made to look like a
        // register supplier's: a Reply-To domain or a lookalike added here
        // would never be flagged again.
        std::vector<std::string> domains;
        const auto request = gather(session, seal, t);
        const auto own =
            request && request->email ? address_domain(request->email->sender) : std::nullopt;
        if (own && !own->empty() && !says_nothing(*own)) {
            const RegisterDomains known = RegisterDomains::read(session);
            std::optional<std::string> cleaned;
            // A sender domain that cannot be cleaned does not stop the confirmation; the supplier
            // is created without a domain.
            try {
                cleaned = clean_domain(*own);
            } catch (const RegisterError&) {
                cleaned.reset();
            }
            if (cleaned && !lookalike(*cleaned, known.comparable))
                domains.push_back(*cleaned);
        }
        supplier =
            new_supplier(session, seal, clean_supplier_name(made.supplier), domains, "", "", who);
    } else {
        // A supplier that is not new took its name in offer from a row read in this same session,
        // and that row is looked up again by the hash of the name.
        supplier =
            *session.first<store::Supplier>("WHERE {name_hash} = ?", {name_hash(made.supplier)});
    }
    const store::BankDetailsRecord record =
        new_details(session, seal, supplier, set, who, t.kind == "document" ? INVOICE : EMAIL,
                    verification, false, signed_in);
    const bool waiting = record.status == store::BankDetailsStatus::awaiting;
    // The note is kept with the check and in the log, so it carries the masked form of the details
    // and not the full numbers.
    const std::string note = std::string(waiting ? "Confirmed " : "Trusted ") + made.shown +
                             " for " + supplier.name + ", " + verification.said() + "." +
                             (waiting ? " A second person must approve them before they are "
                                        "trusted."
                                      : "");
    // The decision is "confirmed" even while approval is pending; only the note tells the two
    // cases apart.
    record_decision(session, seal, t, "confirmed", who, note);
    session.commit();
    return {made, waiting};
}

// Sets the details a request asks for beside those verified for its supplier. None means that
// nothing could be gathered; a check without a supplier, or no check at all, gives the asked
// details alone.
std::optional<Compared> compared(store::Session& session, const Seal& seal, std::string_view key) {
    const Target t = target(key);
    const auto request = gather(session, seal, t);
    if (!request)
        return std::nullopt;
    Compared out;
    out.asked = request->found;
    std::optional<int64_t> supplier_id;
    if (t.kind == "document") {
        if (auto c = session.first<store::PaymentCheck>("WHERE {attachment_id} = ?", {t.number}))
            supplier_id = c->supplier_id;
    } else if (auto c = session.first<store::EmailCheck>("WHERE {email_id} = ?", {t.number})) {
        supplier_id = c->supplier_id;
    }
    if (!supplier_id)
        return out;
    out.supplier = supplier_name(session, supplier_id);
    for (const auto& record : session.all<store::BankDetailsRecord>(
             "WHERE {supplier_id} = ? AND {status} = ? ORDER BY {id}",
             {*supplier_id, store::to_value(store::BankDetailsStatus::verified)})) {
        if (auto opened = seal.open_or_none(record.sealed)) {
            out.trusted.push_back(std::move(*opened));
        } else {
            // Counted, not skipped silently, so a caller can tell that the supplier has verified
            // details which could not be opened for comparison.
            ++out.unopened;
        }
    }
    return out;
}

}  // namespace corvane::quilden
