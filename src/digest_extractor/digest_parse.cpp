// Digest reader (splits a Gitingest digest into one text per file) and the
// file classifier.
#include "extract_internal.hpp"

#include "handoff.hpp"
#include "kit_files.hpp"
#include "log.hpp"
#include "source_file.hpp"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <new>
#include <string>
#include <string_view>

namespace kx::digest {

using namespace detail;

namespace {

// The bytes decoded as UTF-8 with undecodable bytes dropped, as valid UTF-8
// again. Decoded in pieces cut after a line feed, where the decoder holds no
// state, so the result equals decoding the whole at once.
std::string drop_undecodable(const char* data, size_t n) {
    std::string out;
    out.reserve(n);
    const size_t piece = size_t(1) << 24;
    size_t pos = 0;
    while (pos < n) {
        size_t end = n;
        if (n - pos > piece) {
            const void* nl = memrchr(data + pos, '\n', piece);
            end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) + 1 : pos + piece;
            if (!nl) {
                // No line feed in the window: cut before a lead byte instead.
                while (end < n && (static_cast<unsigned char>(data[end]) & 0xC0) == 0x80) ++end;
            }
        }
        py::object keep = kx::steal(PyUnicode_DecodeUTF8(data + pos, static_cast<Py_ssize_t>(end - pos), "ignore"));
        out.append(kx::utf8(keep));
        pos = end;
    }
    return out;
}

bool starts(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && std::memcmp(line.data(), prefix.data(), prefix.size()) == 0;
}

constexpr std::string_view kHeader = "FILE: ";
constexpr std::string_view kSepEq = "=======";
constexpr std::string_view kSepDash = "-------";
constexpr std::string_view kTreeTitle = "Directory structure:";
constexpr std::string_view kLastBranch = "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 ";
constexpr std::string_view kBranch = "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ";
constexpr std::string_view kPipe = "\xE2\x94\x82";

// A line the digest's own layout adds (a separator or a line of the tree),
// left out of every file's text.
bool layout_line(std::string_view line) {
    return starts(line, kSepEq) || starts(line, kSepDash) || starts(line, kTreeTitle) || starts(line, kLastBranch) ||
           starts(line, kBranch) || starts(line, kPipe);
}

// Splits clean UTF-8 digest text into files, whatever its line ends.
py::dict split_digest_any_ends(std::string_view text) {
    py::dict files;
    bool have_file = false;
    py::object current_file;
    std::string content;
    size_t line_count = 0;

    auto store = [&]() {
        py::object v = kx::steal(
            PyUnicode_DecodeUTF8(content.data(), static_cast<Py_ssize_t>(content.size()), "strict"));
        if (PyDict_SetItem(files.ptr(), current_file.ptr(), v.ptr()) < 0) throw py::error_already_set();
    };


    const char* base = text.data();
    const size_t n = text.size();
    // The next "\n" and the next "\r" at or after the current position, each
    // searched again only once the position has passed it, so that the whole
    // split reads the text a bounded number of times whatever its line ends.
    auto next_of = [&](char c, size_t from) {
        const void* p = std::memchr(base + from, c, n - from);
        return p ? static_cast<size_t>(static_cast<const char*>(p) - base) : n;
    };
    size_t next_lf = next_of('\n', 0);
    size_t next_cr = next_of('\r', 0);
    size_t pos = 0;
    while (pos < n) {
        // A line ends at "\n", "\r\n" or a lone "\r" (universal newlines).
        if (next_lf < pos) next_lf = next_of('\n', pos);
        if (next_cr < pos) next_cr = next_of('\r', pos);
        size_t e = next_lf < next_cr ? next_lf : next_cr;
        size_t next;
        if (e < n && base[e] == '\r')
            next = (e + 1 < n && base[e + 1] == '\n') ? e + 2 : e + 1;
        else
            next = e < n ? e + 1 : n;
        std::string_view line(base + pos, e - pos);
        pos = next;

        if (starts(line, kHeader)) {
            if (have_file) store();
            current_file = kx::make_str(line.substr(kHeader.size()));
            have_file = true;
            content.clear();
            line_count = 0;
            continue;
        }
        if (layout_line(line)) continue;
        if (have_file) {
            if (line_count++) content.push_back('\n');
            content.append(line);
        }
    }
    if (have_file) store();
    return files;
}

// Splits clean UTF-8 digest text into files. Text whose lines all end with
// "\n" (as the kit writes it) is split without copying line by line: the
// lines of a file that follow one another in the text are one slice of it,
// and a file's text is decoded straight from the text when it is one slice.
// Any other text goes line by line.
py::dict split_digest(std::string_view text) {
    if (std::memchr(text.data(), '\r', text.size())) return split_digest_any_ends(text);
    py::dict files;
    py::object current_file;
    const char* base = text.data();
    const size_t n = text.size();
    // The current file's kept lines: the slices [b, e) already joined into
    // `joined` (with "\n" between them), then the slice being extended.
    constexpr size_t kNone = static_cast<size_t>(-1);
    std::string joined;
    bool have_joined = false;
    size_t run_b = kNone, run_e = 0;

    auto close_run = [&]() {
        if (run_b == kNone) return;
        if (have_joined) joined.push_back('\n');
        joined.append(base + run_b, run_e - run_b);
        have_joined = true;
        run_b = kNone;
    };
    auto decode = [](const char* d, size_t size) {
        return kx::steal(PyUnicode_DecodeUTF8(d, static_cast<Py_ssize_t>(size), "strict"));
    };
    auto store = [&]() {
        py::object v;
        if (!have_joined) {
            v = run_b == kNone ? decode(base, 0) : decode(base + run_b, run_e - run_b);
        } else {
            close_run();
            v = decode(joined.data(), joined.size());
        }
        if (PyDict_SetItem(files.ptr(), current_file.ptr(), v.ptr()) < 0) throw py::error_already_set();
        joined.clear();
        have_joined = false;
        run_b = kNone;
    };
    auto line = [&](size_t b, size_t e) {
        const std::string_view l(base + b, e - b);
        // Only lines that start with one of these bytes can be a header or
        // a layout line.
        const unsigned char first = e > b ? static_cast<unsigned char>(base[b]) : 0;
        const bool special = first == 'F' || first == '=' || first == '-' || first == 'D' || first == 0xE2;
        if (special && starts(l, kHeader)) {
            if (current_file) store();
            current_file = kx::make_str(l.substr(kHeader.size()));
            return;
        }
        if (special && layout_line(l)) {
            close_run();
            return;
        }
        if (!current_file) return;
        if (run_b == kNone) run_b = b;
        run_e = e;
    };
    // The lines between two that start with one of those bytes are kept as
    // they stand: they are handed to line() together, as one slice, and only
    // the line starts with such a byte are looked for (sixteen at a time).
    auto special_byte = [](unsigned char c) { return c == 'F' || c == '=' || c == '-' || c == 'D' || c == 0xE2; };
    size_t cursor = 0;  // the first line not yet handled
    auto special_line = [&](size_t b) {
        if (cursor < b) line(cursor, b - 1);  // the lines before it, ended by the line feed at b - 1
        const void* lf = std::memchr(base + b, '\n', n - b);
        const size_t e = lf ? static_cast<size_t>(static_cast<const char*>(lf) - base) : n;
        line(b, e);
        cursor = e < n ? e + 1 : n;
    };
    size_t i = 1;
    if (n > 0 && special_byte(static_cast<unsigned char>(base[0]))) special_line(0);
#if defined(__SSE2__)
    {
        const __m128i lf = _mm_set1_epi8('\n'), f = _mm_set1_epi8('F'), eq = _mm_set1_epi8('='),
                      dash = _mm_set1_epi8('-'), d = _mm_set1_epi8('D'), box = _mm_set1_epi8(static_cast<char>(0xE2));
        for (; i + 16 <= n; i += 16) {
            const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i - 1));
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
            __m128i first = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, f), _mm_cmpeq_epi8(x, eq)),
                                         _mm_or_si128(_mm_cmpeq_epi8(x, dash), _mm_cmpeq_epi8(x, d)));
            first = _mm_or_si128(first, _mm_cmpeq_epi8(x, box));
            auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(first, _mm_cmpeq_epi8(before, lf))));
            for (; m; m &= m - 1) special_line(i + static_cast<size_t>(__builtin_ctz(m)));
        }
    }
#endif
    for (; i < n; ++i)
        if (base[i - 1] == '\n' && special_byte(static_cast<unsigned char>(base[i]))) special_line(i);
    // The lines after the last special one; a final line feed ends the last line.
    if (cursor < n) line(cursor, base[n - 1] == '\n' ? n - 1 : n);
    if (current_file) store();
    return files;
}

[[noreturn]] void raise_read_failure(py::error_already_set& err) {
    py::str reason = kx::str_of(err.value());
    py::str message = kx::log::concat({py::str("Error parsing Gitingest file: "), reason});
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(message);
    PyException_SetCause(exc.ptr(), err.value().inc_ref().ptr());
    PyErr_SetObject(PyExc_RuntimeError, exc.ptr());
    throw py::error_already_set();
}

}  // namespace

py::dict parse_gitingest_output(py::handle txt_path) {
    py::handle os_path = kx::cached_module("os.path");
    if (!kx::truthy(os_path.attr("exists")(txt_path))) {
        py::object s = kx::steal(PyObject_Format(txt_path.ptr(), nullptr));
        py::str message = kx::log::concat({py::str("Error: Gitingest file '"), s, py::str("' not found.")});
        kx::raise(PyExc_RuntimeError, message);
    }

    py::dict files;
    try {
        // A regular file only: a FIFO or a device in its place fails like an
        // unreadable file.
        // In a pipeline run the digest writer leaves the file's bytes with it.
        py::object raw = kx::handoff::take(kx::kit_files::kDigestText, txt_path);
        if (!raw || !PyBytes_CheckExact(raw.ptr())) raw = kx::files::read_bytes(txt_path);
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) < 0) throw py::error_already_set();
        if (kx::text::valid_utf8(std::string_view(data, static_cast<size_t>(size)))) {
            files = split_digest(std::string_view(data, static_cast<size_t>(size)));
        } else {
            std::string clean = drop_undecodable(data, static_cast<size_t>(size));
            raw = py::object();
            files = split_digest(clean);
        }
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        raise_read_failure(err);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        py::error_already_set err;
        raise_read_failure(err);
    }

    debug_print_lazy([&] {
        return kx::log::concat({py::str("[GITINGEST] Parsed "), py::int_(PyDict_GET_SIZE(files.ptr())),
                                py::str(" files from Gitingest output")});
    });
    return files;
}

py::str classify_file_type(py::handle file_path) {
    if (!PyUnicode_Check(file_path.ptr())) {
        // As `file_path.lower()` and `Path(file_path)` would fail.
        file_path.attr("lower")();
        kx::cached_module("pathlib").attr("PurePosixPath")(file_path);
        kx::raise(PyExc_TypeError, "file_path must be str");
    }
    py::str path = py::reinterpret_borrow<py::str>(file_path);
    py::str path_lower = kx::text::lower(path);

    // Last path component ("/" separated; empty and "." components skipped).
    Py_ssize_t name_start = 0, name_end = 0;
    with_view(path, [&](auto v) {
        Py_ssize_t end = v.n;
        while (end > 0) {
            Py_ssize_t e = end;
            Py_ssize_t s = e;
            while (s > 0 && v[s - 1] != '/') --s;
            bool skip = (s == e) || (e - s == 1 && v[s] == '.');
            if (!skip) {
                name_start = s;
                name_end = e;
                return;
            }
            end = s > 0 ? s - 1 : 0;
        }
    });
    py::str file_name = kx::text::lower(substr(path, name_start, name_end));

    auto contains = [&](const char* lit) { return detail::contains(path_lower, lit); };
    auto ends = [&](const char* lit) { return ends_with(path_lower, lit); };
    auto name_is = [&](const char* lit) { return kx::str_is(file_name, lit); };

    if (name_is("readme.md")) return py::str("compliance_file");
    if (contains("prompt") || contains("template") || contains("rubric")) return py::str("prompt_file");
    if (ends(".yaml") || ends(".yml") || ends(".json") || ends(".toml") || ends(".ini"))
        return py::str("config_file");
    if (ends(".sql") || ends(".ddl") || ends(".proto") || ends(".graphql")) return py::str("schema_file");
    if (name_is("requirements.txt") || name_is("pyproject.toml") || name_is("package.json") || name_is("pipfile") ||
        name_is("poetry.lock"))
        return py::str("dependency_file");
    if (contains("license") || contains("policy") || contains("model_card") || contains("governance"))
        return py::str("compliance_file");
    if (ends(".py")) return py::str("python_file");
    if (ends(".md") || ends(".txt") || ends(".rst")) return py::str("text_file");
    return py::str("other_file");
}

}  // namespace kx::digest
