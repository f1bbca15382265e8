// The script engine is a module of its own (libtazujs.so), loaded when a script first needs it:
// SpiderMonkey is a large library, and mapping and relocating it costs every start of the
// program several milliseconds and megabytes that a job without scripts never uses. This is
// what the module hands the library. Both are built from one tree with one compiler, so C++
// types cross; the table's size guards against a module left from another build.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/js_engine.hpp"

namespace tazu::js::module {

struct Context;   // one script global
struct Function;  // one rooted script function

// What the library lends the engine.
struct Host {
    std::size_t (*memory_budget)();
};

// Each entry does what its namesake in js_engine.hpp says; contexts and functions are used and
// destroyed on the thread that made them.
struct Table {
    std::size_t size;  // sizeof(Table) in the module's build
    void (*init_engine)();
    void (*prepare_thread)();
    void (*release_thread)();
    void (*shutdown_engine)();
    bool (*last_run_stopped_hard)();
    void (*release_script_memory)();
    // The host data stays owned by the caller and must outlive the context.
    Context* (*create)(HostCall::HostData* host_data, const char* global_name, const std::vector<HostMember>& members,
                       std::string& error);
    void (*destroy)(Context* context);
    std::optional<std::string> (*eval)(Context* context, std::string_view source, const RunLimits& limits);
    JsContext::Lookup (*lookup_function)(Context* context, const char* name, Function*& out, std::string& error,
                                         const RunLimits& limits);
    CallOutcome (*call)(Context* context, const Function* fn, ArgumentBuilder arg, const void* arg_data,
                        bool want_json, const RunLimits& limits);
    void (*destroy_function)(Function* fn);
};

}  // namespace tazu::js::module

#define TAZU_JS_EXPORT __attribute__((visibility("default")))

// The module's one exported symbol.
extern "C" TAZU_JS_EXPORT const tazu::js::module::Table* tazu_js_engine(const tazu::js::module::Host* host);
