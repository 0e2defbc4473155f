// kestrix.scanner.core.stage1_classifier: the feature classifier.
#include "classifier.hpp"

namespace kc = kx::classifier;

PYBIND11_MODULE(KESTRIX_MODULE_NAME, m) {
    m.doc() = "Feature classifier: groups merged scanner nodes into features and classifies each by kind.";
    // The namespace is bound to the module before any function is registered or called.
    kc::functions().set_module(m);
    kc::register_traits(m);
    kc::register_kind(m);
    kc::register_grouping(m);
    kc::register_entry_points(m);
    // Remembered only after all four register calls, once every one of the five names is defined
    // on the module.
    for (const char* name : {"_infer_flags_from_nodes", "_determine_feature_kind", "classify_feature",
                             "_feature_key_from_node", "classify_all_features"})
        kc::functions().remember(name);
}
