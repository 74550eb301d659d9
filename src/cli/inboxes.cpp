// `setup` and the `inbox` group: connecting mail inboxes and looking after
// them. What an inbox signs in with goes only to the keychain; the settings
// file gets the rest.
#include <charconv>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/prompt.hpp"
#include "cli/tree.hpp"
#include "connectors/imap.hpp"
#include "connectors/login.hpp"
#include "connectors/microsoft.hpp"
#include "connectors/providers.hpp"
#include "core/branding.hpp"
#include "core/clock.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"

namespace corvane::cli {

namespace {

namespace microsoft = connectors::microsoft;
namespace keychain = core::keychain;
namespace text = core::text;

// A refusal of an answer: the sentence is shown and the question asked again.
struct Refused {
    // Printed as it stands by whichever loop catches it, so it has to read as a full sentence to
    // the person typing.
    std::string sentence;
};

// Takes the raw answer and either gives the value or throws Refused. Trimming is left to each
// parse.
template <typename T>
using Parse = std::function<T(const std::string&)>;

// Asks until `parse` takes the answer; the default is shown only when not empty.
template <typename T>
T prompt_valid(const std::string& text, const std::string& default_value, const Parse<T>& parse) {
    Question q{text, default_value};
    q.show_default = !default_value.empty();
    for (;;) {
        try {
            // Only a Refused leads to another round. Anything else thrown by ask or by the parse
            // leaves the loop and ends the command.
            return parse(ask(q));
        } catch (const Refused& r) {
            out(r.sentence);
        }
    }
}

// The answer is trimmed and put in lower case before it is compared, so the choices must be lower
// case themselves: with "a" and "b", the answer " B " gives "b". Anything else is met with "Choose
// a or b." and the same question.
std::string prompt_choice(const std::string& text, const std::vector<std::string>& choices,
                          const std::string& default_value) {
    std::string joined;
    for (const std::string& choice : choices)
        joined += (joined.empty() ? "" : " or ") + choice;
    for (;;) {
        std::string answer =
            text::ascii_lower(text::trim(ask(text + " (" + joined + ")", default_value)));
        for (const std::string& choice : choices)
            if (answer == choice)
                return choice;
        out("Choose " + joined + ".");
    }
}

// Asked only for a port other than 993, where STARTTLS is the usual choice.
core::Security prompt_security() {
    const std::string starttls(core::word(core::Security::starttls));
    const std::string tls(core::word(core::Security::tls));
    // The dereference relies on prompt_choice giving back one of the two words passed in. Both
    // come from core::word, so from_word can read either of them back.
    return *core::from_word<core::Security>(prompt_choice("Security", {starttls, tls}, starttls));
}

// Blank pieces are dropped: " a, ,b " gives "a" and "b", and a blank answer gives an empty list,
// which describe_filters treats as no filter.
std::vector<std::string> split_answer(const std::string& answer) {
    std::vector<std::string> pieces;
    for (const std::string& piece : text::split(answer, ',')) {
        std::string trimmed = text::trim(piece);
        if (!trimmed.empty())
            pieces.push_back(std::move(trimmed));
    }
    return pieces;
}

// The trimmed name is both what is checked and what is returned. A name already in use is not
// refused here; setup hands the finished inbox to upsert_inbox.
std::string check_inbox_name(const std::string& answer) {
    std::string name = text::trim(answer);
    if (!core::matches_inbox_name(name))
        throw Refused{"Use up to " + std::to_string(core::INBOX_NAME_LIMIT) +
                      " letters, digits, dots, dashes or underscores, starting with a letter or "
                      "digit."};
    return name;
}

// A blank answer means no date limit and is accepted as nullopt. An answer that is there but
// cannot be read is refused, so a typing slip is not taken for "no limit".
std::optional<core::Date> parse_optional_date(const std::string& answer) {
    std::string trimmed = text::trim(answer);
    if (trimmed.empty())
        return std::nullopt;
    if (auto date = core::read_iso_date(trimmed))
        return date;
    throw Refused{"Write the date as YYYY-MM-DD, for example 2026-01-31."};
}

// The settings' sentence about one answer, said to the person typing it:
// without the inbox it is about, which they are naming just now.
std::string answer_refusal(std::string sentence, const std::string& name) {
    // For an inbox named work, "inbox 'work': port is wrong" becomes "Port is wrong". A sentence
    // without this lead keeps all its words.
    const std::string lead = "inbox '" + name + "': ";
    if (sentence.starts_with(lead))
        sentence.erase(0, lead.size());
    // The check for empty comes first because the erase may have left nothing. Only a to z are
    // raised; a sentence that starts with a digit, a quote or a non-ASCII letter stays as it is.
    if (!sentence.empty() && sentence[0] >= 'a' && sentence[0] <= 'z')
        sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
    return sentence;
}

// Checks an answer as the settings will check the whole inbox, so it is
// asked again at once: `trial` is the inbox so far with the answer in it,
// its questions not asked yet holding their defaults.
void check_answer(const core::InboxConfig& trial) {
    try {
        core::validate_inbox(trial);
    } catch (const core::ConfigError& e) {
        // Turned into a Refused because the asking loops catch only that. Left as a ConfigError it
        // would end the command instead of asking again.
        throw Refused{answer_refusal(e.what(), trial.name)};
    }
}

// A parse for prompt_valid: the answer, trimmed (`blank` when nothing is
// left), checked in its field of the inbox so far.
Parse<std::string> checked_field(const core::InboxConfig& inbox,
                                 std::string core::InboxConfig::*field,
                                 const std::string& blank = {}) {
    // The inbox is held by reference, so it must outlive the parse, and the parse sees the fields
    // filled in up to the moment it runs. The answer is tried in a copy, so a refused one leaves
    // the real inbox untouched.
    return [&inbox, field, blank](const std::string& answer) {
        core::InboxConfig trial = inbox;
        trial.*field = text::trim(answer);
        // For the folder, an answer of spaces becomes "INBOX". Where no `blank` was given the
        // field stays empty, and validate_inbox decides whether that will do.
        if ((trial.*field).empty())
            trial.*field = blank;
        check_answer(trial);
        return trial.*field;
    };
}

// The address the inbox is for: the default username, and where the
// server and the provider are guessed from.
std::string ask_address() {
    for (;;) {
        std::string address = text::trim(ask("Email address"));
        // front() is reached only when an '@' was found, so it is not called on an empty string.
        // "@example.com" fails here, while "a@" passes and is left to check_sender.
        bool whole = address.find('@') != std::string::npos && address.front() != '@';
        try {
            core::check_sender(address, "address");
        } catch (const core::ConfigError&) {
            // The sentence of check_sender is dropped: whichever check failed, the person gets the
            // one sentence below.
            whole = false;
        }
        if (whole)
            return address;
        out("Write the whole email address, such as accounts@example.com.");
    }
}

// Has its own loop instead of using prompt_valid because the two refusals go to different places:
// text that is no number is reported through err, a number the settings refuse through out.
int prompt_port(const core::InboxConfig& inbox, int default_port) {
    for (;;) {
        std::string answer = text::trim(ask("Port", std::to_string(default_port)));
        core::InboxConfig trial = inbox;
        // The number must take up the whole answer: "993x" stops at the x and is refused, as are a
        // blank answer, "+993" and a number too big for an int. "-1" does parse, and is left to
        // check_answer.
        auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), trial.port);
        if (ec != std::errc() || end != answer.data() + answer.size()) {
            err("Error: '" + answer + "' is not a valid integer.");
            continue;
        }
        try {
            check_answer(trial);
            return trial.port;
        } catch (const Refused& r) {
            out(r.sentence);
        }
    }
}

// Signs in and opens the folder read-only, then lets go; ImapError on failure.
void test_connection(const core::InboxConfig& inbox, const std::string& secret) {
    // `secret` is an app password or a Microsoft access token. Callers set inbox.auth to match it
    // before they call.
    connectors::ImapConnection connection(inbox, secret);
    connection.connect();
    connection.open_folder(inbox.folder, true);
    connection.close();
}

// What `inbox test` says when nothing is kept to sign in with, without its full stop.
std::string nothing_saved(const core::InboxConfig& inbox) {
    // The advice differs because a Microsoft inbox has a command of its own for signing in again,
    // while an app password is asked for only in setup.
    if (inbox.auth == core::Auth::microsoft)
        return "'" + inbox.name + "' is not signed in to Microsoft. Run 'corvane inbox sign-in " +
               inbox.name + "'";
    return "No app password is stored for '" + inbox.name +
           "'. Run 'corvane setup' to add it again";
}

// Gives one line for each filter that is set, with list items joined as "a, b". The result is
// never empty, so a listing shows something for an inbox without filters too.
std::vector<std::string> describe_filters(const core::Filters& f) {
    auto joined = [](const std::vector<std::string>& items) {
        std::string all;
        for (const std::string& item : items)
            all += (all.empty() ? "" : ", ") + item;
        return all;
    };
    std::vector<std::string> lines;
    if (!f.senders.empty())
        lines.push_back("from: " + joined(f.senders));
    if (!f.subject_contains.empty())
        lines.push_back("subject contains: " + joined(f.subject_contains));
    // The first day is included and the last is not: since 2026-01-01 and before 2026-02-01
    // together cover January. setup asks only for the first of the two.
    if (f.since)
        lines.push_back("received on or after " + core::iso_date(*f.since));
    if (f.before)
        lines.push_back("received before " + core::iso_date(*f.before));
    if (lines.empty())
        lines.push_back("no filters: every message with a PDF");
    return lines;
}

// A failed test of an inbox: "Could not connect: " and the error's
// sentence, unless the sentence says so itself ("Could not connect to ...").
std::string could_not_connect(const connectors::ImapError& e) {
    std::string sentence = e.what();
    // Without this check the person would read "Could not connect: Could not connect to ...".
    if (sentence.starts_with("Could not connect"))
        return sentence;
    return "Could not connect: " + sentence;
}

// After a failed test: whether to keep the settings anyway.
bool save_anyway(const connectors::ImapError& e) {
    out(could_not_connect(e));
    // The default is no. Both callers stop on false before they have written to the keychain or
    // the settings.
    return confirm("Save these settings anyway?", false);
}

// Signs the inbox in with Microsoft and tries its folder; gives the inbox
// with the address Microsoft signed in as, or none when the person chose
// not to keep it after a failed test. Nothing is kept before the end.
std::optional<core::InboxConfig> sign_in_with_microsoft(core::InboxConfig inbox) {
    out();
    out("Opening your browser to sign in to Microsoft. The Veltrane asks to read mail over IMAP "
        "and nothing else.");
    // The username is passed in as the address to sign in with, but the grant says which address
    // was really used.
    microsoft::Grant grant =
        microsoft::sign_in(inbox.username, [](const std::string& line) { out(line); });
    // Set before the test, because the access token belongs to this address and the two are used
    // together to sign in.
    inbox.username = grant.address;
    try {
        test_connection(inbox, grant.access_token);
        out("Signed in as " + grant.address + ", and opened '" + inbox.folder + "'.");
    } catch (const connectors::ImapError& e) {
        if (!save_anyway(e))
            return std::nullopt;
    }
    // The new sign-in is saved before the old app password is deleted, so if saving throws, the
    // password is still there.
    microsoft::save(inbox.name, grant);
    keychain::delete_entry(keychain::imap_password_key(inbox.name));
    return inbox;
}

// Gathers every answer in `inbox` first and writes nothing until the questions and the connection
// test are over. Breaking off earlier, or declining to save after a failed test, leaves the
// keychain and the settings as they were; declining gives exit code 1.
int setup() {
    State& s = state();
    out(std::string(core::PRODUCT_NAME) + " setup");
    out("What the inbox signs in with is kept in your system keychain. It is never written to "
        "the settings file.");
    out();

    const std::string address = ask_address();
    // May be none for an unknown address. When there is one it sets the default answer about
    // Microsoft, the note shown and the port offered.
    const std::optional<connectors::Provider> provider = connectors::for_address(address);
    bool with_microsoft = false;
    // In a build that cannot sign in with Microsoft the question is skipped and the app password
    // path is taken.
    if (microsoft::available())
        with_microsoft = confirm(
            "Sign in with Microsoft instead of an app password? It is the better choice for "
            "Microsoft 365 and Outlook.com mailboxes.",
            provider && provider->microsoft);
    if (provider && !provider->note.empty() && !with_microsoft)
        out(provider->note);

    core::InboxConfig inbox;
    inbox.name =
        prompt_valid<std::string>("A short name for this inbox",
                                  core::suggest_inbox_name(s.config(), address), check_inbox_name);
    // What is not asked yet holds its default, so each answer is checked alone.
    inbox.host = connectors::guess_host(address);
    inbox.username = address;
    std::string password;
    if (with_microsoft) {
        // The server, port and security are fixed for Microsoft, so none of them is asked.
        inbox.host = microsoft::IMAP_HOST;
        inbox.port = microsoft::IMAP_PORT;
        inbox.security = core::Security::tls;
        inbox.username = address;
        inbox.auth = core::Auth::microsoft;
    } else {
        // Each answer is stored before the next question, so the next trial is checked together
        // with it. The default offered here is the host guessed from the address.
        inbox.host = prompt_valid<std::string>("IMAP server", inbox.host,
                                               checked_field(inbox, &core::InboxConfig::host));
        inbox.port = prompt_port(inbox, provider ? provider->port : 993);
        // Port 993 means TLS without a question. For another port, such as 143, the person
        // chooses. The port must be known first, so this order matters.
        inbox.security = inbox.port == 993 ? core::Security::tls : prompt_security();
        inbox.username = prompt_valid<std::string>(
            "Username", address, checked_field(inbox, &core::InboxConfig::username));
        password = ask_secret("App password");
        // Registered as soon as it is read, before the connection test or anything else could put
        // it in a log line.
        core::logging::register_secret(password);
        inbox.auth = core::Auth::password;
    }
    // "INBOX" is given twice: once as the default offered, and once for an answer that is only
    // spaces.
    inbox.folder = prompt_valid<std::string>(
        "Folder to read", "INBOX", checked_field(inbox, &core::InboxConfig::folder, "INBOX"));

    out();
    out("Filters narrow which messages are read. Leave a filter blank to allow anything.");
    inbox.filters.senders = prompt_valid<std::vector<std::string>>(
        "Only mail from (addresses or domains, comma separated)", "",
        [&inbox](const std::string& a) {
            core::InboxConfig trial = inbox;
            for (const std::string& sender : split_answer(a))
                trial.filters.senders.push_back(text::to_lower(sender));
            check_answer(trial);
            return trial.filters.senders;
        });
    // Asked without a parse: any text is taken, in the case it was typed.
    Question subjects{"Only subjects containing (comma separated)", ""};
    subjects.show_default = false;
    inbox.filters.subject_contains = split_answer(ask(subjects));
    inbox.filters.since = prompt_valid<std::optional<core::Date>>(
        "Only mail received on or after (YYYY-MM-DD)", "", parse_optional_date);

    // Checks the whole inbox once more, now with the subjects and the date, which no question has
    // checked against the settings. A ConfigError here ends the command rather than asking again,
    // with nothing stored yet.
    core::validate_inbox(inbox);

    if (with_microsoft) {
        std::optional<core::InboxConfig> signed_in = sign_in_with_microsoft(inbox);
        if (!signed_in)
            return 1;
        // The returned inbox replaces the local one because its username is the address Microsoft
        // signed in as, which may differ from the one typed.
        inbox = *signed_in;
    } else {
        out();
        if (confirm("Test the connection now?", true)) {
            try {
                test_connection(inbox, password);
                out("Connected, and opened '" + inbox.folder + "'.");
            } catch (const connectors::ImapError& e) {
                if (!save_anyway(e))
                    return 1;
            }
        }
        // The counterpart of the Microsoft path: the new password is stored first, then a
        // Microsoft sign-in kept under the same name is dropped, so a reused name does not hold
        // both.
        keychain::put(keychain::imap_password_key(inbox.name), password);
        microsoft::forget(inbox.name);
    }

    // The settings come after the keychain, so a keychain error that ends the command leaves the
    // settings file as it was.
    s.config().upsert_inbox(inbox);
    s.save_config();
    out();
    out("Saved inbox '" + inbox.name + "'. Run 'corvane fetch' to collect its PDFs.");
    return 0;
}

int list_inboxes() {
    const core::AppConfig& config = state().config();
    if (config.inboxes.empty()) {
        out("No inboxes yet. Run 'corvane setup' to connect one.");
        return 0;
    }
    for (const core::InboxConfig& inbox : config.inboxes) {
        out(inbox.name + ": " + inbox.username + " at " + inbox.host + ":" +
            std::to_string(inbox.port) + " (" + std::string(core::word(inbox.security)) +
            "), folder " + inbox.folder);
        const std::string kept = connectors::login::saved(inbox) ? "yes" : "no";
        out(inbox.auth == core::Auth::microsoft ? "  signed in with Microsoft: " + kept
                                                : "  app password in keychain: " + kept);
        for (const std::string& line : describe_filters(inbox.filters))
            out("  " + line);
        if (inbox.mark_as != core::MarkAs::none) {
            std::string mark =
                "  processed mail is marked: " + std::string(core::word(inbox.mark_as));
            // Only a keyword or a label has a name of its own to show; the other ways of marking
            // are told in full by their word.
            if (inbox.mark_as == core::MarkAs::keyword || inbox.mark_as == core::MarkAs::label)
                mark += " " + inbox.mark_name;
            out(mark);
        }
    }
    return 0;
}

int test_inbox(const std::string& name) {
    const core::InboxConfig inbox = state().config().get_inbox(name);
    std::optional<std::string> secret;
    try {
        // Inside the try because getting the secret can itself fail with an ImapError, which is
        // then reported like a failed connection. Having no secret at all is a separate case with
        // its own advice.
        secret = connectors::login::secret(inbox);
        if (!secret) {
            err(nothing_saved(inbox) + ".");
            return 1;
        }
        // Registered before connecting, so that log lines about the connection can be redacted.
        core::logging::register_secret(*secret);
        test_connection(inbox, *secret);
    } catch (const connectors::ImapError& e) {
        err(could_not_connect(e));
        return 1;
    }
    out("Connected to " + inbox.host + ", and opened '" + inbox.folder + "'.");
    return 0;
}

int sign_in_inbox(const std::string& name) {
    State& s = state();
    // A copy is edited, so the settings in memory stay unchanged if the sign-in fails or is not
    // kept. The name, folder, filters and marking carry over.
    core::InboxConfig inbox = s.config().get_inbox(name);
    if (inbox.auth != core::Auth::microsoft)
        out("'" + inbox.name +
            "' signs in with an app password now. After this it signs in with Microsoft instead.");
    inbox.auth = core::Auth::microsoft;
    inbox.host = microsoft::IMAP_HOST;
    inbox.port = microsoft::IMAP_PORT;
    inbox.security = core::Security::tls;
    std::optional<core::InboxConfig> signed_in = sign_in_with_microsoft(inbox);
    if (!signed_in)
        return 1;
    s.config().upsert_inbox(*signed_in);
    s.save_config();
    out("Saved inbox '" + inbox.name + "'.");
    return 0;
}

int remove_inbox(const std::string& name, bool yes) {
    State& s = state();
    const core::InboxConfig inbox = s.config().get_inbox(name);
    if (!yes) {
        const std::string question =
            inbox.auth == core::Auth::microsoft
                ? "Remove inbox '" + inbox.name + "' and its Microsoft sign-in?"
                : "Remove inbox '" + inbox.name + "' and its stored app password?";
        if (!confirm(question, false))
            return 1;
    }
    // The reverse of the order in setup: the settings are saved first and the secret deleted
    // after. If saving throws, the inbox is still in the settings file and still has what it signs
    // in with.
    s.config().remove_inbox(inbox.name);
    s.save_config();
    connectors::login::forget(inbox.name);
    out("Removed '" + inbox.name + "'. Its collected PDFs and records are still here.");
    return 0;
}

}  // namespace

void add_setup_command(Tree& tree) {
    add_command(tree, *tree.app, "setup",
                "Connect an inbox: how it signs in, its folder and its filters.", setup);
}

void add_inbox_group(Tree& tree) {
    // With Alone::help, `corvane inbox` without a subcommand prints the help of the group and
    // exits with 0.
    CLI::App* group =
        add_group(tree, "inbox", "List, test, sign in or remove connected inboxes.", Alone::help);
    add_command(tree, *group, "list", "List connected inboxes and their filters.", list_inboxes);

    // The parser writes the name here after this function has returned, and the body reads it
    // later still. The copy of the pointer in the lambda keeps the string alive until then; a
    // plain local would be gone. The other commands below do the same.
    auto tested = std::make_shared<std::string>();
    CLI::App* test = add_command(tree, *group, "test",
                                 "Check that an inbox can be reached and its folder opened.",
                                 [tested] { return test_inbox(*tested); });
    test->add_option("NAME", *tested, "The inbox to test.")->required();

    auto signed_in = std::make_shared<std::string>();
    CLI::App* sign_in = add_command(
        tree, *group, "sign-in",
        "Sign an inbox in with Microsoft again, or move it from an app password to Microsoft "
        "sign-in.",
        [signed_in] { return sign_in_inbox(*signed_in); });
    sign_in->add_option("NAME", *signed_in, "The inbox to sign in.")->required();
    // Still accepted by name in a build that cannot sign in with Microsoft,
    // where it ends with the sign-in's own refusal.
    if (!microsoft::available())
        hide(sign_in);

    // Holds both values of `remove` under one shared pointer. Without the flag `yes` stays false,
    // and remove_inbox asks first.
    struct Removal {
        std::string name;
        bool yes = false;
    };
    auto removed = std::make_shared<Removal>();
    CLI::App* remove = add_command(
        tree, *group, "remove",
        "Forget an inbox and delete what it signs in with from the keychain.",
        [removed] { return remove_inbox(removed->name, removed->yes); },
        "PDFs already collected from it, and their records, are kept.");
    remove->add_option("NAME", removed->name, "The inbox to remove.")->required();
    remove->add_flag("-y,--yes", removed->yes, "Do not ask for confirmation.");
}

}  // namespace corvane::cli
