// The template commands and `inspect`: trying templates and reading one
// PDF exactly as the parse stage would, storing nothing.
#include "cli/templates.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/prompt.hpp"
#include "cli/tree.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "extractor/engine.hpp"
#include "fetcher/attachments.hpp"
#include "parser/ocr.hpp"
#include "parser/passwords.hpp"
#include "parser/service.hpp"
#include "store/tables.hpp"
#include "work/steps.hpp"

namespace corvane::cli {

namespace {

// Puts a comma and a space between items and none at the ends: "a" and "b" give "a, b", and an
// empty list gives empty text.
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Reads the template folder afresh on each call. A template file that can't be used doesn't stop
// the load: it ends up in the set's problems(), and each caller decides how to report those.
extractor::TemplateSet loaded(State& s) {
    return extractor::load_templates(s.home().templates_dir());
}

// Unusable templates go to the error output after the list and don't change the result, which is 0
// either way. check_templates is the command whose result depends on them.
int list_templates() {
    State& s = state();
    extractor::TemplateSet set = loaded(s);
    for (const extractor::Template& t : set.templates()) {
        out(t.source == "sample" ? t.name + " (comes with the tool)"
                                 : t.name + " (yours, " + t.path + ")");
        if (!t.description.empty())
            out("  " + t.description);
        // A statement template is described by its table, so its field names aren't listed even if
        // it has some.
        if (t.is_statement()) {
            out("  reads: the transaction table, with every balance checked");
        } else {
            std::vector<std::string> names;
            for (const auto& field : t.fields)
                names.push_back(field.name);
            out("  fields: " + joined(names));
        }
        out("  used for: " + describe_match(t.match));
    }
    for (const std::string& problem : set.problems())
        err("Could not use " + problem);
    return 0;
}

// Filled by the command line parser. The start value of from is what gets copied when --from isn't
// given, and it also appears in the help.
struct NewOptions {
    std::string name;
    std::optional<std::string> sender;
    std::string from{extractor::DEFAULT_START};
};

int new_template(const NewOptions& o) {
    State& s = state();
    extractor::TemplateSet set = loaded(s);
    // The sender is passed as a view into o, which outlives the call. An absent sender stays
    // absent instead of becoming an empty address, and the same test decides below whether the
    // advice on the senders list is printed.
    std::filesystem::path made = extractor::make_own(
        s.home().templates_dir(), set, o.name, o.from,
        o.sender ? std::optional<std::string_view>(*o.sender) : std::nullopt, "--sender");
    out("Made " + made.string());
    if (!o.sender)
        out("It fits the same documents as the template it was copied from. Add the supplier's "
            "address to the senders list of its [match] section, so that it is used only for "
            "that supplier's documents.");
    out("Edit it in any text editor, then check it with 'corvane templates check'.");
    out("Try it on a PDF with: corvane inspect FILE --template \"" + o.name + "\"");
    return 0;
}

// Here the problems are the answer asked for, so they go to normal output and the result is 1 if
// there is at least one.
int check_templates() {
    State& s = state();
    extractor::TemplateSet set = loaded(s);
    for (const std::string& problem : set.problems())
        out("Could not use " + problem);
    if (!set.problems().empty())
        return 1;
    // Reached only when there are no problems, so the number of loaded templates can be given as
    // "all".
    out(fmt::format("All {} template(s) can be used.", set.templates().size()));
    return 0;
}

// A private copy of the checked bytes for the worker to read, so what it
// reads is exactly what was checked, whatever happens to the file
// meanwhile. Removed when done.
class PrivateCopy {
public:
    explicit PrivateCopy(const std::string& bytes) {
        // mkostemp writes the chosen name over the six X characters in place, so the pattern must
        // be a writable string. After the call it holds the real path, which is why m_path is set
        // from it only then.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "corvane-inspect-XXXXXX").string();
        // The file is created by this call under a name not in use before, readable and writable
        // by its owner only. O_CLOEXEC keeps the descriptor from passing to a program started
        // later.
        int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), "mkostemp");
        core::FileDescriptor owned(fd);
        m_path = pattern;
        core::write_all(owned.get(), bytes, m_path);
    }
    ~PrivateCopy() {
        // A destructor must not throw, so the removal uses the overload that reports through an
        // error code, and a failure to remove is ignored.
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
    // Each object removes its path when destroyed, so a second object with the same path would
    // delete the file while the first still needs it.
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

namespace passwords = parser::passwords;

// The scopes whose saved passwords a file on this computer is offered: those
// of the collected file with the same content, else those of a file
// imported by hand.
std::vector<passwords::Scope> scopes_of(State& s, const std::string& sha256) {
    std::optional<std::string> sender;
    std::optional<std::string> inbox;
    // The starting answer is a hand import with no sender or inbox. It stands when no attachment
    // has this content.
    std::optional<std::string> folder = std::string(core::HAND_IMPORT);
    store::Session session = s.sessions().reading();
    // The lookup is by content hash, so a renamed or moved file still finds its record. If the
    // same content was collected several times, the row with the lowest id decides.
    if (std::optional<store::Attachment> known = session.first<store::Attachment>(
            "WHERE {sha256} = ? ORDER BY {id}", {store::Value{sha256}})) {
        // An attachment that came without an email is scoped by its origin. One with an email is
        // scoped by sender and inbox, so the folder is cleared again; if the email's row is gone,
        // all three stay empty.
        folder = known->origin;
        if (known->email_id) {
            folder.reset();
            if (std::optional<store::Email> email = session.get<store::Email>(*known->email_id)) {
                sender = email->sender;
                inbox = email->inbox;
            }
        }
    }
    return passwords::scopes_for(sender, inbox, folder);
}

// The reader's sentence for a file no password opened, said of what was
// tried: the typed password, the saved ones, both or neither.
std::string not_opened(const parser::ParseOutcome& outcome, bool typed, std::size_t saved) {
    // With nothing typed, the parser's own message is enough, or the bare status word if it gave
    // none. The sentences below exist because that message can't tell a typed password from saved
    // ones.
    if (!typed)
        return outcome.error.value_or(outcome.status);
    // saved counts the passwords of the second try. Zero means that there was no second try and
    // the outcome is still that of the typed password.
    if (saved == 0)
        return "The file is password protected and the password you typed did not open it. No "
               "password is saved for it.";
    return "The file is password protected, and neither the password you typed nor the "
           "saved passwords for it opened it.";
}

// template_name is optional so that leaving out --template differs from naming a template that
// doesn't exist, which is an error.
struct InspectOptions {
    std::string file;
    bool words = false;
    bool ask_password = false;
    std::optional<std::string> template_name;
};

// Runs in a fixed order: find the template, read and check the file, ask for a password, parse up
// to twice, print. Input that can't be used is thrown as a ConfigError, a file that gives no
// document returns 1, and a printed document returns 0.
int inspect(const InspectOptions& o) {
    State& s = state();
    const core::AppConfig& config = s.config();
    std::optional<extractor::Template> chosen;
    // Done before the file is read or a password asked for, so a mistyped template name fails at
    // once.
    if (o.template_name) {
        extractor::TemplateSet set = loaded(s);
        for (const std::string& problem : set.problems())
            err(std::string(work::TEMPLATE_SKIPPED) + problem);
        const extractor::Template* found = set.get(*o.template_name);
        if (!found)
            throw core::ConfigError("There is no template called '" + *o.template_name +
                                    "'. 'corvane templates list' shows them.");
        // Copied because the set ends with this block, while the template is applied only after
        // the parse.
        chosen = *found;
    }
    const std::filesystem::path path = std::filesystem::absolute(o.file);
    const std::string name = path.filename().string();
    // The file is read once, and the PDF check, the private copy and the hash all use these same
    // bytes. The size limit is the configured one for attachments.
    core::Result<std::string> read =
        core::read_file_limited(path, static_cast<uint64_t>(config.limits.max_attachment_bytes()));
    if (!read && read.error().code == core::ReadRefusal::too_large)
        throw core::ConfigError(fmt::format("{} is larger than the {} MB limit.", name,
                                            config.limits.max_attachment_mb));
    // A FIFO or device is never read: it is no PDF file. A file that cannot
    // be opened at all is a system error, as the call gives it.
    if ((!read && read.error().code == core::ReadRefusal::not_regular) ||
        !fetcher::looks_like_pdf(read.value()))
        throw core::ConfigError(name + " is not a PDF.");

    parser::ParseRequest request;
    if (o.ask_password) {
        std::string password = ask_secret("Password");
        // Registered before the move on the next line, since the local string can't be relied on
        // to hold the password afterwards.
        core::logging::register_secret(password);
        request.passwords.push_back(std::move(password));
    }
    // Stays empty when OCR is turned off or no Tesseract is found. The request then gets no
    // Tesseract path.
    std::optional<std::filesystem::path> tesseract;
    if (config.ocr.enabled)
        tesseract = parser::find_tesseract(config.ocr.tesseract_path);
    // Declared outside the worker's block so that the file still exists for a second parse. It is
    // removed when this function ends, by return or by exception.
    PrivateCopy copy(*read);
    request.path = copy.path().string();
    request.sha256 = core::crypto::sha256_hex(*read);
    request.max_pages = config.limits.max_pages;
    if (tesseract)
        request.tesseract_path = tesseract->string();
    request.ocr_language = config.ocr.language;
    // OCR gets less time than the whole parse, but not less than the minimum. Were the margin 15
    // seconds, a parse limit of 120 would leave 105 for OCR; a limit close to the margin falls
    // back to the minimum.
    request.ocr_timeout = std::max(
        parser::MIN_OCR_TIMEOUT, config.limits.parse_timeout_seconds - parser::OCR_TIMEOUT_MARGIN);
    parser::ParseOutcome outcome;
    std::size_t saved_tried = 0;
    {
        // The block ends the worker before anything is printed. Both tries use the same worker and
        // the same request, and only the passwords differ.
        parser::ParserWorker worker = work::make_worker(config);
        outcome = worker.parse(request);
        // As the parse stage does, the file's saved passwords are read
        // only for a file that needs one.
        const auto wipe = [&request] {
            for (std::string& password : request.passwords)
                std::fill(password.begin(), password.end(), '\0');
            request.passwords.clear();
        };
        if (outcome.status == parser::STATUS_ENCRYPTED) {
            // The typed password has just failed, so it is dropped first. The second try then
            // carries saved passwords only, and the count taken below is a count of those alone.
            wipe();
            for (auto& [scope, password] : passwords::passwords_for(scopes_of(s, request.sha256)))
                request.passwords.push_back(std::move(password));
            saved_tried = request.passwords.size();
            // With no saved password a second parse could only repeat the first, so the first
            // outcome is kept.
            if (saved_tried > 0)
                outcome = worker.parse(request);
        }
        wipe();
        worker.close();
    }
    // Tests for a document and not for a status, because a file that still needs OCR can carry
    // one; its pages are shown, with a note after them.
    if (!outcome.document) {
        const std::string why = outcome.status == parser::STATUS_ENCRYPTED
                                    ? not_opened(outcome, o.ask_password, saved_tried)
                                    : outcome.error.value_or(outcome.status);
        err(name + ": " + why);
        return 1;
    }
    const parser::ParsedDocument& document = *outcome.document;
    out(fmt::format("{}: {} page(s)", name, document.pages.size()));
    for (const parser::ParsedPage& page : document.pages) {
        out();
        out(fmt::format("Page {}, {}", page.number, describe_page(page)));
        out(std::string(40, '-'));
        if (!page.text.empty())
            out(page.text);
        if (o.words && !page.words.empty()) {
            out();
            // Each position takes seven characters with one decimal, so 72 prints as three spaces
            // and "72.0" and the columns line up.
            out("Words, with positions in points from the top left (x0, x1, top, bottom):");
            for (const parser::Word& w : page.words)
                out(fmt::format("  {:7.1f} {:7.1f} {:7.1f} {:7.1f}  {}", w.x0, w.x1, w.top,
                                w.bottom, w.text));
        }
    }
    if (outcome.status == parser::STATUS_NEEDS_OCR) {
        out();
        out("Some pages are pictures of text, and Tesseract is not available to read them.");
    }
    if (chosen) {
        out();
        out("What '" + chosen->name + "' reads from it:");
        // The template was chosen by name, so its match rules aren't consulted here. Fields
        // without a value are listed too, and the configured review threshold is passed on for the
        // CHECK mark.
        for (const extractor::FieldResult& f :
             extractor::apply_template(*chosen, document, config.extraction.review_below)) {
            out(fmt::format("  {}: {}  confidence {:.2f}{}", f.name,
                            f.value.value_or("(not found)"), f.confidence,
                            f.needs_review ? "  CHECK" : ""));
            out("      " + f.rule);
        }
    }
    return 0;
}

// CLI11 takes a FIFO or device for an existing file; only a folder is
// refused here, and the reading refuses the rest.
const CLI::Validator NOT_A_FOLDER(
    [](std::string& value) -> std::string {
        // The error code overloads keep a failed lookup from throwing; such a path is reported as
        // not existing. For CLI11 a returned text is the refusal.
        std::error_code ec;
        if (!std::filesystem::exists(value, ec))
            return "File does not exist: " + value;
        // Must be tested separately, since a folder can pass both the existence and the
        // readability test.
        if (std::filesystem::is_directory(value, ec))
            return "File is actually a directory: " + value;
        if (::access(value.c_str(), R_OK) != 0)
            return "File is not readable: " + value;
        return {};
    },
    "FILE");

}  // namespace

// Kinds of rule without entries are left out. One sender a.example and the text "Invoice" give
// "mail from a.example; documents mentioning Invoice".
std::string describe_match(const extractor::MatchRules& match) {
    std::vector<std::string> parts;
    if (!match.senders.empty())
        parts.push_back("mail from " + joined(match.senders));
    if (!match.subject_contains.empty())
        parts.push_back("subjects containing " + joined(match.subject_contains));
    if (!match.text_contains.empty())
        parts.push_back("documents mentioning " + joined(match.text_contains));
    if (parts.empty())
        return "any document";
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : "; ") + part;
    return text;
}

// Each known method has its own sentence, and whatever is left falls through to the PDF's own
// text. A new parser method needs a branch here or it will be described that way.
std::string describe_page(const parser::ParsedPage& page) {
    if (page.method == parser::METHOD_OCR) {
        std::string text = "read by OCR";
        // The confidence is rounded to a whole number: 91.6 shows as 92%. In the default rounding
        // mode a half goes to the even number, so 92.5 also shows as 92%. Without a confidence the
        // phrase is left out.
        if (page.ocr_confidence)
            text += fmt::format(", average confidence {}%",
                                static_cast<long long>(std::nearbyint(*page.ocr_confidence)));
        return text;
    }
    if (page.method == parser::METHOD_UNREAD)
        return "a picture of text that needs OCR";
    if (page.method == parser::METHOD_BLANK)
        return "blank";
    if (page.method == parser::METHOD_ERROR)
        return "could not be read: " + page.error.value_or("");
    return "read from the PDF's text";
}

void add_templates_group(Tree& tree) {
    CLI::App* group =
        add_group(tree, "templates", "List, create or check extraction templates.", Alone::help);
    add_command(tree, *group, "list", "List the templates in use and what each one reads.",
                list_templates);
    // The parser writes into these fields when it reads the command line, after this function has
    // returned. The command's body holds a share of the struct, which keeps it alive until then.
    auto options = std::make_shared<NewOptions>();
    CLI::App* made = add_command(
        tree, *group, "new", "Make a new template of your own from an existing one, ready to edit.",
        [options] { return new_template(*options); });
    made->add_option("NAME", options->name, "A name for the template, such as the supplier's.")
        ->required();
    made->add_option("--sender", options->sender, "Use it for mail from this address or domain.");
    made->add_option("--from", options->from, "The template to copy.")->capture_default_str();
    add_command(tree, *group, "check",
                "Check every template file and report any that cannot be used.", check_templates);
}

void add_inspect_command(Tree& tree) {
    auto options = std::make_shared<InspectOptions>();
    // The root app is the parent, so add_command also records "inspect" as a top-level name.
    CLI::App* inspect_command = add_command(
        tree, *tree.app, "inspect",
        "Show the text read from a PDF, page by page, exactly as extraction will see it.",
        [options] { return inspect(*options); });
    // The check runs while the command line is parsed, so a folder or a missing file is refused
    // before inspect starts.
    inspect_command->add_option("FILE", options->file, "The PDF to read.")
        ->required()
        ->check(NOT_A_FOLDER);
    inspect_command->add_flag("--words", options->words, "Also list every word with its position.");
    inspect_command->add_flag("--ask-password", options->ask_password,
                              "Ask for the file's password. It is not saved.");
    inspect_command->add_option("--template", options->template_name,
                                "Also show what this template reads from the file.");
}

}  // namespace corvane::cli
