// The program's entry point: the allocator policy, then the workbench window.
#include <cstdio>

#include "app/allocator.hpp"
#include "main/runner.hpp"

int main() {
    tazu::tune_process_allocator();
    if (auto error = tazu::runner::run_workbench(tazu::AppPaths::program_default())) {
        std::fprintf(stderr, "Error: %s\n", error->c_str());
        return 1;
    }
    return 0;
}
