#pragma once
// What the extract pass calls of the bank detail checks, and nothing more:
// the register's seal, storing one document's bank reading, working checks
// out again, reading a document's stored check, and the end-of-pass
// re-reading of documents an older reader found nothing in.
//
// The pass owns no checks of its own: `register_checks()` gives the one
// over the quilden register (quilden/reading.hpp, checks.hpp, scan.hpp);
// tests give a recording double. Every call runs on the pass's thread,
// which holds the run lock. Each may throw quilden::RegisterLocked (any of
// its kinds) or core::keychain::KeychainError, which the pass catches and
// reports; any other failure ends the pass.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/home.hpp"
#include "extractor/engine.hpp"
#include "extractor/templates.hpp"
#include "parser/document.hpp"
#include "quilden/sealing.hpp"
#include "store/database.hpp"

namespace corvane::extractor {

// The three things the pass reads of a document's stored check.
struct CheckSeen {
    std::string verdict;                    // "stop", "check", "clear" or "none"
    std::vector<std::string> alert_titles;  // each alert's title, in the order found
    std::optional<std::string> decision;    // none while no person has decided

    bool operator==(const CheckSeen&) const = default;
};

class PassChecks {
public:
    virtual ~PassChecks() = default;

    // The register's seal, opened afresh (quilden::open_seal).
    virtual quilden::Seal open_seal(const store::SessionFactory& sessions) = 0;
    // Reads the document's bank details (the template's bank-type results
    // when it has some, else its text) and stores them sealed in place of
    // any earlier reading, in one commit.
    virtual void store_reading(const store::SessionFactory& sessions, const quilden::Seal& seal,
                               int64_t attachment_id, const parser::ParsedDocument& document,
                               const std::optional<std::vector<FieldResult>>& bank_results) = 0;
    // Works out again every out-of-date check of the named documents (every
    // document when none), the ones in `again` whatever their state; gives
    // how many checks were written.
    virtual int refresh(const store::SessionFactory& sessions, const quilden::Seal& seal,
                        const std::optional<std::set<int64_t>>& attachment_ids,
                        const std::set<int64_t>& again) = 0;
    // The document's stored check, or none when it has none.
    virtual std::optional<CheckSeen> check_for(const store::SessionFactory& sessions,
                                               int64_t attachment_id) = 0;
    // Reads again the documents an older bank-detail reader found nothing
    // in; gives how many were read.
    virtual int read_again(const store::SessionFactory& sessions, const quilden::Seal& seal,
                           const core::Home& home, const TemplateSet& templates) = 0;
};

// The checks over the quilden register. Keeps nothing between calls.
std::unique_ptr<PassChecks> register_checks();

}  // namespace corvane::extractor
