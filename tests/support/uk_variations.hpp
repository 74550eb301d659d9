#pragma once
// UK invoices and statements made apart from uk_documents, to try the
// sample templates on layouts they were not written for. Each thing real
// documents differ in is chosen from the seed on its own, never as part
// of a fixed layout: where the supplier's name stands, how labels and
// values are arranged, the labels' wording, the date and money forms, the
// VAT rates, credit notes, unregistered sole traders, how bank details are
// given, page breaks and the font. `layout` names the choices made, so a
// failure can be found again from its seed.

#include <cstdint>

#include "support/uk_documents.hpp"

namespace corvane::test {

// Any seed. `fields` holds every field of the sample invoice as a person
// reads it off the page, "" for one the document does not show; the
// supplier's name counts as shown when it is only in the logo.
UkDocument varied_invoice(uint32_t seed);

// Any seed; read by the catch-all statement sample. Besides the golden
// transactions and balances, `fields` holds "account_name" (the name on
// the account as printed, labelled or not).
UkDocument varied_statement(uint32_t seed);

}  // namespace corvane::test
