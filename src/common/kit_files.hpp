// The names of the kit's own files and folders, shared by every module that
// writes, reads or leaves them out.
#pragma once

namespace kx::kit_files {

// Configuration in a repository or the user's home folder.
inline constexpr const char* kConfigFile = ".kestrixrc";
// The local state folder and the state file inside it.
inline constexpr const char* kStateDir = ".kestrix";
inline constexpr const char* kStateFile = "state.json";

// The default output root and its folders for traces and scans.
inline constexpr const char* kOutputRoot = "kestrix_output";
inline constexpr const char* kDefaultTraceDir = "kestrix_output/traces";
inline constexpr const char* kDefaultScanDir = "kestrix_output/scans";

// Inside a scan folder: the folder of the latest scan, the marker that says
// the kit made it, and the lock a running scan holds.
inline constexpr const char* kOutputFolderName = "latest";
inline constexpr const char* kOutputMarker = ".kestrix-output";
inline constexpr const char* kScanLockFile = ".kestrix-scan.lock";

// The pipeline's outputs.
inline constexpr const char* kAstOutput = "ast_output.jsonl";
inline constexpr const char* kCustomerPrompts = "customer_prompts.json";
inline constexpr const char* kDigestText = "gitingest_output.txt";
inline constexpr const char* kDigestMetadata = "gitingest_metadata.json";
inline constexpr const char* kContext = "context.json";
inline constexpr const char* kFeature = "feature.json";
inline constexpr const char* kScanContext = "scan_context.json";

}  // namespace kx::kit_files
