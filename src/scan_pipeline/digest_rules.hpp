// What the repository digest leaves out, by name.
#pragma once

#include <string_view>

namespace kx::pipeline::digest {

// Names left out wherever they stand, files and folders alike: secrets, the
// kit's own configuration, state and output, version-control data.
inline bool excluded_any(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        ".env", ".kestrixrc", ".kestrix", "kestrix_output", ".git", ".hg", ".svn", ".bzr",
    };
    for (std::string_view n : kNames)
        if (name == n) return true;
    return name.substr(0, 5) == ".env.";
}

// Folders left out besides: caches, virtual environments, build output and
// trace folders (the folders the repository scanner skips as well).
inline bool excluded_folder(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "__pycache__", "node_modules", ".venv", "venv", "env", ".tox", ".nox", ".pytest_cache",
        ".mypy_cache", ".ruff_cache", "dist", "build", ".eggs", "traces",
    };
    for (std::string_view n : kNames)
        if (name == n) return true;
    constexpr std::string_view kEgg = ".egg-info";
    return name.size() >= kEgg.size() && name.substr(name.size() - kEgg.size()) == kEgg;
}

// Pipeline outputs, left out when the output folder is the repository itself.
inline bool pipeline_output(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "ast_output.jsonl", "customer_prompts.json", "gitingest_output.txt", "gitingest_metadata.json",
        "context.json",     "feature.json",          "scan_context.json",
    };
    for (std::string_view n : kNames)
        if (name == n) return true;
    return false;
}

}  // namespace kx::pipeline::digest
