// SpiderMonkey behind the small interface of js_engine.hpp, built as a module of its own that the
// library loads when a script first runs (see js_engine_module.hpp).
#include "plugins/js_engine_module.hpp"
#include "settings/json_format.hpp"

// JS::Rooted links stack objects into the context and unlinks them in its destructor; GCC 12
// cannot see the unlinking and flags every Rooted as a dangling pointer.
#pragma GCC diagnostic ignored "-Wdangling-pointer"

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/GCAPI.h>
#include <js/GCVector.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tazu::js {
namespace {

using tazu::append_utf8;

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

using Clock = std::chrono::steady_clock;

enum class Stop { None, Cancelled, TimedOut, OutOfMemory };

Stop stop_reason(const RunLimits& limits) {
    if (is_cancelled(limits.cancel)) return Stop::Cancelled;
    if (limits.deadline && Clock::now() >= *limits.deadline) return Stop::TimedOut;
    return Stop::None;
}

// ------------------------------------------------------------------ memory budget

// What the library lends the engine, given when the module is first asked for its table.
const module::Host* library = nullptr;

std::size_t memory_budget() { return library->memory_budget(); }

// The process's resident bytes. It counts every page a script's storage holds, whether malloc,
// the collector or a wasm memory mapped it, and the kernel answers from counters; malloc's own
// statistics walk every free chunk under the arena lock.
std::size_t resident_bytes() {
    static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGE_SIZE));
    if (fd < 0) return 0;
    char buf[128];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    buf[n] = '\0';
    unsigned long size = 0, resident = 0;
    if (std::sscanf(buf, "%lu %lu", &size, &resident) != 2) return 0;
    return static_cast<std::size_t>(resident) * page;
}

// ------------------------------------------------------------------ watchdog

// Watches the runs of one thread's engine from a thread of its own. A script stuck in
// `for(;;){}` calls nothing, so only an interrupt request from another thread can stop it; the
// interrupt callback then reads why.
class Watchdog {
public:
    explicit Watchdog(JSContext* cx) : cx_(cx) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void begin(const RunLimits* limits, std::size_t budget) {
        std::lock_guard<std::mutex> lock(mutex_);
        limits_ = limits;
        budget_ = budget;
        baseline_.reset();
        over_budget_.store(false, std::memory_order_relaxed);
        ++run_;
        if (!thread_.joinable()) thread_ = std::thread([this] { watch(); });
        if (idle_) wake_.notify_one();
    }

    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        limits_ = nullptr;
    }

    bool over_budget() const { return over_budget_.load(std::memory_order_relaxed); }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t seen = 0;
        while (!quit_) {
            if (limits_ == nullptr) {
                idle_ = true;
                wake_.wait(lock);
                idle_ = false;
                continue;
            }
            // A run's baseline is taken when it is first seen: at most one tick after its start.
            const std::size_t now = resident_bytes();
            if (seen != run_ || !baseline_) {
                seen = run_;
                baseline_ = now;
            } else if (now > *baseline_ && now - *baseline_ > budget_) {
                over_budget_.store(true, std::memory_order_relaxed);
                JS_RequestInterruptCallback(cx_);
            }
            if (stop_reason(*limits_) != Stop::None) JS_RequestInterruptCallback(cx_);
            wake_.wait_for(lock, std::chrono::milliseconds(5));
        }
    }

    JSContext* cx_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    const RunLimits* limits_ = nullptr;  // of the run in progress; read only under the mutex
    std::size_t budget_ = 0;
    std::optional<std::size_t> baseline_;
    uint64_t run_ = 0;
    bool idle_ = false;
    bool quit_ = false;
    std::atomic<bool> over_budget_{false};
};

// ------------------------------------------------------------------ promise jobs

using ObjectList = JS::GCVector<JSObject*, 0, ::js::SystemAllocPolicy>;

// The engine's promise jobs of one thread, run by the host after each evaluation and call. A
// run that is stopped or fails drops what it left, so no job of one script runs in another's.
class HostJobQueue final : public JS::JobQueue {
public:
    explicit HostJobQueue(JSContext* cx) : jobs_(cx) {}

    JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }

    bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                           JS::HandleObject) override {
        if (!jobs_.append(job)) {
            JS_ReportOutOfMemory(cx);
            return false;
        }
        return true;
    }

    // Only the engine's debugger calls this; our runs drain through run_all.
    void runJobs(JSContext* cx) override { (void)run_all(cx); }

    bool empty() const override { return next_ >= jobs_.length(); }

    // Runs the jobs in order, also those they queue, until none is left. False when a job ended
    // with an exception or was stopped; the rest is then dropped.
    bool run_all(JSContext* cx) {
        JS::RootedObject job(cx);
        JS::RootedValue ignored(cx);
        while (next_ < jobs_.length()) {
            job = jobs_[next_++];
            if (next_ >= 4096 && next_ * 2 >= jobs_.length()) {
                // A long chain of jobs keeps queueing more: drop the ones already run.
                jobs_.erase(jobs_.begin(), jobs_.begin() + next_);
                next_ = 0;
            }
            JSAutoRealm realm(cx, job);
            if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) {
                clear();
                return false;
            }
        }
        clear();
        return true;
    }

    void clear() {
        jobs_.clear();
        next_ = 0;
    }

private:
    class Saved final : public SavedJobQueue {
    public:
        Saved(JSContext* cx, HostJobQueue& owner) : owner_(owner), jobs_(cx), next_(owner.next_) {
            std::swap(jobs_.get(), owner.jobs_.get());
            owner.next_ = 0;
        }
        ~Saved() override {
            std::swap(jobs_.get(), owner_.jobs_.get());
            owner_.next_ = next_;
        }

    private:
        HostJobQueue& owner_;
        JS::PersistentRooted<ObjectList> jobs_;
        std::size_t next_;
    };

    ::js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override {
        auto saved = ::js::MakeUnique<Saved>(cx, *this);
        if (!saved) JS_ReportOutOfMemory(cx);
        return saved;
    }

    JS::PersistentRooted<ObjectList> jobs_;
    std::size_t next_ = 0;
};

// ------------------------------------------------------------------ thread engines

// Engine contexts alive in the process; the engine is shut down only when none is left.
struct EngineCensus {
    std::mutex mutex;
    int live = 0;
    bool started = false;
    bool shut_down = false;
};

EngineCensus& census() {
    static EngineCensus& c = *new EngineCensus;  // read by exit handlers and thread ends
    return c;
}

void start_engine();
bool on_interrupt(JSContext* cx);
void track_rejection(JSContext* cx, bool muted, JS::HandleObject promise, JS::PromiseRejectionHandlingState state,
                     void* data);

// The engine context of one thread.
struct ThreadEngine {
    JSContext* cx = nullptr;
    std::unique_ptr<HostJobQueue> jobs;
    std::unique_ptr<JS::PersistentRooted<ObjectList>> rejected;  // rejected promises nobody handled yet
    std::unique_ptr<Watchdog> dog;
    const RunLimits* limits = nullptr;  // of the run in progress
    bool running = false;
    Stop stop = Stop::None;
    bool out_of_memory = false;
    bool timed_out = false;

    ThreadEngine() {
        start_engine();
        {
            std::lock_guard<std::mutex> lock(census().mutex);
            if (census().shut_down) fatal("The script engine was used after it was shut down");
            ++census().live;
        }
        // The engine's default heap cap (32 MiB) is too small for per-pixel scripts on large images.
        cx = JS_NewContext(1u << 30);
        if (cx == nullptr) fatal("Building the default context should not fail");
        jobs = std::make_unique<HostJobQueue>(cx);
        JS::SetJobQueue(cx, jobs.get());
        rejected = std::make_unique<JS::PersistentRooted<ObjectList>>(cx);
        JS::SetPromiseRejectionTrackerCallback(cx, track_rejection, this);
        if (!JS::InitSelfHostedCode(cx)) fatal("Building the default context should not fail");
        JS_SetNativeStackQuota(cx, native_stack_quota());
        JS_AddInterruptCallback(cx, on_interrupt);
        dog = std::make_unique<Watchdog>(cx);
    }
    ~ThreadEngine() {
        dog.reset();  // its thread may request interrupts of cx
        rejected.reset();
        JS::SetJobQueue(cx, nullptr);
        jobs.reset();
        JS_DestroyContext(cx);
        std::lock_guard<std::mutex> lock(census().mutex);
        --census().live;
    }
    ThreadEngine(const ThreadEngine&) = delete;
    ThreadEngine& operator=(const ThreadEngine&) = delete;

    // Deep recursion must end in a script error, not in a crash: give the engine a budget well
    // inside this thread's stack.
    static std::size_t native_stack_quota() {
        std::size_t size = 1u << 20;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            std::size_t s = 0;
            if (pthread_attr_getstack(&attr, &addr, &s) == 0 && s > 0) size = s;
            pthread_attr_destroy(&attr);
        }
        return std::min<std::size_t>(size / 2, 4u << 20);
    }
};

struct EngineSlot {
    std::unique_ptr<ThreadEngine> engine;
};

EngineSlot& engine_slot() {
    thread_local EngineSlot slot;
    return slot;
}

ThreadEngine& thread_engine() {
    EngineSlot& slot = engine_slot();
    if (!slot.engine) slot.engine = std::make_unique<ThreadEngine>();
    return *slot.engine;
}

bool on_interrupt(JSContext*) {
    ThreadEngine& t = thread_engine();
    if (!t.running) return true;
    Stop s = Stop::None;
    if (t.dog->over_budget()) s = Stop::OutOfMemory;
    else if (t.limits != nullptr) s = stop_reason(*t.limits);
    if (s == Stop::None) return true;
    t.stop = s;
    if (s == Stop::OutOfMemory) t.out_of_memory = true;
    if (s == Stop::TimedOut) t.timed_out = true;
    return false;  // ends the script; no exception is pending afterwards
}

void track_rejection(JSContext*, bool, JS::HandleObject promise, JS::PromiseRejectionHandlingState state,
                     void* data) {
    ObjectList& list = static_cast<ThreadEngine*>(data)->rejected->get();
    if (state == JS::PromiseRejectionHandlingState::Unhandled) {
        (void)list.append(promise);  // without memory the rejection goes unreported
        return;
    }
    for (std::size_t i = 0; i < list.length(); ++i) {
        if (list[i] == promise) {
            list.erase(list.begin() + i);
            return;
        }
    }
}

// Marks the length of one script run on this thread: its limits, the watchdog, and a job queue
// and rejection list that start and end empty.
class RunScope {
public:
    RunScope(ThreadEngine& t, const RunLimits& limits) : t_(t) {
        t_.stop = Stop::None;
        t_.out_of_memory = false;
        t_.timed_out = false;
        t_.jobs->clear();
        t_.rejected->get().clear();
        early_ = stop_reason(limits);
        if (early_ != Stop::None) {
            // The time ran out in an earlier step of the same work, which may have left its data.
            t_.timed_out = early_ == Stop::TimedOut;
            return;
        }
        t_.limits = &limits;
        t_.running = true;
        t_.dog->begin(&limits, memory_budget());
    }
    ~RunScope() {
        if (t_.running) t_.dog->end();
        t_.running = false;
        t_.limits = nullptr;
        t_.jobs->clear();
        t_.rejected->get().clear();
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

    // Already cancelled or past the deadline before the run began.
    Stop early() const { return early_; }

private:
    ThreadEngine& t_;
    Stop early_ = Stop::None;
};

std::string stop_text(Stop s) {
    switch (s) {
        case Stop::Cancelled: return "script was interrupted";
        case Stop::TimedOut: return "script ran too long and was stopped";
        case Stop::OutOfMemory:
            return "out of memory: the script used more than its budget of " +
                   std::to_string(memory_budget() >> 20) + " MiB";
        case Stop::None: break;
    }
    return "script was terminated";
}

// Display text of a thrown value, without running script code (a hostile toString must not run
// while an error is being reported).
std::string error_text(JSContext* cx, const JS::ExceptionStack& stack) {
    JS::ErrorReportBuilder report(cx);
    if (!report.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects)) {
        JS_ClearPendingException(cx);
        return "unknown error";
    }
    const char* text = report.toStringResult().c_str();
    return text != nullptr ? std::string(text) : std::string("unknown error");
}

// Takes the pending exception (or the reason the script was stopped) as display text.
std::string take_error(JSContext* cx) {
    ThreadEngine& t = thread_engine();
    if (!JS_IsExceptionPending(cx)) return stop_text(t.stop);
    if (JS_IsThrowingOutOfMemory(cx)) t.out_of_memory = true;
    JS::ExceptionStack stack(cx);
    if (!JS::StealPendingExceptionStack(cx, &stack)) {
        JS_ClearPendingException(cx);
        return "unknown error";
    }
    return error_text(cx, stack);
}

// The reason of the first rejected promise that nobody handled, as display text.
std::optional<std::string> take_unhandled_rejection(ThreadEngine& t) {
    ObjectList& list = t.rejected->get();
    if (list.empty()) return std::nullopt;
    JSContext* cx = t.cx;
    JS::RootedObject promise(cx, list[0]);
    list.clear();
    JSAutoRealm realm(cx, promise);
    JS::RootedValue reason(cx, JS::GetPromiseResult(promise));
    JS::ExceptionStack stack(cx, reason, nullptr);
    std::string text = error_text(cx, stack);
    // A thrown value that is no error object reads "uncaught exception: 5"; the prefix says
    // nothing here.
    constexpr std::string_view uncaught = "uncaught exception: ";
    if (text.rfind(uncaught, 0) == 0) text.erase(0, uncaught.size());
    return "unhandled promise rejection: " + text;
}

// After an evaluation or a call: runs the promise jobs it queued under the same limits, then
// reports a rejection nobody handled. An error text when the run failed.
std::optional<std::string> settle_jobs(ThreadEngine& t) {
    if (!t.jobs->run_all(t.cx)) return take_error(t.cx);
    // WeakRef targets are kept alive only until the jobs are done.
    JS::ClearKeptObjects(t.cx);
    return take_unhandled_rejection(t);
}

// JSON.stringify writes UTF-16 pieces; a surrogate pair may in principle be split between two
// pieces, so a dangling high surrogate is carried over.
struct JsonSink {
    std::string* out;
    char16_t pending_high = 0;
};

bool json_piece(const char16_t* buf, uint32_t len, void* data) {
    JsonSink& sink = *static_cast<JsonSink*>(data);
    for (uint32_t i = 0; i < len; ++i) {
        char16_t c = buf[i];
        if (sink.pending_high != 0) {
            char16_t hi = sink.pending_high;
            sink.pending_high = 0;
            if (c >= 0xDC00 && c <= 0xDFFF) {
                append_utf8(*sink.out, 0x10000 + ((uint32_t(hi) - 0xD800) << 10) + (uint32_t(c) - 0xDC00));
                continue;
            }
            append_utf8(*sink.out, 0xFFFD);
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            sink.pending_high = c;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            append_utf8(*sink.out, 0xFFFD);
        } else {
            append_utf8(*sink.out, c);
        }
    }
    return true;
}

// JSON text of a value; empty when it has none (undefined, functions, symbols).
bool stringify(JSContext* cx, JS::HandleValue v, std::string& out) {
    out.clear();
    if (v.isUndefined()) return true;  // the engine would write "null" for a bare undefined here
    JS::RootedValue copy(cx, v);
    JsonSink sink{&out};
    if (!JS_Stringify(cx, &copy, nullptr, JS::NullHandleValue, json_piece, &sink)) return false;
    if (sink.pending_high != 0) append_utf8(out, 0xFFFD);
    return true;
}

const JSErrorFormatString HOST_ERROR_FORMATS[] = {
    {"HostError", "{0}", 1, JSEXN_ERR},
    {"HostTypeError", "{0}", 1, JSEXN_TYPEERR},
};

const JSErrorFormatString* host_error_format(void*, unsigned number) {
    return number < 2 ? &HOST_ERROR_FORMATS[number] : nullptr;
}

constexpr std::size_t MAX_WRITER_DEPTH = 8;

class WriterImpl final : public ValueWriter {
public:
    WriterImpl(JSContext* cx, JS::MutableHandleValue out) : cx_(cx), out_(out), stack_(cx) {}

    bool failed() const { return failed_; }

    void number(double v) override {
        JS::RootedValue val(cx_, JS::NumberValue(v));
        put(val);
    }
    void boolean(bool v) override {
        JS::RootedValue val(cx_, JS::BooleanValue(v));
        put(val);
    }
    void null() override { put(JS::NullHandleValue); }
    void string(std::string_view utf8) override {
        if (failed_) return;
        JSString* s = JS_NewStringCopyUTF8N(cx_, JS::UTF8Chars(utf8.data(), utf8.size()));
        if (s == nullptr) {
            failed_ = true;
            return;
        }
        JS::RootedValue val(cx_, JS::StringValue(s));
        put(val);
    }
    void begin_array() override { open(JS::NewArrayObject(cx_, 0), true); }
    void begin_object() override { open(JS_NewPlainObject(cx_), false); }
    void key(const char* name) override { key_ = name; }
    void end() override {
        if (depth_ == 0) fatal("script value writer: end() without a container");
        --depth_;
        if (skipped_ > 0) {
            --skipped_;
            return;
        }
        JS::RootedValue val(cx_, JS::ObjectValue(*stack_.back()));
        stack_.popBack();
        key_ = parent_key_[depth_];
        put(val);
    }

private:
    void open(JSObject* obj, bool array) {
        if (depth_ >= MAX_WRITER_DEPTH) fatal("script value writer: nesting too deep");
        if (failed_ || obj == nullptr || !stack_.append(obj)) {
            failed_ = true;
            ++skipped_;
            ++depth_;
            return;
        }
        parent_key_[depth_] = key_;
        is_array_[depth_] = array;
        index_[depth_] = 0;
        ++depth_;
    }

    void put(JS::HandleValue v) {
        if (failed_) return;
        if (stack_.empty()) {
            out_.set(v);
            return;
        }
        std::size_t level = stack_.length() - 1;
        JS::RootedObject top(cx_, stack_.back());
        bool ok = is_array_[level] ? JS_DefineElement(cx_, top, index_[level]++, v, JSPROP_ENUMERATE)
                                   : JS_DefineProperty(cx_, top, key_, v, JSPROP_ENUMERATE);
        if (!ok) failed_ = true;
    }

    JSContext* cx_;
    JS::MutableHandleValue out_;
    JS::RootedVector<JSObject*> stack_;
    std::array<const char*, MAX_WRITER_DEPTH> parent_key_{};
    std::array<bool, MAX_WRITER_DEPTH> is_array_{};
    std::array<uint32_t, MAX_WRITER_DEPTH> index_{};
    std::size_t depth_ = 0;
    std::size_t skipped_ = 0;  // containers opened after a failure
    const char* key_ = "";
    bool failed_ = false;
};

class HostCallImpl final : public HostCall {
public:
    HostCallImpl(JSContext* cx, JS::CallArgs& args) : cx_(cx), args_(args) {}

    std::size_t argc() const override { return args_.length(); }
    bool is_nullish(std::size_t i) const override { return args_.get(i).isNullOrUndefined(); }

    bool to_number(std::size_t i, double& out) override {
        JS::HandleValue v = args_.get(i);
        if (v.isNumber()) {
            out = v.toNumber();
            return true;
        }
        return JS::ToNumber(cx_, v, &out);
    }

    bool to_string(std::size_t i, std::string& out) override {
        JS::RootedString s(cx_, JS::ToString(cx_, args_.get(i)));
        if (s == nullptr) return false;
        JSLinearString* linear = JS_EnsureLinearString(cx_, s);
        if (linear == nullptr) return false;
        // Encoded into the caller's string so that a reused buffer makes no allocation.
        out.resize(JS::GetDeflatedUTF8StringLength(linear));
        out.resize(JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size())));
        return true;
    }

    bool to_json(std::size_t i, std::string& out) override { return stringify(cx_, args_.get(i), out); }

    int small_number_array(std::size_t i, double* out, std::size_t cap) override {
        JS::HandleValue v = args_.get(i);
        if (!v.isObject()) return -1;
        JS::RootedObject obj(cx_, &v.toObject());
        bool is_array = false;
        uint32_t len = 0;
        bool has_to_json = true;
        if (!JS::IsArrayObject(cx_, obj, &is_array) || !is_array || !JS::GetArrayLength(cx_, obj, &len) ||
            len > cap || !JS_HasProperty(cx_, obj, "toJSON", &has_to_json) || has_to_json) {
            JS_ClearPendingException(cx_);  // the JSON path will meet the same fault and report it
            return -1;
        }
        JS::RootedValue e(cx_);
        for (uint32_t k = 0; k < len; ++k) {
            if (!JS_GetElement(cx_, obj, k, &e)) {
                JS_ClearPendingException(cx_);
                return -1;
            }
            if (!e.isNumber()) return -1;
            out[k] = e.toNumber();
        }
        return static_cast<int>(len);
    }

    HostData* host_data() override {
        JSObject* global = JS::CurrentGlobalOrNull(cx_);
        if (global == nullptr) return nullptr;
        const JS::Value& slot = JS::GetReservedSlot(global, 0);
        if (slot.isUndefined()) return nullptr;
        return static_cast<HostData*>(slot.toPrivate());
    }

    bool throw_error(std::string_view message) override { return report(0, message); }
    bool throw_type_error(std::string_view message) override { return report(1, message); }

    void return_undefined() override { args_.rval().setUndefined(); }
    void return_null() override { args_.rval().setNull(); }
    void return_number(double v) override { args_.rval().setNumber(v); }

    void return_int_array(const int* values, std::size_t n) override {
        JS::RootedValueArray<8> vals(cx_);
        n = std::min<std::size_t>(n, 8);
        for (std::size_t k = 0; k < n; ++k) vals[k].setInt32(values[k]);
        JSObject* arr = JS::NewArrayObject(cx_, JS::HandleValueArray::subarray(vals, 0, n));
        if (arr == nullptr) {
            args_.rval().setUndefined();
            return;
        }
        args_.rval().setObject(*arr);
    }

    ValueWriter& result() override {
        if (!writer_) writer_.emplace(cx_, args_.rval());
        return *writer_;
    }

    // A writer failure leaves an exception pending; the native must then report failure.
    bool writer_failed() const { return writer_ && writer_->failed(); }

private:
    bool report(unsigned number, std::string_view message) {
        std::string text(message);
        JS_ReportErrorNumberUTF8(cx_, host_error_format, nullptr, number, text.c_str());
        return false;
    }

    JSContext* cx_;
    JS::CallArgs& args_;
    std::optional<WriterImpl> writer_;
};

bool trampoline(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto fn = reinterpret_cast<NativeFn>(::js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
    HostCallImpl call(cx, args);
    bool ok = fn(call);
    return ok && !call.writer_failed();
}

const JSClass GLOBAL_CLASS = {"global", JSCLASS_GLOBAL_FLAGS_WITH_SLOTS(1), &JS::DefaultGlobalClassOps,
                               nullptr, nullptr, nullptr};

bool define_members(JSContext* cx, JS::HandleObject target, const std::vector<HostMember>& members) {
    for (const HostMember& m : members) {
        JS::RootedValue v(cx);
        switch (m.kind) {
            case HostMember::Kind::Number: v.setNumber(m.number); break;
            case HostMember::Kind::Boolean: v.setBoolean(m.boolean); break;
            case HostMember::Kind::Function: {
                JSFunction* f = ::js::NewFunctionWithReserved(cx, trampoline, m.length, 0, m.name);
                if (f == nullptr) return false;
                JSObject* fobj = JS_GetFunctionObject(f);
                ::js::SetFunctionNativeReserved(fobj, 0, JS::PrivateValue(reinterpret_cast<void*>(m.function)));
                v.setObject(*fobj);
                break;
            }
            case HostMember::Kind::Object: {
                JS::RootedObject inner(cx, JS_NewPlainObject(cx));
                if (inner == nullptr || !define_members(cx, inner, m.members)) return false;
                v.setObject(*inner);
                break;
            }
        }
        if (!JS_DefineProperty(cx, target, m.name, v, JSPROP_ENUMERATE)) return false;
    }
    return true;
}

void shut_down_when_unused();

void start_engine() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!JS_Init()) fatal("Building the default context should not fail");
        {
            std::lock_guard<std::mutex> lock(census().mutex);
            census().started = true;
        }
        // The engine's helper threads must be stopped before its own static objects are
        // destroyed at exit.
        // At exit the exiting thread's own engine context has gone with its thread-local objects,
        // which must not be touched any more.
        std::atexit([] { shut_down_when_unused(); });
    });
}

void prepare_this_thread() { (void)thread_engine(); }

void release_this_thread() { engine_slot().engine.reset(); }

void shut_down_when_unused() {
    EngineCensus& c = census();
    std::lock_guard<std::mutex> lock(c.mutex);
    // A thread that still holds an engine context may be running a script: shutting down under
    // it is worse than leaving the engine to the process's end.
    if (!c.started || c.shut_down || c.live != 0) return;
    c.shut_down = true;
    JS_ShutDown();
}

void shut_down_engine() {
    release_this_thread();
    shut_down_when_unused();
}

bool stopped_hard() {
    const ThreadEngine& t = thread_engine();
    return t.out_of_memory || t.timed_out;
}

void collect_script_memory() {
    ThreadEngine& t = thread_engine();
    JS::PrepareForFullGC(t.cx);
    JS::NonIncrementalGC(t.cx, JS::GCOptions::Shrink, JS::GCReason::API);
    ::malloc_trim(0);
}

}  // namespace

struct module::Function {
    explicit Function(JSContext* cx, JSObject* obj) : fn(cx, obj) {}
    JS::PersistentRootedObject fn;
};

struct module::Context {
    Context(JSContext* c, JSObject* g) : cx(c), global(c, g) {}
    JSContext* cx;
    JS::PersistentRootedObject global;
};

namespace {

module::Context* create_context(HostCall::HostData* host_data, const char* global_name,
                                const std::vector<HostMember>& members, std::string& error) {
    ThreadEngine& t = thread_engine();
    JSContext* cx = t.cx;
    JS::RealmOptions options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &GLOBAL_CLASS, nullptr, JS::FireOnNewGlobalHook, options));
    if (global == nullptr) fatal("Building the default context should not fail");

    auto ctx = std::make_unique<module::Context>(cx, global);
    JSAutoRealm realm(cx, global);
    if (!JS::InitRealmStandardClasses(cx)) fatal("Building the default context should not fail");
    JS::SetReservedSlot(global, 0, JS::PrivateValue(host_data));

    JS::RootedObject host_object(cx, JS_NewPlainObject(cx));
    if (host_object == nullptr || !define_members(cx, host_object, members) ||
        !JS_DefineProperty(cx, global, global_name, host_object, JSPROP_ENUMERATE)) {
        error = take_error(cx);
        JS::SetReservedSlot(global, 0, JS::UndefinedValue());
        return nullptr;
    }
    return ctx.release();
}

void destroy_context(module::Context* ctx) {
    // The host data goes with its owner rather than at some later collection: no native may
    // reach it through a stale global.
    JS::SetReservedSlot(ctx->global, 0, JS::UndefinedValue());
    delete ctx;
}

std::optional<std::string> eval(module::Context* ctx, std::string_view source, const RunLimits& limits) {
    JSContext* cx = ctx->cx;
    ThreadEngine& t = thread_engine();
    RunScope scope(t, limits);
    if (scope.early() != Stop::None) return stop_text(scope.early());
    JSAutoRealm realm(cx, ctx->global);
    JS::CompileOptions options(cx);
    options.setFileAndLine("plugin.js", 1);
    JS::SourceText<mozilla::Utf8Unit> text;
    if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return take_error(cx);
    JS::RootedValue ignored(cx);
    if (!JS::Evaluate(cx, options, text, &ignored)) return take_error(cx);
    return settle_jobs(t);
}

JsContext::Lookup lookup_function(module::Context* ctx, const char* name, module::Function*& out,
                                  std::string& error, const RunLimits& limits) {
    JSContext* cx = ctx->cx;
    ThreadEngine& t = thread_engine();
    RunScope scope(t, limits);  // a getter on the global may run script code
    if (scope.early() != Stop::None) {
        error = stop_text(scope.early());
        return JsContext::Lookup::Error;
    }
    JSAutoRealm realm(cx, ctx->global);
    JS::RootedValue v(cx);
    if (!JS_GetProperty(cx, ctx->global, name, &v)) {
        error = take_error(cx);
        return JsContext::Lookup::Error;
    }
    if (v.isNullOrUndefined()) return JsContext::Lookup::Missing;
    if (v.isObject() && JS::IsCallable(&v.toObject())) {
        out = new module::Function(cx, &v.toObject());
        return JsContext::Lookup::Function;
    }
    error = std::string("TypeError: ") + name + " is not a function";
    return JsContext::Lookup::Error;
}

CallOutcome call(module::Context* ctx, const module::Function* fn, ArgumentBuilder arg, const void* arg_data,
                 bool want_json, const RunLimits& limits) {
    CallOutcome outcome;
    JSContext* cx = ctx->cx;
    ThreadEngine& t = thread_engine();
    RunScope scope(t, limits);
    if (scope.early() != Stop::None) {
        outcome.error = stop_text(scope.early());
        return outcome;
    }
    JSAutoRealm realm(cx, ctx->global);
    JS::RootedValue callee(cx, JS::ObjectValue(*fn->fn));
    JS::RootedValueArray<1> argv(cx);
    if (arg != nullptr) {
        WriterImpl w(cx, argv[0]);
        arg(w, arg_data);
        if (w.failed()) {
            outcome.error = take_error(cx);
            return outcome;
        }
    }
    JS::RootedValue rv(cx);
    JS::HandleValueArray call_args = arg != nullptr ? JS::HandleValueArray(argv) : JS::HandleValueArray::empty();
    if (!JS::Call(cx, JS::UndefinedHandleValue, callee, call_args, &rv)) {
        outcome.error = take_error(cx);
        return outcome;
    }
    if (auto err = settle_jobs(t)) {
        outcome.error = std::move(*err);
        return outcome;
    }
    if (want_json && !stringify(cx, rv, outcome.json)) {
        outcome.json.clear();
        outcome.error = take_error(cx);
        return outcome;
    }
    outcome.ok = true;
    return outcome;
}

void destroy_function(module::Function* fn) { delete fn; }

constexpr module::Table TABLE = {
    sizeof(module::Table), start_engine,    prepare_this_thread, release_this_thread, shut_down_engine,
    stopped_hard,          collect_script_memory, create_context, destroy_context,   eval,
    lookup_function,       call,            destroy_function,
};

}  // namespace
}  // namespace tazu::js

extern "C" TAZU_JS_EXPORT const tazu::js::module::Table* tazu_js_engine(const tazu::js::module::Host* host) {
    tazu::js::library = host;
    return &tazu::js::TABLE;
}
