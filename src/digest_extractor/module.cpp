// kestrix.scanner.core.gitingest_preprocessor: the digest preprocessor.
#include "assemble.hpp"
#include "context_finders.hpp"
#include "debug_mode.hpp"
#include "digest_module.hpp"
#include "document.hpp"
#include "entry.hpp"
#include "extract.hpp"
#include "symbol_hints.hpp"

namespace dx = kx::digest;

PYBIND11_MODULE(KESTRIX_MODULE_NAME, m) {
    m.doc() = "Digest preprocessor: turns a Gitingest repository digest into a metadata document of artifacts.";
    // Must come before every register call, since call-time look-ups go through the recorded
    // module object.
    dx::set_module_object(m);

    m.def("_get_debug_mode", [] { return kx::debug::enabled(); }, "True when debug mode is on (asked anew each call).");
    m.def("_debug_print", [](py::object message) { dx::native_debug_print(message); }, py::arg("message"),
          "Prints the message to standard output in debug mode.");
    // register_digest_parse binds the same two names as register_digest_reader.
    dx::register_text_utils(m);
    dx::register_digest_parse(m);
    dx::register_context_finders(m);
    dx::register_extractors(m);
    dx::register_symbol_hints(m);
    dx::register_assembly(m);
    dx::register_document(m);
    dx::register_entry_points(m);

    // These are the names bound here or by the other register functions. The extraction binders
    // call remember_original for themselves.
    for (const char* name : {"_get_debug_mode", "_debug_print", "find_function_context", "find_variable_for_block",
                             "extract_symbolic_hints", "extract_artifacts_from_content"}) {
        dx::remember_original(name);
    }
}
