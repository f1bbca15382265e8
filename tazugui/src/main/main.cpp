#include <cstdio>

#include "app/allocator.hpp"
#include "app/app_info.hpp"
#include "tazucore.hpp"

int main() {
    tazu::tune_process_allocator();
    std::printf("%s %s: the workbench window is not built yet; the conversion library and its tests are.\n",
                tazu::product_name(), tazu::version());
    return 0;
}
