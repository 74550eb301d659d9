#pragma once
// Two-person approval of bank details: the switch, the approvers, and the
// one-time reset of sets confirmed before confirming needed a sign-in.

#include <string_view>

#include "store/database.hpp"

namespace corvane::quilden {

// `meta` keys: approval is on while REQUIRED_KEY exists; RESET_PENDING_KEY
// holds the JSON list of the ids of sets sent back to "seen" whose audit
// entry is still to be written.
inline constexpr std::string_view REQUIRED_KEY = "approval_required";
inline constexpr std::string_view RESET_PENDING_KEY = "approval_reset_pending";

// Inside the caller's unit of work, which it never commits (the schema
// migration does): every `bank_details` row whose status is "awaiting"
// becomes "seen" with its verified method, day and confirmer cleared, and
// their ids are stored as a JSON list under RESET_PENDING_KEY. Does nothing
// when none is awaiting. When this computer holds the register's key (its
// seal's check value equals the recorded one) the "approval reset" audit
// entry is recorded at once and the pending row deleted; otherwise (no key
// kept, another key, no check value recorded, a credential store that
// cannot be reached) the entry is left pending for the register's next use
// and the call never fails for want of the key. Database errors pass on.
void send_back_waiting(store::Session& session);

}  // namespace corvane::quilden
