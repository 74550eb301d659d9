/*
 * Builds the views of stored extractions and carries out the changes a person makes to them. Reads
 * open a reading session, gather the extraction with its attachment, email, template, fields and
 * statement, and copy them into plain views. Each action opens a writing session, locks and loads
 * the rows, makes its checks, edits the loaded copies, writes them back with the new status and
 * review time, builds its view from those same copies and commits last. A refusal is thrown before
 * the first update, so the order of these steps matters.
 */
#include "extractor/review.hpp"

#include <algorithm>
#include <utility>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "extractor/values.hpp"
#include "store/tables.hpp"

namespace corvane::extractor::review {

namespace text = core::text;
using store::Session;

namespace {

// Holds the one hook as a function-local static, created at first use. It is returned by reference
// so that the setter replaces the same object the actions call.
std::function<void()>& after_load_hook() {
    static std::function<void()> hook;
    return hook;
}

std::string no_such(int64_t id) {
    return "There is no extraction number " + std::to_string(id) + ".";
}

// An account with a name and last digits 1234 but no sort code gives "Name, account ending 1234".
// One with none of the three gives an empty string, which differs from having no account at all.
std::string account_words(const store::Account& account) {
    std::vector<std::string> parts;
    if (!account.account_name.empty())
        parts.push_back(account.account_name);
    if (account.sort_code && !account.sort_code->empty())
        parts.push_back(*account.sort_code);
    if (account.last_four_digits && !account.last_four_digits->empty())
        parts.push_back("account ending " + *account.last_four_digits);
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty())
            out += ", ";
        out += part;
    }
    return out;
}

// Text that is not JSON, or is not an array, gives an empty list, and items that are not strings
// are skipped, so an odd stored value does not stop the extraction from being shown.
std::vector<std::string> problems_of(const std::string& stored) {
    std::vector<std::string> out;
    const auto parsed = core::json::parse(stored);
    if (!parsed || !parsed->is_array())
        return out;
    for (const auto& item : *parsed) {
        if (item.is_string())
            out.push_back(item.get<std::string>());
    }
    return out;
}

// The values are matched by position, so their order must follow the declaration of FieldView.
// Swapping two neighbours of the same type, such as name and value_type, would still compile.
FieldView field_view(const store::ExtractedField& f) {
    return FieldView{f.name,         f.value_type, f.value, f.required,  f.confidence,
                     f.needs_review, f.method,     f.rule,  f.found_text};
}

// Reads the account and the transactions through the session, so it has to run before the caller's
// unit of work ends.
StatementView statement_view(Session& s, const store::Statement& st) {
    StatementView view;
    view.bank = st.bank;
    const auto account = store::account_of(s, st);
    view.account = account ? account_words(*account) : "account number not found";
    view.period_start = st.period_start;
    view.period_end = st.period_end;
    view.opening_balance = st.opening_balance;
    view.closing_balance = st.closing_balance;
    view.total_in = st.total_in;
    view.total_out = st.total_out;
    view.passed = st.balance_check_passed;
    view.problems = problems_of(st.problems);
    for (const store::Transaction& t : store::transactions_of(s, st))
        view.transactions.push_back(TransactionView{t.date, t.description, t.money_in, t.money_out,
                                                    t.balance, t.balance_ok});
    return view;
}

// What an action works on: the rows as stored and their view.
struct Loaded {
    // Working copies: a change made here reaches the database only through the session's update.
    store::Extraction extraction;
    std::vector<store::ExtractedField> fields;
};

// Takes the fields from the caller so that an action can show the rows it has just edited without
// reading them again. A missing attachment, email, template or statement leaves its part of the
// view at the defaults.
ExtractionView view_of(Session& s, const store::Extraction& e,
                       const std::vector<store::ExtractedField>& fields) {
    ExtractionView view;
    view.id = e.id;
    if (const auto attachment = store::attachment_of(s, e)) {
        view.filename = attachment->filename;
        view.page_count = attachment->page_count;
        view.imported_at = attachment->created_at;
        if (attachment->email_id) {
            if (const auto email = s.get<store::Email>(*attachment->email_id)) {
                view.sender = email->sender;
                view.subject = email->subject;
                view.received_at = email->received_at;
            }
        }
    }
    if (const auto tmpl = store::template_of(s, e))
        view.template_name = tmpl->name;
    view.status = e.status;
    for (const store::ExtractedField& f : fields)
        view.fields.push_back(field_view(f));
    if (const auto st = store::statement_of(s, e))
        view.statement = statement_view(s, *st);
    view.method = e.method;
    view.ai_state = e.ai_state;
    return view;
}

// For the reads, which have no loaded fields to pass on.
ExtractionView view_of(Session& s, const store::Extraction& e) {
    return view_of(s, e, store::fields_of(s, e));
}

// Locks the extraction's row for the rest of the unit, so a second action
// on it waits until this one has written (SQLite's writing unit already
// holds the database's write lock from its first statement), then loads it.
Loaded lock_and_load(Session& s, int64_t id) {
    // SQLite has no FOR UPDATE clause, so it is added only for the other databases.
    const bool server = s.dialect() != store::Dialect::sqlite;
    const auto locked = s.query_one(std::string("SELECT {id} FROM {extractions} WHERE {id} = ?") +
                                        (server ? " FOR UPDATE" : ""),
                                    {store::Value{id}});
    if (!locked)
        throw ReviewError(no_such(id));
    // Read after the lock is held, so the status and fields are those left by any action that went
    // before. The result of get is used without a test because the query above has just found the
    // row.
    Loaded loaded{*s.get<store::Extraction>(id), {}};
    loaded.fields = store::fields_of(s, loaded.extraction);
    // Runs while the row is still locked and before the action's own checks, so it is also called
    // for an action that is then refused.
    if (after_load_hook())
        after_load_hook()();
    return loaded;
}

std::string id_text(int64_t id) {
    return std::to_string(id);
}

// Changes the loaded copy as well as the stored row, so a view built afterwards shows the new
// status. It does not commit; that is left to the action.
void mark_reviewed(Session& s, store::Extraction& e, store::ExtractionStatus status) {
    e.status = status;
    e.reviewed_at = core::utcnow();
    s.update(e);
}

}  // namespace

std::vector<FieldView> ExtractionView::flagged() const {
    std::vector<FieldView> out;
    std::copy_if(fields.begin(), fields.end(), std::back_inserter(out),
                 [](const FieldView& f) { return f.needs_review; });
    return out;
}

// The template's name comes first: an extraction that has both a template and the method "ai" is
// shown under the template.
std::string ExtractionView::read_by() const {
    if (template_name)
        return *template_name;
    return method == store::Method::ai ? "no template, read by the AI" : "no template fits";
}

// Each phrase completes the refusal in set_value, as in "'abc' is not a whole number."
std::string_view words_for(std::string_view value_type) {
    if (value_type == "date")
        return "a date, such as 31/12/2026";
    if (value_type == "money")
        return "a sum of money, such as 1234.56";
    if (value_type == "number")
        return "a number";
    if (value_type == "integer")
        return "a whole number";
    return "a usable value";
}

// The list and the rows behind each view are read in one session. The views own their data, so
// they can be used after it has closed.
std::vector<ExtractionView> needing_review(const store::SessionFactory& sessions) {
    Session s = sessions.reading();
    std::vector<ExtractionView> out;
    for (const store::Extraction& e :
         s.all<store::Extraction>("WHERE {status} = ? ORDER BY {id}",
                                  {store::to_value(store::ExtractionStatus::needs_review)}))
        out.push_back(view_of(s, e));
    s.commit();
    return out;
}

// Uses the same condition as needing_review, so the number agrees with that list for the same
// stored rows, without building a view for each.
int64_t count_needing_review(const store::SessionFactory& sessions) {
    Session s = sessions.reading();
    const auto row = s.query_one("SELECT COUNT(*) FROM {extractions} WHERE {status} = ?",
                                 {store::to_value(store::ExtractionStatus::needs_review)});
    s.commit();
    return row ? row->get<int64_t>(0) : 0;
}

ExtractionView get(const store::SessionFactory& sessions, int64_t extraction_id) {
    Session s = sessions.reading();
    const auto e = s.get<store::Extraction>(extraction_id);
    if (!e)
        throw ReviewError(no_such(extraction_id));
    ExtractionView view = view_of(s, *e);
    s.commit();
    return view;
}

ExtractionView set_value(const store::SessionFactory& sessions, int64_t extraction_id,
                         std::string_view field_name, std::string_view raw) {
    Session s = sessions();
    Loaded loaded = lock_and_load(s, extraction_id);
    store::Extraction& e = loaded.extraction;
    const std::string id = id_text(extraction_id);
    // Tested before the status, so a dismissed statement is refused as a statement. An approved
    // extraction passes both tests and can still be corrected.
    if (e.method == store::Method::statement)
        throw ReviewError("Extraction " + id +
                          " is a bank statement, whose figures are not changed by hand. Approve it "
                          "once you have checked the problems it lists, or dismiss it.");
    if (e.status == store::ExtractionStatus::no_template ||
        e.status == store::ExtractionStatus::dismissed)
        throw ReviewError("Extraction " + id + " has no values to change.");
    // The name must match exactly, including its case; the refusal lists the names that would have
    // worked.
    auto field = std::find_if(loaded.fields.begin(), loaded.fields.end(),
                              [&](const store::ExtractedField& f) { return f.name == field_name; });
    if (field == loaded.fields.end()) {
        std::string names;
        for (const store::ExtractedField& f : loaded.fields) {
            if (!names.empty())
                names += ", ";
            names += f.name;
        }
        throw ReviewError("Extraction " + id + " has no field called '" +
                          text::make_valid_utf8(field_name) + "'. Its fields are: " + names + ".");
    }
    // Stays empty for blank input, which clears the field. Other text must convert to the field's
    // type, and "dmy" makes 03/04/2026 the 3rd of April whatever order the document uses.
    std::optional<std::string> value;
    if (!text::trim(raw).empty()) {
        value = normalise(field->value_type, raw, "dmy");
        if (!value)
            throw ReviewError("'" + text::make_valid_utf8(raw) + "' is not " +
                              std::string(words_for(field->value_type)) + ".");
    }
    // The whole record of how the value was found is replaced, since a typed value has no page or
    // source text. Clearing a required field flags it again; clearing an optional one does not.
    field->value = value;
    field->method = store::Method::manual;
    field->confidence = value ? 1.0 : 0.0;
    field->needs_review = !value && field->required;
    field->rule = value ? "set by hand" : "cleared by hand";
    field->page.reset();
    field->found_text.reset();
    s.update(*field);
    // The other fields keep their flags: with three flagged, correcting one leaves the status at
    // needs_review, and correcting the last makes it approved. Clearing a required field can
    // likewise send an approved extraction back to the list.
    const bool flagged = std::any_of(loaded.fields.begin(), loaded.fields.end(),
                                     [](const store::ExtractedField& f) { return f.needs_review; });
    mark_reviewed(
        s, e, flagged ? store::ExtractionStatus::needs_review : store::ExtractionStatus::approved);
    ExtractionView view = view_of(s, e, loaded.fields);
    s.commit();
    return view;
}

ExtractionView approve(const store::SessionFactory& sessions, int64_t extraction_id) {
    Session s = sessions();
    Loaded loaded = lock_and_load(s, extraction_id);
    // The only status refused. Statements can be approved, and so can a dismissed extraction,
    // which then becomes approved.
    if (loaded.extraction.status == store::ExtractionStatus::no_template)
        throw ReviewError("Extraction " + id_text(extraction_id) +
                          " matched no template, so there is nothing to approve.");
    // Only flagged rows are written. A required field with no value is accepted too: its flag goes
    // and the value stays empty.
    for (store::ExtractedField& f : loaded.fields) {
        if (f.needs_review) {
            f.needs_review = false;
            s.update(f);
        }
    }
    mark_reviewed(s, loaded.extraction, store::ExtractionStatus::approved);
    ExtractionView view = view_of(s, loaded.extraction, loaded.fields);
    s.commit();
    return view;
}

// Accepts any status, including no_template. The fields keep their values and flags, and
// dismissing a second time only renews the review time.
ExtractionView dismiss(const store::SessionFactory& sessions, int64_t extraction_id) {
    Session s = sessions();
    Loaded loaded = lock_and_load(s, extraction_id);
    mark_reviewed(s, loaded.extraction, store::ExtractionStatus::dismissed);
    ExtractionView view = view_of(s, loaded.extraction, loaded.fields);
    s.commit();
    return view;
}

namespace test {
// Passing an empty function removes the hook, as the actions test it before calling.
void set_after_load(std::function<void()> hook) {
    after_load_hook() = std::move(hook);
}
}  // namespace test

}  // namespace corvane::extractor::review
