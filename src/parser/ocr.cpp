/*
 * Runs Tesseract as a separate process on one grey picture, turns its table of results into words
 * measured in points, and also locates the program and its version. A reading writes the picture
 * to a private folder, starts the program with a deadline and hands its standard output to the
 * table parser. A failed run surfaces as OcrError, while the searches and version queries report
 * failure as an empty result. Versions are remembered in a tab-separated cache file keyed by path,
 * modification time and size, so an unchanged program need not be started again just to name its
 * version.
 */
#include "parser/ocr.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace corvane::parser {

namespace {

namespace fs = std::filesystem;

// A packaged build (the installers) defines CORVANE_PACKAGED; only it
// looks for a copy of Tesseract beside itself unasked.
#ifdef CORVANE_PACKAGED
constexpr bool PACKAGED_BUILD = true;
#else
constexpr bool PACKAGED_BUILD = false;
#endif
#ifdef _WIN32
constexpr bool ON_WINDOWS = true;
#else
constexpr bool ON_WINDOWS = false;
#endif

// Applies to the version query alone; reading a picture uses the timeout given to TesseractOcr.
constexpr auto VERSION_DEADLINE = std::chrono::seconds(20);

// A private folder for one picture, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and it
        // creates the folder for this user only.
        std::string pattern = (fs::temp_directory_path() / "corvane-ocr-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        m_path = pattern;
    }
    ~TempFolder() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// The whole field must be one finite number: 96.5 is read, while 96.5x, inf and an empty field
// give none. from_chars ignores the locale, so the decimal mark is a dot everywhere.
std::optional<double> parse_number(std::string_view text) {
    text = std::string_view(text.data(), text.size());
    while (!text.empty() && (text.front() == ' ' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r'))
        text.remove_suffix(1);
    double value = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (err != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Empty fields are kept, because a field's position is what ties it to its column. The views point
// into the caller's text and are valid only as long as it is.
std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

// With the error_code form, a path that is missing or cannot be examined counts as no file instead
// of throwing.
bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// A program's output can hold arbitrary bytes, so it is made valid UTF-8 before it goes into a
// message or a version string.
std::string first_line(std::string_view text) {
    std::string line = core::text::trim(core::text::make_valid_utf8(text));
    std::size_t end = line.find_first_of("\r\n");
    if (end != std::string::npos)
        line = core::text::trim(line.substr(0, end));
    return line;
}

}  // namespace

TesseractOcr::TesseractOcr(fs::path program, std::string language, double timeout_seconds)
    : m_program(std::move(program)), m_language(std::move(language)), m_timeout(timeout_seconds) {}

OcrResult TesseractOcr::read(const GreyImage& image, double points_per_pixel) {
    // The pixel count must match exactly, since the PGM header promises width times height bytes.
    // The cast comes first so that the product is computed in size_t.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height)
        throw OcrError("The picture is empty.");
    TempFolder folder;
    fs::path picture = folder.path() / "page.pgm";
    {
        // A scratch file for one run, gone after it: nothing to sync.
        core::FileDescriptor file = core::open_file(picture, O_WRONLY | O_CREAT | O_EXCL, 0600);
        // A binary PGM is a short text header with the size and the greatest grey value, followed
        // by one raw byte per pixel, row by row.
        core::write_all(file.get(), fmt::format("P5\n{} {}\n255\n", image.width, image.height),
                        picture);
        core::write_all(file.get(),
                        std::string_view(reinterpret_cast<const char*>(image.pixels.data()),
                                         image.pixels.size()),
                        picture);
    }

    // Tesseract sizes its text models by resolution: give it the one the
    // picture was drawn at, not the 70 DPI it assumes for PGM files.
    long dpi = std::lround(72.0 / points_per_pixel);
    // A picture at 0.24 points per pixel gives 72 / 0.24 = 300. A very coarse one would round to
    // 0, so 1 is the least passed on.
    if (dpi < 1)
        dpi = 1;
    core::SpawnOptions options;
    // Tesseract takes the picture and then an output name; stdout there sends the result to
    // standard output, and the closing tsv selects the table that words_from_tesseract reads. Mode
    // 3 is fully automatic page segmentation.
    options.argv = {m_program.string(),
                    picture.string(),
                    "stdout",
                    "-l",
                    m_language,
                    "--psm",
                    "3",
                    "--dpi",
                    std::to_string(dpi),
                    "tsv"};
    // One thread per run: pages are read one at a time, and OpenMP threads
    // only slow Tesseract down on small pictures.
    options.env["OMP_THREAD_LIMIT"] = std::string("1");
    options.discard_stdin = true;
    // A negative timeout counts as zero, and fractions are kept to the millisecond: 2.5 seconds
    // becomes 2500.
    auto deadline = std::chrono::milliseconds(std::llround(std::max(0.0, m_timeout) * 1000.0));
    core::RunResult run;
    try {
        run = core::run_process(options, deadline);
    } catch (const std::system_error& e) {
        throw OcrError(fmt::format("Tesseract could not be started: {}", e.code().message()));
    }
    if (run.timed_out)
        throw OcrError(fmt::format("Tesseract did not finish within {} seconds.", m_timeout));
    // Looked at after the timeout, so a run that overran is reported as such whatever its exit
    // status says.
    if (!run.status.success()) {
        std::string reason = first_line(run.err);
        std::string how = run.status.exited ? fmt::format("with exit code {}", run.status.code)
                                            : fmt::format("by signal {}", run.status.signal);
        throw OcrError(reason.empty() ? fmt::format("Tesseract ended {}.", how)
                                      : fmt::format("Tesseract ended {}: {}", how, reason));
    }
    return words_from_tesseract(run.out, points_per_pixel);
}

// Reads the table in one pass: lines are skipped until the header is found, and each later row
// either gives one word or is passed over. Without a header the result has no words.
OcrResult words_from_tesseract(std::string_view tsv, double points_per_pixel) {
    OcrResult result;
    std::size_t left = 0, top = 0, width = 0, height = 0, conf = 0, text = 0;
    bool header = false;
    double total = 0;
    std::size_t start = 0;
    while (start < tsv.size()) {
        std::size_t end = tsv.find('\n', start);
        // The last line may lack a newline; start then moves past the end and the loop stops.
        if (end == std::string_view::npos)
            end = tsv.size();
        std::string_view line = tsv.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::vector<std::string_view> fields = split_tabs(line);
        if (!header) {
            // Columns are found by name, so a Tesseract that adds columns
            // still reads.
            std::size_t found = 0;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                std::string_view name = fields[i];
                std::size_t* column = name == "left"     ? &left
                                      : name == "top"    ? &top
                                      : name == "width"  ? &width
                                      : name == "height" ? &height
                                      : name == "conf"   ? &conf
                                      : name == "text"   ? &text
                                                         : nullptr;
                if (column) {
                    *column = i;
                    ++found;
                }
            }
            // Until one line yields all six columns the indices cannot be relied on, so the search
            // goes on with the next line.
            header = found == 6;
            continue;
        }
        // A row shorter than the header gives empty fields, which fail the checks below instead of
        // reading out of range.
        auto at = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::string_view(); };
        std::string word =
            core::text::hyphens_as_ascii(core::text::trim(core::text::make_valid_utf8(at(text))));
        std::optional<double> confidence = parse_number(at(conf));
        // Tesseract gives rows for pages, blocks, paragraphs and lines a confidence of -1, so only
        // word rows pass.
        if (word.empty() || !confidence || *confidence < 0)
            continue;
        auto l = parse_number(at(left)), t = parse_number(at(top)), w = parse_number(at(width)),
             h = parse_number(at(height));
        if (!l || !t || !w || !h)
            continue;
        // The table has a corner and a size, while Word takes x0, x1, top and bottom. At 0.24
        // points per pixel, left 100 and width 50 become x0 24 and x1 36.
        result.words.push_back(Word{std::move(word), *l * points_per_pixel,
                                    (*l + *w) * points_per_pixel, *t * points_per_pixel,
                                    (*t + *h) * points_per_pixel});
        total += *confidence;
    }
    // The mean covers only the words kept. With none, confidence keeps its initial value and
    // nothing is divided by zero.
    if (!result.words.empty())
        result.confidence = total / static_cast<double>(result.words.size());
    return result;
}

std::optional<fs::path> shipped_tesseract(const std::optional<fs::path>& program) {
    fs::path exe;
    try {
        // A program passed in is used in any build; only the fallback to the running executable
        // depends on PACKAGED_BUILD.
        if (program)
            exe = *program;
        else if (PACKAGED_BUILD)
            exe = core::self_executable();
        else
            return std::nullopt;
        std::error_code error;
        // Follows symbolic links, so a link to the program leads to the folder it is really
        // installed in. If that fails, the path is used as given.
        fs::path resolved = fs::weakly_canonical(exe, error);
        if (!error)
            exe = resolved;
        fs::path candidate =
            exe.parent_path() / "tesseract" / (ON_WINDOWS ? "tesseract.exe" : "tesseract");
        if (is_file(candidate))
            return candidate;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The order matters, because find_tesseract takes the first place that holds a file.
std::vector<fs::path> usual_tesseract_locations(bool windows, const EnvLookup& env) {
    if (!windows)
        return {"/opt/homebrew/bin/tesseract", "/usr/local/bin/tesseract", "/usr/bin/tesseract"};
    std::vector<fs::path> places;
    for (const char* variable : {"ProgramFiles", "ProgramFiles(x86)"}) {
        std::optional<std::string> folder = env(variable);
        // An empty variable is treated like an unset one; joining it would give a path relative to
        // the current folder.
        if (folder && !folder->empty())
            places.push_back(fs::path(*folder) / "Tesseract-OCR" / "tesseract.exe");
    }
    std::optional<std::string> local = env("LOCALAPPDATA");
    if (local && !local->empty())
        places.push_back(fs::path(*local) / "Programs" / "Tesseract-OCR" / "tesseract.exe");
    return places;
}

std::vector<fs::path> usual_tesseract_locations() {
    return usual_tesseract_locations(ON_WINDOWS, [](const std::string& name) {
        const char* value = std::getenv(name.c_str());
        // getenv gives null for an unset variable, which must not reach the std::string
        // constructor.
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
}

std::optional<fs::path> find_tesseract(const std::string& configured) {
    try {
        // A configured path is final: if it is not a file the answer is none, and no other
        // Tesseract takes its place.
        if (!configured.empty()) {
            if (is_file(configured))
                return fs::path(configured);
            return std::nullopt;
        }
        // A shipped copy wins over one on the PATH, and the usual locations are tried last.
        if (auto shipped = shipped_tesseract())
            return shipped;
        if (auto on_path = core::find_on_path("tesseract"))
            return on_path;
        for (const fs::path& place : usual_tesseract_locations())
            if (is_file(place))
                return place;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

namespace {

// What names one build of a program on disk: its path, modification time
// and size, as a cache line's first three fields.
std::optional<std::string> program_key(const fs::path& program) {
    const std::string path = program.string();
    // A tab or newline in the path would break the cache's line format, so such a program gets no
    // key.
    if (path.find_first_of("\t\n") != std::string::npos)
        return std::nullopt;
    std::error_code ec;
    const fs::file_time_type modified = fs::last_write_time(program, ec);
    if (ec)
        return std::nullopt;
    const std::uintmax_t size = fs::file_size(program, ec);
    if (ec)
        return std::nullopt;
    return fmt::format("{}\t{}\t{}", path, modified.time_since_epoch().count(), size);
}

}  // namespace

std::optional<std::string> known_tesseract_version(const fs::path& program, const fs::path& cache) {
    const std::optional<std::string> key = program_key(program);
    // Without a key the program is asked directly and the cache is neither read nor written.
    if (!key)
        return tesseract_version(program);
    std::string text;
    try {
        // A cache that cannot be read leaves text empty, so the program is asked as on a first
        // run.
        text = core::read_file(cache);
    } catch (const std::exception&) {
    }
    // The closing tab makes the size match in full: an entry for size 1234 is not taken for size
    // 123.
    const std::string lead = *key + "\t";
    std::string kept;  // the other programs' lines
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with(lead) && line.size() > lead.size())
            return std::string(line.substr(lead.size()));
        // Older entries for this same path are left out, so a replaced program does not pile up
        // stale lines.
        if (!line.empty() && !line.starts_with(program.string() + "\t"))
            kept.append(line).push_back('\n');
    }
    std::optional<std::string> version = tesseract_version(program);
    // A failed query is not stored, so the next call tries again. A version holding a tab or
    // newline is returned but not cached.
    if (!version || version->find_first_of("\t\n") != std::string::npos)
        return version;
    try {
        fs::create_directories(cache.parent_path());
        // The file is rewritten with the other programs' lines and this one at the end. If that
        // fails, the version is still returned and the next call has to ask again.
        core::write_file_atomic(cache, kept + lead + *version + "\n");
    } catch (const std::exception&) {
    }
    return version;
}

std::optional<std::string> tesseract_version(const fs::path& program) {
    try {
        core::SpawnOptions options;
        options.argv = {program.string(), "--version"};
        options.discard_stdin = true;
        core::RunResult run = core::run_process(options, VERSION_DEADLINE, {}, 1u << 20);
        if (run.timed_out)
            return std::nullopt;
        // Standard error is used only when standard output is empty.
        std::string line = first_line(run.out.empty() ? run.err : run.out);
        if (line.empty())
            return std::nullopt;
        return line;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace corvane::parser
