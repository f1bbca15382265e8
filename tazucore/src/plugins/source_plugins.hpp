// Source-filter scripts (Modes 5 and 6): the process-wide registry of accepted scripts and the
// per-thread cache of ready script contexts. apply_source_plugin_rgba itself is declared in
// engine/script_hooks.hpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <shared_mutex>
#include <string>

namespace tazu {

// One accepted source-filter script.
struct JsPlugin {
    std::string name;  // source_plugin_name, or "active"
    std::string author = "Unknown";
    std::string version = "1.0.0";
    std::string description = "JavaScript plugin";
    std::string source;
    std::size_t cache_id = 0;  // process-unique; key of the per-thread context cache
};

// The registry: entries are added or replaced under the write lock, never removed.
struct PluginManager {
    std::shared_mutex lock;
    std::map<std::string, JsPlugin> plugins;
};

PluginManager& plugin_manager();

// Takes the next cache id (the first is 1).
std::size_t next_source_plugin_cache_id();

// The name under which the runner wrapper defines its function.
inline constexpr const char* SOURCE_PLUGIN_RUNNER_NAME = "__tazu_run_source_plugin";

// Drops this thread's cached source-filter contexts and its engine context (both also go with
// the thread's end). Threads that ran scripts call it as they finish.
void end_script_thread();

// At the end of the program, once every other thread that ran scripts has ended: ends this
// thread's scripts and shuts the script engine down.
void shutdown_script_host();

// "function __tazu_run_source_plugin() {\n{prelude}\n{source}\nif (typeof main === ...) ...}".
std::string source_plugin_runner_text(const std::string& source);

}  // namespace tazu
