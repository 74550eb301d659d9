#pragma once
// Wording in a document or an email that ought to make a person pause
// before paying: a request to pay new or changed bank details (the usual
// opening move of invoice fraud), pressure to pay at once, and, for a
// document whose bank details could not be read, the sentence that gives
// them beside their label. Each finding is the sentence it stands in,
// shortened, with long runs of digits hidden (it may hold the new account
// number itself). A phrase with a negation just before it does not count,
// since anti-fraud notices use the same words the other way round.
//
// Matching ignores case; letters, digits and whitespace are Unicode's.
// Pure functions over text; any thread may call them at once.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::quilden {

// A sentence longer than this many characters is given as the matched
// phrase alone between two "…".
inline constexpr std::size_t SENTENCE_LIMIT = 160;
// A negation counts when it stands within this many characters before a
// phrase.
inline constexpr std::size_t NEGATION_REACH = 30;

// True when the subject is about paying, bank details or invoices (whole
// words only: "payroll" is not about paying).
bool about_payment(std::string_view subject);

// The sentence asking to pay new or changed bank details, long digits
// hidden; none when there is none.
std::optional<std::string> change_request(std::string_view text);

// The sentence urging to pay at once, long digits hidden; none when there
// is none.
std::optional<std::string> pressure(std::string_view text);

// For a document whose bank details could not be read: the sentence giving
// a sort code or an IBAN beside its label, every number in it hidden; none
// when there is none, or when the text says it is settled another way (by
// direct debit or card, a credit note, a remittance advice, no payment due).
std::optional<std::string> unread(std::string_view text);

}  // namespace corvane::quilden
