/*
 * Turns stored records into the JSON that the Home screen, the Documents list and a single
 * document's view show. home and documents each open one reading session, load what they need into
 * maps keyed by id, commit, and use lookups in place of a query per file. Both build an
 * extraction's row through line, so the two screens agree on its wording and keys. describe and
 * reason work from a view that is already loaded and touch no database. Absent values become JSON
 * null throughout, so a key stays present even when there is nothing to show.
 */
#include "app/summaries.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "app/frame.hpp"
#include "core/words.hpp"

namespace corvane::app::summaries {

namespace {

using core::json::Json;
using extractor::review::ExtractionView;
using store::Session;
using store::Value;

// ai_note searches this table from the top, so a state without an entry here gives no sentence.
// The sentences are literals, which keeps the returned views valid for the whole run.
constexpr std::array<std::pair<store::AiState, std::string_view>, 6> AI_NOTES{{
    {store::AiState::answered, "The AI was asked about this document. The values it gave say so."},
    {store::AiState::declined, "The AI was asked, but it declined to read this document."},
    {store::AiState::unusable, "The AI was asked, but its answer could not be used."},
    {store::AiState::too_long,
     "The AI was not asked, as the document's text is longer than the limit in its settings."},
    {store::AiState::no_text, "The AI was not asked, as no text was read from the document."},
    {store::AiState::failed, "The AI could not be reached. It is asked again on the next run."},
}};

// Extraction statuses that count as ready to export.
bool ready(store::ExtractionStatus status) {
    // home adds these two statuses together as its ready totals and counts needs_review apart. An
    // extraction in another status adds to neither.
    return status == store::ExtractionStatus::extracted ||
           status == store::ExtractionStatus::approved;
}

// An absent date becomes null, not an empty string.
Json day(const std::optional<store::Date>& value) {
    return value ? Json(store::format_date(*value)) : Json(nullptr);
}

// "vat_number" as "Vat number".
std::string label(std::string_view name) {
    // Only the first character is raised and later capitals are lowered, so "VAT_Number" also
    // gives "Vat number". The comparisons cover ASCII letters alone, so bytes of accented letters
    // pass through unchanged.
    std::string out(name);
    for (std::size_t i = 0; i < out.size(); ++i) {
        char& c = out[i];
        if (c == '_')
            c = ' ';
        else if (i == 0 && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (i > 0 && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The alerts are stored as JSON text. Text that does not parse, or that is not an array, gives an
// empty list, so one bad value does not stop the whole screen from being built.
Json titles_of(const std::string& alerts) {
    Json titles = Json::array();
    std::set<std::string> seen;
    const auto parsed = core::json::parse(alerts);
    if (!parsed || !parsed->is_array())
        return titles;
    for (const Json& alert : *parsed) {
        // The order of these tests matters: the key is looked up only once the alert is known to
        // be an object that has it.
        if (!alert.is_object() || !alert.contains("title") || !alert["title"].is_string())
            continue;
        const auto title = alert["title"].get<std::string>();
        // The set only answers whether a title was seen before; the order comes from the array.
        // Titles A, B, A give A, B.
        if (seen.insert(title).second)
            titles.push_back(title);
    }
    return titles;
}

// "?, ?, ?" for `count` values.
std::string marks(std::size_t count) {
    // A count of zero gives an empty string, and "IN ()" is not valid in every database, which is
    // why home tests its id list before building its queries.
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += i == 0 ? "?" : ", ?";
    return out;
}

// Reads the whole table with one query, so that naming the template of each row afterwards costs
// only a map lookup.
std::map<int64_t, std::string> template_names(Session& s) {
    std::map<int64_t, std::string> names;
    for (const store::Row& row : s.query("SELECT {id}, {name} FROM {templates}"))
        names.emplace(row.get<int64_t>(0), row.get<std::string>(1));
    return names;
}

// An extraction without a template and one whose template is not in the map both give none, and
// line then words the two alike.
std::optional<std::string> name_of(const std::map<int64_t, std::string>& names,
                                   const std::optional<int64_t>& id) {
    if (!id)
        return std::nullopt;
    const auto it = names.find(*id);
    return it == names.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Null both for a file that belongs to no email and for an email id that is not in the map.
Json email_sender(const std::map<int64_t, std::string>& senders,
                  const std::optional<int64_t>& email_id) {
    if (!email_id)
        return nullptr;
    const auto it = senders.find(*email_id);
    return it == senders.end() ? Json(nullptr) : Json(it->second);
}

}  // namespace

// None has two causes: no state was given, or the state has no entry in AI_NOTES. Callers cannot
// tell them apart.
std::optional<std::string_view> ai_note(std::optional<store::AiState> state) {
    if (!state)
        return std::nullopt;
    for (const auto& [known, sentence] : AI_NOTES) {
        if (known == *state)
            return sentence;
    }
    return std::nullopt;
}

Json line(const Loaded& loaded) {
    // A statement takes precedence: it is named by its bank even when a template name is set as
    // well. The template name counts only for other documents.
    std::string read_by;
    if (loaded.statement)
        read_by = loaded.statement->bank + " statement";
    else if (loaded.template_name)
        read_by = *loaded.template_name;
    else
        read_by = "No template fits";
    Json row = Json::object();
    row["id"] = loaded.extraction.id;
    row["file"] = loaded.file.filename;
    row["kind"] = loaded.statement ? "statement" : "document";
    row["read_by"] = read_by;
    row["pages"] = json_or_null(loaded.file.page_count);
    row["status"] = std::string(core::word(loaded.extraction.status));
    // Null covers two cases, a document that is no statement and a statement whose balances were
    // not checked. The kind key tells them apart.
    row["passed"] =
        loaded.statement ? json_or_null(loaded.statement->balance_check_passed) : Json(nullptr);
    row["imported"] = json_time(loaded.file.created_at);
    return row;
}

// The id given out is the attachment's, not the check's own, in line with documents, which looks
// checks up by file. decided says only that a decision exists, not which one.
Json check_summary(const store::PaymentCheck& check) {
    Json out = Json::object();
    out["id"] = check.attachment_id;
    out["verdict"] = std::string(core::word(check.verdict));
    out["titles"] = titles_of(check.alerts);
    out["decided"] = check.decision.has_value();
    return out;
}

// The inner SELECT goes from the extraction to its file, because checks belong to files. An
// unknown extraction leaves that set empty, so it ends in null just like a file without a check.
Json check_of_reading(const store::SessionFactory& sessions, int64_t extraction_id) {
    Session s = sessions.reading();
    const auto found = s.first<store::PaymentCheck>(
        "WHERE {attachment_id} IN (SELECT {attachment_id} FROM {extractions} WHERE {id} = ?)",
        {Value{extraction_id}});
    s.commit();
    return found ? check_summary(*found) : Json(nullptr);
}

std::string reason(const ExtractionView& view) {
    if (view.statement) {
        // passed is an optional bool with three cases. Comparing it with false holds only when a
        // check ran and failed; an empty value is not equal to false and falls to the next test.
        if (view.statement->passed == false)
            return "Balances do not agree";
        if (!view.statement->passed)
            return "No balances to check";
        // Reached only when the balances were checked and agree.
        return "The bank has no template of its own";
    }
    std::string out;
    // Fields keep the view's order. With due_date lacking a value and net_total having one, both
    // marked for review, the result is "Due date not found, Net total uncertain".
    for (const auto& field : view.fields) {
        if (!field.needs_review)
            continue;
        if (!out.empty())
            out += ", ";
        out += label(field.name) + (field.value ? " uncertain" : " not found");
    }
    return out;
}

// Everything comes from the view, so no session is opened. Optional members go through
// json_or_null, json_time or day, so the keys are the same for each view.
Json describe(const ExtractionView& view) {
    Json out = Json::object();
    out["id"] = view.id;
    out["file"] = view.filename;
    out["pages"] = json_or_null(view.page_count);
    out["imported"] = json_time(view.imported_at);
    out["from"] = json_or_null(view.sender);
    out["subject"] = json_or_null(view.subject);
    out["received"] = json_time(view.received_at);
    out["read_by"] = view.read_by();
    out["kind"] = view.statement ? "statement" : "document";
    out["status"] = std::string(core::word(view.status));
    out["reason"] = reason(view);
    const auto note = ai_note(view.ai_state);
    out["ai"] = note ? Json(std::string(*note)) : Json(nullptr);
    Json fields = Json::array();
    for (const auto& f : view.fields) {
        Json field = Json::object();
        field["name"] = f.name;
        field["type"] = f.value_type;
        field["value"] = json_or_null(f.value);
        field["required"] = f.required;
        field["confidence"] = f.confidence;
        field["needs_review"] = f.needs_review;
        field["method"] = std::string(core::word(f.method));
        field["rule"] = f.rule;
        field["found_text"] = json_or_null(f.found_text);
        fields.push_back(std::move(field));
    }
    out["fields"] = std::move(fields);
    // The key is set to null before returning, so a reader of the JSON can test its value without
    // first testing that it exists. Below this point the statement is known to be present.
    if (!view.statement) {
        out["statement"] = nullptr;
        return out;
    }
    const auto& st = *view.statement;
    Json statement = Json::object();
    statement["bank"] = st.bank;
    statement["account"] = st.account;
    statement["period_start"] = day(st.period_start);
    statement["period_end"] = day(st.period_end);
    statement["opening"] = json_or_null(st.opening_balance);
    statement["closing"] = json_or_null(st.closing_balance);
    statement["total_in"] = st.total_in;
    statement["total_out"] = st.total_out;
    statement["passed"] = json_or_null(st.passed);
    statement["problems"] = st.problems;
    Json transactions = Json::array();
    for (const auto& t : st.transactions) {
        Json row = Json::object();
        row["date"] = day(t.date);
        row["description"] = t.description;
        // Money in and money out stay two separate amounts rather than one signed amount.
        row["in"] = t.money_in;
        row["out"] = t.money_out;
        row["balance"] = json_or_null(t.balance);
        row["ok"] = json_or_null(t.balance_ok);
        transactions.push_back(std::move(row));
    }
    statement["transactions"] = std::move(transactions);
    out["statement"] = std::move(statement);
    return out;
}

// Does all its reading in one session, then builds the answer from local values and the settings
// after the commit.
Json home(const store::SessionFactory& sessions, const core::AppConfig& config) {
    Session s = sessions.reading();
    // Only files in these two statuses enter the document and page totals. Files in other statuses
    // are left out of both.
    const store::Params read_statuses{store::to_value(store::AttachmentStatus::parsed),
                                      store::to_value(store::AttachmentStatus::needs_ocr)};
    // Grouped by page count, so the sum needs no cast that differs between
    // databases.
    int64_t documents = 0;
    int64_t pages = 0;
    for (const store::Row& row :
         s.query("SELECT {page_count}, COUNT(*) FROM {attachments} WHERE {status} IN (?, ?) "
                 "GROUP BY {page_count}",
                 read_statuses)) {
        const auto count = row.get<int64_t>(1);
        // Files without a page count form a group of their own, which adds to documents but not to
        // pages. Three files of 2 pages and one without a count give 4 documents and 6 pages.
        documents += count;
        if (!row.is_null(0))
            pages += row.get<int64_t>(0) * count;
    }

    // The first map counts extractions by status, the second only those joined to a statement. The
    // number of plain documents is the difference, which needs at most one statement per
    // extraction, since the join yields a row for each statement.
    std::map<store::ExtractionStatus, int64_t> all;
    std::map<store::ExtractionStatus, int64_t> with_statement;
    for (const store::Row& row :
         s.query("SELECT {status}, COUNT(*) FROM {extractions} GROUP BY {status}"))
        all[row.get<store::ExtractionStatus>(0)] = row.get<int64_t>(1);
    for (const store::Row& row :
         s.query("SELECT {extractions.status}, COUNT(*) FROM {extractions} JOIN {statements} ON "
                 "{statements.extraction_id} = {extractions.id} GROUP BY {extractions.status}"))
        with_statement[row.get<store::ExtractionStatus>(0)] = row.get<int64_t>(1);
    int64_t ready_documents = 0;
    int64_t ready_statements = 0;
    int64_t review_documents = 0;
    int64_t review_statements = 0;
    for (const auto& [status, count] : all) {
        // With 10 extracted of which 4 are statements, and 2 approved of which 1 is a statement,
        // ready comes to 6 + 1 = 7 documents and 4 + 1 = 5 statements. A status with no statements
        // has no entry in the second map and counts as 0.
        const int64_t statements = with_statement.contains(status) ? with_statement[status] : 0;
        if (ready(status)) {
            ready_documents += count - statements;
            ready_statements += statements;
        } else if (status == store::ExtractionStatus::needs_review) {
            review_documents += count - statements;
            review_statements += statements;
        }
    }

    Json recent = Json::array();
    std::vector<int64_t> ids;
    // Only the ids are read here, to fix which rows are shown and in what order. The extraction id
    // settles the order of files with the same creation time.
    for (const store::Row& row :
         s.query("SELECT {extractions.id} FROM {extractions} JOIN {attachments} ON "
                 "{attachments.id} = {extractions.attachment_id} ORDER BY "
                 "{attachments.created_at} DESC, {extractions.id} DESC LIMIT ?",
                 {Value{static_cast<int64_t>(RECENT)}}))
        ids.push_back(row.get<int64_t>(0));
    if (!ids.empty()) {
        // One set of values serves both the extraction and the statement query; its length must
        // match the number of marks in each.
        store::Params id_values(ids.begin(), ids.end());
        std::map<int64_t, store::Extraction> extractions;
        for (auto& e :
             s.all<store::Extraction>("WHERE {id} IN (" + marks(ids.size()) + ")", id_values))
            extractions.emplace(e.id, std::move(e));
        std::map<int64_t, store::Attachment> files;
        std::map<int64_t, store::Statement> statements;
        for (auto& st : s.all<store::Statement>(
                 "WHERE {extraction_id} IN (" + marks(ids.size()) + ")", id_values))
            statements.emplace(st.extraction_id, std::move(st));
        // The file ids are known only once the extractions are loaded, so this query has to come
        // after theirs. A file id that occurs twice does no harm inside IN.
        store::Params file_ids;
        for (const auto& [id, e] : extractions)
            file_ids.emplace_back(e.attachment_id);
        for (auto& a :
             s.all<store::Attachment>("WHERE {id} IN (" + marks(file_ids.size()) + ")", file_ids))
            files.emplace(a.id, std::move(a));
        const auto names = template_names(s);
        // Walks ids rather than the maps, because the maps are sorted by ascending id and would
        // lose the newest-first order. An id whose extraction or file was not loaded is passed
        // over, so the list can be shorter than RECENT.
        for (int64_t id : ids) {
            const auto e = extractions.find(id);
            if (e == extractions.end())
                continue;
            const auto file = files.find(e->second.attachment_id);
            if (file == files.end())
                continue;
            const auto st = statements.find(id);
            recent.push_back(
                line(Loaded{e->second, file->second, name_of(names, e->second.template_id),
                            st == statements.end() ? std::nullopt
                                                   : std::optional<store::Statement>(st->second)}));
        }
    }

    // Uses the session by reference, so its calls stand before the commit. No row counts as 0.
    const auto count_of = [&s](std::string_view sql, const store::Params& params = {}) {
        const auto row = s.query_one(sql, params);
        return row ? row->get<int64_t>(0) : 0;
    };
    const int64_t transactions = count_of("SELECT COUNT(*) FROM {transactions}");
    const int64_t statements = count_of("SELECT COUNT(*) FROM {statements}");
    const int64_t to_confirm = count_of("SELECT COUNT(*) FROM {bank_details} WHERE {status} = ?",
                                        {store::to_value(store::BankDetailsStatus::seen)});
    s.commit();

    Json out = Json::object();
    out["documents"] = documents;
    out["pages"] = pages;
    out["ready"] = {{"documents", ready_documents}, {"statements", ready_statements}};
    out["review"] = {{"documents", review_documents}, {"statements", review_statements}};
    out["transactions"] = transactions;
    out["statements"] = statements;
    out["to_confirm"] = to_confirm;
    out["recent"] = std::move(recent);
    // Of each inbox only the name and username go into the answer; its other settings stay out.
    Json inboxes = Json::array();
    for (const auto& inbox : config.inboxes)
        inboxes.push_back({{"name", inbox.name}, {"username", inbox.username}});
    out["inboxes"] = std::move(inboxes);
    Json folders = Json::array();
    for (const auto& folder : config.watch_folders)
        folders.push_back({{"name", folder.name}, {"path", folder.path}});
    out["folders"] = std::move(folders);
    return out;
}

// Loads whole tables into maps and then assembles one row per file in memory, so the number of
// queries does not grow with the number of files.
Json documents(const store::SessionFactory& sessions) {
    Session s = sessions.reading();
    const auto files = s.all<store::Attachment>("ORDER BY {created_at} DESC, {id} DESC");
    std::map<int64_t, std::string> senders;
    for (const store::Row& row : s.query("SELECT {id}, {sender} FROM {emails}"))
        senders.emplace(row.get<int64_t>(0), row.get<std::string>(1));
    // Keyed by file, not by extraction. emplace does not replace an entry, so a file's row shows
    // one extraction at most.
    std::map<int64_t, store::Extraction> by_file;
    for (auto& e : s.all<store::Extraction>())
        by_file.emplace(e.attachment_id, std::move(e));
    // Each extraction's fields, in field order.
    std::map<int64_t, std::vector<store::ExtractedField>> fields;
    for (auto& f : s.all<store::ExtractedField>("ORDER BY {extraction_id}, {position}"))
        fields[f.extraction_id].push_back(std::move(f));
    const auto names = template_names(s);
    std::map<int64_t, store::Statement> statements;
    for (auto& st : s.all<store::Statement>())
        statements.emplace(st.extraction_id, std::move(st));
    // Keyed by the statement's own id, unlike the statements map above, which is keyed by
    // extraction id. GROUP BY returns no row for a statement without transactions.
    std::map<int64_t, int64_t> transaction_counts;
    for (const store::Row& row :
         s.query("SELECT {statement_id}, COUNT(*) FROM {transactions} GROUP BY {statement_id}"))
        transaction_counts.emplace(row.get<int64_t>(0), row.get<int64_t>(1));
    std::map<int64_t, store::PaymentCheck> checks;
    for (auto& c : s.all<store::PaymentCheck>())
        checks.emplace(c.attachment_id, std::move(c));
    s.commit();

    Json rows = Json::array();
    for (const store::Attachment& file : files) {
        // Starts as the row of a file that no extraction was made from: null id, kind "file" and
        // the file's own status. If there is an extraction, its values replace these further down.
        Json row = Json::object();
        row["file_id"] = file.id;
        row["id"] = nullptr;
        row["file"] = file.filename;
        row["from"] = email_sender(senders, file.email_id);
        // Only files from a folder show their origin; for other sources it is null even if one is
        // stored.
        row["origin"] =
            file.source == store::Source::folder ? json_or_null(file.origin) : Json(nullptr);
        row["pages"] = json_or_null(file.page_count);
        row["imported"] = json_time(file.created_at);
        row["kind"] = "file";
        row["read_by"] = nullptr;
        row["status"] = std::string(core::word(file.status));
        row["passed"] = nullptr;
        row["found"] = nullptr;
        row["values"] = Json::array();
        row["problem"] = json_or_null(file.error);
        const auto e = by_file.find(file.id);
        if (e != by_file.end()) {
            const auto st = statements.find(e->second.id);
            const std::optional<store::Statement> statement =
                st == statements.end() ? std::nullopt : std::optional<store::Statement>(st->second);
            const Json document =
                line(Loaded{e->second, file, name_of(names, e->second.template_id), statement});
            // Each key that line sets is already in row, so this replaces values and adds no keys.
            // from, origin and problem are not among them and keep what the file gave.
            for (const auto& [key, value] : document.items())
                row[key] = value;
            if (statement) {
                // A missing count means no transactions, so it is shown as 0.
                const auto n = transaction_counts.find(statement->id);
                row["found"] = {{"transactions", n == transaction_counts.end() ? 0 : n->second}};
            } else {
                Json values = Json::array();
                // Counts each field, with or without a value, while values collects only those
                // that have one. Five fields with three filled give values 3 of 5.
                int64_t of = 0;
                const auto f = fields.find(e->second.id);
                if (f != fields.end()) {
                    for (const auto& field : f->second) {
                        ++of;
                        if (field.value)
                            values.push_back(*field.value);
                    }
                }
                // The size must be taken before values is moved into the row on the next step.
                row["found"] = {{"values", static_cast<int64_t>(values.size())}, {"of", of}};
                row["values"] = std::move(values);
            }
        }
        // Stands outside the extraction branch, as a check belongs to the file and can be shown
        // even when the file has no extraction.
        const auto c = checks.find(file.id);
        row["check"] = c == checks.end() ? Json(nullptr) : check_summary(c->second);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace corvane::app::summaries
