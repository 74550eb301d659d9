#pragma once
// Registers, documents and emails for the tests of the checks: suppliers
// with their domains and sets of each status, collected files with their
// bank readings and extractions, emails with their readings, all written
// straight into the tables as the program's own stages leave them.

#include <optional>
#include <string>
#include <vector>

#include "quilden/banking.hpp"
#include "quilden/sealing.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::test {

struct EmailSpec {
    std::string sender = "accounts@acme.co.uk";
    std::string subject = "Your invoice";
    std::optional<std::string> dmarc;
    std::optional<std::string> spf;
    std::optional<std::string> dkim;
    std::optional<std::string> compauth;
    std::optional<std::string> reply_to;  // domains joined by spaces
    std::optional<std::string> return_path;
    std::optional<std::string> change_said;
    std::optional<std::string> pressure_said;
    std::vector<quilden::BankDetails> sets;
    std::vector<std::string> damaged_sets;  // masked forms of sets that will not open
    bool reading = true;
};

struct DocumentSpec {
    std::optional<int64_t> email_id;
    std::vector<quilden::BankDetails> sets;
    std::vector<std::string> damaged_sets;
    std::optional<std::string> change_said;
    std::optional<std::string> pressure_said;
    std::optional<std::string> unread_said;
    std::string producer;
    std::optional<std::string> covered_pages;
    std::optional<std::string> shown_sealed;  // stored as given
    std::vector<quilden::BankDetails> shown;  // sealed into shown_sealed
    bool extraction = true;
    std::string method = "template";
    std::string status = "extracted";
    std::optional<std::string> total;
    bool total_needs_review = false;
    std::optional<std::string> template_name;
    std::string template_source = "sample";
    bool reading = true;
};

class ChecksBuilder {
public:
    ChecksBuilder(const store::SessionFactory& sessions, const quilden::Seal& seal)
        : m_sessions(sessions), m_seal(seal) {}

    int64_t supplier(const std::string& name, const std::vector<std::string>& domains = {});
    // A register record; `verified_by` is the confirmer of an awaiting set.
    int64_t details(int64_t supplier_id, const quilden::BankDetails& set,
                    store::BankDetailsStatus status = store::BankDetailsStatus::verified,
                    std::optional<std::string> verified_by = std::nullopt);
    int64_t email(const EmailSpec& spec);
    int64_t document(const DocumentSpec& spec);
    // An audit entry, moving the register's head.
    void audit(const std::string& action = "test entry");

private:
    const store::SessionFactory& m_sessions;
    const quilden::Seal& m_seal;
    int m_count = 0;
};

// Sets used across the tests; each passes the UK modulus check unless said.
quilden::BankDetails uk(std::string_view sort_code, std::string_view account);
quilden::BankDetails iban(std::string_view iban);

}  // namespace corvane::test
