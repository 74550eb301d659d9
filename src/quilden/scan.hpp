#pragma once
// The register scan: reads for bank details the collected documents that
// were never read for them (or whose reading is out of date), and builds
// the supplier register from them: each document giving one set is
// matched to a supplier, a supplier not yet in the register is added, and
// each new set goes in as "seen", never verified. What it will not decide
// it says in one sentence per document, for a person.
//
// A document is a collected file with an extraction that is not a bank
// statement. Each reading, supplier and set is committed on its own as the
// scan goes, with its audit entries, so an interrupted scan keeps what it
// did and running it again adds nothing twice. No threads or locks of its
// own: the callers hold the run lock.

#include <string>
#include <string_view>
#include <vector>

#include "core/home.hpp"
#include "extractor/templates.hpp"
#include "quilden/sealing.hpp"
#include "store/database.hpp"

namespace corvane::quilden {

struct ScanResult {
    int read = 0;                              // documents read for bank details by this scan
    int with_details = 0;                      // documents whose reading holds at least one set
    std::vector<std::string> suppliers_added;  // in order
    int details_added = 0;
    int already_known = 0;                  // sets the register held for the document's supplier
    std::vector<std::string> for_a_person;  // one sentence per document, in document order
};

// Reads again every document whose bank reading found no set and was made
// by a reader older than READ_VERSION (or records none): its parsed
// document loaded from `home` (passed over when it cannot be), the
// bank-type results of its template worked out afresh (only from a
// template still in `templates` with bank fields, at a review threshold of
// 0), and its reading replaced through read() and store(). A document with
// no bank reading at all is left alone. Gives how many were read. For the
// extract pass, with the seal it opened, at the end of every pass.
int read_again(const store::SessionFactory& sessions, const Seal& seal, const core::Home& home,
               const extractor::TemplateSet& templates);

// The same for the documents with no bank reading as well as the out of
// date ones. Gives how many were read.
int read_unread(const store::SessionFactory& sessions, const Seal& seal, const core::Home& home,
                const extractor::TemplateSet& templates);

// read_unread(), then places the one set of each document with a reading;
// `who` is recorded for every change.
ScanResult scan(const store::SessionFactory& sessions, const Seal& seal, const core::Home& home,
                const extractor::TemplateSet& templates, std::string_view who);

}  // namespace corvane::quilden
