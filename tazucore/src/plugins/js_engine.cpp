// The library's side of js_engine.hpp: loads the engine module on first use and passes each call
// on to it. Calls that only release what scripts left do nothing while no script has run.
#include "plugins/js_engine.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/js_engine_module.hpp"

namespace tazu::js {
namespace {

std::atomic<std::size_t> budget_override{0};

std::size_t default_memory_budget() {
    std::size_t budget = std::size_t{2} << 30;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0) budget = std::min(budget, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) / 4);
    return budget;
}

std::size_t memory_budget() {
    static const std::size_t fallback = default_memory_budget();  // sysconf asks the kernel each time
    const std::size_t b = budget_override.load(std::memory_order_relaxed);
    return b != 0 ? b : fallback;
}

constexpr module::Host HOST = {memory_budget};

std::atomic<const module::Table*> loaded_table{nullptr};

// Where the module may be, in the order tried: beside the executable (where the program keeps its
// own files, so a copied or installed program finds its own), then where this build put it. The
// executable is the file the kernel ran, never what argv[0] names: a link or a made-up name would
// make the module whatever stands beside it.
std::vector<std::string> module_candidates() {
    std::vector<std::string> out;
    char exe[PATH_MAX];
    if (const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe); n > 0 && n < static_cast<ssize_t>(sizeof exe)) {
        const std::string_view file(exe, static_cast<std::size_t>(n));
        if (const std::size_t slash = file.rfind('/'); slash != std::string_view::npos)
            out.push_back(std::string(file.substr(0, slash + 1)) + TAZU_JS_MODULE_NAME);
    }
    if (out.empty() || out.front() != TAZU_JS_MODULE_PATH) out.emplace_back(TAZU_JS_MODULE_PATH);
    return out;
}

// Reads exactly `size` bytes at `offset`; false on an error or the file's end.
bool read_at(int fd, void* into, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<char*>(into);
    while (size > 0) {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Why the file at `path` must not reach dlopen, or an empty text. The loader maps every load
// segment the headers promise, and a page past the file's end faults (SIGBUS) when touched, so a
// file cut short would end the program instead of failing to load. What is not a 64-bit ELF file
// in this machine's byte order is left to the loader, which refuses it before mapping anything.
std::string module_file_fault(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a pipe must not block here
    if (fd < 0) return {};  // the loader says why it cannot open it
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string cut_short = path + ": the file is cut short";
    // Within the file: `length` bytes from `offset`, without overflow.
    const auto within = [size](std::uint64_t offset, std::uint64_t length) {
        return offset <= size && length <= size - offset;
    };

    Elf64_Ehdr header{};
    if (!read_at(fd, &header, sizeof header, 0)) return {};
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB) ||
        header.e_phentsize != sizeof(Elf64_Phdr))
        return {};
    const std::uint64_t table_size = std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
    if (!within(header.e_phoff, table_size)) return cut_short;
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!read_at(fd, segments.data(), table_size, header.e_phoff)) return cut_short;
    for (const Elf64_Phdr& s : segments)
        if (s.p_type == PT_LOAD && !within(s.p_offset, s.p_filesz)) return cut_short;
    return {};
}

// Loads the module, once, and keeps it to the process's end; the table goes to loaded_table.
// The first candidate that exists is the one loaded: a broken module beside the program is
// reported, not passed over for another build's, and one cut short is refused before dlopen.
// Gives why there is none, or an empty text.
const std::string& load_module() {
    static const std::string error = []() -> std::string {
        const std::vector<std::string> candidates = module_candidates();
        std::string path = candidates.back();  // when none exists, the loader says why not
        for (const std::string& c : candidates)
            if (::access(c.c_str(), F_OK) == 0) {
                path = c;
                break;
            }
        std::string why;  // these texts name the file themselves, as dlerror's do
        const auto loader_error = [] {
            const char* e = ::dlerror();
            return std::string(e != nullptr ? e : "unknown error");
        };
        if (std::string fault = module_file_fault(path); !fault.empty()) {
            why = std::move(fault);
        } else if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); handle == nullptr) {
            why = loader_error();
        } else if (auto entry = reinterpret_cast<decltype(&tazu_js_engine)>(::dlsym(handle, "tazu_js_engine"))) {
            const module::Table* table = entry(&HOST);
            if (table != nullptr && table->size == sizeof(module::Table)) {
                loaded_table.store(table, std::memory_order_release);
                return {};
            }
            why = path + " is from another build";
        } else {
            why = loader_error();
        }
        return "Failed to load the script engine: " + why;
    }();
    return error;
}

// The table if a script has needed the module already.
const module::Table* engine_if_loaded() { return loaded_table.load(std::memory_order_acquire); }

// The table, loading the module if need be; nullptr when it cannot be loaded.
const module::Table* engine() {
    load_module();
    return engine_if_loaded();
}

}  // namespace

void init_engine() {
    if (const module::Table* t = engine()) t->init_engine();
}

void prepare_thread() {
    if (const module::Table* t = engine()) t->prepare_thread();
}

void release_thread() {
    if (const module::Table* t = engine_if_loaded()) t->release_thread();
}

void shutdown_engine() {
    if (const module::Table* t = engine_if_loaded()) t->shutdown_engine();
}

std::size_t script_memory_budget() { return memory_budget(); }

void set_script_memory_budget(std::size_t bytes) { budget_override.store(bytes, std::memory_order_relaxed); }

bool last_run_stopped_hard() {
    const module::Table* t = engine_if_loaded();
    return t != nullptr && t->last_run_stopped_hard();
}

void release_script_memory() {
    if (const module::Table* t = engine_if_loaded()) t->release_script_memory();
}

struct JsFunction::Impl {
    explicit Impl(module::Function* f) : fn(f) {}
    ~Impl() { engine_if_loaded()->destroy_function(fn); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    module::Function* fn;
};

JsFunction::JsFunction() = default;
JsFunction::~JsFunction() = default;
JsFunction::JsFunction(JsFunction&&) noexcept = default;
JsFunction& JsFunction::operator=(JsFunction&&) noexcept = default;

struct JsContext::Impl {
    module::Context* context = nullptr;
};

std::unique_ptr<JsContext> JsContext::create(std::unique_ptr<HostCall::HostData> host_data,
                                             const char* global_name, const std::vector<HostMember>& members,
                                             std::string& error) {
    const module::Table* t = engine();
    if (t == nullptr) {
        error = load_module();
        return nullptr;
    }
    module::Context* context = t->create(host_data.get(), global_name, members, error);
    if (context == nullptr) return nullptr;
    std::unique_ptr<JsContext> ctx(new JsContext());
    ctx->impl_ = std::make_unique<Impl>(Impl{context});
    ctx->host_data_ = std::move(host_data);
    return ctx;
}

JsContext::~JsContext() {
    if (impl_) engine_if_loaded()->destroy(impl_->context);
}

std::optional<std::string> JsContext::eval(std::string_view source, const RunLimits& limits) {
    return engine_if_loaded()->eval(impl_->context, source, limits);
}

JsContext::Lookup JsContext::lookup_function(const char* name, JsFunction& out, std::string& error,
                                             const RunLimits& limits) {
    module::Function* fn = nullptr;
    const Lookup found = engine_if_loaded()->lookup_function(impl_->context, name, fn, error, limits);
    if (fn != nullptr) out.impl_ = std::make_unique<JsFunction::Impl>(fn);
    return found;
}

CallOutcome JsContext::call(const JsFunction& fn, ArgumentBuilder arg, const void* arg_data, bool want_json,
                            const RunLimits& limits) {
    if (!fn) {
        CallOutcome outcome;
        outcome.error = "TypeError: not a function";
        return outcome;
    }
    return engine_if_loaded()->call(impl_->context, fn.impl_->fn, arg, arg_data, want_json, limits);
}

}  // namespace tazu::js
