#pragma once
// Two-person approval of bank details: the switch, the approvers (each a
// name and a salted scrypt hash of a password), their sign-ins, and the
// one-time reset of sets confirmed before confirming needed a sign-in.
//
// Operations given a SessionFactory commit their own unit of work; those
// given a Session work inside the caller's. Every refusal is an
// ApprovalError and changes nothing. Any thread may call these.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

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

class Seal;

inline constexpr std::size_t PASSWORD_MIN = 8;           // characters
inline constexpr std::size_t APPROVER_NAME_LIMIT = 120;  // characters
// The cost new password hashes are made with.
inline constexpr uint64_t PASSWORD_N = 16384;
inline constexpr uint32_t PASSWORD_R = 8;
inline constexpr uint32_t PASSWORD_P = 1;

// The phrases naming a change in the sign-in refusals.
inline constexpr std::string_view ADDING = "adding someone to the list";
inline constexpr std::string_view REMOVING = "removing someone from the list";
inline constexpr std::string_view TURNING_OFF = "turning approval off";
inline constexpr std::string_view APPROVING = "approving bank details";
inline constexpr std::string_view CONFIRMING = "confirming bank details";

inline constexpr std::string_view NO_MATCH_SAID =
    "That name and password do not match an approver.";
inline constexpr std::string_view NO_APPROVER_NAME_SAID = "Give the approver's name.";
inline const std::string SHORT_PASSWORD_SAID =
    "Choose a password of at least " + std::to_string(PASSWORD_MIN) + " characters.";
inline constexpr std::string_view TOO_FEW_LEFT_SAID =
    "That would leave fewer than two people on the list. Turn approval off first, or add someone "
    "else.";
inline constexpr std::string_view TOO_FEW_TO_TURN_ON_SAID =
    "Add at least two people first, so one person cannot confirm and approve alone.";
inline constexpr std::string_view NOT_WAITING_SAID =
    "Those bank details are not waiting for approval.";

class ApprovalError : public core::UserError {
public:
    explicit ApprovalError(const std::string& sentence) : core::UserError(sentence) {}
};

// An approver's name and password given to allow one change; an empty
// name counts as not given.
struct SignIn {
    std::string name;
    std::string password;
};

// Whether approval is on, inside the caller's unit of work.
bool required(store::Session& session);
// Whether approval is on, and the approvers' names in the order added.
std::pair<bool, std::vector<std::string>> approvers(const store::SessionFactory& sessions);

// Names are cleaned as supplier names are (control characters to spaces,
// format characters dropped, whitespace collapsed) and cut to
// APPROVER_NAME_LIMIT. While approval is on, two listed people must allow
// it (one while only one is listed).
void add_approver(const store::SessionFactory& sessions, const Seal& seal, std::string_view name,
                  std::string_view password, std::string_view who,
                  const std::vector<SignIn>& allowed_by = {});
// Needs two people while approval is on (refused outright with two or
// fewer listed), one listed person while off.
void remove_approver(const store::SessionFactory& sessions, const Seal& seal, std::string_view name,
                     std::string_view who, const std::vector<SignIn>& allowed_by = {});
void set_required(const store::SessionFactory& sessions, const Seal& seal, bool on,
                  std::string_view who, const std::vector<SignIn>& allowed_by = {});
// Approves a set awaiting approval; its confirmer cannot.
void approve(const store::SessionFactory& sessions, const Seal& seal, int64_t details_id,
             std::string_view name, std::string_view password, std::string_view who);

// The approver a sign-in belongs to, or ApprovalError. Always runs one
// scrypt derivation, also for an unknown name.
store::Approver signed_in(store::Session& session, const std::optional<SignIn>& given,
                          std::string_view doing);
// The approvers allowing a change: two different ones when `two` is asked
// and two or more are listed, else one; pairs with empty names dropped,
// further pairs ignored.
std::vector<store::Approver> allowing(store::Session& session, const std::vector<SignIn>& given,
                                      std::string_view doing, bool two);

// Writes the pending approval-reset audit entry, if one is pending, inside
// the caller's unit of work.
void record_pending_reset(store::Session& session, const Seal& seal);

// "scrypt$16384$8$1$" + base64 salt + "$" + base64 of the 32-byte result.
std::string hash_password(std::string_view password);
// Whether the password matches a stored hash of any cost within the key
// file's limits; a malformed hash, or one asking for more than those
// limits allow, is no match. Compared in constant time.
bool password_matches(std::string_view stored, std::string_view password);

// The operating system's name for the signed-in account, or "unknown".
std::string signed_in_user();

}  // namespace corvane::quilden
