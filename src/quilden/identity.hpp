#pragma once
// Who a payment request comes from: whether a domain identifies anyone at
// all (webmail and invoicing services do not), the register supplier a
// document or an email points to, and the key that makes supplier and
// approver names unique.
//
// Pure computation on text, plus reads of `suppliers` and
// `supplier_domains` inside the caller's unit of work; nothing is written
// or cached. Any thread may call these, each with its own session.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::quilden {

// Consumer mail services where anyone can have an address. Exact matches
// only: their subdomains are not covered.
inline constexpr std::array<std::string_view, 25> WEBMAIL = {
    "gmail.com",      "googlemail.com", "outlook.com",  "hotmail.com",     "hotmail.co.uk",
    "live.com",       "live.co.uk",     "msn.com",      "yahoo.com",       "yahoo.co.uk",
    "ymail.com",      "aol.com",        "icloud.com",   "me.com",          "mac.com",
    "protonmail.com", "proton.me",      "gmx.com",      "gmx.co.uk",       "mail.com",
    "btinternet.com", "sky.com",        "talktalk.net", "virginmedia.com", "blueyonder.co.uk",
};

// Accounting, invoicing and payment services that send invoices for many
// businesses. A domain under one of them counts as the service.
inline constexpr std::array<std::string_view, 16> SHARED_SENDERS = {
    "xero.com",       "quickbooks.com", "intuit.com",   "freeagent.com",
    "sage.com",       "stripe.com",     "paypal.com",   "paypal.co.uk",
    "squareup.com",   "gocardless.com", "zoho.com",     "freshbooks.com",
    "invoice2go.com", "sumup.com",      "kashflow.com", "waveapps.com",
};

// True when the domain (given in lower case) identifies nobody: it is a
// WEBMAIL domain, or a SHARED_SENDERS domain or one under it.
bool says_nothing(std::string_view domain);

// The uniqueness key of supplier and approver names: SHA-256, in 64
// lower-case hex digits, of the name under full Unicode case folding with
// its whitespace runs made single spaces and none at either end.
std::string name_hash(std::string_view name);

// The text after the last "@" of an address, in ASCII lower case; none
// when it holds no "@".
std::optional<std::string> address_domain(std::string_view address);

// What a document, or an email with no PDF, says about who sent it.
struct Clues {
    std::optional<std::string> sender;         // the delivering email's address
    std::optional<std::string> template_name;  // the template that read it
    bool own_template = false;                 // that template is the person's own
    std::string payee;                         // the one set's payee name, else empty
    std::optional<std::string> reply_to;       // the first reply domain

    // The sender's domain, else the reply domain, skipping any that says
    // nothing (and an empty reply domain); none when neither is left.
    std::optional<std::string> domain() const;
    // The own template's name, else the payee, else domain().
    std::optional<std::string> suggested_name() const;
};

// The supplier the clues point to: the one supplier writing from the
// domain (or a domain it lies under), else the supplier named like the
// own template, else like the payee; none otherwise. Reads every
// `supplier_domains` row; database errors pass on.
std::optional<store::Supplier> supplier_for(store::Session& session, const Clues& clues);
// The same with the `supplier_domains` rows already read (a refresh reads
// them once for every document).
std::optional<store::Supplier> supplier_for(store::Session& session, const Clues& clues,
                                            const std::vector<store::SupplierDomain>& rows);

}  // namespace corvane::quilden
