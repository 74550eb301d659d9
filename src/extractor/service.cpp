/*
 * Runs the extraction pass: one query lists the attachments, a decision is made for each, and each
 * chosen document is either extracted from its reading or has its stored values put to the AI
 * again. Templates are synced first, because extraction rows point at template row ids. Readings,
 * templates and AI requests are handled outside the writing sessions, so the extraction row is
 * locked and its review state checked again just before it is replaced. A Pass carries the shared
 * settings and the growing summary through all of this. Register and keychain failures become
 * reasons, so a document's values are stored whether or not its payment check can be.
 */
#include "extractor/service.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>

#include "core/clock.hpp"
#include "core/interrupt.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/money.hpp"
#include "core/text.hpp"
#include "extractor/statements/reader.hpp"
#include "extractor/values.hpp"
#include "store/tables.hpp"

namespace corvane::extractor {

namespace text = core::text;
using store::Session;
using store::Value;

namespace {

template <typename E, std::size_t N>
bool among(const std::array<E, N>& values, E value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// One row of the decision query.
struct Candidate {
    int64_t attachment_id = 0;
    std::optional<core::TimePoint> parsed_at;
    std::optional<int64_t> extraction_id;
    // From here down the fields keep their defaults when extraction_id is empty, so they mean
    // nothing in that case. decide returns before it reads them.
    store::ExtractionStatus status = store::ExtractionStatus::extracted;
    store::Method method = store::Method::template_;
    std::optional<store::AiState> ai_state;
    std::string template_fingerprint;
    std::optional<core::TimePoint> created_at;
    std::optional<core::TimePoint> reviewed_at;
    // Empty when the extraction has no template row. The name comes through the join on this id,
    // so it is empty as well.
    std::optional<int64_t> template_id;
    std::optional<std::string> template_name;
};

// extract replaces the whole extraction from the reading; ask_again starts from the stored values
// and only consults the AI; leave does nothing.
enum class Decision { extract, ask_again, leave };

// What the pass keeps while it runs.
struct Pass {
    // The references and the two pointers are borrowed from the caller of extract_pending and must
    // outlive the pass.
    const store::SessionFactory& sessions;
    const core::Home& home;
    const core::AppConfig& config;
    const TemplateSet& templates;
    std::optional<int64_t> run_id;
    // Extraction ids, not attachment ids. An extraction named here is replaced even when a person
    // has reviewed it.
    const std::set<int64_t>& redo;
    // Null when the pass runs without the AI; each use has to be guarded by a test or by what
    // decide has already ruled out.
    PassAi* ai;
    PassChecks& checks;
    // Template name to row id, as sync_templates returned it.
    std::map<std::string, int64_t> template_ids;
    ExtractSummary summary;
    // Null when there are no readings in memory, and then every reading is loaded from the parsed
    // directory.
    parser::ReadingsInHand* hand = nullptr;

    double review_below() const { return config.extraction.review_below; }

    // The reading the parse stage just made, else the saved one.
    std::optional<parser::ParsedDocument> reading(const std::string& sha256) const {
        return hand ? hand->take(home.parsed_dir(), sha256)
                    : parser::load(home.parsed_dir(), sha256);
    }
};

// What one document is, read in a short unit of work.
struct DocumentFacts {
    std::string filename;
    std::string sha256;
    std::optional<std::string> sender;
    std::optional<std::string> subject;
    // The day received_at falls on, rounded down with no time zone applied.
    std::optional<std::chrono::year_month_day> received;
};

// An extraction with a template is compared with that template alone, so editing another one does
// not disturb it. An extraction without one was stored with the fingerprint of the whole set and
// is tried again when that differs. A template no longer in the set counts as changed.
bool template_changed(const Candidate& c, const TemplateSet& templates,
                      const std::string& set_fingerprint) {
    if (!c.template_id)
        return c.template_fingerprint != set_fingerprint;
    const Template* tmpl = c.template_name ? templates.get(*c.template_name) : nullptr;
    return !tmpl || tmpl->fingerprint != c.template_fingerprint;
}

// The order of the tests matters: redo comes before the review test so that it can override it,
// and the reasons to extract come before ask_again because a full extraction consults the AI
// itself where needed.
Decision decide(const Candidate& c, const Pass& pass, const std::string& set_fingerprint) {
    if (!c.extraction_id || pass.redo.contains(*c.extraction_id))
        return Decision::extract;
    // A reviewed extraction is left even if its document was parsed again or its template changed
    // since.
    if (c.reviewed_at || !among(REPLACEABLE, c.status))
        return Decision::leave;
    // The extraction was made from an older reading. Parsed at 10:05 and extracted at 10:00 means
    // extract; equal times do not.
    if (c.parsed_at && c.created_at && *c.parsed_at > *c.created_at)
        return Decision::extract;
    if (template_changed(c, pass.templates, set_fingerprint))
        return Decision::extract;
    // Statements are never put to the AI. An empty ai_state means it was not asked about this
    // extraction, so it is due as much as one in a state listed for asking.
    if (pass.ai && among(WANTS_AI, c.status) && c.method != store::Method::statement &&
        (!c.ai_state || among(AI_STATES_TO_ASK, *c.ai_state)))
        return Decision::ask_again;
    return Decision::leave;
}

// Every extractable attachment with its extraction, in one query.
std::vector<Candidate> candidates(const store::SessionFactory& sessions) {
    Session s = sessions.reading();
    store::Params params;
    // The query below has exactly two placeholders in its IN list, so EXTRACTABLE must hold
    // exactly two statuses; a change to one needs the same change to the other.
    for (store::AttachmentStatus status : EXTRACTABLE)
        params.push_back(store::to_value(status));
    // The left joins keep attachments that have no extraction and extractions that have no
    // template. Columns are read by position below, so the select list and the indexes must change
    // together.
    const store::Rows rows = s.query(
        "SELECT {a.id}, {a.parsed_at}, {e.id}, {e.status}, {e.method}, {e.ai_state}, "
        "{e.template_fingerprint}, {e.created_at}, {e.reviewed_at}, {e.template_id}, {t.name} "
        "FROM {attachments} {a} "
        "LEFT JOIN {extractions} {e} ON {e.attachment_id} = {a.id} "
        "LEFT JOIN {templates} {t} ON {t.id} = {e.template_id} "
        "WHERE {a.status} IN (?, ?) ORDER BY {a.id}",
        params);
    s.commit();
    std::vector<Candidate> out;
    out.reserve(rows.size());
    for (const store::Row& r : rows) {
        Candidate c;
        c.attachment_id = r.get<int64_t>(0);
        c.parsed_at = r.get<std::optional<core::TimePoint>>(1);
        c.extraction_id = r.get<std::optional<int64_t>>(2);
        // With no extraction the joined columns are all null, and several of them are read as
        // plain values that have no way to hold a null.
        if (c.extraction_id) {
            c.status = r.get<store::ExtractionStatus>(3);
            c.method = r.get<store::Method>(4);
            c.ai_state = r.get<std::optional<store::AiState>>(5);
            c.template_fingerprint = r.get<std::string>(6);
            c.created_at = r.get<std::optional<core::TimePoint>>(7);
            c.reviewed_at = r.get<std::optional<core::TimePoint>>(8);
            c.template_id = r.get<std::optional<int64_t>>(9);
            c.template_name = r.get<std::optional<std::string>>(10);
        }
        out.push_back(std::move(c));
    }
    return out;
}

// A missing attachment gives facts with every field at its default, and a missing email leaves
// just sender, subject and received empty; neither is an error here.
DocumentFacts facts_of(const store::SessionFactory& sessions, int64_t attachment_id) {
    Session s = sessions.reading();
    const auto attachment = s.get<store::Attachment>(attachment_id);
    DocumentFacts facts;
    if (attachment) {
        facts.filename = attachment->filename;
        facts.sha256 = attachment->sha256;
        if (attachment->email_id) {
            if (const auto email = s.get<store::Email>(*attachment->email_id)) {
                facts.sender = email->sender;
                facts.subject = email->subject;
                if (email->received_at)
                    facts.received = std::chrono::year_month_day(
                        std::chrono::floor<std::chrono::days>(*email->received_at));
            }
        }
    }
    s.commit();
    return facts;
}

// A document whose parsed file is gone goes back to be read; its old
// extraction stays until then.
void send_back(Pass& pass, int64_t attachment_id, const std::string& filename) {
    Session s = pass.sessions();
    s.execute("UPDATE {attachments} SET {status} = ? WHERE {id} = ?",
              {store::to_value(store::AttachmentStatus::fetched), Value{attachment_id}});
    s.commit();
    const std::string line =
        filename + ": its text had to be read again, so it will be extracted on the next run.";
    pass.summary.errors.push_back(line);
    pass.summary.lines.push_back(line);
}

// Locks the document's extraction row (the servers; SQLite's writing unit
// holds the write lock from its first statement) and says whether the pass
// may still replace it: not when a person reviewed it after the pass chose
// it, unless it is named in `redo`. Gives the extraction's id, if any.
std::pair<bool, std::optional<int64_t>> lock_extraction(Session& s, int64_t attachment_id,
                                                        const std::set<int64_t>& redo) {
    const bool server = s.dialect() != store::Dialect::sqlite;
    const auto row = s.query_one(
        std::string("SELECT {id}, {reviewed_at} FROM {extractions} WHERE {attachment_id} = ?") +
            (server ? " FOR UPDATE" : ""),
        {Value{attachment_id}});
    // With no row there is nothing to lock or to protect, so the document may be written.
    if (!row)
        return {true, std::nullopt};
    const int64_t id = row->get<int64_t>(0);
    const bool reviewed = !row->is_null(1);
    // The id is given even when the answer is no. ask_again also compares it with the extraction
    // it started from.
    return {!reviewed || redo.contains(id), id};
}

// lock_extraction, then the extraction deleted so the pass can write the
// document's anew; false, with nothing deleted, when the pass may not.
bool clear_extraction(Session& s, int64_t attachment_id, const std::set<int64_t>& redo) {
    // The lock and the delete share the caller's session, so a review cannot land between the test
    // and the delete. The caller commits, and must write the new extraction in that same session.
    const auto [replaceable, existing] = lock_extraction(s, attachment_id, redo);
    if (!replaceable)
        return false;
    if (existing)
        store::delete_extraction(s, *existing);
    return true;
}

// Positions count from 0 in the order of the results. result_of turns such a row back into a
// result, so a field added to one belongs in the other too.
std::vector<store::ExtractedField> field_rows(int64_t extraction_id,
                                              const std::vector<FieldResult>& results) {
    std::vector<store::ExtractedField> rows;
    int position = 0;
    for (const FieldResult& r : results) {
        store::ExtractedField f;
        f.extraction_id = extraction_id;
        f.position = position++;
        f.name = r.name;
        f.value_type = r.value_type;
        f.value = r.value;
        f.required = r.required;
        f.confidence = r.confidence;
        f.needs_review = r.needs_review;
        f.method = r.method;
        // The only value shortened here; a rule read back by result_of may therefore be shorter
        // than the one first given.
        f.rule = text::cut(r.rule, RULE_LIMIT);
        f.page = r.page;
        f.found_text = r.found_text;
        rows.push_back(std::move(f));
    }
    return rows;
}

// The extraction must already be inserted, since its id is what ties the fields to it.
void insert_fields(Session& s, int64_t extraction_id, const std::vector<FieldResult>& results) {
    for (store::ExtractedField& f : field_rows(extraction_id, results))
        s.insert(f);
}

// An empty string counts as not found, just like no value at all.
bool found(const FieldResult& r) {
    return r.value && !r.value->empty();
}

// Without a template, only values taken from the AI save a document from no_template. After that a
// single flagged result is enough for needs_review, and an empty list counts as extracted because
// nothing in it is flagged.
store::ExtractionStatus status_of(const Template* tmpl, store::Method method,
                                  const std::vector<FieldResult>& results) {
    if (!tmpl && method != store::Method::ai)
        return store::ExtractionStatus::no_template;
    const bool flagged = std::any_of(results.begin(), results.end(),
                                     [](const FieldResult& r) { return r.needs_review; });
    return flagged ? store::ExtractionStatus::needs_review : store::ExtractionStatus::extracted;
}

// Adds the values and exactly one of the three status counters; the caller counts the document
// itself. Five results with four found, one of those by the AI, add 4 to fields and 1 to
// ai_values, so ai_values is a part of fields and not an addition to it.
void count(ExtractSummary& summary, store::ExtractionStatus status,
           const std::vector<FieldResult>& results) {
    for (const FieldResult& r : results) {
        if (!found(r))
            continue;
        ++summary.fields;
        if (r.method == store::Method::ai)
            ++summary.ai_values;
    }
    if (status == store::ExtractionStatus::no_template)
        ++summary.no_template;
    else if (status == store::ExtractionStatus::needs_review)
        ++summary.needs_review;
    else
        ++summary.extracted;
}

// Builds the report line for one document. With three of four values found, one by the AI, and the
// field "total" flagged, template T gives "a.pdf: T, 3 of 4 value(s) found, 1 of them by the AI;
// to review: total", and a note follows in brackets.
std::string describe(const std::string& file, const Template* tmpl, store::ExtractionStatus status,
                     const std::vector<FieldResult>& results,
                     const std::optional<std::string>& note) {
    std::string line;
    if (status == store::ExtractionStatus::no_template) {
        line = file + ": no template fits it";
    } else {
        int values_found = 0;
        int by_ai = 0;
        for (const FieldResult& r : results) {
            if (!found(r))
                continue;
            ++values_found;
            if (r.method == store::Method::ai)
                ++by_ai;
        }
        const std::string counted = std::to_string(values_found) + " of " +
                                    std::to_string(results.size()) + " value(s) found";
        if (!tmpl) {
            line = file + ": read by the AI, " + counted;
        } else {
            line = file + ": " + tmpl->name + ", " + counted;
            if (by_ai > 0)
                line += ", " + std::to_string(by_ai) + " of them by the AI";
        }
        if (status == store::ExtractionStatus::needs_review) {
            // Lists every flagged field, including those that have a value, so this list can be
            // longer than the number of values missing.
            std::string names;
            for (const FieldResult& r : results) {
                if (!r.needs_review)
                    continue;
                if (!names.empty())
                    names += ", ";
                names += r.name;
            }
            line += "; to review: " + names;
        }
    }
    if (note)
        line += " (" + *note + ")";
    return line;
}

// What the answer gives: the values kept and the extraction's method.
std::pair<std::vector<FieldResult>, store::Method> use_answer(
    PassAi& ai, const Template* tmpl, const std::vector<FieldResult>& results,
    const AiAnswer& answer, double review_below) {
    // No results at all: the values stay as they were, and the answer's state and note are left
    // for the caller to record.
    if (!answer.results)
        return {results, store::Method::template_};
    // With a template the extraction keeps the template method even when some fields came from the
    // AI; those fields are told apart by their own method.
    if (tmpl)
        return {ai.merge(results, *answer.results, review_below), store::Method::template_};
    // Without a template the AI's results are used only if at least one has a value. Otherwise the
    // template method is returned, which status_of turns into no_template.
    if (std::any_of(answer.results->begin(), answer.results->end(), found))
        return {*answer.results, store::Method::ai};
    return {results, store::Method::template_};
}

// Runs the work and gives nullopt on success or the failure's message. Only these two kinds of
// failure are turned into a reason; any other exception passes through to the caller. Whatever the
// work committed before it failed stays committed.
template <typename F>
std::optional<std::string> register_work(F&& work) {
    try {
        work();
        return std::nullopt;
    } catch (const RegisterUnavailable& e) {
        return std::string(e.what());
    } catch (const core::keychain::KeychainError& e) {
        return std::string(e.what());
    }
}

// The document's check worked out again with no new bank reading.
void recheck(Pass& pass, int64_t attachment_id) {
    // The document is named in both sets here, while hand_over, which runs after a new reading was
    // stored, leaves the second one empty.
    const auto reason = register_work([&] {
        const auto opened = pass.checks.open_seal(pass.sessions);
        pass.checks.refresh(pass.sessions, *opened, std::set<int64_t>{attachment_id},
                            std::set<int64_t>{attachment_id});
    });
    // Only the first problem of the pass is kept and reported, and hand_over shares the same slot,
    // so a register that stays locked gives one line and not one for each document.
    if (reason && !pass.summary.bank_problem) {
        pass.summary.bank_problem = reason;
        pass.summary.lines.push_back("Payment checks were not brought up to date: " + *reason);
    }
}

// Drops repeated titles and keeps the order in which they first appear: A, B, A gives "A; B".
std::string joined_titles(const std::vector<std::string>& titles) {
    std::vector<std::string> once;
    for (const std::string& title : titles) {
        if (std::find(once.begin(), once.end(), title) == once.end())
            once.push_back(title);
    }
    std::string out;
    for (const std::string& title : once) {
        if (!out.empty())
            out += "; ";
        out += title;
    }
    return out;
}

// Adds a line for a stop or check verdict and nothing for other verdicts or when there is no
// check. The line appears even if a decision was already taken, but the counters rise only while
// none has been.
void verdict_line(Pass& pass, int64_t attachment_id, const std::string& file) {
    const auto check = pass.checks.check_for(pass.sessions, attachment_id);
    if (!check)
        return;
    if (check->verdict == store::Verdict::stop) {
        pass.summary.lines.push_back(
            file + ": STOP, do not pay yet: " + joined_titles(check->alert_titles) + ".");
        if (!check->decision)
            ++pass.summary.stops;
    } else if (check->verdict == store::Verdict::check) {
        pass.summary.lines.push_back(
            file + ": check before paying: " + joined_titles(check->alert_titles) + ".");
        if (!check->decision)
            ++pass.summary.checks;
    }
}

// Sums of 64-bit amounts can pass 64 bits, and signed overflow is undefined in C++. In 128 bits
// the sum stays exact, and narrow then tests whether it fits.
__extension__ typedef __int128 Wide;

// The range is tested before the cast: 9223372036854775807 passes, and one more gives nullopt.
std::optional<int64_t> narrow(Wide value) {
    if (value > std::numeric_limits<int64_t>::max() || value < std::numeric_limits<int64_t>::min())
        return std::nullopt;
    return static_cast<int64_t>(value);
}

// Stores a statement reading in place of the document's extraction.
void store_statement(Pass& pass, int64_t attachment_id, const DocumentFacts& facts,
                     const Template& tmpl, statements::StatementResult reading) {
    Wide in = 0;
    Wide out = 0;
    for (const auto& t : reading.transactions) {
        in += t.money_in;
        out += t.money_out;
    }
    const auto total_in = narrow(in);
    const auto total_out = narrow(out);
    const bool totals_fit = total_in && total_out;
    // Added before the problems are written to the statement row and before the report line picks
    // the first of them.
    if (!totals_fit)
        reading.problems.emplace_back(TOTALS_TOO_LARGE);
    const bool ready = reading.ready() && totals_fit;
    const store::ExtractionStatus status =
        ready ? store::ExtractionStatus::extracted : store::ExtractionStatus::needs_review;
    const std::optional<std::string> account = reading.account_key();
    // Goes into every transaction hash. With a known account the key is the same from one
    // statement to the next; without one the file's own hash stands in, so unknown accounts in
    // different files are not taken for the same one.
    const std::string account_key = account ? *account : "file:" + facts.sha256;

    Session s = pass.sessions();
    // The document may no longer be replaced, so nothing is written, counted or reported.
    if (!clear_extraction(s, attachment_id, pass.redo))
        return;
    std::optional<int64_t> account_id;
    if (account) {
        // Finds the account by its key or creates it. An existing row is changed only to fill in
        // an empty name, so a later statement never overwrites a name already there.
        auto row = s.first<store::Account>("WHERE {key} = ?", {Value{*account}});
        if (!row) {
            store::Account a;
            a.key = *account;
            a.bank = reading.bank;
            a.account_name = reading.account_name;
            a.sort_code = reading.sort_code;
            a.last_four_digits = reading.last_four;
            s.insert(a);
            // Copied after the insert, because the id read below is taken from this row.
            row = a;
        } else if (row->account_name.empty() && !reading.account_name.empty()) {
            row->account_name = reading.account_name;
            s.update(*row);
        }
        account_id = row->id;
    }
    store::Extraction e;
    e.attachment_id = attachment_id;
    if (auto id = pass.template_ids.find(tmpl.name); id != pass.template_ids.end())
        e.template_id = id->second;
    e.template_fingerprint = tmpl.fingerprint;
    e.method = store::Method::statement;
    e.status = status;
    e.run_id = pass.run_id;
    // Rows go in from parent to child: the statement needs this extraction's id, and the
    // transactions need the statement's.
    s.insert(e);

    store::Statement st;
    st.extraction_id = e.id;
    st.attachment_id = attachment_id;
    st.account_id = account_id;
    st.bank = reading.bank;
    if (reading.period) {
        st.period_start = reading.period->start;
        st.period_end = reading.period->end;
    }
    st.opening_balance = reading.opening_balance;
    st.closing_balance = reading.closing_balance;
    // A sum past 64 bits is not kept at all rather than kept wrong; its
    // problem says so and sends the statement to review.
    st.total_in = totals_fit ? *total_in : 0;
    st.total_out = totals_fit ? *total_out : 0;
    st.balance_check_passed = reading.passed;
    // Problem texts may carry text from the document, and JSON must be valid Unicode, so each one
    // is repaired before it is written.
    core::json::Json problems = core::json::Json::array();
    for (const std::string& p : reading.problems)
        problems.push_back(text::make_valid_utf8(p));
    st.problems = core::json::write(problems, {.spaced = true, .ascii = true});
    s.insert(st);

    // Counts how often the same transaction has already occurred in this statement. Two rows with
    // equal date, folded description, amounts and balance get occurrences 0 and 1, so their hashes
    // are made from different input; a row that differs in its balance starts again at 0.
    std::map<std::tuple<std::optional<std::chrono::year_month_day>, std::string, int64_t, int64_t,
                        std::optional<int64_t>>,
             int64_t>
        seen;
    int position = 0;
    for (const statements::StatementTransaction& t : reading.transactions) {
        int64_t& occurrence =
            seen[{t.date, fold(t.description), t.money_in, t.money_out, t.balance}];
        store::Transaction row;
        row.statement_id = st.id;
        row.account_id = account_id;
        row.position = position++;
        row.date = t.date;
        row.description = t.description;
        if (t.type)
            row.type = text::cut(*t.type, TRANSACTION_TYPE_LIMIT);
        row.money_in = t.money_in;
        row.money_out = t.money_out;
        row.balance = t.balance;
        row.balance_ok = t.balance_ok;
        // The hash takes the count before it is raised. The reference points into the map, so the
        // raise is what the next identical row sees.
        row.hash = statements::transaction_hash(account_key, t, occurrence++);
        s.insert(row);
    }
    s.commit();

    // The summary is touched only after the commit, so a statement that failed to store is never
    // counted.
    ExtractSummary& summary = pass.summary;
    ++summary.documents;
    ++summary.statements;
    summary.transactions += static_cast<int>(reading.transactions.size());
    if (ready)
        ++summary.extracted;
    else
        ++summary.needs_review;

    std::string line =
        facts.filename + ": " + reading.bank + " statement #" + std::to_string(e.id) + ", " +
        (reading.period ? core::day(reading.period->start) + " to " + core::day(reading.period->end)
                        : std::string("period not found")) +
        ", " + std::to_string(reading.transactions.size()) + " transaction(s)";
    if (ready) {
        line += ", balances agree";
        if (reading.closing_balance)
            line += ", closing " + core::pounds(*reading.closing_balance);
    } else if (reading.generic) {
        // Tested before the problems, so a statement read without its bank's own template gives
        // this reason even if it has problems too.
        line += "; to review, as this bank has no template of its own";
    } else {
        // Only the first problem is shown here; the statement row holds the full list.
        line += "; to review: " +
                (reading.problems.empty() ? std::string("check it") : reading.problems.front());
    }
    summary.lines.push_back(std::move(line));
    // Comes after the commit because it works through sessions of its own, which need to see the
    // stored statement.
    recheck(pass, attachment_id);
}

// Separates bank-type results from the rest and keeps the order within each part. In extract the
// bank part is not stored among the extraction's fields; it goes to the AI request and to the
// payment checks.
std::pair<std::vector<FieldResult>, std::vector<FieldResult>> split_bank(
    std::vector<FieldResult> results) {
    std::vector<FieldResult> values;
    std::vector<FieldResult> bank;
    for (FieldResult& r : results)
        (is_bank_type(r.value_type) ? bank : values).push_back(std::move(r));
    return {std::move(values), std::move(bank)};
}

// The rest of the hand-over once the reading is stored with the
// extraction (`reason` says why it was not): the document's check worked
// out again, and the first reason anything failed, or its verdict line.
void hand_over(Pass& pass, int64_t attachment_id, const std::string& file,
               const PassChecks::Opened* opened, std::optional<std::string> reason) {
    // With no reason given, opened must not be null, since it is dereferenced here. extract keeps
    // to this: when opening the seal fails with a reason, that reason is passed in.
    if (!reason) {
        reason = register_work([&] {
            pass.checks.refresh(pass.sessions, *opened, std::set<int64_t>{attachment_id}, {});
        });
    }
    if (reason) {
        if (!pass.summary.bank_problem) {
            pass.summary.bank_problem = reason;
            pass.summary.lines.push_back(
                "Bank details were not read from documents for the checks: " + *reason);
        }
        // No verdict line after a failure, as the stored check may not reflect this document's new
        // reading.
        return;
    }
    verdict_line(pass, attachment_id, file);
}

// Takes one document from reading to stored extraction. Ranked templates are tried in order: a
// statement template whose table is found ends the work in store_statement, and the first ordinary
// template is used however few values it finds. Then come the AI, the write in one session, and
// the payment check.
void extract(Pass& pass, int64_t attachment_id) {
    const DocumentFacts facts = facts_of(pass.sessions, attachment_id);
    const auto document = pass.reading(facts.sha256);
    if (!document) {
        send_back(pass, attachment_id, facts.filename);
        return;
    }
    const std::string doc_text = document->text();
    const std::string date_order = document_date_order(doc_text, facts.received);

    const Template* chosen = nullptr;
    std::vector<FieldResult> results;
    const std::vector<Template> ranked =
        rank_templates(pass.templates.templates(), facts.sender, facts.subject, doc_text);
    for (const Template& tmpl : ranked) {
        if (tmpl.is_statement()) {
            if (!tmpl.statement)
                continue;
            statements::StatementResult reading =
                statements::read_statement(*document, *tmpl.statement);
            // A statement template that finds no table does not fit, so the next ranked template
            // gets its turn.
            if (!reading.found_table)
                continue;
            store_statement(pass, attachment_id, facts, tmpl, std::move(reading));
            return;
        }
        chosen = pass.templates.get(tmpl.name);
        results = apply_template(tmpl, *document, pass.review_below(), date_order);
        break;
    }
    auto [values, bank_values] = split_bank(std::move(results));
    // Empty means no ordinary template was applied, while an empty list means one was applied and
    // gave no bank results. Both consult and store_reading receive the difference.
    std::optional<std::vector<FieldResult>> bank;
    if (chosen)
        bank = std::move(bank_values);

    store::Method method = store::Method::template_;
    std::optional<store::AiState> ai_state;
    std::optional<std::string> note;
    // Asked when no template fits or when a value is flagged. Bank results were split off above,
    // so a flagged bank detail alone does not cause a request.
    const bool wants_ai =
        !chosen || std::any_of(values.begin(), values.end(),
                               [](const FieldResult& r) { return r.needs_review; });
    // The request is made before the writing session opens, so no lock is held while waiting for
    // the answer.
    if (pass.ai && wants_ai) {
        const AiAnswer answer = pass.ai->consult(pass.sessions, *document, chosen, date_order, bank,
                                                 attachment_id, pass.run_id, pass.review_below());
        // use_answer reads values and returns lists of its own, so the result is complete before
        // values is overwritten.
        std::tie(values, method) =
            use_answer(*pass.ai, chosen, values, answer, pass.review_below());
        ai_state = answer.state;
        note = answer.note;
    }
    const store::ExtractionStatus status = status_of(chosen, method, values);

    // Opened before the unit of work begins, so the keychain is never asked
    // while the write lock is held (a first key is written in a unit of
    // its own).
    std::unique_ptr<PassChecks::Opened> opened;
    std::optional<std::string> reason =
        register_work([&] { opened = pass.checks.open_seal(pass.sessions); });
    {
        Session s = pass.sessions();
        // The document was reviewed while it was being worked on. The person's version stays, and
        // this pass neither counts nor reports it.
        if (!clear_extraction(s, attachment_id, pass.redo))
            return;
        store::Extraction e;
        e.attachment_id = attachment_id;
        if (chosen) {
            if (auto id = pass.template_ids.find(chosen->name); id != pass.template_ids.end())
                e.template_id = id->second;
            e.template_fingerprint = chosen->fingerprint;
        } else {
            // This is what template_changed compares later, so the document is tried again once
            // the set differs.
            e.template_fingerprint = pass.templates.fingerprint();
        }
        e.method = method;
        e.status = status;
        e.run_id = pass.run_id;
        // Stays empty if the AI was not asked, which decide reads as still to be asked when the
        // status is one that wants it.
        e.ai_state = ai_state;
        s.insert(e);
        insert_fields(s, e.id, values);
        // The bank reading commits with the extraction, one sync for both.
        // Its savepoint undoes only its own rows when it fails: the values
        // stay stored whatever the register does.
        if (opened) {
            try {
                reason = register_work([&] {
                    s.savepoint([&] {
                        pass.checks.store_reading(s, *opened, attachment_id, *document, bank);
                    });
                });
            } catch (...) {
                // Any failure that register_work does not turn into a reason still travels up, but
                // the extraction is committed first so that the document's values are kept.
                s.commit();
                throw;
            }
        }
        s.commit();
    }
    ++pass.summary.documents;
    count(pass.summary, status, values);
    pass.summary.lines.push_back(describe(facts.filename, chosen, status, values, note));
    // Runs after the writing session's scope has closed, because refresh and check_for use
    // sessions of their own.
    hand_over(pass, attachment_id, facts.filename, opened.get(), std::move(reason));
}

// The reverse of field_rows. The position is not carried over: the order of the list holds it, and
// field_rows numbers the rows afresh.
FieldResult result_of(const store::ExtractedField& f) {
    FieldResult r;
    r.name = f.name;
    r.value_type = f.value_type;
    r.required = f.required;
    r.value = f.value;
    r.confidence = f.confidence;
    r.needs_review = f.needs_review;
    r.rule = f.rule;
    r.page = f.page;
    r.found_text = f.found_text;
    r.method = f.method;
    return r;
}

// Puts a stored extraction to the AI again without redoing its values from the template. It needs
// an extraction id and a non-null AI, and decide returns ask_again only when both are there.
void ask_again(Pass& pass, const Candidate& c) {
    std::vector<FieldResult> stored;
    {
        Session s = pass.sessions.reading();
        // If the extraction has vanished, the list stays empty and the test under the lock further
        // down stops the write.
        if (const auto e = s.get<store::Extraction>(*c.extraction_id)) {
            for (const store::ExtractedField& f : store::fields_of(s, *e))
                stored.push_back(result_of(f));
        }
        s.commit();
    }
    // decide would have chosen extract if the template had changed or gone, so one found here is
    // the same one the stored values came from.
    const Template* tmpl = c.template_name ? pass.templates.get(*c.template_name) : nullptr;
    const DocumentFacts facts = facts_of(pass.sessions, c.attachment_id);
    const auto document = pass.reading(facts.sha256);
    if (!document) {
        send_back(pass, c.attachment_id, facts.filename);
        return;
    }
    const std::string date_order = document_date_order(document->text(), facts.received);
    std::optional<std::vector<FieldResult>> bank;
    if (tmpl && std::any_of(tmpl->fields.begin(), tmpl->fields.end(),
                            [](const FieldSpec& f) { return is_bank_type(f.type); })) {
        // Bank results are not among the stored fields, so the template is applied once more to
        // get them. Only the bank half is kept; the stored values serve for the rest.
        bank = split_bank(apply_template(*tmpl, *document, 0.0, date_order)).second;
    }
    const AiAnswer answer = pass.ai->consult(pass.sessions, *document, tmpl, date_order, bank,
                                             c.attachment_id, pass.run_id, pass.review_below());
    auto [values, method] = use_answer(*pass.ai, tmpl, stored, answer, pass.review_below());
    const store::ExtractionStatus status = status_of(tmpl, method, values);
    {
        Session s = pass.sessions();
        const auto [replaceable, existing] = lock_extraction(s, c.attachment_id, pass.redo);
        // The AI was consulted without a lock, so the row may have changed meanwhile. It is left
        // alone if it was reviewed, unless redo names it, or if the document now has another
        // extraction: started from 12 and now finding 15, or none, means stop.
        if (!replaceable || existing != c.extraction_id)
            return;
        auto e = s.get<store::Extraction>(*c.extraction_id);
        e->ai_state = answer.state;
        // Without results only the AI state is updated, and the stored fields, method and status
        // stay. With results the whole list is replaced, since values holds every field and not
        // just the changed ones.
        if (answer.results) {
            s.execute("DELETE FROM {fields} WHERE {extraction_id} = ?", {Value{e->id}});
            insert_fields(s, e->id, values);
            e->method = method;
            e->status = status;
            e->run_id = pass.run_id;
        }
        s.update(*e);
        s.commit();
    }
    // With unchanged values there is nothing new for the check to take in.
    if (answer.results)
        recheck(pass, c.attachment_id);
    ++pass.summary.documents;
    count(pass.summary, status, values);
    pass.summary.lines.push_back(describe(facts.filename, tmpl, status, values, answer.note));
}

// The documents an older bank-detail reader found nothing in, read again;
// a locked register leaves them for the next pass without a word.
void read_bank_details_again(Pass& pass) {
    (void)register_work([&] {
        const auto opened = pass.checks.open_seal(pass.sessions);
        // Refreshes only when something was read again, and without naming documents, as
        // read_again gives a number and not their ids.
        if (pass.checks.read_again(pass.sessions, *opened, pass.home, pass.templates) > 0)
            pass.checks.refresh(pass.sessions, *opened, std::nullopt, {});
    });
}

// The row as `tmpl` now is: active, updated at `now`.
void take_template(store::TemplateRecord& row, const Template& tmpl, core::TimePoint now) {
    // The name is not set here: it is what sync_templates matches rows by, and a new row gets it
    // before this call.
    row.source = tmpl.source;
    row.path = tmpl.path;
    row.kind = tmpl.kind;
    row.match_rules = tmpl.match_json();
    row.field_rules = tmpl.fields_json();
    row.fingerprint = tmpl.fingerprint;
    row.active = true;
    row.updated_at = now;
}

}  // namespace

// Brings the template rows in line with the loaded set, matched by name, and returns the row id
// for each name. Templates that left the set are marked inactive and not deleted, so older
// extractions can still be joined to their name.
std::map<std::string, int64_t> sync_templates(const store::SessionFactory& sessions,
                                              const TemplateSet& templates) {
    Session s = sessions();
    std::map<std::string, store::TemplateRecord> rows;
    // emplace keeps the first row for a name, so with the ordering by id the lowest id wins if a
    // name occurs twice.
    for (store::TemplateRecord& row : s.all<store::TemplateRecord>("ORDER BY {id}"))
        rows.emplace(row.name, std::move(row));
    const core::TimePoint now = core::utcnow();
    std::set<std::string> names;
    for (const Template& tmpl : templates.templates()) {
        names.insert(tmpl.name);
        auto it = rows.find(tmpl.name);
        if (it == rows.end()) {
            store::TemplateRecord row;
            row.name = tmpl.name;
            take_template(row, tmpl, now);
            s.insert(row);
            // Added after the insert so that the row carries its id, which the returned map is
            // built from.
            rows.emplace(row.name, row);
            continue;
        }
        store::TemplateRecord& row = it->second;
        // The kind is compared too, so rows written without it are put right.
        if (row.fingerprint == tmpl.fingerprint && row.active && row.path == tmpl.path &&
            row.kind == tmpl.kind)
            continue;
        take_template(row, tmpl, now);
        s.update(row);
    }
    for (auto& [name, row] : rows) {
        if (row.active && !names.contains(name)) {
            row.active = false;
            s.update(row);
        }
    }
    s.commit();
    std::map<std::string, int64_t> ids;
    // Covers inactive rows too; extract looks up only names from the current set, so the extra
    // ones do no harm.
    for (const auto& [name, row] : rows)
        ids.emplace(name, row.id);
    return ids;
}

// Runs the whole pass. All decisions are taken before the first document is worked on, which is
// why extract and ask_again check the review state again at the time of writing. ai and hand may
// be null.
ExtractSummary extract_pending(const store::SessionFactory& sessions, const core::Home& home,
                               const core::AppConfig& config, const TemplateSet& templates,
                               std::optional<int64_t> run_id, const std::set<int64_t>& redo,
                               PassAi* ai, PassChecks& checks, parser::ReadingsInHand* hand) {
    // Filled by position, so the order must match the fields of Pass; the two empty braces are
    // template_ids and summary.
    Pass pass{sessions, home, config, templates, run_id, redo, ai, checks, {}, {}, hand};
    pass.template_ids = sync_templates(sessions, templates);
    const std::string set_fingerprint = templates.fingerprint();
    std::vector<std::pair<Candidate, Decision>> chosen;
    for (Candidate& c : candidates(sessions)) {
        const Decision d = decide(c, pass, set_fingerprint);
        if (d != Decision::leave)
            chosen.emplace_back(std::move(c), d);
    }
    for (const auto& [c, d] : chosen) {
        // Each document is kept as it ends, so Ctrl+C loses none done.
        core::interrupt::check();
        // Extraction goes on whatever state the AI is in. The other branch can use ai without a
        // null test because decide gives ask_again only when it is set. Once the AI has stopped,
        // the remaining documents are passed over without being counted; when it is full, each one
        // is counted for the closing line.
        if (d == Decision::extract) {
            extract(pass, c.attachment_id);
        } else if (!ai->stopped()) {
            if (ai->full())
                ai->count_left();
            else
                ask_again(pass, c);
        }
    }
    if (ai && ai->left() > 0)
        pass.summary.lines.push_back(
            std::to_string(ai->left()) +
            " document(s) were not checked by the AI, as this run reached its limit of " +
            std::to_string(ai->max_requests()) +
            ". They are asked next run; max_requests in the [ai] settings raises the limit.");
    // Comes after the documents' own work, so the checks it refreshes are based on what this pass
    // has stored.
    read_bank_details_again(pass);
    // A member of a local object is not moved on return by itself, so without std::move the
    // summary would be copied.
    return std::move(pass.summary);
}

// Stores one document's bank reading outside a pass and brings its check up to date. Gives nullopt
// when all went well, or the reason the register or keychain could not be used.
std::optional<std::string> read_bank_details(
    const store::SessionFactory& sessions, int64_t attachment_id,
    const parser::ParsedDocument& document,
    const std::optional<std::vector<FieldResult>>& bank_results, PassChecks& checks) {
    return register_work([&] {
        const auto opened = checks.open_seal(sessions);
        {
            // The seal is opened before this session starts, and the session ends before refresh,
            // which works through sessions of its own and needs the reading committed. If refresh
            // then fails, the reading stays stored.
            Session s = sessions();
            checks.store_reading(s, *opened, attachment_id, document, bank_results);
            s.commit();
        }
        checks.refresh(sessions, *opened, std::set<int64_t>{attachment_id}, {});
    });
}

}  // namespace corvane::extractor
