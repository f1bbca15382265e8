// A small wrapper around the embedded JavaScript engine (SpiderMonkey). Nothing outside
// js_engine_module.cpp sees engine types: the plugin host talks to scripts through these classes,
// and the engine is loaded when a script first needs it.
//
// Threading: each thread gets its own engine context on first use; a JsContext (one script
// global) is used and destroyed on the thread that created it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/types.hpp"

namespace tazu::js {

// Initialises the engine once per process. Called by every entry below; call it early on the
// main thread to have it done before other threads start.
void init_engine();

// Makes sure this thread's engine context exists. Thread-local owners of JsContext objects call
// it in their constructor so that the engine context outlives them at thread exit.
void prepare_thread();

// Destroys this thread's engine context now; every JsContext made on this thread must be gone.
// A thread's engine context is also destroyed when the thread ends.
void release_thread();

// Shuts the engine down, once, when no thread holds an engine context any more (the calling
// thread's is released first). Threads that ran scripts must have ended or released theirs;
// if one has not, the engine is left running. Runs at exit when not called before. No script
// may run afterwards.
void shutdown_engine();

// Bounds on one script run: a raised cancel flag or a passed deadline stops the script. Every
// run is also bounded by the script memory budget.
struct RunLimits {
    const CancelFlag* cancel = nullptr;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// How much the process may grow while one script run goes on before the script is stopped
// with an out-of-memory error: 2 GiB, or a quarter of the physical memory when that is less.
std::size_t script_memory_budget();
// Test seam: a smaller budget for the whole process; 0 restores the default.
void set_script_memory_budget(std::size_t bytes);

// The last run on this thread ended out of memory (stopped at the budget, or refused memory by
// the engine) or was stopped at its deadline: either way it may have left much memory behind,
// and its owner then drops the context and calls release_script_memory. A run stopped by its
// cancel flag is not counted: a newer job follows at once and reuses the cached context.
bool last_run_stopped_hard();
// Collects this thread's engine heap in full and hands free memory back to the system.
void release_script_memory();

// Builds one script value (a result or an argument) in a streaming way, JSON-writer style.
class ValueWriter {
public:
    virtual void number(double v) = 0;
    virtual void boolean(bool v) = 0;
    virtual void null() = 0;
    virtual void string(std::string_view utf8) = 0;
    virtual void begin_array() = 0;
    virtual void begin_object() = 0;
    // Names the next value inside an object; `name` must outlive the containing object's end().
    virtual void key(const char* name) = 0;
    virtual void end() = 0;

protected:
    ~ValueWriter() = default;
};

// One call of a native host function: its arguments and its result.
class HostCall {
public:
    struct HostData;
    virtual std::size_t argc() const = 0;
    // The argument is missing, undefined or null.
    virtual bool is_nullish(std::size_t i) const = 0;
    // ToNumber / ToString of the argument (missing = undefined); false when the script threw.
    virtual bool to_number(std::size_t i, double& out) = 0;
    virtual bool to_string(std::size_t i, std::string& out) = 0;
    // JSON text of the argument; `out` stays empty when the value has no JSON form. False when
    // the conversion threw.
    virtual bool to_json(std::size_t i, std::string& out) = 0;
    // When the argument is an array of at most `cap` elements that are all primitive numbers
    // (and no toJSON applies), stores them and returns the length; else returns -1. Its JSON
    // form is then exactly those numbers, so callers may skip to_json.
    virtual int small_number_array(std::size_t i, double* out, std::size_t cap) = 0;
    // The host data of the calling script's context, or nullptr.
    virtual HostData* host_data() = 0;
    // Raise an Error / TypeError with this message; both return false for the native to return.
    virtual bool throw_error(std::string_view message) = 0;
    virtual bool throw_type_error(std::string_view message) = 0;
    virtual void return_undefined() = 0;
    virtual void return_null() = 0;
    virtual void return_number(double v) = 0;
    virtual void return_int_array(const int* values, std::size_t n) = 0;
    // Writes the result with a ValueWriter (one value).
    virtual ValueWriter& result() = 0;

protected:
    ~HostCall() = default;
};

// A native function: returns false when it threw.
using NativeFn = bool (*)(HostCall&);

// One member of a host object, defined as an ordinary writable, enumerable, configurable
// data property.
struct HostMember {
    enum class Kind { Number, Boolean, Function, Object };
    Kind kind = Kind::Number;
    const char* name = "";
    double number = 0.0;
    bool boolean = false;
    NativeFn function = nullptr;
    unsigned length = 0;
    std::vector<HostMember> members;  // Kind::Object

    static HostMember num(const char* n, double v) { return {Kind::Number, n, v, false, nullptr, 0, {}}; }
    static HostMember flag(const char* n, bool v) { return {Kind::Boolean, n, 0.0, v, nullptr, 0, {}}; }
    static HostMember fn(const char* n, NativeFn f, unsigned len) { return {Kind::Function, n, 0.0, false, f, len, {}}; }
    static HostMember obj(const char* n, std::vector<HostMember> m) {
        return {Kind::Object, n, 0.0, false, nullptr, 0, std::move(m)};
    }
};

class JsContext;

// A script function kept alive for as long as its JsContext.
class JsFunction {
public:
    JsFunction();
    ~JsFunction();
    JsFunction(JsFunction&&) noexcept;
    JsFunction& operator=(JsFunction&&) noexcept;
    JsFunction(const JsFunction&) = delete;
    JsFunction& operator=(const JsFunction&) = delete;
    explicit operator bool() const { return impl_ != nullptr; }

private:
    friend class JsContext;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Outcome of a function call: an engine error text, or the JSON text of the returned value
// (empty when it has none, such as undefined).
struct CallOutcome {
    bool ok = false;
    std::string json;
    std::string error;
};

// Builds the single argument of a call; `data` is passed through.
using ArgumentBuilder = void (*)(ValueWriter& w, const void* data);

// One script global with the standard built-ins and a host-data pointer reachable from
// native functions. Errors are the engine's display texts, such as "TypeError: x is null".
class JsContext {
public:
    // Makes a context whose host data is `host_data` (owned; freed when the context goes) and
    // defines the global `global_name` as a plain object with the given members.
    static std::unique_ptr<JsContext> create(std::unique_ptr<HostCall::HostData> host_data,
                                             const char* global_name, const std::vector<HostMember>& members,
                                             std::string& error);
    ~JsContext();
    JsContext(const JsContext&) = delete;
    JsContext& operator=(const JsContext&) = delete;

    // Runs the text as a sloppy-mode classic script; the completion value is discarded.
    std::optional<std::string> eval(std::string_view source, const RunLimits& limits);

    enum class Lookup { Missing, Function, Error };
    // Reads a global property: Missing for undefined or null, Function for something callable.
    Lookup lookup_function(const char* name, JsFunction& out, std::string& error, const RunLimits& limits);

    // Calls with an undefined `this` and zero or one argument; with `want_json` the returned
    // value is converted to JSON text.
    CallOutcome call(const JsFunction& fn, ArgumentBuilder arg, const void* arg_data, bool want_json,
                     const RunLimits& limits);

    // The host data given at creation.
    HostCall::HostData* host_data() const { return host_data_.get(); }

private:
    JsContext() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<HostCall::HostData> host_data_;
};

// Base of the host data stored in a context; the plugin host derives its own.
struct HostCall::HostData {
    virtual ~HostData() = default;
};

}  // namespace tazu::js
