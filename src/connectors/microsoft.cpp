/*
 * Obtains tokens for reading mail, first through the person's browser and later from a kept
 * refresh token. sign_in() starts the listener, sends the browser to authorize_url() and trades
 * the code that comes back for tokens; refresh() trades a refresh token instead. Both go through
 * ask(), which turns a refusal into an exception worded by explain(). sign_in() stores nothing
 * itself: its Grant has to be passed to save() before access_token() can renew for that inbox. The
 * test application ID is shared between calls under a mutex, and kept sign-ins live in the
 * keychain.
 */
#include "connectors/microsoft.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "connectors/endpoints.hpp"
#include "connectors/loopback.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/mutex.hpp"
#include "core/text.hpp"

#ifndef CORVANE_MICROSOFT_CLIENT_ID
// With the setting left out the ID is empty, so available() is false and both sign_in() and
// refresh() throw NOT_BUILT before any request, unless a test or the endpoints supply an ID.
#define CORVANE_MICROSOFT_CLIENT_ID ""
#endif

namespace corvane::connectors::microsoft {

namespace {

using core::json::Json;
namespace keychain = core::keychain;
namespace logging = core::logging;

// Made on first use, so it does not depend on the order in which static objects of other source
// files are set up.
const logging::Logger& log() {
    static const logging::Logger logger = logging::logger("connectors.microsoft");
    return logger;
}

core::Mutex g_id_mutex;
// Empty means no override is in force; application_id() then looks further.
std::string g_test_id GUARDED_BY(g_id_mutex);

const char* NOT_BUILT =
    "This copy of Veltrane was built without its Microsoft registration, so it cannot sign in with "
    "Microsoft. "
    "Please tell Brimtol.";
const char* TIMED_OUT =
    "The sign-in was not finished within five minutes, so nothing was saved. Try again.";
const char* NOT_SENT_BACK =
    "Microsoft did not send the sign-in back, so nothing was saved. Try again.";
const char* NO_IMAP =
    "Microsoft did not give permission to read mail over IMAP, so nothing was saved.";
const char* NOT_LASTING =
    "Microsoft did not give a lasting sign-in, so nothing was saved. Try again.";
const char* NO_TOKEN = "Microsoft did not give a token to read mail with. Try again later.";
const char* UNREADABLE =
    "Microsoft's sign-in service gave an answer that could not be read. Try again later.";

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& scopes) {
    std::string out;
    for (auto s : scopes) {
        if (!out.empty())
            out += ' ';
        out += s;
    }
    return out;
}

// A text member of an object, or empty.
std::string text_of(const Json& answer, const char* key) {
    if (!answer.is_object())
        return {};
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// `bytes` counts random bytes, not characters: base64url without padding makes 86 characters of 64
// bytes and 32 of 24.
std::string random_token(std::size_t bytes) {
    return core::base64::encode_url(core::crypto::random_bytes(bytes));
}

bool in_group(const std::string& code, std::initializer_list<std::string_view> group) {
    return std::find(group.begin(), group.end(), code) != group.end();
}

// "AADSTS" and the digits of the first whole word of that form in `text`.
std::string code_in(const std::string& text) {
    // A candidate that fails does not end the search. In "xAADSTS50 AADSTS65001: denied" the first
    // is passed over because a letter stands before it, and "AADSTS65001" is returned;
    // "AADSTS650a" would fail on the letter after its digits.
    for (std::size_t at = text.find("AADSTS"); at != std::string::npos;
         at = text.find("AADSTS", at + 1)) {
        bool starts = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
        std::size_t end = at + 6;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        bool ends = end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
        // The last test asks for at least one digit, so a bare "AADSTS" is not a code.
        if (starts && ends && end > at + 6)
            return text.substr(at, end - at);
    }
    return {};
}

// The real token request: HTTPS only, no redirect followed, no proxy,
// verification on (all in https.hpp); the answer capped and read with a
// depth limit.
Json post_form(const std::string& endpoint, const Fields& fields,
               const std::vector<std::string>& secrets) {
    Request request;
    request.method = "POST";
    request.url = endpoint;
    request.form(fields);
    request.header("Accept", "application/json");
    request.secrets = secrets;
    request.max_reply_bytes = MAX_ANSWER_BYTES;
    request.timeout = std::chrono::seconds(REQUEST_TIMEOUT_SECONDS);
    Reply reply;
    try {
        reply = send(request);
    } catch (const HttpsError& e) {
        if (e.kind() == HttpsErrorKind::redirect)
            throw MicrosoftError(fmt::format(
                "Microsoft's sign-in service answered {}. Try again later.", e.status()));
        throw MicrosoftError(std::string("Microsoft's sign-in service could not be reached: ") +
                             e.what());
    }
    std::optional<Json> answer;
    // A body that is not valid UTF-8 is never parsed and leaves `answer` empty, so it ends in the
    // same errors as a body that is not JSON.
    if (core::text::is_valid_utf8(reply.body))
        answer = core::json::parse(reply.body, MAX_ANSWER_DEPTH);
    // The token endpoint sends its refusals with an error status and a JSON body, such as 400 with
    // {"error":"invalid_grant"}. Those are returned rather than thrown, so that ask() can explain
    // them; throwing here would lose the difference between a withdrawn sign-in and a service that
    // is down.
    if (!reply.ok()) {
        if (answer && answer->is_object() && !text_of(*answer, "error").empty())
            return *answer;
        throw MicrosoftError(
            fmt::format("Microsoft's sign-in service answered {}. Try again later.", reply.status));
    }
    if (!answer)
        throw MicrosoftError(
            "Microsoft's sign-in service could not be reached: the answer was not JSON");
    return *answer;
}

// Asks the token endpoint and turns a refusal into its error.
Json ask(const Fields& fields, bool refreshing, const Post& post,
         const std::vector<std::string>& secrets) {
    // Done before the request, so the values are already known to the logger if sending fails and
    // something is logged.
    for (const auto& s : secrets)
        logging::register_secret(s);
    const std::string endpoint = endpoints().microsoft_token;
    // A given `post` replaces the whole HTTPS path, status handling included, so the object check
    // below has to cover its answers as well.
    Json answer = post ? post(endpoint, fields) : post_form(endpoint, fields, secrets);
    if (!answer.is_object())
        throw MicrosoftError(UNREADABLE);
    std::string error = text_of(answer, "error");
    if (!error.empty()) {
        std::string sentence = explain(answer, refreshing);
        // Only a renewal can raise SignInNeeded: during a first sign-in there is no kept sign-in
        // to replace, and the same error is a plain MicrosoftError. explain() has run by now in
        // both cases, so the warning is logged either way.
        if (refreshing && (error == "invalid_grant" || error == "interaction_required"))
            throw SignInNeeded(sentence);
        throw MicrosoftError(sentence);
    }
    return answer;
}

// Filled by position, so the order must stay that of LoopbackPages: signed_in, failed, not_found.
LoopbackPages pages() {
    return LoopbackPages{
        {"Signed in", "You can close this tab and go back to Veltrane."},
        {"The sign-in did not finish", "Go back to Veltrane to see why."},
        {"Not found", "This address is used only while Veltrane signs in to Microsoft."},
    };
}

}  // namespace

// Both tokens are left out on purpose, so that a Grant written to a stream does not carry them
// along.
std::ostream& operator<<(std::ostream& out, const Grant& grant) {
    return out << "Grant(" << grant.address << ")";
}

// The first non-empty value wins: the test ID, then the endpoints' ID, then the one compiled in.
// The inner block releases g_id_mutex before endpoints() is called, so the two are never nested
// here.
std::string application_id() {
    {
        core::MutexLock lock(g_id_mutex);
        if (!g_test_id.empty())
            return g_test_id;
    }
    // Only a test build's endpoint seam ever fills this in.
    std::string seam = endpoints().microsoft_application_id;
    return seam.empty() ? std::string(CORVANE_MICROSOFT_CLIENT_ID) : seam;
}

bool available() {
    return !application_id().empty();
}

void set_application_id_for_test(std::string id) {
    core::MutexLock lock(g_id_mutex);
    g_test_id = std::move(id);
}

PkcePair pkce_pair() {
    PkcePair pair;
    // The challenge hashes the 86-character text of the verifier, not its 64 random bytes, because
    // the text is what sign_in() sends later and what the server hashes to compare. The 32-byte
    // digest encodes to 43 characters.
    pair.verifier = random_token(64);
    pair.challenge = core::base64::encode_url(core::crypto::sha256(pair.verifier));
    return pair;
}

std::string authorize_url(const std::string& redirect_uri, const std::string& state,
                          const std::string& challenge, const std::string& address) {
    // response_mode must be "query": the listener reads the answer from the request target, and a
    // browser does not send a fragment to the server. The client ID, redirect address and scopes
    // are used again in the token request of sign_in().
    Fields query{{"client_id", application_id()},   {"response_type", "code"},
                 {"redirect_uri", redirect_uri},    {"response_mode", "query"},
                 {"scope", joined(SIGN_IN_SCOPES)}, {"state", state},
                 {"code_challenge", challenge},     {"code_challenge_method", "S256"},
                 {"prompt", "select_account"}};
    // A blank address adds no login_hint at all, rather than an empty one.
    std::string hint = core::text::trim(address);
    if (!hint.empty())
        query.emplace_back("login_hint", hint);
    return endpoints().microsoft_authorize + "?" + form_encode(query);
}

// Reads the claims from the middle of the three dot-separated parts of a JWT; the outer two are
// not looked at. None is an ordinary result, for which sign_in() falls back to the address the
// person typed.
std::optional<std::string> address_in(const std::string& id_token) {
    if (std::count(id_token.begin(), id_token.end(), '.') != 2)
        return std::nullopt;
    auto first = id_token.find('.');
    auto second = id_token.find('.', first + 1);
    std::string middle = id_token.substr(first + 1, second - first - 1);
    // A JWT leaves off the base64 padding, so it is put back up to a multiple of four: a middle
    // part of 10 characters gains two "=".
    while (middle.size() % 4 != 0)
        middle += '=';
    auto decoded = core::base64::decode_url(middle);
    if (!decoded || !core::text::is_valid_utf8(*decoded))
        return std::nullopt;
    auto claims = core::json::parse(*decoded, MAX_ANSWER_DEPTH);
    if (!claims || !claims->is_object())
        return std::nullopt;
    // The first claim that looks like an address wins, in this order. A value without "@", or with
    // white space inside, is passed over and the next claim is tried.
    for (const char* claim : {"email", "preferred_username", "upn"}) {
        std::string value = core::text::trim(text_of(*claims, claim));
        bool has_space = std::any_of(value.begin(), value.end(), [](char c) {
            return std::isspace(static_cast<unsigned char>(c));
        });
        if (value.find('@') != std::string::npos && !has_space)
            return value;
    }
    return std::nullopt;
}

// An OAuth error code as the standard writes them: "invalid_grant".
bool is_error_code(std::string_view text) {
    // Digits, capitals, spaces and punctuation all fail, so free text sent in place of a code is
    // not quoted by explain(), which then says "no reason given".
    return !text.empty() && text.size() <= 40 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || c == '_';
    });
}

// Serves both kinds of refusal: the token endpoint's JSON through ask(), and the browser's query
// parameters, which sign_in() packs into an object. The tests run from the particular to the
// general and the first match gives the sentence, so their order matters: "access_denied" with
// AADSTS65001 in the description is reported as missing permission, not as a cancelled sign-in.
std::string explain(const Json& answer, bool refreshing) {
    std::string error = text_of(answer, "error");
    std::string description = text_of(answer, "error_description");
    std::string code = code_in(description);
    if (code.empty() && answer.is_object()) {
        auto it = answer.find("error_codes");
        // Used only when the description names no code. The first entry gets the prefix, so
        // [65001] becomes "AADSTS65001" and the comparisons below work for both sources.
        if (it != answer.end() && it->is_array() && !it->empty()) {
            const Json& c = it->front();
            if (c.is_number_integer())
                code = "AADSTS" + std::to_string(c.get<int64_t>());
            else if (c.is_string())
                code = "AADSTS" + c.get<std::string>();
        }
    }
    // With no line break in the description, find_first_of() gives npos and the whole text is
    // kept.
    std::string first_line = description.substr(0, description.find_first_of("\r\n"));
    log().warning("Microsoft refused the sign-in: {} {}", core::text::clean_remote_text(error, 100),
                  core::text::clean_remote_text(first_line));
    if (in_group(code, {"AADSTS90094", "AADSTS90095", "AADSTS900941"}))
        return "Your organisation's Microsoft 365 needs an administrator to approve Veltrane "
               "before it can read "
               "mail. Ask whoever manages your Microsoft 365 to approve it, then sign in again.";
    if (code == "AADSTS65001")
        return "Microsoft has not been given permission for Veltrane to read this mailbox. Sign in "
               "again and "
               "accept, or ask whoever manages your Microsoft 365 to approve it.";
    if (code == "AADSTS65004" || error == "access_denied")
        return "The sign-in was cancelled in the browser, so nothing was saved.";
    if (in_group(code, {"AADSTS700016", "AADSTS700054", "AADSTS7000215"}) ||
        error == "unauthorized_client" || error == "invalid_client")
        return "This copy of Veltrane is not registered with Microsoft correctly, so it cannot "
               "sign in. Please "
               "tell Brimtol.";
    if (in_group(code, {"AADSTS53000", "AADSTS53003", "AADSTS530003"}))
        return "Your organisation's Microsoft 365 does not allow Veltrane to sign in from this "
               "computer. Ask "
               "whoever manages your Microsoft 365.";
    // These two error names must stay the same as those in ask(), or SignInNeeded would carry a
    // sentence that does not ask for a new sign-in.
    if (refreshing && (error == "invalid_grant" || error == "interaction_required"))
        return "Microsoft no longer accepts the saved sign-in. It may have expired or been "
               "withdrawn, or the "
               "password may have changed, so it needs signing in again.";
    // Only an error code is quoted: a refusal may echo the request, with its
    // authorization code and verifier, in any other text it gives.
    std::string why = !code.empty() ? code : is_error_code(error) ? error : "no reason given";
    return "Microsoft did not complete the sign-in (" + why + ").";
}

// Blocks the calling thread while the browser is away and again during the token request. Each
// failure throws before a Grant exists, and nothing is written to the keychain on any path.
Grant sign_in(const std::string& address, const BrowserOpener& open_browser, const Tell& tell,
              const Post& post, int timeout_seconds) {
    if (!available())
        throw MicrosoftError(NOT_BUILT);
    PkcePair pkce = pkce_pair();
    logging::register_secret(pkce.verifier);
    std::string state = random_token(24);
    std::optional<LoopbackAnswer> answer;
    std::string redirect;
    {
        // The listener has to exist before the address is built, since its port is part of the
        // redirect. The block ends its life as soon as the wait is over, so both sockets are
        // closed before the token request starts.
        LoopbackListener listener("/", state, pages());
        redirect = "http://localhost:" + std::to_string(listener.port());
        std::string url = authorize_url(redirect, state, pkce.challenge, address);
        bool opened = false;
        try {
            // An empty opener, a false result and a std::exception all count as "not opened". The
            // wait still goes ahead, because the person can open the address given to `tell` by
            // hand.
            opened = open_browser && open_browser(url);
        } catch (const std::exception&) {
            opened = false;
        }
        if (tell)
            tell(opened
                     ? "Sign in to Microsoft in your browser."
                     : "Your browser did not open. Visit this address to sign in to Microsoft: " +
                           url);
        answer = listener.wait(std::chrono::seconds(timeout_seconds));
    }
    if (!answer)
        throw MicrosoftError(TIMED_OUT);
    auto error = answer->find("error");
    if (error != answer->end() && !error->second.empty()) {
        // Copied into a JSON object so that explain() finds "error" and "error_description" just
        // as in a token answer.
        Json refusal = Json::object();
        for (const auto& [key, value] : *answer)
            refusal[key] = value;
        throw MicrosoftError(explain(refusal));
    }
    // The state matched, or the listener would not have returned, but the request may still carry
    // neither an error nor a code.
    auto code = answer->find("code");
    if (code == answer->end() || code->second.empty())
        throw MicrosoftError(NOT_SENT_BACK);
    logging::register_secret(code->second);

    // The redirect address must be exactly the one sent to the browser, port included, and the
    // verifier must belong to the challenge sent there; otherwise the server refuses the code.
    Json tokens = ask({{"client_id", application_id()},
                       {"grant_type", "authorization_code"},
                       {"code", code->second},
                       {"redirect_uri", redirect},
                       {"code_verifier", pkce.verifier},
                       {"scope", joined(SIGN_IN_SCOPES)}},
                      false, post, {code->second, pkce.verifier});
    core::crypto::wipe(pkce.verifier);
    std::string refresh_token = text_of(tokens, "refresh_token");
    std::string access = text_of(tokens, "access_token");
    // Registered before anything else can fail and be logged.
    logging::register_secret(refresh_token);
    logging::register_secret(access);
    // Compared in lower case, as the case of the returned scope may differ, and as a part of the
    // text, since the scope is a full address within a list. An answer without "scope" counts as
    // no permission.
    if (core::text::to_lower(text_of(tokens, "scope")).find("imap.accessasuser.all") ==
        std::string::npos)
        throw MicrosoftError(NO_IMAP);
    // Both are needed: without a refresh token, access could not be renewed once the access token
    // expires.
    if (refresh_token.empty() || access.empty())
        throw MicrosoftError(NOT_LASTING);
    Grant grant;
    grant.address = address_in(text_of(tokens, "id_token")).value_or(core::text::trim(address));
    grant.refresh_token = std::move(refresh_token);
    grant.access_token = std::move(access);
    return grant;
}

Grant sign_in(const std::string& address, const Tell& tell) {
    return sign_in(address, system_browser(), tell);
}

// Stores nothing. The caller must keep the returned refresh_token, which may differ from the one
// passed in; access_token() does so for an inbox.
Renewed refresh(const std::string& refresh_token, const Post& post) {
    if (!available())
        throw MicrosoftError(NOT_BUILT);
    Json answer = ask({{"client_id", application_id()},
                       {"grant_type", "refresh_token"},
                       {"refresh_token", refresh_token},
                       {"scope", joined(REFRESH_SCOPES)}},
                      true, post, {refresh_token});
    Renewed renewed;
    renewed.access_token = text_of(answer, "access_token");
    std::string kept = text_of(answer, "refresh_token");
    // The server may leave out a new refresh token, which means the old one stays in use.
    // Returning the old one lets callers keep this field without checking it.
    renewed.refresh_token = kept.empty() ? refresh_token : kept;
    logging::register_secret(renewed.access_token);
    logging::register_secret(renewed.refresh_token);
    if (renewed.access_token.empty())
        throw MicrosoftError(NO_TOKEN);
    return renewed;
}

// Only the refresh token is written. It is stored in parts with put_long(), so it must be read and
// deleted with get_long() and delete_long().
void save(std::string_view inbox_name, const Grant& grant) {
    keychain::put_long(keychain::microsoft_token_key(inbox_name), grant.refresh_token);
}

// Every call with a kept sign-in makes a token request; no access token is cached here.
std::optional<std::string> access_token(const core::InboxConfig& inbox, const Post& post) {
    const std::string key = keychain::microsoft_token_key(inbox.name);
    std::optional<std::string> kept = keychain::get_long(key);
    if (!kept)
        return std::nullopt;
    Renewed renewed = refresh(*kept, post);
    // The keychain is written only when the token has changed.
    if (renewed.refresh_token != *kept) {
        try {
            keychain::put_long(key, renewed.refresh_token);
        } catch (const keychain::KeychainError&) {
            // The new value may be half written: the old one still works
            // until Microsoft retires it, so put it back whole.
            try {
                // A failure to restore is swallowed so that the bare throw below passes on the
                // first error, the one that explains what went wrong. The new access token is then
                // not returned.
                keychain::put_long(key, *kept);
            } catch (const keychain::KeychainError&) {
            }
            throw;
        }
    }
    return renewed.access_token;
}

// Looks up the single entry under the inbox's key and does not put the parts together, so true
// does not promise that the token can be read whole or is still accepted.
bool is_saved(std::string_view inbox_name) {
    return keychain::get(keychain::microsoft_token_key(inbox_name)).has_value();
}

bool forget(std::string_view inbox_name) {
    return keychain::delete_long(keychain::microsoft_token_key(inbox_name));
}

}  // namespace corvane::connectors::microsoft
