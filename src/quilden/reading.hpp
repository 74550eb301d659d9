#pragma once
// Reading bank details from one parsed document: the sets it asks to be
// paid to (`read`), every sort code, account number and IBAN it holds so
// none is sent away (`values_to_hide`), whether a picture or box drawn
// over the page shows other details than its text (`look_under`), and the
// document's one stored bank reading (`store`, `found_in`).
//
// A set is never trusted because it was read: reading only records what
// the document says. The pure functions here may run on any thread; the
// stored ones open their own units of work on the factory given.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bank_text.hpp"
#include "extractor/engine.hpp"
#include "parser/document.hpp"
#include "quilden/banking.hpp"
#include "quilden/sealing.hpp"
#include "store/database.hpp"

namespace corvane::quilden {

inline constexpr std::string_view TEMPLATE = "template";
inline constexpr std::string_view FINDER = "finder";
// Most label lines between a sort code and the account number it pairs with.
inline constexpr int PAIR_REACH_LINES = 4;
// The reader's version, stored with every reading; a reading of a lower
// (or no) version that found nothing is read again.
inline constexpr int READ_VERSION = 2;
inline constexpr double CONFIDENCE_IBAN = 0.9;
// Most sets kept of what covers show.
inline constexpr std::size_t MAX_SHOWN = 5;
// Share of a word's area inside one cover for the word to count as under it.
inline constexpr double WORD_UNDER_COVER = 0.5;
inline constexpr std::size_t FOUND_HOW_LIMIT = 1000;

// Label lists, each tried in this order.
inline constexpr std::array<std::string_view, 5> SORT_CODE_LABELS = {"Bank sort code", "Sort code",
                                                                     "Sortcode", "S/code", "S/C"};
inline constexpr std::array<std::string_view, 9> ACCOUNT_LABELS = {
    "Bank account number", "Bank account no", "Account number", "Account no",
    "Account #",           "Acc no",          "Acct no",        "A/C no",
    "A/C number"};
inline constexpr std::array<std::string_view, 6> BIC_LABELS = {
    "BIC/SWIFT", "SWIFT/BIC", "SWIFT code", "BIC code", "BIC", "SWIFT"};
inline constexpr std::array<std::string_view, 5> PAYEE_LABELS = {
    "Account name", "Account holder", "Beneficiary name", "Beneficiary", "Payee"};

// One set found in a document, before it is stored.
struct FoundDetails {
    BankDetails details;  // normalised and valid
    int page = 1;         // from 1
    std::string how;      // where it was read, for people
    double confidence = 0;
    std::string source;  // TEMPLATE or FINDER

    friend bool operator==(const FoundDetails&, const FoundDetails&) = default;
};

// One stored set as it may be shown.
struct FoundView {
    int64_t id = 0;
    std::string shown;  // masked
    int page = 1;
    std::string how;
    double confidence = 0;
    std::string source;
    // The opened set, when the caller gave a seal and the value opens.
    std::optional<BankDetails> details;
};

// A template's results of the bank value types ("sort_code",
// "account_number", "iban", "bic", "payee_name"); none without a template.
using BankResults = std::optional<std::vector<extractor::FieldResult>>;

// The sets the document asks to be paid to: the template's set when its
// results make a valid one, else what find() reads. Never both.
std::vector<FoundDetails> read(const parser::ParsedDocument& document,
                               const BankResults& template_results = std::nullopt);

// Every distinct set the label finder reads in the document's text, in
// the order they appear.
std::vector<FoundDetails> find(const parser::ParsedDocument& document);

// The template's sort codes, account numbers and IBANs, every value read
// beside a sort-code or account-number label (paired or not), every IBAN
// on any page, and the pair inside each UK IBAN. An unlabelled number that
// is no IBAN is never in it. Reads only the document.
core::bank_text::Hidden values_to_hide(const parser::ParsedDocument& document,
                                       const BankResults& template_results = std::nullopt);

// The sentence giving bank details beside their label that could not be
// read, when `found` is empty; else none.
std::optional<std::string> unread(const parser::ParsedDocument& document,
                                  const std::vector<FoundDetails>& found);

// What covers drawn over the pages hide or show.
struct Covers {
    std::vector<int> pages;          // pages whose cover hides a found value
    std::vector<BankDetails> shown;  // at most MAX_SHOWN sets only the covers show
    friend bool operator==(const Covers&, const Covers&) = default;
};
// Nothing when `found` is empty.
Covers look_under(const parser::ParsedDocument& document, const std::vector<FoundDetails>& found);

// Replaces the document's one bank reading and its found sets, sealed, in
// one committed unit of work. A database failure leaves the earlier
// reading as it was.
void store(const store::SessionFactory& sessions, const Seal& seal, int64_t attachment_id,
           const std::vector<FoundDetails>& found, const parser::ParsedDocument& document);
// The same inside the caller's unit of work, which it never commits.
void store(store::Session& session, const Seal& seal, int64_t attachment_id,
           const std::vector<FoundDetails>& found, const parser::ParsedDocument& document);

// The stored sets of the document's reading, in the order found (empty
// when it found none), each opened when `opened_with` is given and it
// opens; none when the document has never been read for bank details.
std::optional<std::vector<FoundView>> found_in(const store::SessionFactory& sessions,
                                               int64_t attachment_id,
                                               const Seal* opened_with = nullptr);

struct DocumentDetails {
    int64_t attachment_id = 0;
    std::string filename;
    std::vector<FoundView> sets;  // masked only
};
// Every reading holding at least one set, oldest document first.
std::vector<DocumentDetails> documents_with_details(const store::SessionFactory& sessions);

}  // namespace corvane::quilden
