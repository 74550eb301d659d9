/*
 * Reads bank details out of collected documents and tries to place each document's set in the
 * supplier register, leaving a sentence for a person wherever it will not decide. The scan first
 * stores missing and out-of-date readings, then gathers each read document's clues about its
 * sender, then hands documents with a single opened set to the placer one by one. Reading must
 * come first, since a document with no stored reading is skipped when clues are gathered. Register
 * changes commit as the loop runs, so later documents are judged against what earlier ones added.
 * Reading sessions are closed before anything is written.
 */
#include "quilden/scan.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "extractor/engine.hpp"
#include "extractor/values.hpp"
#include "parser/document.hpp"
#include "quilden/identity.hpp"
#include "quilden/lookalike.hpp"
#include "quilden/reading.hpp"
#include "quilden/register.hpp"
#include "store/tables.hpp"

namespace corvane::quilden {

namespace {

constexpr std::string_view STATEMENT = "statement";

// A collected file with an extraction that is not a bank statement, and
// its bank reading if it has one.
struct Document {
    store::Attachment attachment;
    store::Extraction extraction;
    std::optional<store::BankReading> reading;
};

std::vector<Document> documents(store::Session& session) {
    std::vector<Document> out;
    // The order by attachment id decides who comes first: if documents 3 and 8 name the same new
    // supplier with unrelated details, 3's set is added and 8's becomes a sentence for a person.
    for (store::Extraction& e :
         session.all<store::Extraction>("WHERE {method} <> ? ORDER BY {attachment_id}",
                                        {store::Value{std::string(STATEMENT)}})) {
        std::optional<store::Attachment> a = session.get<store::Attachment>(e.attachment_id);
        // An extraction whose attachment row is gone has no file to load or name, so it is left
        // out.
        if (!a)
            continue;
        std::optional<store::BankReading> r = session.first<store::BankReading>(
            "WHERE {attachment_id} = ?", {store::Value{e.attachment_id}});
        // The extraction is moved last, because both lookups above still need its attachment id.
        out.push_back(Document{std::move(*a), std::move(e), std::move(r)});
    }
    return out;
}

// True for a reading with no version, or an older one, that found nothing. A reading that found at
// least one set is kept however old it is, so a new reader version does not replace it. The
// version test comes first and spares the query for current readings.
bool out_of_date(store::Session& session, const store::BankReading& r) {
    return (!r.read_version || *r.read_version < READ_VERSION) &&
           store::found_of(session, r).empty();
}

// The document's template results of the bank types: only from a template
// still in use that has bank fields, every value kept (review threshold 0).
BankResults bank_results(store::Session& session, const store::Extraction& extraction,
                         const extractor::TemplateSet& templates,
                         const parser::ParsedDocument& parsed) {
    // Nullopt means no usable template had a say; an empty list means the template was applied and
    // gave no bank values. Keep the two apart, as the reader receives this result as it is.
    std::optional<store::TemplateRecord> record = store::template_of(session, extraction);
    if (!record)
        return std::nullopt;
    const extractor::Template* tmpl = templates.get(record->name);
    if (!tmpl || std::none_of(tmpl->fields.begin(), tmpl->fields.end(),
                              [](const auto& f) { return extractor::is_bank_type(f.type); }))
        return std::nullopt;
    std::vector<extractor::FieldResult> kept;
    for (extractor::FieldResult& r : extractor::apply_template(*tmpl, parsed, 0.0)) {
        if (extractor::is_bank_type(r.value_type))
            kept.push_back(std::move(r));
    }
    return kept;
}

// Picks the due documents in one session, then loads, reads and stores them one at a time.
// Out-of-date readings are due in both modes; `unread_too` adds the documents that have no reading
// yet. Returns how many were stored, which can be fewer than were due.
int read_documents(const store::SessionFactory& sessions, const Seal& seal, const core::Home& home,
                   const extractor::TemplateSet& templates, bool unread_too) {
    std::vector<Document> due;
    {
        store::Session session = sessions.reading();
        for (Document& d : documents(session)) {
            if (d.reading ? out_of_date(session, *d.reading) : unread_too)
                due.push_back(std::move(d));
        }
    }
    int read_count = 0;
    for (const Document& d : due) {
        std::optional<parser::ParsedDocument> parsed =
            parser::load(home.parsed_dir(), d.attachment.sha256);
        // Without a parsed form there is nothing to read. The document is not counted and its
        // stored state is unchanged, so a later run picks it up again.
        if (!parsed)
            continue;
        BankResults results;
        {
            // The braces end this session before the reading is stored below.
            store::Session session = sessions.reading();
            results = bank_results(session, d.extraction, templates, *parsed);
        }
        // This `store` is a function; the `store::` elsewhere is the namespace. Both work side by
        // side because lookup before `::` ignores functions.
        store(sessions, seal, d.attachment.id, read(*parsed, results), *parsed);
        ++read_count;
    }
    return read_count;
}

// What the scan knows of one document with a reading.
struct Seen {
    std::string file;
    // Filled while gathering, except for the payee, which is known only once the set has been
    // opened.
    Clues clues;
};

// Decides what happens to one document's details and records the outcome in the shared ScanResult.
// It holds no state between documents; what one document changes reaches the next through the
// register, which is queried afresh each time.
class Placer {
public:
    Placer(const store::SessionFactory& sessions, const Seal& seal, std::string_view who,
           ScanResult& result)
        : m_sessions(sessions), m_seal(seal), m_who(who), m_result(result) {}

    // Asks in turn who already holds these details, whose document this is, and what that supplier
    // already holds; the details are added only when none of these stops it. The order matters:
    // details held elsewhere must be caught before a new supplier is created for them.
    void place(const Seen& doc, const BankDetails& details) {
        // Sentences use this masked form, so the full details do not end up in the result.
        const std::string masked = details.masked();
        auto say = [&](std::string sentence) {
            m_result.for_a_person.push_back(std::move(sentence));
        };

        std::optional<store::Supplier> supplier;
        {
            store::Session session = m_sessions.reading();
            supplier = supplier_for(session, doc.clues);
        }
        std::optional<std::string> domain = doc.clues.domain();

        // Sets of the document's own supplier that only share a part with
        // these details are not these details: they are judged as that
        // supplier's other sets below. Other suppliers' stay owners.
        std::vector<Owner> owners;
        // Qualified because the local vector hides the function of the same name. Retired sets
        // come back too and are sorted out below.
        for (Owner& o : quilden::owners(m_sessions, m_seal, details)) {
            // If supplier 4 is recognised and suppliers 4 and 9 each hold a set sharing only a
            // part, 4's is dropped here and 9's stays. With no supplier recognised, partial
            // matches all stay.
            if (supplier && o.supplier_id == supplier->id && !o.covered)
                continue;
            owners.push_back(std::move(o));
        }

        // Every path in this block returns, so details that already have an owner never reach the
        // adding code below.
        if (!owners.empty()) {
            // These pointers refer into `owners`, which must not change from here on.
            std::vector<const Owner*> live;
            for (const Owner& o : owners) {
                if (o.status != store::BankDetailsStatus::retired)
                    live.push_back(&o);
            }
            // A set, so a supplier holding several matches is named once, in alphabetical order.
            // Retired holders are named only when there is no live one: A live and B retired gives
            // "A", both retired gives "A, B".
            std::set<std::string> holder_names;
            for (const Owner& o : owners) {
                if (live.empty() || o.status != store::BankDetailsStatus::retired)
                    holder_names.insert(o.supplier);
            }
            std::string holders = fmt::to_string(fmt::join(holder_names, ", "));
            // Must precede the count of known details: with no supplier recognised, the code below
            // treats any live holder as a match, which would hide that the document came from an
            // unrecognised domain.
            if (!supplier && domain) {
                say(
                    fmt::format("{} asks to be paid to {}, which the register holds for {}, but it "
                                "came from {}.",
                                doc.file, masked, holders, *domain));
                return;
            }
            std::vector<const Owner*> mine;
            std::set<int64_t> live_suppliers;
            for (const Owner* o : live) {
                live_suppliers.insert(o->supplier_id);
                if (!supplier || o->supplier_id == supplier->id)
                    mine.push_back(o);
            }
            // Known means live sets at exactly one supplier, and that supplier is the document's,
            // if recognised. Live sets at suppliers 4 and 9 for a document from 4 fill `mine`, but
            // two suppliers are involved, so a person is told.
            if (!mine.empty() && live_suppliers.size() == 1) {
                ++m_result.already_known;
                return;
            }
            // Details this supplier retired are reported rather than added back. A live matching
            // set of its own takes precedence, hence the test on `mine`.
            bool retired_by_supplier =
                supplier && std::any_of(owners.begin(), owners.end(), [&](const Owner& o) {
                    return o.status == store::BankDetailsStatus::retired &&
                           o.supplier_id == supplier->id;
                });
            if (retired_by_supplier && mine.empty()) {
                say(fmt::format("{} asks to be paid to {}, which {} no longer uses.", doc.file,
                                masked, supplier->name));
                return;
            }
            // What is left: details live at another supplier or at several, or an unrecognised
            // supplier whose details are held only as retired.
            say(fmt::format("{} asks to be paid to {}, which the register holds for {}{}.",
                            doc.file, masked, holders,
                            supplier ? ", but seems to be from " + supplier->name : ""));
            return;
        }

        if (!supplier) {
            std::optional<std::string> name = doc.clues.suggested_name();
            if (!name) {
                say(
                    fmt::format("{} asks to be paid to {}, but nothing says whose it is. Add the "
                                "supplier by hand.",
                                doc.file, masked));
                return;
            }
            // The suggested name may belong to a supplier the clues did not lead to. Using that
            // row avoids a refusal for a duplicate name, and its held sets are then checked like
            // any other supplier's.
            if (std::optional<SupplierView> known = find(m_sessions, *name)) {
                store::Session session = m_sessions.reading();
                supplier = session.get<store::Supplier>(known->id);
            } else {
                std::optional<store::Supplier> added = add(doc, *name, masked, domain);
                if (!added)
                    return;
                supplier = added;
            }
        }

        // Retired sets go in neither list, so a supplier whose sets are all retired can still be
        // given new details.
        std::vector<std::string> confirmed;
        std::vector<std::string> unconfirmed;
        {
            store::Session session = m_sessions.reading();
            for (const store::BankDetailsRecord& r : store::bank_details_of(session, *supplier)) {
                if (r.status == store::BankDetailsStatus::verified)
                    confirmed.push_back(r.shown);
                else if (r.status == store::BankDetailsStatus::awaiting)
                    confirmed.push_back(r.shown + " (waiting for a second person's approval)");
                else if (r.status == store::BankDetailsStatus::seen)
                    unconfirmed.push_back(r.shown);
            }
        }
        // Confirmed sets are checked first: a supplier with one verified and one merely seen set
        // gets a sentence naming the verified one alone.
        if (!confirmed.empty()) {
            say(
                fmt::format("{} asks to be paid to {}, but the details confirmed for {} are {}, so "
                            "these were not added.",
                            doc.file, masked, supplier->name, fmt::join(confirmed, "; ")));
            return;
        }
        if (!unconfirmed.empty()) {
            say(
                fmt::format("{} asks to be paid to {}, but the details held for {}, not confirmed "
                            "yet, are {}, so these were not added.",
                            doc.file, masked, supplier->name, fmt::join(unconfirmed, "; ")));
            return;
        }
        // No verification is passed, so a scan does not confirm details by itself; that remains a
        // person's step.
        add_bank_details(m_sessions, m_seal, supplier->id, details, m_who, INVOICE);
        ++m_result.details_added;
    }

private:
    // A new supplier named `name`, given the clue domain only when the
    // sender's own address gave it and it imitates no register domain.
    std::optional<store::Supplier> add(const Seen& doc, const std::string& name,
                                       const std::string& masked,
                                       const std::optional<std::string>& domain) {
        std::vector<std::string> domains;
        if (domain) {
            // A domain made to look like a supplier's would, once given to a
            // new supplier, never be taken for a lookalike again.
            std::vector<store::SupplierDomain> rows;
            {
                store::Session session = m_sessions.reading();
                rows = session.all<store::SupplierDomain>("ORDER BY {id}");
            }
            std::vector<std::string> known;
            for (const store::SupplierDomain& r : rows) {
                if (!says_nothing(r.domain))
                    known.push_back(r.domain);
            }
            // Checked for any clue domain, including one from Reply-To that would not be stored
            // with the supplier anyway.
            if (std::optional<Lookalike> like = lookalike(*domain, known)) {
                std::string writer;
                for (const store::SupplierDomain& r : rows) {
                    if (plain_domain(r.domain) == like->imitates) {
                        store::Session session = m_sessions.reading();
                        if (auto s = session.get<store::Supplier>(r.supplier_id)) {
                            writer = s->name;
                            break;
                        }
                    }
                }
                m_result.for_a_person.push_back(fmt::format(
                    "{} asks to be paid to {} and came from {}, which looks like {}, where {} "
                    "writes from, so nothing was added.",
                    doc.file, masked, *domain, like->imitates, writer));
                return std::nullopt;
            }
            // A Reply-To domain says where answers go, not who sent it.
            if (doc.clues.sender && address_domain(*doc.clues.sender) == domain)
                domains.push_back(*domain);
        }
        // A register refusal, such as for an overlong name, becomes a sentence, and the scan goes
        // on to the next document.
        try {
            // Commits on its own, before the bank details are added in a separate unit of work.
            // The session below is opened afterwards so that it sees the new row.
            int64_t id = add_supplier(m_sessions, m_seal, name, m_who, domains);
            store::Session session = m_sessions.reading();
            std::optional<store::Supplier> added = session.get<store::Supplier>(id);
            if (added)
                m_result.suppliers_added.push_back(added->name);
            return added;
        } catch (const RegisterError& e) {
            m_result.for_a_person.push_back(
                fmt::format("{} asks to be paid to {}, but {} could not be added: {}", doc.file,
                            masked, name, e.what()));
            return std::nullopt;
        }
    }

    // References and a view, not copies: the caller's objects and the text behind `who` must
    // outlive the placer.
    const store::SessionFactory& m_sessions;
    const Seal& m_seal;
    std::string_view m_who;
    ScanResult& m_result;
};

}  // namespace

// Leaves documents that have no reading alone; returns how many readings were replaced.
int read_again(const store::SessionFactory& sessions, const Seal& seal, const core::Home& home,
               const extractor::TemplateSet& templates) {
    return read_documents(sessions, seal, home, templates, false);
}

int read_unread(const store::SessionFactory& sessions, const Seal& seal, const core::Home& home,
                const extractor::TemplateSet& templates) {
    return read_documents(sessions, seal, home, templates, true);
}

ScanResult scan(const store::SessionFactory& sessions, const Seal& seal, const core::Home& home,
                const extractor::TemplateSet& templates, std::string_view who) {
    ScanResult result;
    result.read = read_unread(sessions, seal, home, templates);

    // `seen` and `ids` run in parallel: entry i of both is the same document, so they must be
    // filled together.
    std::vector<Seen> seen;
    std::vector<int64_t> ids;
    {
        store::Session session = sessions.reading();
        for (const Document& d : documents(session)) {
            if (!d.reading)
                continue;
            Seen s;
            s.file = d.attachment.filename;
            if (d.attachment.email_id) {
                if (auto email = session.get<store::Email>(*d.attachment.email_id))
                    s.clues.sender = email->sender;
                if (auto letter = session.first<store::EmailReading>(
                        "WHERE {email_id} = ?", {store::Value{*d.attachment.email_id}})) {
                    std::string replies = letter->reply_to.value_or("");
                    std::string first = replies.substr(0, replies.find(' '));
                    if (!first.empty())
                        s.clues.reply_to = first;
                }
            }
            if (auto record = store::template_of(session, d.extraction)) {
                s.clues.template_name = record->name;
                s.clues.own_template = record->source == "user";
            }
            seen.push_back(std::move(s));
            ids.push_back(d.attachment.id);
        }
    }

    Placer placer(sessions, seal, who, result);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        std::optional<std::vector<FoundView>> found = found_in(sessions, ids[i], &seal);
        if (!found || found->empty())
            continue;
        // Counted before the checks below, so it includes documents whose details end up not being
        // added.
        ++result.with_details;
        // Nothing here says which of several sets is the one to pay, so the choice goes to a
        // person.
        if (found->size() >= 2) {
            result.for_a_person.push_back(
                fmt::format("{} gives {} different sets of bank details, so none was added.",
                            seen[i].file, found->size()));
            continue;
        }
        const FoundView& one = found->front();
        if (!one.details) {
            result.for_a_person.push_back(fmt::format(
                "The bank details read from {} could not be opened, so none were added. Read it "
                "again to replace what was read.",
                seen[i].file));
            continue;
        }
        Seen doc = seen[i];
        doc.clues.payee = one.details->payee_name;
        placer.place(doc, *one.details);
    }
    return result;
}

}  // namespace corvane::quilden
