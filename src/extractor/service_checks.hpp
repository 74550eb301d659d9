#pragma once
// What the extract pass calls of the bank detail checks, and nothing more:
// the register's seal, storing one document's bank reading, working checks
// out again, reading a document's stored check, and the end-of-pass
// re-reading of documents an older reader found nothing in.
//
// The pass owns no checks of its own: work::register_checks() gives the
// one over the register; tests give a recording double. Every call runs on
// the pass's thread, which holds the run lock. Each call given an opened
// register, and open_seal() itself, may throw RegisterUnavailable or
// core::keychain::KeychainError, which the pass catches and reports; any
// other failure ends the pass.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/home.hpp"
#include "extractor/engine.hpp"
#include "extractor/templates.hpp"
#include "parser/document.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::extractor {

// The three things the pass reads of a document's stored check.
struct CheckSeen {
    store::Verdict verdict = store::Verdict::none;
    std::vector<std::string> alert_titles;  // each alert's title, in the order found
    std::optional<std::string> decision;    // none while no person has decided

    bool operator==(const CheckSeen&) const = default;
};

// The register would not open for the checks: its key is not on this
// computer or is not the one, the database belongs to another client, or
// a value it keeps is damaged. One sentence.
class RegisterUnavailable : public core::UserError {
public:
    explicit RegisterUnavailable(const std::string& sentence) : core::UserError(sentence) {}
};

class PassChecks {
public:
    // The register as one piece of the pass's work opened it: made by
    // open_seal() and handed to that piece's calls, never kept longer. What
    // it holds is the checks' own.
    class Opened {
    public:
        virtual ~Opened() = default;
    };

    virtual ~PassChecks() = default;

    // The register's seal, opened afresh.
    virtual std::unique_ptr<Opened> open_seal(const store::SessionFactory& sessions) = 0;
    // Reads the document's bank details (the template's bank-type results
    // when it has some, else its text) and stores them sealed in place of
    // any earlier reading, inside the caller's unit of work (never
    // committed here).
    virtual void store_reading(store::Session& session, const Opened& opened, int64_t attachment_id,
                               const parser::ParsedDocument& document,
                               const std::optional<std::vector<FieldResult>>& bank_results) = 0;
    // Works out again every out-of-date check of the named documents (every
    // document when none), the ones in `again` whatever their state; gives
    // how many checks were written.
    virtual int refresh(const store::SessionFactory& sessions, const Opened& opened,
                        const std::optional<std::set<int64_t>>& attachment_ids,
                        const std::set<int64_t>& again) = 0;
    // The document's stored check, or none when it has none.
    virtual std::optional<CheckSeen> check_for(const store::SessionFactory& sessions,
                                               int64_t attachment_id) = 0;
    // Reads again the documents an older bank-detail reader found nothing
    // in; gives how many were read.
    virtual int read_again(const store::SessionFactory& sessions, const Opened& opened,
                           const core::Home& home, const TemplateSet& templates) = 0;
};

}  // namespace corvane::extractor
