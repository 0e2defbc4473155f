// The scan merger's operations, shared by its sources (not part of the module's
// interface; module.cpp binds the public functions).
#pragma once

#include "overrides.hpp"
#include "py.hpp"

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kx::merger {

// The functions the module bound at import (module.cpp fills it).
kx::ModuleNamespace& functions();

// The module's current functions and constant sets, looked up once at the start
// of a public call. A null function member means the module still holds the
// function bound at import, which then runs natively; a replaced one is called
// through Python, as a call between Python functions would find it.
struct Ops {
    py::object normalize_ast_node, normalize_path, normalize_symbol, norm_repo_path, same_path, artifact_key,
        prefer_triple_quoted, symbol_match, function_match, hash_agree, section_match, is_non_prompt,
        build_artifact_indices, link_candidates, choose_best_links, validate_links, load_ast_nodes, merge;
    py::object denylist, linkable;         // DENYLIST_IDENTIFIERS, LINKABLE_ARTIFACT_TYPES
    std::vector<py::object> deny_members;  // the denylist's members, read once
    mutable py::dict norm_memo;            // norm_repo_path of texts already seen in this call
    mutable py::dict path_memo;            // normalize_path of texts already seen in this call (native function only)
    // is_non_prompt of artifacts already asked in this call (native function only)
    mutable std::unordered_map<PyObject*, std::pair<py::object, bool>> non_prompt_memo;

    static Ops current();
    // True when every function that link_candidates reaches is the native one.
    bool linking_native() const;
    // True when every function above is the native one: no Python code of a
    // caller sees the nodes, the artifacts or the merged document.
    bool all_native() const;
    // True when every function but load_ast_nodes is the native one.
    bool all_native_but_loading() const;

    py::object normalize_path_of(py::handle path) const;
    py::object normalize_symbol_of(py::handle symbol) const;
    py::object norm_repo_path_of(py::handle p) const;
    std::pair<bool, bool> same_path_of(py::handle a, py::handle b) const;
    bool is_non_prompt_of(py::handle artifact) const;
    py::object symbol_match_of(py::handle node, py::handle artifact) const;
    py::object function_match_of(py::handle node, py::handle artifact) const;
    py::object section_match_of(py::handle node, py::handle artifact) const;
    struct Hashes {
        bool raw = false, normalized = false, templ = false;
    };
    Hashes hash_agree_of(py::handle node, py::handle artifact) const;
    py::object artifact_key_of(py::handle artifact) const;
    py::object prefer_triple_quoted_of(py::handle a, py::handle b) const;
    std::pair<py::object, py::object> build_artifact_indices_of(py::handle artifacts) const;
};

// ---- paths, symbols and keys ----
py::str normalize_path(py::handle path);
py::str normalize_symbol(py::handle symbol);
py::str norm_repo_path(py::handle p);
// same_path on two results of norm_repo_path.
std::pair<bool, bool> same_normalized(py::handle na, py::handle nb);
std::pair<bool, bool> path_match(const Ops& ops, py::handle ast_path, py::handle git_path);
py::tuple artifact_key(const Ops& ops, py::handle art);
py::object prefer_triple_quoted(py::handle a, py::handle b);
// "git:" path ":" type "#" suffix, for an artifact at `position` without an id.
py::str artifact_identifier(py::handle art, Py_ssize_t position);
// Gives every artifact of the list that has no `artifact_id` key its identifier.
void assign_identifiers(py::handle artifacts);
py::list load_git_artifacts(py::handle gitingest_path);

// ---- scanner nodes ----
py::object normalize_ast_node(py::handle node);
// `for_merge`: the nodes go straight on to the merge (not back to a caller).
py::list load_ast_nodes(const Ops& ops, py::handle ast_path, bool for_merge = false);

// ---- exclusions and indices ----
bool is_non_prompt(const Ops& ops, py::handle artifact);
std::pair<py::dict, py::dict> build_artifact_indices(const Ops& ops, py::handle artifacts);

// ---- evidence predicates ----
py::object symbol_match(py::handle node, py::handle artifact);
py::object function_match(py::handle node, py::handle artifact);
Ops::Hashes hash_agree(py::handle node, py::handle artifact);
// The node's raw, normalised and template hash as hash_agree reads them.
struct NodeHashes {
    py::object kind[3];
    NodeHashes() = default;
    explicit NodeHashes(py::handle node);
    // The same from the node's raw, normalised and template hash read before
    // (its other keys looked up where those are not set).
    NodeHashes(py::handle node, py::object raw, py::object normalized, py::object templ);
};
Ops::Hashes hash_agree_with(const NodeHashes& node, py::handle artifact);
py::object section_match(py::handle node, py::handle artifact);
py::dict hashes_dict(const Ops::Hashes& h);

// ---- candidates and choice ----
// One evidence entry before it becomes a record; path evidence has `ast` and `git`.
struct EvidenceItem {
    py::handle type;   // an interned name
    py::object value;  // true when null
    py::object ast, git;
};

// A scored candidate. Candidates made here keep their parts and build their
// Link record only when it is asked for; those that come from Python carry it.
struct Candidate {
    py::object node_id, artifact_id;
    std::vector<EvidenceItem> evidence;
    py::object given_link;
    bool hard = false;
    long long score = 0;
    bool has_symbol = false, has_function = false, has_hash = false;
    long long path_depth = 0;

    py::object link() const;
    bool soft_justified() const;
    py::dict to_dict() const;
};

// The artifacts that link_candidates looks at for one node: the list, its id
// map and the two indices. Built once per merge (or once per direct call).
class ArtifactTable {
public:
    // `prune_fallback`: a node without index hits is compared only with the
    // artifacts that can give it evidence (valid while the linking functions and
    // the indices are the native ones, which list every linkable artifact).
    ArtifactTable(const Ops& ops, py::handle artifacts, py::handle path_index, py::handle symbol_index,
                  bool prune_fallback);
    ~ArtifactTable();
    std::vector<Candidate> candidates(py::handle node) const;
    // A part of the candidates from which choose_best_links picks the same
    // links as from all of them, in the same order; all of them unless the
    // table was made with `prune_fallback`.
    std::vector<Candidate> deciding_candidates(py::handle node) const;

private:
    struct Impl;
    Impl* impl_;
};

std::vector<Candidate> candidates_from_python(py::handle candidates);
py::list candidates_to_python(const std::vector<Candidate>& candidates);
// The links chosen for one node: one hard link, or up to three justified soft ones.
std::vector<py::object> choose_best_links(std::vector<Candidate> candidates);

// ---- merge, gates and entry points ----
py::dict merge(const Ops& ops, py::handle ast_nodes, py::handle gitingest_data, py::handle ast_source,
               py::handle gitingest_source);
void validate_links(py::handle links, py::handle ast_nodes, py::handle artifacts);
py::str run_merger(py::handle ast_path, py::handle git_path, py::handle output_path);
void main_entry();

}  // namespace kx::merger
