// What the repository digest leaves out, by name.
#pragma once

#include <string_view>

namespace kx::pipeline::digest {

// Names left out wherever they stand, files and folders alike: environment
// files and folders (every name that begins with ".env": .env, .env.local,
// .envrc, .env-production, .envs/, ...), the kit's own configuration, state,
// output and scan lock, version-control data.
inline bool excluded_any(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        ".kestrixrc", ".kestrix", "kestrix_output", ".kestrix-scan.lock", ".git", ".hg", ".svn", ".bzr",
    };
    if (name.substr(0, 4) == ".env") return true;
    for (std::string_view n : kNames)
        if (name == n) return true;
    return false;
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

// True when a path relative to the repository ("/"-separated) lies in a left
// out entry: one of its parts is left out wherever it stands, or one of its
// folders (every part but the last; the last too when `folder`) is a left out
// folder. Applied to what a symbolic link points at.
inline bool excluded_path(std::string_view rel, bool folder) {
    size_t pos = 0;
    while (pos <= rel.size()) {
        size_t slash = rel.find('/', pos);
        if (slash == std::string_view::npos) slash = rel.size();
        std::string_view part = rel.substr(pos, slash - pos);
        bool last = slash == rel.size();
        if (!part.empty() && part != ".") {
            if (excluded_any(part)) return true;
            if ((!last || folder) && excluded_folder(part)) return true;
        }
        pos = slash + 1;
    }
    return false;
}

// True when a name holds a line break of any kind that a line splitter knows
// (\n, \r, \v, \f, \x1c-\x1e, U+0085, U+2028, U+2029): listed in the digest, it
// could begin a line that reads as a section header.
inline bool has_line_break(std::string_view name) {
    for (unsigned char c : name)
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1C && c <= 0x1E)) return true;
    return name.find("\xC2\x85") != std::string_view::npos || name.find("\xE2\x80\xA8") != std::string_view::npos ||
           name.find("\xE2\x80\xA9") != std::string_view::npos;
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
