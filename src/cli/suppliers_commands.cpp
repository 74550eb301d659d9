// The `suppliers` group: the supplier register kept from the console. Each
// command reads its arguments, asks the passwords two-person approval
// needs, calls the register's own operations and says what came of them.
#include <sys/stat.h>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/prompt.hpp"
#include "cli/tree.hpp"
#include "cli/views.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "core/logging.hpp"
#include "core/runlock.hpp"
#include "core/text.hpp"
#include "quilden/approval.hpp"
#include "quilden/audit.hpp"
#include "quilden/keyfile.hpp"
#include "quilden/modulus.hpp"
#include "quilden/reading.hpp"
#include "quilden/register.hpp"
#include "quilden/scan.hpp"
#include "quilden/sealing.hpp"
#include "quilden/supplier_file.hpp"
#include "work/steps.hpp"

namespace corvane::cli {

namespace {

namespace fs = std::filesystem;
namespace q = quilden;

// Carries out the supplier commands and, at the end, ties each to its options on the command line.
// Most commands that change the register open the seal, call a quilden operation with the
// signed-in user, and print success only once that call has returned. Refusals travel as
// exceptions, so a command that is refused never reaches its closing message. Approver passwords
// are collected here but handed on as sign-ins, not judged here. The audit listing has its own
// small JSON reader, which must give the same text as detail_shown.
constexpr std::string_view WAITING =
    "They wait for a second person to approve them: 'corvane suppliers approve NUMBER --by "
    "NAME'.";
constexpr std::string_view THREE_PEOPLE =
    "With only two people listed, one leaving or forgetting their password leaves nobody able to "
    "change the list or turn approval off, so list at least three people.";
constexpr std::string_view BY_HELP =
    "Who confirmed them, by name. While approval is on, a name from the approval list, whose "
    "password is asked for.";
constexpr std::string_view ALSO_BY_HELP =
    "A second, different person from the list allowing this: needed while approval is on and "
    "two are listed.";

// Built from q::METHODS, so the help for --method in both bank and verify follows that table when
// a method is added or removed.
std::string method_help() {
    std::string keys;
    for (const q::Method& m : q::METHODS)
        keys += (keys.empty() ? "" : ", ") + std::string(m.key);
    return "How you confirmed them with the supplier: " + keys + ".";
}

// The separator depends on the text so far being non-empty, not on the position. So an empty item
// at the front adds nothing ("" and "a" give "a"), while a later one still gets its separator ("a"
// and "" give "a, "). DetailMembers::append_shown copies this behaviour, so change both together.
std::string joined(const std::vector<std::string>& items, std::string_view between = ", ") {
    std::string all;
    for (const std::string& item : items)
        all += (all.empty() ? "" : std::string(between)) + item;
    return all;
}

// The ending does not depend on the number: 1 and "set" give "1 set(s)".
std::string plural(std::size_t n, std::string_view word) {
    return std::to_string(n) + " " + std::string(word) + "(s)";
}

// A set reads as trusted only with both the verified status and a record of the verification. A
// verified or awaiting set without that record falls through to the last line and reads as seen,
// not verified.
std::string status_phrase(const q::DetailsView& set) {
    if (set.status == store::BankDetailsStatus::verified && set.verification) {
        std::string phrase = "trusted, " + set.verification->said();
        if (set.approved_by)
            phrase += ", approved by " + *set.approved_by;
        return phrase;
    }
    if (set.status == store::BankDetailsStatus::awaiting && set.verification)
        return "waiting for a second person to approve them, " + set.verification->said();
    if (set.status == store::BankDetailsStatus::retired)
        return "retired, no longer used";
    return "seen, not verified";
}

// Throws for an unknown name, so callers can use the returned id without a check. show_supplier
// passes its seal, since it prints the details in full; the other callers need just the id and
// name and leave the pointer null.
q::SupplierView find_supplier(const store::SessionFactory& sessions, const std::string& name,
                              const q::Seal* opened_with = nullptr) {
    std::optional<q::SupplierView> found = q::find(sessions, name, opened_with);
    if (!found)
        throw q::RegisterError("'" + name + "' is not in the register. 'corvane suppliers list' " +
                               "shows who is.");
    return *found;
}

// A secret typed at the console, remembered for scrubbing at once.
std::string password(const std::string& text, bool twice = false,
                     std::function<std::optional<std::string>(const std::string&)> refuse = {}) {
    std::string typed = ask_secret(text, twice, std::move(refuse));
    core::logging::register_secret(typed);
    return typed;
}

// While approval is off there is no sign-in and no prompt, and the name is merely recorded with
// the verification. While it is on, the person named must type their own password.
std::optional<q::SignIn> confirming(const store::SessionFactory& sessions, const std::string& by) {
    if (!q::approvers(sessions).first)
        return std::nullopt;
    return q::SignIn{by, password(by + "'s approver password")};
}

// Gives no, one or two sign-ins, asking for the --by password first. Empty names are skipped, so
// leaving out both options asks nothing. A name that is given is asked for its password even while
// approval is off, as this function does not look at the setting.
std::vector<q::SignIn> allowing(const std::string& by, const std::string& also_by) {
    std::vector<q::SignIn> given;
    for (const std::string* name : {&by, &also_by})
        if (!name->empty())
            given.push_back({*name, password(*name + "'s approver password")});
    return given;
}

// The set numbered `id` as the register shows it now, if it is there.
std::optional<q::DetailsView> set_numbered(const store::SessionFactory& sessions, int64_t id) {
    // A set's number is given without its supplier, so each supplier's sets are searched until one
    // matches. The set is returned by value and outlives the list it was found in.
    for (const q::SupplierView& supplier : q::suppliers(sessions))
        for (const q::DetailsView& set : supplier.details)
            if (set.id == id)
                return set;
    return std::nullopt;
}

// A number that is not in the register counts as not waiting.
bool waiting(const store::SessionFactory& sessions, int64_t id) {
    std::optional<q::DetailsView> set = set_numbered(sessions, id);
    return set && set->status == store::BankDetailsStatus::awaiting;
}

// An empty date means today by this computer's local calendar. The q:: in the calls matters: it
// picks quilden's function and not this helper of the same name.
q::Verification verification(const std::string& method, const std::string& on,
                             const std::string& by) {
    if (on.empty())
        return q::verification(method, core::local_today(), by);
    return q::verification(method, on, by);
}

// ---- the commands ----

int list_suppliers() {
    // No seal is opened here, so the listing prints the shown text of each set and never touches
    // the full details.
    std::vector<q::SupplierView> all = q::suppliers(state().sessions());
    if (all.empty()) {
        out("The register is empty. Add a supplier with 'corvane suppliers add NAME'.");
        return 0;
    }
    for (const q::SupplierView& supplier : all) {
        out(supplier.domains.empty() ? supplier.name
                                     : supplier.name + " (" + joined(supplier.domains) + ")");
        if (supplier.details.empty())
            out("  no bank details yet");
        for (const q::DetailsView& set : supplier.details)
            out("  [" + std::to_string(set.id) + "] " + set.shown + ": " + status_phrase(set));
    }
    return 0;
}

// An empty string or list means the option was not given, and is passed on to the register as it
// is.
struct AddOptions {
    std::string name;
    std::vector<std::string> domains;
    std::string vat, company;
};

int add_supplier(const AddOptions& o) {
    const store::SessionFactory& sessions = state().sessions();
    q::Seal seal = q::open_seal(sessions);
    q::add_supplier(sessions, seal, o.name, q::signed_in_user(), o.domains, o.vat, o.company);
    out("Added " + o.name + ". Add the bank details you pay them with 'corvane suppliers bank'.");
    return 0;
}

int add_domains(const std::string& name, const std::vector<std::string>& domains) {
    const store::SessionFactory& sessions = state().sessions();
    q::Seal seal = q::open_seal(sessions);
    q::SupplierView supplier = find_supplier(sessions, name);
    // The call returns the domains it added. An empty result is not an error: it means there was
    // nothing new, and the message says so.
    std::vector<std::string> added =
        q::add_domains(sessions, seal, supplier.id, domains, q::signed_in_user());
    out(added.empty() ? "Those domains were already there." : "Added " + joined(added) + ".");
    return 0;
}

// method, by and on describe a confirmation that has already taken place. The five fields from
// sort_code to payee go to q::bank_details, in that order.
struct BankOptions {
    std::string name, sort_code, account, iban, bic, payee, method, by, on;
    bool shared = false;
};

int add_bank(const BankOptions& o) {
    const store::SessionFactory& sessions = state().sessions();
    q::Seal seal = q::open_seal(sessions);
    q::SupplierView supplier = find_supplier(sessions, o.name);
    q::BankDetails details = q::bank_details({o.sort_code, o.account, o.iban, o.bic, o.payee});
    std::optional<q::Verification> verified;
    std::optional<q::SignIn> signed_in;
    // Either --method or --by is taken as a claim that the details were confirmed. Both values
    // then go to q::verification together, so a half-given pair is not quietly stored as merely
    // seen. With neither, verified and signed_in stay empty and no password is asked for.
    if (!o.method.empty() || !o.by.empty()) {
        verified = verification(o.method, o.on, o.by);
        signed_in = confirming(sessions, o.by);
    }
    int64_t id = q::add_bank_details(sessions, seal, supplier.id, details, q::signed_in_user(),
                                     q::TYPED, verified, o.shared, signed_in);
    // The set is already in the register at this point. The warning goes to the error output and
    // does not undo or block the addition.
    if (std::optional<std::string> warning = q::warning(q::check_details(details)))
        err("Warning: " + *warning);
    const std::string set = "[" + std::to_string(id) + "] " + details.masked();
    // The set is read back to learn its status, because the same call can leave confirmed details
    // either trusted or waiting for a second person. Without a confirmation, neither of the first
    // two messages applies and the user is told how to verify the set.
    if (verified && waiting(sessions, id))
        out("Added " + set + " for " + supplier.name + ". " + std::string(WAITING));
    else if (verified)
        out("Added and trusted " + set + " for " + supplier.name + ".");
    else
        out("Added " + set + " for " + supplier.name +
            ", as seen but not verified. Once you have confirmed them with the supplier on a "
            "number you already hold, run 'corvane suppliers verify " +
            std::to_string(id) + " --method phone --by NAME'.");
    return 0;
}

int show_supplier(const std::string& name) {
    const store::SessionFactory& sessions = state().sessions();
    q::Seal seal = q::open_seal(sessions);
    // Passing the seal lets the view carry the opened details, which the loop below prints in
    // full.
    q::SupplierView supplier = find_supplier(sessions, name, &seal);
    out(supplier.name);
    if (!supplier.domains.empty())
        out("  Domains: " + joined(supplier.domains));
    if (!supplier.vat_number.empty())
        out("  VAT number: " + supplier.vat_number);
    if (!supplier.company_number.empty())
        out("  Company number: " + supplier.company_number);
    if (supplier.details.empty())
        out("  No bank details yet.");
    // A set that was not opened falls back to its shown text, and the reason follows under its
    // status. The check of the details runs only on a set that was opened, as there is nothing to
    // check otherwise.
    for (const q::DetailsView& set : supplier.details) {
        out("  [" + std::to_string(set.id) + "] " +
            (set.details ? set.details->written() : set.shown));
        out("      " + status_phrase(set));
        if (set.unopened)
            out("      " + std::string(q::UNOPENED_SAID));
        else if (set.details)
            if (std::optional<std::string> warning = q::warning(q::check_details(*set.details)))
                out("      " + *warning);
    }
    return 0;
}

// number starts at 0 only to have a defined value: the NUMBER argument is required and replaces
// it.
struct VerifyOptions {
    int64_t number = 0;
    std::string method, by, on;
};

int verify_set(const VerifyOptions& o) {
    // Built before the seal is opened and before any password, so a method or date that is refused
    // stops the command before the user has typed a secret.
    q::Verification verified = verification(o.method, o.on, o.by);
    const store::SessionFactory& sessions = state().sessions();
    q::Seal seal = q::open_seal(sessions);
    // The password prompt runs while the arguments are evaluated, so q::verify is not entered
    // until the prompt has finished. An exception from the prompt leaves the register unchanged.
    q::verify(sessions, seal, o.number, verified, q::signed_in_user(), confirming(sessions, o.by));
    const std::string number = "[" + std::to_string(o.number) + "]";
    // Read back for the same reason as in add_bank. For a waiting set the message prefers the
    // verification the register holds, and uses the one typed just now only if the view has none.
    std::optional<q::DetailsView> now = set_numbered(sessions, o.number);
    if (now && now->status == store::BankDetailsStatus::awaiting) {
        const q::Verification& recorded = now->verification ? *now->verification : verified;
        out("Confirmed " + number + ", " + recorded.said() + ". " + std::string(WAITING));
    } else {
        out("Trusted " + number + ", " + verified.said() + ".");
    }
    return 0;
}

int export_key(const std::string& file) {
    // An early refusal, so nobody chooses a passphrase for a file that cannot be made. It does not
    // replace the exclusive creation below, which still refuses a file that appears while the
    // passphrase is being typed.
    std::error_code ignored;
    // A dangling link counts as there: creating the file would follow it.
    if (fs::exists(fs::symlink_status(file, ignored)))
        throw q::RegisterError(
            file + " already exists. Choose a new name, so no key file is overwritten.");
    // Too short a passphrase is said at its first entry, not after the repeat.
    std::string passphrase =
        password("A passphrase for the key file, at least " + std::to_string(q::PASSPHRASE_MIN) +
                     " characters",
                 true, [](const std::string& typed) -> std::optional<std::string> {
                     // Returning a text refuses the entry with that message, and returning nothing
                     // accepts it. The minimum here is the same constant that the prompt states.
                     if (core::text::length(typed) < q::PASSPHRASE_MIN)
                         return q::SHORT_PASSPHRASE_SAID;
                     return std::nullopt;
                 });
    const store::SessionFactory& sessions = state().sessions();
    // The whole key file is built in memory first, so a failure in the export happens before there
    // is any file on disk.
    std::string bytes = q::export_key(sessions, passphrase);
    // Lets a Ctrl+C that is already pending stop the command now, before interrupts are held back
    // for the write.
    core::interrupt::check();
    {
        // Made exclusively and owner-only, and never left half written: a
        // Ctrl+C waits for the write, a failure removes what was made.
        core::interrupt::DeferInterrupts whole;
        core::write_file_new(file, bytes, 0600);
    }
    out("Saved the register's key to " + file +
        ". Anyone with the file and its passphrase can read the register's bank details, so "
        "keep both safe, and apart.");
    return 0;
}

int import_key(const std::string& file) {
    // Only a regular file of a key file's size is read: a FIFO or a device
    // would block or never end.
    core::Result<std::string> read = core::read_file_limited(file, q::FILE_LIMIT);
    // Only a refusal means it is no key file; one that cannot be opened is a
    // system error, as the call gives it.
    if (!read && read.error().code.category() == core::read_refusal_category())
        throw q::KeyFileError(q::NOT_KEY_FILE_SAID);
    // Any other read error is thrown here, so the passphrase is asked for only once the file has
    // been read.
    const std::string& bytes = read.value();
    std::string passphrase = password("The key file's passphrase");
    // Unlike the commands that change suppliers, this one opens no seal first: it is the step that
    // gives this computer the key.
    q::import_key(state().sessions(), bytes, passphrase);
    out("This computer now holds the register's key.");
    return 0;
}

void say_approval(bool on) {
    out(on ? "Second-person approval is on." : "Second-person approval is off.");
}

int list_approvers() {
    // The setting and the names are separate: people can be listed while approval is off, so both
    // are printed.
    auto [on, names] = q::approvers(state().sessions());
    say_approval(on);
    out(names.empty() ? "No approvers yet: 'corvane suppliers approver-add NAME'."
                      : "Approvers: " + joined(names) + ".");
    return 0;
}

// Used by both approver-add and approver-remove. name is the person added or removed; by and
// also_by are the people who allow it, and either may be empty.
struct ApproverOptions {
    std::string name, by, also_by;
};

int add_approver(const ApproverOptions& o) {
    // Those who allow the change type their passwords first, and only then is the new approver
    // asked to choose one, typing it twice.
    std::vector<q::SignIn> allowed = allowing(o.by, o.also_by);
    std::string secret = password(o.name + "'s new approver password", true);
    const store::SessionFactory& sessions = state().sessions();
    q::Seal seal = q::open_seal(sessions);
    q::add_approver(sessions, seal, o.name, secret, q::signed_in_user(), allowed);
    out("Added " + o.name + " as an approver.");
    return 0;
}

int remove_approver(const ApproverOptions& o) {
    const store::SessionFactory& sessions = state().sessions();
    q::Seal seal = q::open_seal(sessions);
    // --by is a required option of this command, so a password is asked for here even while
    // approval is off.
    std::vector<q::SignIn> allowed = allowing(o.by, o.also_by);
    q::remove_approver(sessions, seal, o.name, q::signed_in_user(), allowed);
    out("Removed " + o.name + " as an approver.");
    return 0;
}

struct ApprovalOptions {
    std::string setting, by, also_by;
};

int set_approval(const ApprovalOptions& o) {
    // Spaces around the word and capitals do not matter: " ON " becomes "on". Any other word is
    // refused before the seal is opened and before a password is asked for.
    std::string setting = core::text::to_lower(core::text::trim(o.setting));
    if (setting != "on" && setting != "off")
        throw q::RegisterError("Say on or off.");
    const bool on = setting == "on";
    const store::SessionFactory& sessions = state().sessions();
    q::Seal seal = q::open_seal(sessions);
    std::vector<q::SignIn> allowed = allowing(o.by, o.also_by);
    q::set_required(sessions, seal, on, q::signed_in_user(), allowed);
    say_approval(on);
    // The list is read after the change has gone through. Two names give the advice, three do not,
    // and turning approval off never does.
    if (on && q::approvers(sessions).second.size() < 3)
        out(THREE_PEOPLE);
    return 0;
}

int approve_set(int64_t number, const std::string& by) {
    const store::SessionFactory& sessions = state().sessions();
    q::Seal seal = q::open_seal(sessions);
    // Asked for without looking at the approval setting, unlike confirming(): an approval is
    // always made under a name and password.
    std::string secret = password(by + "'s approver password");
    q::approve(sessions, seal, number, by, secret, q::signed_in_user());
    out("Approved [" + std::to_string(number) + "]. It is now trusted.");
    return 0;
}

int retire_set(int64_t number, const std::string& reason) {
    const store::SessionFactory& sessions = state().sessions();
    q::Seal seal = q::open_seal(sessions);
    // No approver sign-in is passed, unlike in verify_set and approve_set: this change takes trust
    // away and does not grant it.
    q::retire(sessions, seal, number, q::signed_in_user(), reason);
    out("Retired [" + std::to_string(number) +
        "]. An invoice asking for payment to it will now be flagged.");
    return 0;
}

int import_file(const std::string& path) {
    // The file is read completely, and the columns found in it are reported, before the register
    // is opened. A user can therefore see how the headings were understood even if the import
    // itself is then refused.
    q::SupplierFile file = q::read_supplier_file(path);
    std::vector<std::string> read;
    // Shows which heading each value was taken from. A value sort_code found under the heading
    // Sort Code reads "sort code from 'Sort Code'".
    for (const auto& [value, heading] : file.columns) {
        std::string words = value;
        std::replace(words.begin(), words.end(), '_', ' ');
        read.push_back(words + " from '" + heading + "'");
    }
    out("Read " + joined(read) + ".");
    if (!file.ignored.empty()) {
        // A heading that ends in a full stop ("Business ID No.") ends the sentence.
        std::string left = joined(file.ignored);
        out("Left alone: " + left + (left.ends_with('.') ? "" : "."));
    }
    const store::SessionFactory& sessions = state().sessions();
    q::Seal seal = q::open_seal(sessions);
    q::Imported done = q::import_rows(sessions, seal, file, q::signed_in_user());
    out("Imported " + plural(done.suppliers, "new supplier") + " and " +
        plural(done.details, "set") + " of bank details from " + file.name + ".");
    // Held sets are stored but not trusted, so the user is told what is left to do. With none
    // held, nothing more is said.
    if (done.held > 0)
        out("Approval is on, so " + plural(done.held, "set") +
            " that said they were confirmed came in as seen, not trusted. Confirm each with "
            "'corvane suppliers verify', signed in with a name from the approval list.");
    return 0;
}

int scan_register() {
    State& s = state();
    // Declared outside the block below so that it outlives the lock: the lock is held while the
    // templates are loaded and the documents scanned, and is released before the results are
    // printed.
    q::ScanResult result;
    {
        core::HeldLock lock = core::hold(s.home(), "suppliers scan");
        const store::SessionFactory& sessions = s.sessions();
        q::Seal seal = q::open_seal(sessions);
        auto [templates, notes] = work::templates_for(s.home());
        // Notes about the templates go to the error output and do not stop the scan.
        for (const std::string& note : notes)
            err(note);
        result = q::scan(sessions, seal, s.home(), templates, q::signed_in_user());
    }
    out("Read " + plural(result.read, "document") + " for bank details; " +
        std::to_string(result.with_details) + " ask to be paid somewhere.");
    if (!result.suppliers_added.empty())
        out("Added " + plural(result.suppliers_added.size(), "supplier") + ": " +
            joined(result.suppliers_added) + ".");
    out("Added " + plural(result.details_added, "set") +
        " of bank details, as seen but not verified; " + std::to_string(result.already_known) +
        " already known.");
    if (!result.for_a_person.empty()) {
        out();
        out("For you to look at:");
        for (const std::string& line : result.for_a_person)
            out("  " + line);
    }
    // The advice depends on sets added by this scan. Sets that were already known do not bring it
    // up again.
    if (result.details_added > 0) {
        out();
        out("Confirm each with the supplier on a number you already hold, then 'corvane "
            "suppliers verify'.");
    }
    return 0;
}

int list_found() {
    // Like list_suppliers, this works from shown text alone and needs no seal.
    std::vector<q::DocumentDetails> documents = q::documents_with_details(state().sessions());
    if (documents.empty()) {
        out("No document read so far gives bank details. 'corvane suppliers scan' reads any not "
            "yet read.");
        return 0;
    }
    for (const q::DocumentDetails& document : documents) {
        out("#" + std::to_string(document.attachment_id) + " " + document.filename);
        for (const q::FoundView& set : document.sets)
            out("  " + set.shown + ": " + set.how);
    }
    return 0;
}

int rename_supplier(const std::string& name, const std::string& new_name) {
    const store::SessionFactory& sessions = state().sessions();
    q::Seal seal = q::open_seal(sessions);
    // The old name serves only to find the supplier. The change itself goes by id.
    q::SupplierView supplier = find_supplier(sessions, name);
    q::rename(sessions, seal, supplier.id, new_name, q::signed_in_user());
    out("Renamed " + name + " to " + new_name + ".");
    return 0;
}

// Picks the note for one audit entry: shown, else name, else the domains joined. A member that is
// empty or not a string is passed over, so an empty shown with the name "A" gives "A". Anything
// else gives an empty text, which means no note. DetailMembers::append_shown must make the same
// choices, because which of the two runs depends only on how the JSON is written.
std::string detail_shown(const core::json::Json& detail) {
    for (const char* key : {"shown", "name"})
        if (auto it = detail.find(key);
            it != detail.end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
    if (auto it = detail.find("domains"); it != detail.end() && it->is_array()) {
        std::vector<std::string> domains;
        for (const core::json::Json& d : *it)
            if (d.is_string())
                domains.push_back(d.get<std::string>());
        return joined(domains);
    }
    return {};
}

// A quick reader of the detail texts the register writes: one JSON object,
// compact, its strings without escapes. It finds the members the listing
// shows without building the detail, and gives up (false) on any text of
// another shape, which is then parsed whole; so whatever it accepts is
// JSON the parser reads alike (valid UTF-8 checked first, nothing nested
// deeper than the parser allows, numbers plain and short enough to be
// finite), and duplicate keys count by their last value as there.
class DetailMembers {
public:
    // Keeps a view, not a copy. The text has to outlive this object and the three member views,
    // which point into it.
    explicit DetailMembers(std::string_view text) : m_text(text) {}

    // value(0) would also accept a bare string or list, so the opening brace is checked first. The
    // end position must match the length as well: a single space after the closing brace is enough
    // to send the text to the parser. After false, the member views may be partly filled and must
    // not be used.
    bool read() {
        if (m_text.empty() || m_text.front() != '{' || !core::text::is_valid_utf8(m_text))
            return false;
        return value(0) && m_at == m_text.size();
    }
    // The last value of each top-level member the listing looks at, as
    // JSON text (empty when absent).
    std::string_view shown, name, domains;

    // What detail_shown() gives for the parsed detail, appended.
    void append_shown(std::string& out) const {
        // Two characters are just the quotes, so a string must be longer than that to count as
        // non-empty.
        for (std::string_view text : {shown, name})
            if (text.size() > 2 && text.front() == '"') {
                // Drops the quotes: for "ab" with its quotes the size is 4, and 2 characters are
                // taken from position 1. No unescaping is needed, since string() refuses a
                // backslash.
                out.append(text.substr(1, text.size() - 2));
                return;
            }
        if (domains.empty() || domains.front() != '[')
            return;
        // Read once already: its direct string elements, joined.
        DetailMembers inner(domains);
        // Starts behind the opening bracket. The list passed the same checks in read(), so after
        // each value there is a comma or the closing bracket, and the indexing below stays inside
        // the text. For ["a","b"] the first item ends at 4, on the comma, and the second at 8, on
        // the bracket, which gives "a, b".
        inner.m_at = 1;
        bool any = false;
        while (inner.m_at < domains.size() && domains[inner.m_at] != ']') {
            std::size_t start = inner.m_at;
            // Started at depth 1, so an object inside the list is at depth 2 and its members are
            // not recorded. The result can be ignored because the same text was accepted once, at
            // a greater depth.
            inner.value(1);
            std::string_view item = domains.substr(start, inner.m_at - start);
            if (item.front() == '"') {
                if (any)
                    out += ", ";
                out.append(item.substr(1, item.size() - 2));
                // Turns true only with the first non-empty string, which repeats the rule in
                // joined(): ["","a"] gives "a" without a leading separator. Items that are not
                // strings are skipped, as detail_shown does.
                any = any || item.size() > 2;
            }
            if (domains[inner.m_at] == ',')
                ++inner.m_at;
        }
    }

private:
    static constexpr std::size_t MAX_DEPTH = 64;    // as core::json::parse allows
    static constexpr std::size_t MAX_NUMBER = 300;  // characters: finite as a double

    // False at the end of the text, so callers can test for a character without a bounds check of
    // their own.
    bool at(char c) const { return m_at < m_text.size() && m_text[m_at] == c; }
    // Moves on only after a full match. Near the end of the text substr returns fewer characters,
    // so a cut-off "tru" does not match "true".
    bool word(std::string_view w) {
        if (m_text.substr(m_at, w.size()) != w)
            return false;
        m_at += w.size();
        return true;
    }
    // Expects m_at on the opening quote and leaves it just behind the closing one. A backslash, a
    // control character or a missing closing quote gives the text up. Refusing backslashes is what
    // allows the raw characters between the quotes to be used as the value.
    bool string() {
        ++m_at;  // the opening quote
        while (m_at < m_text.size()) {
            // The cast matters where char is signed: a byte of a multi-byte UTF-8 character would
            // be negative there, fall under 0x20 and be taken for a control character.
            auto c = static_cast<unsigned char>(m_text[m_at++]);
            if (c == '"')
                return true;
            if (c < 0x20 || c == '\\')
                return false;
        }
        return false;
    }
    bool number() {
        std::size_t start = m_at;
        if (at('-'))
            ++m_at;
        auto digits = [this] {
            std::size_t from = m_at;
            while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
                ++m_at;
            return m_at - from;
        };
        // JSON allows no digits after a leading zero. For 01 only the 0 is consumed, and
        // structure() then refuses the 1 because it is neither a comma nor a closing bracket.
        if (at('0'))
            ++m_at;
        else if (digits() == 0)
            return false;
        if (at('.')) {
            ++m_at;
            if (digits() == 0)
                return false;
        }
        // A number with an exponent is left to the parser: in 1e5 the reading stops at the e, and
        // the result is false.
        return m_at - start <= MAX_NUMBER && !at('e') && !at('E');
    }
    // depth is the level of the structure around the value, 0 for the outermost value. On success
    // m_at stands just behind the value, which structure() relies on to cut out the member's text.
    bool value(std::size_t depth) {
        if (m_at >= m_text.size())
            return false;
        switch (m_text[m_at]) {
            case '"':
                return string();
            case '{':
            case '[':
                return structure(depth + 1);
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                // Other characters end up here too. A space or a stray letter has no digits, so
                // number() refuses it; this is how text with spaces between its parts is given up.
                return number();
        }
    }
    // Expects m_at on the opening bracket. The outermost structure has depth 1, so 64 levels are
    // accepted and the 65th is refused, which also bounds the recursion.
    bool structure(std::size_t depth) {
        if (depth > MAX_DEPTH)
            return false;
        const bool object = m_text[m_at] == '{';
        const char close = object ? '}' : ']';
        ++m_at;
        // The empty structure is handled ahead of the loop, which expects a value after each
        // comma. That way {} is accepted while [1,] is not: after the comma the closing bracket
        // reaches number(), which finds no digits.
        if (at(close)) {
            ++m_at;
            return true;
        }
        for (;;) {
            std::string_view key;
            if (object) {
                std::size_t start = m_at;
                if (!at('"') || !string() || !at(':'))
                    return false;
                // start is on the opening quote and m_at just behind the closing one, so the two
                // quotes are taken off the length. For a key "name" starting at 1, m_at is 7 and
                // the length is 7 - 1 - 2 = 4. The colon has been tested but not yet passed.
                key = m_text.substr(start + 1, m_at - start - 2);
                ++m_at;
            }
            std::size_t start = m_at;
            if (!value(depth))
                return false;
            // Only members of the outermost object are recorded. A "name" inside a nested object
            // is read past.
            if (object && depth == 1) {
                std::string_view found = m_text.substr(start, m_at - start);
                if (key == "shown")
                    shown = found;
                else if (key == "name")
                    name = found;
                else if (key == "domains")
                    domains = found;
            }
            if (at(close)) {
                ++m_at;
                return true;
            }
            if (!at(','))
                return false;
            ++m_at;
        }
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

// The note after an entry's subject, as detail_shown() gives it for the
// detail read as quilden::entries() reads it.
void append_detail_shown(std::string& out, std::string_view detail_text) {
    // The separator is written first and taken back if no note follows, which avoids a temporary
    // string. With 40 characters before, the size becomes 42; if it is still 42 at the end, the
    // text is cut back to 40.
    const std::size_t before = out.size();
    out += ": ";
    DetailMembers members(detail_text);
    // The text must be read to its end before anything is appended, since a failure halfway can
    // leave some members set. Text that is not a JSON object even for the parser adds no note.
    if (members.read()) {
        members.append_shown(out);
    } else {
        std::optional<core::json::Json> detail = core::json::parse(detail_text);
        out += detail && detail->is_object() ? detail_shown(*detail) : std::string();
    }
    if (out.size() == before + 2)
        out.resize(before);
}

int show_audit() {
    const store::SessionFactory& sessions = state().sessions();
    q::Seal seal = q::open_seal(sessions);
    // One write for the whole listing, and the time zone read once.
    const LocalClock clock;
    std::string text;
    std::size_t count = 0;
    std::vector<std::string> problems;
    {
        // The session lives only in this block, so it is given back before the listing is printed.
        // The callback appends one line per entry and counts it.
        store::Session session = sessions.reading();
        problems = q::read_and_check(session, seal, [&](const q::StoredEntry& entry) {
            ++count;
            clock.append(text, entry.at, "%d %b %Y %H:%M:%S");
            for (std::string_view field : {entry.who, entry.action, entry.subject}) {
                text += "  ";
                text += field;
            }
            append_detail_shown(text, entry.detail_text);
            text.push_back('\n');
        });
    }
    // The listing is printed even when problems were found, so the entries can still be looked at.
    // The problems follow on the error output, and the exit code 1 lets a script notice them.
    out_text(text);
    if (!problems.empty()) {
        for (const std::string& problem : problems)
            err(problem);
        err("The audit log has been changed since it was written. Do not rely on the register "
            "until you know why.");
        return 1;
    }
    out("The audit log is whole: " + std::to_string(count) + (count == 1 ? " entry" : " entries") +
        ", none changed.");
    return 0;
}

// A FILE that may be new but is never a folder.
const CLI::Validator NOT_A_FOLDER(
    [](std::string& path) -> std::string {
        // An empty result accepts the path and a text refuses it. A path that does not exist, or
        // that cannot be looked up, is not a directory and passes; export_key deals with what is
        // there.
        std::error_code ignored;
        if (fs::is_directory(path, ignored))
            return "File '" + path + "' is a directory.";
        return {};
    },
    "FILE");

}  // namespace

// Here c stands for the command being described and is reused for each one, so options must be
// added before the next add_command call replaces it.
void add_suppliers_group(Tree& tree) {
    CLI::App* group =
        add_group(tree, "suppliers",
                  "The supplier register: who you pay, and the bank details you trust for each.",
                  Alone::help);

    // A command without arguments passes its function directly. The others pass a lambda that
    // reads the values the parser has stored.
    add_command(tree, *group, "list",
                "Every supplier in the register, with its bank details masked.", list_suppliers);

    // The options are held in a shared_ptr because CLI11 keeps references to the fields and fills
    // them during parsing, after this function has returned. The copy captured by the lambda keeps
    // them alive; plain locals would be gone by then. The same pattern is used for every command
    // with arguments.
    auto add = std::make_shared<AddOptions>();
    CLI::App* c = add_command(tree, *group, "add", "Add a supplier to the register.",
                              [add] { return add_supplier(*add); });
    c->add_option("NAME", add->name, "The supplier's name, as you know them.")->required();
    // A list option would otherwise go on taking the words that follow it. With one value per
    // --domain, a NAME written after the option is still read as the name.
    c->add_option("--domain", add->domains, "An email domain they write from. Repeat for more.")
        ->allow_extra_args(false);
    c->add_option("--vat", add->vat, "Their VAT number.");
    c->add_option("--company", add->company, "Their company number.");

    // first is the supplier's name and second the domains. NAME is declared first, so it takes the
    // first word and DOMAINS the rest.
    auto domains = std::make_shared<std::pair<std::string, std::vector<std::string>>>();
    c = add_command(tree, *group, "domain", "Add email domains a supplier writes from.",
                    [domains] { return add_domains(domains->first, domains->second); });
    c->add_option("NAME", domains->first, "The supplier.")->required();
    c->add_option("DOMAINS", domains->second, "Email domains they write from.")->required();

    auto bank = std::make_shared<BankOptions>();
    c = add_command(
        tree, *group, "bank",
        "Add bank details a supplier uses. They are trusted only once you say how you confirmed "
        "them.",
        [bank] { return add_bank(*bank); });
    c->add_option("NAME", bank->name, "The supplier.")->required();
    c->add_option("--sort-code", bank->sort_code, "A UK sort code, such as 12-34-56.");
    c->add_option("--account", bank->account, "A UK account number.");
    c->add_option("--iban", bank->iban,
                  "An IBAN, for an account abroad or instead of the UK details.");
    c->add_option("--bic", bank->bic, "The BIC that goes with the IBAN.");
    c->add_option("--payee", bank->payee, "The name on the account.");
    // Optional here, unlike in verify: without --method and --by, add_bank stores the set as seen.
    c->add_option("--method", bank->method, method_help());
    c->add_option("--by", bank->by, std::string(BY_HELP));
    c->add_option("--on", bank->on, "The day they were confirmed, YYYY-MM-DD. Today if left out.");
    c->add_flag("--shared", bank->shared, "Another supplier is really paid into this account too.");

    auto show = std::make_shared<std::string>();
    c = add_command(tree, *group, "show",
                    "A supplier's bank details in full, to read back to them when you confirm "
                    "them.",
                    [show] { return show_supplier(*show); });
    c->add_option("NAME", *show, "The supplier.")->required();

    auto verify = std::make_shared<VerifyOptions>();
    c = add_command(tree, *group, "verify",
                    "Trust a set of bank details, recording how they were confirmed with the "
                    "supplier.",
                    [verify] { return verify_set(*verify); });
    c->add_option("NUMBER", verify->number,
                  "The bank details' number, shown in brackets by 'suppliers list'.")
        ->required();
    c->add_option("--method", verify->method, method_help())->required();
    c->add_option("--by", verify->by, std::string(BY_HELP))->required();
    c->add_option("--on", verify->on,
                  "The day they were confirmed, YYYY-MM-DD. Today if left out.");

    auto key_out = std::make_shared<std::string>();
    c = add_command(tree, *group, "key-export",
                    "Save the register's key to a file, under a passphrase, to use on another "
                    "computer or keep safe.",
                    [key_out] { return export_key(*key_out); });
    // CLI::ExistingFile, used for key-import, would not do here, because the file normally does
    // not exist yet.
    c->add_option("FILE", *key_out, "Where to save the key file.")->required()->check(NOT_A_FOLDER);

    auto key_in = std::make_shared<std::string>();
    c = add_command(tree, *group, "key-import",
                    "Use a register key saved on another computer, so this one can read and add "
                    "to the same register.",
                    [key_in] { return import_key(*key_in); });
    c->add_option("FILE", *key_in, "A key file saved with key-export.")
        ->required()
        ->check(CLI::ExistingFile);

    add_command(tree, *group, "approvers",
                "Whether a second person must approve newly trusted bank details, and who may "
                "approve",
                list_approvers);

    auto approver_add = std::make_shared<ApproverOptions>();
    c = add_command(
        tree, *group, "approver-add",
        "Add someone who may confirm and approve bank details. They choose their own password",
        [approver_add] { return add_approver(*approver_add); },
        "While approval is on, two different people from the list must allow it. One person "
        "holding two entries in the list defeats the control.");
    c->add_option("NAME", approver_add->name, "The approver's name.")->required();
    // Not required, because the first approver is added when nobody is on the list to allow it.
    c->add_option("--by", approver_add->by,
                  "Someone on the list allowing this, needed while approval is on.");
    c->add_option("--also-by", approver_add->also_by, std::string(ALSO_BY_HELP));

    // A separate object from the one for approver-add, though the type is the same, so the options
    // of the two commands never mix.
    auto approver_remove = std::make_shared<ApproverOptions>();
    c = add_command(
        tree, *group, "approver-remove", "Remove someone from the list, allowed by their password.",
        [approver_remove] { return remove_approver(*approver_remove); },
        "While approval is on, two different people from the list must allow it, and "
        "at least two must remain.");
    c->add_option("NAME", approver_remove->name, "The approver to remove.")->required();
    c->add_option("--by", approver_remove->by,
                  "Someone on the list allowing this: the one removed, or another.")
        ->required();
    c->add_option("--also-by", approver_remove->also_by, std::string(ALSO_BY_HELP));

    auto approval = std::make_shared<ApprovalOptions>();
    c = add_command(
        tree, *group, "approval", "Turn second-person approval on or off",
        [approval] { return set_approval(*approval); },
        "Two different people, each with their own password, are needed to confirm and approve "
        "new bank details, and two to change who can. Turning it on needs two people on the list; "
        "turning it off needs two of them to allow it. One person holding two entries in the list "
        "defeats it. With only two people listed, one leaving or forgetting their password leaves "
        "nobody able to change the list or turn approval off, so list at least three.");
    c->add_option("SETTING", approval->setting, "on, or off.")->required();
    c->add_option("--by", approval->by, "Someone on the list allowing it to be turned off.");
    c->add_option("--also-by", approval->also_by, std::string(ALSO_BY_HELP));

    // first is the number of the set and second the approver's name.
    auto approve = std::make_shared<std::pair<int64_t, std::string>>();
    c = add_command(tree, *group, "approve",
                    "Approve bank details waiting for a second person, so they are trusted.",
                    [approve] { return approve_set(approve->first, approve->second); });
    c->add_option("NUMBER", approve->first,
                  "The bank details' number, shown in brackets by 'suppliers list'.")
        ->required();
    c->add_option("--by", approve->second,
                  "A person from the list, other than the one who confirmed the details.")
        ->required();

    // first is the number of the set and second the reason, which is passed on to the register.
    auto retire = std::make_shared<std::pair<int64_t, std::string>>();
    c = add_command(tree, *group, "retire",
                    "Stop trusting a set of bank details, such as a closed account. The record is "
                    "kept.",
                    [retire] { return retire_set(retire->first, retire->second); });
    c->add_option("NUMBER", retire->first,
                  "The bank details' number, shown in brackets by 'suppliers list'.")
        ->required();
    c->add_option("--reason", retire->second, "Why they are no longer used.")->required();

    auto import = std::make_shared<std::string>();
    c = add_command(
        tree, *group, "import",
        "Add suppliers and bank details from a CSV file: all of it, or none if any row is wrong.",
        [import] { return import_file(*import); },
        "Columns are found by their headings, so a supplier list exported from bookkeeping "
        "software will do: a column naming the supplier, and any of its email addresses or "
        "domains, sort code, account number, IBAN, BIC, name on the account, VAT number and "
        "company number. Details are trusted only on rows with verified_method, verified_on and "
        "verified_by saying how, when and by whom they were confirmed. While second-person "
        "approval is on, those rows come in as seen instead, because a name in a file is not a "
        "sign-in.");
    c->add_option("PATH", *import, "A CSV file with a column naming the supplier.")
        ->required()
        ->check(CLI::ExistingFile);

    add_command(tree, *group, "scan",
                "Build the register from invoices already collected. New details go in as seen, "
                "not verified.",
                scan_register);
    add_command(tree, *group, "found",
                "The bank details each collected document asks to be paid to, masked.", list_found);

    auto rename = std::make_shared<std::pair<std::string, std::string>>();
    c = add_command(tree, *group, "rename", "Give a supplier the name you know them by.",
                    [rename] { return rename_supplier(rename->first, rename->second); });
    c->add_option("NAME", rename->first, "The supplier's name now.")->required();
    c->add_option("NEW_NAME", rename->second, "The name to give it.")->required();

    add_command(tree, *group, "audit",
                "Every change to the register, oldest first, and whether the log has been "
                "tampered with.",
                show_audit);
}

}  // namespace corvane::cli
