// Stage outputs handed on in memory.
//
// The local pipeline's stages pass each other files: one stage writes a file
// and the next reads it back. While a pipeline run is open on the calling
// thread (kx::handoff::Run), a stage that wrote a file as the exact image of
// objects it holds (reading the file back would give equal objects of the
// same types: nothing redacted, no tuple written as a list, no NaN or
// infinity, no lone surrogate) may leave those objects with the file's identity. The stage that
// reads that file next takes them instead of reading it, as long as the file
// is still the one written: same device, inode, size, and modification and
// change times. Anything else (no run open, another file, a file changed or
// replaced meanwhile, nothing left) reads the file as before.
//
// What is left is kept in the thread's state dict, where every module of the
// kit sees it, one slot per kind, and goes when it is taken, dropped, or when
// the run closes. A stage takes objects only where it would not change them
// and would read nothing from them that the file's text does not hold.
#pragma once

#include "py.hpp"

#include <string>

namespace kx::handoff {

// Opens hand-offs for the calling thread for its lifetime; the state before
// (an outer run, or none) comes back when it ends, whatever was left going
// with it.
class Run {
public:
    Run();
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

private:
    py::object saved_;  // the outer run's slots, or null
    bool had_ = false;
};

// Whether a run is open on the calling thread.
bool open();

// The kinds are the names of the files written (kx::kit_files), and:
// the records of the scanner's output that the prompt extraction reads.
inline constexpr const char* kPromptRecords = "ast_output.jsonl prompt records";

// Leaves `objects` under `kind` for the next reader of the regular file at
// `path` (a str or path-like object), replacing what was left under that kind
// before. Nothing is left when no run is open or the path names no regular
// file. The dicts and lists inside `objects` that nothing else holds are no
// longer tracked by the cyclic collector (the objects of an exact image form
// no cycle), so that no collection between the stages walks them.
void offer(const char* kind, py::handle path, py::handle objects);
// The same for objects whose containers were taken off the collector's lists
// that way already (kx::json::write_pieces with `untrack`).
void offer_untracked(const char* kind, py::handle path, py::handle objects);

// Takes `o` and every dict and list below it off the cyclic collector's
// lists, whoever else holds them: for a producer that offers objects still
// held elsewhere at the time. Only for the image of a JSON text (a tree of
// dicts, lists and scalars, aliasing at most), which holds no cycle; a dict
// given a tracked object later is tracked again, a list is not, so the
// stages that see them must not put containers into them.
void untrack_image(PyObject* o);

// What was left under `kind` for the file at `path`, when the file is still
// the one it was left for; null otherwise. The slot is emptied either way.
py::object take(const char* kind, py::handle path);

// A stage may leave a line of its file by its offsets, a (start, end) tuple,
// where the line's object is not the exact image: whether `item` is one.
inline bool is_span(PyObject* item) { return PyTuple_CheckExact(item); }

// The line at the offsets `span` of the file open as `fd`, into `line`.
// Throws std::system_error for a failed read, std::runtime_error when the
// file ends before it (it was checked to be the file written).
void read_span(int fd, PyObject* span, std::string& line);

// Empties the slot of `kind`.
void drop(const char* kind);

}  // namespace kx::handoff
